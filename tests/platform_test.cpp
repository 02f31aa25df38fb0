// The platform layer as module and hosts use it: blocks, files, memory
// files, text, string resources, debugger output and the loader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qx2bmp/memory_file.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>
#include <qx2bmp/qx2bmp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

using namespace qx::testkit;

namespace {

// ---- Memory blocks --------------------------------------------------------

struct BlockInfo {
  uint16_t flags = 0;
  uint32_t size = 0;
  uint32_t locks = 0;
};

std::optional<BlockInfo> block_info(uint16_t block) {
  BlockInfo info;
  if (QxTestBlockInfo(block, &info.flags, &info.size, &info.locks) == 0) return std::nullopt;
  return info;
}

// A handle ahead of the next one to be issued: handles are issued in rising
// order, so it names no block unless the table has wrapped round, and then
// the first free one beyond it is taken.
uint16_t unissued_handle() {
  const uint16_t probe = GlobalAlloc(0, 0);
  GlobalFree(probe);
  auto handle = static_cast<uint16_t>(probe + 1000);
  while (handle == 0 || block_info(handle)) ++handle;
  return handle;
}

TEST(Blocks, KeepTheirFlagsAndSizeAndStartZeroed) {
  struct Case {
    uint16_t flags;
    uint32_t size;
  };
  const Case cases[] = {
      {GMEM_DDESHARE | GMEM_ZEROINIT | GMEM_MOVEABLE, 32},
      {GMEM_ZEROINIT | GMEM_MOVEABLE, 1064},
      {GMEM_MOVEABLE, 7},
      {0, 65536 + 3},
  };
  for (const Case& c : cases) {
    // Dirty a block of the same size first, so a reused allocation shows.
    const uint16_t dirty = GlobalAlloc(c.flags, c.size);
    ASSERT_NE(dirty, 0);
    std::memset(GlobalLock(dirty), 0xA5, c.size);
    GlobalUnlock(dirty);
    ASSERT_EQ(GlobalFree(dirty), 0);

    const uint16_t block = GlobalAlloc(c.flags, c.size);
    ASSERT_NE(block, 0);
    const auto info = block_info(block);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->flags, c.flags);
    EXPECT_EQ(info->size, c.size);
    EXPECT_EQ(info->locks, 0u);
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    const std::vector<uint8_t> zeros(c.size, 0);
    EXPECT_EQ(std::memcmp(bytes, zeros.data(), c.size), 0) << "flags " << c.flags;
    GlobalUnlock(block);
    EXPECT_EQ(GlobalFree(block), 0);
  }
}

TEST(Blocks, EmptyBlockIsValidAndLockable) {
  const uint16_t block = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(block, 0);
  void* bytes = GlobalLock(block);
  EXPECT_NE(bytes, nullptr);
  EXPECT_EQ(GlobalHandle(bytes), block);
  EXPECT_EQ(block_info(block)->size, 0u);
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), 0);
}

TEST(Blocks, SizeLimitIsSixteenMebibytes) {
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, QX_GLOBAL_MAX_BYTES + 1), 0);
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, UINT32_MAX), 0);
  const uint16_t largest = GlobalAlloc(GMEM_MOVEABLE, QX_GLOBAL_MAX_BYTES);
  ASSERT_NE(largest, 0);
  auto* bytes = static_cast<uint8_t*>(GlobalLock(largest));
  ASSERT_NE(bytes, nullptr);
  bytes[QX_GLOBAL_MAX_BYTES - 1] = 1;
  GlobalUnlock(largest);
  EXPECT_EQ(GlobalFree(largest), 0);
}

TEST(Blocks, LocksAreCountedAndALockedBlockIsNotFreed) {
  const uint16_t block = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_NE(block, 0);
  void* first = GlobalLock(block);
  EXPECT_EQ(GlobalLock(block), first);
  EXPECT_EQ(GlobalLock(block), first);
  EXPECT_EQ(block_info(block)->locks, 3u);

  // A locked block is someone's running call: GlobalFree answers the handle.
  EXPECT_EQ(GlobalFree(block), block);
  EXPECT_TRUE(block_info(block));

  EXPECT_NE(GlobalUnlock(block), 0);
  EXPECT_NE(GlobalUnlock(block), 0);
  EXPECT_EQ(GlobalUnlock(block), 0);
  EXPECT_EQ(GlobalUnlock(block), 0) << "unlocking an unlocked block";
  EXPECT_EQ(block_info(block)->locks, 0u);
  EXPECT_EQ(GlobalFree(block), 0);
  EXPECT_FALSE(block_info(block));
}

TEST(Blocks, BadHandlesFailEverywhere) {
  const uint16_t freed = GlobalAlloc(GMEM_MOVEABLE, 8);
  ASSERT_EQ(GlobalFree(freed), 0);
  const uint16_t bad[] = {0, freed, unissued_handle()};
  for (uint16_t handle : bad) {
    ASSERT_FALSE(block_info(handle)) << handle;
    EXPECT_EQ(GlobalLock(handle), nullptr) << handle;
    EXPECT_EQ(GlobalUnlock(handle), 0) << handle;
    EXPECT_EQ(GlobalFree(handle), handle) << handle;
  }
}

TEST(Blocks, FreedHandleIsNotReusedWhileUnusedOnesRemain) {
  const uint16_t stale = GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_EQ(GlobalFree(stale), 0);
  for (int i = 0; i < 1000; ++i) {
    const uint16_t block = GlobalAlloc(GMEM_MOVEABLE, 4);
    ASSERT_NE(block, 0);
    ASSERT_NE(block, stale) << "after " << i << " allocations";
    ASSERT_EQ(GlobalFree(block), 0);
  }
  EXPECT_EQ(GlobalLock(stale), nullptr);
}

TEST(Blocks, FullTableAnswersZeroAndAFreedSlotComesBack) {
  const uint32_t live_before = QxTestLiveBlocks();
  std::vector<uint16_t> taken;
  for (;;) {
    const uint16_t block = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (block == 0) break;
    taken.push_back(block);
    ASSERT_LE(taken.size(), QX_GLOBAL_MAX_BLOCKS) << "more live blocks than handles";
  }
  EXPECT_EQ(live_before + taken.size(), QX_GLOBAL_MAX_BLOCKS);
  EXPECT_EQ(QxTestLiveBlocks(), QX_GLOBAL_MAX_BLOCKS);

  // With one slot free, that slot is the only one to hand out.
  const uint16_t middle = taken[taken.size() / 2];
  ASSERT_EQ(GlobalFree(middle), 0);
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 0), middle);
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 0), 0);

  for (uint16_t block : taken) ASSERT_EQ(GlobalFree(block), 0);
  EXPECT_EQ(QxTestLiveBlocks(), live_before);
}

TEST(Blocks, GlobalHandleFindsLockedBlocksOnly) {
  const uint16_t block = GlobalAlloc(GMEM_MOVEABLE, 100);
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(GlobalHandle(bytes), block);
  EXPECT_EQ(GlobalHandle(bytes + 50), block);
  EXPECT_EQ(GlobalHandle(bytes + 99), block);
  EXPECT_NE(GlobalHandle(bytes + 100), block) << "one past the end";
  EXPECT_NE(GlobalHandle(bytes - 1), block);
  const int on_stack = 0;
  EXPECT_EQ(GlobalHandle(&on_stack), 0);
  EXPECT_EQ(GlobalHandle(nullptr), 0);
  GlobalUnlock(block);
  EXPECT_EQ(GlobalHandle(bytes), 0) << "an unlocked block";
  EXPECT_EQ(GlobalFree(block), 0);
}

TEST(Blocks, InjectedFailureHitsTheNthAllocation) {
  QxTestFailAlloc(3);
  const uint16_t a = GlobalAlloc(GMEM_MOVEABLE, 1);
  const uint16_t b = GlobalAlloc(GMEM_MOVEABLE, 1);
  const uint16_t c = GlobalAlloc(GMEM_MOVEABLE, 1);
  const uint16_t d = GlobalAlloc(GMEM_MOVEABLE, 1);
  EXPECT_NE(a, 0);
  EXPECT_NE(b, 0);
  EXPECT_EQ(c, 0);
  EXPECT_NE(d, 0);
  QxTestFailAlloc(1);
  QxTestFailAlloc(0);
  const uint16_t e = GlobalAlloc(GMEM_MOVEABLE, 1);
  EXPECT_NE(e, 0) << "0 cancels";
  for (uint16_t block : {a, b, d, e}) GlobalFree(block);
}

// ---- Files ----------------------------------------------------------------

// A file of `size` bytes whose byte i is i mod 251.
Bytes counting_bytes(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

struct ScratchFile {
  TempPath path;
  explicit ScratchFile(const Bytes& bytes) : path("platform") {
    EXPECT_TRUE(write_file(path.path, bytes));
  }
  int16_t open() const {
    OFSTRUCT of;
    return OpenFile(path.path.c_str(), &of, OF_READ);
  }
};

TEST(Files, OpenFillsTheRecordAndHandlesArePositive) {
  const ScratchFile file(counting_bytes(10));
  const uint32_t open_before = QxTestOpenFiles();
  OFSTRUCT of;
  std::memset(&of, 0xCC, sizeof of);
  const int16_t fh = OpenFile(file.path.path.c_str(), &of, OF_READ);
  ASSERT_GE(fh, 1);
  EXPECT_LE(fh, 32767);
  EXPECT_EQ(of.cBytes, sizeof(OFSTRUCT));
  EXPECT_EQ(uint16_t{of.nErrCode}, 0);
  EXPECT_STREQ(of.szPathName, file.path.path.c_str());
  EXPECT_EQ(QxTestOpenFiles(), open_before + 1);

  EXPECT_EQ(_lclose(fh), 0);
  EXPECT_EQ(_lclose(fh), -1) << "closed twice";
  EXPECT_EQ(QxTestOpenFiles(), open_before);
}

TEST(Files, LongPathIsCutToTheRecord) {
  // A path longer than szPathName, inside a larger buffer whose guard bytes
  // must survive.
  const TempPath base("long");
  const std::filesystem::path dir = base.path + std::string(150, 'd');
  std::filesystem::create_directories(dir);
  const std::string name = (dir / "bitmap.bmp").string();
  ASSERT_GT(name.size(), 128u);
  ASSERT_TRUE(write_file(name, counting_bytes(4)));

  struct {
    OFSTRUCT of;
    uint8_t guard[16];
  } record;
  std::memset(&record, 0xCC, sizeof record);
  const int16_t fh = OpenFile(name.c_str(), &record.of, OF_READ);
  ASSERT_GT(fh, 0);
  EXPECT_EQ(record.of.cBytes, 136);
  EXPECT_EQ(std::string(record.of.szPathName), name.substr(0, 127));
  for (uint8_t g : record.guard) EXPECT_EQ(g, 0xCC);
  _lclose(fh);
  std::filesystem::remove_all(dir);
}

TEST(Files, FailedOpenAnswersHfileError) {
  const TempPath missing("missing");
  OFSTRUCT of;
  const uint32_t open_before = QxTestOpenFiles();
  EXPECT_EQ(OpenFile(missing.path.c_str(), &of, OF_READ), HFILE_ERROR);
  EXPECT_EQ(of.cBytes, 136);
  EXPECT_NE(uint16_t{of.nErrCode}, 0);
  EXPECT_EQ(OpenFile(nullptr, &of, OF_READ), HFILE_ERROR);
  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(OpenFile(dir.c_str(), &of, OF_READ), HFILE_ERROR) << "a directory";
  EXPECT_EQ(QxTestOpenFiles(), open_before);
}

TEST(Files, BadHandlesAnswerMinusOneAndTouchNothing) {
  const ScratchFile file(counting_bytes(10));
  const int16_t closed = file.open();
  ASSERT_EQ(_lclose(closed), 0);
  const int16_t bad[] = {-1, 0, closed, INT16_MIN, 32767};
  for (int16_t fh : bad) {
    uint8_t buffer[8];
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(_lread(fh, buffer, sizeof buffer), -1) << fh;
    for (uint8_t b : buffer) EXPECT_EQ(b, 0x5A) << fh;
    for (int16_t origin = 0; origin < 3; ++origin) EXPECT_EQ(_llseek(fh, 0, origin), -1) << fh;
    EXPECT_EQ(_lclose(fh), -1) << fh;
  }
}

TEST(Files, SeekOriginsAndReadsPastTheEnd) {
  const Bytes bytes = counting_bytes(100);
  const ScratchFile file(bytes);
  const int16_t fh = file.open();
  ASSERT_GT(fh, 0);
  uint8_t buffer[32];

  EXPECT_EQ(_llseek(fh, 10, 0), 10);
  EXPECT_EQ(_llseek(fh, 5, 1), 15);
  EXPECT_EQ(_llseek(fh, -5, 1), 10);
  EXPECT_EQ(_lread(fh, buffer, 4), 4);
  EXPECT_EQ(std::memcmp(buffer, &bytes[10], 4), 0);
  EXPECT_EQ(_llseek(fh, 0, 1), 14) << "a read moves the position";

  EXPECT_EQ(_llseek(fh, -10, 2), 90);
  EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 10) << "short read at the end";
  EXPECT_EQ(std::memcmp(buffer, &bytes[90], 10), 0);
  EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 0);
  EXPECT_EQ(_llseek(fh, 0, 1), 100);

  EXPECT_EQ(_llseek(fh, 50, 2), 150) << "past the end succeeds";
  EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 0);
  EXPECT_EQ(_llseek(fh, 0, 3), -1) << "no origin 3";
  EXPECT_EQ(_lread(fh, buffer, 0), 0);
  EXPECT_EQ(_lclose(fh), 0);
}

TEST(Files, FailedSeekLosesThePlaceUntilAGoodSeek) {
  const Bytes bytes = counting_bytes(100);
  const ScratchFile file(bytes);
  const int16_t fh = file.open();
  ASSERT_GT(fh, 0);

  struct Case {
    const char* what;
    int32_t offset;
    int16_t origin;
    int32_t recover_offset;  // the good seek that ends it
    int16_t recover_origin;
    int32_t recovered_at;
  };
  const Case cases[] = {
      {"negative from the start", -1, 0, 3, 0, 3},
      {"negative from here", -11, 1, -4, 2, 96},
      {"negative from the end", -101, 2, 0, 0, 0},
      {"beyond INT32_MAX", INT32_MAX, 1, 50, 0, 50},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(_llseek(fh, 10, 0), 10);
    EXPECT_EQ(_llseek(fh, c.offset, c.origin), -1) << c.what;
    uint8_t buffer[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 0) << c.what;
    EXPECT_EQ(buffer[0], 0x5A) << c.what;
    EXPECT_EQ(_llseek(fh, 0, 1), -1) << c.what << ": no position to count from";
    EXPECT_EQ(_llseek(fh, 5, 1), -1) << c.what;
    EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 0) << c.what;

    EXPECT_EQ(_llseek(fh, c.recover_offset, c.recover_origin), c.recovered_at) << c.what;
    EXPECT_EQ(_lread(fh, buffer, 1), 1) << c.what;
    EXPECT_EQ(buffer[0], bytes[static_cast<size_t>(c.recovered_at)]) << c.what;
  }
  EXPECT_EQ(_llseek(fh, INT32_MAX, 0), INT32_MAX) << "the largest position is good";
  _lclose(fh);
}

TEST(Files, InjectedReadFailuresAndReadCounts) {
  const ScratchFile file(counting_bytes(10));
  const int16_t fh = file.open();
  ASSERT_GT(fh, 0);
  uint8_t buffer[4];
  EXPECT_EQ(QxTestReadCalls(fh), 0u);
  EXPECT_EQ(_lread(fh, buffer, 2), 2);
  QxTestFailReads(fh, 1);
  EXPECT_EQ(_lread(fh, buffer, 2), -1);
  QxTestFailReads(fh, 0);
  EXPECT_EQ(_lread(fh, buffer, 2), 2);
  EXPECT_EQ(buffer[0], 2) << "the failed read did not move the position";
  EXPECT_EQ(QxTestReadCalls(fh), 3u);
  _lclose(fh);
}

// Small reads are served from windows shared by all handles: with more
// files read in turn than there are windows, each handle must still get its
// own file's bytes, forwards and backwards, and a file replaced between two
// opens is read afresh.
TEST(Files, SmallReadsOfManyFilesInTurnGetEachFilesOwnBytes) {
  constexpr size_t kFiles = 20;
  constexpr size_t kSize = 300 * 1024;  // more than one window each
  std::vector<std::unique_ptr<ScratchFile>> files;
  std::vector<int16_t> handles;
  for (size_t i = 0; i < kFiles; ++i) {
    Bytes bytes = counting_bytes(kSize);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(b ^ i);
    files.push_back(std::make_unique<ScratchFile>(bytes));
    handles.push_back(files.back()->open());
    ASSERT_GT(handles.back(), 0);
  }
  // Forwards from the start, then backwards from the end, 1000 bytes a read.
  for (const bool backwards : {false, true}) {
    for (size_t step = 0; step < 40; ++step) {
      const size_t at = backwards ? kSize - 1000 * (step + 1) : step * 7000;
      for (size_t i = 0; i < kFiles; ++i) {
        ASSERT_EQ(_llseek(handles[i], static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
        uint8_t buffer[1000];
        ASSERT_EQ(_lread(handles[i], buffer, sizeof buffer), 1000);
        for (size_t k = 0; k < sizeof buffer; k += 97) {
          ASSERT_EQ(buffer[k], static_cast<uint8_t>(((at + k) % 251) ^ i)) << "file " << i;
        }
      }
    }
  }
  for (int16_t fh : handles) _lclose(fh);

  const ScratchFile& first = *files[0];
  ASSERT_TRUE(write_file(first.path.path, Bytes(10, 0xAB)));
  const int16_t again = first.open();
  uint8_t buffer[16] = {};
  EXPECT_EQ(_lread(again, buffer, sizeof buffer), 10);
  EXPECT_EQ(buffer[0], 0xAB);
  _lclose(again);
}

// One step of a case below: a read or a seek through one of the case's
// handles, or a change that another program makes to the file meanwhile.
struct FileStep {
  enum Kind { kRead, kSeek, kAppend, kTruncate, kRewrite } kind;
  size_t handle = 0;   // kRead, kSeek
  int64_t at = 0;      // kSeek: the position; kTruncate: the new size; kRewrite: the first byte
  uint32_t count = 0;  // kRead: bytes asked for; kAppend, kRewrite: bytes written
};

FileStep read_of(size_t handle, uint32_t count) {
  return {.kind = FileStep::kRead, .handle = handle, .count = count};
}
FileStep seek_to(size_t handle, int64_t at) {
  return {.kind = FileStep::kSeek, .handle = handle, .at = at};
}
FileStep append(uint32_t count) { return {.kind = FileStep::kAppend, .count = count}; }
FileStep truncate_to(int64_t size) { return {.kind = FileStep::kTruncate, .at = size}; }
FileStep rewrite(int64_t at, uint32_t count) {
  return {.kind = FileStep::kRewrite, .at = at, .count = count};
}

// Makes the change `step` to the file at `path` with plain POSIX calls and
// keeps `now` equal to its content. Appended bytes differ from the bytes
// the file first held at their place, rewritten ones from those they
// replace, so an old copy shows.
bool change_file(const std::string& path, const FileStep& step, Bytes& now) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  if (step.kind == FileStep::kTruncate) {
    now.resize(static_cast<size_t>(step.at));
    ok = ::ftruncate(fd, step.at) == 0;
  } else {
    const size_t at = step.kind == FileStep::kAppend ? now.size() : static_cast<size_t>(step.at);
    now.resize(std::max(now.size(), at + step.count));
    for (size_t i = at; i < at + step.count; ++i) {
      now[i] = static_cast<uint8_t>(step.kind == FileStep::kAppend ? ~(i % 251) : now[i] ^ 0xFF);
    }
    ok = ::pwrite(fd, &now[at], step.count, static_cast<off_t>(at)) ==
         static_cast<ssize_t>(step.count);
  }
  return ::close(fd) == 0 && ok;
}

struct FileCase {
  const char* what;
  size_t size;     // of the file at first, counting_bytes
  size_t handles;  // opened on it before the first step
  std::vector<FileStep> steps;
};

// Runs the steps of `c`, checking every read against the file's content at
// that moment.
void run_file_case(const FileCase& c) {
  Bytes now = counting_bytes(c.size);
  const ScratchFile file(now);
  std::vector<int16_t> handles;
  std::vector<int64_t> positions(c.handles, 0);
  for (size_t h = 0; h < c.handles; ++h) {
    handles.push_back(file.open());
    ASSERT_GT(handles.back(), 0);
  }
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const FileStep& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const int16_t fh = handles[step.handle];
    int64_t& position = positions[step.handle];
    if (step.kind == FileStep::kSeek) {
      ASSERT_EQ(_llseek(fh, static_cast<int32_t>(step.at), 0), step.at);
      position = step.at;
    } else if (step.kind == FileStep::kRead) {
      Bytes buffer(step.count);
      const int32_t got = _lread(fh, buffer.data(), static_cast<uint16_t>(step.count));
      const auto size = static_cast<int64_t>(now.size());
      ASSERT_EQ(got, std::clamp<int64_t>(size - position, 0, step.count))
          << "at " << position << " of a file of " << size;
      if (got > 0) {
        const auto [mine, theirs] =
            std::mismatch(buffer.begin(), buffer.begin() + got, now.begin() + position);
        EXPECT_EQ(mine, buffer.begin() + got) << "byte " << (theirs - now.begin()) << " is old";
      }
      position += got;
    } else {
      ASSERT_TRUE(change_file(file.path.path, step, now));
      ASSERT_EQ(_llseek(fh, 0, 2), static_cast<int32_t>(now.size()));
      ASSERT_EQ(_llseek(fh, static_cast<int32_t>(position), 0), position);
    }
  }
  for (int16_t fh : handles) EXPECT_EQ(_lclose(fh), 0);
}

// While another program grows, shrinks or rewrites a file, each read
// answers what a read of the file itself would at that moment, wherever
// the handle's earlier small reads leave no copy that may answer instead.
TEST(Files, ReadsAgreeWithAFileChangedWhileOpen) {
  constexpr int64_t kFar = 200 * 1024;  // beyond any window filled at the start
  const FileCase cases[] = {
      {"grow: a read at the old end sees the appended bytes",
       1000,
       1,
       {read_of(0, 600), read_of(0, 1024), read_of(0, 1024), append(500), read_of(0, 1024),
        read_of(0, 16)}},
      {"grow: a read reaching past what was read gets the bytes beyond",
       1000,
       1,
       {read_of(0, 100), append(3000), read_of(0, 4000)}},
      {"shrink: a read reaching past the new end stops there",
       1000,
       1,
       {read_of(0, 100), truncate_to(500), seek_to(0, 400), read_of(0, 1024), read_of(0, 1024)}},
      {"shrink: a read straight from the file over the bytes read before",
       300 * 1024,
       1,
       {read_of(0, 1000), truncate_to(50 * 1024), seek_to(0, 60 * 1024), read_of(0, 8192),
        seek_to(0, 60 * 1024), read_of(0, 1000)}},
      {"shrink: a read straight from the file that finds the end before the bytes read before",
       300 * 1024,
       1,
       {seek_to(0, kFar), read_of(0, 1000), truncate_to(4000), seek_to(0, 0), read_of(0, 8192),
        seek_to(0, kFar), read_of(0, 1000)}},
      {"rewrite in place: a read reaching past what was read gets it all anew",
       1000,
       1,
       {read_of(0, 100), rewrite(800, 200), seek_to(0, 700), read_of(0, 1024)}},
      {"rewrite in place: a read straight from the file, then a small read there",
       300 * 1024,
       1,
       {read_of(0, 1000), rewrite(0, 10000), seek_to(0, 0), read_of(0, 8192), seek_to(0, 0),
        read_of(0, 1000), seek_to(0, 9000), read_of(0, 1000)}},
      {"grow: a read straight from the file, then a small read at the same place",
       1000,
       1,
       {read_of(0, 100), append(9000), seek_to(0, 0), read_of(0, 8192), seek_to(0, 0),
        read_of(0, 2000)}},
      {"two handles on one file both see it grow",
       1000,
       2,
       {read_of(0, 100), read_of(1, 100), append(500), read_of(0, 2000), seek_to(1, 1000),
        read_of(1, 1024)}},
      {"two handles on one file both see it shrink",
       1000,
       2,
       {read_of(0, 100), seek_to(1, 500), read_of(1, 100), truncate_to(300), seek_to(0, 200),
        read_of(0, 1024), read_of(1, 1024)}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    run_file_case(c);
  }
}

// ---- Files read on several threads at once ----------------------------------

// A step of a walk through a file: a seek of `offset` from `origin` (0, 1
// or 2), or a read of `count` bytes where origin is -1.
struct WalkStep {
  int16_t origin;
  int32_t offset;
  uint16_t count;
};

// Reads small and large, forwards, skipping, down the file and at its end,
// through a file of at least 300 KiB.
constexpr WalkStep kWalk[] = {
    // From the start, as headers and then rows are read.
    {0, 0, 0},
    {-1, 0, 14},
    {-1, 0, 40},
    {-1, 0, 1024},
    {-1, 0, 1024},
    {-1, 0, 12000},
    {-1, 0, 1024},
    // Ahead, with reads of every size around the one that goes to the file.
    {1, 5000, 0},
    {-1, 0, 8191},
    {-1, 0, 8192},
    {-1, 0, 1},
    {-1, 0, 4095},
    {-1, 0, 65535},
    // Down the file, each read below the one before, as rows read last first.
    {0, 250000, 0},
    {-1, 0, 1024},
    {0, 238000, 0},
    {-1, 0, 12000},
    {0, 226000, 0},
    {-1, 0, 1024},
    {1, -3000, 0},
    {-1, 0, 1000},
    // At the end: a short read, then nothing; a large read that ends there.
    {2, -100, 0},
    {-1, 0, 1024},
    {-1, 0, 1024},
    {2, -20000, 0},
    {-1, 0, 30000},
};

// Takes the walk `rounds` times through `fh`, a handle on a file holding
// `bytes`: "" when every answer and every byte was the file's, else the
// first that was not.
std::string walk(int16_t fh, const Bytes& bytes, size_t rounds) {
  const auto size = static_cast<int64_t>(bytes.size());
  Bytes buffer(65535);
  int64_t at = 0;
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < std::size(kWalk); ++i) {
      const WalkStep& s = kWalk[i];
      const std::string where =
          "round " + std::to_string(round) + " step " + std::to_string(i) + ": ";
      if (s.origin >= 0) {
        const int64_t base = s.origin == 0 ? 0 : s.origin == 1 ? at : size;
        at = base + s.offset;
        const int32_t got = _llseek(fh, s.offset, s.origin);
        if (got != at) return where + "seek answered " + std::to_string(got);
        continue;
      }
      const int32_t got = _lread(fh, buffer.data(), s.count);
      const int64_t want = std::clamp<int64_t>(size - at, 0, s.count);
      if (got != want) return where + "read answered " + std::to_string(got);
      if (!std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + at)) {
        return where + "a read at " + std::to_string(at) + " answered other bytes";
      }
      at += got;
    }
  }
  return "";
}

// A file of `size` bytes that differs from every other seed's at every byte.
Bytes seeded_bytes(size_t size, uint8_t seed) {
  Bytes bytes = counting_bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(b ^ seed);
  return bytes;
}

// Decoders on several threads, each reading its own file through its own
// handle, all at once.
TEST(Files, ThreadsReadingTheirOwnFilesAtOnceGetTheirOwnBytes) {
  constexpr size_t kThreads = 8;
  std::vector<Bytes> contents;
  std::vector<std::unique_ptr<ScratchFile>> files;
  for (size_t k = 0; k < kThreads; ++k) {
    contents.push_back(seeded_bytes(300 * 1024 + 17, static_cast<uint8_t>(k + 1)));
    files.push_back(std::make_unique<ScratchFile>(contents.back()));
  }
  const uint32_t open_before = QxTestOpenFiles();
  std::vector<std::string> outcomes(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      const int16_t fh = files[k]->open();
      start.arrive_and_wait();
      outcomes[k] = fh <= 0 ? "no handle" : walk(fh, contents[k], 30);
      if (_lclose(fh) != 0) outcomes[k] += "; the close failed";
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < kThreads; ++k) EXPECT_EQ(outcomes[k], "") << "thread " << k;
  EXPECT_EQ(QxTestOpenFiles(), open_before);
}

// More handles reading at once than the platform keeps windows for: those
// without one read straight from the file, and every handle still answers
// its own place of its own file.
TEST(Files, ManyHandlesOnSeveralThreadsReadInTurnGetTheirOwnBytes) {
  constexpr size_t kThreads = 4;
  constexpr size_t kHandles = 50;  // on each thread's file
  constexpr size_t kSize = 400 * 1024;
  std::vector<Bytes> contents;
  std::vector<std::unique_ptr<ScratchFile>> files;
  for (size_t k = 0; k < kThreads; ++k) {
    contents.push_back(seeded_bytes(kSize, static_cast<uint8_t>(0x40 + k)));
    files.push_back(std::make_unique<ScratchFile>(contents.back()));
  }
  std::vector<std::string> outcomes(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      std::vector<int16_t> handles;
      for (size_t h = 0; h < kHandles; ++h) {
        handles.push_back(files[k]->open());
        _llseek(handles.back(), static_cast<int32_t>(h * 7000), 0);
      }
      start.arrive_and_wait();
      const Bytes& bytes = contents[k];
      uint8_t buffer[1000];
      // Handle h reads 1000 bytes at a time from h * 7000, the handles in turn.
      for (size_t step = 0; step < 40 && outcomes[k].empty(); ++step) {
        for (size_t h = 0; h < kHandles; ++h) {
          const size_t at = h * 7000 + step * 1000;
          if (handles[h] <= 0 || _lread(handles[h], buffer, sizeof buffer) != 1000 ||
              !std::equal(buffer, buffer + sizeof buffer, bytes.begin() + at)) {
            outcomes[k] = "handle " + std::to_string(h) + " at " + std::to_string(at);
            break;
          }
        }
      }
      for (int16_t fh : handles) _lclose(fh);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < kThreads; ++k) EXPECT_EQ(outcomes[k], "") << "thread " << k;
}

// A handle closed on one thread while another reads through it: the reads
// answer the file's bytes until they answer -1, and nothing else breaks.
TEST(Files, AHandleClosedWhileAnotherThreadReadsItFailsItsLaterReads) {
  const Bytes bytes = counting_bytes(100 * 1024);
  const ScratchFile file(bytes);
  const uint32_t open_before = QxTestOpenFiles();
  for (int round = 0; round < 100; ++round) {
    const int16_t fh = file.open();
    ASSERT_GT(fh, 0);
    std::latch start(2);
    std::string wrong;
    std::thread reader([&] {
      start.arrive_and_wait();
      Bytes buffer(12000);
      int64_t at = 0;
      for (size_t i = 0;; ++i) {
        const uint16_t count = i % 3 == 0 ? 12000 : 1024;
        const int32_t got = _lread(fh, buffer.data(), count);
        if (got < 0) return;
        const int64_t want = std::min<int64_t>(count, static_cast<int64_t>(bytes.size()) - at);
        if (got != want || !std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + at)) {
          wrong = "a read at " + std::to_string(at) + " answered " + std::to_string(got);
          return;
        }
        at += got;
        if (at == static_cast<int64_t>(bytes.size())) {
          if (_llseek(fh, 0, 0) != 0) return;
          at = 0;
        }
        const int64_t size = QxFileSize(fh);
        if (size != static_cast<int64_t>(bytes.size()) && size != -1) {
          wrong = "the size answered " + std::to_string(size);
          return;
        }
      }
    });
    start.arrive_and_wait();
    for (int i = 0; i < round % 10; ++i) std::this_thread::yield();
    EXPECT_EQ(_lclose(fh), 0);
    reader.join();
    EXPECT_EQ(wrong, "") << "round " << round;
    uint8_t byte;
    EXPECT_EQ(_lread(fh, &byte, 1), -1);
  }
  EXPECT_EQ(QxTestOpenFiles(), open_before);
}

// ---- Memory files ---------------------------------------------------------

// A memory file holding `bytes`, appended in pieces of `piece` bytes (the
// last one shorter); HFILE_ERROR when a call failed.
int16_t memory_file_of(const Bytes& bytes, size_t piece) {
  const int16_t fh = QxCreateMemoryFile();
  if (fh <= 0) return HFILE_ERROR;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (QxAppendMemoryFile(fh, bytes.data() + at, n) != 0) {
      _lclose(fh);
      return HFILE_ERROR;
    }
  }
  return fh;
}

// Reads at 64-bit places that straddle blocks, begin and end on their
// edges, reach past the end and start there, against `bytes`: "" when
// every answer was the bytes', else the first that was not.
std::string positional_reads(int16_t fh, const Bytes& bytes) {
  constexpr uint64_t kBlock = 64 * 1024;
  const uint64_t size = bytes.size();
  struct Read {
    uint64_t at, count;
  };
  const Read reads[] = {{0, 1},           {kBlock - 1, 2},  {kBlock - 3, kBlock + 7},
                        {kBlock, kBlock}, {1, 3 * kBlock},  {size - 1, 1},
                        {size - 5, 100},  {size, 10},       {size + kBlock, 1},
                        {0, size},        {0, size + 1000}, {UINT64_MAX - 1, 4}};
  Bytes buffer(size + 1000);
  for (const Read& r : reads) {
    const uint64_t count = std::min<uint64_t>(r.count, buffer.size());
    const int64_t got = QxReadMemoryFile(fh, r.at, buffer.data(), count);
    const uint64_t want = r.at >= size ? 0 : std::min(count, size - r.at);
    const std::string where = "a read of " + std::to_string(count) + " at " + std::to_string(r.at);
    if (got != static_cast<int64_t>(want)) return where + " answered " + std::to_string(got);
    if (!std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + long(r.at))) {
      return where + " answered other bytes";
    }
  }
  return "";
}

// Whatever the pieces it came in, a memory file reads as a file of the
// same bytes, through its handles' positions and at 64-bit places, and
// every handle on it has a position of its own.
TEST(MemoryFiles, ReadAsAFileOfTheBytesAppended) {
  const Bytes bytes = seeded_bytes(300 * 1024 + 17, 0x31);
  const uint32_t open_before = QxTestOpenFiles();
  for (const size_t piece :
       {size_t{1}, size_t{4093}, size_t{64 * 1024}, size_t{100001}, bytes.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // A byte at a time only over the first blocks, to keep it quick.
    const Bytes held = piece == 1 ? Bytes(bytes.begin(), bytes.begin() + 140000) : bytes;
    const int16_t fh = memory_file_of(held, piece);
    ASSERT_GT(fh, 0);
    EXPECT_EQ(QxFileSize(fh), static_cast<int64_t>(held.size()));
    EXPECT_EQ(walk(fh, held, 2), "");
    EXPECT_EQ(positional_reads(fh, held), "");
    const int16_t again = QxOpenMemoryFile(fh);
    ASSERT_GT(again, 0);
    EXPECT_NE(again, fh);
    EXPECT_EQ(_llseek(again, 0, 1), 0) << "a new handle starts at 0";
    EXPECT_EQ(_llseek(fh, 1234, 0), 1234);
    EXPECT_EQ(walk(again, held, 1), "");
    EXPECT_EQ(_llseek(fh, 0, 1), 1234) << "the other handle's reads moved this one";
    EXPECT_EQ(QxTestOpenFiles(), open_before + 2);
    EXPECT_EQ(_lclose(fh), 0);
    EXPECT_EQ(positional_reads(again, held), "") << "the bytes outlive the first handle";
    EXPECT_EQ(_lclose(again), 0);
  }
  EXPECT_EQ(QxTestOpenFiles(), open_before);
}

// Bytes appended while a handle reads are seen at once: the end a read
// found moves on, and a seek from the end counts from the new one.
TEST(MemoryFiles, GrowWhileReadAndEveryReadSeesTheEndAsItIsNow) {
  const Bytes bytes = seeded_bytes(200 * 1024, 0x47);
  const int16_t fh = QxCreateMemoryFile();
  ASSERT_GT(fh, 0);
  EXPECT_EQ(QxFileSize(fh), 0);
  Bytes buffer(65535);
  EXPECT_EQ(_lread(fh, buffer.data(), 100), 0) << "an empty memory file";
  EXPECT_EQ(_llseek(fh, 0, 2), 0);
  size_t fed = 0;
  int64_t at = 0;
  for (const size_t piece : {size_t{10}, size_t{5000}, size_t{70000}, size_t{1}, size_t{29}}) {
    ASSERT_EQ(QxAppendMemoryFile(fh, bytes.data() + fed, piece), 0);
    fed += piece;
    EXPECT_EQ(QxFileSize(fh), static_cast<int64_t>(fed));
    // A small read and a large one, each up to the end as it is now.
    for (const uint16_t count : {uint16_t{100}, uint16_t{65535}}) {
      const int32_t got = _lread(fh, buffer.data(), count);
      const int64_t want = std::min<int64_t>(count, static_cast<int64_t>(fed) - at);
      ASSERT_EQ(got, want) << "a read of " << count << " at " << at << " of " << fed;
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + at));
      at += got;
    }
    EXPECT_EQ(_llseek(fh, -3, 2), static_cast<int32_t>(fed - 3));
    EXPECT_EQ(_llseek(fh, static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
  }
  EXPECT_EQ(QxAppendMemoryFile(fh, bytes.data(), 0), 0) << "nothing appended is no failure";
  EXPECT_EQ(QxFileSize(fh), static_cast<int64_t>(fed));
  EXPECT_EQ(_lclose(fh), 0);
}

// Letting go frees the whole blocks within the range and below the end:
// they read as zeros, every other byte stays, the size stays, and bytes
// appended later are held.
TEST(MemoryFiles, BytesLetGoReadAsZerosAndTheRestStays) {
  constexpr uint64_t kBlock = 64 * 1024;
  const Bytes bytes = seeded_bytes(4 * kBlock + 5000, 0x5C);
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<uint64_t> gone;  // the blocks that read as zeros after
  };
  const Case cases[] = {
      {"within one block", {{10, kBlock - 10}}, {}},
      {"one whole block and parts of two", {{kBlock - 1, 2 * kBlock + 1}}, {1}},
      {"exactly the second block", {{kBlock, 2 * kBlock}}, {1}},
      {"behind the rows, band after band",
       {{100, kBlock + 3}, {100, 2 * kBlock + 9}, {100, 3 * kBlock}, {100, 3 * kBlock + 50}},
       {1, 2}},
      {"to past the end: the last block, partly filled, stays", {{kBlock, UINT64_MAX}}, {1, 2, 3}},
      {"the whole file", {{0, bytes.size()}}, {0, 1, 2, 3}},
      {"backwards, then empty", {{3 * kBlock, kBlock}, {2 * kBlock, 2 * kBlock}}, {}},
      {"two ranges apart, then one over both",
       {{0, kBlock}, {3 * kBlock, 4 * kBlock}, {0, 4 * kBlock}},
       {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int16_t fh = memory_file_of(bytes, 30000);
    ASSERT_GT(fh, 0);
    for (const auto& [from, to] : c.ranges) EXPECT_EQ(QxLetGoMemoryFile(fh, from, to), 0);
    Bytes want = bytes;
    for (const uint64_t k : c.gone) {
      std::fill_n(want.begin() + long(k * kBlock), kBlock, uint8_t{0});
    }
    EXPECT_EQ(QxFileSize(fh), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(positional_reads(fh, want), "");
    EXPECT_EQ(walk(fh, want, 1), "");
    // Appended bytes fill the partly filled block and new ones.
    const Bytes more = seeded_bytes(2 * kBlock, 0x77);
    ASSERT_EQ(QxAppendMemoryFile(fh, more.data(), more.size()), 0);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(positional_reads(fh, want), "");
    EXPECT_EQ(_lclose(fh), 0);
  }
}

// The memory-file calls refuse every handle that is no open memory file,
// and bad pointers, and change nothing then.
TEST(MemoryFiles, CallsOnOtherHandlesAndBadPointersAnswerMinusOne) {
  const ScratchFile file(counting_bytes(100));
  const int16_t plain = file.open();
  ASSERT_GT(plain, 0);
  const int16_t closed = QxCreateMemoryFile();
  ASSERT_EQ(_lclose(closed), 0);
  const Bytes bytes = counting_bytes(10);
  for (const int16_t fh : {int16_t{-1}, int16_t{0}, plain, closed, int16_t{32767}}) {
    SCOPED_TRACE(fh);
    uint8_t buffer[8] = {};
    EXPECT_EQ(QxAppendMemoryFile(fh, bytes.data(), bytes.size()), -1);
    EXPECT_EQ(QxReadMemoryFile(fh, 0, buffer, sizeof buffer), -1);
    EXPECT_EQ(QxLetGoMemoryFile(fh, 0, 100), -1);
    EXPECT_EQ(QxOpenMemoryFile(fh), HFILE_ERROR);
  }
  EXPECT_EQ(QxFileSize(plain), 100) << "the plain file was not written";
  const int16_t fh = memory_file_of(bytes, 10);
  ASSERT_GT(fh, 0);
  EXPECT_EQ(QxAppendMemoryFile(fh, nullptr, 5), -1);
  EXPECT_EQ(QxAppendMemoryFile(fh, nullptr, 0), 0);
  EXPECT_EQ(QxReadMemoryFile(fh, 0, nullptr, 5), -1);
  EXPECT_EQ(QxReadMemoryFile(fh, 0, nullptr, 0), 0);
  // Sizes past the largest file offset are refused before a byte is read.
  EXPECT_EQ(QxAppendMemoryFile(fh, bytes.data(), SIZE_MAX), -1);
  EXPECT_EQ(QxAppendMemoryFile(fh, bytes.data(), size_t{INT64_MAX} - 9), -1);
  EXPECT_EQ(QxFileSize(fh), 10);
  EXPECT_EQ(_lclose(fh), 0);
  EXPECT_EQ(_lclose(plain), 0);
}

// Decoders on several threads, each feeding and reading a memory file of
// its own; and one memory file appended on one thread while another reads
// it through a second handle, every read answering bytes that came.
TEST(MemoryFiles, ThreadsAppendAndReadAtOnce) {
  constexpr size_t kThreads = 8;
  const uint32_t open_before = QxTestOpenFiles();
  std::vector<Bytes> contents;
  for (size_t k = 0; k < kThreads; ++k) {
    contents.push_back(seeded_bytes(300 * 1024 + 17, static_cast<uint8_t>(0x90 + k)));
  }
  std::vector<std::string> outcomes(kThreads);
  {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < kThreads; ++k) {
      threads.emplace_back([&, k] {
        start.arrive_and_wait();
        const int16_t fh = memory_file_of(contents[k], 1000 + 7919 * k);
        outcomes[k] = fh <= 0 ? "no handle" : walk(fh, contents[k], 10);
        if (fh > 0 && _lclose(fh) != 0) outcomes[k] += "; the close failed";
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (size_t k = 0; k < kThreads; ++k) EXPECT_EQ(outcomes[k], "") << "thread " << k;

  const Bytes& bytes = contents[0];
  const int16_t writer = QxCreateMemoryFile();
  ASSERT_GT(writer, 0);
  const int16_t reader = QxOpenMemoryFile(writer);
  ASSERT_GT(reader, 0);
  std::string wrong;
  std::thread reading([&] {
    Bytes buffer(20000);
    int64_t at = 0;
    while (at < static_cast<int64_t>(bytes.size())) {
      const int32_t got = _lread(reader, buffer.data(), at % 3 == 0 ? 20000 : 700);
      if (got < 0 || !std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + at)) {
        wrong = "a read at " + std::to_string(at) + " answered " + std::to_string(got);
        return;
      }
      at += got;
      if (got == 0) std::this_thread::yield();
    }
  });
  for (size_t at = 0; at < bytes.size(); at += 3001) {
    ASSERT_EQ(
        QxAppendMemoryFile(writer, bytes.data() + at, std::min<size_t>(3001, bytes.size() - at)),
        0);
    // Behind the reader's place only: it reads every byte as it came.
    QxLetGoMemoryFile(writer, 0, static_cast<uint64_t>(_llseek(reader, 0, 1)) / 2);
  }
  reading.join();
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(_lclose(writer), 0);
  EXPECT_EQ(_lclose(reader), 0);
  EXPECT_EQ(QxTestOpenFiles(), open_before);
}

// ---- Text and resources ---------------------------------------------------

TEST(Text, LengthAndCopy) {
  EXPECT_EQ(lstrlen(""), 0);
  EXPECT_EQ(lstrlen("QX2BMP"), 6);
  EXPECT_EQ(lstrlen(nullptr), 0);
  const std::string long_text(70000, 'n');
  EXPECT_EQ(lstrlen(long_text.c_str()), 70000) << "no 16-bit wrap";

  char dest[8];
  std::memset(dest, 'x', sizeof dest);
  EXPECT_EQ(lstrcpy(dest, "abc"), dest);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(dest[4], 'x') << "nothing after the terminator";
  EXPECT_EQ(lstrcpy(dest, ""), dest);
  EXPECT_EQ(dest[0], '\0');
}

TEST(Text, LoadStringCopiesAtMostSizeLessOne) {
  const uint16_t instance = module_entry_points().instance;
  ASSERT_NE(instance, 0);
  const std::string types = "Windows Bitmap~*.bmp;*.dib;*.rle~";
  struct Case {
    uint16_t instance;
    uint16_t id;
    int16_t size;
    bool writes;
    std::string text;
  };
  const Case cases[] = {
      {instance, ID_FILE_TYPES, 100, true, types},
      {instance, ID_FILE_TYPES, static_cast<int16_t>(types.size() + 1), true, types},
      {instance, ID_FILE_TYPES, static_cast<int16_t>(types.size()), true,
       types.substr(0, types.size() - 1)},
      {instance, ERR_MEMORY, 10, true, "Unable to"},
      {instance, ERR_MEMORY, 2, true, "U"},
      {instance, ERR_MEMORY, 1, true, ""},
      {instance, ERR_MEMORY, 0, false, ""},
      {instance, ERR_MEMORY, -1, false, ""},
      {instance, ERR_MEMORY, INT16_MIN, false, ""},
      {instance, 0, 100, true, ""},
      {instance, 11, 100, true, ""},
      {instance, 999, 100, true, ""},
      {0, ERR_MEMORY, 100, true, ""},
      {static_cast<uint16_t>(instance + 100), ERR_MEMORY, 100, true, ""},
  };
  for (const Case& c : cases) {
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    const int16_t copied = LoadString(c.instance, c.id, buffer, c.size);
    const std::string what = "id " + std::to_string(c.id) + " size " + std::to_string(c.size);
    if (!c.writes) {
      EXPECT_EQ(copied, 0) << what;
      EXPECT_EQ(buffer[0], 'x') << what << ": nothing written";
      continue;
    }
    EXPECT_EQ(copied, static_cast<int16_t>(c.text.size())) << what;
    EXPECT_EQ(std::string(buffer), c.text) << what;
    EXPECT_EQ(buffer[c.text.size() + 1], 'x') << what << ": nothing past the terminator";
  }
}

// ---- Debugger output ------------------------------------------------------

void collect(const char* text, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

TEST(DebugOutput, GoesToTheSinkOrNowhere) {
  OutputDebugString("dropped: no sink yet");
  std::vector<std::string> seen;
  QxSetDebugSink(collect, &seen);
  OutputDebugString("\r\nDelta encountered in RLE Bitmap");
  OutputDebugString("");
  QxSetDebugSink(nullptr, nullptr);
  OutputDebugString("dropped: sink removed");
  EXPECT_EQ(seen, (std::vector<std::string>{"\r\nDelta encountered in RLE Bitmap", ""}));
}

// ---- Loader ---------------------------------------------------------------

// Loader calls seen through the probe module's debugger output.
class Loader : public ::testing::Test {
 protected:
  void SetUp() override { QxSetDebugSink(collect, &seen_); }
  void TearDown() override { QxSetDebugSink(nullptr, nullptr); }
  std::vector<std::string> take_seen() { return std::exchange(seen_, {}); }
  std::vector<std::string> seen_;
};

const char* by_ordinal(uintptr_t ordinal) { return reinterpret_cast<const char*>(ordinal); }

TEST_F(Loader, LibMainRunsOnceAndWepAtTheLastFree) {
  const uint16_t instance = LoadLibrary(QX_PROBE_MODULE);
  ASSERT_NE(instance, 0);
  EXPECT_EQ(take_seen(),
            (std::vector<std::string>{"LibMain " + std::to_string(instance) + " 0 256 []"}));
  EXPECT_EQ(LoadLibrary(QX_PROBE_MODULE), instance) << "the same instance";
  EXPECT_TRUE(take_seen().empty()) << "LibMain only once";

  FreeLibrary(instance);
  EXPECT_TRUE(take_seen().empty()) << "still loaded once";
  ASSERT_NE(GetProcAddress(instance, "PROBE_ONE"), nullptr);
  FreeLibrary(instance);
  EXPECT_EQ(take_seen(), (std::vector<std::string>{"WEP"}));
  EXPECT_EQ(GetProcAddress(instance, "PROBE_ONE"), nullptr);
  EXPECT_EQ(QxModuleInfo(instance), nullptr);
  FreeLibrary(instance);
  EXPECT_TRUE(take_seen().empty()) << "freeing an unloaded instance";

  // A new load starts afresh.
  const uint16_t again = LoadLibrary(QX_PROBE_MODULE);
  ASSERT_NE(again, 0);
  EXPECT_EQ(take_seen().size(), 1u);
  FreeLibrary(again);
}

TEST_F(Loader, ResolvesExportsByNameAndOrdinal) {
  const uint16_t instance = LoadLibrary(QX_PROBE_MODULE);
  ASSERT_NE(instance, 0);
  using Fn = uint16_t (*)();
  auto one = reinterpret_cast<Fn>(GetProcAddress(instance, "PROBE_ONE"));
  auto two = reinterpret_cast<Fn>(GetProcAddress(instance, "PROBE_TWO"));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one(), 1);
  EXPECT_EQ(two(), 2);
  EXPECT_EQ(GetProcAddress(instance, by_ordinal(7)), reinterpret_cast<void*>(one));
  EXPECT_EQ(GetProcAddress(instance, by_ordinal(300)), reinterpret_cast<void*>(two));

  const char* absent[] = {"LibMain",     "PROBE_HIDDEN", "PROBE_MISSING", "probe_one",      "",
                          by_ordinal(0), by_ordinal(8),  by_ordinal(9),   by_ordinal(65535)};
  for (const char* name : absent) {
    EXPECT_EQ(GetProcAddress(instance, name), nullptr)
        << (reinterpret_cast<uintptr_t>(name) < 0x10000 ? "an ordinal" : name);
  }
  EXPECT_EQ(GetProcAddress(instance, nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(0, "PROBE_ONE"), nullptr);
  FreeLibrary(instance);
}

TEST_F(Loader, StringsAreFoundByInstance) {
  const uint16_t probe = LoadLibrary(QX_PROBE_MODULE);
  const uint16_t module = module_entry_points().instance;
  ASSERT_NE(probe, 0);
  ASSERT_NE(module, 0);
  char buffer[64];
  LoadString(probe, 1, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "probe string one");
  LoadString(module, 1, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Cannot open file.");
  LoadString(probe, 65535, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "the last id");
  FreeLibrary(probe);
  LoadString(probe, 1, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "") << "an unloaded instance has no strings";
}

TEST_F(Loader, RefusesModulesThatCannotBeLoaded) {
  const TempPath not_a_library("not-a-library");
  ASSERT_TRUE(write_file(not_a_library.path, Bytes{'B', 'M', 0, 0}));
  EXPECT_EQ(LoadLibrary(nullptr), 0);
  EXPECT_EQ(LoadLibrary(""), 0);
  EXPECT_EQ(LoadLibrary(not_a_library.path.c_str()), 0);
  EXPECT_EQ(LoadLibrary(QX_PROBE_NO_DEFINITION), 0);
  EXPECT_TRUE(take_seen().empty()) << "no LibMain without a definition";

  // LibMain answers 0 for a heap size of 0, and the loader takes that as a
  // refusal.
  EXPECT_EQ(LoadLibrary(QX_PROBE_NO_HEAP), 0);
  const auto seen = take_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, 8), "LibMain ");
  EXPECT_EQ(seen[0].substr(seen[0].size() - 7), " 0 0 []");
}

// The instance the probe loaded as `instance` keeps in its own data.
uint16_t probe_instance(uint16_t instance) {
  using Fn = uint16_t (*)();
  auto fn = reinterpret_cast<Fn>(GetProcAddress(instance, "PROBE_INSTANCE"));
  return fn == nullptr ? 0 : fn();
}

std::string lib_main_of(uint16_t instance) {
  return "LibMain " + std::to_string(instance) + " 0 256 []";
}

// Every private copy is a module of its own, beside the one LoadLibrary
// shares: its own instance, LibMain run for it, its own data and code, and
// it goes at its own FreeLibrary with the descriptor it held.
TEST_F(Loader, PrivateCopiesHaveInstancesAndDataOfTheirOwn) {
  const size_t descriptors = open_descriptors();
  const uint16_t shared = LoadLibrary(QX_PROBE_MODULE);
  const uint16_t first = QxLoadLibraryCopy(QX_PROBE_MODULE);
  ASSERT_NE(first, 0) << QxLoaderError();
  EXPECT_STREQ(QxLoaderError(), "");
  const uint16_t second = QxLoadLibraryCopy(QX_PROBE_MODULE);
  ASSERT_NE(second, 0) << QxLoaderError();
  ASSERT_NE(shared, 0);
  EXPECT_EQ(std::set<uint16_t>({shared, first, second}).size(), 3u);
  EXPECT_EQ(take_seen(), (std::vector<std::string>{lib_main_of(shared), lib_main_of(first),
                                                   lib_main_of(second)}));
  EXPECT_EQ(open_descriptors(), descriptors + 2) << "one memory file a copy";

  // Each LibMain wrote its own module's data: no copy sees another's.
  EXPECT_EQ(probe_instance(shared), shared);
  EXPECT_EQ(probe_instance(first), first);
  EXPECT_EQ(probe_instance(second), second);
  EXPECT_NE(GetProcAddress(first, "PROBE_ONE"), GetProcAddress(second, "PROBE_ONE"));
  EXPECT_NE(GetProcAddress(first, "PROBE_ONE"), GetProcAddress(shared, "PROBE_ONE"));
  ASSERT_NE(QxModuleInfo(first), nullptr);
  EXPECT_STREQ(QxModuleInfo(first)->name, "QXPROBE");
  char text[32];
  LoadString(second, 1, text, sizeof text);
  EXPECT_STREQ(text, "probe string one");
  EXPECT_EQ(LoadLibrary(QX_PROBE_MODULE), shared) << "LoadLibrary answers the shared one";
  FreeLibrary(shared);

  FreeLibrary(first);
  EXPECT_EQ(take_seen(), (std::vector<std::string>{"WEP"}));
  EXPECT_EQ(QxModuleInfo(first), nullptr);
  EXPECT_EQ(GetProcAddress(first, "PROBE_ONE"), nullptr);
  EXPECT_EQ(probe_instance(second), second) << "the other copy stays";
  EXPECT_EQ(open_descriptors(), descriptors + 1);

  // A copy made after one was freed is new again.
  const uint16_t third = QxLoadLibraryCopy(QX_PROBE_MODULE);
  ASSERT_NE(third, 0) << QxLoaderError();
  EXPECT_EQ(take_seen(), (std::vector<std::string>{lib_main_of(third)}));
  EXPECT_EQ(probe_instance(third), third);
  EXPECT_EQ(probe_instance(second), second);
  FreeLibrary(second);
  FreeLibrary(third);
  FreeLibrary(shared);
  EXPECT_EQ(take_seen(), (std::vector<std::string>{"WEP", "WEP", "WEP"}));
  EXPECT_EQ(open_descriptors(), descriptors);
}

// Two copies of the reader module keep module-wide state apart: a failure
// in one sets its last error only.
TEST_F(Loader, CopiesOfTheReaderModuleKeepTheirLastErrorsApart) {
  const EntryPoints one = resolve_entry_points(QxLoadLibraryCopy(module_path()));
  const EntryPoints two = resolve_entry_points(QxLoadLibraryCopy(module_path()));
  ASSERT_NE(one.instance, 0) << QxLoaderError();
  ASSERT_NE(two.instance, 0) << QxLoaderError();
  ASSERT_NE(one.close_image, nullptr);
  EXPECT_EQ(one.close_image(0), ST_BAD_HANDLE);
  EXPECT_EQ(last_message(one), "Invalid image handle.");
  EXPECT_EQ(last_message(two), "") << "no failure in this copy";
  FreeLibrary(one.instance);
  FreeLibrary(two.instance);
}

// A copy keeps the module's soname, which the system matches a bare name
// against first: that name never answers the copy.
TEST_F(Loader, TheNameACopyGoesByNeverAnswersTheCopy) {
  const uint16_t copy = QxLoadLibraryCopy(module_path());
  ASSERT_NE(copy, 0) << QxLoaderError();
  const uint16_t by_soname = LoadLibrary("libqx2bmp.so.1");
  EXPECT_NE(by_soname, copy);
  if (by_soname != 0) FreeLibrary(by_soname);
  FreeLibrary(copy);
}

// A name without a slash that the system's search misses is found beside
// the platform layer, where the build puts the probes: the same module as
// by its path.
TEST_F(Loader, ANameWithoutASlashIsFoundBesideThePlatform) {
  const std::string name = std::filesystem::path(QX_PROBE_MODULE).filename().string();
  const uint16_t by_name = LoadLibrary(name.c_str());
  ASSERT_NE(by_name, 0) << QxLoaderError();
  EXPECT_EQ(LoadLibrary(QX_PROBE_MODULE), by_name);
  const uint16_t copy = QxLoadLibraryCopy(name.c_str());
  ASSERT_NE(copy, 0) << QxLoaderError();
  EXPECT_NE(copy, by_name);
  EXPECT_EQ(LoadLibrary("qx_probe_absent.so"), 0);
  EXPECT_NE(std::string(QxLoaderError()).find("qx_probe_absent.so: cannot open shared object file"),
            std::string::npos)
      << QxLoaderError();
  FreeLibrary(copy);
  FreeLibrary(by_name);
  FreeLibrary(by_name);
}

// Under a file-size limit smaller than the module, the copy is not
// written at all: a write past the limit would end the process with
// SIGXFSZ, which a host need not expect.
TEST_F(Loader, ACopyPastTheFileSizeLimitFailsWithoutASignal) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit small{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(3);
    const uint16_t copy = QxLoadLibraryCopy(QX_PROBE_MODULE);
    const bool said = std::string(QxLoaderError()).find("File too large") != std::string::npos;
    ::_exit(copy == 0 && said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Loader, LoadingTheModuleAgainAnswersItsInstance) {
  const uint16_t instance = module_entry_points().instance;
  ASSERT_NE(instance, 0);
  EXPECT_EQ(LoadLibrary(qx::testkit::module_path()), instance);
  FreeLibrary(instance);
  EXPECT_NE(QxModuleInfo(instance), nullptr) << "the first load still holds it";
}

}  // namespace
