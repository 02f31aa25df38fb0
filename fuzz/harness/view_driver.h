// Drives file views from a fuzz input beside the test kit's model of a view
// (testkit/view_model.h): a list of pieces over a scratch file and a
// memory file of known bytes, then seeks and reads through up to three
// handles on the view. The platform must refuse exactly the malformed
// lists, and for the others every answer, every byte read and every
// position must be the model's; at the end no handle and no descriptor may
// be left behind.
//
// Input, read as control bytes (zeros past its end):
//   u16     file A holds n * 5 bytes; u8: file B holds n * 17 bytes
//   u8      pieces: n % 20, each
//     u8      bits 0-1: kind (bytes, file, strided, none); bits 2-4: for a
//             file or strided piece its file (kFileA ... kFailingFile
//             below); a bytes piece with kHandleZero has no bytes
//     number  offset, length, stride, count (a bytes piece takes its
//             bytes from offset % 64 in a block of held bytes, at most
//             kHeldBytes - 64 of them)
//   then operations to the end, each a u8: bits 0-1 the handle (3 is 0),
//   bits 2-4 what (kSeekStart ... kOther), bits 5-7 a variant, and then
//   its operands.
// A number is a u8 selector s and what it says: s % 8 below 4: a u8; 4: a
// u16; 5: a u32; 6: a u64; 7: a u8 d taken from a limit chosen by s / 8 %
// 8: 2^31, 2^32, 2^63, 2^64, or added to file A's or B's size less 128
// (the last two of the eight again are A and B).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/harness/input.h"

namespace qx::fuzz {

enum ViewFile : uint8_t {
  kFileA = 0,
  kFileB = 1,   // a memory file
  kFileA2 = 2,  // file A through a second handle, closed once the view is made
  kViewHandle = 3,
  kClosedHandle = 4,
  kDevice = 5,
  kHandleZero = 6,
  // A file whose every read fails: this process's memory where nothing is
  // mapped (offsets, lengths, strides and counts are cut to keep there).
  // Where the system offers no such file, the device stands in.
  kFailingFile = 7,
};

enum ViewOp : uint8_t {
  kSeekStart = 0,  // number: offset
  kSeekHere = 1,   // number: offset, as a signed 32-bit value
  kSeekEnd = 2,    // number: offset, as a signed 32-bit value
  kReadSmall = 3,  // u16: count % 8192
  kReadLarge = 4,  // u16: count 8192 + n % 57344
  kReadTiny = 5,   // u8: count
  kSeekPiece = 6,  // u8: piece, u8: signed distance from its start; then a read of 1 << variant
  kOther = 7,      // variant: kOtherFileSize ...
};

enum ViewOther : uint8_t {
  kOtherFileSize = 0,
  kOtherReopenByName = 1,  // closes the handle and opens the view's name
  kOtherReopenView = 2,    // closes the handle and opens the view with QxOpenView
  kOtherRelease = 3,
  kOtherToggleFailing = 4,
  kOtherBadOrigin = 5,
  kOtherNullRead = 6,
  kOtherTell = 7,
};

constexpr uint32_t kHeldBytes = 4096;

// Answers "" when the platform agreed with the model throughout, else the
// first difference. `path` names scratch files the driver may overwrite,
// at `path` with ".a" and ".b" added.
std::string run_view_input(const std::string& path, const uint8_t* data, size_t size);

// For seeds: a number as run_view_input reads it, one operation's byte, a
// piece, and a whole input.
inline void put_number(Bytes& out, uint64_t value) {
  const int width = value < 256 ? 1 : value < 65536 ? 2 : value <= UINT32_MAX ? 4 : 8;
  out.push_back(width == 1 ? 0 : width == 2 ? 4 : width == 4 ? 5 : 6);
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void put_op(Bytes& out, uint8_t handle, ViewOp op, uint8_t variant = 0) {
  out.push_back(static_cast<uint8_t>(handle | op << 2 | variant << 5));
}

struct SeedPiece {
  uint8_t kind;  // 0 bytes, 1 file, 2 strided, 3 none
  uint8_t file;  // a ViewFile
  uint64_t offset, length, stride, count;
};

inline Bytes view_input(uint16_t a_fifths, uint8_t b_seventeenths,
                        const std::vector<SeedPiece>& pieces, const Bytes& ops) {
  Bytes out = {static_cast<uint8_t>(a_fifths), static_cast<uint8_t>(a_fifths >> 8), b_seventeenths,
               static_cast<uint8_t>(pieces.size())};
  for (const SeedPiece& p : pieces) {
    out.push_back(static_cast<uint8_t>(p.kind | p.file << 2));
    for (const uint64_t n : {p.offset, p.length, p.stride, p.count}) put_number(out, n);
  }
  out.insert(out.end(), ops.begin(), ops.end());
  return out;
}

}  // namespace qx::fuzz
