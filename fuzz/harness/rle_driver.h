// Drives the RLE8 and RLE4 row decoders alone, from a fuzz input, beside the
// test kit's byte-at-a-time model of the format: the rows
// they deliver (guard bytes on both sides included) and the delta texts
// they send must agree, row after row.
//
// Input: a 6-byte header, then the encoded stream as it lies in the file.
//   0  u8   bit 0: RLE4; bits 1-2: what the row holds before each call
//           (zeros, 0xFF, a pattern, or the previous row, as a working row
//           block keeps it); bit 3: row length up to 65535, else up to 1023
//   1  u16  row length
//   3  u8   rows to decode, 1 + n % 32
//   4  u16  rows (bit i: row i) during which every read of the file fails
#pragma once

#include <cstdint>
#include <string>

#include "fuzz/harness/input.h"

namespace qx::fuzz {

enum RleFlags : uint8_t {
  kRle4 = 1,
  kRowZeros = 0 << 1,
  kRowOnes = 1 << 1,
  kRowPattern = 2 << 1,
  kRowKept = 3 << 1,
  kLongRows = 1 << 3,
};

constexpr size_t kRleHeader = 6;

// Answers "" when the decoders agreed with the reference throughout, else
// the first difference. `path` is a scratch file the driver may overwrite.
std::string run_rle_input(const std::string& path, const uint8_t* data, size_t size);

inline Bytes rle_input(uint8_t flags, uint16_t row_length, uint8_t rows, uint16_t failing_rows,
                       const Bytes& stream) {
  Bytes out = {flags,
               static_cast<uint8_t>(row_length),
               static_cast<uint8_t>(row_length >> 8),
               static_cast<uint8_t>(rows - 1),
               static_cast<uint8_t>(failing_rows),
               static_cast<uint8_t>(failing_rows >> 8)};
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

}  // namespace qx::fuzz
