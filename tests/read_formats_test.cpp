// The four formats on the same bitmaps: RGBA8 shows the picture, RGB8 is
// it without alpha, INDEX8 its indices into qxr_output's palette, RGBA16
// every channel scaled exactly from its own width.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "tests/read_support.h"
#include "tests/uncoded_pixels.h"

namespace qx::readtest {
namespace {

// Whether pixel p is one that deltas or an early end skip: transparent,
// with no colour of its own to agree on. Bit-field samples carry their own
// alpha instead.
bool skipped(const Sample& s, size_t p) { return s.rgba16.empty() && s.rgba[4 * p + 3] == 0; }

std::vector<Sample> samples() {
  return {v5_1010102(),
          rgb16_565(),
          os2v2_pal8(),
          top_down_rgb24(),
          rle8_deltas(),
          rle4_deltas(),
          pal8(13, 5, false, 1),
          rgb24(9, 4, true, 2),
          rle_with_holes(8, 23, 11, 3),
          rle_with_holes(4, 23, 11, 4),
          rgba64(15, 4, false, 0),
          rgba64(9, 5, true, 7)};
}

class Formats : public ::testing::TestWithParam<Sample> {};

TEST_P(Formats, Rgba8ShowsThePicture) {
  const Sample& s = GetParam();
  const Decoded r = decode_memory(s.bmp, {QXR_FORMAT_RGBA8});
  ASSERT_TRUE(r.ok()) << status_name(r.open) << " " << status_name(r.start) << ": " << r.message;
  EXPECT_EQ(r.last, QXR_OK) << r.message;
  EXPECT_EQ(r.info.width, s.width);
  EXPECT_EQ(r.info.height, s.height);
  EXPECT_EQ(r.output.format, QXR_FORMAT_RGBA8);
  EXPECT_EQ(r.bytes_per_pixel, 4u);
  EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");
}

TEST_P(Formats, Rgb8IsRgba8WithoutAlpha) {
  const Sample& s = GetParam();
  const Decoded rgba = decode_memory(s.bmp, {QXR_FORMAT_RGBA8});
  const Decoded rgb = decode_memory(s.bmp, {QXR_FORMAT_RGB8});
  ASSERT_TRUE(rgb.ok()) << rgb.message;
  EXPECT_EQ(rgb.last, QXR_OK);
  EXPECT_EQ(rgb.output.format, QXR_FORMAT_RGB8);
  ASSERT_EQ(rgb.bytes_per_pixel, 3u);
  ASSERT_EQ(rgb.pixels.size(), size_t{s.width} * s.height * 3);
  ASSERT_EQ(rgba.pixels.size(), size_t{s.width} * s.height * 4);
  for (size_t p = 0; p < size_t{s.width} * s.height; ++p) {
    if (skipped(s, p)) continue;
    ASSERT_EQ(std::memcmp(&rgb.pixels[3 * p], &rgba.pixels[4 * p], 3), 0)
        << "pixel " << p << " of " << s.name;
  }
}

TEST_P(Formats, Index8ThroughTheOutputPalette) {
  const Sample& s = GetParam();
  const Decoded r = decode_memory(s.bmp, {QXR_FORMAT_INDEX8});
  if (s.bit_count > 8) {
    EXPECT_EQ(r.open, QXR_OK);
    EXPECT_EQ(r.start, QXR_BAD_CALL) << "INDEX8 of " << s.bit_count << " bits a pixel";
    EXPECT_NE(r.message, "");
    return;
  }
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.last, QXR_OK);
  EXPECT_EQ(r.output.format, QXR_FORMAT_INDEX8);
  ASSERT_EQ(r.bytes_per_pixel, 1u);
  EXPECT_EQ(r.output.palette_entries, 1u << s.bit_count);
  ASSERT_EQ(r.pixels.size(), size_t{s.width} * s.height);
  for (size_t p = 0; p < r.pixels.size(); ++p) {
    const uint8_t index = r.pixels[p];
    ASSERT_LT(index, r.output.palette_entries) << "pixel " << p;
    if (skipped(s, p)) continue;
    const uint8_t* colour = r.output.palette[index];
    ASSERT_EQ(std::memcmp(colour, &s.rgba[4 * p], 3), 0) << "pixel " << p << ", index " << +index;
    EXPECT_EQ(colour[3], 255);
  }
}

TEST_P(Formats, Rgba16ScalesEachChannelExactly) {
  const Sample& s = GetParam();
  const Decoded r = decode_memory(s.bmp, {QXR_FORMAT_RGBA16});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.last, QXR_OK);
  EXPECT_EQ(r.output.format, QXR_FORMAT_RGBA16);
  ASSERT_EQ(r.bytes_per_pixel, 8u);
  const std::vector<uint16_t> got = as_u16(r.pixels);
  const std::vector<uint16_t> want = rgba16_of(s);
  ASSERT_EQ(got.size(), want.size());
  for (size_t p = 0; p < got.size() / 4; ++p) {
    if (skipped(s, p)) {
      EXPECT_EQ(got[4 * p + 3], 0) << "pixel " << p << " is skipped: transparent";
      continue;
    }
    for (size_t c = 0; c < 4; ++c) {
      ASSERT_EQ(got[4 * p + c], want[4 * p + c]) << "pixel " << p << ", channel " << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, Formats, ::testing::ValuesIn(samples()), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// The unused top bit of 16-bit and fourth byte of 32-bit BI_RGB pixels
// carry nothing: the pixels are opaque x-5-5-5 and x-8-8-8.
TEST(FormatChoice, UnusedBitsOfUncompressedPixels) {
  struct Case {
    const char* what;
    uint16_t bit_count;
    uint32_t pixel;
    uint8_t rgba[4];
  };
  const Case cases[] = {
      {"x-5-5-5 with its top bit set", 16, 0x8000 | 31u << 10 | 16u << 5 | 1u, {255, 132, 8, 255}},
      {"x-5-5-5 with its top bit clear", 16, 0u << 10 | 31u << 5 | 30u, {0, 255, 247, 255}},
      {"x-8-8-8 with a fourth byte of 0x80", 32, 0x80102030, {0x10, 0x20, 0x30, 255}},
      {"x-8-8-8 with a fourth byte of 0", 32, 0x00ff0001, {0xff, 0x00, 0x01, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::BmpRecipe r;
    r.width = 2;
    r.height = 1;
    r.bit_count = c.bit_count;
    r.pixels = testkit::pack_rows({{c.pixel, c.pixel}}, c.bit_count);
    const Decoded d = decode_memory(testkit::build_bmp(r), {QXR_FORMAT_RGBA8});
    ASSERT_TRUE(d.ok()) << d.message;
    EXPECT_EQ(d.info.alpha, 0);
    const std::vector<uint8_t> want = {c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3],
                                       c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]};
    EXPECT_EQ(d.pixels, want);
  }
}

// A refused format choice is no choice: the decoder can still be started.
TEST(FormatChoice, Index8OfATrueColourBitmapLeavesTheChoiceOpen) {
  const Sample s = top_down_rgb24();
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  EXPECT_EQ(qxr_start(d.get(), QXR_FORMAT_INDEX8, 0), QXR_BAD_CALL);
  EXPECT_NE(std::string(qxr_message(d.get())), "");
  const Decoded r = read_all(d.get(), {QXR_FORMAT_RGBA8});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");
}

// The fill in every format: RGB8 its first three bytes, RGBA16 each byte
// times 257, INDEX8 the index.
TEST(FormatChoice, TheFillInEveryFormat) {
  const Sample s = pal8(4, 4, false, 9);
  // The bottom row whole, then the file ends.
  const Bytes bmp = cut(s.bmp, s.bmp.size() - 3 * 4);
  const uint8_t fill[4] = {1, 2, 3, 4};
  struct Case {
    qxr_format format;
    std::vector<uint8_t> pixel;  // a missing one
  };
  const uint16_t wide[4] = {257, 514, 771, 1028};
  std::vector<uint8_t> wide_bytes(8);
  std::memcpy(wide_bytes.data(), wide, 8);
  const Case cases[] = {{QXR_FORMAT_RGBA8, {1, 2, 3, 4}},
                        {QXR_FORMAT_RGB8, {1, 2, 3}},
                        {QXR_FORMAT_INDEX8, {7}},
                        {QXR_FORMAT_RGBA16, wide_bytes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const Decoded r = decode_memory(bmp, {c.format, 1, 0, fill, 7});
    ASSERT_EQ(r.open, QXR_OK);
    ASSERT_EQ(r.rows, 4u);
    EXPECT_EQ(r.last, QXR_DAMAGED);
    const size_t bpp = c.pixel.size();
    // The top three rows are missing; the bottom one is whole.
    for (size_t p = 0; p < 12; ++p) {
      ASSERT_EQ(std::vector<uint8_t>(r.pixels.begin() + long(p * bpp),
                                     r.pixels.begin() + long((p + 1) * bpp)),
                c.pixel)
          << "pixel " << p;
    }
  }
}

}  // namespace
}  // namespace qx::readtest

namespace qx::readtest {
namespace {

// ---- Uncoded pixels: one rule ---------------------------------------------------

class Uncoded : public ::testing::TestWithParam<uncoded::Case> {};

// Transparent in RGBA8 and RGBA16, index 0's colour in RGB8, index 0 in
// INDEX8, counted in the info, whichever escape left them and whether or
// not the file holds a delta elsewhere.
TEST_P(Uncoded, OneRuleInEveryFormat) {
  const uncoded::Case& c = GetParam();
  const testkit::BmpRecipe recipe = uncoded::recipe(c);
  const Bytes bmp = build_bmp(recipe);
  const auto height = uint32_t(c.rows.size());
  const uint64_t count = uncoded::uncoded_count(c);
  for (const qxr_format format :
       {QXR_FORMAT_RGBA8, QXR_FORMAT_RGB8, QXR_FORMAT_INDEX8, QXR_FORMAT_RGBA16}) {
    SCOPED_TRACE(format);
    const Decoded r = decode_memory(bmp, {format, 1});
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.last, QXR_OK);
    EXPECT_EQ(r.info.status, QXR_OK);
    EXPECT_TRUE(r.info.complete);
    EXPECT_EQ(r.info.missing_pixels, 0u);
    EXPECT_EQ(r.info.skipped_pixels, count);
    EXPECT_EQ(r.info.delta_escapes, c.deltas);
    EXPECT_EQ(r.info.alpha, 1);
    EXPECT_EQ(r.output.alpha, 1);
    const std::vector<uint16_t> wide =
        format == QXR_FORMAT_RGBA16 ? as_u16(r.pixels) : std::vector<uint16_t>{};
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < c.width; ++x) {
        SCOPED_TRACE("x " + std::to_string(x) + ", row " + std::to_string(y) + " from the top");
        const size_t p = size_t{y} * c.width + x;
        const bool uncoded = c.rows[y][x] == '.';
        const uint32_t index = uncoded::index_at(c, x, y);
        const uint8_t* quad = &recipe.palette[size_t{index} * 4];
        const uint8_t rgb[3] = {quad[2], quad[1], quad[0]};
        const uint8_t alpha = uncoded ? 0 : 255;
        switch (format) {
          case QXR_FORMAT_RGBA8:
            EXPECT_EQ(r.pixels[4 * p + 3], alpha);
            if (!uncoded) {
              EXPECT_EQ(std::memcmp(&r.pixels[4 * p], rgb, 3), 0);
            }
            break;
          case QXR_FORMAT_RGB8:
            EXPECT_EQ(std::memcmp(&r.pixels[3 * p], rgb, 3), 0);
            break;
          case QXR_FORMAT_INDEX8:
            EXPECT_EQ(r.pixels[p], index);
            break;
          default:
            EXPECT_EQ(wide[4 * p + 3], alpha * 257);
            if (!uncoded) {
              EXPECT_EQ(wide[4 * p], rgb[0] * 257);
            }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Read, Uncoded, ::testing::ValuesIn(uncoded::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx::readtest
