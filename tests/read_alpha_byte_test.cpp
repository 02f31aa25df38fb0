// The fourth byte of 32-bit pixels without masks (BI_RGB): ignored unless
// QXR_START_ALPHA_BYTE takes it as alpha, in every format; looked at under
// QXR_OPEN_SCAN_ALPHA_BYTE, in every pixel the file holds, whole or fed.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/read_support.h"

namespace qx::readtest {
namespace {

// A 32-bit BI_RGB bitmap whose pixel x of row y (bottom row first) is
// blue x, green y, red 7 and fourth byte `fourth(x, y)`.
template <typename Fourth>
Bytes x888(int32_t width, int32_t height, Fourth fourth) {
  Picture rows(static_cast<size_t>(height), std::vector<uint32_t>(static_cast<size_t>(width)));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      rows[size_t(y)][size_t(x)] =
          uint32_t(fourth(x, y)) << 24 | 7u << 16 | uint32_t(y & 0xFF) << 8 | uint32_t(x & 0xFF);
    }
  }
  testkit::BmpRecipe r;
  r.width = width;
  r.height = height;
  r.bit_count = 32;
  r.pixels = testkit::pack_rows(rows, 32);
  return testkit::build_bmp(r);
}

qxr_options scanning() {
  qxr_options o = sized_options();
  o.flags = QXR_OPEN_SCAN_ALPHA_BYTE;
  return o;
}

// Taken, the byte is alpha in RGBA8 and RGBA16 (times 257), RGB8 is as
// without it, and the output says it carries alpha; not taken, the pixels
// are opaque.
TEST(AlphaByte, TakenAsAlphaInEveryFormat) {
  const int32_t width = 5, height = 3;
  const auto fourth = [](int32_t x, int32_t y) { return (x * 50 + y * 3) & 0xFF; };
  const Bytes bmp = x888(width, height, fourth);
  struct Case {
    qxr_format format;
    uint32_t flags;
    bool alpha;  // the output carries alpha
  };
  const Case cases[] = {
      {QXR_FORMAT_RGBA8, QXR_START_ALPHA_BYTE, true},  {QXR_FORMAT_RGBA8, 0, false},
      {QXR_FORMAT_RGBA16, QXR_START_ALPHA_BYTE, true}, {QXR_FORMAT_RGBA16, 0, false},
      {QXR_FORMAT_RGB8, QXR_START_ALPHA_BYTE, true},   {QXR_FORMAT_RGB8, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << ", flags " << c.flags);
    ReadPlan plan;
    plan.format = c.format;
    plan.start_flags = c.flags;
    const Decoded d = decode_memory(bmp, plan);
    ASSERT_TRUE(d.ok()) << d.message;
    EXPECT_EQ(d.output.alpha, c.alpha ? 1 : 0);
    EXPECT_EQ(d.info.alpha, 0) << "the info says what the file says";
    for (int32_t row = 0; row < height; ++row) {
      const int32_t y = height - 1 - row;  // the stored row
      for (int32_t x = 0; x < width; ++x) {
        const size_t p = size_t(row) * width + size_t(x);
        const uint8_t colour[3] = {7, uint8_t(y), uint8_t(x)};
        const auto alpha = uint8_t(c.flags != 0 ? fourth(x, y) : 0xFF);
        if (c.format == QXR_FORMAT_RGBA16) {
          const std::vector<uint16_t> wide = as_u16(d.pixels);
          for (size_t k = 0; k < 3; ++k) ASSERT_EQ(wide[4 * p + k], colour[k] * 257) << p;
          ASSERT_EQ(wide[4 * p + 3], alpha * 257) << "pixel " << p;
        } else if (c.format == QXR_FORMAT_RGBA8) {
          ASSERT_EQ(std::memcmp(&d.pixels[4 * p], colour, 3), 0) << "pixel " << p;
          ASSERT_EQ(d.pixels[4 * p + 3], alpha) << "pixel " << p;
        } else {
          ASSERT_EQ(std::memcmp(&d.pixels[3 * p], colour, 3), 0) << "pixel " << p;
        }
      }
    }
  }
}

// Bitmaps without such a byte come as they would without the flag.
TEST(AlphaByte, OtherBitmapsAreDeliveredAsWithoutIt) {
  struct Case {
    const char* what;
    uint16_t bit_count;
    uint32_t compression;
    Bytes masks;
    uint32_t pixel;
  };
  const Case cases[] = {
      {"32-bit bit fields x-8-8-8", 32, kBiBitFields, testkit::le32({0xFF0000, 0xFF00, 0xFF}),
       0x80102030},
      {"24-bit", 24, kBiRgb, {}, 0x102030},
      {"16-bit x-5-5-5 with its top bit set", 16, kBiRgb, {}, 0x8000 | 31u << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::BmpRecipe r;
    r.width = 2;
    r.bit_count = c.bit_count;
    r.compression = c.compression;
    r.masks = c.masks;
    r.pixels = testkit::pack_rows({{c.pixel, c.pixel}}, c.bit_count);
    const Bytes bmp = testkit::build_bmp(r);
    ReadPlan plan;
    const Decoded without = decode_memory(bmp, plan);
    plan.start_flags = QXR_START_ALPHA_BYTE;
    const Decoded with = decode_memory(bmp, plan);
    ASSERT_TRUE(with.ok()) << with.message;
    EXPECT_EQ(with.pixels, without.pixels);
    EXPECT_EQ(with.pixels[3], 255);
    EXPECT_EQ(with.output.alpha, 0);
  }
}

// Whatever the flag, a bitmap with an alpha mask or skipped pixels says
// its output carries alpha.
TEST(AlphaByte, TheOutputSaysWhereAlphaComesFromTheFile) {
  const Sample masked = v5_1010102();
  const Sample skipped = rle8_deltas();
  for (const Sample* s : {&masked, &skipped}) {
    SCOPED_TRACE(s->name);
    const Decoded d = decode_memory(s->bmp);
    ASSERT_TRUE(d.ok()) << d.message;
    EXPECT_EQ(d.output.alpha, 1);
  }
  const Decoded opaque = decode_memory(top_down_rgb24().bmp);
  EXPECT_EQ(opaque.output.alpha, 0);
}

// Looked at in every pixel the file holds, across the pieces it is read
// in; a truncated file only as far as it goes.
TEST(AlphaByte, TheScanSaysWhetherTheByteVaries) {
  // 600 x 500 pixels: 1.2 MB of them, more than one piece of the scan.
  const auto last_differs = [](int32_t x, int32_t y) { return x == 599 && y == 499 ? 1 : 0; };
  const Bytes late = x888(600, 500, last_differs);
  struct Case {
    const char* what;
    Bytes bmp;
    uint8_t varies;
  };
  const Case cases[] = {
      {"all 0", x888(7, 3, [](int32_t, int32_t) { return 0; }), 0},
      {"all 255", x888(7, 3, [](int32_t, int32_t) { return 255; }), 0},
      {"one pixel differs, the first stored",
       x888(7, 3, [](int32_t x, int32_t y) { return x == 0 && y == 0 ? 9 : 0; }), 1},
      {"the last pixel of 1.2 MB differs", late, 1},
      {"that pixel cut off", cut(late, late.size() - 4), 0},
      {"cut inside that pixel", cut(late, late.size() - 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const qxr_options o = scanning();
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_memory(c.bmp.data(), c.bmp.size(), &o, &raw), QXR_OK)
        << qxr_message(nullptr);
    const DecoderPtr d(raw);
    const qxr_info i = info_of(d.get());
    EXPECT_EQ(i.alpha_byte_scanned, 1);
    EXPECT_EQ(i.alpha_byte_varies, c.varies);
  }
}

// Without the flag, or without such a byte, nothing is looked at.
TEST(AlphaByte, NoScanWithoutTheFlagOrTheByte) {
  const Bytes varying = x888(4, 2, [](int32_t x, int32_t) { return x; });
  const qxr_options o = scanning();
  struct Case {
    const char* what;
    Bytes bmp;
    const qxr_options* options;
  };
  const Case cases[] = {
      {"no flag", varying, nullptr},
      {"24-bit", top_down_rgb24().bmp, &o},
      {"bit fields", v5_1010102().bmp, &o},
      {"8-bit", pal8(4, 2, false, 1).bmp, &o},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_memory(c.bmp.data(), c.bmp.size(), c.options, &raw), QXR_OK);
    const DecoderPtr d(raw);
    const qxr_info i = info_of(d.get());
    EXPECT_EQ(i.alpha_byte_scanned, 0);
    EXPECT_EQ(i.alpha_byte_varies, 0);
  }
}

// A fed decoder looks once the last bytes came, at the bytes it was fed.
TEST(AlphaByte, AFedDecoderLooksOnceTheLastBytesCame) {
  struct Case {
    const char* what;
    Bytes bmp;
    uint8_t varies;
  };
  const Case cases[] = {
      {"varies", x888(6, 4, [](int32_t x, int32_t y) { return x * y; }), 1},
      {"the same", x888(6, 4, [](int32_t, int32_t) { return 0; }), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const qxr_options o = scanning();
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_feed(&o, &raw), QXR_OK);
    const DecoderPtr d(raw);
    const size_t half = c.bmp.size() / 2;
    ASSERT_EQ(qxr_feed(d.get(), c.bmp.data(), half, 0), QXR_OK);
    EXPECT_EQ(info_of(d.get()).alpha_byte_scanned, 0) << "not all of it has come";
    ASSERT_EQ(qxr_feed(d.get(), c.bmp.data() + half, c.bmp.size() - half, 1), QXR_OK);
    const qxr_info i = info_of(d.get());
    EXPECT_EQ(i.alpha_byte_scanned, 1);
    EXPECT_EQ(i.alpha_byte_varies, c.varies);
    ReadPlan plan;
    plan.start_flags = QXR_START_ALPHA_BYTE;
    const Decoded r = read_all(d.get(), plan);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.output.alpha, 1);
    // The top row is stored last: y 3, its alpha x * 3 where it varies.
    EXPECT_EQ(r.pixels[4 * 2 + 3], c.varies ? 6 : 0);
  }
}

}  // namespace
}  // namespace qx::readtest
