// Rows in bands of whatever size the caller asks for: one picture read a
// row at a time, seven at a time, all at once, into strides wider than a
// row, with the module decoding bands of its own sizes, gives the same
// bytes, and they are the picture.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "tests/read_support.h"

namespace qx::readtest {
namespace {

std::vector<Sample> samples() {
  return {pal8(37, 23, false, 1),
          pal8(37, 23, true, 2),
          rgb24(29, 17, false, 3),
          rgb24(29, 17, true, 4),
          rle_with_holes(8, 41, 19, 5),
          rle_with_holes(4, 41, 19, 6),
          rle_with_holes(8, 300, 7, 7),
          rle8_deltas(),
          rle4_deltas(),
          v5_1010102(),
          os2v2_pal8(),
          top_down_rgb24()};
}

class Bands : public ::testing::TestWithParam<Sample> {};

TEST_P(Bands, EveryBandSizeGivesThePicture) {
  const Sample& s = GetParam();
  const Decoded whole = decode_memory(s.bmp, {QXR_FORMAT_RGBA8});
  ASSERT_TRUE(whole.ok()) << whole.message;
  ASSERT_EQ(picture_difference(whole.pixels, s.rgba, s.width), "");
  const uint32_t h = s.height;
  for (const uint32_t module_band : {0u, 1u, 3u, 64u}) {
    qxr_options o = sized_options();
    o.band_rows = module_band;
    for (const uint32_t band : {1u, 2u, 7u, h > 1 ? h - 1 : 1u, h, h + 5}) {
      for (const size_t extra : {size_t{0}, size_t{5}, size_t{64}}) {
        SCOPED_TRACE("module bands of " + std::to_string(module_band) + ", reads of " +
                     std::to_string(band) + ", " + std::to_string(extra) + " bytes past a row");
        const Decoded r = decode_memory(s.bmp, {QXR_FORMAT_RGBA8, band, extra}, &o);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.last, QXR_OK);
        ASSERT_EQ(r.pixels, whole.pixels);
      }
    }
  }
}

TEST_P(Bands, EveryFormatInBands) {
  const Sample& s = GetParam();
  for (const qxr_format format : {QXR_FORMAT_RGB8, QXR_FORMAT_RGBA16, QXR_FORMAT_INDEX8}) {
    if (format == QXR_FORMAT_INDEX8 && s.bit_count > 8) continue;
    SCOPED_TRACE(format);
    const Decoded whole = decode_memory(s.bmp, {format});
    ASSERT_TRUE(whole.ok()) << whole.message;
    for (const uint32_t band : {1u, 7u}) {
      // RGBA16 rows hold uint16_t: their stride stays even (see below).
      const Decoded r = decode_memory(s.bmp, {format, band, format == QXR_FORMAT_RGBA16 ? 6u : 3u});
      ASSERT_TRUE(r.ok()) << r.message;
      ASSERT_EQ(r.pixels, whole.pixels) << "reads of " << band;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, Bands, ::testing::ValuesIn(samples()), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// Rows over 65535 bytes and more than 65535 rows: the module is shown the
// picture as tiles, and the rows still come whole, in any bands.
TEST(Bands, PicturesPastTheModulesLimits) {
  for (const Sample& s : {rgb24(22000, 3, false, 1), rgb24(22000, 3, true, 2),
                          pal8(3, 70000, false, 3), pal8(3, 70000, true, 4)}) {
    SCOPED_TRACE(s.name);
    for (const uint32_t module_band : {0u, 5u}) {
      qxr_options o = sized_options();
      o.band_rows = module_band;
      for (const uint32_t band : {1u, 7u, 0u}) {
        const Decoded r = decode_memory(s.bmp, {QXR_FORMAT_RGBA8, band, 4}, &o);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.info.shown_as, QXR_SHOWN_VIEW);
        EXPECT_GE(r.info.tiles, 2u);
        ASSERT_EQ(picture_difference(r.pixels, s.rgba, s.width), "")
            << "module bands of " << module_band << ", reads of " << band;
      }
    }
  }
}

// "Memory stays bounded: uncompressed pictures stream from the input": an
// 8000 x 8000 24-bit file (192 MB, sparse) read a row at a time grows the
// process by far less than the picture. Each test runs in a process of its
// own under ctest, so the peak before it is small.
TEST(Bands, AnUncompressedPictureStreams) {
  constexpr int32_t kSide = 8000;
  testkit::BmpRecipe r;
  r.width = kSide;
  r.height = kSide;
  r.bit_count = 24;
  Bytes headers = testkit::build_bmp(r);
  testkit::TempPath file("big");
  ASSERT_TRUE(testkit::write_file(file.path, headers));
  const off_t size = off_t(headers.size()) + off_t(testkit::row_length(kSide, 24)) * kSide;
  ASSERT_EQ(::truncate(file.path.c_str(), size), 0);

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_path(file.path.c_str(), nullptr, &raw), QXR_OK) << qxr_message(nullptr);
  DecoderPtr d(raw);
  ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
  std::vector<uint8_t> row(size_t{kSide} * 4);
  uint32_t n = 0, rows = 0;
  qxr_status status = QXR_OK;
  while (rows < kSide && status == QXR_OK) {
    status = qxr_read_rows(d.get(), row.data(), row.size(), 1, &n);
    rows += n;
  }
  EXPECT_EQ(status, QXR_OK) << qxr_message(d.get());
  EXPECT_EQ(rows, uint32_t(kSide));
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[3], 255);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const long grown_kib = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grown_kib, 64 * 1024) << "the peak grew by " << grown_kib << " KiB";
}

// Top-down and bottom-up files of the same picture deliver the same rows.
TEST(Bands, TopDownAndBottomUpAgree) {
  for (const auto make : {pal8, rgb24}) {
    const Sample up = make(19, 13, false, 8);
    const Sample down = make(19, 13, true, 8);
    ASSERT_EQ(up.rgba, down.rgba);
    const Decoded a = decode_memory(up.bmp, {QXR_FORMAT_RGBA8, 4});
    const Decoded b = decode_memory(down.bmp, {QXR_FORMAT_RGBA8, 4});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.pixels, b.pixels);
  }
}

// A read of 0 rows is no read: it delivers nothing and the picture goes on
// where it stood.
TEST(Bands, AReadOfNoRows) {
  for (const Sample& s : {pal8(5, 4, false, 1), rle8_deltas()}) {
    SCOPED_TRACE(s.name);
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
    DecoderPtr d(raw);
    ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
    uint32_t n = 7;
    EXPECT_EQ(qxr_read_rows(d.get(), nullptr, 0, 0, &n), QXR_OK);
    EXPECT_EQ(n, 0u);
    std::vector<uint8_t> pixels(size_t{s.width} * 4 * s.height);
    EXPECT_EQ(qxr_read_rows(d.get(), pixels.data(), s.width * 4, 1, &n), QXR_OK);
    EXPECT_EQ(qxr_read_rows(d.get(), pixels.data(), s.width * 4, 0, &n), QXR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qxr_read_rows(d.get(), pixels.data() + s.width * 4, s.width * 4, s.height, &n),
              QXR_OK);
    EXPECT_EQ(n, s.height - 1);
    EXPECT_EQ(picture_difference(pixels, s.rgba, s.width), "");
  }
}

// RGBA16 pixels are uint16_t, but read.h asks nothing of the stride's or
// the buffer's alignment: rows at odd addresses must still be written
// (byte by byte, where the machine needs it), without undefined behaviour.
TEST(Bands, Rgba16IntoAnOddStride) {
  for (const Sample& s : {v5_1010102(), pal8(5, 3, false, 1), rle8_deltas()}) {
    SCOPED_TRACE(s.name);
    const Decoded even = decode_memory(s.bmp, {QXR_FORMAT_RGBA16, 0, 0});
    const Decoded odd = decode_memory(s.bmp, {QXR_FORMAT_RGBA16, 0, 3});
    ASSERT_TRUE(odd.ok()) << odd.message;
    EXPECT_EQ(odd.pixels, even.pixels);
  }
}

// Asked for more rows than the picture has left, a read delivers what is
// left and writes nothing past it (AddressSanitizer watches the buffer's
// end).
TEST(Bands, AskingForMoreRowsThanThereAre) {
  for (const Sample& s : {pal8(5, 4, false, 1), rle8_deltas(), rgb24(3, 5, true, 2)}) {
    SCOPED_TRACE(s.name);
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
    DecoderPtr d(raw);
    ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
    const size_t stride = size_t{s.width} * 4;
    auto first = std::make_unique<uint8_t[]>(stride);
    uint32_t n = 0;
    ASSERT_EQ(qxr_read_rows(d.get(), first.get(), stride, 1, &n), QXR_OK);
    auto rest = std::make_unique<uint8_t[]>(stride * (s.height - 1));
    EXPECT_EQ(qxr_read_rows(d.get(), rest.get(), stride, UINT32_MAX, &n), QXR_OK);
    EXPECT_EQ(n, s.height - 1);
    std::vector<uint8_t> pixels(first.get(), first.get() + stride);
    pixels.insert(pixels.end(), rest.get(), rest.get() + stride * (s.height - 1));
    EXPECT_EQ(picture_difference(pixels, s.rgba, s.width), "");
  }
}

// rows_read may be NULL.
TEST(Bands, NoPlaceForTheCount) {
  const Sample s = rgb24(3, 3, false, 1);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
  std::vector<uint8_t> pixels(36);
  EXPECT_EQ(qxr_read_rows(d.get(), pixels.data(), 12, 3, nullptr), QXR_OK);
  EXPECT_EQ(picture_difference(pixels, s.rgba, 3), "");
}

}  // namespace
}  // namespace qx::readtest
