// A decoder fed its bytes as they come: the same pixels as the whole file,
// fed a byte at a time or in odd pieces; rows as their bytes arrive in the
// file's own order; the waits said as QXR_NEED_INPUT; a feed that ends
// short, damaged as a file cut short.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/read_support.h"

namespace qx::readtest {
namespace {

DecoderPtr open_feed() {
  qxr_decoder* d = nullptr;
  EXPECT_EQ(qxr_open_feed(nullptr, &d), QXR_OK) << qxr_message(nullptr);
  return DecoderPtr(d);
}

// Feeds `bmp` in pieces of `piece` bytes, reading every row that can be
// read after each piece (rows in `flags`' order); answers the rows in
// delivery order and the status of the read that completed the picture.
struct Fed {
  std::vector<uint8_t> pixels;
  uint32_t rows = 0;
  qxr_status last = QXR_OK;
  qxr_info info{};  // its texts are gone with the decoder: see `damage`
  std::string damage;
  size_t fed_when_prepared = 0;  // bytes fed when the info first came
  std::vector<uint32_t> rows_after_piece;
};

Fed feed_in_pieces(const Bytes& bmp, size_t piece, uint32_t flags = 0, size_t length = SIZE_MAX) {
  Fed f;
  const DecoderPtr d = open_feed();
  const size_t total = std::min(length, bmp.size());
  bool started = false;
  size_t stride = 0;
  for (size_t at = 0; at < total || !started;) {
    const size_t n = std::min(piece, total - at);
    const bool last = at + n == total;
    qxr_feed(d.get(), bmp.data() + at, n, last ? 1 : 0);
    at += n;
    if (!started) {
      f.info.size = sizeof f.info;
      const qxr_status s = qxr_get_info(d.get(), &f.info);
      if (s == QXR_NEED_INPUT) {
        EXPECT_FALSE(last) << "the headers of a whole file must be known at its end";
        if (last) break;
        continue;
      }
      EXPECT_EQ(s, QXR_OK);
      f.fed_when_prepared = at;
      if (f.info.width == 0) {
        f.last = f.info.status;
        return f;
      }
      if (qxr_start(d.get(), QXR_FORMAT_RGBA8, flags) != QXR_OK) {
        ADD_FAILURE() << qxr_message(d.get());
        return f;
      }
      started = true;
      stride = size_t{f.info.width} * 4;
      f.pixels.assign(stride * f.info.height, 0xEE);
    }
    for (;;) {
      uint32_t got = 0;
      const uint32_t want = f.info.height - f.rows;
      const qxr_status s =
          qxr_read_rows(d.get(), f.pixels.data() + size_t{f.rows} * stride, stride, want, &got);
      f.rows += got;
      if (s == QXR_NEED_INPUT) {
        EXPECT_FALSE(last) << "nothing is waited for after the last bytes";
        break;
      }
      f.last = s;
      if (s != QXR_OK || got == 0 || f.rows == f.info.height) break;
    }
    f.rows_after_piece.push_back(f.rows);
    if (f.rows == f.info.height) {
      if (!last) qxr_feed(d.get(), bmp.data() + at, total - at, 1);
      break;
    }
  }
  f.info.size = sizeof f.info;
  qxr_get_info(d.get(), &f.info);
  f.damage = f.info.damage;
  return f;
}

// The rows of a top-first RGBA8 picture in the file's own order.
Bytes in_file_order(const Sample& s, bool top_down) {
  if (top_down) return s.rgba;
  Bytes flipped(s.rgba.size());
  const size_t row = size_t{s.width} * 4;
  for (uint32_t y = 0; y < s.height; ++y) {
    std::copy_n(s.rgba.begin() + long(y * row), row,
                flipped.begin() + long((s.height - 1 - y) * row));
  }
  return flipped;
}

struct FedCase {
  const char* name;
  Sample (*make)();
};

Sample bottom_up_pal8() { return pal8(33, 21, false, 4); }
Sample bottom_up_rgb24() { return rgb24(17, 9, false, 5); }
Sample bottom_up_rgba64() { return rgba64(13, 7, false, 2); }
Sample top_down_rgba64() { return rgba64(6, 9, true, 3); }

const FedCase kSamples[] = {
    {"pal8_bottom_up", bottom_up_pal8},   {"rgb24_bottom_up", bottom_up_rgb24},
    {"top_down_rgb24", top_down_rgb24},   {"v5_1010102", v5_1010102},
    {"os2v2_pal8", os2v2_pal8},           {"rle8_deltas", rle8_deltas},
    {"rle4_deltas", rle4_deltas},         {"rgba64_bottom_up", bottom_up_rgba64},
    {"rgba64_top_down", top_down_rgba64},
};

class Feed : public ::testing::TestWithParam<FedCase> {};

// Fed a byte at a time, in pieces of 7 and of 1000, the picture is the
// whole file's, top row first and in the file's own order.
TEST_P(Feed, AnyPiecesMakeTheWholeFilesPicture) {
  const Sample s = GetParam().make();
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{1000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const Fed top_first = feed_in_pieces(s.bmp, piece);
    ASSERT_EQ(top_first.rows, s.height);
    EXPECT_EQ(top_first.last, QXR_OK);
    EXPECT_EQ(picture_difference(top_first.pixels, s.rgba, s.width), "");
    const Fed stored = feed_in_pieces(s.bmp, piece, QXR_START_STORED_ORDER);
    ASSERT_EQ(stored.rows, s.height);
    EXPECT_EQ(picture_difference(stored.pixels, in_file_order(s, top_first.info.top_down), s.width),
              "");
  }
}

INSTANTIATE_TEST_SUITE_P(Read, Feed, ::testing::ValuesIn(kSamples),
                         [](const auto& info) { return std::string(info.param.name); });

// Uncompressed rows come as their bytes arrive, in the file's order: the
// headers are known once the colour table came, and each row a piece later.
TEST(FeedRows, UncompressedRowsComeAsTheirBytesArrive) {
  const Sample s = pal8(40, 30, false, 9);
  const size_t row = 40;
  const size_t pixels_at = s.bmp.size() - row * 30;
  const Fed f = feed_in_pieces(s.bmp, row, QXR_START_STORED_ORDER);
  ASSERT_EQ(f.rows, 30u);
  EXPECT_LE(f.fed_when_prepared, pixels_at + row) << "the headers waited for the pixels";
  // Row k is delivered once its bytes came.
  bool every_row_at_its_piece = true;
  for (size_t i = 0; i < f.rows_after_piece.size(); ++i) {
    const size_t fed = f.fed_when_prepared + i * row;
    const size_t whole_rows = fed > pixels_at ? (fed - pixels_at) / row : 0;
    if (f.rows_after_piece[i] < std::min<size_t>(whole_rows, 30)) every_row_at_its_piece = false;
  }
  EXPECT_TRUE(every_row_at_its_piece);
  // Top row first, a bottom-up file gives nothing before its top row came.
  const Fed top_first = feed_in_pieces(s.bmp, row);
  for (size_t i = 0; i + 1 < top_first.rows_after_piece.size(); ++i) {
    EXPECT_EQ(top_first.rows_after_piece[i], 0u) << "after piece " << i;
  }
}

// A run-length picture waits for its last bytes: its stream is walked
// whole first.
TEST(FeedRows, ARunLengthPictureWaitsForItsEnd) {
  const Sample s = rle8_deltas();
  const DecoderPtr d = open_feed();
  ASSERT_EQ(qxr_feed(d.get(), s.bmp.data(), s.bmp.size() - 1, 0), QXR_OK);
  qxr_info info{};
  info.size = sizeof info;
  EXPECT_EQ(qxr_get_info(d.get(), &info), QXR_NEED_INPUT);
  EXPECT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_NEED_INPUT);
  EXPECT_NE(std::string(qxr_message(d.get())), "");
  ASSERT_EQ(qxr_feed(d.get(), s.bmp.data() + s.bmp.size() - 1, 1, 1), QXR_OK);
  EXPECT_EQ(qxr_get_info(d.get(), &info), QXR_OK);
  EXPECT_EQ(info.width, s.width);
}

// Fed short, the file is damaged as one cut short: every row comes, the
// missing ones filled, and the read that completes says so.
TEST(FeedRows, AFeedThatEndsShortIsDamaged) {
  const Sample s = pal8(16, 12, false, 2);
  for (const size_t piece : {size_t{1}, size_t{64}}) {
    const Fed f = feed_in_pieces(s.bmp, piece, QXR_START_STORED_ORDER, s.bmp.size() - 16 * 5);
    ASSERT_EQ(f.rows, 12u) << piece;
    EXPECT_EQ(f.last, QXR_DAMAGED);
    EXPECT_EQ(f.info.status, QXR_DAMAGED);
    EXPECT_NE(f.damage, "");
    const Bytes want = in_file_order(s, false);
    // The first 7 stored rows came whole; the rest are the default fill.
    const size_t whole = size_t{16} * 4 * 7;
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + long(whole), f.pixels.begin()));
    EXPECT_TRUE(std::all_of(f.pixels.begin() + long(whole), f.pixels.end(),
                            [](uint8_t v) { return v == 0; }));
  }
}

// What is no bitmap is said as soon as its first bytes show it, and the
// decoder takes no more.
TEST(FeedRows, WhatIsNoBitmapIsSaidAtOnce) {
  const DecoderPtr d = open_feed();
  const uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_EQ(qxr_feed(d.get(), png, sizeof png, 0), QXR_NOT_BITMAP);
  qxr_info info{};
  info.size = sizeof info;
  ASSERT_EQ(qxr_get_info(d.get(), &info), QXR_OK);
  EXPECT_EQ(info.status, QXR_NOT_BITMAP);
  EXPECT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_NOT_BITMAP);
  EXPECT_EQ(qxr_feed(d.get(), png, sizeof png, 1), QXR_NOT_BITMAP);
}

TEST(FeedRows, BadFeedsAreBadCalls) {
  const Sample s = pal8(4, 2, false, 1);
  DecoderPtr plain;
  {
    qxr_decoder* d = nullptr;
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &d), QXR_OK);
    plain.reset(d);
  }
  EXPECT_EQ(qxr_feed(plain.get(), s.bmp.data(), 1, 0), QXR_BAD_CALL) << "not a fed decoder";
  const DecoderPtr d = open_feed();
  EXPECT_EQ(qxr_feed(d.get(), nullptr, 4, 0), QXR_BAD_CALL);
  EXPECT_EQ(qxr_feed(d.get(), s.bmp.data(), s.bmp.size(), 1), QXR_OK);
  EXPECT_EQ(qxr_feed(d.get(), s.bmp.data(), 1, 1), QXR_BAD_CALL) << "fed past its last bytes";
  EXPECT_NE(std::string(qxr_message(d.get())), "");
  // More than memory can hold: refused before a byte is read, and the
  // decoder takes no more.
  const DecoderPtr big = open_feed();
  EXPECT_EQ(qxr_feed(big.get(), s.bmp.data(), 20, 0), QXR_OK);
  EXPECT_EQ(qxr_feed(big.get(), s.bmp.data(), SIZE_MAX - 10, 0), QXR_NO_MEMORY);
  EXPECT_NE(std::string(qxr_message(big.get())), "");
  EXPECT_EQ(qxr_feed(big.get(), s.bmp.data() + 20, s.bmp.size() - 20, 1), QXR_NO_MEMORY);
}

// Pictures of many blocks of the library's copy, fed in pieces that fall
// across the blocks: in the file's own order the bytes of rows read are let
// go band after band, and a picture the module is shown in tiles and groups
// of them reads its later groups from what is still held. Every row is the
// whole file's, in either order.
TEST(FeedRows, PicturesOfManyBlocksMakeTheWholeFilesPicture) {
  struct Case {
    const char* what;
    Sample sample;
    size_t piece;
  };
  const Case cases[] = {
      {"24-bit, bottom-up", rgb24(301, 400, false, 11), 64 * 1024},
      {"8-bit, top-down, odd pieces", pal8(1000, 700, true, 12), 50001},
      {"24-bit rows wider than the module reads: tiles", rgb24(22000, 9, true, 13), 70000},
      {"8-bit, more rows than the module counts: groups", pal8(3, 70000, false, 14), 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Sample& s = c.sample;
    const Fed top_first = feed_in_pieces(s.bmp, c.piece);
    ASSERT_EQ(top_first.rows, s.height);
    EXPECT_EQ(top_first.last, QXR_OK);
    EXPECT_EQ(picture_difference(top_first.pixels, s.rgba, s.width), "");
    const Fed stored = feed_in_pieces(s.bmp, c.piece, QXR_START_STORED_ORDER);
    ASSERT_EQ(stored.rows, s.height);
    EXPECT_EQ(stored.last, QXR_OK);
    EXPECT_EQ(picture_difference(stored.pixels, in_file_order(s, top_first.info.top_down), s.width),
              "");
  }
}

// Heap bytes in use, as the C library counts them (0 where a sanitizer's
// allocator stands in for it).
uint64_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return uint64_t{m.uordblks} + m.hblkhd;
}

// Fed rows read in the file's order let go of their bytes: however large
// the file, the library holds little more than the rows not yet read.
TEST(FeedRows, TheBytesOfRowsReadAreNotHeld) {
  const Sample s = rgb24(3000, 2000, false, 21);  // 18 MB of pixel data
  std::vector<uint8_t> pixels(size_t{s.width} * 4 * s.height);
  const uint64_t before = heap_in_use();
  if (before == 0) GTEST_SKIP() << "the allocator does not count its bytes";
  const DecoderPtr d = open_feed();
  uint64_t peak = 0;
  uint32_t rows = 0;
  bool started = false;
  constexpr size_t kPiece = 64 * 1024;
  for (size_t at = 0; at < s.bmp.size(); at += kPiece) {
    const size_t n = std::min(kPiece, s.bmp.size() - at);
    ASSERT_EQ(qxr_feed(d.get(), s.bmp.data() + at, n, at + n == s.bmp.size()), QXR_OK);
    if (!started) {
      qxr_info info{};
      info.size = sizeof info;
      if (qxr_get_info(d.get(), &info) == QXR_NEED_INPUT) continue;
      ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, QXR_START_STORED_ORDER), QXR_OK);
      started = true;
    }
    uint32_t got = 0;
    const qxr_status status = qxr_read_rows(d.get(), pixels.data() + size_t{rows} * s.width * 4,
                                            size_t{s.width} * 4, s.height - rows, &got);
    ASSERT_TRUE(status == QXR_OK || status == QXR_NEED_INPUT) << qxr_message(d.get());
    rows += got;
    peak = std::max(peak, heap_in_use());
  }
  EXPECT_EQ(rows, s.height);
  // The module, its copy and a band take a few MiB whatever the file.
  EXPECT_LT(peak - before, s.bmp.size() / 3)
      << "the library held " << peak - before << " bytes of a " << s.bmp.size() << "-byte file";
}

// The file's own order serves any decoder: a bottom-up file from its bottom
// row.
TEST(FeedRows, StoredOrderServesEveryDecoder) {
  const Sample s = bottom_up_rgb24();
  ReadPlan plan;
  plan.start_flags = QXR_START_STORED_ORDER;
  plan.band = 4;
  const Decoded r = decode_memory(s.bmp, plan);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(picture_difference(r.pixels, in_file_order(s, false), s.width), "");
}

}  // namespace
}  // namespace qx::readtest
