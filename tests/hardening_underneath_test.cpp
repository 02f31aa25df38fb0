// Files that fail underneath the module: cut at every length, and a file
// handle whose reads fail. The module must answer what is documented,
// deliver only bytes the file holds (the rest of the host's buffer keeps
// what it held), and always come to an end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/harness/host.h"
#include "testkit/bmp_writer.h"
#include "testkit/dib_model.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

namespace {

using namespace qx::testkit;
using qx::fuzz::Census;
using qx::fuzz::error_code;
using qx::fuzz::free_dib_head;
using qx::fuzz::host_open;

constexpr uint8_t kUntouched = 0xEE;

struct Kind {
  const char* name;
  uint32_t header_size;
  uint16_t bit_count;
  uint32_t compression;
};

struct Image {
  Kind kind;
  Picture picture;
  Bytes file;
  uint32_t off_bits;
  uint32_t row_length;
  std::vector<size_t> row_ends;  // run-length data: where each row's elements end
};

constexpr int32_t kWidth = 10;  // even: RLE4 rows end on a whole byte
constexpr int32_t kHeight = 4;

Image make_image(const Kind& kind, int32_t width = kWidth, int32_t height = kHeight) {
  Image im{kind,
           make_picture(width, height, 1u << std::min<uint16_t>(kind.bit_count, 8), 3, false),
           {},
           0,
           row_length(width, kind.bit_count),
           {}};
  BmpRecipe layout;
  layout.header_size = kind.header_size;
  layout.width = width;
  layout.height = height;
  layout.bit_count = kind.bit_count;
  layout.compression = kind.compression;
  layout.palette =
      make_palette(4, kind.header_size == 12 ? 3 : 4);  // short: the module never looks
  if (kind.compression == 0) {
    layout.pixels = pack_rows(im.picture, kind.bit_count);
  } else {
    for (const auto& row : im.picture) {
      const Bytes one = kind.compression == 1 ? encode_rle8({row}) : encode_rle4({row});
      layout.pixels.insert(layout.pixels.end(), one.begin(), one.end());
      im.row_ends.push_back(layout.pixels.size());
    }
  }
  im.file = build_bmp(layout);
  im.off_bits = static_cast<uint32_t>(im.file.size() - layout.pixels.size());
  return im;
}

// init_image's answer for the first `length` bytes of a file: a header
// length the file does not hold whole tests as 0.
std::pair<uint16_t, uint16_t> expected_init(const Bytes& file, size_t length) {
  if (length < 14) return {ST_BAD_FILE, ERR_READ};
  if (length < 18) return {ST_BAD_FILE, ERR_COMPRESSED};
  uint32_t header_length = 0;
  for (size_t i = 0; i < 4; ++i) header_length |= uint32_t{file[14 + i]} << (8 * i);
  if (header_length != 40 && header_length != 12) return {ST_BAD_FILE, ERR_COMPRESSED};
  return {ST_OK, 0};
}

class Truncated : public testing::TestWithParam<Kind> {};

TEST_P(Truncated, EveryLengthDeliversWhatExistsAndNothingElse) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  const Image im = make_image(GetParam());
  TempPath path(GetParam().name);

  for (size_t length = 0; length <= im.file.size(); ++length) {
    SCOPED_TRACE("file cut to " + std::to_string(length) + " of " + std::to_string(im.file.size()) +
                 " bytes");
    const Bytes cut(im.file.begin(), im.file.begin() + static_cast<std::ptrdiff_t>(length));
    {
      std::ofstream out(path.path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(im.file.data()),
                static_cast<std::streamsize>(length));
      ASSERT_TRUE(out.good());
    }
    auto have = [&](size_t at) { return at < length; };
    const Census before;

    uint16_t image = 0;
    const auto [status, error] = expected_init(im.file, length);
    ASSERT_EQ(qx.init_image(path.path.c_str(), &image, host_open(path.path), 0, 0), status);
    if (status != ST_OK) {
      EXPECT_EQ(error_code(qx.instance, qx.error_string), error);
      EXPECT_EQ(Census(), before);
      continue;
    }

    DibHeadInfo info{};
    ASSERT_EQ(qx.build_dib_head(image, &info), ST_OK);
    const auto* head = static_cast<const uint8_t*>(info.header);
    if (GetParam().header_size == 40) {
      // The block holds the bytes the file has and zeros where it ended
      // (biCompression and biSizeImage are zeroed whatever they held).
      for (size_t i = 0; i < im.off_bits - 14; ++i) {
        const uint8_t want = i >= 16 && i < 24 ? 0 : have(14 + i) ? cut[14 + i] : 0;
        ASSERT_EQ(head[i], want) << "DIB header byte " << i;
      }
    }
    free_dib_head(info);

    const uint32_t rl = im.row_length;
    std::vector<uint8_t> dest(kHeight * rl, kUntouched);
    ProgressRecord progress{};
    if (GetParam().compression == 0) {
      // All rows at once: the pixel data as far as the file has it.
      ASSERT_EQ(qx.read_rows(image, dest.data(), kHeight, static_cast<uint16_t>(rl), 0, &progress),
                ST_OK);
      for (size_t i = 0; i < dest.size(); ++i) {
        ASSERT_EQ(dest[i], have(im.off_bits + i) ? cut[im.off_bits + i] : kUntouched) << i;
      }
      // A band from the top: the last slot holds the top row.
      std::fill(dest.begin(), dest.end(), kUntouched);
      ASSERT_EQ(qx.open(image, 0), ST_OK);
      ASSERT_EQ(qx.read_rows(image, dest.data(), 2, static_cast<uint16_t>(rl), 0, &progress),
                ST_OK);
      for (size_t slot = 0; slot < 2; ++slot) {
        const size_t stored = kHeight - 2 + slot;
        for (size_t i = 0; i < rl; ++i) {
          const size_t at = im.off_bits + stored * rl + i;
          ASSERT_EQ(dest[slot * rl + i], have(at) ? cut[at] : kUntouched) << slot << "," << i;
        }
      }
    } else {
      ASSERT_EQ(qx.set_row(image, 0), ST_OK);
      ASSERT_EQ(qx.read_rows(image, dest.data(), kHeight, static_cast<uint16_t>(rl), 0, &progress),
                ST_OK);
      // Whole rows decode as encoded; a row that starts at the cut is
      // left alone; the row the cut falls in is only kept in its slot.
      size_t row_start = 0;
      for (size_t y = 0; y < kHeight; ++y) {
        const Bytes pixels = pack_row(im.picture[y], GetParam().bit_count);
        const size_t bytes = kWidth * GetParam().bit_count / 8;
        for (size_t i = 0; i < bytes; ++i) {
          if (have(im.off_bits + im.row_ends[y] - 1)) {
            ASSERT_EQ(dest[y * rl + i], pixels[i]) << "row " << y << " byte " << i;
          } else if (!have(im.off_bits + row_start)) {
            ASSERT_EQ(dest[y * rl + i], kUntouched) << "row " << y << " byte " << i;
          }
        }
        row_start = im.row_ends[y];
      }
    }
    ASSERT_EQ(qx.close_image(image), ST_OK);
    EXPECT_EQ(Census(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, Truncated,
                         testing::Values(Kind{"pal8", 40, 8, 0}, Kind{"rle8", 40, 8, 1},
                                         Kind{"rle4", 40, 4, 2}, Kind{"os2_pal4", 12, 4, 0}),
                         [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

// A bitmap written out and handed to the module.
struct Opened {
  TempPath path;
  qx::fuzz::HostImage host;
  Opened(const EntryPoints& qx, const Bytes& bytes)
      : path("underneath"), host(qx, (write_file(path.path, bytes), path.path)) {
    EXPECT_EQ(host.status, ST_OK);
  }
  int16_t file() const { return host.file; }
  uint16_t image() const { return host.image; }
};

class FailingReads : public testing::TestWithParam<Kind> {};

// Every read of the module's file fails: nothing is delivered, each call
// still answers ST_OK and ends; once reads work again so does the image.
TEST_P(FailingReads, DeliverNothingAndEnd) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  const Census before;
  {
    const Image im = make_image(GetParam());
    Opened o(qx, im.file);
    const uint16_t rl = static_cast<uint16_t>(im.row_length);
    const bool run_length = GetParam().compression != 0;
    QxTestFailReads(o.file(), 1);

    DibHeadInfo info{};
    ASSERT_EQ(qx.build_dib_head(o.image(), &info), ST_OK);
    const auto* head = static_cast<const uint8_t*>(info.header);
    EXPECT_TRUE(std::all_of(head, head + qx::testkit::model_dib_size(im.off_bits), [](uint8_t b) {
      return b == 0;
    })) << "a block read from a failing file holds something";
    EXPECT_EQ(int32_t{info.width}, 0);
    EXPECT_EQ(int32_t{info.height}, 0);
    free_dib_head(info);
    // The record now says 0 rows of 0 bytes; the band asked for is the
    // host's own.
    std::vector<uint8_t> dest(kHeight * rl, kUntouched);
    ProgressRecord progress{};
    const uint32_t reads = QxTestReadCalls(o.file());
    ASSERT_EQ(qx.set_row(o.image(), 0), ST_OK);
    ASSERT_EQ(qx.read_rows(o.image(), dest.data(), kHeight, rl, 0, &progress), ST_OK);
    EXPECT_EQ(dest, std::vector<uint8_t>(dest.size(), kUntouched));
    EXPECT_LE(QxTestReadCalls(o.file()) - reads, uint32_t{kHeight}) << "reads retried without end";

    // Reads work again: the same image reads as it should.
    QxTestFailReads(o.file(), 0);
    ASSERT_EQ(qx.build_dib_head(o.image(), &info), ST_OK);
    free_dib_head(info);
    if (run_length) {
      ASSERT_EQ(qx.set_row(o.image(), 0), ST_OK);
    } else {
      ASSERT_EQ(qx.open(o.image(), 0), ST_OK);
    }
    ASSERT_EQ(qx.read_rows(o.image(), dest.data(), kHeight, rl, 0, &progress), ST_OK);
    const size_t bytes = kWidth * GetParam().bit_count / 8;
    for (size_t y = 0; y < kHeight; ++y) {
      const Bytes pixels = pack_row(im.picture[y], GetParam().bit_count);
      EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + bytes, dest.begin() + y * rl))
          << "row " << y;
    }
  }
  EXPECT_EQ(Census(), before);
}

INSTANTIATE_TEST_SUITE_P(Images, FailingReads,
                         testing::Values(Kind{"pal8", 40, 8, 0}, Kind{"rle8", 40, 8, 1},
                                         Kind{"rle4", 40, 4, 2}),
                         [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

// Reads that start failing in the middle of run-length data, once the
// read-ahead buffer runs dry: the rows already buffered decode, the rest of
// the band is left alone, and nothing loops.
TEST(FailingReadsMidStream, BufferedRowsDecodeAndTheRestIsLeftAlone) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  const Census before;
  {
    // Noisy rows of 200 pixels take about 2.5 refills of the buffer.
    constexpr int32_t kRows = 12;
    const Image im = make_image(Kind{"rle8", 40, 8, 1}, 200, kRows);
    ASSERT_GT(im.row_ends.back(), 2048u);
    Opened o(qx, im.file);
    const uint16_t rl = static_cast<uint16_t>(im.row_length);
    std::vector<uint8_t> dest(kRows * rl, kUntouched);
    ProgressRecord progress{};
    ASSERT_EQ(qx.set_row(o.image(), 0), ST_OK);  // the first refill is done by the first row
    ASSERT_EQ(qx.read_rows(o.image(), dest.data(), 1, rl, 0, &progress), ST_OK);
    QxTestFailReads(o.file(), 1);
    const uint32_t reads = QxTestReadCalls(o.file());
    ASSERT_EQ(qx.read_rows(o.image(), dest.data() + rl, kRows - 1, rl, 0, &progress), ST_OK);
    EXPECT_LE(QxTestReadCalls(o.file()) - reads, uint32_t{kRows}) << "reads retried without end";
    for (size_t y = 0; y < kRows; ++y) {
      const Bytes pixels = pack_row(im.picture[y], 8);
      const uint8_t* slot = dest.data() + y * rl;
      if (im.row_ends[y] <= 1024) {
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + 200, slot)) << "buffered row " << y;
      } else if (y > 0 && im.row_ends[y - 1] >= 1024) {
        EXPECT_TRUE(std::all_of(slot, slot + rl, [](uint8_t b) { return b == kUntouched; }))
            << "row " << y << " decoded from reads that failed";
      }
    }
    QxTestFailReads(o.file(), 0);
  }
  EXPECT_EQ(Census(), before);
}

// Skipping far beyond the end of run-length data: every row ends at its
// first byte request, so the work is one read per row asked for.
TEST(TruncatedRunLength, SkippingFarBeyondTheEndEnds) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  for (const Kind& kind : {Kind{"rle8", 40, 8, 1}, Kind{"rle4", 40, 4, 2}}) {
    SCOPED_TRACE(kind.name);
    Image im = make_image(kind);
    im.file.resize(im.off_bits + im.row_ends[0] / 2);  // cut inside the first row
    const Census before;
    {
      Opened o(qx, im.file);
      const uint32_t reads = QxTestReadCalls(o.file());
      ASSERT_EQ(qx.set_row(o.image(), 60000), ST_OK);
      EXPECT_LE(QxTestReadCalls(o.file()) - reads, 60000u + 1);
    }
    EXPECT_EQ(Census(), before);
  }
}

}  // namespace
