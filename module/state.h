// The module-wide state: one instance for every image and every caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx::module {

constexpr int16_t kReadAheadSize = 1024;

// Bytes read ahead from an image file for the run-length decoders.
struct ReadAhead {
  // Aligned, so that the run-length pairs, at even places of it, are at
  // even addresses.
  alignas(16) std::array<uint8_t, kReadAheadSize> data{};
  int16_t fill = 0;      // bytes the last refill obtained, or -1 when it failed
  int16_t position = 0;  // next byte to hand out; kReadAheadSize means empty
};

// The run-length decoders' scratch row: the longest row and one run past
// its end, in whole 16-byte blocks.
constexpr size_t kDecodeRowSize = 65535 + 256 + 16;
constexpr size_t kDecodeRowAlign = 16;

struct ModuleState {
  // Written by every entry point that fails, never reset.
  uint16_t last_error = 0;
  // Written once, by LibMain.
  uint16_t instance = 0;
  // Written by next_byte and by init_image, open and set_row, which empty it.
  ReadAhead read_ahead;
  // Written by the run-length decoders: the row being decoded, before its
  // decoded part is copied out.
  alignas(kDecodeRowAlign) uint8_t decode_row[kDecodeRowSize] = {};
  // One bit per image handle that init_image issued and close_image has not
  // yet freed, so that no other block is ever taken for an image record.
  std::array<uint64_t, 65536 / 64> live_images{};
};

extern ModuleState state;

inline void fail(uint16_t code) { state.last_error = code; }

// The next byte request refills from the file's current position.
inline void empty_read_ahead() { state.read_ahead.position = kReadAheadSize; }

inline bool is_live_image(uint16_t image) {
  return (state.live_images[image / 64] >> (image % 64)) & 1u;
}

inline void set_live_image(uint16_t image, bool live) {
  const uint64_t bit = uint64_t{1} << (image % 64);
  if (live) {
    state.live_images[image / 64] |= bit;
  } else {
    state.live_images[image / 64] &= ~bit;
  }
}

}  // namespace qx::module
