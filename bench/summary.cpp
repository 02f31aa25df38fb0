/*
 * Turns benchmark results into rates and prints them as tables. During the run ReportRuns files
 * each rate under its row name; afterwards print_summary reads that map for the rate and target
 * tables. Rows are found by "<image>/<case>", and one that is absent counts as rate 0, which the
 * tables leave out, dash or mark as not run. The image table rereads the bitmap files, so the
 * summary must be printed before the scratch folder goes.
 */
#include "bench/summary.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "bench/cases.h"

namespace qx::bench {
namespace {

// A row's bytes per second: the median of its repetitions, 0 when it did not
// run.
double rate_of(const Rates& rates, const BenchImage& image, const char* name) {
  const auto it = rates.find(image.name + "/" + name);
  if (it == rates.end() || it->second.empty()) return 0;
  // Sorts a copy, as the map is read-only here. Rates 3, 1, 2 give 2; rates 4, 1, 3, 2 give the
  // mean of the middle two, 2.5.
  std::vector<double> r = it->second;
  std::sort(r.begin(), r.end());
  const size_t n = r.size();
  return n % 2 != 0 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
}

// The pointer leads into `images` and is null when no image has that name.
const BenchImage* find_image(const std::vector<BenchImage>& images, const char* name) {
  for (const BenchImage& image : images)
    if (image.name == name) return &image;
  return nullptr;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    // The first processor listed stands for the machine; the offset of 2 steps over the colon and
    // the space after it.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

void print_images(const std::vector<BenchImage>& images) {
  std::printf("\n%-11s %9s %5s %11s %11s %8s  %s\n", "image", "size", "bits", "row bytes", "stored",
              "stored/", "stream");
  std::printf("%-11s %9s %5s %11s %11s %8s\n", "", "", "", "", "", "rows");
  for (const BenchImage& image : images) {
    char size[24];
    std::snprintf(size, sizeof size, "%dx%d", image.width, image.height);
    std::printf("%-11s %9s %5u %11u %11u %7.1f%%", image.name.c_str(), size, image.bit_count,
                image.output_bytes, image.pixel_bytes,
                100.0 * image.pixel_bytes / image.output_bytes);
    const StreamMix mix = stream_mix(image);
    const uint64_t pixels = mix.encoded_pixels + mix.absolute_pixels;
    if (pixels != 0) {
      // An image may lack one sort of run; dividing by at least 1 then prints an average of 0.00.
      std::printf(
          "  encoded runs %.2f px avg, absolute runs %.2f px avg, %.0f%% of pixels absolute",
          double(mix.encoded_pixels) / double(std::max<uint64_t>(mix.encoded_runs, 1)),
          double(mix.absolute_pixels) / double(std::max<uint64_t>(mix.absolute_runs, 1)),
          100.0 * double(mix.absolute_pixels) / double(pixels));
    }
    std::printf("\n");
  }
}

// A ratio, or "-" when one side did not run.
std::string ratio_text(double a, double b) {
  if (a <= 0 || b <= 0) return "-";
  char text[24];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

void print_rates(const std::vector<BenchImage>& images, const Rates& rates) {
  using namespace case_name;
  std::printf("\nMB/s are of delivered row bytes (read: of the stored pixel data).\n");
  std::printf("%-11s %-12s %10s %14s %12s %12s %14s\n", "image", "case", "MB/s", "time/read(2)",
              "of memcpy", "of memset", "x FreeImage");
  for (const BenchImage& image : images) {
    const double read = rate_of(rates, image, kRead);
    const double memcpy_rate = rate_of(rates, image, kMemcpy);
    const double memset_rate = rate_of(rates, image, kMemset);
    const double peer = rate_of(rates, image, kPeer);
    for (const char* name :
         {kRead, kMemcpy, kMemset, kMemsetFresh, kWhole, kBands, kFresh, kPeer, kSetRowTop}) {
      const double rate = rate_of(rates, image, name);
      // Leaves out cases that were not registered for this image, were filtered out or failed.
      if (rate <= 0) continue;
      // Time per delivery over the time read(2) takes for the stored data.
      const double bytes = std::string(name) == kRead ? image.pixel_bytes : image.output_bytes;
      // Seconds read(2) needs for the stored data. With 9 MB stored, 12 MB of rows, read at 3000
      // MB/s and a case at 2000 MB/s, that is 3 ms against 6 ms, so the column shows 2.00. The
      // read row uses its stored size on both sides and shows 1.00.
      const double read_time = read > 0 ? image.pixel_bytes / read : 0;
      std::printf("%-11s %-12s %10.0f %14s %12s %12s %14s\n", image.name.c_str(), name, rate / 1e6,
                  ratio_text(bytes / rate, read_time).c_str(),
                  ratio_text(rate, memcpy_rate).c_str(), ratio_text(rate, memset_rate).c_str(),
                  ratio_text(rate, peer).c_str());
    }
  }
}

// One goal for one image. With `by_time`, 1.15 allows at most 15% more time than the baseline;
// without it, 20 demands at least twenty times its speed.
struct Target {
  const char* image;
  const char* what;
  const char* measured;  // the case
  const char* against;   // the baseline
  bool by_time;          // time ratio (at most `goal`) or speed ratio (at least)
  double goal;
};

// Image and case names must match the registered ones. Builds without FreeImage have no peer rows,
// so the targets against it print as not run.
constexpr Target kTargets[] = {
    {"bgr24", "whole-image read, time / read(2)", case_name::kWhole, case_name::kRead, true, 1.15},
    {"pal8", "whole-image read, time / read(2)", case_name::kWhole, case_name::kRead, true, 1.15},
    {"bgr24", "64-row bands, time / read(2)", case_name::kBands, case_name::kRead, true, 1.3},
    {"pal8", "64-row bands, time / read(2)", case_name::kBands, case_name::kRead, true, 1.3},
    {"rle8-photo", "fresh decode, speed / FreeImage", case_name::kFresh, case_name::kPeer, false,
     20},
    {"rle4-photo", "fresh decode, speed / FreeImage", case_name::kFresh, case_name::kPeer, false,
     20},
    {"rle8-flat", "whole-image read, speed / memset", case_name::kWhole, case_name::kMemset, false,
     0.5},
    // Both into a new buffer, so both pay for its pages.
    {"rle8-flat", "fresh decode, speed / fresh memset", case_name::kFresh, case_name::kMemsetFresh,
     false, 0.8},
    // "At the whole-image speed": within the noise of one run.
    {"rle8-photo", "set_row to the top, speed / whole", case_name::kSetRowTop, case_name::kWhole,
     false, 0.95},
    {"rle8-flat", "set_row to the top, speed / whole", case_name::kSetRowTop, case_name::kWhole,
     false, 0.95},
};

int print_targets(const std::vector<BenchImage>& images, const Rates& rates) {
  std::printf("\n%-11s %-36s %9s %8s  %s\n", "image", "target", "measured", "goal", "met");
  int missed = 0;
  for (const Target& t : kTargets) {
    const BenchImage* image = find_image(images, t.image);
    if (image == nullptr) continue;
    const double measured_rate = rate_of(rates, *image, t.measured);
    double against_rate = rate_of(rates, *image, t.against);
    if (std::string(t.against) == case_name::kRead) {
      // read(2) moves the stored bytes; compare times for the same file.
      against_rate *= double(image->output_bytes) / image->pixel_bytes;
    }
    // A target without both rates is listed but not counted as missed, so a filtered run can still
    // return 0.
    if (measured_rate <= 0 || against_rate <= 0) {
      std::printf("%-11s %-36s %9s %8s  not run\n", t.image, t.what, "-", "-");
      continue;
    }
    // Time is the inverse of speed, so the time ratio puts the baseline's rate on top.
    const double ratio = t.by_time ? against_rate / measured_rate : measured_rate / against_rate;
    const bool met = t.by_time ? ratio <= t.goal : ratio >= t.goal;
    missed += met ? 0 : 1;
    std::printf("%-11s %-36s %9.2f %s%6.2f  %s\n", t.image, t.what, ratio,
                t.by_time ? "<=" : ">=", t.goal, met ? "yes" : "NO");
  }
  return missed;
}

}  // namespace

// Colours only on a terminal, so that piped output stays plain.
CollectingReporter::CollectingReporter()
    : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

// Receives runs in batches while the benchmarks execute and adds to what earlier batches left in
// `rates_`.
void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // Runs ended by SkipWithError have no valid rate; left out here, their row later reads as not
    // run.
    if (run.error_occurred) continue;
    // The library derives this counter from SetBytesProcessed, over wall time because the cases
    // use UseRealTime.
    const auto it = run.counters.find("bytes_per_second");
    if (it == run.counters.end()) continue;
    // Keyed by the registered name alone, since the full run name also carries suffixes such as
    // "/real_time" that rate_of would not find. The entry is made even for an aggregate that adds
    // nothing, which is why rate_of checks for an empty list.
    std::vector<double>& rates = rates_[run.run_name.function_name];
    // Repetitions count one by one; a median stands in for them only when
    // the console was asked for aggregates alone.
    if (run.run_type == Run::RT_Iteration) {
      rates.push_back(it->second);
    } else if (run.aggregate_name == "median" && rates.empty()) {
      rates.push_back(it->second);
    }
  }
  // The base class gets the whole batch, including runs skipped above, so the console still shows
  // errors.
  ConsoleReporter::ReportRuns(runs);
}

int print_summary(const std::vector<BenchImage>& images, const Rates& rates) {
  std::printf("\nCPU: %s\n", cpu_model().c_str());
  print_images(images);
  print_rates(images, rates);
  const int missed = print_targets(images, rates);
  std::printf("\n%s\n", missed == 0 ? "All targets met." : "Some targets missed.");
  return missed;
}

}  // namespace qx::bench
