// open, close_keep and set_row through the loaded module: where they leave
// the image's file, what they do to the read-ahead buffer, and that every
// return leaves the record unlocked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "image/image.h"
#include "module/state.h"
#include "rows/rows.h"
#include "tests/rows_fixtures.h"

namespace qx::rowstest {
namespace {

// Three stored rows of RLE8: 05 05 / 01 02 03 / 09, sixteen bytes in all.
const char kThreeRows[] = "02 05 00 00  00 03 01 02 03 00 00 00  01 09 00 01";

BmpRecipe three_row_rle8() { return indexed_recipe(3, 3, 1, hex(kThreeRows)); }

// The next run-length row the module delivers for `img`, decoded into EE.
std::string next_row(const ModuleImage& img) {
  GuardedBuffer row(4, 0xEE);
  EXPECT_EQ(img.read(row.data(), 1, 4, 0, nullptr), ST_OK);
  EXPECT_TRUE(row.fences_intact());
  return to_hex(row.contents());
}

class UncompressedPositioning : public testing::Test {
 protected:
  // 300 rows of 1000 bytes, the bitmap 37 bytes into its file.
  ModuleImage img{indexed_recipe(1000, 300, 0, known_rows(300, 1000)), 37};
  int32_t stored_row(int32_t s) const { return img.pixel_start() + s * 1000; }
};

TEST_F(UncompressedPositioning, OpenSeeksToTheTopRow) {
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.build(), ST_OK);
  EXPECT_EQ(img.open(), ST_OK);
  EXPECT_EQ(img.position(), stored_row(299));
  EXPECT_EQ(img.locks(), 0);
}

TEST_F(UncompressedPositioning, SetRowCountsFromTheTopWithOneSeek) {
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.build(), ST_OK);
  const uint32_t reads = img.reads();
  for (const auto& [row, stored] : {std::pair{0, 299}, {100, 199}, {299, 0}, {1, 298}}) {
    EXPECT_EQ(img.set_row(static_cast<uint16_t>(row)), ST_OK);
    EXPECT_EQ(img.position(), stored_row(stored)) << "row " << row;
    EXPECT_EQ(img.locks(), 0);
  }
  EXPECT_EQ(img.reads(), reads);
}

TEST_F(UncompressedPositioning, BeforeTheHeaderIsBuiltEverySeekGoesToThePixelData) {
  ASSERT_TRUE(img.ok());
  for (const uint16_t row : {0, 1, 7, 299}) {
    _llseek(img.file(), 5, 0);
    EXPECT_EQ(img.set_row(row), ST_OK);
    EXPECT_EQ(img.position(), img.pixel_start()) << "row " << row;
  }
  _llseek(img.file(), 5, 0);
  EXPECT_EQ(img.open(), ST_OK);
  EXPECT_EQ(img.position(), img.pixel_start());
  EXPECT_EQ(img.locks(), 0);
}

TEST(Positioning, RowCountsFrom32768UpCountUnsigned) {
  for (const int32_t height : {32767, 32768, 40000, 65535}) {
    // Four bytes a row.
    ModuleImage img(indexed_recipe(4, height, 0, Bytes(size_t(height) * 4, 0x11)));
    ASSERT_TRUE(img.ok());
    ASSERT_EQ(img.build(), ST_OK);
    EXPECT_EQ(img.open(), ST_OK);
    EXPECT_EQ(img.position(), img.pixel_start() + (height - 1) * 4) << height;
    EXPECT_EQ(img.set_row(1), ST_OK);
    EXPECT_EQ(img.position(), img.pixel_start() + (height - 2) * 4) << height;
    EXPECT_EQ(img.set_row(static_cast<uint16_t>(height - 1)), ST_OK);
    EXPECT_EQ(img.position(), img.pixel_start()) << height;
  }
}

// 65535 rows of 65532 bytes, the bitmap close to 2 GiB into a sparse file:
// the top row lies almost 2^32 bytes past the pixel data, and the sum wraps
// round in 32 bits to a place below the bitmap.
TEST(Positioning, PositionsWrapRoundIn32Bits) {
  const int32_t position = 2147000000;
  ModuleImage img(indexed_recipe(65532, 65535, 0, Bytes(16, 0x22)), position);
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.build(), ST_OK);
  const auto pixel_start = static_cast<uint32_t>(img.pixel_start());
  // Where stored row s begins, the sum wrapping round; a place past
  // INT32_MAX is none, and the file answers -1 until a good seek.
  const auto expected = [&](uint32_t stored) {
    const auto start = static_cast<int32_t>(pixel_start + stored * 65532u);
    return start < 0 ? -1 : start;
  };
  EXPECT_EQ(img.open(), ST_OK);
  EXPECT_EQ(img.position(), expected(65534));
  EXPECT_GT(img.position(), 0);
  EXPECT_LT(img.position(), position);
  for (const uint32_t stored : {2u, 7u, 8u, 32777u, 32778u, 40000u, 0u}) {
    EXPECT_EQ(img.set_row(static_cast<uint16_t>(65534 - stored)), ST_OK);
    EXPECT_EQ(img.position(), expected(stored)) << "stored row " << stored;
  }
  EXPECT_EQ(img.locks(), 0);
}

TEST(SetRow, RunLengthRowsCountFromTheBottom) {
  ModuleImage img(three_row_rle8());
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.build(), ST_OK);
  for (const auto& [row, expected] :
       {std::pair{2, "09 EE EE EE"}, {0, "05 05 EE EE"}, {1, "01 02 03 EE"}, {2, "09 EE EE EE"}}) {
    EXPECT_EQ(img.set_row(static_cast<uint16_t>(row)), ST_OK);
    EXPECT_EQ(img.locks(), 0);
    EXPECT_EQ(next_row(img), expected) << "row " << row;
  }
}

TEST(SetRow, RunLengthRowsAreDecodedWithTheImagesDecoder) {
  // As RLE8 the first row is 00 05 ... 00 / 00 00 and the second 01 09;
  // as RLE4 the absolute run is three bytes and a pad, so the first row
  // ends at 00 00 and the second is empty.
  const Bytes stream = hex("00 05 11 22 33 44 00 00  00 00  01 09 00 01");
  ModuleImage rle8(indexed_recipe(3, 3, 1, stream));
  ModuleImage rle4(indexed_recipe(8, 3, 2, stream));
  ASSERT_TRUE(rle8.ok() && rle4.ok());
  ASSERT_EQ(rle8.build(), ST_OK);
  ASSERT_EQ(rle4.build(), ST_OK);
  ASSERT_EQ(rle8.set_row(1), ST_OK);
  EXPECT_EQ(next_row(rle8), "09 EE EE EE");
  ASSERT_EQ(rle4.set_row(1), ST_OK);
  EXPECT_EQ(next_row(rle4), "EE EE EE EE");
  EXPECT_EQ(next_row(rle4), "0E EE EE EE");
}

TEST(SetRow, RunLengthEmptiesTheBufferBeforeItDecodes) {
  ModuleImage img(three_row_rle8());
  ModuleImage other(indexed_recipe(3, 1, 1, hex("03 77 00 01")));
  ASSERT_TRUE(img.ok() && other.ok());
  ASSERT_EQ(img.build(), ST_OK);
  ASSERT_EQ(other.build(), ST_OK);
  ASSERT_EQ(img.set_row(0), ST_OK);
  EXPECT_EQ(next_row(img), "05 05 EE EE");
  // The buffer now holds the rest of the stream; set_row starts over.
  ASSERT_EQ(img.set_row(1), ST_OK);
  EXPECT_EQ(next_row(img), "01 02 03 EE");
  // The buffer holds another image's bytes; set_row reads its own.
  ASSERT_EQ(other.set_row(0), ST_OK);
  EXPECT_EQ(next_row(other), "77 77 77 EE");
  ASSERT_EQ(img.set_row(2), ST_OK);
  EXPECT_EQ(next_row(img), "09 EE EE EE");
}

TEST(Positioning, UncompressedSetRowLeavesTheBufferAndOpenEmptiesIt) {
  ModuleImage rle(three_row_rle8());
  ModuleImage plain(indexed_recipe(4, 5, 0, known_rows(5, 4)));
  ASSERT_TRUE(rle.ok() && plain.ok());
  ASSERT_EQ(rle.build(), ST_OK);
  ASSERT_EQ(plain.build(), ST_OK);
  ASSERT_EQ(rle.set_row(0), ST_OK);
  EXPECT_EQ(next_row(rle), "05 05 EE EE");
  const uint32_t reads = rle.reads();

  ASSERT_EQ(plain.set_row(2), ST_OK);
  EXPECT_EQ(next_row(rle), "01 02 03 EE");
  EXPECT_EQ(rle.reads(), reads) << "the row came from the buffer";

  // After open the next request refills from the run-length file, which
  // stands at its end: nothing comes.
  ASSERT_EQ(plain.open(), ST_OK);
  EXPECT_EQ(next_row(rle), "EE EE EE EE");
  EXPECT_EQ(rle.reads(), reads + 1);
}

TEST(SetRow, AWorkingRowBlockThatCannotBeHadFailsWithNothingDecoded) {
  ModuleImage img(three_row_rle8());
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.build(), ST_OK);
  ASSERT_EQ(img.set_row(0), ST_OK);
  EXPECT_EQ(next_row(img), "05 05 EE EE");
  _llseek(img.file(), 3, 0);
  const uint32_t reads = img.reads();
  const uint32_t blocks = QxTestLiveBlocks();

  QxTestFailAlloc(1);
  EXPECT_EQ(img.set_row(2), ST_BAD_HANDLE);
  QxTestFailAlloc(0);
  EXPECT_EQ(last_message(), "Invalid image handle.");
  EXPECT_EQ(img.locks(), 0);
  EXPECT_EQ(QxTestLiveBlocks(), blocks);
  EXPECT_EQ(img.reads(), reads);
  EXPECT_EQ(img.position(), img.pixel_start()) << "the seek comes before the block";
  // The buffer was not emptied: decoding goes on after the first row.
  EXPECT_EQ(next_row(img), "01 02 03 EE");
}

TEST(CloseKeep, ClosesTheFileOnceAndKeepsTheRecord) {
  ModuleImage img(indexed_recipe(4, 5, 0, known_rows(5, 4)));
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.build(), ST_OK);
  const RecordFields before = img.record();
  const uint32_t files = QxTestOpenFiles();

  EXPECT_EQ(img.close_keep(), ST_OK);
  EXPECT_EQ(QxTestOpenFiles(), files - 1);
  EXPECT_EQ(_llseek(img.file(), 0, 1), -1) << "the handle given to init_image is closed";
  EXPECT_EQ(img.record().file_handle, -1);
  EXPECT_EQ(img.locks(), 0);

  EXPECT_EQ(img.close_keep(), ST_OK);
  EXPECT_EQ(QxTestOpenFiles(), files - 1);
  EXPECT_EQ(img.locks(), 0);

  const RecordFields after = img.record();
  EXPECT_EQ(after.name_block, before.name_block);
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.row_count, before.row_count);
  EXPECT_EQ(after.row_length, before.row_length);
  EXPECT_EQ(after.compression, before.compression);
}

TEST(Open, LeavesAnOpenFileAsItIs) {
  ModuleImage img(indexed_recipe(4, 5, 0, known_rows(5, 4)));
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.build(), ST_OK);
  const uint32_t files = QxTestOpenFiles();
  EXPECT_EQ(img.open(), ST_OK);
  EXPECT_EQ(img.open(), ST_OK);
  EXPECT_EQ(img.record().file_handle, img.file());
  EXPECT_EQ(QxTestOpenFiles(), files);
}

TEST(Open, ReopensByNameAfterCloseKeep) {
  ModuleImage img(indexed_recipe(4, 5, 0, known_rows(5, 4)), 9);
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.build(), ST_OK);
  ASSERT_EQ(img.close_keep(), ST_OK);
  const uint32_t files = QxTestOpenFiles();

  EXPECT_EQ(img.open(), ST_OK);
  EXPECT_EQ(QxTestOpenFiles(), files + 1);
  EXPECT_GT(img.record().file_handle, 0);
  EXPECT_EQ(img.position(), img.pixel_start() + 4 * 4);
  EXPECT_EQ(img.locks(), 0);
  GuardedBuffer row(4, 0xEE);
  EXPECT_EQ(img.read(row.data(), 1, 4, 0, nullptr), ST_OK);
  const Bytes stored = known_rows(5, 4);
  EXPECT_EQ(row.contents(), Bytes(stored.begin() + 16, stored.end())) << "the top row";
}

TEST(Open, AFailedReopenIsTriedAgainOnTheNextOpen) {
  ModuleImage img(indexed_recipe(4, 5, 0, known_rows(5, 4)));
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img.build(), ST_OK);
  ASSERT_EQ(img.close_keep(), ST_OK);
  const std::string away = img.path() + ".away";
  ASSERT_EQ(std::rename(img.path().c_str(), away.c_str()), 0);
  const uint32_t files = QxTestOpenFiles();

  EXPECT_EQ(img.open(), ST_OPEN_FAILED);
  EXPECT_EQ(last_message(), "Cannot open file.");
  EXPECT_EQ(img.record().file_handle, -1);
  EXPECT_EQ(img.locks(), 0);
  EXPECT_EQ(QxTestOpenFiles(), files);

  ASSERT_EQ(std::rename(away.c_str(), img.path().c_str()), 0);
  EXPECT_EQ(img.open(), ST_OK);
  EXPECT_EQ(QxTestOpenFiles(), files + 1);
  EXPECT_EQ(img.position(), img.pixel_start() + 4 * 4);
  EXPECT_EQ(img.locks(), 0);
}

// Handles that name no live image record: each call fails alike and
// touches nothing.
TEST(Positioning, HandlesThatNameNoImageFail) {
  const testkit::EntryPoints& qx = testkit::module_entry_points();
  ModuleImage img(indexed_recipe(4, 5, 0, known_rows(5, 4)));
  ASSERT_TRUE(img.ok());
  uint16_t name_block = 0;
  ASSERT_EQ(qx.img_name(img.image(), &name_block), ST_OK);
  const uint16_t host_block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 32);
  ASSERT_NE(host_block, 0);
  uint16_t closed = 0;
  {
    ModuleImage gone(indexed_recipe(4, 5, 0, known_rows(5, 4)));
    ASSERT_TRUE(gone.ok());
    closed = gone.image();
  }
  for (const uint16_t handle : {uint16_t{0}, uint16_t{0xFFFF}, name_block, host_block, closed}) {
    EXPECT_EQ(qx.open(handle, 0), ST_BAD_HANDLE) << handle;
    EXPECT_EQ(last_message(), "Invalid image handle.");
    EXPECT_EQ(qx.close_keep(handle), ST_BAD_HANDLE) << handle;
    EXPECT_EQ(qx.set_row(handle, 0), ST_BAD_HANDLE) << handle;
  }
  EXPECT_EQ(lock_count(host_block), 0);
  EXPECT_EQ(lock_count(name_block), 0);
  EXPECT_EQ(img.set_row(0), ST_OK) << "the image itself still works";
  GlobalFree(host_block);
}

// The module's internals, where the buffer's read position shows how much
// of the stream set_row consumed.
class SetRowConsumption : public testing::Test {
 protected:
  uint16_t take(const BmpRecipe& recipe) {
    const Bytes file = testkit::build_bmp(recipe);
    EXPECT_TRUE(testkit::write_file(path_.path, file));
    OFSTRUCT of;
    const int16_t fh = OpenFile(path_.path.c_str(), &of, OF_READ);
    EXPECT_GT(fh, 0);
    EXPECT_EQ(image::init_image(path_.path.c_str(), &image_, fh, 0, 0), ST_OK);
    DibHeadInfo info{};
    EXPECT_EQ(image::buildDIBhead(image_, &info), ST_OK);
    free_dib_header(info.header);
    return image_;
  }
  ~SetRowConsumption() override { image::close_image(image_); }

  testkit::TempPath path_{"set-row"};
  uint16_t image_ = 0;
};

TEST_F(SetRowConsumption, TheThreeRowExampleConsumesTwelveBytesForRowTwo) {
  const uint16_t image = take(three_row_rle8());
  ASSERT_EQ(rows::set_row(image, 2), ST_OK);
  EXPECT_EQ(module::state.read_ahead.fill, 16);
  EXPECT_EQ(module::state.read_ahead.position, 12);
  ASSERT_EQ(rows::set_row(image, 0), ST_OK);
  EXPECT_EQ(module::state.read_ahead.position, module::kReadAheadSize) << "empty, nothing decoded";
}

TEST_F(SetRowConsumption, CompressionOneTakesRle8AndEveryOtherRle4) {
  // RLE8 rows end after 10 and 14 bytes, RLE4 rows after 8 and 10.
  const Bytes stream = hex("00 05 11 22 33 44 00 00  00 00  01 09 00 01");
  struct Case {
    uint32_t compression;
    uint16_t row;
    int16_t consumed;
  };
  for (const Case c : {Case{1, 1, 10}, Case{1, 2, 14}, Case{2, 1, 8}, Case{2, 2, 10},
                       Case{3, 2, 10}, Case{7, 1, 8}}) {
    BmpRecipe recipe = indexed_recipe(8, 3, c.compression, stream);
    recipe.bit_count = c.compression == 1 ? 8 : 4;
    const uint16_t image = take(recipe);
    ASSERT_EQ(rows::set_row(image, c.row), ST_OK);
    EXPECT_EQ(module::state.read_ahead.position, c.consumed)
        << "compression " << c.compression << " row " << c.row;
    image::close_image(image);
    image_ = 0;
  }
}

}  // namespace
}  // namespace qx::rowstest
