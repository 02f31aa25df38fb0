// Collects every row's figures while the console shows them, then prints
// each case beside its image's baselines and the targets met or missed.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench/images.h"

namespace qx::bench {

// Per row name ("rle8-photo/whole"): the rate of each repetition.
using Rates = std::map<std::string, std::vector<double>>;

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter();
  void ReportRuns(const std::vector<Run>& runs) override;
  const Rates& rates() const { return rates_; }

 private:
  Rates rates_;
};

// Prints the tables; answers the number of targets missed.
int print_summary(const std::vector<BenchImage>& images, const Rates& rates);

}  // namespace qx::bench
