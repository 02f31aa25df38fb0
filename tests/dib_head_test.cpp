// QXDLBUILDDIBHEAD: the header block handed to the host, the record fields
// it completes, and headers whose bfOffBits does not fit what they carry.
// Run under AddressSanitizer, a write past a header block fails the test:
// the platform allocates exactly the size asked for.
#include <gtest/gtest.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>
#include <qx2bmp/qx2bmp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "format/bitmap.h"
#include "format/le.h"
#include "image/record.h"
#include "testkit/bmp_writer.h"
#include "testkit/dib_model.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

using namespace qx::testkit;
using namespace qx::format;
using qx::image::ImageRecord;

namespace {

// The flags the platform must report for a header block; the comparison is exact.
constexpr uint16_t kPrivateFlags = GMEM_ZEROINIT | GMEM_MOVEABLE;

// The bytes the module's read gets for the bitmap `bmp` (bytes from its
// start): the 16-bit count of bfOffBits - 14 after the file header, cut to
// the block and to the file.
size_t expected_read(const Bytes& bmp) {
  // The smallest of three limits wins. For bfOffBits 65536 + 70 the count is 65592, of which 16
  // bits keep 56. For bfOffBits 13 the count wraps to 65535 and the block of 13 + 270 = 283 bytes
  // cuts it.
  const uint32_t off_bits = read_u32le(&bmp[file_header::kOffBits]);
  return std::min<size_t>(
      {model_dib_read_count(off_bits), model_dib_size(off_bits), bmp.size() - kInfoHeaderAt});
}

// The block the host should get for `bmp`: what the read got, zeros beyond.
Bytes expected_block(const Bytes& bmp) {
  const uint64_t size = model_dib_size(read_u32le(&bmp[file_header::kOffBits]));
  Bytes block(size, 0);
  // The bytes must be in place before the model runs, since it turns the header and colours into
  // their final form from what the read left in the block.
  std::copy_n(bmp.begin() + kInfoHeaderAt, expected_read(bmp), block.begin());
  model_dib_block(block, size);
  return block;
}

// What one QXDLBUILDDIBHEAD gave: the block (copied, then handed back), the
// host's record and the image record afterwards.
struct Described {
  // After a failed call, `block`, `flags`, `size` and `locks` keep their defaults, while the
  // record and the file position are still filled in. `info.header` must not be followed in a
  // returned value, because describe has already freed that block.
  uint16_t status = 0;
  DibHeadInfo info{};
  Bytes block;
  uint16_t flags = 0;
  uint32_t size = 0;
  uint32_t locks = 0;
  ImageRecord record{};
  int32_t file_position = 0;  // where the call left the file
};

int16_t open_file(const std::string& path) {
  OFSTRUCT of;
  return OpenFile(path.c_str(), &of, OF_READ);
}

// Needs a live image handle. The result is a snapshot, and the lock is given back at once so that
// lock counts checked later are the module's own.
ImageRecord record_of(uint16_t image) {
  ImageRecord record;
  std::memcpy(&record, GlobalLock(image), sizeof record);
  GlobalUnlock(image);
  return record;
}

// Fills the host's record with a pattern, so that a field the module leaves alone can be told from
// one it sets to zero.
DibHeadInfo unwritten_info() {
  DibHeadInfo info;
  std::memset(&info, 0xAB, sizeof info);
  return info;
}

Described describe(const EntryPoints& qx, uint16_t image, int16_t file) {
  Described d;
  d.info = unwritten_info();
  d.status = qx.build_dib_head(image, &d.info);
  // Record and position are taken before the status is looked at, because the failure tests
  // compare the record too.
  d.record = record_of(image);
  // Moving by 0 from the current position reports where the file stands without changing it.
  d.file_position = _llseek(file, 0, 1);
  if (d.status != ST_OK) return d;
  const uint16_t block = GlobalHandle(d.info.header);
  EXPECT_NE(QxTestBlockInfo(block, &d.flags, &d.size, &d.locks), 0);
  // The bytes are copied while the block is still locked; the unlock and free below end the
  // pointer's life.
  d.block.assign(static_cast<uint8_t*>(d.info.header),
                 static_cast<uint8_t*>(d.info.header) + d.size);
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), 0);
  return d;
}

// A bitmap file at `position` in a larger one, opened and handed to the module.
class OpenImage {
 public:
  // The filler puts bytes other than a bitmap header at the start of the file, so a read that
  // ignores `position` gets the wrong data. A constructor cannot use the ASSERT macros, so callers
  // check ok() before going on.
  OpenImage(const Bytes& bmp, int32_t position = 0) : path_("dib") {
    Bytes bytes(static_cast<size_t>(position), 0x5A);
    bytes.insert(bytes.end(), bmp.begin(), bmp.end());
    EXPECT_TRUE(write_file(path_.path, bytes));
    file_ = open_file(path_.path);
    status_ = qx().init_image(path_.path.c_str(), &image_, file_, position, 0);
  }
  ~OpenImage() {
    // Only an accepted image has a handle to close. This runs before the members are destroyed, so
    // the image is closed while path_ still exists.
    if (status_ == ST_OK) qx().close_image(image_);
  }
  // A copy would close the same image a second time.
  OpenImage(const OpenImage&) = delete;
  OpenImage& operator=(const OpenImage&) = delete;

  static const EntryPoints& qx() { return module_entry_points(); }
  bool ok() const { return status_ == ST_OK; }
  uint16_t image() const { return image_; }
  int16_t file() const { return file_; }
  // The leading :: reaches the free function, which this member's name would otherwise hide.
  Described describe() const { return ::describe(qx(), image_, file_); }

 private:
  TempPath path_;
  int16_t file_ = -1;
  uint16_t image_ = 0;
  uint16_t status_ = 0;
};

// Builds a full colour table, 256 entries at 8 bits and none above 8. The 64 pixel bytes do not
// depend on the size, as no test here reads rows.
BmpRecipe info_recipe(int32_t width, int32_t height, uint16_t bit_count, uint32_t compression = 0) {
  BmpRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.bit_count = bit_count;
  recipe.compression = compression;
  const uint32_t colours = bit_count <= 8 ? 1u << bit_count : 0;
  recipe.palette = make_palette(colours, 4);
  recipe.pixels = Bytes(64, 0x3C);
  return recipe;
}

// The number of triples is given and not worked out from the bit count, so that a table can be too
// short, such as 252 colours at 8 bits.
BmpRecipe core_recipe(uint16_t width, uint16_t height, uint16_t bit_count, uint32_t triples) {
  BmpRecipe recipe;
  recipe.header_size = 12;
  recipe.width = width;
  recipe.height = height;
  recipe.bit_count = bit_count;
  recipe.palette = make_palette(triples, 3);
  recipe.pixels = Bytes(64, 0xC3);
  return recipe;
}

// The recipe is taken by value, so these helpers change a copy and can be nested inside one table
// line.
BmpRecipe with_off_bits(BmpRecipe recipe, uint32_t off_bits) {
  recipe.off_bits = off_bits;
  return recipe;
}

// With no pixel bytes the file ends right after the palette, which lets a read run into the end of
// the file.
BmpRecipe without_pixels(BmpRecipe recipe) {
  recipe.pixels.clear();
  return recipe;
}

BmpRecipe with_planes(BmpRecipe recipe, uint16_t planes) {
  recipe.planes = planes;
  return recipe;
}

BmpRecipe with_gap(BmpRecipe recipe, size_t bytes) {
  recipe.gap = Bytes(bytes, 0x99);
  return recipe;
}

// The last three fields are what the image record should hold after the call. They are 16-bit like
// the record's own, so larger values are listed already cut.
struct DibCase {
  const char* what;
  BmpRecipe recipe;
  int32_t position;
  int32_t width;
  int32_t height;
  uint16_t row_length;
  uint16_t row_count;
  uint16_t compression;
};

// Row lengths are rounded up to four bytes: 101 pixels at 24 bits take 303 bytes, stored as 304.
// At width -127 and 1 bit, (-127 + 31) / 32 is -3, times 4 is -12, which reads as 65524 in 16
// bits. Row counts keep their low 16 bits: 65541 becomes 5 and -64 becomes 65472. In the
// conversions the block sets the limit: bfOffBits 794 gives 1064 bytes, exactly 40 + 4 * 256,
// while 26 gives 296 bytes, room for 64 entries.
const DibCase kCases[] = {
    {"40: 8 bits, RLE8", info_recipe(13, 5, 8, 1), 0, 13, 5, 16, 5, 1},
    {"40: 4 bits, RLE4", info_recipe(3, 2, 4, 2), 0, 3, 2, 4, 2, 2},
    {"40: width 1 at 1 bit", info_recipe(1, 1, 1), 0, 1, 1, 4, 1, 0},
    {"40: width 100 at 24 bits", info_recipe(100, 3, 24), 0, 100, 3, 300, 3, 0},
    {"40: width 101 at 24 bits", info_recipe(101, 3, 24), 0, 101, 3, 304, 3, 0},
    {"40: width 3 at 16 bits", info_recipe(3, 1, 16), 0, 3, 1, 8, 1, 0},
    {"40: width 7 at 32 bits", info_recipe(7, 1, 32), 0, 7, 1, 28, 1, 0},
    {"40: height 65541 keeps 5 rows", info_recipe(4, 65541, 8), 0, 4, 65541, 4, 5, 0},
    {"40: height -64", info_recipe(4, -64, 8), 0, 4, -64, 4, 65472, 0},
    {"40: compression 0x10003 keeps 16 bits", info_recipe(4, 1, 8, 0x10003), 0, 4, 1, 4, 1, 3},
    {"40: width -127 at 1 bit", info_recipe(-127, 2, 1), 0, -127, 2, 65524, 2, 0},
    {"40: width 0x7FFFFFFF at 32 bits wraps", info_recipe(0x7FFFFFFF, 1, 32), 0, 0x7FFFFFFF, 1, 0,
     1, 0},
    {"40: a gap before the pixels", with_gap(info_recipe(5, 2, 8), 10), 0, 5, 2, 8, 2, 0},
    {"40: at position 77 of its file", info_recipe(9, 4, 4), 77, 9, 4, 8, 4, 0},
    {"12: 1 bit", core_recipe(17, 3, 1, 2), 0, 17, 3, 4, 3, 0},
    {"12: 4 bits, bcPlanes 3", with_planes(core_recipe(9, 3, 4, 16), 3), 0, 9, 3, 8, 3, 0},
    {"12: 8 bits, bfOffBits 794 fills the block", core_recipe(5, 2, 8, 256), 0, 5, 2, 8, 2, 0},
    {"12: 24 bits converts nothing", core_recipe(5, 2, 24, 0), 0, 5, 2, 16, 2, 0},
    {"12: 2 bits converts 2", core_recipe(5, 2, 2, 4), 0, 5, 2, 4, 2, 0},
    {"12: 16 bits converts 2", core_recipe(5, 2, 16, 2), 0, 5, 2, 12, 2, 0},
    {"12: 32 bits converts 2", core_recipe(5, 2, 32, 2), 0, 5, 2, 20, 2, 0},
    {"12: bcWidth 40000, bcHeight 50000 widen unsigned", core_recipe(40000, 50000, 8, 256), 0,
     40000, 50000, 40000, 50000, 0},
    {"12: at position 3 of its file", core_recipe(6, 2, 4, 16), 3, 6, 2, 4, 2, 0},
    // bfOffBits that do not fit the headers: the read and the conversion
    // are cut to the block.
    {"40: bfOffBits 0", with_off_bits(info_recipe(6, 2, 8), 0), 0, 6, 2, 8, 2, 0},
    {"40: bfOffBits 13", with_off_bits(info_recipe(6, 2, 8), 13), 0, 6, 2, 8, 2, 0},
    {"40: bfOffBits 30 reads part of the header", with_off_bits(info_recipe(6, 2, 8), 30), 0, 6, 2,
     8, 2, 0},
    {"40: bfOffBits 65536 + 70 reads 56 bytes", with_off_bits(info_recipe(6, 2, 4), 65536 + 70), 0,
     6, 2, 4, 2, 0},
    {"12: 8 bits, bfOffBits 782 converts 253", with_off_bits(core_recipe(6, 2, 8, 252), 782), 0, 6,
     2, 8, 2, 0},
    {"12: 8 bits, bfOffBits 26 converts 64 zeros", with_off_bits(core_recipe(6, 2, 8, 0), 26), 0, 6,
     2, 8, 2, 0},
    {"12: 8 bits, bfOffBits 5", with_off_bits(core_recipe(6, 2, 8, 256), 5), 0, 6, 2, 8, 2, 0},
    {"12: 8 bits, file ends in the palette",
     without_pixels(with_off_bits(core_recipe(6, 2, 8, 100), 794)), 0, 6, 2, 8, 2, 0},
};

// Names the case in test listings.
void PrintTo(const DibCase& c, std::ostream* out) { *out << c.what; }

class DibHead : public ::testing::TestWithParam<DibCase> {};

TEST_P(DibHead, BlockAndRecordFollowTheFile) {
  const DibCase& c = GetParam();
  const Bytes bmp = build_bmp(c.recipe);
  const OpenImage image(bmp, c.position);
  ASSERT_TRUE(image.ok());
  const Described d = image.describe();
  ASSERT_EQ(d.status, ST_OK);

  // Taken from the built file and not from the recipe, because most recipes leave the offset for
  // build_bmp to work out.
  const uint32_t off_bits = read_u32le(&bmp[file_header::kOffBits]);
  EXPECT_EQ(d.flags, kPrivateFlags);
  // A full 8-bit table puts the pixels at 14 + 40 + 1024 = 1078, so that block has 1348 bytes.
  EXPECT_EQ(d.size, off_bits + 270);
  EXPECT_EQ(d.locks, 1u) << "handed over locked";
  EXPECT_EQ(d.block, expected_block(bmp));
  // These three hold for both header kinds and for run-length files: the host is always told of an
  // uncompressed 40-byte header, while the record keeps the real compression.
  EXPECT_EQ(read_u32le(&d.block[info_header::kHeaderSize]), 40u);
  EXPECT_EQ(read_u32le(&d.block[info_header::kCompression]), 0u);
  EXPECT_EQ(read_u32le(&d.block[info_header::kSizeImage]), 0u);

  // The pattern from unwritten_info must survive in this field, whereas the reserved one below
  // must be set to 0.
  EXPECT_EQ(uint32_t{d.info.host_data}, 0xABABABABu) << "the host's own";
  EXPECT_EQ(uint16_t{d.info.reserved}, 0);
  EXPECT_EQ(int32_t{d.info.width}, c.width);
  EXPECT_EQ(int32_t{d.info.height}, c.height);
  EXPECT_EQ(uint16_t{d.record.row_length}, c.row_length);
  EXPECT_EQ(uint16_t{d.record.row_count}, c.row_count);
  EXPECT_EQ(uint16_t{d.record.compression}, c.compression);

  // The read leaves the file where it stopped: at the pixel data when it
  // got every byte asked for.
  EXPECT_EQ(d.file_position, c.position + 14 + static_cast<int32_t>(expected_read(bmp)));
}

INSTANTIATE_TEST_SUITE_P(Headers, DibHead, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DibCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // case's index is used; PrintTo supplies the description.
                           return "case" + std::to_string(info.index);
                         });

// The conversion spelt out byte for byte, apart from the table's rule.
TEST(DibHeadLiteral, TwelveByteHeaderBecomesTheFortyByteForm) {
  // Width and height have two different bytes each, so a swapped byte order would show. The plane
  // count 9 must come out as 1.
  BmpRecipe recipe;
  recipe.header_size = 12;
  recipe.width = 0x0102;
  recipe.height = 0x0304;
  recipe.planes = 9;
  recipe.bit_count = 1;
  recipe.palette = {1, 2, 3, 4, 5, 6};
  recipe.pixels = {0xF0, 0, 0, 0};
  const OpenImage image(build_bmp(recipe));
  ASSERT_TRUE(image.ok());
  const Described d = image.describe();
  ASSERT_EQ(d.status, ST_OK);
  // The pixels start at 14 + 12 + 6 = 32: file header, core header and two triples.
  ASSERT_EQ(d.block.size(), 32u + 270u);
  const Bytes header = {40, 0, 0, 0, 2, 1, 0, 0, 4, 3, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0,
                        0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(d.block.begin(), d.block.begin() + 40), header);
  // Each triple gains a zero fourth byte, and everything after the two entries must stay zero.
  EXPECT_EQ(Bytes(d.block.begin() + 40, d.block.begin() + 48), (Bytes{1, 2, 3, 0, 4, 5, 6, 0}));
  EXPECT_TRUE(std::all_of(d.block.begin() + 48, d.block.end(), [](uint8_t b) { return b == 0; }));
}

TEST(DibHeadLiteral, PalEightOsTwoShortPaletteStopsAtTheBlock) {
  // 252 triples and bfOffBits 782: a block of 1052 bytes holds 253 RGBQUADs,
  // the last from triple bytes the read did not reach.
  const OpenImage image(build_bmp(with_off_bits(core_recipe(127, 64, 8, 252), 782)));
  ASSERT_TRUE(image.ok());
  const Described d = image.describe();
  ASSERT_EQ(d.status, ST_OK);
  ASSERT_EQ(d.size, 1052u);
  // Repeats make_palette's colours by hand. The third byte wraps at 256: entry 40 gives 280,
  // stored as 24.
  for (uint32_t k = 0; k < 252; ++k) {
    const Bytes quad(d.block.begin() + 40 + 4 * k, d.block.begin() + 44 + 4 * k);
    ASSERT_EQ(quad, (Bytes{static_cast<uint8_t>(k), static_cast<uint8_t>(255 - k),
                           static_cast<uint8_t>(k * 7), 0}))
        << "entry " << k;
  }
  // These four bytes are entry 252, the last that fits: 40 + 4 * 252 = 1048.
  EXPECT_EQ(Bytes(d.block.begin() + 1048, d.block.end()), (Bytes{0, 0, 0, 0}));
}

// ---- Calls around the table -----------------------------------------------

TEST(DibHeadCalls, TwoCallsGiveTwoBlocksWithEqualContents) {
  const OpenImage image(build_bmp(info_recipe(8, 3, 8, 1)));
  ASSERT_TRUE(image.ok());
  const uint32_t live_before = QxTestLiveBlocks();
  DibHeadInfo first{}, second{};
  ASSERT_EQ(OpenImage::qx().build_dib_head(image.image(), &first), ST_OK);
  ASSERT_EQ(OpenImage::qx().build_dib_head(image.image(), &second), ST_OK);
  // Each call allocates a block of its own, and the module keeps no other block from either.
  EXPECT_EQ(QxTestLiveBlocks(), live_before + 2);
  const uint16_t a = GlobalHandle(first.header), b = GlobalHandle(second.header);
  EXPECT_NE(a, b);
  uint32_t size = 0;
  // Only the size is wanted, so the other results are passed as null.
  QxTestBlockInfo(a, nullptr, &size, nullptr);
  EXPECT_EQ(std::memcmp(first.header, second.header, size), 0);
  for (uint16_t block : {a, b}) {
    GlobalUnlock(block);
    EXPECT_EQ(GlobalFree(block), 0);
  }
}

TEST(DibHeadCalls, AfterCloseKeepTheHeaderIsZero) {
  const OpenImage image(build_bmp(info_recipe(8, 3, 8, 1)));
  ASSERT_TRUE(image.ok());
  // Shows that the record did hold a compression before the close, so the zero checked at the end
  // means something.
  ASSERT_EQ(uint16_t{image.describe().record.compression}, 1);
  ASSERT_EQ(OpenImage::qx().close_keep(image.image()), ST_OK);
  const Described d = image.describe();
  ASSERT_EQ(d.status, ST_OK);
  // Even the header size, 40 in any other block, is zero here. The handle itself stays valid after
  // close_keep, so the call still succeeds and the destructor can close the image.
  EXPECT_TRUE(std::all_of(d.block.begin(), d.block.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(int32_t{d.info.width}, 0);
  EXPECT_EQ(int32_t{d.info.height}, 0);
  EXPECT_EQ(uint16_t{d.record.row_count}, 0);
  EXPECT_EQ(uint16_t{d.record.row_length}, 0);
  EXPECT_EQ(uint16_t{d.record.compression}, 0);
}

TEST(DibHeadCalls, NoMemoryLeavesHostAndRecordAlone) {
  const EntryPoints& qx = OpenImage::qx();
  struct Case {
    const char* what;
    // Empty leaves the offset to build_bmp, so that in the first case only the forced allocation
    // failure can stop the call.
    std::optional<uint32_t> off_bits;
    uint32_t fail_alloc;
  };
  // The second offset is 2^32 - 270, so a 32-bit sum would be 0; the third would wrap to 269. Both
  // must be refused and not turned into a tiny block. The last one is within the limit itself and
  // passes it only with the 270 added.
  const Case cases[] = {
      {"the allocation fails", std::nullopt, 1},
      {"bfOffBits + 270 is 2^32", 0xFFFFFEF2u, 0},
      {"bfOffBits + 270 passes 2^32", 0xFFFFFFFFu, 0},
      {"over the platform's limit", QX_GLOBAL_MAX_BYTES, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BmpRecipe recipe = info_recipe(8, 3, 8, 2);
    recipe.off_bits = c.off_bits;
    const OpenImage image(build_bmp(recipe));
    ASSERT_TRUE(image.ok());
    // Also runs for the offsets that cannot succeed; the record is then simply what it was before,
    // and the comparison below holds in both situations.
    const Described before = image.describe();
    ASSERT_EQ(qx.close_image(0), ST_BAD_HANDLE);
    const uint32_t live_before = QxTestLiveBlocks();

    // Set only now, because opening the image and the first describe need their allocations to
    // work. It is cleared straight after the call so that later allocations are unaffected.
    QxTestFailAlloc(c.fail_alloc);
    const Described d = image.describe();
    QxTestFailAlloc(0);
    EXPECT_EQ(d.status, ST_NO_MEMORY);
    EXPECT_EQ(last_message(qx), "Unable to allocate memory for image.");
    EXPECT_EQ(QxTestLiveBlocks(), live_before);
    // The whole record is compared, so a failed call may not write even the reserved field or a
    // null header.
    const DibHeadInfo untouched = unwritten_info();
    EXPECT_EQ(std::memcmp(&d.info, &untouched, sizeof untouched), 0);
    EXPECT_EQ(std::memcmp(&d.record, &before.record, sizeof before.record), 0)
        << "the record keeps what the call before wrote";
    // The failing path must have given back its lock on the image as well.
    uint32_t locks = 0;
    QxTestBlockInfo(image.image(), nullptr, nullptr, &locks);
    EXPECT_EQ(locks, 0u);
  }
}

}  // namespace
