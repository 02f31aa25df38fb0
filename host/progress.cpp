#include "host/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/signals.h"

namespace qx::host {
namespace {

using Clock = std::chrono::steady_clock;

struct Bar {
  bool shown = false;
  bool drawn = false;
  const char* label = "";
  uint32_t rows_total = 0;
  uint32_t rows_done = 0;
  Clock::time_point start;
  Clock::time_point last_draw;
  // The band the module is reading, for the callback.
  const ProgressRecord* record = nullptr;
  uint32_t band_rows_before = 0;
  uint16_t band_rows = 0;
  uint16_t band_row_bytes = 1;
  uint64_t reports = 0;
};

Bar g_bar;

void draw(bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && g_bar.drawn && now - g_bar.last_draw < std::chrono::milliseconds(100)) return;
  g_bar.last_draw = now;
  g_bar.drawn = true;
  const uint32_t total = std::max<uint32_t>(g_bar.rows_total, 1);
  const uint32_t done = std::min(g_bar.rows_done, total);
  const auto percent = static_cast<unsigned>(uint64_t{done} * 100 / total);
  constexpr unsigned kWidth = 30;
  char cells[kWidth + 1];
  const auto filled = static_cast<unsigned>(uint64_t{done} * kWidth / total);
  for (unsigned i = 0; i < kWidth; ++i) cells[i] = i < filled ? '#' : '.';
  cells[kWidth] = '\0';
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - g_bar.start).count();
  std::fprintf(stderr, "\r%-10s %3u%% [%s] %u/%u rows  %lld:%02lld", g_bar.label, percent, cells,
               done, g_bar.rows_total, static_cast<long long>(seconds / 60),
               static_cast<long long>(seconds % 60));
  std::fflush(stderr);
}

// The module's `done` runs ahead of the rows delivered, and its percent is
// taken in 32 bits; the bar counts rows of the band instead.
uint16_t on_progress(uint16_t /*user_word*/, int16_t /*percent*/, uint32_t /*user_data*/) {
  // Tests reach a signal in the middle of a read this way, without racing.
  raise_at_report(++g_bar.reports);
  if (g_bar.shown && g_bar.record != nullptr) {
    const auto in_band =
        static_cast<uint32_t>(std::max<int32_t>(g_bar.record->done, 0)) / g_bar.band_row_bytes;
    progress_set_rows(g_bar.band_rows_before + std::min<uint32_t>(in_band, g_bar.band_rows));
  }
  return 1;
}

}  // namespace

void progress_start(const char* label, uint32_t rows_total, bool shown) {
  g_bar.shown = shown;
  g_bar.drawn = false;
  g_bar.label = label;
  g_bar.rows_total = rows_total;
  g_bar.rows_done = 0;
  g_bar.start = Clock::now();
  if (shown) draw(true);
}

void progress_set_rows(uint32_t rows_done) {
  if (rows_done == g_bar.rows_done) return;
  g_bar.rows_done = rows_done;
  if (g_bar.shown) draw(false);
}

void progress_stop(bool finished) {
  if (!g_bar.shown) return;
  if (finished) {
    g_bar.rows_done = g_bar.rows_total;
    draw(true);
  }
  if (g_bar.drawn) std::fputc('\n', stderr);
  g_bar.shown = false;
  g_bar.drawn = false;
}

void progress_band(ProgressRecord& record, uint32_t rows_before, uint16_t rows,
                   uint16_t row_bytes) {
  record.callback = on_progress;
  // A report after every row (pending > interval once a row is in); the
  // band's bytes stay far below the 32-bit counters' reach.
  record.interval = std::max<int32_t>(row_bytes - 1, 1);
  record.total = std::max<int32_t>(static_cast<int32_t>(uint32_t{rows} * row_bytes), 1);
  record.done = 0;
  record.pending = 0;
  record.user_data = 0;
  record.user_word = 0;
  g_bar.record = &record;
  g_bar.band_rows_before = rows_before;
  g_bar.band_rows = rows;
  g_bar.band_row_bytes = std::max<uint16_t>(row_bytes, 1);
}

}  // namespace qx::host
