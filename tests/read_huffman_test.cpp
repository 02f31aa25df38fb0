// The Huffman 1D decoder alone: the BMP Suite's picture against its
// rendering, and streams the test kit writes code by code, from code words
// of its own, for every code, for the stream's forms (ends of line, fill
// bits, zero runs) and for every way the data can go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "read/huffman.h"
#include "testkit/huffman_writer.h"
#include "tests/host_support.h"

namespace qx::read {
namespace {

using testkit::huffman_aligned_end_of_line;
using testkit::huffman_bits;
using testkit::huffman_end_of_line;
using testkit::huffman_expected_rows;
using testkit::huffman_row;
using testkit::huffman_run;
using testkit::huffman_stream;
using testkit::HuffmanMark;
using testkit::HuffmanStream;
using Runs = testkit::HuffmanRuns;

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

// The writer's code words are a code of their own: no word of a colour is
// the start of another, and together they leave out only eight zeros and a
// one among the next four bits (14 of the 4096 12-bit patterns), so a word
// written a bit too long or too short shows here, whatever the decoder does.
TEST(HuffmanWriter, CodeWordsOfEachColourFormAPrefixCode) {
  for (uint32_t colour = 0; colour < 2; ++colour) {
    std::vector<std::string> words{testkit::kHuffmanEndOfLine};
    for (uint32_t run = 0; run < 64; ++run) words.push_back(testkit::huffman_code(colour, run));
    for (uint32_t run = 64; run <= 2560; run += 64)
      words.push_back(testkit::huffman_code(colour, run));
    uint64_t patterns = 0;  // of 2^13
    for (const std::string& a : words) {
      ASSERT_LE(a.size(), 13u) << a;
      patterns += uint64_t{1} << (13 - a.size());
      for (const std::string& b : words)
        EXPECT_TRUE(&a == &b || b.compare(0, a.size(), a) != 0) << a << " starts " << b;
    }
    EXPECT_EQ(patterns, 8192u - 14 * 2 - 2) << "colour " << colour;
  }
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
      HuffmanStream e = huffman_stream(width);
      huffman_row(e, runs);
      const HuffmanDecoded d = decode(e.bytes, e.bytes.size(), width, 1);
      ASSERT_TRUE(d.complete) << d.damage;
      EXPECT_EQ(first_difference(d.rows, huffman_expected_rows({runs}, width, 1, 0), d.row_bytes),
                "");
    }
  }
}

struct StreamCase {
  const char* name;
  uint32_t width;
  std::vector<Runs> rows;
  // Writes the stream; by default the rows' runs one after another.
  std::function<void(HuffmanStream&, const StreamCase&)> write;
  uint32_t full_rows;
  uint32_t partial;
  const char* damage;  // part of the sentence; "" for complete data
  bool white_is_one = false;
};

void plain(HuffmanStream& e, const StreamCase& c) {
  for (const Runs& r : c.rows) huffman_row(e, r);
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class HuffmanStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HuffmanStreams, DecodeAsWritten) {
  const StreamCase& c = GetParam();
  HuffmanStream e = huffman_stream(c.width);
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
  EXPECT_EQ(
      first_difference(
          d.rows, huffman_expected_rows(c.rows, c.width, c.full_rows, c.partial, c.white_is_one),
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
     [](HuffmanStream& e, const StreamCase& c) {
       const uint32_t fill[] = {0, 3, 17, 40};
       for (size_t r = 0; r < c.rows.size(); ++r) {
         huffman_end_of_line(e, fill[r]);
         if (r == 2) huffman_end_of_line(e);  // two in a row
         huffman_row(e, c.rows[r]);
       }
       for (int i = 0; i < 6; ++i) huffman_end_of_line(e);  // the page's end
     },
     4,
     0,
     ""},
    {"rows_on_byte_boundaries",
     21,
     {{3, 18}, {21}, {0, 7, 7, 7}},
     [](HuffmanStream& e, const StreamCase& c) {
       for (const Runs& r : c.rows) {
         huffman_aligned_end_of_line(e);
         huffman_row(e, r);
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
     [](HuffmanStream& e, const StreamCase& c) {
       huffman_row(e, c.rows[0]);
       huffman_bits(e, "000000001111111111111111");  // no code
     },
     1,
     0,
     ""},
    {"cut_off_in_a_row",
     50,
     {{10, 40}, {20, 10, 20}},
     [](HuffmanStream& e, const StreamCase& c) {
       huffman_row(e, c.rows[0]);
       huffman_row(e, {20, 10});
     },
     1,
     30,
     "ends 30 pixels into row 2 of 2"},
    {"cut_off_after_a_row",
     50,
     {{10, 40}, {50}, {50}},
     [](HuffmanStream& e, const StreamCase& c) {
       huffman_end_of_line(e);
       huffman_row(e, c.rows[0]);
       huffman_end_of_line(e);
     },
     1,
     0,
     "ends after 1 of 3 rows"},
    {"no_data", 8, {{8}}, [](HuffmanStream&, const StreamCase&) {}, 0, 0, "ends after 0 of 1 rows"},
    {"a_code_that_is_none",
     30,
     {{30}, {10, 20}},
     [](HuffmanStream& e, const StreamCase& c) {
       huffman_row(e, c.rows[0]);
       huffman_run(e, 0, 10);
       huffman_bits(e, "0000000011");  // eight zeros, then a one too soon for an end of line
       huffman_bits(e, "1111111111111111");
     },
     1,
     10,
     "no black run's code"},
    {"a_run_one_past_the_row_end",
     10,
     {{8, 3}},
     [](HuffmanStream& e, const StreamCase&) {
       huffman_run(e, 0, 8);
       huffman_run(e, 1, 3);
     },
     0,
     8,
     "a run of 3 pixels"},
    {"a_make_up_run_past_the_row_end",
     100,
     {{0, 130}},
     [](HuffmanStream& e, const StreamCase&) {
       huffman_run(e, 0, 0);
       huffman_run(e, 1, 130);
     },
     0,
     0,
     "a run of 128 pixels"},
    {"an_end_of_line_inside_a_row",
     30,
     {{10, 20}},
     [](HuffmanStream& e, const StreamCase&) {
       huffman_run(e, 0, 10);
       huffman_end_of_line(e, 5);
       huffman_run(e, 1, 20);
     },
     0,
     10,
     "end of line"},
    {"an_end_of_line_after_a_white_run_of_0",
     30,
     {{0, 30}},
     [](HuffmanStream& e, const StreamCase&) {
       huffman_run(e, 0, 0);
       huffman_end_of_line(e);
       huffman_run(e, 1, 30);
     },
     0,
     0,
     "end of line"},
    // 63 zeros and a one in the data's last 8 bytes, met with 8 bits held:
    // the decoder once held 64 bits there and skipped them in one shift.
    {"fill_zeros_in_the_data_s_last_64_bits",
     19,
     {{11, 8}},
     [](HuffmanStream& e, const StreamCase&) {
       huffman_end_of_line(e, 31);
       huffman_run(e, 0, 11);
       huffman_end_of_line(e, 52);
     },
     0,
     11,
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
  HuffmanStream e;
};

Written random_stream(std::mt19937& rng) {
  Written w;
  w.width = std::uniform_int_distribution<uint32_t>(1, 3000)(rng);
  w.e = huffman_stream(w.width);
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
    if (style == 1) huffman_end_of_line(w.e);
    if (style == 2) huffman_end_of_line(w.e, rng() % 20);
    huffman_row(w.e, runs);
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
    ASSERT_EQ(
        first_difference(d.rows, huffman_expected_rows(w.rows, w.width, rows, 0), d.row_bytes), "");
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
      for (const HuffmanMark& m : w.e.marks) {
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
      ASSERT_EQ(first_difference(d.rows, huffman_expected_rows(w.rows, w.width, full_rows, partial),
                                 d.row_bytes),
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
  // Rows of no pixels: each is a white run of 0, and holds no byte.
  HuffmanStream e = huffman_stream(0);
  huffman_row(e, {0});
  huffman_row(e, {0});
  d = decode(e.bytes, e.bytes.size(), 0, 2);
  EXPECT_TRUE(d.complete) << d.damage;
  EXPECT_TRUE(d.rows.empty());
  d = decode(e.bytes, e.bytes.size(), 0, 3);
  EXPECT_EQ(d.full_rows, 2u) << d.damage;
}

}  // namespace
}  // namespace qx::read
