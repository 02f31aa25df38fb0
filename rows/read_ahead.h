// The module-wide read-ahead buffer that serves the run-length decoders.
#pragma once

#include <cstdint>

#include "module/state.h"

namespace qx::rows {

// Refills from the file's current position; answers the fill count.
int16_t refill(int16_t file);

inline bool read_ahead_empty() {
  const module::ReadAhead& b = module::state.read_ahead;
  return b.position >= module::kReadAheadSize || b.position >= b.fill;
}

// The next byte as 0 to 255, or -1 once no byte can be had (a failed
// refill, or the end of the data). Never a byte beyond the last fill count.
inline int16_t next_byte(int16_t file) {
  module::ReadAhead& b = module::state.read_ahead;
  if (read_ahead_empty() && refill(file) <= 0) return -1;
  return b.data[static_cast<uint16_t>(b.position++)];
}

// Hands out up to `wanted` (at least 1) bytes that lie in the buffer one
// after another, moving past them; answers how many, 0 when none can be
// had. `span` then points at them.
inline uint32_t take_span(int16_t file, uint32_t wanted, const uint8_t*& span) {
  module::ReadAhead& b = module::state.read_ahead;
  if (read_ahead_empty() && refill(file) <= 0) return 0;
  const uint32_t there = static_cast<uint32_t>(b.fill - b.position);
  const uint32_t got = wanted < there ? wanted : there;
  span = b.data.data() + b.position;
  b.position = static_cast<int16_t>(b.position + got);
  return got;
}

}  // namespace qx::rows
