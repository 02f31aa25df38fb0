#include "testkit/huffman_model.h"

#include <map>
#include <string>

#include "testkit/huffman_writer.h"

namespace qx::testkit {
namespace {

// Every code word of a colour and its run; the end of line as run -1.
std::map<std::string, int64_t> words(uint32_t colour) {
  std::map<std::string, int64_t> m{{kHuffmanEndOfLine, -1}};
  for (uint32_t run = 0; run < 64; ++run) m[huffman_code(colour, run)] = run;
  for (uint32_t run = 64; run <= 2560; run += 64) m[huffman_code(colour, run)] = run;
  return m;
}

}  // namespace

HuffmanModel huffman_model_decode(const uint8_t* data, size_t size, uint32_t width, uint32_t rows,
                                  bool white_is_one) {
  static const std::map<std::string, int64_t> kWords[2] = {words(0), words(1)};
  const uint64_t total = uint64_t{size} * 8;
  auto bit = [&](uint64_t i) { return (data[i / 8] >> (7 - i % 8) & 1) != 0; };
  const size_t row_bytes = (size_t{width} + 31) / 32 * 4;
  HuffmanModel m;
  m.rows.assign(row_bytes * rows, 0);
  uint64_t at = 0;
  for (uint32_t row = 0; row < rows; ++row) {
    uint32_t x = 0;
    uint32_t colour = 0;
    auto stop = [&](HuffmanStop why) {
      m.full_rows = row;
      m.partial_pixels = x;
      m.stop = why;
      return m;
    };
    for (;;) {
      // Eight zeros start no code: fill bits and an end of line, or nothing.
      uint64_t zeros = 0;
      while (at + zeros < total && !bit(at + zeros)) ++zeros;
      if (zeros >= 8) {
        if (at + zeros == total) return stop(HuffmanStop::data_ends);
        if (zeros < 11) return stop(HuffmanStop::no_code);
        at += zeros + 1;
        if (x == 0 && colour == 0) continue;
        return stop(HuffmanStop::end_of_line);
      }
      std::string word;
      int64_t run = -2;
      while (run == -2 && word.size() < 13 && at + word.size() < total) {
        word += bit(at + word.size()) ? '1' : '0';
        const auto found = kWords[colour].find(word);
        if (found != kWords[colour].end()) run = found->second;
      }
      if (run == -2) {
        if (word.size() == 13) return stop(HuffmanStop::no_code);
        // The data ended inside the word: a start of some code, or none.
        const auto next = kWords[colour].lower_bound(word);
        const bool starts =
            next != kWords[colour].end() && next->first.compare(0, word.size(), word) == 0;
        return stop(starts ? HuffmanStop::data_ends : HuffmanStop::no_code);
      }
      if (run == -1) return stop(HuffmanStop::end_of_line);  // only zeros before it: met above
      if (uint64_t{x} + static_cast<uint64_t>(run) > width) return stop(HuffmanStop::past_row);
      at += word.size();
      for (int64_t k = 0; k < run; ++k, ++x)
        if ((colour == 1) != white_is_one)
          m.rows[row * row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      if (run < 64) {
        if (x == width) break;
        colour ^= 1;
      }
    }
  }
  m.full_rows = rows;
  return m;
}

}  // namespace qx::testkit
