// Three ways in, one picture: a path, a descriptor that stays the
// caller's, and bytes in memory that the caller may free once opened; and
// a bitmap that starts after other bytes (options.offset).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/read_support.h"

namespace qx::readtest {
namespace {

using testkit::TempPath;

std::vector<Sample> samples() {
  return {pal8(17, 9, false, 1),
          top_down_rgb24(),
          rle8_deltas(),
          rle4_deltas(),
          v5_1010102(),
          os2v2_pal8(),
          rle_with_holes(8, 33, 12, 2)};
}

Decoded decode_fd(int fd, const ReadPlan& plan, const qxr_options* options = nullptr) {
  qxr_decoder* raw = nullptr;
  Decoded r;
  r.open = qxr_open_fd(fd, options, &raw);
  if (r.open != QXR_OK) {
    r.message = qxr_message(nullptr);
    return r;
  }
  DecoderPtr d(raw);
  return read_all(d.get(), plan);
}

TEST(Inputs, PathDescriptorAndMemoryGiveTheSamePixels) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    TempPath file("input");
    ASSERT_TRUE(testkit::write_file(file.path, s.bmp));
    for (const qxr_format format : {QXR_FORMAT_RGBA8, QXR_FORMAT_RGBA16}) {
      const Decoded by_path = decode_path(file.path, {format, 4});
      ASSERT_TRUE(by_path.ok()) << by_path.message;
      if (format == QXR_FORMAT_RGBA8) {
        EXPECT_EQ(picture_difference(by_path.pixels, s.rgba, s.width), "");
      }

      const int fd = ::open(file.path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const Decoded by_fd = decode_fd(fd, {format, 4});
      ASSERT_TRUE(by_fd.ok()) << by_fd.message;
      EXPECT_EQ(by_fd.pixels, by_path.pixels);
      EXPECT_EQ(::close(fd), 0);

      const Decoded by_memory = decode_memory(s.bmp, {format, 4});
      ASSERT_TRUE(by_memory.ok()) << by_memory.message;
      EXPECT_EQ(by_memory.pixels, by_path.pixels);
    }
  }
}

// The descriptor is the caller's before, during and after: still open and
// usable after qxr_close, at the position the caller left it.
TEST(Inputs, TheDescriptorStaysTheCallers) {
  const Sample s = rle_with_holes(8, 20, 10, 3);
  TempPath file("fd");
  ASSERT_TRUE(testkit::write_file(file.path, s.bmp));
  const int fd = ::open(file.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
  // The library keeps its copies of the module, and a descriptor each, for
  // the process: one decode first loads the copy this test's decoder takes.
  ASSERT_TRUE(decode_fd(fd, {QXR_FORMAT_RGBA8, 3}).ok());
  const size_t descriptors = testkit::open_descriptors();

  const Decoded r = decode_fd(fd, {QXR_FORMAT_RGBA8, 3});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "")
      << "the bitmap starts at byte 0 of the file, wherever the descriptor stands";

  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed by the library";
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7) << "the caller's file position moved";
  EXPECT_EQ(testkit::open_descriptors(), descriptors) << "a descriptor left open";
  Bytes again(s.bmp.size());
  ASSERT_EQ(::pread(fd, again.data(), again.size(), 0), ssize_t(again.size()));
  EXPECT_EQ(again, s.bmp);
  // Opened and closed without a read, and refused: the same.
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_fd(fd, nullptr, &raw), QXR_OK);
  qxr_close(raw);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(::close(fd), 0);

  TempPath png("png");
  ASSERT_TRUE(testkit::write_file(png.path, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  const int refused = ::open(png.path.c_str(), O_RDONLY);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(qxr_open_fd(refused, nullptr, &raw), QXR_NOT_BITMAP);
  EXPECT_EQ(::close(refused), 0) << "a refused descriptor stays the caller's too";
}

// "Read through a descriptor of the library's own": the caller's may be
// closed as soon as the open returns.
TEST(Inputs, TheCallersDescriptorMayCloseOnceOpened) {
  for (const Sample& s : {pal8(30, 20, false, 1), rle8_deltas(), top_down_rgb24()}) {
    SCOPED_TRACE(s.name);
    TempPath file("fd-closed");
    ASSERT_TRUE(testkit::write_file(file.path, s.bmp));
    const int fd = ::open(file.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    qxr_options o = sized_options();
    o.band_rows = 1;
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_fd(fd, &o, &raw), QXR_OK);
    DecoderPtr d(raw);
    ASSERT_EQ(::close(fd), 0);
    const Decoded r = read_all(d.get(), {QXR_FORMAT_RGBA8, 2});
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");
  }
}

TEST(Inputs, ADescriptorOpenedForWritingOnly) {
  TempPath file("write-only");
  ASSERT_TRUE(testkit::write_file(file.path, pal8(3, 3, false, 1).bmp));
  const int fd = ::open(file.path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  qxr_decoder* raw = nullptr;
  EXPECT_EQ(qxr_open_fd(fd, nullptr, &raw), QXR_IO_ERROR) << qxr_message(nullptr);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(::close(fd), 0);
}

// The library copies the bytes: the caller's may go at once.
TEST(Inputs, MemoryMayBeFreedOnceOpened) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    auto bytes = std::make_unique<Bytes>(s.bmp);
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_memory(bytes->data(), bytes->size(), nullptr, &raw), QXR_OK);
    DecoderPtr d(raw);
    std::fill(bytes->begin(), bytes->end(), 0xff);
    bytes.reset();
    const Decoded r = read_all(d.get(), {QXR_FORMAT_RGBA8, 2});
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");
  }
}

// A bitmap after 100 bytes of something else, read all three ways.
TEST(Inputs, ABitmapAfterOtherBytes) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    Bytes file = s.bmp;
    file.insert(file.begin(), 100, 0xab);
    TempPath path("offset");
    ASSERT_TRUE(testkit::write_file(path.path, file));
    qxr_options o = sized_options();
    o.offset = 100;

    const Decoded by_memory = decode_memory(file, {QXR_FORMAT_RGBA8, 5}, &o);
    ASSERT_TRUE(by_memory.ok()) << by_memory.message;
    EXPECT_EQ(picture_difference(by_memory.pixels, s.rgba, s.width), "");
    EXPECT_EQ(by_memory.info.offset, 100u);
    EXPECT_EQ(by_memory.info.file_size, file.size());
    const uint32_t off_bits = uint32_t(s.bmp[10]) | uint32_t(s.bmp[11]) << 8;
    EXPECT_EQ(by_memory.info.off_bits, off_bits);
    EXPECT_EQ(by_memory.info.pixel_start, 100u + off_bits) << "its first byte in the input";

    const Decoded by_path = decode_path(path.path, {QXR_FORMAT_RGBA8, 5}, &o);
    ASSERT_TRUE(by_path.ok()) << by_path.message;
    EXPECT_EQ(by_path.pixels, by_memory.pixels);

    const int fd = ::open(path.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const Decoded by_fd = decode_fd(fd, {QXR_FORMAT_RGBA8, 5}, &o);
    ASSERT_TRUE(by_fd.ok()) << by_fd.message;
    EXPECT_EQ(by_fd.pixels, by_memory.pixels);
    ::close(fd);

    // Without the offset, the junk is no bitmap.
    EXPECT_EQ(decode_memory(file).open, QXR_NOT_BITMAP);
  }
}

TEST(Inputs, AnOffsetPastTheEnd) {
  const Bytes bmp = pal8(3, 3, false, 1).bmp;
  qxr_options o = sized_options();
  o.offset = bmp.size() + 10;
  const Decoded r = decode_memory(bmp, {}, &o);
  EXPECT_NE(r.open, QXR_OK);
  EXPECT_NE(r.message, "");
}

// "QXR_IO_ERROR: the input ... changed while read": a file cut short
// between the open and the rows ends the decoding; one that grows is read
// as it was.
TEST(Inputs, AFileThatShrinksWhileRead) {
  testkit::Picture rows = testkit::make_picture(40, 30, 256, 3, true);
  testkit::BmpRecipe plain_rle;
  plain_rle.width = 40;
  plain_rle.height = 30;
  plain_rle.compression = kBiRle8;
  plain_rle.palette = testkit::make_palette(256, 4);
  plain_rle.pixels = testkit::encode_rle8(rows);
  struct Case {
    const char* what;
    Bytes bmp;
    uint32_t rows_first;  // read before the file shrinks
  };
  const Case cases[] = {
      {"uncompressed, after 10 rows", pal8(40, 30, false, 1).bmp, 10},
      {"uncompressed, before any row", pal8(40, 30, true, 2).bmp, 0},
      {"run-length without deltas, before any row", testkit::build_bmp(plain_rle), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempPath file("shrinks");
    ASSERT_TRUE(testkit::write_file(file.path, c.bmp));
    qxr_options o = sized_options();
    o.band_rows = 1;
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_path(file.path.c_str(), &o, &raw), QXR_OK);
    DecoderPtr d(raw);
    ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
    std::vector<uint8_t> pixels(40 * 4 * 30);
    uint32_t n = 0;
    if (c.rows_first != 0) {
      ASSERT_EQ(qxr_read_rows(d.get(), pixels.data(), 160, c.rows_first, &n), QXR_OK);
    }
    ASSERT_EQ(::truncate(file.path.c_str(), off_t(c.bmp.size() / 2)), 0);
    EXPECT_EQ(qxr_read_rows(d.get(), pixels.data(), 160, 30, &n), QXR_IO_ERROR);
    EXPECT_NE(std::string(qxr_message(d.get())), "");
    EXPECT_EQ(qxr_read_rows(d.get(), pixels.data(), 160, 30, &n), QXR_IO_ERROR);
    EXPECT_EQ(n, 0u);
  }
}

TEST(Inputs, AFileThatGrowsIsReadAsItWas) {
  const Sample s = pal8(40, 30, false, 1);
  TempPath file("grows");
  ASSERT_TRUE(testkit::write_file(file.path, s.bmp));
  qxr_options o = sized_options();
  o.band_rows = 1;
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_path(file.path.c_str(), &o, &raw), QXR_OK);
  DecoderPtr d(raw);
  Bytes longer = s.bmp;
  longer.insert(longer.end(), 5000, 0x5a);
  ASSERT_TRUE(testkit::write_file(file.path, longer));
  const Decoded r = read_all(d.get(), {QXR_FORMAT_RGBA8, 4});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.last, QXR_OK);
  EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");
}

// Nothing of an input is left open once its decoder is closed.
TEST(Inputs, NoDescriptorOutlivesItsDecoder) {
  const Sample s = pal8(9, 9, false, 4);
  TempPath file("leak");
  ASSERT_TRUE(testkit::write_file(file.path, s.bmp));
  // Warm up whatever the library keeps for the process (the module).
  ASSERT_TRUE(decode_path(file.path).ok());
  const size_t before = testkit::open_descriptors();
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(decode_path(file.path, {QXR_FORMAT_RGBA8, 2}).ok());
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_path(file.path.c_str(), nullptr, &raw), QXR_OK);
    qxr_close(raw);
  }
  EXPECT_EQ(testkit::open_descriptors(), before);
}

}  // namespace
}  // namespace qx::readtest
