// 64-bit pixels, which the library reads itself: each signed 16-bit channel
// clamped to 0..8192, the colours sRGB-encoded, alpha scaled straight;
// only the 40-byte uncompressed form; rows top-down and bottom-up, in
// bands, in stored order, and from files cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/read_support.h"

namespace qx::readtest {
namespace {

using testkit::wide_pixel;

Bytes wide_bmp(int32_t width, int32_t height, const testkit::WidePicture& stored) {
  testkit::BmpRecipe r;
  r.width = width;
  r.height = height;
  r.bit_count = 64;
  r.pixels = testkit::pack_wide_rows(stored);
  return testkit::build_bmp(r);
}

// One row of pixels whose three colours and alpha all hold the same stored
// value: what each value becomes, in RGBA16 and RGBA8.
TEST(Wide, EveryStoredValueBecomesItsEncoding) {
  struct Case {
    const char* what;
    int16_t stored;
    uint16_t colour16;  // the sRGB curve's published values, as anchors
    uint8_t colour8;
  };
  const Case cases[] = {
      {"the most negative", -32768, 0, 0},
      {"just below 0", -1, 0, 0},
      {"0", 0, 0, 0},
      {"1, on the linear part", 1, 103, 0},
      {"25, the linear part's last", 25, 2584, 10},
      {"26, the power part's first", 26, 2687, 10},
      {"1000", 1000, 25179, 98},
      {"4096, half", 4096, 48192, 188},
      {"8191", 8191, 65531, 255},
      {"8192, full", 8192, 65535, 255},
      {"8193, just past full", 8193, 65535, 255},
      {"the largest", 32767, 65535, 255},
  };
  testkit::WidePicture row(1);
  for (const Case& c : cases) row[0].push_back(wide_pixel(c.stored, c.stored, c.stored, c.stored));
  const auto width = static_cast<int32_t>(row[0].size());
  const Bytes bmp = wide_bmp(width, 1, row);
  const Decoded wide = decode_memory(bmp, {QXR_FORMAT_RGBA16});
  const Decoded narrow = decode_memory(bmp, {QXR_FORMAT_RGBA8});
  const Decoded rgb = decode_memory(bmp, {QXR_FORMAT_RGB8});
  ASSERT_TRUE(wide.ok() && narrow.ok() && rgb.ok()) << wide.message;
  const std::vector<uint16_t> got16 = as_u16(wide.pixels);
  for (size_t x = 0; x < std::size(cases); ++x) {
    const Case& c = cases[x];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wide_colour(c.stored, 65535), c.colour16) << "the test's own formula";
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(got16[4 * x + k], wide_colour(c.stored, 65535)) << "channel " << k;
      EXPECT_EQ(narrow.pixels[4 * x + k], wide_colour(c.stored, 255)) << "channel " << k;
      EXPECT_EQ(narrow.pixels[4 * x + k], c.colour8) << "channel " << k;
      EXPECT_EQ(rgb.pixels[3 * x + k], c.colour8) << "channel " << k;
    }
    EXPECT_EQ(got16[4 * x + 3], wide_alpha(c.stored, 65535));
    EXPECT_EQ(narrow.pixels[4 * x + 3], wide_alpha(c.stored, 255));
  }
  // Alpha is not curved: half is half.
  EXPECT_EQ(got16[4 * 7 + 3], 32768);
  EXPECT_EQ(narrow.pixels[4 * 7 + 3], 128);
}

// Every value 0..8192 and a sweep past both ends, each channel on its own,
// against the formula in double arithmetic.
TEST(Wide, EachChannelSweepsExactly) {
  testkit::WidePicture stored;
  for (int32_t v = -300; v <= 8192 + 300;) {
    auto& row = stored.emplace_back();
    for (int32_t x = 0; x < 256 && v <= 8192 + 300; ++x, ++v) {
      const auto s = static_cast<int16_t>(v);
      // Blue, green, red and alpha each take another value.
      row.push_back(wide_pixel(s, static_cast<int16_t>(8192 - v), static_cast<int16_t>(v / 2),
                               static_cast<int16_t>(v - 4096)));
    }
    row.resize(256, wide_pixel(0, 0, 0, 0));
  }
  const auto height = static_cast<int32_t>(stored.size());
  const Bytes bmp = wide_bmp(256, -height, stored);
  const Decoded wide = decode_memory(bmp, {QXR_FORMAT_RGBA16});
  const Decoded narrow = decode_memory(bmp, {QXR_FORMAT_RGBA8});
  ASSERT_TRUE(wide.ok() && narrow.ok()) << wide.message;
  const std::vector<uint16_t> got = as_u16(wide.pixels);
  size_t at = 0;
  for (const auto& row : stored) {
    for (const uint64_t pixel : row) {
      const auto channel = [pixel](int k) { return int16_t(uint16_t(pixel >> (16 * k))); };
      const int32_t want16[4] = {
          int32_t(wide_colour(channel(2), 65535)), int32_t(wide_colour(channel(1), 65535)),
          int32_t(wide_colour(channel(0), 65535)), int32_t(wide_alpha(channel(3), 65535))};
      const int32_t want8[4] = {
          int32_t(wide_colour(channel(2), 255)), int32_t(wide_colour(channel(1), 255)),
          int32_t(wide_colour(channel(0), 255)), int32_t(wide_alpha(channel(3), 255))};
      for (size_t k = 0; k < 4; ++k) {
        ASSERT_EQ(got[4 * at + k], want16[k]) << "pixel " << at << " channel " << k;
        ASSERT_EQ(narrow.pixels[4 * at + k], want8[k]) << "pixel " << at << " channel " << k;
      }
      ++at;
    }
  }
}

TEST(Wide, InfoAndOutputDescribeIt) {
  const Sample s = rgba64(5, 3, false, 1);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  const qxr_info i = info_of(d.get());
  EXPECT_EQ(i.status, QXR_OK);
  EXPECT_EQ(i.width, 5u);
  EXPECT_EQ(i.height, 3u);
  EXPECT_EQ(i.bit_count, 64);
  EXPECT_EQ(i.channel_bits, 16);
  EXPECT_EQ(i.alpha, 1);
  EXPECT_EQ(i.has_masks, 0);
  EXPECT_EQ(i.has_alpha_mask, 0);
  EXPECT_EQ(i.complete, 1);
  EXPECT_EQ(i.rows_complete, 3u);
  // The module is shown nothing.
  EXPECT_EQ(i.shown_as, QXR_SHOWN_NONE);
  EXPECT_EQ(i.has_dib_header, 0);
  ASSERT_EQ(i.note_count, 1u);
  EXPECT_NE(std::string(i.notes[0]).find("linear light"), std::string::npos) << i.notes[0];
  EXPECT_EQ(qxr_start(d.get(), QXR_FORMAT_INDEX8, 0), QXR_BAD_CALL);
  ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA16, 0), QXR_OK);
  const qxr_output o = output_of(d.get());
  EXPECT_EQ(o.srgb, 1) << "the colours are delivered sRGB-encoded";
  EXPECT_EQ(o.alpha, 1);
  EXPECT_EQ(o.profile, nullptr);
}

// Only a 40-byte header without compression carries 64-bit pixels; any
// other form is refused, saying so, and other bit counts are as before.
TEST(Wide, OnlyTheFortyByteUncompressedFormIsRead) {
  struct Case {
    const char* what;
    uint32_t header_size;
    uint16_t bit_count;
    uint32_t compression;
    qxr_status status;
    const char* reason;
  };
  const Case cases[] = {
      {"40 bytes, BI_RGB", 40, 64, kBiRgb, QXR_OK, ""},
      {"40 bytes, bit fields", 40, 64, kBiBitFields, QXR_REFUSED, "compression 3 (bit fields)"},
      {"40 bytes, RLE8", 40, 64, kBiRle8, QXR_REFUSED, "compression 1 (RLE8)"},
      {"52 bytes", 52, 64, kBiRgb, QXR_REFUSED, "52-byte BITMAPV2INFOHEADER"},
      {"108 bytes", 108, 64, kBiRgb, QXR_REFUSED, "108-byte BITMAPV4HEADER"},
      {"124 bytes", 124, 64, kBiRgb, QXR_REFUSED, "124-byte BITMAPV5HEADER"},
      {"OS/2 2.x", 64, 64, kBiRgb, QXR_REFUSED, "OS/2 2.x"},
      {"12 bytes", 12, 64, kBiRgb, QXR_REFUSED, "12-byte OS/2 1.x"},
      {"48 bits", 40, 48, kBiRgb, QXR_REFUSED, "a bit count of 48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::BmpRecipe r;
    r.header_size = c.header_size;
    r.width = 2;
    r.height = 2;
    r.bit_count = c.bit_count;
    r.compression = c.compression;
    if (c.compression == kBiBitFields) r.masks = testkit::le32({0xFF, 0xFF00, 0xFF0000});
    r.pixels.assign(size_t{2} * testkit::row_length(2, c.bit_count), 0x10);
    const Decoded d = decode_memory(testkit::build_bmp(r));
    EXPECT_EQ(d.open, c.status) << status_name(d.open) << ": " << d.message;
    if (c.status == QXR_OK) {
      EXPECT_TRUE(d.ok());
      continue;
    }
    EXPECT_NE(d.message.find(c.reason), std::string::npos) << d.message;
    if (c.bit_count == 64) {
      EXPECT_NE(d.message.find("64 bits per pixel"), std::string::npos) << d.message;
    }
  }
}

// Top-down and bottom-up, whole and in bands of the module's sizes and of
// the caller's, in both orders: the sample's picture.
TEST(Wide, BandsAndOrders) {
  for (const Sample& s : {rgba64(300, 500, false, 4), rgba64(7, 11, true, 5)}) {
    for (const uint32_t module_band : {0u, 1u, 4u}) {
      for (const uint32_t band : {0u, 1u, 3u}) {
        for (const bool stored : {false, true}) {
          SCOPED_TRACE(s.name + ", module bands of " + std::to_string(module_band) + ", reads of " +
                       std::to_string(band) + (stored ? ", stored order" : ""));
          qxr_options o = sized_options();
          o.band_rows = module_band;
          ReadPlan plan{QXR_FORMAT_RGBA16, band};
          plan.start_flags = stored ? QXR_START_STORED_ORDER : 0;
          const Decoded r = decode_memory(s.bmp, plan, &o);
          ASSERT_TRUE(r.ok()) << r.message;
          EXPECT_EQ(r.last, QXR_OK);
          std::vector<uint16_t> want = s.rgba16;
          const bool top_down = r.info.top_down != 0;
          if (stored && !top_down) {
            // The bottom row first.
            const size_t row = size_t{s.width} * 4;
            for (uint32_t y = 0; y < s.height; ++y) {
              std::copy_n(s.rgba16.begin() + long(y * row), row,
                          want.begin() + long((s.height - 1 - y) * row));
            }
          }
          ASSERT_EQ(as_u16(r.pixels), want);
        }
      }
    }
  }
}

// A file cut short delivers the rows it holds and the first pixels of the
// row it ends in; the rest is the fill, and info counts what is missing.
TEST(Wide, ATruncatedFileDeliversWhatItHolds) {
  const uint8_t fill[4] = {9, 8, 7, 6};
  for (const bool top_down : {false, true}) {
    const Sample s = rgba64(5, 6, top_down, 8);
    const size_t row_bytes = size_t{s.width} * 8;
    const size_t pixels_at = s.bmp.size() - row_bytes * s.height;
    // Two whole stored rows and 3 pixels and a half of the third.
    const size_t held = 2 * row_bytes + 3 * 8 + 4;
    const Bytes bmp = cut(s.bmp, pixels_at + held);
    for (const bool stored : {false, true}) {
      SCOPED_TRACE(std::string(top_down ? "top-down" : "bottom-up") +
                   (stored ? ", stored order" : ""));
      ReadPlan plan{QXR_FORMAT_RGBA8, 2, 0, fill};
      plan.start_flags = stored ? QXR_START_STORED_ORDER : 0;
      const Decoded r = decode_memory(bmp, plan);
      ASSERT_EQ(r.open, QXR_OK) << r.message;
      ASSERT_EQ(r.rows, s.height);
      EXPECT_EQ(r.last, QXR_DAMAGED);
      EXPECT_EQ(r.info.status, QXR_DAMAGED);
      EXPECT_EQ(r.info.complete, 0);
      EXPECT_EQ(r.info.rows_complete, 2u);
      EXPECT_EQ(r.info.missing_rows, 4u);
      EXPECT_EQ(r.info.missing_pixels, 4u * 5 - 3);
      for (uint32_t k = 0; k < s.height; ++k) {
        // Delivered row k is stored row k in stored order (or top-down), else
        // the picture's row k, stored row height - 1 - k.
        const uint32_t stored_row = stored || top_down ? k : s.height - 1 - k;
        const uint32_t picture_row = top_down ? stored_row : s.height - 1 - stored_row;
        const uint32_t valid = stored_row < 2 ? s.width : stored_row == 2 ? 3 : 0;
        for (uint32_t x = 0; x < s.width; ++x) {
          const uint8_t* got = &r.pixels[(size_t{k} * s.width + x) * 4];
          const uint8_t* want = x < valid ? &s.rgba[(size_t{picture_row} * s.width + x) * 4] : fill;
          ASSERT_EQ(std::memcmp(got, want, 4), 0) << "row " << k << ", pixel " << x;
        }
      }
    }
  }
}

// Its missing rows are made, so that a truncated picture is bounded by
// max_pixels as others are; a whole one is not.
TEST(Wide, MaxPixelsBoundsATruncatedPicture) {
  const Sample s = rgba64(10, 10, false, 2);
  qxr_options o = sized_options();
  o.max_pixels = 99;
  EXPECT_EQ(decode_memory(cut(s.bmp, s.bmp.size() - 8), {}, &o).open, QXR_TOO_LARGE);
  const Decoded whole = decode_memory(s.bmp, {}, &o);
  EXPECT_TRUE(whole.ok()) << whole.message;
}

// Answering 0 to a progress report stops the read.
TEST(Wide, ProgressCancels) {
  const Sample s = rgba64(16, 40, false, 3);
  qxr_options o = sized_options();
  o.band_rows = 4;
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &raw), QXR_OK);
  DecoderPtr d(raw);
  uint64_t last_done = 0;
  qxr_set_progress(
      d.get(),
      [](void* context, uint64_t done, uint64_t) {
        *static_cast<uint64_t*>(context) = done;
        return done < 8 ? 1 : 0;
      },
      &last_done);
  ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
  std::vector<uint8_t> pixels(size_t{s.width} * 4 * s.height);
  uint32_t got = 0;
  EXPECT_EQ(qxr_read_rows(d.get(), pixels.data(), size_t{s.width} * 4, s.height, &got),
            QXR_CANCELLED);
  EXPECT_EQ(last_done, 8u);
  EXPECT_EQ(got, 4u);
}

}  // namespace
}  // namespace qx::readtest
