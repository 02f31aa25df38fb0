// What the platform's file calls give from a file whose bytes the harness
// knows: the position a handle keeps, and what a read delivers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "format/le.h"
#include "format/wrap.h"
#include "fuzz/harness/input.h"

namespace qx::fuzz {

using format::add32;
using format::mul32;
using format::read_i32le;
using format::read_u16le;
using format::read_u32le;
using format::write_u16le;
using format::write_u32le;

struct FileModel {
  Bytes bytes;

  size_t available(int64_t at, size_t wanted) const {
    if (at < 0 || static_cast<uint64_t>(at) >= bytes.size()) return 0;
    return std::min(wanted, bytes.size() - static_cast<size_t>(at));
  }
};

// A file handle's position. A seek below 0 leaves the handle lost: reads
// give 0 bytes and relative seeks fail until the next good seek.
struct Cursor {
  int64_t pos = 0;
  bool lost = false;

  int32_t tell() const { return lost ? -1 : static_cast<int32_t>(pos); }

  void seek_from_start(int32_t offset) {
    lost = offset < 0;
    if (!lost) pos = offset;
  }

  void seek_from_here(int32_t offset) {
    if (lost) return;
    const int64_t target = pos + offset;
    if (target < 0 || target > INT32_MAX) {
      lost = true;
    } else {
      pos = target;
    }
  }

  // Copies what a read of `wanted` bytes delivers to `dest` (null: only
  // moves); a failing handle delivers nothing and stays where it was.
  size_t read(const FileModel& file, uint8_t* dest, size_t wanted, bool failing) {
    if (failing || lost) return 0;
    const size_t got = file.available(pos, wanted);
    if (dest != nullptr && got != 0) std::memcpy(dest, file.bytes.data() + pos, got);
    pos += static_cast<int64_t>(got);
    return got;
  }
};

}  // namespace qx::fuzz
