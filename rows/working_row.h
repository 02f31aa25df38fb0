// The zero-filled block of one stored row that set_row and read_rows decode
// into, within one call.
#pragma once

#include <cstdint>

#include "image/record.h"

namespace qx::rows {

// The locked block's bytes, or null when it cannot be had (nothing is left
// allocated then).
inline uint8_t* take_working_row(uint16_t row_length) {
  const uint16_t block = GlobalAlloc(image::kPrivateBlockFlags, row_length);
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  if (bytes == nullptr) GlobalFree(block);
  return bytes;
}

inline void free_working_row(uint8_t* bytes) {
  const uint16_t block = GlobalHandle(bytes);
  GlobalUnlock(block);
  GlobalFree(block);
}

}  // namespace qx::rows
