// The BMP Suite through the module's own entry points, the road a host
// takes: init, buildDIBhead, open (or set_row 0 for run-length data), then
// all rows. Images with a reference rendering must give its pixels once
// their rows are mapped through their palette; every other image must run
// the same road within its buffers, whatever the statuses.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "format/bitmap.h"
#include "format/le.h"
#include "tests/rows_fixtures.h"

namespace qx::rowstest {
namespace {

using format::read_i32le;
using format::read_u16le;
using format::read_u32le;

struct ManifestRow {
  std::string file;
  std::string reference_png;  // empty when there is none
};

// std::getline yields no cell after a final tab, so a row with an empty last column has nine
// fields. Such rows, like shorter ones, get an empty reference.
std::vector<ManifestRow> read_manifest(const std::string& suite) {
  std::ifstream in(suite + "/MANIFEST.tsv");
  std::vector<ManifestRow> rows;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream fields_in(line);
    for (std::string field; std::getline(fields_in, field, '\t');) fields.push_back(field);
    if (fields.empty() || fields[0].empty()) continue;
    // file, bytes, bfOffBits, info_header_size, width, height, bit_count,
    // compression, delta_escapes, reference_png
    rows.push_back({fields[0], fields.size() > 9 ? fields[9] : ""});
  }
  return rows;
}

// 8-bit RGB, top row first.
struct Rgb {
  // Rows follow each other without padding, three bytes a pixel, so pixel (x, y) starts at (y *
  // width + x) * 3.
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes pixels;
};

// Reads a PNG of any kind as 8-bit RGB: palettes expanded, grey made RGB,
// alpha stripped, 16 bits cut to 8. Only `out`, which lives in the caller,
// changes after the jump point.
bool read_png_into(std::FILE* f, Rgb& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this setjmp, which then returns non-zero and takes
  // the clean-up path. `png` and `info` are set before the jump point and not changed after it, so
  // they are still valid there. When `info` is null the condition stops before setjmp.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info == nullptr ? nullptr : &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  // The conversions must all be requested before png_read_update_info, which works them into the
  // row size checked below.
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_set_gray_to_rgb(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  // An interlaced image needs seven passes and any other one. Each pass goes over all rows and
  // adds to the pixels already there, so the buffer is allocated once, before the loop.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  // Rows are written straight into the buffer at three bytes a pixel. Any other row size would run
  // over into the next row, so it ends the read here.
  if (png_get_rowbytes(png, info) != size_t{out.width} * 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out.pixels.assign(size_t{out.width} * 3 * out.height, 0);
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < out.height; ++y) {
      png_read_row(png, out.pixels.data() + size_t{y} * out.width * 3, nullptr);
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The file is opened and closed here on both outcomes; read_png_into leaves it open.
std::optional<Rgb> read_png(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  Rgb rgb;
  const bool ok = read_png_into(f, rgb);
  std::fclose(f);
  if (!ok) return std::nullopt;
  return rgb;
}

// round(v x 255 / 31)
uint8_t expand5(uint32_t v) { return static_cast<uint8_t>((v * 255 + 15) / 31); }

// Maps delivered stored rows to RGB, top row first, through the colour
// table the DIB header carries.
std::optional<Rgb> to_rgb(const Bytes& block, const Bytes& rows, uint32_t row_length) {
  using namespace format;
  // Checked first because every header field and the start of the palette are read from this
  // block.
  if (block.size() < info_header::kLength) return std::nullopt;
  const uint8_t* header = block.data();
  const int32_t width = read_i32le(header + info_header::kWidth);
  const int32_t height = read_i32le(header + info_header::kHeight);
  const uint16_t bits = read_u16le(header + info_header::kBitCount);
  // Accepts only positive sizes, so a picture with a negative height gives no result. The length
  // test makes sure that each stored row lies within `rows`.
  if (width <= 0 || height <= 0 || size_t(height) * row_length > rows.size()) return std::nullopt;
  Rgb out{uint32_t(width), uint32_t(height), Bytes(size_t(width) * size_t(height) * 3)};
  const uint8_t* palette = header + info_header::kLength;
  for (uint32_t y = 0; y < out.height; ++y) {
    // Stored rows run from the bottom up: with a height of 5, output row 0 comes from stored row
    // 4.
    const uint8_t* row = rows.data() + size_t{out.height - 1 - y} * row_length;
    for (uint32_t x = 0; x < out.width; ++x) {
      uint8_t* rgb = out.pixels.data() + (size_t{y} * out.width + x) * 3;
      uint8_t blue = 0, green = 0, red = 0;
      switch (bits) {
        case 1:
        case 2:
        case 4:
        case 8: {
          const uint32_t bit = x * bits;
          // The leftmost pixel sits in the highest bits of its byte. At 4 bits, x 0 shifts right
          // by 4 and x 1 by 0, and the mask 15 keeps one pixel.
          const uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
          // A pixel may name an entry beyond the colour table that the block has room for; the
          // whole conversion then gives no result.
          if (info_header::kLength + kQuadSize * (index + 1) > block.size()) return std::nullopt;
          const uint8_t* quad = palette + kQuadSize * index;
          blue = quad[kBlue];
          green = quad[kGreen];
          red = quad[kRed];
          break;
        }
        case 16: {
          // x-5-5-5
          const uint16_t v = read_u16le(row + 2 * x);
          // The shift binds before the mask, so the unused top bit is dropped.
          red = expand5(v >> 10 & 31);
          green = expand5(v >> 5 & 31);
          blue = expand5(v & 31);
          break;
        }
        case 24:
        case 32:
          // Bytes are stored blue, green, red. At 32 bits the step is four bytes and the fourth is
          // ignored.
          blue = row[x * bits / 8];
          green = row[x * bits / 8 + 1];
          red = row[x * bits / 8 + 2];
          break;
        default:
          return std::nullopt;
      }
      rgb[0] = red;
      rgb[1] = green;
      rgb[2] = blue;
    }
  }
  return out;
}

// What one image gave on the road.
struct Road {
  // Steps that were not reached keep their zeros, and `reads` stays empty, so the number of reads
  // tells how far the image got.
  uint16_t init = 0;
  uint16_t header = 0;
  uint16_t position = 0;
  std::vector<uint16_t> reads;
  bool fences_intact = true;
  Bytes rows;          // all rows, when they fit one buffer
  Bytes header_block;  // the DIB header and colour table
  uint16_t row_length = 0;
};

// A whole-picture buffer up to this size; larger pictures go in bands of
// at most kBandBytes, so that a file that declares a vast picture costs no
// vast buffer.
constexpr size_t kWholeLimit = size_t{64} << 20;
// A band always has a sensible row count. Rows and row length are 16-bit, so a picture over 64 MiB
// has rows of at least 1025 bytes. That gives at most 4194304 / 1025 = 4092 rows a band, and at
// least 64 for the longest rows.
constexpr size_t kBandBytes = size_t{4} << 20;

// A progress callback that gives the same answer whatever it is passed.
uint16_t go_on(uint16_t, int16_t, uint32_t) { return 1; }

Road take_road(const std::string& path) {
  const testkit::EntryPoints& qx = testkit::module_entry_points();
  Road road;
  OFSTRUCT of;
  const int16_t file = OpenFile(path.c_str(), &of, OF_READ);
  if (file <= 0) return road;
  uint16_t image = 0;
  road.init = qx.init_image(path.c_str(), &image, file, 0, 0);
  // There is no image to close after a refused init. The callers compare the count of open files,
  // so init itself must have closed this one.
  if (road.init != ST_OK) return road;
  DibHeadInfo info{};
  road.header = qx.build_dib_head(image, &info);
  if (road.header == ST_OK) {
    const uint16_t block = GlobalHandle(info.header);
    uint16_t flags = 0;
    uint32_t size = 0, locks = 0;
    // The block's size is known only to the platform. Its bytes are copied here because the block
    // is freed just below.
    if (QxTestBlockInfo(block, &flags, &size, &locks) != 0) {
      const auto* bytes = static_cast<const uint8_t*>(info.header);
      road.header_block.assign(bytes, bytes + size);
    }
    free_dib_header(info.header);

    // The record is copied after build_dib_head, which completes its row fields, and unlocked
    // before the next module call. If the lock fails, the copy stays zero.
    alignas(8) image::ImageRecord record{};
    if (const auto* r = static_cast<const image::ImageRecord*>(GlobalLock(image))) {
      record = *r;
      GlobalUnlock(image);
    }
    road.row_length = record.row_length;
    // Uncompressed data is positioned through open, run-length data through set_row; both aim at
    // row 0, and either status lands in `position`.
    road.position = record.compression == 0 ? qx.open(image, 0) : qx.set_row(image, 0);

    // Widened first because two 16-bit factors can pass what an int holds.
    const size_t whole = size_t{record.row_count} * record.row_length;
    alignas(8) ProgressRecord progress{};
    progress.callback = &go_on;
    progress.interval = 4096;
    // The record's total is a signed 32-bit field, so larger pictures are cut to its maximum.
    progress.total = static_cast<int32_t>(std::min<size_t>(whole, INT32_MAX));
    if (whole <= kWholeLimit) {
      GuardedBuffer dest(whole, 0);
      road.reads.push_back(
          qx.read_rows(image, dest.data(), record.row_count, record.row_length, 0, &progress));
      // Looked at after the read, so that a write outside the buffer shows up.
      road.fences_intact = dest.fences_intact();
      road.rows = dest.contents();
    } else {
      const auto band = static_cast<uint16_t>(kBandBytes / record.row_length);
      GuardedBuffer dest(size_t{band} * record.row_length, 0);
      for (uint32_t done = 0; done < record.row_count; done += band) {
        // The last band takes what is left: 10000 rows in bands of 4000 go as 4000, 4000 and 2000.
        const auto n = static_cast<uint16_t>(std::min<uint32_t>(band, record.row_count - done));
        road.reads.push_back(qx.read_rows(image, dest.data(), n, record.row_length, 0, &progress));
        // Once a band has damaged a fence, the result stays false. The rows themselves are not
        // kept, as each band overwrites the one before.
        road.fences_intact = road.fences_intact && dest.fences_intact();
      }
    }
  }
  // Reached also when the header could not be built, so each image that init accepted is closed.
  qx.close_image(image);
  return road;
}

class Corpus : public testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = testkit::corpus_dir();
    if (dir.empty()) GTEST_SKIP() << "the BMP Suite corpus is not there; nothing to read";
    suite_ = dir + "/bmpsuite";
    manifest_ = read_manifest(suite_);
    ASSERT_FALSE(manifest_.empty()) << "MANIFEST.tsv lists no images";
    ASSERT_EQ(testkit::module_entry_points().instance != 0, true) << "the module did not load";
  }
  std::string suite_;
  std::vector<ManifestRow> manifest_;
};

TEST_F(Corpus, ImagesWithAReferenceGiveItsPixels) {
  size_t compared = 0;
  for (const ManifestRow& entry : manifest_) {
    if (entry.reference_png.empty()) continue;
    SCOPED_TRACE(entry.file);
    // Counts taken before the road are compared after it, so a block or file left behind by any
    // step fails here, under the name of its image.
    const uint32_t blocks = QxTestLiveBlocks(), files = QxTestOpenFiles();
    const Road road = take_road(suite_ + "/" + entry.file);
    EXPECT_EQ(QxTestLiveBlocks(), blocks);
    EXPECT_EQ(QxTestOpenFiles(), files);
    ASSERT_EQ(road.init, ST_OK);
    ASSERT_EQ(road.header, ST_OK);
    ASSERT_EQ(road.position, ST_OK);
    // Exactly one read is expected: a picture large enough to go in bands would give several
    // statuses and no rows to compare.
    ASSERT_EQ(road.reads, std::vector<uint16_t>{ST_OK});
    EXPECT_TRUE(road.fences_intact);

    const std::optional<Rgb> reference = read_png(suite_ + "/" + entry.reference_png);
    ASSERT_TRUE(reference.has_value()) << "cannot read " << entry.reference_png;
    const std::optional<Rgb> got = to_rgb(road.header_block, road.rows, road.row_length);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->width, reference->width);
    ASSERT_EQ(got->height, reference->height);
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < got->pixels.size(); i += 3) {
      // Compares whole pixels, so one wrong channel counts once. The size checks above keep both
      // ranges inside their buffers.
      if (!std::equal(got->pixels.begin() + i, got->pixels.begin() + i + 3,
                      reference->pixels.begin() + i)) {
        // Remembers only the first difference, as a pixel number: 130 in a picture 127 wide is
        // reported as x 3, y 1.
        if (wrong++ == 0) first = i / 3;
      }
    }
    EXPECT_EQ(wrong, 0u) << "pixels differ, the first at x " << first % got->width << ", y "
                         << first / got->width << " from the top";
    ++compared;
  }
  // Without this the test would pass with nothing compared if no row of the manifest named a
  // reference.
  EXPECT_GT(compared, 0u);
}

TEST_F(Corpus, EveryOtherImageRunsTheRoadWithinItsBuffers) {
  for (const ManifestRow& entry : manifest_) {
    if (!entry.reference_png.empty()) continue;
    SCOPED_TRACE(entry.file);
    const uint32_t blocks = QxTestLiveBlocks(), files = QxTestOpenFiles();
    const Road road = take_road(suite_ + "/" + entry.file);
    EXPECT_TRUE(road.fences_intact);
    // Init, header and position may give any status, but a read that was made must succeed. The
    // loop is empty when the road ended earlier.
    for (const uint16_t status : road.reads) EXPECT_EQ(status, ST_OK);
    // Whatever the statuses, nothing stays allocated or open.
    EXPECT_EQ(QxTestLiveBlocks(), blocks);
    EXPECT_EQ(QxTestOpenFiles(), files);
    // Statuses that no check pins down are printed, so a change in them can be seen in the test
    // output.
    std::printf("  %-24s init %u, header %u, position %u, %zu read call(s)\n", entry.file.c_str(),
                road.init, road.header, road.position, road.reads.size());
  }
}

}  // namespace
}  // namespace qx::rowstest
