// File views: a handle on a view answers every read and seek as a file of
// the same bytes would, however its pieces lie, and a view's pieces, name,
// handles and descriptors follow what the host asked for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qx2bmp/file_view.h>
#include <qx2bmp/memory_file.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>
#include <qx2bmp/qx2bmp.h>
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
#include <vector>

#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"
#include "testkit/view_model.h"

using namespace qx::testkit;

namespace {

// A file of known bytes and the host's handle on it.
struct HostFile {
  TempPath path;
  Bytes bytes;
  int16_t handle = HFILE_ERROR;
  HostFile(const char* stem, Bytes content) : path(stem), bytes(std::move(content)) {
    EXPECT_TRUE(write_file(path.path, bytes));
    OFSTRUCT of;
    handle = OpenFile(path.path.c_str(), &of, OF_READ);
    EXPECT_GT(handle, 0);
  }
  ~HostFile() { _lclose(handle); }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
};

QxViewPiece bytes_piece(const Bytes& bytes) {
  QxViewPiece p{};
  p.kind = QX_PIECE_BYTES;
  p.bytes = bytes.data();
  p.length = bytes.size();
  return p;
}

QxViewPiece file_piece(int16_t file, uint64_t offset, uint64_t length) {
  QxViewPiece p{};
  p.kind = QX_PIECE_FILE;
  p.file = file;
  p.offset = offset;
  p.length = length;
  return p;
}

QxViewPiece strided_piece(int16_t file, uint64_t offset, uint64_t length, uint64_t stride,
                          uint64_t count) {
  QxViewPiece p = file_piece(file, offset, length);
  p.kind = QX_PIECE_STRIDED;
  p.stride = stride;
  p.count = count;
  return p;
}

uint16_t create_view(const std::vector<QxViewPiece>& pieces) {
  return QxCreateView(pieces.data(), static_cast<uint32_t>(pieces.size()));
}

std::string name_of(uint16_t view) {
  char name[64] = {};
  QxViewName(view, name, sizeof name);
  return name;
}

int16_t open_by_name(const std::string& name, OFSTRUCT* of = nullptr) {
  OFSTRUCT record;
  return OpenFile(name.c_str(), of == nullptr ? &record : of, OF_READ);
}

// ---- Reads and seeks against the model ------------------------------------

// One step through a handle: a seek, or a read of `count` when origin < 0.
struct Step {
  int16_t origin;
  int32_t offset;
  uint16_t count;
};

// Takes `steps` through `handle` and the model alike: every answer, every
// byte read and the position after each step must agree.
void run_steps(int16_t handle, const ViewModel& m, ModelCursor& c, const std::vector<Step>& steps) {
  Bytes buffer(65535);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.origin >= 0) {
      const int32_t want = model_seek(m, c, s.offset, s.origin);
      ASSERT_EQ(_llseek(handle, s.offset, s.origin), want)
          << "step " << i << ": seek " << s.offset << " from " << s.origin;
    } else {
      const int64_t at = c.position;
      Bytes want;
      const int32_t answer = model_lread(m, c, s.count, want);
      const int32_t got = _lread(handle, buffer.data(), s.count);
      ASSERT_EQ(got, answer) << "step " << i << ": read of " << s.count << " at " << at;
      const auto [mine, theirs] = std::mismatch(want.begin(), want.end(), buffer.begin());
      ASSERT_EQ(mine, want.end()) << "step " << i << ": byte " << at + (mine - want.begin())
                                  << " of a read of " << s.count << " at " << at;
    }
    const int32_t here = c.lost ? -1 : static_cast<int32_t>(c.position);
    ASSERT_EQ(_llseek(handle, 0, 1), here) << "after step " << i;
  }
}

constexpr uint16_t kReadSizes[] = {1, 3, 100, 1000, 4095, 7, 8191, 8192, 20000, 65535, 512};

// From the start to the end with reads of every size in turn; a read that
// answers 0 before the end (a file that ended early) is stepped over.
std::vector<Step> forward_walk(const ViewModel& m) {
  std::vector<Step> steps = {{0, 0, 0}};
  int64_t at = 0;
  for (size_t i = 0; at < static_cast<int64_t>(m.size) && at < INT32_MAX - 70000; ++i) {
    const uint16_t count = kReadSizes[i % std::size(kReadSizes)];
    const int64_t got =
        static_cast<int64_t>(model_read(m, static_cast<uint64_t>(at), count).size());
    steps.push_back({-1, 0, count});
    at += got;
    if (got == 0) {
      steps.push_back({1, 97, 0});
      at += 97;
    }
  }
  steps.push_back({-1, 0, 100});
  return steps;
}

// From the end down, each read below the one before, as bands of rows are
// read last row first: small reads, so windows fill backwards.
std::vector<Step> backward_walk(const ViewModel& m) {
  std::vector<Step> steps = {{0, 0, 0}};
  const int64_t size = std::min<int64_t>(static_cast<int64_t>(m.size), INT32_MAX);
  for (int64_t back = 1000; back <= size + 1000; back += 1000 + back / 8) {
    steps.push_back({2, static_cast<int32_t>(-back), 0});
    steps.push_back({-1, 0, static_cast<uint16_t>(back % 3 == 0 ? 700 : 1000)});
  }
  return steps;
}

// Seeks from every origin to places in and around the view, each followed
// by a read of a size taken in turn.
std::vector<Step> scattered_steps(const ViewModel& m, uint32_t seed) {
  std::vector<Step> steps = {{0, 0, 0}, {-1, 0, 10}};
  uint32_t x = seed;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  const int64_t span = std::min<int64_t>(static_cast<int64_t>(m.size) + 2000, INT32_MAX / 2);
  for (size_t i = 0; i < 150; ++i) {
    const auto origin = static_cast<int16_t>(next() % 3);
    auto offset = static_cast<int32_t>(static_cast<int64_t>(next()) % span);
    if (origin == 1) offset = static_cast<int32_t>(next() % 40000) - 20000;
    if (origin == 2) offset = -offset + 1000;
    steps.push_back({origin, offset, 0});
    steps.push_back({-1, 0, kReadSizes[next() % std::size(kReadSizes)]});
  }
  return steps;
}

// Reads the view through two handles of its own, one opened by its name,
// along every road, and checks each answer against the model of `pieces`.
void expect_reads_like_model(uint16_t view, const std::vector<QxViewPiece>& pieces,
                             const std::vector<ModelFile>& files) {
  ViewModel m;
  ASSERT_TRUE(view_model(pieces, files, 64u << 20, m));
  ASSERT_EQ(QxViewSize(view), static_cast<int64_t>(m.size));
  const int16_t first = QxOpenView(view);
  const int16_t second = open_by_name(name_of(view));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(QxFileSize(first), static_cast<int64_t>(m.size));
  {
    SCOPED_TRACE("forward");
    ModelCursor c;
    run_steps(first, m, c, forward_walk(m));
  }
  {
    SCOPED_TRACE("backward");
    ModelCursor c;
    run_steps(second, m, c, backward_walk(m));
  }
  {
    SCOPED_TRACE("scattered, two handles in turn");
    ModelCursor c1, c2;
    const std::vector<Step> s1 = scattered_steps(m, 7), s2 = scattered_steps(m, 8);
    for (size_t i = 0; i + 1 < s1.size(); i += 2) {
      run_steps(first, m, c1, {s1[i], s1[i + 1]});
      run_steps(second, m, c2, {s2[i], s2[i + 1]});
    }
  }
  EXPECT_EQ(_lclose(first), 0);
  EXPECT_EQ(_lclose(second), 0);
}

TEST(Views, ReadLikeAFlatCopyOfTheirPieces) {
  const HostFile a("view-a", hashed_bytes(300 * 1024, 1));
  const HostFile b("view-b", hashed_bytes(5000, 2));
  const Bytes hundred = hashed_bytes(100, 3), three = hashed_bytes(3, 4), none;
  const std::vector<ModelFile> files = {{a.handle, &a.bytes}, {b.handle, &b.bytes}};

  std::vector<QxViewPiece> many;  // short pieces of every kind, in turn
  for (uint64_t i = 0; i < 600; ++i) {
    if (i % 3 == 0) many.push_back(file_piece(a.handle, i * 509, 1 + i % 37));
    if (i % 3 == 1) many.push_back(bytes_piece(i % 2 == 0 ? hundred : three));
    if (i % 3 == 2) many.push_back(strided_piece(b.handle, i % 50, 1 + i % 5, 40, 1 + i % 9));
  }
  struct Case {
    const char* what;
    std::vector<QxViewPiece> pieces;
  };
  const Case cases[] = {
      {"the whole of one file", {file_piece(a.handle, 0, a.bytes.size())}},
      {"file pieces out of order, overlapping, of two files",
       {file_piece(a.handle, 200000, 50000), file_piece(b.handle, 0, 5000),
        file_piece(a.handle, 10, 150000), file_piece(a.handle, 100, 1)}},
      {"bytes between file pieces",
       {bytes_piece(hundred), file_piece(b.handle, 17, 4000), bytes_piece(three),
        file_piece(a.handle, 131071, 3), bytes_piece(hundred)}},
      {"only bytes", {bytes_piece(three), bytes_piece(hundred), bytes_piece(three)}},
      {"strided with gaps", {strided_piece(a.handle, 5, 300, 1000, 250)}},
      {"strided, one-byte takes", {strided_piece(a.handle, 3, 1, 7, 40000)}},
      {"strided, short takes far apart", {strided_piece(a.handle, 9, 16, 3000, 90)}},
      {"strided, the file ending in a gap", {strided_piece(b.handle, 4600, 50, 300, 3)}},
      {"strided, takes that touch", {strided_piece(a.handle, 64, 64, 64, 2000)}},
      {"strided, one take", {strided_piece(b.handle, 100, 50, 9999999, 1)}},
      {"strided, takes larger than a window",
       {strided_piece(a.handle, 0, 140000, 150000, 2), bytes_piece(three)}},
      {"strided between bytes, two files",
       {bytes_piece(three), strided_piece(b.handle, 1, 33, 100, 49), bytes_piece(hundred),
        strided_piece(a.handle, 100000, 1000, 1500, 100), bytes_piece(three)}},
      {"empty pieces among the others",
       {file_piece(a.handle, 0, 0), bytes_piece(none), file_piece(b.handle, 10, 10),
        strided_piece(a.handle, 0, 0, 0, 0), strided_piece(a.handle, 5, 0, 10, 1000),
        strided_piece(a.handle, 5, 10, 10, 0), bytes_piece(three), file_piece(b.handle, 0, 0)}},
      {"many short pieces", many},
      {"no pieces at all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t view = create_view(c.pieces);
    ASSERT_NE(view, 0);
    expect_reads_like_model(view, c.pieces, files);
    EXPECT_EQ(QxReleaseView(view), 0);
  }
}

// A file piece may claim more than its file holds: a read stops at the
// first byte that cannot be had, as at a file's end, and a read from a
// later piece answers that piece's bytes.
TEST(Views, AReadStopsWhereAFilePieceRunsPastItsFile) {
  const HostFile a("past-a", hashed_bytes(300 * 1024, 5));
  const HostFile b("past-b", hashed_bytes(5000, 6));
  const Bytes hundred = hashed_bytes(100, 7);
  const std::vector<QxViewPiece> pieces = {
      file_piece(b.handle, 4990, 30),                // 10 of 30 bytes there
      bytes_piece(hundred),                          // from 30
      strided_piece(b.handle, 4050, 100, 300, 5),    // from 130: takes at 4050 ... 4950 (half)
      file_piece(b.handle, 6000, 5000),              // from 630: none there
      file_piece(a.handle, 300 * 1024 - 10, 9000),   // from 5630: 10 there
      strided_piece(a.handle, 1000, 20, 160000, 4),  // from 14630: two takes there
      file_piece(a.handle, 0, 20000),                // from 14710
  };
  const uint16_t view = create_view(pieces);
  ASSERT_NE(view, 0);
  const int16_t fh = QxOpenView(view);
  ASSERT_GT(fh, 0);
  uint8_t buffer[1000];
  EXPECT_EQ(_lread(fh, buffer, 100), 10);
  EXPECT_EQ(std::memcmp(buffer, &b.bytes[4990], 10), 0);
  EXPECT_EQ(_lread(fh, buffer, 100), 0) << "the first byte missing is an end";
  EXPECT_EQ(_llseek(fh, 0, 1), 10);
  EXPECT_EQ(_llseek(fh, 30, 0), 30);
  EXPECT_EQ(_lread(fh, buffer, 1000), 100 + 300 + 50) << "bytes, three takes, half a take";
  EXPECT_EQ(std::memcmp(buffer, hundred.data(), 100), 0);
  EXPECT_EQ(std::memcmp(buffer + 400, &b.bytes[4950], 50), 0);
  EXPECT_EQ(_llseek(fh, 5630, 0), 5630);
  EXPECT_EQ(_lread(fh, buffer, 1000), 10);
  EXPECT_EQ(_llseek(fh, 14630, 0), 14630);
  EXPECT_EQ(_lread(fh, buffer, 1000), 40) << "a take past the file ends the read";
  EXPECT_EQ(std::memcmp(buffer + 20, &a.bytes[161000], 20), 0);
  EXPECT_EQ(QxFileSize(fh), 34710) << "the view's size is what its pieces claim";
  EXPECT_EQ(_llseek(fh, -10, 2), 34700);
  EXPECT_EQ(_lread(fh, buffer, 100), 10);
  EXPECT_EQ(std::memcmp(buffer, &a.bytes[19990], 10), 0);
  _lclose(fh);

  // Every road, windows filled forwards and backwards across the holes.
  expect_reads_like_model(view, pieces, {{a.handle, &a.bytes}, {b.handle, &b.bytes}});
  EXPECT_EQ(QxReleaseView(view), 0);
}

// A window filled backwards that stops at a hole before the bytes asked
// for must not answer them as missing: they lie in a later piece.
TEST(Views, ABackwardReadPastAHoleGetsTheBytesBeyondIt) {
  const HostFile b("hole-b", hashed_bytes(5000, 8));
  const Bytes tail = hashed_bytes(40000, 9);
  const uint16_t view = create_view({file_piece(b.handle, 4000, 2000), bytes_piece(tail)});
  ASSERT_NE(view, 0);
  const int16_t fh = QxOpenView(view);
  uint8_t buffer[1000];
  ASSERT_EQ(_llseek(fh, 30000, 0), 30000);
  ASSERT_EQ(_lread(fh, buffer, 1000), 1000);
  ASSERT_EQ(_llseek(fh, 5000, 0), 5000) << "below the read before: a backward fill from 0";
  EXPECT_EQ(_lread(fh, buffer, 1000), 1000);
  EXPECT_EQ(std::memcmp(buffer, &tail[3000], 1000), 0);
  _lclose(fh);
  QxReleaseView(view);
}

// Nothing is read from a file before a read asks for it: a file that
// shrinks after the view was made ends reads at its new end.
TEST(Views, AFileThatShrinksEndsTheReadsAtItsNewEnd) {
  const HostFile b("shrink", hashed_bytes(5000, 10));
  const uint16_t view = create_view({file_piece(b.handle, 0, 5000), file_piece(b.handle, 0, 10)});
  ASSERT_NE(view, 0);
  std::filesystem::resize_file(b.path.path, 1000);
  const int16_t fh = QxOpenView(view);
  uint8_t buffer[8192];
  EXPECT_EQ(_lread(fh, buffer, 2000), 1000);
  EXPECT_EQ(_llseek(fh, 5000, 0), 5000);
  EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 10);
  EXPECT_EQ(QxFileSize(fh), 5010);
  _lclose(fh);
  QxReleaseView(view);
}

// A file's read error is met as in a file, however the read is served: a
// read answers the bytes before the failing one, and -1 from it, leaving
// the position where it was.
TEST(Views, AFailingFileReadAnswersMinusOneWhereItFails) {
  // Reading this process's memory where nothing is mapped fails with EIO.
  OFSTRUCT of;
  const int16_t memory = OpenFile("/proc/self/mem", &of, OF_READ);
  if (memory <= 0) GTEST_SKIP() << "no /proc/self/mem here";
  const Bytes three = {1, 2, 3};
  static const Bytes mapped = hashed_bytes(64, 11);
  const auto address = reinterpret_cast<uintptr_t>(mapped.data());
  const uint16_t view = create_view(
      {bytes_piece(three), file_piece(memory, 0, 20000), file_piece(memory, address, 64)});
  _lclose(memory);
  ASSERT_NE(view, 0);
  const int16_t fh = QxOpenView(view);
  uint8_t buffer[10000];
  for (const uint16_t count : {1, 100, 9000}) {
    ASSERT_EQ(_llseek(fh, 0, 0), 0);
    EXPECT_EQ(_lread(fh, buffer, count), std::min<int32_t>(count, 3)) << count;
    ASSERT_EQ(_llseek(fh, 3, 0), 3);
    EXPECT_EQ(_lread(fh, buffer, count), -1) << count;
    EXPECT_EQ(_llseek(fh, 0, 1), 3) << "a failed read leaves the position";
    ASSERT_EQ(_llseek(fh, 1003, 0), 1003);
    EXPECT_EQ(_lread(fh, buffer, count), -1) << count;
  }
  ASSERT_EQ(_llseek(fh, 20003, 0), 20003);
  EXPECT_EQ(_lread(fh, buffer, 64), 64) << "the file answers where it can";
  EXPECT_EQ(std::memcmp(buffer, mapped.data(), 64), 0);
  _lclose(fh);
  QxReleaseView(view);
}

// A small read below the one before fills its window backwards, from
// bytes that fail here: the read answers its own bytes all the same.
TEST(Views, AWindowFilledBackwardsOverFailingBytesAnswersTheBytesAbove) {
  OFSTRUCT of;
  const int16_t memory = OpenFile("/proc/self/mem", &of, OF_READ);
  if (memory <= 0) GTEST_SKIP() << "no /proc/self/mem here";
  static const Bytes mapped = hashed_bytes(64, 23);
  const auto address = reinterpret_cast<uintptr_t>(mapped.data());
  const uint16_t view =
      create_view({file_piece(memory, 0, 200000), file_piece(memory, address, 64)});
  _lclose(memory);
  const int16_t fh = QxOpenView(view);
  uint8_t buffer[10];
  ASSERT_EQ(_llseek(fh, 200060, 0), 200060);
  ASSERT_EQ(_lread(fh, buffer, 4), 4);
  ASSERT_EQ(_llseek(fh, 200010, 0), 200010);
  EXPECT_EQ(_lread(fh, buffer, 10), 10);
  EXPECT_EQ(std::memcmp(buffer, &mapped[10], 10), 0);
  ASSERT_EQ(_llseek(fh, 199000, 0), 199000);
  EXPECT_EQ(_lread(fh, buffer, 10), -1) << "a read whose own first byte fails";
  _lclose(fh);
  QxReleaseView(view);
}

// A backward fill that ends right where the read starts tells an end from
// a failure no more than the fill itself can (found by the view fuzzer): a
// read there whose first byte fails answers -1, not 0.
TEST(Views, AWindowFilledBackwardsUpToAFailingByteAnswersMinusOneThere) {
  OFSTRUCT of;
  const int16_t memory = OpenFile("/proc/self/mem", &of, OF_READ);
  if (memory <= 0) GTEST_SKIP() << "no /proc/self/mem here";
  const Bytes hundred = hashed_bytes(100, 24), tail = hashed_bytes(10000, 25);
  const uint16_t view =
      create_view({bytes_piece(hundred), file_piece(memory, 0, 4000), bytes_piece(tail)});
  _lclose(memory);
  const int16_t fh = QxOpenView(view);
  uint8_t buffer[1024];
  ASSERT_EQ(_llseek(fh, 5000, 0), 5000);
  ASSERT_EQ(_lread(fh, buffer, 4), 4);
  ASSERT_EQ(_llseek(fh, 100, 0), 100);
  EXPECT_EQ(_lread(fh, buffer, 1024), -1);
  ASSERT_EQ(_llseek(fh, 50, 0), 50);
  EXPECT_EQ(_lread(fh, buffer, 1024), 50) << "the bytes before the failing one";
  EXPECT_EQ(std::memcmp(buffer, &hundred[50], 50), 0);
  _lclose(fh);
  QxReleaseView(view);
}

// ---- Making views -------------------------------------------------------

TEST(Views, MalformedPiecesAreRefusedAndTakeNothing) {
  const HostFile a("malformed", hashed_bytes(1000, 12));
  OFSTRUCT of;
  const int16_t device = OpenFile("/dev/null", &of, OF_READ);
  ASSERT_GT(device, 0);
  const int16_t closed = OpenFile(a.path.path.c_str(), &of, OF_READ);
  _lclose(closed);
  const Bytes three = {1, 2, 3}, one = {1};
  const uint16_t other = create_view({bytes_piece(three)});
  const int16_t other_handle = QxOpenView(other);
  ASSERT_GT(other_handle, 0);
  constexpr uint64_t kMax = UINT64_MAX, kReach = INT64_MAX;
  QxViewPiece unknown = bytes_piece(three), zero_kind = bytes_piece(three);
  unknown.kind = 4;
  zero_kind.kind = 0;
  QxViewPiece no_bytes = bytes_piece(three);
  no_bytes.bytes = nullptr;
  const int16_t h = a.handle;

  struct Case {
    const char* what;
    std::vector<QxViewPiece> pieces;
  };
  const Case cases[] = {
      {"an unknown kind", {bytes_piece(three), unknown}},
      {"kind 0", {zero_kind}},
      {"bytes to give and none given", {no_bytes}},
      {"handle 0", {file_piece(0, 0, 10)}},
      {"a closed handle", {file_piece(h, 0, 10), file_piece(closed, 0, 10)}},
      {"a handle never issued", {file_piece(-5, 0, 10)}},
      {"a device", {file_piece(device, 0, 10)}},
      {"a view's handle", {file_piece(other_handle, 0, 3)}},
      {"a view's handle, strided", {strided_piece(other_handle, 0, 1, 2, 2)}},
      {"a bad handle on an empty piece", {file_piece(closed, 0, 0)}},
      {"a stride below the length", {strided_piece(h, 0, 10, 9, 3)}},
      {"a stride below the length, no takes", {strided_piece(h, 0, 10, 9, 0)}},
      {"offset and length pass 64 bits", {file_piece(h, kMax - 5, 10)}},
      {"a file piece reaching past the last offset", {file_piece(h, kReach, 1)}},
      {"takes reaching past the last offset", {strided_piece(h, 0, 2, kReach / 2, 3)}},
      {"the last take's start passes 64 bits", {strided_piece(h, 0, 1, kMax / 2, 4)}},
      {"the last take's end passes 64 bits", {strided_piece(h, kMax - 15, 10, 10, 2)}},
      {"count times length passes 64 bits", {strided_piece(h, 0, 1u << 20, 1u << 20, 1ull << 44)}},
      {"a view larger than any file",
       {file_piece(h, 0, kReach / 2 + 1), file_piece(h, 0, kReach / 2 + 1)}},
      {"bytes and pieces past 64 bits", {bytes_piece(three), file_piece(h, 0, kReach - 2)}},
  };
  const uint32_t files = QxTestOpenFiles();
  const size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    EXPECT_EQ(create_view(c.pieces), 0) << c.what;
    EXPECT_EQ(QxTestOpenFiles(), files) << c.what;
    EXPECT_EQ(open_descriptors(), descriptors) << c.what << ": a descriptor was left behind";
  }
  EXPECT_EQ(QxCreateView(nullptr, 2), 0) << "no pieces to read";

  // The limits themselves are good.
  const std::vector<std::vector<QxViewPiece>> good = {
      {file_piece(h, kReach - 1, 1)},
      {file_piece(h, kMax, 0)},
      {strided_piece(h, kMax, 0, kMax, kMax)},
      {strided_piece(h, 0, 1, kReach / 2, 3)},
      {file_piece(h, 0, kReach / 2), file_piece(h, 0, kReach / 2), bytes_piece(one)},
      {file_piece(h, 0, kReach - 3), bytes_piece(three)},
  };
  for (const auto& pieces : good) {
    const uint16_t view = create_view(pieces);
    EXPECT_NE(view, 0);
    QxReleaseView(view);
  }
  const uint16_t empty = QxCreateView(nullptr, 0);
  EXPECT_NE(empty, 0) << "no pieces: an empty view";
  QxReleaseView(empty);
  _lclose(other_handle);
  QxReleaseView(other);
  _lclose(device);
}

TEST(Views, KeepTheirOwnBytesAndDescriptors) {
  Bytes held = hashed_bytes(300, 13);
  const Bytes kept = held;
  std::optional<HostFile> file;
  file.emplace("own", hashed_bytes(2000, 14));
  const Bytes file_bytes = file->bytes;
  const size_t descriptors = open_descriptors();
  const uint16_t view = create_view({bytes_piece(held), file_piece(file->handle, 100, 1000),
                                     strided_piece(file->handle, 0, 10, 100, 5)});
  ASSERT_NE(view, 0);
  EXPECT_EQ(open_descriptors(), descriptors + 1) << "one descriptor of the view's own per file";
  std::fill(held.begin(), held.end(), 0);
  file.reset();  // the host's handle closed, the file removed

  const int16_t fh = QxOpenView(view);
  Bytes buffer(1350);
  ASSERT_EQ(_lread(fh, buffer.data(), 1350), 1350);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), buffer.begin()));
  EXPECT_TRUE(std::equal(&file_bytes[100], &file_bytes[1100], buffer.begin() + 300));
  EXPECT_TRUE(std::equal(&file_bytes[400], &file_bytes[410], buffer.begin() + 1340));
  _lclose(fh);
  EXPECT_EQ(QxReleaseView(view), 0);
  EXPECT_EQ(open_descriptors(), descriptors - 1) << "released with no handle: freed";
}

// A memory file's handle serves as a file piece's file: the view reads its
// bytes as it reads a file's, past the end and all, keeps them while the
// memory file's own handles close, and takes no descriptor for it.
TEST(Views, PiecesOfAMemoryFileReadLikeAFlatCopyAndKeepItsBytes) {
  const Bytes bytes = hashed_bytes(300 * 1024 + 5, 21);
  const int16_t memory = QxCreateMemoryFile();
  ASSERT_GT(memory, 0);
  for (size_t at = 0; at < bytes.size(); at += 50000) {
    ASSERT_EQ(
        QxAppendMemoryFile(memory, bytes.data() + at, std::min<size_t>(50000, bytes.size() - at)),
        0);
  }
  const HostFile b("memory-view-b", hashed_bytes(5000, 22));
  const Bytes three = hashed_bytes(3, 23);
  const std::vector<ModelFile> files = {{memory, &bytes}, {b.handle, &b.bytes}};
  struct Case {
    const char* what;
    std::vector<QxViewPiece> pieces;
  };
  const Case cases[] = {
      {"the whole memory file", {file_piece(memory, 0, bytes.size())}},
      {"bytes, a memory file and a file",
       {bytes_piece(three), file_piece(memory, 65530, 140000), file_piece(b.handle, 7, 4000),
        file_piece(memory, 1, 3)}},
      {"strided over block edges", {strided_piece(memory, 5, 300, 1000, 300)}},
      {"strided, short takes close together", {strided_piece(memory, 3, 16, 20, 9000)}},
      {"a piece past the memory file's end, then more",
       {file_piece(memory, bytes.size() - 100, 1000), bytes_piece(three)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t view = create_view(c.pieces);
    ASSERT_NE(view, 0);
    expect_reads_like_model(view, c.pieces, files);
    EXPECT_EQ(QxReleaseView(view), 0);
  }

  const size_t descriptors = open_descriptors();
  const uint16_t view = create_view({strided_piece(memory, 100, 10, 70000, 4)});
  ASSERT_NE(view, 0);
  EXPECT_EQ(open_descriptors(), descriptors) << "no descriptor for a memory file";
  EXPECT_EQ(_lclose(memory), 0);
  const int16_t fh = QxOpenView(view);
  Bytes buffer(40);
  ASSERT_EQ(_lread(fh, buffer.data(), 40), 40);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(std::equal(buffer.begin() + long(10 * k), buffer.begin() + long(10 * k + 10),
                           bytes.begin() + long(100 + 70000 * k)))
        << "take " << k << " after the memory file's handle closed";
  }
  EXPECT_EQ(_lclose(fh), 0);
  EXPECT_EQ(QxReleaseView(view), 0);
}

TEST(Views, AtMostTheLimitLiveAtOnce) {
  const Bytes one = {1};
  std::vector<uint16_t> views;
  for (uint16_t v; (v = create_view({bytes_piece(one)})) != 0;) views.push_back(v);
  ASSERT_EQ(views.size(), QX_VIEW_MAX);
  const int16_t fh = QxOpenView(views[10]);
  EXPECT_EQ(QxReleaseView(views[10]), 0);
  const uint16_t again = create_view({bytes_piece(one)});
  EXPECT_NE(again, 0) << "a released view makes room, though a handle still reads it";
  EXPECT_EQ(create_view({bytes_piece(one)}), 0);
  uint8_t byte = 0;
  EXPECT_EQ(_lread(fh, &byte, 1), 1);
  _lclose(fh);
  for (const uint16_t v : views) QxReleaseView(v);
  QxReleaseView(again);
}

// ---- Names and lifetimes ------------------------------------------------

TEST(Views, TheNameOpensTheViewWhileItLives) {
  const Bytes bytes = hashed_bytes(50, 15);
  const uint16_t view = create_view({bytes_piece(bytes)});
  ASSERT_NE(view, 0);
  const std::string name = name_of(view);
  EXPECT_EQ(name.rfind("qxview:", 0), 0u) << name;
  EXPECT_EQ(name.back(), '/');
  EXPECT_EQ(QxViewName(view, nullptr, 0), static_cast<int32_t>(name.size()));

  char cut[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(QxViewName(view, cut, 4), static_cast<int32_t>(name.size()));
  EXPECT_STREQ(cut, "qxv") << "size - 1 characters and a zero";
  EXPECT_EQ(cut[4], 'x');
  EXPECT_EQ(QxViewName(view, cut, 0), static_cast<int32_t>(name.size()));
  EXPECT_EQ(cut[0], 'q') << "a size of 0 writes nothing";

  OFSTRUCT of;
  const int16_t fh = open_by_name(name, &of);
  ASSERT_GT(fh, 0);
  EXPECT_EQ(of.nErrCode, 0);
  EXPECT_STREQ(of.szPathName, name.c_str());
  uint8_t buffer[64];
  EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 50);
  EXPECT_EQ(std::memcmp(buffer, bytes.data(), 50), 0);

  // Only the name itself opens the view.
  const std::string number = name.substr(7, name.size() - 8);
  for (const std::string& other :
       {"qxview:0" + number + "/", "qxview:" + number, name + "/", "QXVIEW:" + number + "/",
        "qxview:" + number + "0/", "./" + name}) {
    EXPECT_EQ(open_by_name(other), HFILE_ERROR) << other;
  }

  EXPECT_EQ(QxReleaseView(view), 0);
  EXPECT_EQ(open_by_name(name, &of), HFILE_ERROR) << "a released view's name opens nothing";
  EXPECT_NE(of.nErrCode, 0);
  EXPECT_EQ(QxViewName(view, cut, sizeof cut), 0);
  EXPECT_EQ(_llseek(fh, 10, 0), 10) << "a handle opened before the release reads on";
  EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 40);
  EXPECT_EQ(std::memcmp(buffer, &bytes[10], 40), 0);
  EXPECT_EQ(_lclose(fh), 0);
}

// Not even when a view's slot comes round again: more views are made and
// released than there are slots.
TEST(Views, NamesAreNeverGivenTwice) {
  const Bytes one = {9};
  std::set<std::string> names;
  std::set<uint16_t> slots;
  bool slot_again = false;
  for (uint32_t i = 0; i < QX_VIEW_MAX + 500; ++i) {
    const uint16_t view = create_view({bytes_piece(one)});
    ASSERT_NE(view, 0);
    slot_again = !slots.insert(view).second || slot_again;
    const std::string name = name_of(view);
    ASSERT_TRUE(names.insert(name).second) << name << " given before";
    QxReleaseView(view);
    if (i % 97 == 0) {
      EXPECT_EQ(open_by_name(name), HFILE_ERROR) << name;
    }
  }
  EXPECT_TRUE(slot_again);
}

TEST(Views, DeadViewsAnswerAsDocumented) {
  const Bytes one = {1};
  const uint16_t view = create_view({bytes_piece(one)});
  ASSERT_NE(view, 0);
  EXPECT_EQ(QxReleaseView(view), 0);
  for (const uint16_t dead : {view, uint16_t{0}, uint16_t{QX_VIEW_MAX + 1}, uint16_t{65535}}) {
    char name[32] = "untouched";
    EXPECT_EQ(QxViewName(dead, name, sizeof name), 0) << dead;
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(QxOpenView(dead), HFILE_ERROR) << dead;
    EXPECT_EQ(QxViewSize(dead), -1) << dead;
    EXPECT_EQ(QxReleaseView(dead), -1) << dead;
  }
}

// A view's handles count against the file table like files and read like
// them under the test hooks; the view itself takes no handle, and its
// descriptors go with its last handle.
TEST(Views, HandlesCountAsOpenFilesAndTheLastOneFreesTheView) {
  const HostFile a("count", hashed_bytes(100, 16));
  const size_t descriptors = open_descriptors();
  const uint32_t files = QxTestOpenFiles();
  const uint16_t view = create_view({file_piece(a.handle, 0, 100)});
  ASSERT_NE(view, 0);
  EXPECT_EQ(QxTestOpenFiles(), files) << "a view is no open file";
  const int16_t first = QxOpenView(view);
  const int16_t second = open_by_name(name_of(view));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(QxTestOpenFiles(), files + 2);

  uint8_t buffer[10];
  EXPECT_EQ(QxTestReadCalls(first), 0u);
  EXPECT_EQ(_lread(first, buffer, 4), 4);
  QxTestFailReads(first, 1);
  EXPECT_EQ(_lread(first, buffer, 4), -1);
  EXPECT_EQ(_lread(second, buffer, 4), 4) << "only the failing handle fails";
  QxTestFailReads(first, 0);
  EXPECT_EQ(_lread(first, buffer, 4), 4);
  EXPECT_EQ(buffer[0], a.bytes[4]) << "the failed read left the position";
  EXPECT_EQ(QxTestReadCalls(first), 3u);

  EXPECT_EQ(QxReleaseView(view), 0);
  EXPECT_EQ(_lclose(first), 0);
  EXPECT_EQ(open_descriptors(), descriptors + 1) << "a handle still reads the view";
  EXPECT_EQ(_lread(second, buffer, 4), 4);
  EXPECT_EQ(_lclose(second), 0);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(QxTestOpenFiles(), files);
  EXPECT_EQ(_lclose(second), -1);
  EXPECT_EQ(_lread(second, buffer, 4), -1);
}

TEST(Views, AFullFileTableRefusesViewHandles) {
  const Bytes one = {1};
  const uint16_t view = create_view({bytes_piece(one)});
  ASSERT_NE(view, 0);
  std::vector<int16_t> handles;
  for (int16_t fh; (fh = QxOpenView(view)) != HFILE_ERROR;) handles.push_back(fh);
  EXPECT_EQ(QxTestOpenFiles(), 32767u);
  OFSTRUCT of;
  EXPECT_EQ(open_by_name(name_of(view), &of), HFILE_ERROR);
  EXPECT_EQ(of.nErrCode, EMFILE);
  EXPECT_EQ(_lclose(handles.back()), 0);
  handles.back() = open_by_name(name_of(view), &of);
  EXPECT_GT(handles.back(), 0) << "a closed handle makes room";
  for (const int16_t fh : handles) _lclose(fh);
  QxReleaseView(view);
}

// ---- Seeks and sizes ----------------------------------------------------

// A view may claim more than INT32_MAX bytes, as a file may hold them: its
// size says so, a seek from the end cannot reach there and loses the place.
TEST(Views, AViewLargerThanSeeksReach) {
  const HostFile b("large", hashed_bytes(100, 17));
  constexpr uint64_t kClaim = 3ull << 30;
  const uint16_t view = create_view({file_piece(b.handle, 0, kClaim)});
  ASSERT_NE(view, 0);
  EXPECT_EQ(QxViewSize(view), static_cast<int64_t>(kClaim));
  const int16_t fh = QxOpenView(view);
  EXPECT_EQ(QxFileSize(fh), static_cast<int64_t>(kClaim));
  uint8_t buffer[100];
  EXPECT_EQ(_llseek(fh, 0, 2), -1) << "the end lies past INT32_MAX";
  EXPECT_EQ(_lread(fh, buffer, 10), 0) << "lost";
  EXPECT_EQ(_llseek(fh, 0, 1), -1);
  EXPECT_EQ(_llseek(fh, -static_cast<int32_t>(kClaim - INT32_MAX), 2), INT32_MAX);
  EXPECT_EQ(_lread(fh, buffer, 10), 0) << "past the file's end";
  EXPECT_EQ(_llseek(fh, 90, 0), 90);
  EXPECT_EQ(_lread(fh, buffer, 100), 10);
  _lclose(fh);
  QxReleaseView(view);
}

// The largest view there is: a seek from its end by any offset lands past
// INT32_MAX, however far past INT64_MAX the sum would go, and loses the
// place.
TEST(Views, SeeksFromTheEndOfTheLargestViewLoseThePlace) {
  const HostFile b("largest", hashed_bytes(10, 22));
  const uint16_t view = create_view({file_piece(b.handle, 0, INT64_MAX)});
  ASSERT_NE(view, 0);
  const int16_t fh = QxOpenView(view);
  EXPECT_EQ(QxFileSize(fh), INT64_MAX);
  uint8_t buffer[10];
  for (const int32_t offset : {1, INT32_MAX, 0, -1, INT32_MIN}) {
    EXPECT_EQ(_llseek(fh, offset, 2), -1) << offset;
    EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 0) << offset;
    EXPECT_EQ(_llseek(fh, 3, 0), 3);
    EXPECT_EQ(_lread(fh, buffer, sizeof buffer), 7) << "a good seek finds the place again";
  }
  _lclose(fh);
  QxReleaseView(view);
}

// Pieces address files with 64-bit offsets: a sparse file of 5 GiB, with
// bytes written past 4 GiB and around the place a view puts at INT32_MAX.
TEST(Views, ReachPastFourGibibytesOfAFile) {
  const TempPath path("huge");
  const int fd = ::open(path.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr uint64_t kFour = 1ull << 32, kSize = kFour + (1ull << 30), kFar = kFour + 12345;
  if (::ftruncate(fd, static_cast<off_t>(kSize)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the file system holds no sparse file of 5 GiB here";
  }
  const Bytes far = hashed_bytes(5000, 18), edge = hashed_bytes(64, 19);
  // The view below puts file byte x at 5200 + x.
  constexpr uint64_t kEdge = INT32_MAX - 31 - 5200;
  ASSERT_EQ(::pwrite(fd, far.data(), far.size(), static_cast<off_t>(kFar)), 5000);
  ASSERT_EQ(::pwrite(fd, edge.data(), edge.size(), static_cast<off_t>(kEdge)), 64);
  ::close(fd);
  OFSTRUCT of;
  const int16_t file = OpenFile(path.path.c_str(), &of, OF_READ);
  ASSERT_GT(file, 0);
  const uint16_t view =
      create_view({file_piece(file, kFar, 5000), strided_piece(file, kFar - kFour, 100, kFour, 2),
                   file_piece(file, 0, kSize)});
  _lclose(file);
  ASSERT_NE(view, 0);
  EXPECT_EQ(QxViewSize(view), static_cast<int64_t>(5200 + kSize));
  const int16_t fh = QxOpenView(view);
  EXPECT_EQ(QxFileSize(fh), static_cast<int64_t>(5200 + kSize));

  Bytes buffer(65535);
  EXPECT_EQ(_lread(fh, buffer.data(), 5000), 5000);
  EXPECT_TRUE(std::equal(far.begin(), far.end(), buffer.begin()));
  EXPECT_EQ(_lread(fh, buffer.data(), 200), 200);
  EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + 100, 0), 100) << "the first take: a hole";
  EXPECT_TRUE(std::equal(&far[0], &far[100], buffer.begin() + 100)) << "the second: past 4 GiB";

  for (const uint16_t count : {64, 65535}) {
    ASSERT_EQ(_llseek(fh, INT32_MAX - 31, 0), INT32_MAX - 31);
    EXPECT_EQ(_lread(fh, buffer.data(), count), count) << "a read goes on past INT32_MAX";
    EXPECT_TRUE(std::equal(edge.begin(), edge.end(), buffer.begin()));
    EXPECT_EQ(_llseek(fh, 0, 1), -1) << "and leaves no position a seek can answer";
  }
  EXPECT_EQ(_llseek(fh, 0, 2), -1);
  _lclose(fh);
  QxReleaseView(view);
}

// ---- Threads and the module ---------------------------------------------

// Views made, opened by name, read and released on several threads at once,
// over one host file, beside reads of one view they share.
TEST(Views, ThreadsMakeAndReadViewsAtOnce) {
  const HostFile a("threads", hashed_bytes(200 * 1024, 20));
  const std::vector<QxViewPiece> shared_pieces = {strided_piece(a.handle, 7, 1000, 3000, 60)};
  const uint16_t shared = create_view(shared_pieces);
  ASSERT_NE(shared, 0);
  ViewModel shared_model;
  ASSERT_TRUE(view_model(shared_pieces, {{a.handle, &a.bytes}}, 1u << 20, shared_model));

  auto work = [&](uint32_t seed) {
    Bytes buffer(20000);
    for (uint32_t round = 0; round < 40; ++round) {
      const uint64_t offset = (seed * 7919 + round * 104729) % (150 * 1024);
      const std::vector<QxViewPiece> pieces = {file_piece(a.handle, offset, 20000)};
      const uint16_t view = create_view(pieces);
      ASSERT_NE(view, 0);
      const int16_t mine = open_by_name(name_of(view));
      ASSERT_GT(mine, 0);
      QxReleaseView(view);
      const int16_t theirs = QxOpenView(shared);
      ASSERT_GT(theirs, 0);
      for (uint32_t at = 0; at < 20000; at += 1000) {
        ASSERT_EQ(_lread(mine, buffer.data(), 1000), 1000);
        ASSERT_TRUE(
            std::equal(&a.bytes[offset + at], &a.bytes[offset + at + 1000], buffer.begin()));
        const uint32_t there = (at * 3 + seed * 11) % 60000;
        ASSERT_EQ(_llseek(theirs, static_cast<int32_t>(there), 0), static_cast<int32_t>(there));
        const Bytes want = model_read(shared_model, there, 5000);
        ASSERT_EQ(_lread(theirs, buffer.data(), 5000), static_cast<int32_t>(want.size()));
        ASSERT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()));
      }
      _lclose(mine);
      _lclose(theirs);
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < 4; ++i) threads.emplace_back(work, i);
  for (std::thread& t : threads) t.join();
  QxReleaseView(shared);
}

// A host hands one view to decoders on several threads, each reading it
// through a handle of its own (half of them opened by its name) along every
// road, while the host closes its files, removes them and releases the
// view: each handle answers what the model says, and the view's
// descriptors go with the last handle.
TEST(Views, DecodersOnSeveralThreadsReadOneViewEachThroughItsOwnHandle) {
  const size_t descriptors = open_descriptors();
  auto a = std::make_unique<HostFile>("decoders-a", hashed_bytes(300 * 1024, 22));
  auto b = std::make_unique<HostFile>("decoders-b", hashed_bytes(40000, 23));
  const Bytes head = hashed_bytes(54, 24);
  const std::vector<QxViewPiece> pieces = {bytes_piece(head), file_piece(a->handle, 1000, 150000),
                                           strided_piece(b->handle, 3, 500, 700, 50),
                                           file_piece(a->handle, 0, 1000)};
  ViewModel m;
  ASSERT_TRUE(view_model(pieces, {{a->handle, &a->bytes}, {b->handle, &b->bytes}}, 1u << 20, m));
  const uint16_t view = create_view(pieces);
  ASSERT_NE(view, 0);
  const std::string name = name_of(view);

  constexpr uint32_t kThreads = 8;
  std::latch opened(kThreads + 1);
  std::vector<std::thread> threads;
  for (uint32_t k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      const int16_t fh = k % 2 == 0 ? QxOpenView(view) : open_by_name(name);
      opened.arrive_and_wait();
      ASSERT_GT(fh, 0);
      for (const std::vector<Step>& steps :
           {forward_walk(m), backward_walk(m), scattered_steps(m, k)}) {
        ModelCursor c;
        run_steps(fh, m, c, steps);
      }
      EXPECT_EQ(_lclose(fh), 0);
    });
  }
  opened.arrive_and_wait();
  a.reset();
  b.reset();
  EXPECT_EQ(QxReleaseView(view), 0);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(open_descriptors(), descriptors);
}

// What the module makes of a picture: its DIB header block and every row,
// read twice with the file closed and reopened by name in between.
struct Decoded {
  uint16_t status = 0;
  Bytes header;
  Bytes rows;
};

Decoded decode(const EntryPoints& qx, const std::string& name, int16_t file, uint16_t row_bytes,
               uint16_t rows) {
  Decoded d;
  uint16_t image = 0;
  d.status = qx.init_image(name.c_str(), &image, file, 0, 0);
  if (d.status != ST_OK) return d;
  DibHeadInfo info{};
  d.status = qx.build_dib_head(image, &info);
  if (d.status == ST_OK) {
    const auto* bytes = static_cast<const uint8_t*>(info.header);
    d.header.assign(bytes, bytes + GlobalSize(GlobalHandle(info.header)));
    const uint16_t block = GlobalHandle(info.header);
    GlobalUnlock(block);
    GlobalFree(block);
  }
  for (int pass = 0; pass < 2 && d.status == ST_OK; ++pass) {
    if (pass == 1) qx.close_keep(image);
    d.status = qx.open(image, 0);
    Bytes dest(size_t{row_bytes} * rows);
    ProgressRecord progress{};
    if (d.status == ST_OK)
      d.status = qx.read_rows(image, dest.data(), rows, row_bytes, 0, &progress);
    d.rows.insert(d.rows.end(), dest.begin(), dest.end());
  }
  qx.close_image(image);
  return d;
}

// The module reads a picture whose headers are held bytes and whose rows
// lie in another file, each row among other bytes, as it reads the
// picture's own file.
TEST(Views, TheModuleReadsAPictureInPiecesAsItsFile) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  struct Case {
    const char* what;
    uint16_t bits;
    uint32_t compression;
  };
  for (const Case& c :
       {Case{"24-bit rows", 24, 0}, Case{"8-bit rows", 8, 0}, Case{"run-length rows", 8, 1}}) {
    SCOPED_TRACE(c.what);
    constexpr int32_t kWidth = 150, kHeight = 90;
    BmpRecipe recipe;
    recipe.width = kWidth;
    recipe.height = kHeight;
    recipe.bit_count = c.bits;
    recipe.compression = c.compression;
    const uint32_t colours = c.bits == 8 ? 256 : 0;
    recipe.palette = make_palette(colours, 4);
    const Picture picture =
        make_picture(kWidth, kHeight, colours == 0 ? 1u << 24 : colours, 3, false);
    recipe.pixels = c.compression == 0 ? pack_rows(picture, c.bits) : encode_rle8(picture);
    const Bytes whole = build_bmp(recipe);
    const size_t pixels_at = whole.size() - recipe.pixels.size();
    const uint32_t row_bytes = row_length(kWidth, c.bits);

    // The picture's own file, and a sheet holding its rows 37 bytes apart,
    // or its run-length stream after 1000 other bytes.
    const HostFile own("picture", whole);
    Bytes sheet = hashed_bytes(1000, 21);
    const bool strided = c.compression == 0;
    if (strided) {
      sheet.clear();
      for (int32_t y = 0; y < kHeight; ++y) {
        const Bytes junk = hashed_bytes(37, static_cast<uint32_t>(y));
        sheet.insert(sheet.end(), junk.begin(), junk.end());
        sheet.insert(sheet.end(), recipe.pixels.begin() + y * row_bytes,
                     recipe.pixels.begin() + (y + 1) * row_bytes);
      }
    } else {
      sheet.insert(sheet.end(), recipe.pixels.begin(), recipe.pixels.end());
    }
    const HostFile rows_file("sheet", sheet);
    const Bytes headers(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(pixels_at));
    const QxViewPiece rows_piece =
        strided ? strided_piece(rows_file.handle, 37, row_bytes, row_bytes + 37, kHeight)
                : file_piece(rows_file.handle, 1000, recipe.pixels.size());
    const uint16_t view = create_view({bytes_piece(headers), rows_piece});
    ASSERT_NE(view, 0);
    ASSERT_EQ(QxViewSize(view), static_cast<int64_t>(whole.size()));

    OFSTRUCT of;
    const Decoded want = decode(qx, own.path.path, OpenFile(own.path.path.c_str(), &of, OF_READ),
                                static_cast<uint16_t>(row_bytes), kHeight);
    ASSERT_EQ(want.status, ST_OK);
    const uint32_t files = QxTestOpenFiles();
    const Decoded got =
        decode(qx, name_of(view), QxOpenView(view), static_cast<uint16_t>(row_bytes), kHeight);
    EXPECT_EQ(got.status, ST_OK);
    EXPECT_EQ(got.header, want.header);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(QxTestOpenFiles(), files) << "the module closed the view's handles";
    QxReleaseView(view);
  }
}

}  // namespace
