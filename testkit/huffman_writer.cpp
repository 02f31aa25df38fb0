#include "testkit/huffman_writer.h"

#include <algorithm>

namespace qx::testkit {
namespace {

// The code words as the stream holds them, first bit first.
const char* const kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100",
};
const char* const kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111",
};
// 64, 128, ... 1728.
const char* const kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011",
};
const char* const kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101",
};
// 1792, 1856, ... 2560, either colour.
const char* const kSharedMakeUp[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111",
};

void code(HuffmanStream& s, uint32_t colour, uint32_t run) {
  huffman_bits(s, huffman_code(colour, run));
  s.x += run;
  const bool done = run < 64 && s.x == s.width;
  if (s.keep_marks) s.marks.push_back({s.bits, s.row, s.x, done});
  if (done) {
    ++s.row;
    s.x = 0;
  }
}

}  // namespace

const char* const kHuffmanEndOfLine = "000000000001";

const char* huffman_code(uint32_t colour, uint32_t run) {
  if (run < 64) return colour == 0 ? kWhiteTerminating[run] : kBlackTerminating[run];
  if (run >= 1792) return kSharedMakeUp[(run - 1792) / 64];
  return colour == 0 ? kWhiteMakeUp[run / 64 - 1] : kBlackMakeUp[run / 64 - 1];
}

void huffman_bits(HuffmanStream& s, const std::string& bits) {
  for (char c : bits) {
    if (s.bits % 8 == 0) s.bytes.push_back(0);
    if (c == '1') s.bytes.back() |= static_cast<uint8_t>(0x80 >> (s.bits % 8));
    ++s.bits;
  }
}

void huffman_end_of_line(HuffmanStream& s, uint32_t fill) {
  huffman_bits(s, std::string(fill, '0'));
  huffman_bits(s, kHuffmanEndOfLine);
}

void huffman_aligned_end_of_line(HuffmanStream& s) {
  huffman_end_of_line(s, static_cast<uint32_t>((8 - (s.bits + 12) % 8) % 8));
}

void huffman_run(HuffmanStream& s, uint32_t colour, uint32_t n) {
  while (n >= 64) {
    const uint32_t m = std::min(n / 64 * 64, 2560u);
    code(s, colour, m);
    n -= m;
  }
  code(s, colour, n);
}

void huffman_row(HuffmanStream& s, const HuffmanRuns& runs) {
  for (size_t i = 0; i < runs.size(); ++i) huffman_run(s, static_cast<uint32_t>(i % 2), runs[i]);
}

Bytes huffman_expected_rows(const std::vector<HuffmanRuns>& rows, uint32_t width,
                            uint32_t full_rows, uint32_t partial, bool white_is_one) {
  const size_t row_bytes = (size_t{width} + 31) / 32 * 4;
  Bytes out(row_bytes * rows.size(), 0);
  for (size_t r = 0; r < rows.size() && r <= full_rows; ++r) {
    const uint32_t limit = r < full_rows ? width : partial;
    uint32_t x = 0;
    for (size_t i = 0; i < rows[r].size(); ++i) {
      const bool one = (i % 2 == 1) != white_is_one;
      for (uint32_t k = 0; k < rows[r][i] && x < limit; ++k, ++x)
        if (one) out[r * row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  return out;
}

}  // namespace qx::testkit
