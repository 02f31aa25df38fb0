#include "rows/read_ahead.h"

#include <qx2bmp/platform.h>

namespace qx::rows {

int16_t refill(int16_t file) {
  module::ReadAhead& b = module::state.read_ahead;
  const int32_t got = _lread(file, b.data.data(), module::kReadAheadSize);
  // A failed read keeps the position, so that the next request tries again.
  b.fill = static_cast<int16_t>(got < 0 ? -1 : got);
  if (got >= 0) b.position = 0;
  return b.fill;
}

}  // namespace qx::rows
