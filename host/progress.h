// The progress bar on standard error, moved by the reading library's
// progress reports.
#pragma once

#include <chrono>
#include <cstdint>

namespace qx::host {

struct ProgressBar {
  bool shown = false;  // drawn at all: standard error is a terminal, and not --quiet
  bool drawn = false;
  const char* label = "";
  uint64_t rows_total = 0;
  uint64_t rows_done = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_draw;
  uint64_t reports = 0;  // the library's reports so far
};

// A bar of label, percent, rows and elapsed time.
void progress_start(ProgressBar& bar, const char* label, uint64_t rows_total, bool shown);
void progress_set_rows(ProgressBar& bar, uint64_t rows_done);
// Draws the bar full when `finished`, and ends its line.
void progress_stop(ProgressBar& bar, bool finished);

// The library's progress report, its context a ProgressBar.
int progress_report(void* bar, uint64_t done, uint64_t total);

}  // namespace qx::host
