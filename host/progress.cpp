/*
 * Draws a progress bar on standard error, each drawing overwriting the last by a carriage return.
 * progress_start resets the bar, progress_report is the callback that passes row counts on to
 * progress_set_rows, and progress_stop ends the line.
 */
#include "host/progress.h"

#include <algorithm>
#include <cstdio>

#include "host/signals.h"

namespace qx::host {
namespace {

using Clock = std::chrono::steady_clock;

void draw(ProgressBar& bar, bool force) {
  const Clock::time_point now = Clock::now();
  // Drawings less than 100 ms after the last are dropped, unless forced as the first and the
  // finished one are.
  if (!force && bar.drawn && now - bar.last_draw < std::chrono::milliseconds(100)) return;
  bar.last_draw = now;
  bar.drawn = true;
  // At least 1, so that an empty job does not divide by zero. With 50 of 200 rows, the bar shows
  // 25% and 50 * 30 / 200 = 7 cells.
  const uint64_t total = std::max<uint64_t>(bar.rows_total, 1);
  const uint64_t done = std::min(bar.rows_done, total);
  const auto percent = static_cast<unsigned>(done * 100 / total);
  constexpr unsigned kWidth = 30;
  char cells[kWidth + 1];
  const auto filled = static_cast<unsigned>(done * kWidth / total);
  for (unsigned i = 0; i < kWidth; ++i) cells[i] = i < filled ? '#' : '.';
  cells[kWidth] = '\0';
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - bar.start).count();
  std::fprintf(stderr, "\r%-10s %3u%% [%s] %llu/%llu rows  %lld:%02lld", bar.label, percent, cells,
               static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(bar.rows_total),
               static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
  std::fflush(stderr);
}

}  // namespace

void progress_start(ProgressBar& bar, const char* label, uint64_t rows_total, bool shown) {
  // The count of reports outlives the reset, so it runs on from one bar to the next.
  const uint64_t reports = bar.reports;
  bar = ProgressBar{};
  bar.reports = reports;
  bar.shown = shown;
  bar.label = label;
  bar.rows_total = rows_total;
  bar.start = Clock::now();
  if (shown) draw(bar, true);
}

void progress_set_rows(ProgressBar& bar, uint64_t rows_done) {
  if (rows_done == bar.rows_done) return;
  bar.rows_done = rows_done;
  if (bar.shown) draw(bar, false);
}

void progress_stop(ProgressBar& bar, bool finished) {
  if (!bar.shown) return;
  if (finished) {
    bar.rows_done = bar.rows_total;
    draw(bar, true);
  }
  // Whatever is printed next starts on its own line; an unfinished bar stays as last drawn.
  if (bar.drawn) std::fputc('\n', stderr);
  bar.shown = false;
  bar.drawn = false;
}

// Counts each call, even when the bar is hidden or `done` has not changed.
int progress_report(void* context, uint64_t done, uint64_t /*total*/) {
  auto& bar = *static_cast<ProgressBar*>(context);
  // Tests reach a signal in the middle of a read this way, without racing.
  raise_at_report(++bar.reports);
  progress_set_rows(bar, done);
  return 1;
}

}  // namespace qx::host
