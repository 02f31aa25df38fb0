// Image records: QXDLINIT_IMAGE, QXDLIMG_NAME and QXDLCLOSE_IMAGE, their
// failure rows, and the handle check that every image entry point makes.
#include <gtest/gtest.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>
#include <qx2bmp/qx2bmp.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/record.h"
#include "module/state.h"
#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

using namespace qx::testkit;
using qx::image::ImageRecord;

namespace {

// Expected flags for both blocks that init_image allocates, the record and the name; two tests
// compare against this value.
constexpr uint16_t kSharedFlags = GMEM_DDESHARE | GMEM_ZEROINIT | GMEM_MOVEABLE;
// Preloaded into handle variables before a call, so that a call that stored nothing can be told
// from one that stored 0.
constexpr uint16_t kUnwritten = 0xBEEF;

// 3 x 2 pixels at 8 bits: rows of 4 bytes, pixel data at 14 + 40 + 16.
BmpRecipe small_bitmap() {
  BmpRecipe recipe;
  recipe.width = 3;
  recipe.height = 2;
  recipe.bit_count = 8;
  recipe.palette = make_palette(4, 4);
  // Three index bytes and one padding byte make a row of 4. The file is therefore 70 + 8 = 78
  // bytes long, and some failure rows count back from that end.
  recipe.pixels = Bytes{1, 2, 3, 0, 4, 5, 6, 0};
  return recipe;
}

// Each open() gives a new handle on the same file, so one ScratchFile can back several images. The
// struct closes none of these handles: init_image takes them over, and a test that keeps one back
// closes it itself.
struct ScratchFile {
  TempPath path;
  explicit ScratchFile(const Bytes& bytes) : path("record") {
    // write_file passes fwrite the null data() of an empty vector, which
    // UBSan refuses; an empty file needs no write.
    if (bytes.empty()) {
      // Constructing the stream creates the file, and the temporary closes it again at the end of
      // the statement.
      EXPECT_TRUE(std::ofstream(path.path).good());
    } else {
      EXPECT_TRUE(write_file(path.path, bytes));
    }
  }
  int16_t open() const {
    OFSTRUCT of;
    return OpenFile(path.path.c_str(), &of, OF_READ);
  }
};

// Seeking by 0 from the current position moves nothing, so this can probe a handle that is in use;
// -1 means that the handle is not open.
bool is_open(int16_t file) { return _llseek(file, 0, 1) != -1; }

uint32_t lock_count(uint16_t block) {
  uint32_t locks = 0;
  // EXPECT does not stop the caller, so for a dead block the test is marked failed and the count
  // comes back as 0.
  EXPECT_NE(QxTestBlockInfo(block, nullptr, nullptr, &locks), 0) << "block " << block;
  return locks;
}

bool is_live(uint16_t block) { return QxTestBlockInfo(block, nullptr, nullptr, nullptr) != 0; }

// Sets last_error to ERR_READ without touching any file (handle -1 reads
// nothing), so that the code a later call writes shows.
void provoke_read_error(const EntryPoints& qx) {
  uint16_t image = kUnwritten;
  ASSERT_EQ(qx.init_image("", &image, -1, 0, 0), ST_BAD_FILE);
  ASSERT_EQ(last_message(qx), "Error reading from file.");
}

// Hands a DIB header block back as a host does: unlock, free.
void release_header(const DibHeadInfo& info) {
  // The caller holds just the pointer into the locked block. GlobalHandle turns it back into the
  // handle that GlobalUnlock and GlobalFree need.
  const uint16_t block = GlobalHandle(info.header);
  ASSERT_NE(block, 0);
  GlobalUnlock(block);
  ASSERT_EQ(GlobalFree(block), 0);
}

// ---- init_image -----------------------------------------------------------

TEST(InitImage, ReadsABitmapAtItsPositionInALargerFile) {
  const EntryPoints& qx = module_entry_points();
  const Bytes bitmap = build_bmp(small_bitmap());
  // Odd positions show that no alignment is assumed, and 70000 does not fit 16 bits: cut to a
  // uint16_t it would be 4464, and the read would land in the filler.
  for (int32_t position : {0, 1, 3, 1000, 70000}) {
    // The filler before and after the bitmap has two different nonzero patterns, so a read from a
    // wrong offset cannot pass for the header or palette.
    Bytes bytes(static_cast<size_t>(position), 0x5A);
    bytes.insert(bytes.end(), bitmap.begin(), bitmap.end());
    bytes.insert(bytes.end(), 100, 0xA5);
    const ScratchFile file(bytes);
    const int16_t fh = file.open();
    uint16_t image = 0;
    ASSERT_EQ(qx.init_image(file.path.path.c_str(), &image, fh, position, 0), ST_OK) << position;
    DibHeadInfo info{};
    ASSERT_EQ(qx.build_dib_head(image, &info), ST_OK);
    EXPECT_EQ(int32_t{info.width}, 3) << position;
    EXPECT_EQ(int32_t{info.height}, 2) << position;
    // In the block the palette follows a 40-byte info header; in the bitmap it starts at 14 + 40 =
    // 54. Four entries of 4 bytes make the 16 bytes compared.
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(info.header) + 40, &bitmap[54], 16), 0)
        << position << ": the palette from the bitmap, not the bytes before it";
    release_header(info);
    // QXDLOPEN seeks to the top row: position + bfOffBits + 1 row.
    ASSERT_EQ(qx.open(image, 0), ST_OK);
    // Rows are stored bottom-up, so the top row of the two is the second one stored, at 70 + 4 =
    // 74 within the bitmap. For position 1000 the file pointer must stand at 1074.
    EXPECT_EQ(_llseek(fh, 0, 1), position + 70 + 4) << position;
    EXPECT_EQ(qx.close_image(image), ST_OK);
  }
}

// What a failed init_image leaves in the caller's handle variable: the value it had before, 0, or
// the handle of a record that was allocated and then freed again.
enum class Out { kUnwritten, kZero, kFreedRecord };

// One failing init_image call: the file's bytes and the arguments that vary, then the status,
// message and handle variable expected afterwards.
struct FailureRow {
  const char* what;
  Bytes bytes;
  int32_t position;
  uint32_t fail_alloc;  // the n-th next allocation fails; 0 for none
  uint16_t status;
  const char* message;
  Out out;
};

// Builds the small bitmap with another signature or header size field and leaves the rest of the
// recipe as it is, so that a refusal can be put down to that change.
Bytes signed_as(char first, char second, uint32_t header_size = 40) {
  BmpRecipe recipe = small_bitmap();
  recipe.signature[0] = static_cast<uint8_t>(first);
  recipe.signature[1] = static_cast<uint8_t>(second);
  recipe.header_size = header_size;
  return build_bmp(recipe);
}

std::vector<FailureRow> failure_rows() {
  const Bytes good = build_bmp(small_bitmap());
  // Cuts the bitmap to its first n bytes. The file header is 14 bytes, so first(13) is one byte
  // short of it, while first(14) holds it whole but has nothing of the info header.
  const auto first = [&](size_t n) { return Bytes(good.begin(), good.begin() + n); };
  // The header size field sits at offset 14 and is 4 bytes wide, so the first 17 bytes of this
  // file hold three of the four bytes of the value 12.
  const Bytes core = signed_as('B', 'M', 12);
  const auto core_first = [&](size_t n) { return Bytes(core.begin(), core.begin() + n); };
  // With size at 78, position size - 13 = 65 leaves 13 bytes to read, one too few for a file
  // header, although the file itself is long enough.
  const auto size = static_cast<int32_t>(good.size());
  const char* kRead = "Error reading from file.";
  const char* kHeader = "Invalid BMP header information.";
  const char* kCompressed = "Compressed BMP images are not currently supported.";
  const char* kMemory = "Unable to allocate memory for image.";
  // The rows follow the order of the checks: reading the 14-byte file header, the signature, the
  // header size, then memory. The last two rows show that the record is allocated first and the
  // name second, since failing allocation 1 leaves 0 in the variable and failing allocation 2
  // leaves a handle.
  return {
      {"an empty file", {}, 0, 0, ST_BAD_FILE, kRead, Out::kUnwritten},
      {"13 bytes", first(13), 0, 0, ST_BAD_FILE, kRead, Out::kUnwritten},
      {"13 bytes from the position", good, size - 13, 0, ST_BAD_FILE, kRead, Out::kUnwritten},
      {"a position beyond the end", good, size + 10, 0, ST_BAD_FILE, kRead, Out::kUnwritten},
      {"a negative position", good, -1, 0, ST_BAD_FILE, kRead, Out::kUnwritten},
      {"signature BA", signed_as('B', 'A'), 0, 0, ST_BAD_FILE, kHeader, Out::kUnwritten},
      {"signature XM", signed_as('X', 'M'), 0, 0, ST_BAD_FILE, kHeader, Out::kUnwritten},
      {"signature MB", signed_as('M', 'B'), 0, 0, ST_BAD_FILE, kHeader, Out::kUnwritten},
      {"signature bm", signed_as('b', 'm'), 0, 0, ST_BAD_FILE, kHeader, Out::kUnwritten},
      {"signature BA, 12-byte header", signed_as('B', 'A', 12), 0, 0, ST_BAD_FILE, kHeader,
       Out::kUnwritten},
      {"header size 64", signed_as('B', 'M', 64), 0, 0, ST_BAD_FILE, kCompressed, Out::kUnwritten},
      {"header size 108", signed_as('B', 'M', 108), 0, 0, ST_BAD_FILE, kCompressed,
       Out::kUnwritten},
      {"header size 124", signed_as('B', 'M', 124), 0, 0, ST_BAD_FILE, kCompressed,
       Out::kUnwritten},
      {"header size 0", signed_as('B', 'M', 0), 0, 0, ST_BAD_FILE, kCompressed, Out::kUnwritten},
      {"header size 16", signed_as('B', 'M', 16), 0, 0, ST_BAD_FILE, kCompressed, Out::kUnwritten},
      {"header size 41", signed_as('B', 'M', 41), 0, 0, ST_BAD_FILE, kCompressed, Out::kUnwritten},
      {"signature XM and header size 108: the later code wins", signed_as('X', 'M', 108), 0, 0,
       ST_BAD_FILE, kCompressed, Out::kUnwritten},
      {"a file that ends with the file header", first(14), 0, 0, ST_BAD_FILE, kCompressed,
       Out::kUnwritten},
      // 28 00 would read as 40 with the rest zero: a length the file does not
      // hold whole is no length.
      {"a file that ends two bytes into a 40", first(16), 0, 0, ST_BAD_FILE, kCompressed,
       Out::kUnwritten},
      {"a file that ends three bytes into a 12", core_first(17), 0, 0, ST_BAD_FILE, kCompressed,
       Out::kUnwritten},
      {"no memory for the record", good, 0, 1, ST_NO_MEMORY, kMemory, Out::kZero},
      {"no memory for the name", good, 0, 2, ST_NO_MEMORY, kMemory, Out::kFreedRecord},
  };
}

TEST(InitImage, EveryFailureClosesTheFileAndLeavesNothingBehind) {
  const EntryPoints& qx = module_entry_points();
  for (const FailureRow& row : failure_rows()) {
    SCOPED_TRACE(row.what);
    const ScratchFile file(row.bytes);
    // Provoke a code other than the row's, so that the row's write shows.
    if (std::string(row.message) == "Error reading from file.") {
      // Rows that expect the read error need a different code beforehand. Closing handle 0 sets
      // "Invalid image handle." and touches neither file nor block.
      ASSERT_EQ(qx.close_image(0), ST_BAD_HANDLE);
    } else {
      provoke_read_error(qx);
    }
    // Both counts are taken before the file is opened, so they match again afterwards only if
    // init_image has closed that file and freed what it allocated.
    const uint32_t blocks_before = QxTestLiveBlocks();
    const uint32_t files_before = QxTestOpenFiles();
    const int16_t fh = file.open();
    // Without a real handle the call would fail with a read error for the wrong reason, and the
    // checks on closing would prove nothing.
    ASSERT_GT(fh, 0);
    uint16_t image = kUnwritten;
    // Armed directly before the call, so that the count starts with init_image's own allocations.
    // It is set back to 0 right after, so that a failure not used up cannot hit later code.
    QxTestFailAlloc(row.fail_alloc);
    const uint16_t status = qx.init_image(file.path.path.c_str(), &image, fh, row.position, 7);
    QxTestFailAlloc(0);

    EXPECT_EQ(status, row.status);
    EXPECT_EQ(last_message(qx), row.message);
    EXPECT_FALSE(is_open(fh)) << "the module closes the file it was given";
    EXPECT_EQ(QxTestOpenFiles(), files_before);
    EXPECT_EQ(QxTestLiveBlocks(), blocks_before);
    switch (row.out) {
      case Out::kUnwritten:
        EXPECT_EQ(image, kUnwritten);
        break;
      case Out::kZero:
        EXPECT_EQ(image, 0);
        break;
      case Out::kFreedRecord:
        // The handle of the record that was freed stays in the variable.
        EXPECT_NE(image, 0);
        EXPECT_NE(image, kUnwritten);
        EXPECT_FALSE(is_live(image));
        // The stale handle must be refused like one that was never issued, so a host that ignores
        // the status and closes the image anyway does no harm.
        EXPECT_EQ(qx.close_image(image), ST_BAD_HANDLE);
        break;
    }
  }
}

TEST(InitImage, AcceptsBothHeaderSizesAndKeepsTheRecordUnlocked) {
  const EntryPoints& qx = module_entry_points();
  for (uint32_t header_size : {40u, 12u}) {
    BmpRecipe recipe = small_bitmap();
    recipe.header_size = header_size;
    // Palette entries take 4 bytes after a 40-byte header but 3 bytes after a 12-byte one.
    recipe.palette = make_palette(4, header_size == 40 ? 4 : 3);
    const Bytes bytes = build_bmp(recipe);
    const ScratchFile file(bytes);
    // Puts a known code into last_error, so that the check after the successful init_image can
    // tell that success does not reset it.
    ASSERT_EQ(qx.close_image(0), ST_BAD_HANDLE);
    const uint32_t blocks_before = QxTestLiveBlocks();
    const int16_t fh = file.open();
    uint16_t image = 0;
    ASSERT_EQ(qx.init_image(file.path.path.c_str(), &image, fh, 0, 0xC0FFEE42u), ST_OK);
    EXPECT_EQ(last_message(qx), "Invalid image handle.") << "success leaves last_error";
    EXPECT_TRUE(is_open(fh));
    EXPECT_EQ(QxTestLiveBlocks(), blocks_before + 2) << "the record and the name";

    uint16_t flags = 0;
    uint32_t size = 0, locks = 0;
    // Queried before the test takes its own lock, so the lock count of 0 is what init_image left
    // behind.
    ASSERT_NE(QxTestBlockInfo(image, &flags, &size, &locks), 0);
    EXPECT_EQ(flags, kSharedFlags);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(locks, 0u);

    // The record as the module laid it out.
    const auto* record = static_cast<const ImageRecord*>(GlobalLock(image));
    ASSERT_NE(record, nullptr);
    // The braces copy the field into a value of the named type and do not compile if that would
    // narrow it, so a field that grew wider would be noticed here.
    EXPECT_EQ(int16_t{record->file_handle}, fh);
    EXPECT_EQ(int32_t{record->position}, 0);
    EXPECT_EQ(uint32_t{record->host_value}, 0xC0FFEE42u);
    // The record keeps the 14 bytes of the file header as they stand in the file.
    EXPECT_EQ(std::memcmp(record->file_header, bytes.data(), 14), 0);
    EXPECT_EQ(uint16_t{record->row_count}, 0);
    EXPECT_EQ(uint16_t{record->row_length}, 0);
    EXPECT_EQ(uint16_t{record->compression}, 0);
    // The lock must be undone before the close: close_image does not free a record that is still
    // locked, and the block would outlive the test.
    GlobalUnlock(image);
    EXPECT_EQ(qx.close_image(image), ST_OK);
  }
}

TEST(ImageName, LendsTheSameBlockHoldingTheNameAsPassed) {
  const EntryPoints& qx = module_entry_points();
  const ScratchFile file(build_bmp(small_bitmap()));
  struct Case {
    const char* what;
    std::string name;
    bool null_name;
  };
  // The name is stored as given and is not used to find the file. The two long names exceed what
  // an 8-bit and a 16-bit length can count, so a cut length would show in the block's size.
  const Case cases[] = {
      {"the file's path", file.path.path, false},
      {"a name that is not the path", "C:\\PICTURES\\SUNSET.BMP", false},
      {"an empty name", "", false},
      {"no name at all", "", true},
      {"300 characters", std::string(300, 'n'), false},
      {"70000 characters", std::string(70000, 'l'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t image = 0;
    // The handle from open() is not kept here: it belongs to the record from now on, and
    // close_image closes it.
    ASSERT_EQ(qx.init_image(c.null_name ? nullptr : c.name.c_str(), &image, file.open(), 0, 0),
              ST_OK);
    uint16_t name_block = kUnwritten, again = kUnwritten;
    ASSERT_EQ(qx.img_name(image, &name_block), ST_OK);
    ASSERT_EQ(qx.img_name(image, &again), ST_OK);
    EXPECT_EQ(again, name_block);
    EXPECT_EQ(lock_count(image), 0u);

    uint16_t flags = 0;
    uint32_t size = 0, locks = 0;
    ASSERT_NE(QxTestBlockInfo(name_block, &flags, &size, &locks), 0);
    EXPECT_EQ(flags, kSharedFlags);
    // The block holds the name and its terminator and nothing more. A null name is stored like an
    // empty one: 0 + 1 = 1 byte.
    EXPECT_EQ(size, c.name.size() + 1);
    EXPECT_EQ(locks, 0u);
    const auto* stored = static_cast<const char*>(GlobalLock(name_block));
    ASSERT_NE(stored, nullptr);
    // Building the string from pointer and size takes the terminator in as well, so the comparison
    // also proves that the last byte is zero.
    EXPECT_EQ(std::string(stored, size), c.name + '\0');
    GlobalUnlock(name_block);

    EXPECT_EQ(qx.close_image(image), ST_OK);
    // The block that img_name hands out is on loan: it goes with the image, so a host must neither
    // free it nor use it after the close.
    EXPECT_FALSE(is_live(name_block));
  }
}

// ---- close_image ----------------------------------------------------------

TEST(CloseImage, ClosesTheFileAndFreesBothBlocks) {
  const EntryPoints& qx = module_entry_points();
  const ScratchFile file(build_bmp(small_bitmap()));
  const uint32_t blocks_before = QxTestLiveBlocks();
  const uint32_t files_before = QxTestOpenFiles();
  const int16_t fh = file.open();
  uint16_t image = 0, name_block = 0;
  ASSERT_EQ(qx.init_image(file.path.path.c_str(), &image, fh, 0, 0), ST_OK);
  ASSERT_EQ(qx.img_name(image, &name_block), ST_OK);

  // Sets a code that a successful close has no reason to write, so the next message check shows
  // that success leaves last_error alone.
  provoke_read_error(qx);
  EXPECT_EQ(qx.close_image(image), ST_OK);
  EXPECT_EQ(last_message(qx), "Error reading from file.");
  EXPECT_FALSE(is_open(fh));
  EXPECT_FALSE(is_live(image));
  EXPECT_FALSE(is_live(name_block));
  EXPECT_EQ(QxTestLiveBlocks(), blocks_before);
  EXPECT_EQ(QxTestOpenFiles(), files_before);

  EXPECT_EQ(qx.close_image(image), ST_BAD_HANDLE) << "the handle is gone";
  EXPECT_EQ(last_message(qx), "Invalid image handle.");
}

TEST(CloseImage, AfterCloseKeepFreesTheBlocksAndClosesNothing) {
  const EntryPoints& qx = module_entry_points();
  const ScratchFile file(build_bmp(small_bitmap()));
  const uint32_t blocks_before = QxTestLiveBlocks();
  const uint32_t files_before = QxTestOpenFiles();
  const int16_t fh = file.open();
  uint16_t image = 0;
  ASSERT_EQ(qx.init_image(file.path.path.c_str(), &image, fh, 0, 0), ST_OK);
  ASSERT_EQ(qx.close_keep(image), ST_OK);
  EXPECT_FALSE(is_open(fh));
  EXPECT_EQ(QxTestOpenFiles(), files_before);

  // Another open file must survive the close.
  const int16_t other = file.open();
  // The system may give this file the handle number that close_keep has just released. If the
  // record still held the old number, close_image would close this file instead.
  ASSERT_GT(other, 0);
  EXPECT_EQ(qx.close_image(image), ST_OK);
  EXPECT_TRUE(is_open(other));
  EXPECT_EQ(QxTestLiveBlocks(), blocks_before);
  _lclose(other);
}

// A record that a running call still holds (here: the host itself) cannot be
// freed: the close releases the file and the name and keeps the record an
// image until a later close frees it.
TEST(CloseImage, ARecordStillLockedIsFreedByALaterClose) {
  const EntryPoints& qx = module_entry_points();
  const ScratchFile file(build_bmp(small_bitmap()));
  const uint32_t blocks_before = QxTestLiveBlocks();
  const int16_t fh = file.open();
  uint16_t image = 0, name_block = 0;
  ASSERT_EQ(qx.init_image(file.path.path.c_str(), &image, fh, 0, 0), ST_OK);
  ASSERT_EQ(qx.img_name(image, &name_block), ST_OK);

  // Stands in for a call in progress: with the count at 1, the block cannot be freed by the close
  // below.
  ASSERT_NE(GlobalLock(image), nullptr);
  EXPECT_EQ(qx.close_image(image), ST_OK);
  EXPECT_FALSE(is_open(fh));
  EXPECT_FALSE(is_live(name_block));
  EXPECT_TRUE(is_live(image));
  EXPECT_EQ(lock_count(image), 1u) << "the close's own lock is undone";
  uint16_t name_now = kUnwritten;
  // The half-closed record still passes the handle check, so img_name succeeds, but it answers 0
  // because the name block is already gone.
  EXPECT_EQ(qx.img_name(image, &name_now), ST_OK);
  EXPECT_EQ(name_now, 0);

  GlobalUnlock(image);
  // By now the file and the name are already released, so this close has just the record left to
  // free and must cope with that.
  EXPECT_EQ(qx.close_image(image), ST_OK);
  EXPECT_FALSE(is_live(image));
  EXPECT_EQ(QxTestLiveBlocks(), blocks_before);
  EXPECT_EQ(qx.close_image(image), ST_BAD_HANDLE);
}

TEST(CloseImage, RecordsAreIndependent) {
  const EntryPoints& qx = module_entry_points();
  const ScratchFile file(build_bmp(small_bitmap()));
  uint16_t first = 0, second = 0;
  // Kept in a variable, unlike the first image's handle, because the test later checks that
  // closing the first image left this file open.
  const int16_t second_file = file.open();
  ASSERT_EQ(qx.init_image("first", &first, file.open(), 0, 0), ST_OK);
  ASSERT_EQ(qx.init_image("second", &second, second_file, 0, 0), ST_OK);
  EXPECT_NE(first, second);
  ASSERT_EQ(qx.close_image(first), ST_OK);

  uint16_t name_block = 0;
  ASSERT_EQ(qx.img_name(second, &name_block), ST_OK);
  // Reading the text back shows that the second record has a name block of its own that survived
  // the first close.
  EXPECT_STREQ(static_cast<const char*>(GlobalLock(name_block)), "second");
  GlobalUnlock(name_block);
  EXPECT_TRUE(is_open(second_file));
  DibHeadInfo info{};
  ASSERT_EQ(qx.build_dib_head(second, &info), ST_OK);
  EXPECT_EQ(int32_t{info.width}, 3);
  release_header(info);
  EXPECT_EQ(qx.close_image(second), ST_OK);
}

// ---- The handle check -----------------------------------------------------

// Handles that name no image record: some name no block, some name a block
// that is not a record. Each entry point must refuse them all and leave the
// block alone.
class BadHandles : public ::testing::Test {
 protected:
  // Builds one live image and a block of each other kind first, then the dead handles. If an
  // ASSERT fails here, googletest skips the test body but still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(write_file(file_.path, build_bmp(small_bitmap())));
    OFSTRUCT of;
    ASSERT_EQ(
        qx_.init_image(file_.path.c_str(), &image_, OpenFile(file_.path.c_str(), &of, 0), 0, 0),
        ST_OK);
    ASSERT_EQ(qx_.img_name(image_, &name_block_), ST_OK);
    DibHeadInfo info{};
    ASSERT_EQ(qx_.build_dib_head(image_, &info), ST_OK);
    // The DIB header block stays locked for the whole test. Its lock count is part of the
    // snapshot, and TearDown undoes the lock.
    dib_block_ = GlobalHandle(info.header);
    host_block_ = GlobalAlloc(GMEM_MOVEABLE, 32);
    // A known nonzero pattern, so that a write into the host's block would change the snapshot.
    std::memset(GlobalLock(host_block_), 0x77, 32);
    GlobalUnlock(host_block_);

    uint16_t closed = 0;
    ASSERT_EQ(qx_.init_image("closed", &closed, OpenFile(file_.path.c_str(), &of, 0), 0, 0), ST_OK);
    ASSERT_EQ(qx_.close_image(closed), ST_OK);
    // Ahead of the next handle to be issued, and free.
    const uint16_t probe = GlobalAlloc(0, 0);
    GlobalFree(probe);
    // The cast lets the sum wrap: a probe of 65000 gives 66000 - 65536 = 464. The loop then steps
    // past 0, which is a case of its own, and past handles in use.
    auto unused = static_cast<uint16_t>(probe + 1000);
    while (unused == 0 || is_live(unused)) ++unused;
    kinds_ = {{"0", 0},
              {"a closed image", closed},
              {"a free handle", unused},
              {"a name block", name_block_},
              {"a DIB header block", dib_block_},
              {"a host's block", host_block_}};
  }

  void TearDown() override {
    // The DIB block is unlocked before it is freed. Closing image_ comes last and also releases
    // its file and the name block, which is why that block is not freed here.
    GlobalUnlock(dib_block_);
    GlobalFree(dib_block_);
    GlobalFree(host_block_);
    qx_.close_image(image_);
  }

  // Contents and lock counts of the blocks that the handles may name.
  std::vector<uint8_t> snapshot() const {
    std::vector<uint8_t> bytes;
    for (uint16_t block : {name_block_, dib_block_, host_block_}) {
      uint32_t size = 0, locks = 0;
      // The lock count is read before the lock taken below, so the snapshot records the block's
      // own count and not its own lock.
      QxTestBlockInfo(block, nullptr, &size, &locks);
      const auto* p = static_cast<const uint8_t*>(GlobalLock(block));
      bytes.insert(bytes.end(), p, p + size);
      GlobalUnlock(block);
      bytes.push_back(static_cast<uint8_t>(locks));
    }
    return bytes;
  }

  const EntryPoints& qx_ = module_entry_points();
  TempPath file_{"bad-handles"};
  uint16_t image_ = 0, name_block_ = 0, dib_block_ = 0, host_block_ = 0;
  std::vector<std::pair<const char*, uint16_t>> kinds_;
};

TEST_F(BadHandles, EveryImageEntryPointRefusesThem) {
  // The output arguments start with recognisable values, so that a call that writes to them before
  // it checks the handle is caught after the loops.
  uint16_t name_out = kUnwritten;
  DibHeadInfo info;
  std::memset(&info, 0xAB, sizeof info);
  uint8_t rows[8];
  std::memset(rows, 0xCD, sizeof rows);
  ProgressRecord progress{};
  // The lambdas bind the other arguments of each entry point, so that the loops can cross 7 entry
  // points with 6 kinds of handle, 42 calls in all.
  const std::pair<const char*, std::function<uint16_t(uint16_t)>> calls[] = {
      {"QXDLCLOSE_IMAGE", [&](uint16_t h) { return qx_.close_image(h); }},
      {"QXDLIMG_NAME", [&](uint16_t h) { return qx_.img_name(h, &name_out); }},
      {"QXDLBUILDDIBHEAD", [&](uint16_t h) { return qx_.build_dib_head(h, &info); }},
      {"QXDLOPEN", [&](uint16_t h) { return qx_.open(h, 0); }},
      {"QXDLCLOSE_KEEP", [&](uint16_t h) { return qx_.close_keep(h); }},
      {"QXDLSET_ROW", [&](uint16_t h) { return qx_.set_row(h, 0); }},
      {"QXDLREAD_ROWS", [&](uint16_t h) { return qx_.read_rows(h, rows, 2, 4, 0, &progress); }},
  };
  const std::vector<uint8_t> blocks_before = snapshot();
  const uint32_t live_before = QxTestLiveBlocks();
  for (const auto& [kind, handle] : kinds_) {
    for (const auto& [entry, call] : calls) {
      // Run before each call, so that the message checked after it must come from that call and
      // not from the one before.
      provoke_read_error(qx_);
      EXPECT_EQ(call(handle), ST_BAD_HANDLE) << entry << " with " << kind;
      EXPECT_EQ(last_message(qx_), "Invalid image handle.") << entry << " with " << kind;
    }
  }
  EXPECT_EQ(name_out, kUnwritten);
  // Compared byte by byte, so padding and fields that no test names are covered too.
  for (size_t i = 0; i < sizeof info; ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&info)[i], 0xAB);
  for (uint8_t b : rows) EXPECT_EQ(b, 0xCD);
  EXPECT_EQ(int32_t{progress.pending}, 0);
  EXPECT_EQ(snapshot(), blocks_before) << "the blocks named are left as they were";
  EXPECT_EQ(QxTestLiveBlocks(), live_before);
}

TEST_F(BadHandles, BuildDibHeadWithoutAnInfoRecord) {
  const uint32_t live_before = QxTestLiveBlocks();
  provoke_read_error(qx_);
  // The image is valid here; a null info pointer is answered with the same status and message as a
  // bad handle, before any block is allocated.
  EXPECT_EQ(qx_.build_dib_head(image_, nullptr), ST_BAD_HANDLE);
  EXPECT_EQ(last_message(qx_), "Invalid image handle.");
  EXPECT_EQ(QxTestLiveBlocks(), live_before) << "nothing allocated";
  EXPECT_EQ(lock_count(image_), 0u);
}

TEST(RecordLocks, EveryCallLeavesTheRecordUnlocked) {
  const EntryPoints& qx = module_entry_points();
  const ScratchFile file(build_bmp(small_bitmap()));
  uint16_t image = 0;
  ASSERT_EQ(qx.init_image(file.path.path.c_str(), &image, file.open(), 0, 0), ST_OK);
  uint16_t name_block = 0;
  DibHeadInfo info{};
  // Room for the whole image: two rows of 4 bytes.
  uint8_t rows[8];
  ProgressRecord progress{};
  // The order matters: QXDLOPEN comes before the calls that position and read, and QXDLCLOSE_KEEP
  // before the last entry, which has to open the file again.
  const std::pair<const char*, std::function<uint16_t()>> calls[] = {
      {"QXDLIMG_NAME", [&] { return qx.img_name(image, &name_block); }},
      {"QXDLBUILDDIBHEAD",
       [&] {
         const uint16_t status = qx.build_dib_head(image, &info);
         // Each successful call allocates a new header block that belongs to the caller, so it is
         // released before the next entry runs.
         release_header(info);
         return status;
       }},
      {"QXDLBUILDDIBHEAD without memory",
       [&] {
         // Makes the call leave by its out-of-memory path, which has to undo the record's lock
         // just as the normal path does.
         QxTestFailAlloc(1);
         const uint16_t status = qx.build_dib_head(image, &info);
         QxTestFailAlloc(0);
         return status == ST_NO_MEMORY ? ST_OK : status;
       }},
      {"QXDLOPEN", [&] { return qx.open(image, 0); }},
      {"QXDLSET_ROW", [&] { return qx.set_row(image, 1); }},
      {"QXDLREAD_ROWS", [&] { return qx.read_rows(image, rows, 2, 4, 0, &progress); }},
      {"QXDLCLOSE_KEEP", [&] { return qx.close_keep(image); }},
      {"QXDLOPEN reopening", [&] { return qx.open(image, 0); }},
  };
  for (const auto& [entry, call] : calls) {
    EXPECT_EQ(call(), ST_OK) << entry;
    EXPECT_EQ(lock_count(image), 0u) << entry;
  }
  EXPECT_EQ(qx.close_image(image), ST_OK);
}

// ---- The module's internals -------------------------------------------------

// The core's own state, apart from the loaded module's.
TEST(InitImageCore, OnlyASuccessMarksTheReadAheadBufferEmpty) {
  namespace module = qx::module;
  const ScratchFile good(build_bmp(small_bitmap()));
  const ScratchFile bad(Bytes(10, 'B'));
  uint16_t image = 0;

  // Any value other than kReadAheadSize would do. It must survive the failed call and be replaced
  // by the successful one.
  module::state.read_ahead.position = 5;
  ASSERT_EQ(qx::image::init_image("bad", &image, bad.open(), 0, 0), ST_BAD_FILE);
  EXPECT_EQ(module::state.read_ahead.position, 5);
  ASSERT_EQ(qx::image::init_image("good", &image, good.open(), 0, 0), ST_OK);
  // A position equal to the buffer's size means that nothing is left to read from it, so the next
  // read goes to the file and not to bytes of an earlier image.
  EXPECT_EQ(module::state.read_ahead.position, module::kReadAheadSize);
  // The code still comes from the 10-byte file, too short for a file header; the successful call
  // after it did not clear it.
  EXPECT_EQ(module::state.last_error, ERR_READ);
  EXPECT_EQ(qx::image::close_image(image), ST_OK);
}

}  // namespace
