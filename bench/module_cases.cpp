// The module's rows, driven through its entry points like a host. Each case
// first runs once outside the timing and checks what it delivered.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/cases.h"
#include "bench/host.h"

namespace qx::bench {
namespace {

constexpr uint16_t kBandRows = 64;
constexpr uint8_t kPoison = 0xEE;  // shows any byte a delivery left unwritten

struct ModuleCase {
  const testkit::EntryPoints* qx;
  const BenchImage* image;
  Buffers* buffers;
  uint16_t handle;  // opened once for the cases that keep the image open
};

bool same_as_expected(const BenchImage& image, const uint8_t* rows) {
  return std::memcmp(rows, image.expected.data(), image.output_bytes) == 0;
}

void bench_whole(benchmark::State& state, ModuleCase c) {
  uint8_t* dest = c.buffers->dest.data();
  ProgressRecord progress = progress_for(c.image->output_bytes);
  std::memset(dest, kPoison, c.image->output_bytes);
  if (!read_whole(*c.qx, c.handle, *c.image, dest, progress) || !same_as_expected(*c.image, dest)) {
    state.SkipWithError("the whole-image read delivered wrong rows");
    return;
  }
  for (auto _ : state) {
    read_whole(*c.qx, c.handle, *c.image, dest, progress);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.image->output_bytes));
}

void bench_bands(benchmark::State& state, ModuleCase c) {
  uint8_t* dest = c.buffers->dest.data();
  ProgressRecord progress = progress_for(c.image->output_bytes);
  std::memset(dest, kPoison, c.image->output_bytes);
  if (!read_bands(*c.qx, c.handle, *c.image, dest, kBandRows, progress) ||
      !same_as_expected(*c.image, dest)) {
    state.SkipWithError("the band reads delivered wrong rows");
    return;
  }
  for (auto _ : state) {
    read_bands(*c.qx, c.handle, *c.image, dest, kBandRows, progress);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.image->output_bytes));
}

// A new buffer each time, from the system (see main): the same page faults
// as a peer that decodes into a new bitmap.
void bench_fresh(benchmark::State& state, ModuleCase c) {
  const uint32_t size = c.image->output_bytes;
  auto* check = static_cast<uint8_t*>(std::malloc(size));
  const bool ok =
      check != nullptr && decode_file(*c.qx, *c.image, check) && same_as_expected(*c.image, check);
  std::free(check);
  if (!ok) {
    state.SkipWithError("the fresh decode delivered wrong rows");
    return;
  }
  for (auto _ : state) {
    auto* dest = static_cast<uint8_t*>(std::malloc(size));
    decode_file(*c.qx, *c.image, dest);
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
    std::free(dest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Decodes and discards every row below the top one; the row that follows
// must be the top row.
void bench_set_row_top(benchmark::State& state, ModuleCase c) {
  const auto top = static_cast<uint16_t>(c.image->height - 1);
  const uint32_t row_length = c.image->row_length;
  uint8_t* dest = c.buffers->dest.data();
  ProgressRecord progress = progress_for(row_length);
  std::memset(dest, kPoison, row_length);
  const bool ok =
      c.qx->set_row(c.handle, top) == ST_OK &&
      c.qx->read_rows(c.handle, dest, 1, static_cast<uint16_t>(row_length), 0, &progress) ==
          ST_OK &&
      std::memcmp(dest, c.image->expected.data() + size_t{top} * row_length, row_length) == 0;
  if (!ok) {
    state.SkipWithError("QXDLSET_ROW to the top row left the stream elsewhere");
    return;
  }
  for (auto _ : state) c.qx->set_row(c.handle, top);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uint64_t{top} * row_length));
}

}  // namespace

void register_module_cases(const testkit::EntryPoints& qx, const BenchImage& image,
                           Buffers& buffers) {
  // Lives as long as the process: the benchmarks run after registration.
  const uint16_t handle = open_image(qx, image);
  const ModuleCase c{&qx, &image, &buffers, handle};
  const auto add = [&](const char* name, auto fn) {
    benchmark::RegisterBenchmark((image.name + "/" + name).c_str(), fn, c)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  add(case_name::kWhole, bench_whole);
  add(case_name::kBands, bench_bands);
  add(case_name::kFresh, bench_fresh);
  if (image.compression == 1) add(case_name::kSetRowTop, bench_set_row_top);
}

}  // namespace qx::bench
