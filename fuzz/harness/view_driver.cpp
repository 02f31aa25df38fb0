#include "fuzz/harness/view_driver.h"

#include <qx2bmp/file_view.h>
#include <qx2bmp/memory_file.h>
#include <qx2bmp/platform.h>
#include <qx2bmp/platform_testing.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "testkit/bmp_writer.h"
#include "testkit/files.h"
#include "testkit/view_model.h"

namespace qx::fuzz {
namespace {

using testkit::ModelCursor;
using testkit::open_descriptors;
using testkit::ViewModel;

// Lists that would lay out more than this are made and sized, not read.
constexpr uint64_t kModelCap = 1u << 20;
constexpr uint64_t kFileReach = INT64_MAX;

// The first `size` bytes of the known bytes of `seed` (0 to 3), each
// telling its place; worked out once, since every input wants them.
Bytes known_bytes(size_t size, uint32_t seed) {
  static const std::vector<Bytes> all = [] {
    std::vector<Bytes> seeds;
    for (uint32_t s = 0; s < 4; ++s) seeds.push_back(testkit::hashed_bytes(65535 * 5, s));
    return seeds;
  }();
  return Bytes(all[seed].begin(), all[seed].begin() + static_cast<std::ptrdiff_t>(size));
}

uint64_t number(Program& in, uint64_t size_a, uint64_t size_b) {
  const uint8_t s = in.u8();
  switch (s % 8) {
    case 4:
      return in.u16();
    case 5:
      return in.u32();
    case 6: {
      const uint64_t low = in.u32();
      return low | uint64_t{in.u32()} << 32;
    }
    case 7: {
      const uint8_t d = in.u8();
      switch (s / 8 % 8) {
        case 0:
          return (uint64_t{1} << 31) - d;
        case 1:
          return (uint64_t{1} << 32) - d;
        case 2:
          return (uint64_t{1} << 63) - d;
        case 3:
          return 0 - uint64_t{d};
        case 4:
        case 6:
          return size_a + d < 128 ? 0 : size_a + d - 128;
        default:
          return size_b + d < 128 ? 0 : size_b + d - 128;
      }
    }
    default:
      return in.u8();
  }
}

// Whether every read of the first 64 KiB of this process's memory fails,
// as it does where nothing is mapped there.
bool memory_fails() {
  static const bool fails = [] {
    OFSTRUCT of;
    const int16_t memory = OpenFile("/proc/self/mem", &of, OF_READ);
    bool all = memory > 0;
    for (int32_t at = 0; all && at < 65536; at += 4096) {
      uint8_t byte;
      all = _llseek(memory, at, 0) == at && _lread(memory, &byte, 1) == -1;
    }
    _lclose(memory);
    return all;
  }();
  return fails;
}

bool names_a_file(uint8_t choice) {
  return choice == kFileA || choice == kFileB || choice == kFileA2 ||
         (choice == kFailingFile && memory_fails());
}

// Whether the platform must take the list, worked out in 128 bits so that
// no sum here wraps; `size` gets the view's size.
bool well_formed(const std::vector<QxViewPiece>& pieces, const std::vector<uint8_t>& files,
                 uint64_t& size) {
  using Wide = unsigned __int128;
  Wide total = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const QxViewPiece& p = pieces[i];
    Wide length = p.length;
    if (p.kind == QX_PIECE_BYTES) {
      if (p.length != 0 && p.bytes == nullptr) return false;
    } else if (p.kind == QX_PIECE_FILE || p.kind == QX_PIECE_STRIDED) {
      if (!names_a_file(files[i])) return false;
      Wide reach = length;
      if (p.kind == QX_PIECE_STRIDED) {
        if (p.stride < p.length) return false;
        length = Wide{p.count} * p.length;
        reach = p.count == 0 ? 0 : Wide{p.count - 1} * p.stride + p.length;
      }
      if (length != 0 && p.offset + reach > kFileReach) return false;
    } else {
      return false;
    }
    total += length;
    if (total > INT64_MAX) return false;
  }
  size = static_cast<uint64_t>(total);
  return true;
}

// One handle on the view and what the model says of it.
struct Reader {
  int16_t handle = HFILE_ERROR;
  ModelCursor cursor;
  bool failing = false;
  uint32_t reads = 0;
};

struct Run {
  const ViewModel* model = nullptr;
  std::vector<uint64_t> starts;  // of every piece, empty ones too
  uint16_t view = 0;
  std::string name;
  bool released = false;
  Reader readers[3];
  std::string problem;
  char text[240] = {};
};

void fail(Run& run, const char* what, int64_t got, int64_t want, const Reader& r) {
  std::snprintf(run.text, sizeof run.text, "%s answered %lld, the model %lld (at %lld%s)", what,
                static_cast<long long>(got), static_cast<long long>(want),
                static_cast<long long>(r.cursor.position), r.cursor.lost ? ", lost" : "");
  run.problem = run.text;
}

void seek(Run& run, Reader& r, int32_t offset, int16_t origin) {
  const ModelCursor before = r.cursor;
  const int32_t want = testkit::model_seek(*run.model, r.cursor, offset, origin);
  const int32_t got = _llseek(r.handle, offset, origin);
  if (got != want) {
    std::snprintf(run.text, sizeof run.text,
                  "_llseek(%d, %d) answered %d, the model %d (from %lld%s)", offset, origin, got,
                  want, static_cast<long long>(before.position), before.lost ? ", lost" : "");
    run.problem = run.text;
  }
}

// A read of `count` into a buffer of exactly that size, so that the
// sanitizer sees a write past it; `to_null` reads into no buffer at all.
void read(Run& run, Reader& r, uint16_t count, bool to_null = false) {
  const ModelCursor before = r.cursor;
  Bytes dest(count);
  const int32_t got = _lread(r.handle, to_null ? nullptr : dest.data(), count);
  ++r.reads;
  if (r.failing || (to_null && count != 0)) {
    if (got != -1) fail(run, "a failing _lread", got, -1, r);
    return;
  }
  Bytes want;
  const int32_t answer = testkit::model_lread(*run.model, r.cursor, count, want);
  if (got != answer) {
    std::snprintf(run.text, sizeof run.text,
                  "_lread of %u answered %d, the model %d (at %lld%s, view of %llu)", count, got,
                  answer, static_cast<long long>(before.position), before.lost ? ", lost" : "",
                  static_cast<unsigned long long>(run.model->size));
    run.problem = run.text;
    return;
  }
  const auto [mine, theirs] = std::mismatch(want.begin(), want.end(), dest.begin());
  if (mine != want.end()) {
    std::snprintf(run.text, sizeof run.text,
                  "_lread of %u at %lld: byte %lld is %#x, the model %#x", count,
                  static_cast<long long>(before.position),
                  static_cast<long long>(before.position + (mine - want.begin())), *theirs, *mine);
    run.problem = run.text;
  }
}

// Replaces the reader's handle with `fresh`, as a reader that closes its
// file and opens it again.
void reopen(Run& run, Reader& r, int16_t fresh, const char* how) {
  if (run.released) {
    if (fresh != HFILE_ERROR) fail(run, how, fresh, HFILE_ERROR, r);
    if (fresh > 0) _lclose(fresh);
    return;
  }
  if (fresh <= 0) {
    fail(run, how, fresh, 1, r);
    return;
  }
  if (QxTestReadCalls(r.handle) != r.reads)
    fail(run, "QxTestReadCalls", QxTestReadCalls(r.handle), r.reads, r);
  _lclose(r.handle);
  r = Reader{};
  r.handle = fresh;
}

void other(Run& run, Reader& r, uint8_t variant, Program& in) {
  switch (variant) {
    case kOtherFileSize: {
      const int64_t size = QxFileSize(r.handle);
      if (size != static_cast<int64_t>(run.model->size)) {
        fail(run, "QxFileSize", size, static_cast<int64_t>(run.model->size), r);
      }
      break;
    }
    case kOtherReopenByName: {
      OFSTRUCT of;
      reopen(run, r, OpenFile(run.name.c_str(), &of, OF_READ), "OpenFile of the name");
      break;
    }
    case kOtherReopenView:
      reopen(run, r, QxOpenView(run.view), "QxOpenView");
      break;
    case kOtherRelease: {
      const int16_t got = QxReleaseView(run.view);
      if (got != (run.released ? -1 : 0)) fail(run, "QxReleaseView", got, run.released ? -1 : 0, r);
      run.released = true;
      if (QxViewSize(run.view) != -1)
        fail(run, "QxViewSize of a released view", QxViewSize(run.view), -1, r);
      break;
    }
    case kOtherToggleFailing:
      r.failing = !r.failing;
      QxTestFailReads(r.handle, r.failing ? 1 : 0);
      break;
    case kOtherBadOrigin:
      seek(run, r, static_cast<int32_t>(in.u32()), static_cast<int16_t>(3 + in.u8()));
      break;
    case kOtherNullRead:
      read(run, r, static_cast<uint16_t>(1 + in.u8()), true);
      break;
    default:
      if (QxTestReadCalls(r.handle) != r.reads) {
        fail(run, "QxTestReadCalls", QxTestReadCalls(r.handle), r.reads, r);
      }
      break;
  }
}

void operate(Run& run, Program& in, uint64_t size_a, uint64_t size_b) {
  while (!in.done() && run.problem.empty()) {
    const uint8_t op = in.u8();
    Reader& r = run.readers[(op & 3) == 3 ? 0 : op & 3];
    const uint8_t variant = op >> 5;
    switch ((op >> 2) & 7) {
      case kSeekStart:
      case kSeekHere:
      case kSeekEnd:
        seek(run, r, static_cast<int32_t>(static_cast<uint32_t>(number(in, size_a, size_b))),
             static_cast<int16_t>((op >> 2) & 7));
        break;
      case kReadSmall:
        read(run, r, static_cast<uint16_t>(in.u16() % 8192));
        break;
      case kReadLarge:
        read(run, r, static_cast<uint16_t>(8192 + in.u16() % 57344));
        break;
      case kReadTiny:
        read(run, r, in.u8());
        break;
      case kSeekPiece: {
        const uint64_t start = run.starts.empty() ? 0 : run.starts[in.u8() % run.starts.size()];
        const int64_t target = static_cast<int64_t>(start) + static_cast<int8_t>(in.u8());
        seek(run, r, static_cast<int32_t>(std::clamp<int64_t>(target, -1, INT32_MAX)), 0);
        if (run.problem.empty()) read(run, r, static_cast<uint16_t>(1u << (2 * (variant % 8))));
        break;
      }
      default:
        other(run, r, variant, in);
        break;
    }
    // Where the handle stands, as the model says; a tell past INT32_MAX
    // loses the handle in both.
    if (run.problem.empty()) seek(run, r, 0, 1);
  }
}

}  // namespace

std::string run_view_input(const std::string& path, const uint8_t* data, size_t size) {
  Program in(data, size);
  const uint32_t files_before = QxTestOpenFiles();
  const size_t descriptors_before = open_descriptors();
  const Bytes a = known_bytes(size_t{in.u16()} * 5, 1), b = known_bytes(size_t{in.u8()} * 17, 2);
  const std::string path_a = path + ".a", path_b = path + ".b";
  if (!testkit::write_file(path_a, a) || !testkit::write_file(path_b, b)) {
    return "cannot write the scratch files";
  }
  OFSTRUCT of;
  const int16_t file_a = OpenFile(path_a.c_str(), &of, OF_READ);
  const int16_t file_a2 = OpenFile(path_a.c_str(), &of, OF_READ);
  // File B is a memory file of the same bytes: views read it as a file.
  const int16_t file_b = QxCreateMemoryFile();
  if (file_b > 0 && QxAppendMemoryFile(file_b, b.data(), b.size()) != 0) return "no memory file";
  const int16_t closed = OpenFile(path_b.c_str(), &of, OF_READ);
  _lclose(closed);
  const int16_t device = OpenFile("/dev/null", &of, OF_READ);
  const int16_t memory = memory_fails() ? OpenFile("/proc/self/mem", &of, OF_READ) : device;
  const uint8_t one = 1;
  QxViewPiece decoy_piece{};
  decoy_piece.kind = QX_PIECE_BYTES;
  decoy_piece.bytes = &one;
  decoy_piece.length = 1;
  const uint16_t decoy = QxCreateView(&decoy_piece, 1);
  const int16_t decoy_handle = QxOpenView(decoy);
  if (file_a <= 0 || file_a2 <= 0 || file_b <= 0 || device <= 0 || memory <= 0 ||
      decoy_handle <= 0) {
    return "cannot open the scratch files";
  }
  const int16_t handles[8] = {file_a, file_b, file_a2, decoy_handle, closed, device, 0, memory};

  Bytes held = known_bytes(kHeldBytes, 3);
  std::vector<QxViewPiece> pieces(in.u8() % 20);
  std::vector<uint8_t> files(pieces.size());
  std::vector<uint64_t> starts;
  uint64_t at = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const uint8_t head = in.u8();
    QxViewPiece& p = pieces[i];
    constexpr uint32_t kKinds[4] = {QX_PIECE_BYTES, QX_PIECE_FILE, QX_PIECE_STRIDED, 0};
    p.kind = kKinds[head & 3];
    if ((head & 3) == 3 && (head & 0x20) != 0) p.kind = 4 + (head >> 6);
    files[i] = (head >> 2) & 7;
    p.offset = number(in, a.size(), b.size());
    p.length = number(in, a.size(), b.size());
    p.stride = number(in, a.size(), b.size());
    p.count = number(in, a.size(), b.size());
    if (p.kind == QX_PIECE_BYTES) {
      p.length %= kHeldBytes - 64 + 1;
      p.bytes = files[i] == kHandleZero ? nullptr : held.data() + p.offset % 64;
    } else {
      p.file = handles[files[i]];
    }
    if (files[i] == kFailingFile && p.kind != QX_PIECE_BYTES) {
      p.offset %= 4096;
      p.length %= p.kind == QX_PIECE_FILE ? 32768 : 256;
      p.stride = p.length + p.stride % 256;
      p.count %= 64;
    }
    starts.push_back(at);
    at += p.kind == QX_PIECE_STRIDED ? p.count * p.length : p.length;
  }

  uint64_t view_size = 0;
  const bool good = well_formed(pieces, files, view_size);
  ViewModel model;
  const bool modelled =
      good &&
      testkit::view_model(pieces, {{file_a, &a}, {file_a2, &a}, {file_b, &b}, {memory, nullptr}},
                          kModelCap, model);
  Run run;
  run.model = &model;
  run.starts = starts;
  run.view = QxCreateView(pieces.data(), static_cast<uint32_t>(pieces.size()));
  // The view holds its own bytes and descriptors from here on.
  std::fill(held.begin(), held.end(), 0xEE);
  _lclose(file_a2);
  _lclose(decoy_handle);
  QxReleaseView(decoy);

  if ((run.view != 0) != good) {
    run.problem = good ? "QxCreateView refused a good list" : "QxCreateView took a malformed list";
  } else if (run.view != 0 && QxViewSize(run.view) != static_cast<int64_t>(view_size)) {
    run.problem = "QxViewSize differs from the pieces' lengths";
  }
  if (run.view != 0 && run.problem.empty() && modelled) {
    char name[64] = {};
    QxViewName(run.view, name, sizeof name);
    run.name = name;
    run.readers[0].handle = QxOpenView(run.view);
    run.readers[1].handle = OpenFile(name, &of, OF_READ);
    run.readers[2].handle = QxOpenView(run.view);
    if (run.readers[0].handle <= 0 || run.readers[1].handle <= 0 || run.readers[2].handle <= 0) {
      run.problem = "cannot open the view";
    }
    operate(run, in, a.size(), b.size());
    for (Reader& r : run.readers) {
      if (r.handle <= 0) continue;
      if (run.problem.empty() && QxTestReadCalls(r.handle) != r.reads) {
        fail(run, "QxTestReadCalls", QxTestReadCalls(r.handle), r.reads, r);
      }
      _lclose(r.handle);
    }
    if (run.released && run.problem.empty() &&
        OpenFile(run.name.c_str(), &of, OF_READ) != HFILE_ERROR) {
      run.problem = "a released view's name opened";
    }
  }
  if (run.view != 0 && !run.released) QxReleaseView(run.view);
  _lclose(file_a);
  _lclose(file_b);
  _lclose(device);
  if (memory != device) _lclose(memory);
  std::remove(path_a.c_str());
  std::remove(path_b.c_str());
  if (run.problem.empty() && QxTestOpenFiles() != files_before) {
    run.problem = "a file handle was left open";
  }
  if (run.problem.empty() && open_descriptors() != descriptors_before) {
    run.problem = "a descriptor was left open";
  }
  return run.problem;
}

}  // namespace qx::fuzz
