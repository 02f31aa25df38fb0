// File views: pieces laid end to end, and reads of the view turned into
// copies of held bytes and preads of the files.
#include "platform/views.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qx::platform {
namespace {

// File offsets and sizes are signed 64 bits: every byte of a file lies
// below this offset.
constexpr uint64_t kFileReach = INT64_MAX;

// Strided takes this short and at most this far apart are gathered, up to
// this many bytes of the file at a time.
constexpr uint64_t kGatherTake = 4096;
constexpr uint64_t kGatherGap = 1024;
constexpr size_t kGatherBytes = 64 * 1024;

// Whether `span` bytes from `offset` all lie within the reach of a file.
bool within_files(uint64_t offset, uint64_t span) {
  uint64_t end;
  return span == 0 || (!__builtin_add_overflow(offset, span, &end) && end <= kFileReach);
}

// The piece's length in the view, or false when it is malformed in itself.
bool piece_length(const QxViewPiece& p, uint64_t& length) {
  switch (p.kind) {
    case QX_PIECE_BYTES:
      length = p.length;
      return p.length == 0 || p.bytes != nullptr;
    case QX_PIECE_FILE:
      length = p.length;
      return within_files(p.offset, p.length);
    case QX_PIECE_STRIDED: {
      if (p.stride < p.length || __builtin_mul_overflow(p.count, p.length, &length)) return false;
      if (length == 0) return true;
      // From the first take's start to the last take's end.
      uint64_t reach;
      return !__builtin_mul_overflow(p.count - 1, p.stride, &reach) &&
             !__builtin_add_overflow(reach, p.length, &reach) && within_files(p.offset, reach);
    }
    default:
      return false;
  }
}

// Reads `count` bytes of `fd` from `at`, stopping early only at the file's
// end or at a failing byte, so that an answer short of `count` means the
// next byte cannot be had. -1 when the first byte fails, as read(2) answers.
int64_t read_file(int fd, uint8_t* dest, uint64_t count, uint64_t at) {
  uint64_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, dest + done, count - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && done == 0) return -1;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

// Reads `count` bytes of the piece's file from `at`, as read_file does: a
// memory file stops short only at its end.
int64_t read_source(const Piece& p, uint8_t* dest, uint64_t count, uint64_t at) {
  if (p.memory != nullptr) return read_store(*p.memory, dest, count, at);
  return read_file(p.fd, dest, count, at);
}

// Where byte `into` of a strided piece lies in its file.
uint64_t strided_at(const Piece& p, uint64_t into) {
  return p.offset + into / p.take * p.stride + into % p.take;
}

// Reads `count` bytes of a strided piece from `into` bytes past its start.
// Takes of a memory file are copies each. Long takes, or takes far apart,
// cost a pread each. Short takes with
// short gaps are read several at a time, gaps and all, into a buffer they
// are copied out of: copying a short gap costs less than a system call. A
// gathering read that stops short delivers what it got, and the next one
// starts at the first byte still wanted, so that only a read finding
// nothing there ends this one: a gap's bad byte fails no take.
int64_t read_strided(const Piece& p, uint8_t* dest, uint64_t count, uint64_t into) {
  thread_local std::unique_ptr<uint8_t[]> gathered;
  const uint64_t gap = p.stride - p.take;
  const bool gathering = p.memory == nullptr && p.take <= kGatherTake && gap <= kGatherGap;
  uint64_t done = 0;
  while (done < count) {
    const uint64_t from = strided_at(p, into + done);
    const uint64_t first = std::min(count - done, p.take - (into + done) % p.take);
    if (!gathering || first == count - done) {
      const int64_t got = read_source(p, dest + done, first, from);
      if (got < 0) return done == 0 ? -1 : static_cast<int64_t>(done);
      done += static_cast<uint64_t>(got);
      if (static_cast<uint64_t>(got) < first) break;
      continue;
    }
    const uint64_t end = strided_at(p, into + count - 1) + 1;
    const uint64_t span = std::min<uint64_t>(end - from, kGatherBytes);
    if (gathered == nullptr) gathered = std::make_unique_for_overwrite<uint8_t[]>(kGatherBytes);
    const int64_t got = read_file(p.fd, gathered.get(), span, from);
    if (got < 0) return done == 0 ? -1 : static_cast<int64_t>(done);
    if (got == 0) break;
    const auto had = static_cast<uint64_t>(got);
    for (uint64_t at = 0, wanted = first; done < count && at < had;) {
      const uint64_t n = std::min(wanted, had - at);
      std::memcpy(dest + done, gathered.get() + at, n);
      done += n;
      at += wanted + gap;
      wanted = std::min(count - done, p.take);
    }
  }
  return static_cast<int64_t>(done);
}

// Reads `count` bytes of the piece from `into` bytes past its start, where
// the piece has them all; answers as read_file does.
int64_t read_piece(const View& view, const Piece& p, uint8_t* dest, uint64_t count, uint64_t into) {
  if (p.kind == QX_PIECE_BYTES) {
    std::memcpy(dest, view.bytes.data() + p.offset + into, count);
    return static_cast<int64_t>(count);
  }
  if (p.kind == QX_PIECE_FILE) return read_source(p, dest, count, p.offset + into);
  return read_strided(p, dest, count, into);
}

}  // namespace

bool lay_out_view(const QxViewPiece* pieces, uint32_t count, View& view) {
  if (pieces == nullptr && count != 0) return false;
  view.pieces.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const QxViewPiece& p = pieces[i];
    uint64_t length = 0;
    if (!piece_length(p, length)) return false;
    // The view's size must fit the signed 64 bits that QxViewSize answers.
    if (__builtin_add_overflow(view.size, length, &view.size) || view.size > INT64_MAX) {
      return false;
    }
    if (length == 0) continue;
    Piece piece;
    piece.start = view.size - length;
    piece.length = length;
    piece.kind = p.kind;
    piece.offset = p.offset;
    if (p.kind == QX_PIECE_BYTES) {
      const auto* bytes = static_cast<const uint8_t*>(p.bytes);
      piece.offset = view.bytes.size();
      view.bytes.insert(view.bytes.end(), bytes, bytes + length);
    } else {
      piece.handle = p.file;
      // Takes that touch are one run of the file.
      if (p.kind == QX_PIECE_STRIDED && (p.count == 1 || p.stride == p.length)) {
        piece.kind = QX_PIECE_FILE;
      }
      piece.take = p.length;
      piece.stride = p.stride;
    }
    view.pieces.push_back(piece);
  }
  return true;
}

void free_view(View* view) {
  for (const int fd : view->fds) {
    if (fd >= 0) ::close(fd);
  }
  delete view;
}

int64_t read_view(const View& view, uint8_t* dest, size_t count, uint64_t at) {
  if (at >= view.size || count == 0) return 0;
  const uint64_t wanted = std::min<uint64_t>(count, view.size - at);
  // The last piece that starts at or before `at`; the first starts at 0.
  auto piece = std::upper_bound(view.pieces.begin(), view.pieces.end(), at,
                                [](uint64_t a, const Piece& p) { return a < p.start; }) -
               1;
  uint64_t done = 0;
  while (done < wanted) {
    const Piece& p = *piece++;
    const uint64_t into = at + done - p.start;
    const uint64_t n = std::min(wanted - done, p.length - into);
    const int64_t got = read_piece(view, p, dest + done, n, into);
    // A failing byte after others ends the read there; the next read, from
    // that byte, answers the failure.
    if (got < 0) return done == 0 ? -1 : static_cast<int64_t>(done);
    done += static_cast<uint64_t>(got);
    // Its file ended early: the read ends there, as it would at a file's end.
    if (static_cast<uint64_t>(got) < n) break;
  }
  return static_cast<int64_t>(done);
}

// "qxview:<serial>/". As a path it could only name a folder, which OpenFile
// refuses, so a view's name never hides a file that OpenFile would open.
void view_name(uint64_t serial, char (&name)[kViewNameSize]) {
  std::snprintf(name, sizeof name, "qxview:%" PRIu64 "/", serial);
}

uint64_t view_serial(const char* name) {
  constexpr char kPrefix[] = "qxview:";
  if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* c = name + sizeof kPrefix - 1;
  if (*c < '1' || *c > '9') return 0;  // no leading zero: one spelling per view
  uint64_t serial = 0;
  for (; *c >= '0' && *c <= '9'; ++c) {
    const auto digit = static_cast<uint64_t>(*c - '0');
    if (serial > (UINT64_MAX - digit) / 10) return 0;
    serial = serial * 10 + digit;
  }
  return c[0] == '/' && c[1] == '\0' ? serial : 0;
}

}  // namespace qx::platform
