// The Huffman 1D decoder alone, on 4000 x 3000 pictures the test kit's
// writer encodes: runs like scanned text (long white, short black), noise
// of runs of 1 to 4 pixels (the most codes a pixel) and flat rows of a few
// long runs. Rates in pixels a second; each decode allocates its rows anew,
// as the library's does.
//
//   qxread_huffman_bench [Google Benchmark flags]
#include "read/huffman.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "testkit/huffman_writer.h"

namespace {

constexpr uint32_t kWidth = 4000;
constexpr uint32_t kHeight = 3000;

enum Content { text, noise, flat };

// One row's runs, drawn from `rng`, white first.
qx::testkit::HuffmanRuns row_runs(Content content, std::mt19937& rng) {
  qx::testkit::HuffmanRuns runs;
  for (uint32_t left = kWidth, colour = 0; left > 0; colour ^= 1) {
    uint32_t n = 0;
    switch (content) {
      case text:
        n = colour == 0 ? 1 + rng() % 60 + (rng() % 16 == 0 ? rng() % 1500 : 0) : 1 + rng() % 6;
        break;
      case noise:
        n = 1 + rng() % 4;
        break;
      case flat:
        n = 300 + rng() % 1700;
        break;
    }
    runs.push_back(std::min(n, left));
    left -= runs.back();
  }
  return runs;
}

struct Picture {
  std::vector<uint8_t> stream;
  uint64_t codes = 0;
};

const Picture& picture(Content content) {
  static Picture pictures[3];
  Picture& p = pictures[content];
  if (p.stream.empty()) {
    std::mt19937 rng(17 + content);
    qx::testkit::HuffmanStream s = qx::testkit::huffman_stream(kWidth, false);
    for (uint32_t r = 0; r < kHeight; ++r) {
      qx::testkit::huffman_end_of_line(s);
      const qx::testkit::HuffmanRuns runs = row_runs(content, rng);
      p.codes += runs.size();
      qx::testkit::huffman_row(s, runs);
    }
    p.stream = std::move(s.bytes);
  }
  return p;
}

void decode(benchmark::State& state, Content content) {
  const Picture& p = picture(content);
  for (auto _ : state) {
    const qx::read::HuffmanDecoded d =
        qx::read::decode_huffman_1d(p.stream.data(), p.stream.size(), kWidth, kHeight);
    if (!d.complete) state.SkipWithError(d.damage.c_str());
    benchmark::DoNotOptimize(d.rows.data());
  }
  const double pixels = double{kWidth} * kHeight;
  state.counters["Mpix/s"] =
      benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["Mcodes/s"] = benchmark::Counter(static_cast<double>(p.codes) * 1e-6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["stream_MB"] = static_cast<double>(p.stream.size()) * 1e-6;
}

BENCHMARK_CAPTURE(decode, text, text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, noise, noise)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, flat, flat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
