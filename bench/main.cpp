// Throughput of the module's row delivery, beside same-run baselines.
//
// Generates the bitmaps into a scratch folder, runs every row (Google
// Benchmark flags apply), then prints the rates, the ratios to the
// baselines and the targets.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/cases.h"
#include "bench/summary.h"
#include "testkit/entry_points.h"

namespace {

constexpr int32_t kWidth = 4000;
constexpr int32_t kHeight = 3000;

// Removes the scratch folder however main returns.
struct ScratchDir {
  std::filesystem::path path;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold turns off glibc's adaptive one: every large buffer is
  // a new mapping, so the module's fresh decode and the peer's both pay for
  // their pages on every run.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Five short repetitions of each row, run in random order so that a slow
  // spell of the machine falls on cases and baselines alike; shown as
  // aggregates, and the summary takes the medians. Flags given on the
  // command line come later and win.
  std::string repetitions = "--benchmark_repetitions=5";
  std::string min_time = "--benchmark_min_time=0.25";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  std::vector<char*> args{argv[0], repetitions.data(), min_time.data(), interleave.data(),
                          aggregates.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 2;

  const qx::testkit::EntryPoints& qx = qx::testkit::module_entry_points();
  if (qx.instance == 0) {
    std::fprintf(stderr, "qx2bmp_bench: the module did not load\n");
    return 1;
  }

  ScratchDir scratch{std::filesystem::temp_directory_path() /
                     ("qx2bmp-bench-" + std::to_string(::getpid()))};
  std::filesystem::create_directories(scratch.path);
  const std::vector<qx::bench::BenchImage> images =
      qx::bench::make_bench_images(scratch.path.string(), kWidth, kHeight);
  if (images.empty()) {
    std::fprintf(stderr, "qx2bmp_bench: cannot write the bench images\n");
    return 1;
  }

  // Each image's rows run together, baselines first.
  std::vector<std::unique_ptr<qx::bench::Buffers>> buffers;
  for (const qx::bench::BenchImage& image : images) {
    buffers.push_back(std::make_unique<qx::bench::Buffers>(qx::bench::make_buffers(image)));
    qx::bench::register_baselines(image, *buffers.back());
    qx::bench::register_module_cases(qx, image, *buffers.back());
#if QX2BMP_BENCH_FREEIMAGE
    qx::bench::register_peer_cases(image);
#endif
  }

  qx::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qx::bench::print_summary(images, reporter.rates());
  return 0;
}
