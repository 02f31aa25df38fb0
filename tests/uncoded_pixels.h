// Pixels a run-length stream leaves uncoded, left by each of the three
// escapes that leave them (a delta, an end of line before the row's end,
// an end of bitmap before the last row), each in a file with no other
// delta and in one with a delta elsewhere: the one rule holds in all of
// them. One table, read by the library's tests (its formats and info) and
// by qxhost's (its outputs, info and check).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "testkit/bmp_writer.h"

namespace qx::uncoded {

struct Case {
  const char* name;
  uint16_t bits;
  uint32_t width;
  std::vector<uint8_t> stream;
  // Top row first; a hex digit is a palette index, '.' an uncoded pixel.
  std::vector<std::string> rows;
  uint32_t deltas;  // delta escapes in the stream
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // The top row ends early: an end of line, then the end of bitmap.
      {"rle8_end_of_line", 8, 4, {4, 1, 0, 0, 2, 2, 0, 0, 0, 1}, {"22..", "1111"}, 0},
      {"rle8_end_of_line_and_a_delta",
       8,
       4,
       {2, 1, 0, 2, 1, 0, 1, 1, 0, 0, 2, 2, 0, 0, 0, 1},
       {"22..", "11.1"},
       1},
      // The end of bitmap ends the last row early, or comes a row before it.
      {"rle8_end_of_bitmap_in_the_last_row", 8, 4, {4, 1, 0, 0, 3, 2, 0, 1}, {"222.", "1111"}, 0},
      {"rle8_end_of_bitmap_before_the_last_row", 8, 4, {2, 1, 0, 1}, {"....", "11.."}, 0},
      {"rle8_end_of_bitmap_and_a_delta", 8, 4, {1, 1, 0, 2, 1, 0, 1, 1, 0, 1}, {"....", "1.1."}, 1},
      {"rle8_delta", 8, 4, {2, 1, 0, 2, 1, 0, 1, 1, 0, 0, 4, 2, 0, 1}, {"2222", "11.1"}, 1},
      {"rle8_delta_and_another",
       8,
       4,
       {2, 1, 0, 2, 1, 0, 1, 1, 0, 0, 1, 2, 0, 2, 2, 0, 1, 2, 0, 1},
       {"2..2", "11.1"},
       2},
      {"rle4_end_of_line", 4, 5, {5, 0x11, 0, 0, 3, 0x23, 0, 0, 0, 1}, {"232..", "11111"}, 0},
      {"rle4_end_of_line_and_a_delta",
       4,
       5,
       {2, 0x11, 0, 2, 1, 0, 2, 0x11, 0, 0, 3, 0x23, 0, 0, 0, 1},
       {"232..", "11.11"},
       1},
  };
  return table;
}

inline uint64_t uncoded_count(const Case& c) {
  uint64_t n = 0;
  for (const std::string& row : c.rows) {
    for (const char ch : row) n += ch == '.' ? 1 : 0;
  }
  return n;
}

// The palette index a pixel shows, uncoded ones index 0.
inline uint32_t index_at(const Case& c, uint32_t x, uint32_t top_row) {
  const char ch = c.rows[top_row][x];
  return ch == '.' ? 0 : uint32_t(std::stoul(std::string(1, ch), nullptr, 16));
}

inline testkit::BmpRecipe recipe(const Case& c) {
  testkit::BmpRecipe r;
  r.width = int32_t(c.width);
  r.height = int32_t(c.rows.size());
  r.bit_count = c.bits;
  r.compression = c.bits == 8 ? 1 : 2;
  r.clr_used = 16;
  r.palette = testkit::make_palette(16, 4);
  r.pixels = c.stream;
  return r;
}

}  // namespace qx::uncoded
