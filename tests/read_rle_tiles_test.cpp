// Run-length pictures past the module's 16-bit row length and row count:
// rows wider than 65535 bytes and more than 65535 rows decode as narrow
// ones do, in every format and band, in stored order, fed, cut short,
// with progress, and held within max_pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/read_support.h"

namespace qx::readtest {
namespace {

using testkit::BmpRecipe;

// A picture of full rows, each ended by an end of line, as the test kit
// encodes it.
Sample full_rows(uint16_t bits, int32_t width, int32_t height, uint32_t seed, bool flat) {
  Sample s{"", {}, uint32_t(width), uint32_t(height), {}, {}, bits};
  s.name = std::string("rle") + std::to_string(bits) + (flat ? "-flat-" : "-photo-") +
           std::to_string(width) + "x" + std::to_string(height);
  const uint32_t colours = bits == 8 ? 256 : 16;
  const Picture bottom_up = testkit::make_picture(width, height, colours, seed, flat);
  BmpRecipe r;
  r.width = width;
  r.height = height;
  r.bit_count = bits;
  r.compression = bits == 8 ? kBiRle8 : kBiRle4;
  r.palette = testkit::make_palette(colours, 4);
  r.pixels = bits == 8 ? testkit::encode_rle8(bottom_up) : testkit::encode_rle4(bottom_up);
  s.bmp = build_bmp(r);
  for (size_t k = bottom_up.size(); k-- > 0;) {
    for (const uint32_t v : bottom_up[k]) {
      const uint8_t* quad = &r.palette[size_t{v} * 4];
      s.rgba.insert(s.rgba.end(), {quad[2], quad[1], quad[0], 255});
    }
  }
  return s;
}

// RLE4 of 140000 x 2 whose runs alternate two nibbles and whose absolute
// runs are 255 pixels long, so that tile edges fall inside them at odd
// pixels: stored row 0 runs of 1 and 2, row 1 absolute runs.
Sample odd_nibbles() {
  constexpr uint32_t kWidth = 140000;
  Sample s{"rle4-odd-nibbles", {}, kWidth, 2, {}, {}, 4};
  const Bytes table = testkit::make_palette(16, 4);
  Picture bottom_up(2, std::vector<uint32_t>(kWidth));
  Bytes stream;
  for (uint32_t x = 0; x < kWidth; x += 255) {
    const uint32_t n = std::min<uint32_t>(255, kWidth - x);
    stream.insert(stream.end(), {uint8_t(n), 0x12});
    for (uint32_t k = 0; k < n; ++k) bottom_up[0][x + k] = k % 2 == 0 ? 1 : 2;
  }
  stream.insert(stream.end(), {0, 0});
  for (uint32_t x = 0; x < kWidth; x += 255) {
    const uint32_t n = std::min<uint32_t>(255, kWidth - x);
    for (uint32_t k = 0; k < n; ++k) bottom_up[1][x + k] = (x + k) * 7 % 16;
    if (n < 3) {
      for (uint32_t k = 0; k < n; ++k)
        stream.insert(stream.end(), {1, uint8_t(bottom_up[1][x + k] << 4)});
      continue;
    }
    stream.insert(stream.end(), {0, uint8_t(n)});
    const uint32_t bytes = (n + 1) / 2;
    for (uint32_t b = 0; b < bytes; ++b) {
      const uint32_t lo = 2 * b + 1 < n ? bottom_up[1][x + 2 * b + 1] : 0;
      stream.push_back(uint8_t(bottom_up[1][x + 2 * b] << 4 | lo));
    }
    if (bytes % 2 == 1) stream.push_back(0);
  }
  stream.insert(stream.end(), {0, 1});
  for (size_t k = 2; k-- > 0;) {
    for (const uint32_t v : bottom_up[k]) {
      const uint8_t* quad = &table[size_t{v} * 4];
      s.rgba.insert(s.rgba.end(), {quad[2], quad[1], quad[0], 255});
    }
  }
  BmpRecipe r;
  r.width = int32_t(kWidth);
  r.height = 2;
  r.bit_count = 4;
  r.compression = kBiRle4;
  r.palette = table;
  r.pixels = stream;
  s.bmp = build_bmp(r);
  return s;
}

// Wide ones: RLE8 rows of 70000 bytes, RLE4 rows of 70000 bytes (140000
// pixels); runs, absolute runs and deltas fall across the tiles' edges at
// every offset, the holes' pattern moving by two pixels a row. Tall ones:
// 70000 rows.
std::vector<Sample> samples() {
  return {full_rows(8, 70000, 3, 1, false),
          full_rows(8, 70000, 3, 2, true),
          rle_with_holes(8, 70000, 11, 3),
          full_rows(4, 140000, 3, 4, false),
          full_rows(4, 140001, 3, 5, true),
          rle_with_holes(4, 140003, 11, 6),
          rle_with_holes(8, 3, 70000, 7),
          full_rows(4, 5, 70000, 8, false),
          odd_nibbles()};
}

uint64_t transparent_pixels(const Sample& s) {
  uint64_t n = 0;
  for (size_t p = 3; p < s.rgba.size(); p += 4) n += s.rgba[p] == 0 ? 1 : 0;
  return n;
}

// RGBA8 in any bands of the module and of the reads; RGB8 and INDEX8 as
// RGBA8 shows them; the info says how the module was shown it.
TEST(RunLengthTiles, DecodeInEveryFormatAndBand) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    const Decoded whole = decode_memory(s.bmp);
    ASSERT_TRUE(whole.ok()) << status_name(whole.open) << ": " << whole.message;
    EXPECT_EQ(whole.last, QXR_OK);
    ASSERT_EQ(picture_difference(whole.pixels, s.rgba, s.width), "");
    EXPECT_EQ(whole.info.shown_as, QXR_SHOWN_REWRITTEN);
    EXPECT_GE(whole.info.tiles, 2u);
    EXPECT_TRUE(whole.info.complete);
    EXPECT_EQ(whole.info.skipped_pixels, transparent_pixels(s));
    EXPECT_EQ(whole.info.alpha, transparent_pixels(s) != 0);
    EXPECT_LE(whole.info.dib_row_length, 65535u);
    EXPECT_LE(whole.info.dib_row_count, 65535);

    for (const uint32_t module_band : {1u, 6u}) {
      qxr_options o = sized_options();
      o.band_rows = module_band;
      const Decoded r = decode_memory(s.bmp, {QXR_FORMAT_RGBA8, 7, 4}, &o);
      ASSERT_TRUE(r.ok()) << r.message;
      ASSERT_EQ(r.pixels, whole.pixels) << "module bands of " << module_band;
    }
    const Decoded rgb = decode_memory(s.bmp, {QXR_FORMAT_RGB8, 2, 1});
    const Decoded index = decode_memory(s.bmp, {QXR_FORMAT_INDEX8, 5, 3});
    ASSERT_TRUE(rgb.ok()) << rgb.message;
    ASSERT_TRUE(index.ok()) << index.message;
    for (size_t p = 0; p < size_t{s.width} * s.height; ++p) {
      const uint8_t* a = &whole.pixels[4 * p];
      const uint8_t* entry = index.output.palette[index.pixels[p]];
      if (a[3] == 0) {
        ASSERT_EQ(index.pixels[p], 0) << "a skipped pixel is index 0, pixel " << p;
        ASSERT_EQ(std::memcmp(&rgb.pixels[3 * p], index.output.palette[0], 3), 0) << p;
      } else {
        ASSERT_EQ(std::memcmp(&rgb.pixels[3 * p], a, 3), 0) << "RGB8, pixel " << p;
        ASSERT_EQ(std::memcmp(entry, a, 3), 0) << "INDEX8, pixel " << p;
      }
    }
  }
}

// The bottom row first, as the file stores them.
TEST(RunLengthTiles, StoredOrder) {
  for (const Sample& s : {rle_with_holes(8, 70000, 4, 9), rle_with_holes(4, 3, 65537, 10)}) {
    SCOPED_TRACE(s.name);
    ReadPlan plan;
    plan.band = 3;
    plan.start_flags = QXR_START_STORED_ORDER;
    const Decoded r = decode_memory(s.bmp, plan);
    ASSERT_TRUE(r.ok()) << r.message;
    const size_t row = size_t{s.width} * 4;
    Bytes stored;
    for (uint32_t k = s.height; k-- > 0;) {
      stored.insert(stored.end(), s.rgba.begin() + long(k * row),
                    s.rgba.begin() + long((k + 1) * row));
    }
    EXPECT_EQ(picture_difference(r.pixels, stored, s.width), "");
  }
}

// Fed in pieces, the picture is the whole file's.
TEST(RunLengthTiles, Fed) {
  const Sample s = rle_with_holes(8, 70000, 5, 11);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_feed(nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  constexpr size_t kPiece = 4093;
  for (size_t at = 0; at < s.bmp.size(); at += kPiece) {
    const size_t n = std::min(kPiece, s.bmp.size() - at);
    ASSERT_EQ(qxr_feed(d.get(), s.bmp.data() + at, n, at + n == s.bmp.size()), QXR_OK);
  }
  const Decoded r = read_all(d.get(), {QXR_FORMAT_RGBA8, 2});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.last, QXR_OK);
  EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");
}

// Cut inside a row, the rows below come whole, that row up to where the
// file ends, and the rest are the fill: missing, not skipped.
TEST(RunLengthTiles, CutShort) {
  for (const uint16_t bits : {uint16_t{8}, uint16_t{4}}) {
    SCOPED_TRACE(bits);
    const uint32_t width = bits == 8 ? 70000 : 140000;
    const uint32_t height = 4;
    const Sample s = full_rows(bits, int32_t(width), int32_t(height), 12, false);
    // Five eighths of the data, rows of much the same length: stored rows
    // 0 and 1 and half of row 2.
    const size_t start = s.bmp[10] | s.bmp[11] << 8 | s.bmp[12] << 16;
    const Bytes bmp = cut(s.bmp, start + (s.bmp.size() - start) * 5 / 8);
    const uint8_t fill[4] = {1, 2, 3, 4};
    ReadPlan plan;
    plan.band = 1;
    plan.fill = fill;
    const Decoded r = decode_memory(bmp, plan);
    ASSERT_EQ(r.open, QXR_OK) << r.message;
    ASSERT_EQ(r.rows, height);
    EXPECT_EQ(r.last, QXR_DAMAGED);
    EXPECT_EQ(r.info.status, QXR_DAMAGED);
    EXPECT_FALSE(r.info.complete);
    EXPECT_EQ(r.info.skipped_pixels, 0u);
    ASSERT_GE(r.info.missing_rows, 1u);
    ASSERT_LT(r.info.missing_rows, height);
    const uint64_t partial =
        uint64_t{width} * r.info.missing_rows - r.info.missing_pixels;  // of the row cut
    ASSERT_LT(partial, width);
    const uint32_t first_missing = height - uint32_t(r.info.missing_rows);  // stored rows
    const size_t row = size_t{width} * 4;
    for (uint32_t k = 0; k < height; ++k) {
      const uint32_t top = height - 1 - k;
      for (uint32_t x = 0; x < width; ++x) {
        const size_t at = top * row + size_t{x} * 4;
        const bool held = k < first_missing || (k == first_missing && x < partial);
        if (held) {
          ASSERT_EQ(std::memcmp(&r.pixels[at], &s.rgba[at], 4), 0)
              << "stored row " << k << ", x " << x;
        } else {
          ASSERT_EQ(std::memcmp(&r.pixels[at], fill, 4), 0) << "stored row " << k << ", x " << x;
        }
      }
    }
  }
}

// Held whole, within max_pixels as any run-length picture.
TEST(RunLengthTiles, HeldWithinMaxPixels) {
  const Sample s = full_rows(8, 70000, 3, 13, true);
  qxr_options o = sized_options();
  o.max_pixels = 70000 * 3 - 1;
  const Decoded over = decode_memory(s.bmp, {}, &o);
  EXPECT_EQ(over.open, QXR_TOO_LARGE);
  EXPECT_NE(over.message, "");
  o.max_pixels = 70000 * 3;
  o.flags = QXR_OPEN_DESCRIBE;
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &raw), QXR_OK);
  DecoderPtr d(raw);
  EXPECT_EQ(info_of(d.get()).status, QXR_OK);
  o.max_pixels = 70000 * 3 - 1;
  qxr_decoder* described = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &described), QXR_OK);
  DecoderPtr kept(described);
  const qxr_info i = info_of(kept.get());
  EXPECT_EQ(i.status, QXR_TOO_LARGE);
  EXPECT_EQ(i.limit, QXR_LIMIT_HELD_PIXELS);
  EXPECT_EQ(i.limit_needed, 70000u * 3);

  // Described, a picture of billions of tiles is walked without them.
  BmpRecipe huge;
  huge.width = 2000000000;
  huge.height = 2000000000;
  huge.compression = kBiRle8;
  huge.palette = testkit::make_palette(256, 4);
  huge.pixels = {4, 1, 0, 2, 9, 9, 0, 1};
  const Bytes bmp = build_bmp(huge);
  qxr_options any = sized_options();
  any.flags = QXR_OPEN_DESCRIBE;
  qxr_decoder* opened = nullptr;
  ASSERT_EQ(qxr_open_memory(bmp.data(), bmp.size(), &any, &opened), QXR_OK);
  DecoderPtr held(opened);
  const qxr_info h = info_of(held.get());
  EXPECT_EQ(h.status, QXR_TOO_LARGE);
  EXPECT_EQ(h.limit, QXR_LIMIT_HELD_PIXELS);
  EXPECT_EQ(h.delta_escapes, 1u);

  // Described, a wide run-length file refused for its bit count is still
  // walked, by its compression's bits.
  for (const uint16_t bits : {uint16_t{0}, uint16_t{65535}}) {
    SCOPED_TRACE(bits);
    BmpRecipe odd = huge;
    odd.width = 70000;
    odd.height = 70000;
    odd.bit_count = bits;
    const Bytes file = build_bmp(odd);
    qxr_decoder* refused = nullptr;
    ASSERT_EQ(qxr_open_memory(file.data(), file.size(), &any, &refused), QXR_OK);
    DecoderPtr kept_refused(refused);
    const qxr_info r = info_of(kept_refused.get());
    EXPECT_EQ(r.status, QXR_REFUSED);
    EXPECT_EQ(r.delta_escapes, 1u);
  }
}

}  // namespace
}  // namespace qx::readtest
