// How the reading library scales over threads: each thread decodes the
// same bitmap file again and again through a decoder of its own, open to
// close, and the pixels every thread delivered count against the wall
// time. Printed beside the one-thread rate of the same format and image.
//
//   qxread_threads_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <qx2bmp/read.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/images.h"

namespace {

constexpr int32_t kWidth = 4000;
constexpr int32_t kHeight = 3000;
constexpr int kThreads[] = {1, 2, 4, 8};

struct ScratchDir {
  std::filesystem::path path;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

struct Format {
  const char* name;
  qxr_format format;
  uint32_t bytes;
};

constexpr Format kFormats[] = {{"index8", QXR_FORMAT_INDEX8, 1}, {"rgba8", QXR_FORMAT_RGBA8, 4}};

// One decode, open to close, into `pixels`; false when the library fails.
bool decode(const std::string& path, const Format& f, std::vector<uint8_t>& pixels) {
  qxr_decoder* d = nullptr;
  if (qxr_open_path(path.c_str(), nullptr, &d) != QXR_OK) return false;
  qxr_info info{};
  info.size = sizeof info;
  qxr_get_info(d, &info);
  const size_t stride = size_t{info.width} * f.bytes;
  pixels.resize(stride * info.height);
  uint32_t got = 0;
  const bool done = qxr_start(d, f.format, 0) == QXR_OK &&
                    qxr_read_rows(d, pixels.data(), stride, info.height, &got) == QXR_OK &&
                    got == info.height;
  qxr_close(d);
  return done;
}

void run(benchmark::State& state, const qx::bench::BenchImage& image, const Format& f) {
  // Each thread its own buffer, its pages faulted in before the timing.
  std::vector<uint8_t> pixels;
  if (!decode(image.path, f, pixels)) {
    state.SkipWithError("the library cannot decode the image");
    return;
  }
  for (auto _ : state) {
    if (!decode(image.path, f, pixels)) {
      state.SkipWithError("the library cannot decode the image");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{image.width} * image.height);
}

// Pixels a second over all threads, by case and thread count.
struct Collecting : benchmark::ConsoleReporter {
  std::map<std::string, std::map<int, double>> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end())
        rates[r.run_name.function_name][static_cast<int>(r.threads)] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string repetitions = "--benchmark_repetitions=5";
  std::string min_time = "--benchmark_min_time=0.5";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  std::vector<char*> args{argv[0], repetitions.data(), min_time.data(), aggregates.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 2;

  ScratchDir scratch{std::filesystem::temp_directory_path() /
                     ("qxread-threads-" + std::to_string(::getpid()))};
  std::filesystem::create_directories(scratch.path);
  const std::vector<qx::bench::BenchImage> images =
      qx::bench::make_bench_images(scratch.path.string(), kWidth, kHeight);
  if (images.empty()) {
    std::fprintf(stderr, "qxread_threads_bench: cannot write the bench images\n");
    return 1;
  }
  for (const qx::bench::BenchImage& image : images) {
    if (image.name != "rle8-photo" && image.name != "rle4-photo" && image.name != "pal8" &&
        image.name != "bgr24") {
      continue;
    }
    for (const Format& f : kFormats) {
      if (f.format == QXR_FORMAT_INDEX8 && image.bit_count > 8) continue;
      auto* b = benchmark::RegisterBenchmark((image.name + "/" + f.name).c_str(), run, image, f);
      b->UseRealTime()->Unit(benchmark::kMillisecond);
      for (const int threads : kThreads) b->Threads(threads);
    }
  }
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nMpixels/s over all threads, and the gain over one thread (target: 6x at 8)\n");
  std::printf("%-20s", "case");
  for (const int t : kThreads) std::printf(" %11d", t);
  std::printf("  %8s\n", "8 vs 1");
  for (const auto& [name, by_threads] : reporter.rates) {
    std::printf("%-20s", name.c_str());
    for (const int t : kThreads) {
      const auto it = by_threads.find(t);
      std::printf(" %11.1f", it == by_threads.end() ? 0.0 : it->second / 1e6);
    }
    const auto one = by_threads.find(1), eight = by_threads.find(8);
    if (one != by_threads.end() && eight != by_threads.end() && one->second > 0) {
      const double gain = eight->second / one->second;
      std::printf("  %7.2fx %s", gain, gain >= 6 ? "met" : "not met");
    }
    std::printf("\n");
  }
  return 0;
}
