// Run-length pixel data (BI_RLE8, BI_RLE4): a stream of elements, each
// beginning with two bytes n, v:
//   n 1-255        encoded run: n pixels of v (RLE4: v's two nibbles in
//                  turn, high first, whatever half of a byte the run starts in)
//   n 0, v 0       end of line: the row is complete
//   n 0, v 1       end of bitmap
//   n 0, v 2       delta: two offset bytes follow, right and up
//   n 0, v 3-255   absolute run: v literal pixels (RLE4: two a byte, high
//                  nibble first), padded to an even number of bytes
#pragma once

#include <cstdint>

namespace qx::format::rle {

inline constexpr uint8_t kEscape = 0;  // a first byte of 0: v says which
inline constexpr uint8_t kEndOfLine = 0;
inline constexpr uint8_t kEndOfBitmap = 1;
inline constexpr uint8_t kDelta = 2;
inline constexpr uint32_t kDeltaBytes = 2;  // the offsets after a delta's pair
inline constexpr uint8_t kFirstAbsolute = 3;

// Bytes that hold n literal pixels of `bits` (8 or 4) bits.
constexpr uint32_t literal_bytes(uint32_t n, uint32_t bits) { return bits == 4 ? (n + 1) / 2 : n; }

// An absolute run's literal bytes are followed by a pad byte when their
// count is odd.
constexpr bool has_pad(uint32_t literal_byte_count) { return (literal_byte_count & 1) != 0; }

}  // namespace qx::format::rle
