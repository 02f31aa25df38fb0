// What a file view is inside the platform: its pieces laid end to end, and
// how a read of the view becomes reads of its files. The file table
// (files.cpp) owns the views and their handles; nothing here touches it.
#pragma once

#include <qx2bmp/file_view.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/memory_store.h"

namespace qx::platform {

// One piece as the view reads it. Empty pieces are dropped and a strided
// piece whose takes touch (stride equal to length) or that has one take is
// kept as a file piece, so a strided piece always has gaps between takes.
struct Piece {
  uint64_t start = 0;   // its first byte's place in the view
  uint64_t length = 0;  // never 0
  uint32_t kind = 0;    // QX_PIECE_BYTES, QX_PIECE_FILE or QX_PIECE_STRIDED
  int16_t handle = 0;   // the host's handle, until the view takes its own descriptor
  int fd = -1;          // the view's own descriptor of the file
  std::shared_ptr<MemoryStore> memory;  // or the bytes of the memory file it reads
  uint64_t offset = 0;                  // into View::bytes for bytes, else into the file
  uint64_t take = 0;                    // strided: bytes per take
  uint64_t stride = 0;                  // strided: from one take's start to the next
};

struct View {
  std::vector<Piece> pieces;   // in order, each starting where the one before ends
  std::vector<uint8_t> bytes;  // the copies of every bytes piece
  std::vector<int> fds;        // the descriptors the view owns, one per file
  uint64_t size = 0;
  uint64_t serial = 0;  // its name's number; never 0
};

// Lays `pieces` out as `view`, descriptors not yet taken: answers false when
// a piece is malformed in itself (whether its handle names a file is the
// table's to say). Throws std::bad_alloc when memory is short.
bool lay_out_view(const QxViewPiece* pieces, uint32_t count, View& view);

// Closes the view's descriptors and frees it: the view's deleter.
void free_view(View* view);

// Reads up to `count` bytes of the view from `at` into `dest`. Stops at the
// view's end and at the first byte a file cannot supply, for its end or a
// read error; -1 when that is the first byte asked for and a read failed.
int64_t read_view(const View& view, uint8_t* dest, size_t count, uint64_t at);

// The name OpenFile knows a view by, with its terminator.
constexpr size_t kViewNameSize = 32;
void view_name(uint64_t serial, char (&name)[kViewNameSize]);
// The serial in a view's name, or 0 when `name` is no view's name.
uint64_t view_serial(const char* name);

}  // namespace qx::platform
