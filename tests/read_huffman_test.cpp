// The Huffman 1D decoder alone: the BMP Suite's picture against its
// rendering, and streams written here, code by code, by a small encoder
// of the same code words, for every code, for the stream's forms (ends of
// line, fill bits, zero runs) and for every way the data can go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "read/huffman.h"
#include "tests/host_support.h"

namespace qx::read {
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
const char* const kEndOfLine = "000000000001";

// A row as runs: white, black, white... (a leading white run of 0 where it
// starts black).
using Runs = std::vector<uint32_t>;

// Where a code ended in the stream, and what the row held after it.
struct Mark {
  uint64_t end_bit = 0;
  uint32_t row = 0;
  uint32_t x = 0;
  bool row_done = false;
};

struct Encoder {
  std::vector<uint8_t> bytes;
  uint64_t bits = 0;
  std::vector<Mark> marks;
  uint32_t row = 0;
  uint32_t x = 0;

  void put(const std::string& code) {
    for (char c : code) {
      if (bits % 8 == 0) bytes.push_back(0);
      if (c == '1') bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
  void zeros(uint32_t n) { put(std::string(n, '0')); }
  void end_of_line(uint32_t fill = 0) {
    zeros(fill);
    put(kEndOfLine);
  }
  // Fill zeros and an end of line that ends on a byte boundary.
  void aligned_end_of_line() {
    zeros(static_cast<uint32_t>((8 - (bits + 12) % 8) % 8)), put(kEndOfLine);
  }
  void code(const std::string& word, uint32_t run, bool terminating, uint32_t width) {
    put(word);
    x += run;
    const bool done = terminating && x == width;
    marks.push_back({bits, row, x, done});
    if (done) {
      ++row;
      x = 0;
    }
  }
  // One run as make-up codes, largest first, and its terminating code.
  void run(uint32_t colour, uint32_t n, uint32_t width) {
    while (n >= 64) {
      const uint32_t m = std::min(n / 64 * 64, 2560u);
      const char* word = m >= 1792     ? kSharedMakeUp[(m - 1792) / 64]
                         : colour == 0 ? kWhiteMakeUp[m / 64 - 1]
                                       : kBlackMakeUp[m / 64 - 1];
      code(word, m, false, width);
      n -= m;
    }
    code(colour == 0 ? kWhiteTerminating[n] : kBlackTerminating[n], n, true, width);
  }
  void runs(const Runs& r, uint32_t width) {
    for (size_t i = 0; i < r.size(); ++i) run(static_cast<uint32_t>(i % 2), r[i], width);
  }
};

// The rows as the decoder is to deliver them: each row's runs, black as 1,
// cut to the width, and nothing past what the data held.
std::vector<uint8_t> expected_rows(const std::vector<Runs>& rows, uint32_t width,
                                   uint32_t full_rows, uint32_t partial,
                                   bool white_is_one = false) {
  const size_t row_bytes = (size_t{width} + 31) / 32 * 4;
  std::vector<uint8_t> out(row_bytes * rows.size(), 0);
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

// The first byte where two row buffers differ, or "".
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                             size_t row_bytes) {
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + ", not " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "row " + std::to_string(i / row_bytes) + " byte " + std::to_string(i % row_bytes) +
             ": " + std::to_string(got[i]) + ", not " + std::to_string(want[i]);
  return "";
}

// Decodes from a buffer of exactly the data's size, so that the sanitizers
// see a read past it.
HuffmanDecoded decode(const std::vector<uint8_t>& data, size_t size, uint32_t width, uint32_t rows,
                      const HuffmanOptions& options = {}) {
  const std::vector<uint8_t> exact(data.begin(), data.begin() + static_cast<ptrdiff_t>(size));
  return decode_huffman_1d(exact.data(), exact.size(), width, rows, options);
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

TEST(HuffmanSuite, Pal1HuffmsbDecodesToItsRendering) {
  if (testkit::corpus_dir().empty())
    GTEST_SKIP() << "the BMP Suite corpus (../shared/corpus) is absent";
  const std::vector<uint8_t> file = hosttest::read_bytes(hosttest::suite_file("q/pal1huffmsb.bmp"));
  ASSERT_GE(file.size(), 14u + 64u + 8u);
  // The file's own header: where the pixels start, the OS/2 2.x header's
  // size, geometry and compression, and its two-entry colour table.
  const uint32_t off_bits = le32(file, 10);
  const uint32_t header_size = le32(file, 14);
  const uint32_t width = le32(file, 18);
  const int32_t height = static_cast<int32_t>(le32(file, 22));
  ASSERT_EQ(header_size, 64u);
  ASSERT_EQ(file[28] | file[29] << 8, 1) << "bit count";
  ASSERT_EQ(le32(file, 30), 3u) << "compression";
  ASSERT_GT(height, 0) << "rows stored bottom row first";
  ASSERT_LE(off_bits, file.size());
  const size_t table = 14 + header_size;
  const uint8_t* palette[2] = {&file[table], &file[table + 4]};  // blue, green, red, 0

  const HuffmanDecoded d = decode_huffman_1d(file.data() + off_bits, file.size() - off_bits, width,
                                             static_cast<uint32_t>(height));
  ASSERT_TRUE(d.complete) << d.damage;
  EXPECT_EQ(d.full_rows, static_cast<uint32_t>(height));
  EXPECT_EQ(d.damage, "");

  hosttest::RgbaImage want;
  ASSERT_EQ(hosttest::read_png_rgba(
                hosttest::read_bytes(hosttest::suite_file("reference/pal1.png")), want),
            "");
  ASSERT_EQ(want.width, width);
  ASSERT_EQ(want.height, static_cast<uint32_t>(height));
  uint64_t differing = 0;
  std::string first;
  uint32_t seen[2] = {};
  for (uint32_t y = 0; y < want.height; ++y) {
    const uint8_t* stored = d.rows.data() + size_t{d.row_bytes} * (want.height - 1 - y);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t index = stored[x / 8] >> (7 - x % 8) & 1;
      ++seen[index];
      const uint8_t* bgr = palette[index];
      const uint8_t* rgba = &want.rgba[(size_t{y} * width + x) * 4];
      if (rgba[0] != bgr[2] || rgba[1] != bgr[1] || rgba[2] != bgr[0]) {
        if (differing++ == 0) first = "x " + std::to_string(x) + ", y " + std::to_string(y);
      }
    }
  }
  EXPECT_EQ(differing, 0u) << "first at " << first;
  // Both colours are there: a picture of one colour would match a wrong
  // decoding of either.
  EXPECT_GT(seen[0], 0u);
  EXPECT_GT(seen[1], 0u);
}

// Every code of both colours, alone in a row: white runs in a row that
// ends in one black pixel, black runs after a white run of 0, runs past
// 2560 as several make-up codes.
TEST(HuffmanCodes, EveryRunLengthDecodes) {
  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n < 64; ++n) lengths.push_back(n);
  for (uint32_t m = 64; m <= 2560; m += 64) {
    lengths.push_back(m);
    lengths.push_back(m + 63);
  }
  for (uint32_t n : {2561u, 2623u, 2624u, 5120u, 5183u, 7777u}) lengths.push_back(n);
  for (uint32_t colour = 0; colour < 2; ++colour) {
    for (uint32_t n : lengths) {
      if (colour == 1 && n == 0) continue;
      SCOPED_TRACE((colour == 0 ? "white " : "black ") + std::to_string(n));
      const Runs runs = colour == 0 ? Runs{n, 1} : Runs{0, n};
      const uint32_t width = colour == 0 ? n + 1 : n;
      Encoder e;
      e.runs(runs, width);
      const HuffmanDecoded d = decode(e.bytes, e.bytes.size(), width, 1);
      ASSERT_TRUE(d.complete) << d.damage;
      EXPECT_EQ(first_difference(d.rows, expected_rows({runs}, width, 1, 0), d.row_bytes), "");
    }
  }
}

struct StreamCase {
  const char* name;
  uint32_t width;
  std::vector<Runs> rows;
  // Writes the stream; by default the rows' runs one after another.
  std::function<void(Encoder&, const StreamCase&)> write;
  uint32_t full_rows;
  uint32_t partial;
  const char* damage;  // part of the sentence; "" for complete data
  bool white_is_one = false;
};

void plain(Encoder& e, const StreamCase& c) {
  for (const Runs& r : c.rows) e.runs(r, c.width);
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class HuffmanStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HuffmanStreams, DecodeAsWritten) {
  const StreamCase& c = GetParam();
  Encoder e;
  (c.write ? c.write : plain)(e, c);
  HuffmanOptions options;
  options.white_is_one = c.white_is_one;
  const uint32_t rows = static_cast<uint32_t>(c.rows.size());
  const HuffmanDecoded d = decode(e.bytes, e.bytes.size(), c.width, rows, options);
  const bool complete = c.full_rows == rows;
  EXPECT_EQ(d.complete, complete) << d.damage;
  EXPECT_EQ(d.full_rows, c.full_rows);
  EXPECT_EQ(d.partial_pixels, c.partial);
  if (complete) {
    EXPECT_EQ(d.damage, "");
  } else {
    EXPECT_NE(d.damage.find(c.damage), std::string::npos) << d.damage;
  }
  EXPECT_EQ(d.row_bytes, (c.width + 31) / 32 * 4);
  EXPECT_EQ(first_difference(d.rows,
                             expected_rows(c.rows, c.width, c.full_rows, c.partial, c.white_is_one),
                             d.row_bytes),
            "");
}

const StreamCase kStreams[] = {
    {"make_up_codes", 300, {{130, 70, 100}, {64, 236}, {0, 128, 172}}, nullptr, 3, 0, ""},
    {"shared_make_up_codes",
     6000,
     {{1800, 1900, 2300}, {2560, 2560, 880}, {0, 5999, 1}},
     nullptr,
     3,
     0,
     ""},
    {"zero_white_runs_at_row_start", 16, {{0, 5, 3, 8}, {0, 1, 15}}, nullptr, 2, 0, ""},
    {"all_black_rows", 100, {{0, 100}, {0, 100}}, nullptr, 2, 0, ""},
    {"all_white_rows", 100, {{100}, {100}}, nullptr, 2, 0, ""},
    {"make_up_filling_the_row_takes_a_terminating_code", 64, {{64}, {0, 64}}, nullptr, 2, 0, ""},
    {"ends_of_line_with_fill_bits",
     40,
     {{10, 20, 10}, {40}, {0, 40}, {1, 1, 38}},
     [](Encoder& e, const StreamCase& c) {
       const uint32_t fill[] = {0, 3, 17, 40};
       for (size_t r = 0; r < c.rows.size(); ++r) {
         e.end_of_line(fill[r]);
         if (r == 2) e.end_of_line();  // two in a row
         e.runs(c.rows[r], c.width);
       }
       for (int i = 0; i < 6; ++i) e.end_of_line();  // the page's end
     },
     4,
     0,
     ""},
    {"rows_on_byte_boundaries",
     21,
     {{3, 18}, {21}, {0, 7, 7, 7}},
     [](Encoder& e, const StreamCase& c) {
       for (const Runs& r : c.rows) {
         e.aligned_end_of_line();
         e.runs(r, c.width);
       }
     },
     3,
     0,
     ""},
    {"width_not_a_multiple_of_8", 13, {{1, 2, 3, 4, 3}, {0, 13}, {12, 1}}, nullptr, 3, 0, ""},
    {"width_past_a_padded_word", 33, {{0, 33}, {32, 1}}, nullptr, 2, 0, ""},
    {"white_runs_as_index_1", 20, {{5, 10, 5}, {0, 20}}, nullptr, 2, 0, "", true},
    {"trailing_bytes_after_the_last_row_are_not_read",
     8,
     {{4, 4}},
     [](Encoder& e, const StreamCase& c) {
       e.runs(c.rows[0], c.width);
       e.put("000000001111111111111111");  // no code
     },
     1,
     0,
     ""},
    {"cut_off_in_a_row",
     50,
     {{10, 40}, {20, 10, 20}},
     [](Encoder& e, const StreamCase& c) {
       e.runs(c.rows[0], c.width);
       e.runs({20, 10}, c.width);
     },
     1,
     30,
     "ends 30 pixels into row 2 of 2"},
    {"cut_off_after_a_row",
     50,
     {{10, 40}, {50}, {50}},
     [](Encoder& e, const StreamCase& c) {
       e.end_of_line();
       e.runs(c.rows[0], c.width);
       e.end_of_line();
     },
     1,
     0,
     "ends after 1 of 3 rows"},
    {"no_data", 8, {{8}}, [](Encoder&, const StreamCase&) {}, 0, 0, "ends after 0 of 1 rows"},
    {"a_code_that_is_none",
     30,
     {{30}, {10, 20}},
     [](Encoder& e, const StreamCase& c) {
       e.runs(c.rows[0], c.width);
       e.run(0, 10, c.width);
       e.put("0000000011");  // eight zeros, then a one too soon for an end of line
       e.put("1111111111111111");
     },
     1,
     10,
     "no black run's code"},
    {"a_run_one_past_the_row_end",
     10,
     {{8, 3}},
     [](Encoder& e, const StreamCase& c) {
       e.run(0, 8, c.width);
       e.run(1, 3, c.width);
     },
     0,
     8,
     "a run of 3 pixels"},
    {"a_make_up_run_past_the_row_end",
     100,
     {{0, 130}},
     [](Encoder& e, const StreamCase& c) {
       e.run(0, 0, c.width);
       e.run(1, 130, c.width);
     },
     0,
     0,
     "a run of 128 pixels"},
    {"an_end_of_line_inside_a_row",
     30,
     {{10, 20}},
     [](Encoder& e, const StreamCase& c) {
       e.run(0, 10, c.width);
       e.end_of_line(5);
       e.run(1, 20, c.width);
     },
     0,
     10,
     "end of line"},
    {"an_end_of_line_after_a_white_run_of_0",
     30,
     {{0, 30}},
     [](Encoder& e, const StreamCase& c) {
       e.run(0, 0, c.width);
       e.end_of_line();
       e.run(1, 30, c.width);
     },
     0,
     0,
     "end of line"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HuffmanStreams, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// Random rows, their runs of every length, with and without ends of line
// and fill bits, decode to what was written; cut at every byte, the data
// held decodes to exactly the codes it holds whole.
struct Written {
  uint32_t width = 0;
  std::vector<Runs> rows;
  Encoder e;
};

Written random_stream(std::mt19937& rng) {
  Written w;
  w.width = std::uniform_int_distribution<uint32_t>(1, 3000)(rng);
  const uint32_t rows = std::uniform_int_distribution<uint32_t>(1, 6)(rng);
  const uint32_t style = rng() % 3;  // no ends of line, before each row, with fill
  for (uint32_t r = 0; r < rows; ++r) {
    Runs runs;
    uint32_t left = w.width;
    if (rng() % 4 == 0) runs.push_back(0);
    while (left > 0) {
      const uint32_t scale = rng() % 8 == 0 ? 4000 : 12;
      const uint32_t n = std::min(left, std::uniform_int_distribution<uint32_t>(1, scale)(rng));
      runs.push_back(n);
      left -= n;
    }
    if (style == 1) w.e.end_of_line();
    if (style == 2) w.e.end_of_line(rng() % 20);
    w.e.runs(runs, w.width);
    w.rows.push_back(runs);
  }
  return w;
}

TEST(HuffmanRandom, RowsDecodeAsWritten) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 300; ++i) {
    Written w = random_stream(rng);
    SCOPED_TRACE("stream " + std::to_string(i) + ", width " + std::to_string(w.width));
    const uint32_t rows = static_cast<uint32_t>(w.rows.size());
    const HuffmanDecoded d = decode(w.e.bytes, w.e.bytes.size(), w.width, rows);
    ASSERT_TRUE(d.complete) << d.damage;
    ASSERT_EQ(first_difference(d.rows, expected_rows(w.rows, w.width, rows, 0), d.row_bytes), "");
  }
}

TEST(HuffmanRandom, CutAtEveryByteHoldsTheWholeCodesBeforeTheCut) {
  std::mt19937 rng(99);
  for (int i = 0; i < 40; ++i) {
    Written w = random_stream(rng);
    const uint32_t rows = static_cast<uint32_t>(w.rows.size());
    for (size_t cut = 0; cut < w.e.bytes.size(); ++cut) {
      SCOPED_TRACE("stream " + std::to_string(i) + " cut at " + std::to_string(cut));
      // What the codes that lie wholly before the cut hold.
      uint32_t full_rows = 0, partial = 0;
      for (const Mark& m : w.e.marks) {
        if (m.end_bit > cut * 8) break;
        full_rows = m.row_done ? m.row + 1 : m.row;
        partial = m.row_done ? 0 : m.x;
      }
      if (full_rows == rows) continue;  // only padding bits are cut off
      const HuffmanDecoded d = decode(w.e.bytes, cut, w.width, rows);
      ASSERT_FALSE(d.complete);
      ASSERT_EQ(d.full_rows, full_rows) << d.damage;
      ASSERT_EQ(d.partial_pixels, partial) << d.damage;
      ASSERT_NE(d.damage.find("data ends"), std::string::npos) << d.damage;
      ASSERT_EQ(
          first_difference(d.rows, expected_rows(w.rows, w.width, full_rows, partial), d.row_bytes),
          "");
    }
  }
}

TEST(HuffmanLimits, NoRowsReadNothingAndEveryRowIsHeld) {
  const uint8_t none = 0;
  HuffmanDecoded d = decode_huffman_1d(&none, 0, 100, 0);
  EXPECT_TRUE(d.complete);
  EXPECT_TRUE(d.rows.empty());
  d = decode_huffman_1d(nullptr, 0, 100, 3);
  EXPECT_FALSE(d.complete);
  EXPECT_EQ(d.rows.size(), 3u * 16u);
}

}  // namespace
}  // namespace qx::read
