// read_rows through the loaded module: which bytes land in which slot, where
// the file stands afterwards, what the progress record counts, and that
// nothing outside the host's buffer, the record and the working row block
// is ever touched, even by a callback that calls back into the module.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/rows_fixtures.h"

namespace qx::rowstest {
namespace {

// A fixture that is not ok() is handed back without its header built, so a caller asserts ok()
// before it uses the image. The build is checked with EXPECT because the ASSERT macros return
// without a value and cannot stand in a function that returns one.
std::unique_ptr<ModuleImage> built(const BmpRecipe& recipe, int32_t position = 0) {
  auto img = std::make_unique<ModuleImage>(recipe, position);
  if (img->ok()) {
    EXPECT_EQ(img->build(), ST_OK);
  }
  return img;
}

// An 8-bit uncompressed picture: `rows` stored rows of `row_length` bytes.
BmpRecipe plain_recipe(uint32_t rows, uint32_t row_length) {
  // At 8 bits a pixel is one byte, so the width can be given as the row length. That holds just
  // for multiples of 4, as BMP pads stored rows to 4 bytes: a `row_length` of 10 would be stored
  // as 12 and the rows would no longer match.
  return indexed_recipe(static_cast<int32_t>(row_length), static_cast<int32_t>(rows), 0,
                        known_rows(rows, row_length));
}

// `count` bytes of `file` from `from` on; bytes that lie outside it are
// `fill`, as a read past the end leaves the destination.
Bytes file_bytes(const Bytes& file, int64_t from, size_t count, uint8_t fill) {
  // Filling first and copying what exists afterwards mirrors a guarded buffer that a short read
  // leaves partly untouched, so `fill` has to be the byte the compared buffer was filled with.
  Bytes out(count, fill);
  for (size_t i = 0; i < count; ++i) {
    const int64_t at = from + static_cast<int64_t>(i);
    if (at >= 0 && at < static_cast<int64_t>(file.size())) out[i] = file[static_cast<size_t>(at)];
  }
  return out;
}

// The first `count` bytes of `bytes`.
Bytes head(const Bytes& bytes, size_t count) {
  // `count` must not exceed the size of `bytes`; nothing here cuts it down.
  return Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(count));
}

// Stored rows count from the bottom of the picture, the order of the pixel data. In an
// uncompressed picture of 8 rows, set_row(2) counts from the top and so stands at stored row 8 - 1
// - 2 = 5.
Bytes stored_row(uint32_t s, uint32_t row_length) {
  Bytes out(row_length);
  for (uint32_t i = 0; i < row_length; ++i) out[i] = stored_byte(s, i);
  return out;
}

// Every exit unlocks the record and frees what the call took.
void expect_released(const ModuleImage& img, uint32_t blocks) {
  // `blocks` is the count the test took after building the image and before the read, so a working
  // row block still held shows as one more.
  EXPECT_EQ(img.locks(), 0);
  EXPECT_EQ(QxTestLiveBlocks(), blocks);
}

// RLE8, 8 pixels a row: a short first row, a longer second, a one-pixel
// third; rows that end early show what a working row block held before.
const char kShortRows[] = "02 11 00 00  05 22 00 00  01 33 00 01";

// The stream reads as two pixels of 11, five of 22 and one of 33; 00 00 ends a row and the last 00
// 01 ends the bitmap. `trailer` therefore lies behind the end mark, where a read of just the three
// rows does not get to.
BmpRecipe short_rows_rle8(const std::string& trailer = "") {
  return indexed_recipe(8, 3, 1, hex(std::string(kShortRows) + " " + trailer));
}

// ---- Whole-image read -----------------------------------------------------

struct ChunkCase {
  uint16_t rows;
  uint16_t row_length;
  // The size divided by 32000 and rounded up.
  uint32_t chunks;
};

TEST(WholeImage, ReadsAllStoredRowsIn32000ByteChunks) {
  // The sizes lie on both sides of a chunk's edge: 10 x 3200 is exactly 32000 and takes one read,
  // 3 x 10668 and 8001 x 4 are 32004 and take a second for the last 4 bytes, 20 x 3200 is 64000
  // and takes two. The last, 67200 bytes, no longer fits in 16 bits, so a size computed in 16 bits
  // would show.
  for (const ChunkCase c :
       {ChunkCase{10, 3200, 1}, ChunkCase{1, 4, 1}, ChunkCase{3, 10668, 2}, ChunkCase{8001, 4, 2},
        ChunkCase{20, 3200, 2}, ChunkCase{21, 3200, 3}}) {
    const auto img = built(plain_recipe(c.rows, c.row_length));
    ASSERT_TRUE(img->ok());
    const uint32_t size = uint32_t{c.rows} * c.row_length;
    // The read seeks by itself, wherever the file stood.
    _llseek(img->file(), 3, 0);
    // Building the header has read from the file too, so reads are compared as a difference from
    // here.
    const uint32_t reads = img->reads();
    alignas(8) ProgressRecord progress{};
    // Starting values other than 0 show that the read adds to `pending` and does not set it, and
    // that without a report `done` is left alone.
    progress.done = 7;
    progress.pending = 5;
    GuardedBuffer dest(size, 0xEE);
    EXPECT_EQ(img->read(dest.data(), c.rows, c.row_length, 0, &progress), ST_OK);
    EXPECT_EQ(dest.contents(), known_rows(c.rows, c.row_length)) << size;
    EXPECT_TRUE(dest.fences_intact());
    EXPECT_EQ(img->reads() - reads, c.chunks) << size;
    // A short last chunk counts as 32000 like the others.
    EXPECT_EQ(progress.pending, 5 + 32000 * static_cast<int32_t>(c.chunks)) << size;
    EXPECT_EQ(progress.done, 7);
    EXPECT_EQ(img->position(), img->pixel_start() + static_cast<int32_t>(size));
    EXPECT_EQ(img->locks(), 0);
  }
}

TEST(WholeImage, ReportsOncePerChunk) {
  const auto img = built(plain_recipe(21, 3200));
  ASSERT_TRUE(img->ok());
  // With an interval of 0 any counted byte is enough for a report, and the total is the picture's
  // real 67200 bytes. The three chunks count 96000 against it, yet the last report must still say
  // 100 percent.
  LoggedProgress progress(0, 21 * 3200);
  GuardedBuffer dest(21 * 3200, 0);
  EXPECT_EQ(img->read(dest.data(), 21, 3200, 0, &progress.record), ST_OK);
  ASSERT_EQ(progress.reports.size(), 3u);
  // Each report sees one chunk's 32000, not a running sum: a report that lets the read go on
  // starts `pending` over.
  for (const Report& r : progress.reports) EXPECT_EQ(r.pending, 32000);
  EXPECT_EQ(progress.reports[2].percent, 100);
}

// All rows of an uncompressed image, but not whole stored rows: slot k gets
// row_bytes bytes from start_byte of stored row k, even where that runs on
// into the next row or past the end of the file.
TEST(WholeImage, PartRowsComeFromEachStoredRow) {
  struct Case {
    uint16_t row_bytes;
    uint16_t start_byte;
  };
  const uint32_t rows = 5, row_length = 32;
  const BmpRecipe recipe = plain_recipe(rows, row_length);
  const Bytes file = testkit::build_bmp(recipe);
  // The pixel data is 160 bytes. With {32, 4} the length is that of a whole row but the start is
  // shifted, so slot 4 asks for bytes 132 to 163 and its last 4 stay EE. With {40, 0} slot 4 asks
  // for 128 to 167 and keeps 8. {28, 0}, {10, 7} and {1, 31} stay inside their rows.
  for (const Case c :
       {Case{32, 4}, Case{28, 0}, Case{10, 7}, Case{40, 0}, Case{20, 20}, Case{1, 31}}) {
    const auto img = built(recipe);
    ASSERT_TRUE(img->ok());
    const uint32_t reads = img->reads();
    alignas(8) ProgressRecord progress{};
    GuardedBuffer dest(rows * c.row_bytes, 0xEE);
    EXPECT_EQ(img->read(dest.data(), rows, c.row_bytes, c.start_byte, &progress), ST_OK);
    for (uint32_t k = 0; k < rows; ++k) {
      EXPECT_EQ(
          dest.slot(k, c.row_bytes),
          file_bytes(file, img->pixel_start() + k * row_length + c.start_byte, c.row_bytes, 0xEE))
          << "row_bytes " << c.row_bytes << " start_byte " << c.start_byte << " slot " << k;
    }
    EXPECT_TRUE(dest.fences_intact());
    // One read per slot, also for a slot that crosses into the next stored row.
    EXPECT_EQ(img->reads() - reads, rows);
    // Bytes asked for are counted, not bytes that arrived: {40, 0} counts 200, though the pixel
    // data holds 160.
    EXPECT_EQ(progress.pending, static_cast<int32_t>(rows * c.row_bytes));
    EXPECT_EQ(img->locks(), 0);
  }
}

// ---- Row-by-row read ------------------------------------------------------

TEST(RowByRow, FillsTheSlotsFromTheLastAndGoesDownThePicture) {
  const auto img = built(plain_recipe(8, 12));
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(2), ST_OK);  // stored row 5
  const uint32_t reads = img->reads();
  GuardedBuffer band(3 * 12, 0xEE);
  alignas(8) ProgressRecord progress{};
  // Three rows of eight are not the whole picture, so the rows are read one at a time: stored row
  // 5 goes to slot 2, row 4 to slot 1 and row 3 to slot 0. The band in memory thus keeps the
  // bottom-up order of the file.
  EXPECT_EQ(img->read(band.data(), 3, 12, 0, &progress), ST_OK);
  EXPECT_EQ(band.slot(2, 12), stored_row(5, 12));
  EXPECT_EQ(band.slot(1, 12), stored_row(4, 12));
  EXPECT_EQ(band.slot(0, 12), stored_row(3, 12));
  EXPECT_EQ(img->position(), img->pixel_start() + 2 * 12) << "at the row below the band";
  EXPECT_EQ(img->reads() - reads, 3u);
  EXPECT_EQ(progress.pending, 3 * 12);

  // The next band goes on down.
  GuardedBuffer next(2 * 12, 0xEE);
  // No set_row in between: the file position alone carries the place from one band to the next.
  // After rows 2 and 1 it stands at stored row 0, which is the start of the pixel data.
  EXPECT_EQ(img->read(next.data(), 2, 12, 0, &progress), ST_OK);
  EXPECT_EQ(next.slot(1, 12), stored_row(2, 12));
  EXPECT_EQ(next.slot(0, 12), stored_row(1, 12));
  EXPECT_EQ(img->position(), img->pixel_start());
  EXPECT_TRUE(band.fences_intact() && next.fences_intact());
  EXPECT_EQ(img->locks(), 0);
}

TEST(RowByRow, PartRowsComeFromStartByte) {
  struct Case {
    uint16_t row_bytes;
    uint16_t start_byte;
  };
  const uint32_t rows = 6, row_length = 32;
  const BmpRecipe recipe = plain_recipe(rows, row_length);
  const Bytes file = testkit::build_bmp(recipe);
  // Slot k belongs to stored row 2 + k. {16, 100} starts far outside its row: slot 0 begins at 64
  // + 100 = 164 and gets bytes of stored row 5, while slots 1 and 2 begin at 196 and 228, past the
  // 192 bytes of pixel data, and keep EE.
  for (const Case c :
       {Case{20, 10}, Case{32, 0}, Case{4, 28}, Case{8, 30}, Case{40, 0}, Case{16, 100}}) {
    const auto img = built(recipe);
    ASSERT_TRUE(img->ok());
    ASSERT_EQ(img->set_row(1), ST_OK);  // stored row 4
    GuardedBuffer band(3 * c.row_bytes, 0xEE);
    EXPECT_EQ(img->read(band.data(), 3, c.row_bytes, c.start_byte, nullptr), ST_OK);
    for (uint32_t k = 0; k < 3; ++k) {
      const int64_t row_start = img->pixel_start() + (2 + k) * row_length;
      EXPECT_EQ(band.slot(k, c.row_bytes),
                file_bytes(file, row_start + c.start_byte, c.row_bytes, 0xEE))
          << "row_bytes " << c.row_bytes << " start_byte " << c.start_byte << " slot " << k;
    }
    // The part asked for does not move the next band: after rows 4, 3 and 2 the file stands at the
    // start of stored row 1 for any `row_bytes` and `start_byte`, even where a slot's read ended
    // somewhere else.
    EXPECT_EQ(img->position(), img->pixel_start() + 1 * 32);
    EXPECT_TRUE(band.fences_intact());
  }
}

// A band that runs past the bottom: slots for rows that would begin before
// the pixel data keep what they held, and every row still counts.
TEST(RowByRow, RowsBelowThePictureAreNotRead) {
  struct Case {
    uint16_t set_row;
    uint16_t rows;
  };
  // The row counts stay below the picture's 6, since a request for all rows would take the
  // whole-image path. {4, 4} begins at stored row 1, so slots 3 and 2 get rows 1 and 0 and slots 1
  // and 0 are left alone. {6, 3} and {60000, 2} begin below the picture already and fill nothing.
  for (const Case c : {Case{4, 4}, Case{5, 3}, Case{6, 3}, Case{60000, 2}}) {
    const auto img = built(plain_recipe(6, 8));
    ASSERT_TRUE(img->ok());
    ASSERT_EQ(img->set_row(c.set_row), ST_OK);
    alignas(8) ProgressRecord progress{};
    GuardedBuffer band(c.rows * 8u, 0xEE);
    EXPECT_EQ(img->read(band.data(), c.rows, 8, 0, &progress), ST_OK);
    for (uint32_t k = 0; k < c.rows; ++k) {
      // Signed arithmetic, so that a row below the picture comes out negative: for {4, 4} and slot
      // 1 it is 6 - 4 - 1 - 2 = -1.
      const int32_t stored = 6 - c.set_row - 1 - static_cast<int32_t>(c.rows - 1 - k);
      EXPECT_EQ(band.slot(k, 8),
                stored >= 0 ? stored_row(static_cast<uint32_t>(stored), 8) : Bytes(8, 0xEE))
          << "set_row " << c.set_row << " slot " << k;
    }
    EXPECT_EQ(progress.pending, c.rows * 8);
    EXPECT_TRUE(band.fences_intact());
  }
}

TEST(RowByRow, AShortFileLeavesTheMissingBytesAlone) {
  // Six stored rows of 8 bytes, of which the file holds 20.
  BmpRecipe recipe = plain_recipe(6, 8);
  recipe.pixels.resize(20);
  const auto img = built(recipe);
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  GuardedBuffer band(5 * 8, 0xEE);
  alignas(8) ProgressRecord progress{};
  // Five of six rows, to stay on the row-by-row path. Stored rows 5, 4 and 3 begin at bytes 40, 32
  // and 24, past the 20 there are. Row 2 begins at 16 and gets 4 bytes, and row 1 is complete.
  EXPECT_EQ(img->read(band.data(), 5, 8, 0, &progress), ST_OK);
  for (uint32_t k = 2; k < 5; ++k) EXPECT_EQ(band.slot(k, 8), Bytes(8, 0xEE)) << k;
  EXPECT_EQ(to_hex(band.slot(1, 8)), to_hex(file_bytes(recipe.pixels, 16, 8, 0xEE)));
  EXPECT_EQ(band.slot(0, 8), stored_row(1, 8));
  EXPECT_EQ(progress.pending, 5 * 8);
}

TEST(WholeImage, AShortFileLeavesTheMissingBytesAlone) {
  BmpRecipe recipe = plain_recipe(5, 8);
  recipe.pixels.resize(20);
  const auto img = built(recipe);
  ASSERT_TRUE(img->ok());
  GuardedBuffer dest(5 * 8, 0xEE);
  alignas(8) ProgressRecord progress{};
  EXPECT_EQ(img->read(dest.data(), 5, 8, 0, &progress), ST_OK);
  EXPECT_EQ(dest.contents(), file_bytes(recipe.pixels, 0, 40, 0xEE));
  // The single chunk counts in full, though 20 bytes arrived.
  EXPECT_EQ(progress.pending, 32000);
}

// ---- Run-length read ------------------------------------------------------

TEST(RunLength, WholeRowsAreDecodedStraightIntoTheSlots) {
  // Unlike the uncompressed row-by-row read, a run-length read fills the slots upwards from slot
  // 0, since the stream can be decoded only in the order it is stored. Pixels a short row never
  // names keep the buffer's EE.
  const auto img = built(short_rows_rle8());
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  const uint32_t blocks = QxTestLiveBlocks();
  GuardedBuffer dest(3 * 8, 0xEE);
  alignas(8) ProgressRecord progress{};
  // start_byte plays no part when whole rows are asked for.
  EXPECT_EQ(img->read(dest.data(), 3, 8, 5, &progress), ST_OK);
  EXPECT_EQ(to_hex(dest.slot(0, 8)), "11 11 EE EE EE EE EE EE");
  EXPECT_EQ(to_hex(dest.slot(1, 8)), "22 22 22 22 22 EE EE EE");
  EXPECT_EQ(to_hex(dest.slot(2, 8)), "33 EE EE EE EE EE EE EE");
  // Whole slots are counted, 3 x 8, not the 2 + 5 + 1 pixels the stream names.
  EXPECT_EQ(progress.pending, 24);
  EXPECT_TRUE(dest.fences_intact());
  expect_released(*img, blocks);
}

// Part rows go through one zero-filled working row block per call, never
// cleared between rows: a row that ends early shows the rows before it.
TEST(RunLength, PartRowsShowWhatTheWorkingRowBlockHeld) {
  struct Case {
    uint16_t row_bytes;
    uint16_t start_byte;
    const char* slots[3];
  };
  // After the three rows the 8-byte block holds 11 11 and six 00, then five 22 and three 00, then
  // 33, four 22 and three 00. A slot gets the block's bytes from `start_byte` on, as many as the
  // row still has: {6, 4} copies 4 and leaves 2, {12, 2} copies 6 and leaves 6, and a start at 8
  // or beyond copies none.
  const Case cases[] = {
      {6, 1, {"11 00 00 00 00 00", "22 22 22 22 00 00", "22 22 22 22 00 00"}},
      {7, 0, {"11 11 00 00 00 00 00", "22 22 22 22 22 00 00", "33 22 22 22 22 00 00"}},
      // Past the row's end the slot keeps its own bytes.
      {10,
       0,
       {"11 11 00 00 00 00 00 00 EE EE", "22 22 22 22 22 00 00 00 EE EE",
        "33 22 22 22 22 00 00 00 EE EE"}},
      {6, 4, {"00 00 00 00 EE EE", "22 00 00 00 EE EE", "22 00 00 00 EE EE"}},
      {12,
       2,
       {"00 00 00 00 00 00 EE EE EE EE EE EE", "22 22 22 00 00 00 EE EE EE EE EE EE",
        "22 22 22 00 00 00 EE EE EE EE EE EE"}},
      {4, 8, {"EE EE EE EE", "EE EE EE EE", "EE EE EE EE"}},
      {4, 200, {"EE EE EE EE", "EE EE EE EE", "EE EE EE EE"}},
  };
  for (const Case& c : cases) {
    const auto img = built(short_rows_rle8());
    ASSERT_TRUE(img->ok());
    ASSERT_EQ(img->set_row(0), ST_OK);
    const uint32_t blocks = QxTestLiveBlocks();
    GuardedBuffer dest(3u * c.row_bytes, 0xEE);
    alignas(8) ProgressRecord progress{};
    EXPECT_EQ(img->read(dest.data(), 3, c.row_bytes, c.start_byte, &progress), ST_OK);
    for (uint32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(to_hex(dest.slot(k, c.row_bytes)), c.slots[k])
          << "row_bytes " << c.row_bytes << " start_byte " << c.start_byte << " slot " << k;
    }
    // A slot that receives nothing counts the same: {4, 200} still adds 12.
    EXPECT_EQ(progress.pending, 3 * c.row_bytes);
    EXPECT_TRUE(dest.fences_intact());
    expect_released(*img, blocks);
  }
}

TEST(RunLength, EachCallHasAFreshWorkingRowBlock) {
  const auto img = built(short_rows_rle8());
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  GuardedBuffer first(2 * 6, 0xEE);
  EXPECT_EQ(img->read(first.data(), 2, 6, 0, nullptr), ST_OK);
  EXPECT_EQ(to_hex(first.slot(1, 6)), "22 22 22 22 22 00");
  GuardedBuffer second(6, 0xEE);
  // The stream goes on with the third row, but its block is new. Had the first call's block lived
  // on, the slot would read 33 22 22 22 22 00.
  EXPECT_EQ(img->read(second.data(), 1, 6, 0, nullptr), ST_OK);
  EXPECT_EQ(to_hex(second.contents()), "33 00 00 00 00 00");
}

// For an uncompressed image this request, with the full row length and row count, is the one
// answered by copying stored bytes in chunks. Here that would deliver the encoded stream in place
// of pixels.
TEST(RunLength, ARequestForAllRowsIsDecodedNotCopied) {
  for (const uint32_t compression : {1u, 2u}) {
    const auto picture = testkit::make_picture(40, 12, compression == 1 ? 256 : 16, 9, false);
    const uint16_t bits = compression == 1 ? 8 : 4;
    BmpRecipe recipe = indexed_recipe(
        40, 12, compression,
        compression == 1 ? testkit::encode_rle8(picture) : testkit::encode_rle4(picture));
    const auto img = built(recipe);
    ASSERT_TRUE(img->ok());
    ASSERT_EQ(img->set_row(0), ST_OK);
    // 40 pixels take 40 bytes at 8 bits and 20 at 4 bits, both multiples of 4, so no pad bytes
    // enter the comparison.
    const auto row_length = static_cast<uint16_t>(testkit::row_length(40, bits));
    GuardedBuffer dest(12u * row_length, 0);
    EXPECT_EQ(img->read(dest.data(), 12, row_length, 0, nullptr), ST_OK);
    EXPECT_EQ(dest.contents(), testkit::pack_rows(picture, bits)) << compression;
  }
}

// Bands of one row each, up the whole picture, take the stream as one: the
// buffer is refilled once per 1024 bytes, never emptied between bands.
TEST(RunLength, BandsNeverEmptyTheBuffer) {
  const auto picture = testkit::make_picture(150, 40, 256, 4, false);
  const Bytes stream = testkit::encode_rle8(picture);
  // More than 3000 bytes need at least three refills, so the buffer runs out in the middle of the
  // picture and not just at its start.
  ASSERT_GT(stream.size(), 3000u);
  const auto img = built(indexed_recipe(150, 40, 1, stream));
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  const uint32_t reads = img->reads();
  for (uint32_t y = 0; y < 40; ++y) {
    // A row of 150 pixels is stored in 152 bytes. The buffer starts as 0 so that the two pad
    // bytes, which belong to no pixel, compare equal.
    GuardedBuffer row(152, 0);
    ASSERT_EQ(img->read(row.data(), 1, 152, 0, nullptr), ST_OK);
    ASSERT_EQ(row.contents(), testkit::pack_row(picture[y], 8)) << "row " << y;
  }
  // The stream's size divided by 1024 and rounded up: 3072 bytes make 3 reads, 3073 make 4. A
  // refill at the start of each band would make at least 40.
  EXPECT_EQ(img->reads() - reads, (stream.size() + 1023) / 1024);
}

// A band past the top decodes whatever follows the end of the bitmap, and
// nothing once the data has run out.
TEST(RunLength, RowsAboveThePictureComeFromWhatFollows) {
  const auto img = built(short_rows_rle8("05 77 00 00"));
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  GuardedBuffer dest(5 * 8, 0xEE);
  // Rows 0 to 2 are the bitmap. Row 3 is decoded from the trailer behind the end mark, and row 4
  // finds no data, so its slot keeps EE while the read still answers ST_OK.
  EXPECT_EQ(img->read(dest.data(), 5, 8, 0, nullptr), ST_OK);
  EXPECT_EQ(to_hex(dest.slot(2, 8)), "33 EE EE EE EE EE EE EE");
  EXPECT_EQ(to_hex(dest.slot(3, 8)), "77 77 77 77 77 EE EE EE");
  EXPECT_EQ(to_hex(dest.slot(4, 8)), "EE EE EE EE EE EE EE EE");
  EXPECT_TRUE(dest.fences_intact());
}

TEST(RunLength, AWorkingRowBlockThatCannotBeHadReadsNothing) {
  const auto img = built(short_rows_rle8());
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  const uint32_t reads = img->reads();
  const uint32_t blocks = QxTestLiveBlocks();
  // A report comes when `pending` exceeds the interval. With -1 even a count of 0 would do, so an
  // empty list of reports shows that the read never came to the point of reporting.
  LoggedProgress progress(-1);
  progress.record.pending = 3;
  GuardedBuffer dest(3 * 6, 0xEE);

  QxTestFailAlloc(1);
  // 6 bytes of an 8-byte row need the working row block, and a read that cannot get it fails
  // before it touches the file, the slots or the record. The status and message are those of a bad
  // handle, so a host cannot tell the two apart.
  EXPECT_EQ(img->read(dest.data(), 3, 6, 0, &progress.record), ST_BAD_HANDLE);
  QxTestFailAlloc(0);
  EXPECT_EQ(last_message(), "Invalid image handle.");
  EXPECT_EQ(dest.contents(), Bytes(18, 0xEE));
  EXPECT_EQ(img->reads(), reads);
  EXPECT_EQ(progress.record.pending, 3);
  EXPECT_TRUE(progress.reports.empty());
  expect_released(*img, blocks);

  // Nothing was consumed: the next call starts at the same row.
  GuardedBuffer row(8, 0xEE);
  EXPECT_EQ(img->read(row.data(), 1, 8, 0, nullptr), ST_OK);
  EXPECT_EQ(to_hex(row.contents()), "11 11 EE EE EE EE EE EE");
}

// ---- Requests that deliver nothing ----------------------------------------

TEST(ReadRows, NoRowsDeliverNothingAndReportNothing) {
  const auto plain = built(plain_recipe(4, 8));
  const auto rle = built(short_rows_rle8());
  ASSERT_TRUE(plain->ok() && rle->ok());
  ASSERT_EQ(plain->set_row(1), ST_OK);
  ASSERT_EQ(rle->set_row(0), ST_OK);
  const uint32_t blocks = QxTestLiveBlocks();
  // Both kinds of image with a whole and a part row length, so that the count of 0 meets each way
  // of reading rows. The plain picture has 4 rows, so 0 is not a request for all of them.
  for (const ModuleImage* img : {plain.get(), rle.get()}) {
    for (const uint16_t row_bytes : {8, 6}) {
      const int32_t position = img->position();
      const uint32_t reads = img->reads();
      LoggedProgress progress(-1);
      GuardedBuffer dest(8, 0xEE);
      EXPECT_EQ(img->read(dest.data(), 0, row_bytes, 0, &progress.record), ST_OK);
      EXPECT_EQ(dest.contents(), Bytes(8, 0xEE));
      EXPECT_TRUE(progress.reports.empty());
      EXPECT_EQ(progress.record.pending, 0);
      EXPECT_EQ(img->position(), position);
      EXPECT_EQ(img->reads(), reads);
      expect_released(*img, blocks);
    }
  }
  // A run-length read of part rows takes its working row block all the same.
  QxTestFailAlloc(1);
  EXPECT_EQ(rle->read(nullptr, 0, 6, 0, nullptr), ST_BAD_HANDLE);
  QxTestFailAlloc(0);
}

// With a height of 0 a request for 0 rows is a request for all rows, so it takes the whole-image
// path: that seeks first and then finds no chunk to read. In a picture that has rows, the same
// request leaves the position alone.
TEST(ReadRows, NoRowsOfAnEmptyPictureStillSeekToThePixelData) {
  const auto img = built(plain_recipe(0, 8));
  ASSERT_TRUE(img->ok());
  _llseek(img->file(), 2, 0);
  GuardedBuffer dest(8, 0xEE);
  EXPECT_EQ(img->read(dest.data(), 0, 8, 0, nullptr), ST_OK);
  EXPECT_EQ(img->position(), img->pixel_start());
  EXPECT_EQ(dest.contents(), Bytes(8, 0xEE));
}

TEST(ReadRows, CompressionThreeDeliversNothing) {
  const auto img = built(indexed_recipe(8, 4, 3, known_rows(4, 8)));
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->open(), ST_OK);
  // 2 rows are a band and 4 are the whole picture. Neither is read, so an unknown compression is
  // not mistaken for uncompressed data even when whole stored rows are asked for; the answer is
  // still ST_OK.
  for (const uint16_t rows : {2, 4}) {
    const int32_t position = img->position();
    const uint32_t reads = img->reads();
    LoggedProgress progress(-1);
    GuardedBuffer dest(rows * 8u, 0xEE);
    EXPECT_EQ(img->read(dest.data(), rows, 8, 0, &progress.record), ST_OK);
    EXPECT_EQ(dest.contents(), Bytes(rows * 8u, 0xEE));
    EXPECT_EQ(img->position(), position);
    EXPECT_EQ(img->reads(), reads);
    EXPECT_EQ(progress.record.pending, 0);
    EXPECT_TRUE(progress.reports.empty());
  }
}

TEST(ReadRows, ANullDestinationTouchesNothing) {
  const auto plain = built(plain_recipe(4, 8));
  const auto rle = built(short_rows_rle8());
  ASSERT_TRUE(plain->ok() && rle->ok());
  ASSERT_EQ(plain->set_row(0), ST_OK);
  ASSERT_EQ(rle->set_row(0), ST_OK);
  struct Case {
    const ModuleImage* img;
    uint16_t rows;
    uint16_t row_bytes;
  };
  // One case for each way of reading: whole image in chunks, row by row, parts of all rows,
  // run-length straight into the slots, and run-length through the working row block.
  for (const Case c : {Case{plain.get(), 4, 8}, Case{plain.get(), 2, 8}, Case{plain.get(), 4, 6},
                       Case{rle.get(), 3, 8}, Case{rle.get(), 3, 6}}) {
    const int32_t position = c.img->position();
    const uint32_t reads = c.img->reads();
    LoggedProgress progress(-1);
    EXPECT_EQ(c.img->read(nullptr, c.rows, c.row_bytes, 0, &progress.record), ST_OK);
    EXPECT_EQ(c.img->position(), position);
    EXPECT_EQ(c.img->reads(), reads);
    EXPECT_TRUE(progress.reports.empty());
    EXPECT_EQ(progress.record.pending, 0);
    EXPECT_EQ(c.img->locks(), 0);
  }
  // The run-length image still stands at its first row.
  GuardedBuffer row(8, 0xEE);
  EXPECT_EQ(rle->read(row.data(), 1, 8, 0, nullptr), ST_OK);
  EXPECT_EQ(to_hex(row.contents()), "11 11 EE EE EE EE EE EE");
}

TEST(ReadRows, AHandleThatNamesNoImageFails) {
  const testkit::EntryPoints& qx = testkit::module_entry_points();
  // A valid global block that holds no image record: the call has to look at what the handle
  // names, not just at whether it is 0.
  const uint16_t host_block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
  alignas(8) ProgressRecord progress{};
  GuardedBuffer dest(8, 0xEE);
  for (const uint16_t handle : {uint16_t{0}, host_block}) {
    EXPECT_EQ(qx.read_rows(handle, dest.data(), 1, 8, 0, &progress), ST_BAD_HANDLE);
    EXPECT_EQ(last_message(), "Invalid image handle.");
  }
  EXPECT_EQ(dest.contents(), Bytes(8, 0xEE));
  EXPECT_EQ(progress.pending, 0);
  // The refused call must leave no lock behind on a block that belongs to the host.
  EXPECT_EQ(lock_count(host_block), 0);
  GlobalFree(host_block);
}

// ---- Stopping at the first report -----------------------------------------

enum class Way { kWholeImage, kWholeImagePart, kRowByRow, kRunLength, kRunLengthPart };

struct AbortCase {
  const char* name;
  Way way;
  uint16_t rows;
  uint16_t row_bytes;
  int32_t interval;  // the first report comes after the second row or the first chunk
  int32_t pending;   // what triggered it
};

// Each interval is one less than the bytes of two rows, as a report needs `pending` to exceed it:
// for RowByRow 12 does not pass 23, and 24 does. For WholeImage the first chunk of 32000 is
// exactly two rows of 16000, with the third row left for a chunk that never comes.
const AbortCase kAbortCases[] = {
    {"WholeImage", Way::kWholeImage, 3, 16000, 31999, 32000},
    {"WholeImagePart", Way::kWholeImagePart, 4, 8, 15, 16},
    {"RowByRow", Way::kRowByRow, 4, 12, 23, 24},
    {"RunLength", Way::kRunLength, 3, 8, 15, 16},
    {"RunLengthPart", Way::kRunLengthPart, 3, 6, 11, 12},
};

// GoogleTest finds this by the argument's type and prints the case's name in place of the bytes of
// the struct.
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class AbortTest : public testing::TestWithParam<AbortCase> {};

TEST_P(AbortTest, StopsWithTheRowsSoFarAndReleasesEverything) {
  const AbortCase& c = GetParam();
  const bool rle = c.way == Way::kRunLength || c.way == Way::kRunLengthPart;
  const uint16_t row_length = c.way == Way::kWholeImage ? 16000 : rle ? 8 : 12;
  // RowByRow gets a picture of 6 rows for a band of 4, as equal counts would turn it into a
  // whole-image read. The two whole-image ways get a picture exactly as high as the request.
  const auto img = built(rle ? short_rows_rle8()
                             : plain_recipe(c.way == Way::kRowByRow ? 6 : c.rows, row_length));
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  // Leaves a known message behind before the read, so that the check after it can tell an
  // untouched message from one the abort wrote.
  provoke_read_error();
  const uint32_t blocks = QxTestLiveBlocks();
  LoggedProgress progress(c.interval, 1000000);
  // An answer of 0 stops the read; read_with below answers 1 to let it go on.
  progress.answer = [](size_t) -> uint16_t { return 0; };
  GuardedBuffer dest(size_t{c.rows} * c.row_bytes, 0xEE);

  EXPECT_EQ(img->read(dest.data(), c.rows, c.row_bytes, 0, &progress.record), ST_ABORTED);
  EXPECT_EQ(last_message(), "Error reading from file.") << "last_error is left alone";
  expect_released(*img, blocks);
  ASSERT_EQ(progress.reports.size(), 1u);
  EXPECT_EQ(progress.record.pending, c.pending);
  // The report has added the bytes to `done`, and a stopped read leaves them in `pending` too,
  // unlike one that goes on.
  EXPECT_EQ(progress.record.done, c.pending);
  EXPECT_TRUE(dest.fences_intact());

  // What arrived, and where the next call goes on.
  GuardedBuffer next(c.row_bytes, 0xEE);
  // The uncompressed whole-image ways and the run-length ways fill from slot 0 up, the row-by-row
  // way from the last slot down, so the untouched slots lie at opposite ends. Where a next read
  // follows, it starts at the third row: the two rows delivered before the stop are not given
  // again and none is skipped.
  switch (c.way) {
    case Way::kWholeImage:
      EXPECT_EQ(head(dest.contents(), 32000), head(known_rows(3, 16000), 32000));
      EXPECT_EQ(dest.slot(2, 16000), Bytes(16000, 0xEE));
      break;
    case Way::kWholeImagePart:
      EXPECT_EQ(dest.slot(0, 8), head(stored_row(0, 12), 8));
      EXPECT_EQ(dest.slot(1, 8), head(stored_row(1, 12), 8));
      EXPECT_EQ(dest.slot(2, 8), Bytes(8, 0xEE));
      EXPECT_EQ(dest.slot(3, 8), Bytes(8, 0xEE));
      break;
    case Way::kRowByRow:
      EXPECT_EQ(dest.slot(3, 12), stored_row(5, 12));
      EXPECT_EQ(dest.slot(2, 12), stored_row(4, 12));
      EXPECT_EQ(dest.slot(1, 12), Bytes(12, 0xEE));
      EXPECT_EQ(dest.slot(0, 12), Bytes(12, 0xEE));
      EXPECT_EQ(img->read(next.data(), 1, 12, 0, nullptr), ST_OK);
      EXPECT_EQ(next.contents(), stored_row(3, 12));
      break;
    case Way::kRunLength:
      EXPECT_EQ(to_hex(dest.slot(1, 8)), "22 22 22 22 22 EE EE EE");
      EXPECT_EQ(to_hex(dest.slot(2, 8)), "EE EE EE EE EE EE EE EE");
      EXPECT_EQ(img->read(next.data(), 1, 8, 0, nullptr), ST_OK);
      EXPECT_EQ(to_hex(next.contents()), "33 EE EE EE EE EE EE EE");
      break;
    case Way::kRunLengthPart:
      EXPECT_EQ(to_hex(dest.slot(1, 6)), "22 22 22 22 22 00");
      EXPECT_EQ(to_hex(dest.slot(2, 6)), "EE EE EE EE EE EE");
      EXPECT_EQ(img->read(next.data(), 1, 6, 0, nullptr), ST_OK);
      // The bytes behind 33 are 00 and not 22, because the stopped call's working row block went
      // with it.
      EXPECT_EQ(to_hex(next.contents()), "33 00 00 00 00 00");
      break;
  }
  EXPECT_TRUE(next.fences_intact());
}

INSTANTIATE_TEST_SUITE_P(Ways, AbortTest, testing::ValuesIn(kAbortCases),
                         [](const testing::TestParamInfo<AbortCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Callbacks that call back into the module -----------------------------

// The image's own calls made from inside the first report.
class Reentry : public testing::Test {
 protected:
  // Reads `rows` rows of `row_bytes` with a report after every row; the
  // first report runs `inside`.
  uint16_t read_with(const ModuleImage& img, GuardedBuffer& dest, uint16_t rows, uint16_t row_bytes,
                     std::function<void()> inside) {
    // An interval of 0 makes each row report. `inside` runs at report 0 alone, so what it changes
    // is seen by the remaining rows of the same read.
    LoggedProgress progress(0, 1000);
    progress.answer = [&](size_t n) -> uint16_t {
      if (n == 0) inside();
      return 1;
    };
    const uint16_t status = img.read(dest.data(), rows, row_bytes, 0, &progress.record);
    reports = progress.reports.size();
    return status;
  }
  // The number of reports of the latest read_with, kept here because its LoggedProgress ends with
  // the call.
  size_t reports = 0;
};

TEST_F(Reentry, ClosingTheImageEndsTheReadingButNotTheRecord) {
  for (const bool rle : {false, true}) {
    // Counted before the image is built, so the check at the end covers the record and its name as
    // well as the working row block.
    const uint32_t blocks = QxTestLiveBlocks();
    const uint32_t files = QxTestOpenFiles();
    auto img = built(rle ? short_rows_rle8() : plain_recipe(6, 8));
    ASSERT_TRUE(img->ok());
    ASSERT_EQ(img->set_row(0), ST_OK);
    const uint16_t image = img->image();
    GuardedBuffer dest(3 * 6, 0xEE);
    uint16_t inner = 0, reopen = 0;
    // The read holds the record locked while the callback closes the image. The file and the name
    // go at once, but the locked record stays, so the read can finish on it: it still walks its
    // rows and reports three times. After the read drops its lock the handle is still valid, a
    // second close frees the record, and a third finds no image.
    EXPECT_EQ(read_with(*img, dest, 3, 6,
                        [&] {
                          inner = img->qx().close_image(image);
                          // The name went with the file: there is nothing to reopen.
                          reopen = img->open();
                        }),
              ST_OK);
    EXPECT_EQ(inner, ST_OK);
    EXPECT_EQ(reopen, ST_OPEN_FAILED);
    EXPECT_EQ(reports, 3u);
    EXPECT_TRUE(dest.fences_intact());
    EXPECT_EQ(QxTestOpenFiles(), files);
    if (!rle) {
      EXPECT_EQ(dest.slot(2, 6), head(stored_row(5, 8), 6));
      EXPECT_EQ(dest.slot(1, 6), Bytes(6, 0xEE)) << "the file is gone";
    }
    // The record outlived its close while locked: closing it now frees it.
    EXPECT_EQ(lock_count(image), 0);
    EXPECT_EQ(img->qx().close_image(image), ST_OK);
    EXPECT_EQ(QxTestLiveBlocks(), blocks);
    EXPECT_EQ(img->qx().close_image(image), ST_BAD_HANDLE);
  }
}

TEST_F(Reentry, CloseKeepLeavesTheRestUnreadAndOpenBringsTheFileBack) {
  const auto img = built(plain_recipe(6, 8));
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  GuardedBuffer dest(3 * 8, 0xEE);
  // close_keep closes the file but keeps its name, which is why open works here and fails after
  // close_image. The two rows left find no file, and the read passes over them and still answers
  // ST_OK.
  EXPECT_EQ(read_with(*img, dest, 3, 8, [&] { EXPECT_EQ(img->close_keep(), ST_OK); }), ST_OK);
  EXPECT_EQ(dest.slot(2, 8), stored_row(5, 8));
  EXPECT_EQ(dest.slot(1, 8), Bytes(8, 0xEE));
  EXPECT_EQ(dest.slot(0, 8), Bytes(8, 0xEE));
  EXPECT_TRUE(dest.fences_intact());
  EXPECT_EQ(img->locks(), 0);
  ASSERT_EQ(img->open(), ST_OK);
  GuardedBuffer row(8, 0xEE);
  // Opening again puts the file at the top row, stored row 5, without a set_row; the place the
  // band had reached is not kept.
  EXPECT_EQ(img->read(row.data(), 1, 8, 0, nullptr), ST_OK);
  EXPECT_EQ(row.contents(), stored_row(5, 8));
}

TEST_F(Reentry, ANestedReadTakesTheNextRowsOfTheBand) {
  const auto img = built(plain_recipe(6, 8));
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  GuardedBuffer dest(3 * 8, 0xEE), nested(8, 0xEE);
  // Both reads move the one file position, so the rows are dealt out in the order of the calls: 5
  // to the outer read, 4 to the nested one, then 3 and 2 to the outer. The nested read passes no
  // record and so sets off no further report.
  EXPECT_EQ(read_with(*img, dest, 3, 8,
                      [&] { EXPECT_EQ(img->read(nested.data(), 1, 8, 0, nullptr), ST_OK); }),
            ST_OK);
  EXPECT_EQ(dest.slot(2, 8), stored_row(5, 8));
  EXPECT_EQ(nested.contents(), stored_row(4, 8));
  EXPECT_EQ(dest.slot(1, 8), stored_row(3, 8));
  EXPECT_EQ(dest.slot(0, 8), stored_row(2, 8));
  EXPECT_TRUE(dest.fences_intact() && nested.fences_intact());
  EXPECT_EQ(img->locks(), 0);
}

TEST_F(Reentry, BuildingTheHeaderAnewMovesTheFile) {
  const auto img = built(plain_recipe(6, 8));
  ASSERT_TRUE(img->ok());
  ASSERT_EQ(img->set_row(0), ST_OK);
  // Four rows of six, so the read goes row by row and takes its place from the file position after
  // each report.
  GuardedBuffer dest(4 * 8, 0xEE);
  EXPECT_EQ(read_with(*img, dest, 4, 8, [&] { EXPECT_EQ(img->build(), ST_OK); }), ST_OK);
  // The header read leaves the file at the pixel data: stored row 0 comes
  // next, and the rows below it are none.
  EXPECT_EQ(dest.slot(3, 8), stored_row(5, 8));
  EXPECT_EQ(dest.slot(2, 8), stored_row(0, 8));
  EXPECT_EQ(dest.slot(1, 8), Bytes(8, 0xEE));
  EXPECT_EQ(dest.slot(0, 8), Bytes(8, 0xEE));
  EXPECT_TRUE(dest.fences_intact());
  EXPECT_EQ(img->locks(), 0);
}

TEST_F(Reentry, SetRowStartsTheRestOfTheBandOver) {
  const auto plain = built(plain_recipe(6, 8));
  ASSERT_TRUE(plain->ok());
  ASSERT_EQ(plain->set_row(3), ST_OK);  // stored row 2
  GuardedBuffer band(3 * 8, 0xEE);
  // The slots go on downwards while the place in the picture jumps: slot 2 has stored row 2, and
  // after set_row(0) slots 1 and 0 get rows 5 and 4 from the top.
  EXPECT_EQ(read_with(*plain, band, 3, 8, [&] { EXPECT_EQ(plain->set_row(0), ST_OK); }), ST_OK);
  EXPECT_EQ(band.slot(2, 8), stored_row(2, 8));
  EXPECT_EQ(band.slot(1, 8), stored_row(5, 8));
  EXPECT_EQ(band.slot(0, 8), stored_row(4, 8));

  for (const uint16_t row_bytes : {8, 6}) {
    const uint32_t blocks = QxTestLiveBlocks();
    const auto rle = built(short_rows_rle8());
    ASSERT_TRUE(rle->ok());
    // In a run-length image rows count from the bottom, in stream order, so 1 is the row of five
    // 22.
    ASSERT_EQ(rle->set_row(1), ST_OK);
    GuardedBuffer dest(3u * row_bytes, 0xEE);
    EXPECT_EQ(read_with(*rle, dest, 3, row_bytes, [&] { EXPECT_EQ(rle->set_row(0), ST_OK); }),
              ST_OK);
    // What follows the five pixels: the slot's own EE when whole rows are decoded into it, the
    // zero of the working row block when 6 bytes are copied out.
    const std::string zeros = row_bytes == 8 ? " EE EE EE" : " 00";
    EXPECT_EQ(to_hex(dest.slot(0, row_bytes)), "22 22 22 22 22" + zeros);
    // set_row moves the stream back but does not clear the running read's working row block. The
    // row of two 11 is therefore decoded over the earlier row of 22 and shows three of them.
    EXPECT_EQ(to_hex(dest.slot(1, row_bytes)),
              row_bytes == 8 ? "11 11 EE EE EE EE EE EE" : "11 11 22 22 22 00");
    EXPECT_EQ(to_hex(dest.slot(2, row_bytes)), "22 22 22 22 22" + zeros);
    EXPECT_TRUE(dest.fences_intact());
    EXPECT_EQ(rle->locks(), 0);
    EXPECT_EQ(QxTestLiveBlocks(), blocks + 2) << "the record and its name";
  }
}

// The callback swaps the file for a wider picture and builds its header:
// the record's row length grows under the running read, which goes on with
// the geometry it took at entry and writes only within what it holds.
TEST_F(Reentry, ANewGeometryMidReadStaysWithinTheBlocks) {
  // 8 is the old row length, so rows are decoded straight into 8-byte slots; 6 goes through a
  // working row block sized for the old rows. After the swap a row of 200 pixels comes in, which
  // would overrun either if the length were taken anew.
  for (const uint16_t row_bytes : {8, 6}) {
    const auto img = built(short_rows_rle8());
    ASSERT_TRUE(img->ok());
    ASSERT_EQ(img->set_row(0), ST_OK);
    // C8 is a run of 200 pixels, a full row of the wide picture, and each row has its own value so
    // that the slot shows which one was read.
    const BmpRecipe wide = indexed_recipe(200, 3, 1, hex("C8 44 00 00  C8 55 00 00  C8 66 00 01"));
    GuardedBuffer dest(3u * row_bytes, 0xEE);
    EXPECT_EQ(read_with(*img, dest, 3, row_bytes,
                        [&] {
                          // The order matters: the file is closed before it is rewritten, open
                          // needs the name that close_keep has kept, build reads the new header,
                          // and set_row puts the decoder at the first row of the new stream.
                          EXPECT_EQ(img->close_keep(), ST_OK);
                          ASSERT_TRUE(testkit::write_file(img->path(), testkit::build_bmp(wide)));
                          EXPECT_EQ(img->open(), ST_OK);
                          EXPECT_EQ(img->build(), ST_OK);
                          EXPECT_EQ(img->set_row(0), ST_OK);
                        }),
              ST_OK);
    EXPECT_EQ(img->record().row_length, 200);
    // Five characters of the hex text are the first two bytes, enough to show that slot 1 comes
    // from the wide picture's first row.
    EXPECT_EQ(to_hex(dest.slot(1, row_bytes)).substr(0, 5), "44 44") << row_bytes;
    EXPECT_TRUE(dest.fences_intact());
    EXPECT_EQ(img->locks(), 0);
    // With the new geometry the next band is the wide picture's.
    GuardedBuffer row(200, 0xEE);
    // Skips the rows of 44 and 55, so a full 200-byte row of 66 shows that the next call works
    // with the new row length.
    ASSERT_EQ(img->set_row(2), ST_OK);
    EXPECT_EQ(img->read(row.data(), 1, 200, 0, nullptr), ST_OK);
    EXPECT_EQ(row.contents(), Bytes(200, 0x66));
  }
}

}  // namespace
}  // namespace qx::rowstest
