// Writes Huffman 1D streams (the one-dimensional modified Huffman code of
// fax machines) code by code, from the code words as the stream holds them,
// for the tests, the benchmark and the fuzz seeds. It keeps where each code
// ended and what its row held then, so that a test can work out what a
// stream cut anywhere still holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/bmp_writer.h"

namespace qx::testkit {

// A row as runs: white, black, white... (a leading white run of 0 where it
// starts black).
using HuffmanRuns = std::vector<uint32_t>;

// Where a code ended, in bits from the stream's start, and what its row
// held after it.
struct HuffmanMark {
  uint64_t end_bit = 0;
  uint32_t row = 0;
  uint32_t x = 0;
  bool row_done = false;
};

struct HuffmanStream {
  uint32_t width = 0;
  Bytes bytes;
  uint64_t bits = 0;
  bool keep_marks = true;
  std::vector<HuffmanMark> marks;
  uint32_t row = 0;  // the row being written, and its pixels so far
  uint32_t x = 0;
};

inline HuffmanStream huffman_stream(uint32_t width, bool keep_marks = true) {
  HuffmanStream s;
  s.width = width;
  s.keep_marks = keep_marks;
  return s;
}

// Raw bits, as a text of '0' and '1'.
void huffman_bits(HuffmanStream& s, const std::string& bits);
// `fill` zeros and an end of line.
void huffman_end_of_line(HuffmanStream& s, uint32_t fill = 0);
// Fill zeros and an end of line that ends on a byte boundary.
void huffman_aligned_end_of_line(HuffmanStream& s);
// One run of colour 0 (white) or 1 (black): make-up codes, largest first,
// then its terminating code.
void huffman_run(HuffmanStream& s, uint32_t colour, uint32_t n);
// A row's runs, white first.
void huffman_row(HuffmanStream& s, const HuffmanRuns& runs);

// The code word of a run of 0 to 63 (terminating), or of 64 to 2560 in
// steps of 64 (make-up), of colour 0 or 1.
const char* huffman_code(uint32_t colour, uint32_t run);
extern const char* const kHuffmanEndOfLine;

// The rows a decoder is to deliver: 1-bit rows padded to 4 bytes, each
// row's runs, black as 1 (white as 1 where `white_is_one`), rows below
// `full_rows` whole, row `full_rows` its first `partial` pixels, nothing
// else set.
Bytes huffman_expected_rows(const std::vector<HuffmanRuns>& rows, uint32_t width,
                            uint32_t full_rows, uint32_t partial, bool white_is_one = false);

}  // namespace qx::testkit
