#include "rows/progress.h"

#include "format/wrap.h"

namespace qx::rows {
namespace {

using format::add32;

// done x 100 / total, exact wherever the product fits 32 bits; computed in
// 64 bits so that larger amounts still give the true percentage, and a
// total of 0 (the whole of nothing) gives 100. Passed on as 16 bits.
int16_t percentage(int32_t done, int32_t total) {
  if (total == 0) return 100;
  const int64_t percent = int64_t{done} * 100 / total;
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(percent)));
}

// pending mod interval with the sign of pending; an interval of 0 keeps
// nothing back. 64 bits, so INT32_MIN mod -1 cannot trap.
int32_t remainder(int32_t pending, int32_t interval) {
  if (interval == 0) return 0;
  return static_cast<int32_t>(int64_t{pending} % interval);
}

}  // namespace

bool report_progress(ProgressRecord* progress, int32_t amount) {
  if (progress == nullptr) return true;
  progress->pending = add32(progress->pending, amount);
  if (progress->callback == nullptr) return true;
  if (progress->pending <= progress->interval) return true;

  int32_t done = add32(progress->done, progress->pending);
  if (progress->total <= done) done = progress->total;
  progress->done = done;
  const int16_t percent = percentage(progress->done, progress->total);
  const ProgressCallback callback = progress->callback;
  if (callback(progress->user_word, percent, progress->user_data) == 0) return false;
  progress->pending = remainder(progress->pending, progress->interval);
  return true;
}

}  // namespace qx::rows
