// A plain model of Huffman 1D decoding, bit at a time, each code looked up
// among the test kit writer's code words: what a decoder of the library,
// however it is made fast, must deliver for every stream. Rows follow each
// other bit by bit; ends of line (any fill zeros, eleven zeros and a one)
// may stand before a row; the first code that cannot be read ends the
// decoding, the pixels of every code read before it kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "testkit/bmp_writer.h"

namespace qx::testkit {

enum class HuffmanStop : uint8_t {
  none,         // every row whole
  data_ends,    // the data ends before the last row does
  no_code,      // bits that start no code of the run's colour
  past_row,     // a run past the row's end
  end_of_line,  // an end of line inside a row
};

struct HuffmanModel {
  Bytes rows;  // 1-bit rows padded to 4 bytes, black as 1 unless white_is_one
  uint32_t full_rows = 0;
  uint32_t partial_pixels = 0;
  HuffmanStop stop = HuffmanStop::none;
};

HuffmanModel huffman_model_decode(const uint8_t* data, size_t size, uint32_t width, uint32_t rows,
                                  bool white_is_one = false);

}  // namespace qx::testkit
