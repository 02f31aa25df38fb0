// The per-image record, held in a movable global block whose handle is the
// image handle.
#pragma once

#include <qx2bmp/platform.h>
#include <qx2bmp/qx2bmp.h>

#include <cstddef>
#include <cstdint>

#include "format/bitmap.h"
#include "format/le.h"
#include "format/wrap.h"
#include "module/state.h"

namespace qx::image {

constexpr uint16_t kSharedBlockFlags = GMEM_DDESHARE | GMEM_ZEROINIT | GMEM_MOVEABLE;  // 0x2042
constexpr uint16_t kPrivateBlockFlags = GMEM_ZEROINIT | GMEM_MOVEABLE;                 // 0x0042

#pragma pack(push, 1)
struct ImageRecord {
  uint16_t name_block;                                // the file name with its terminator
  int16_t file_handle;                                // -1 while the file is closed
  int32_t position;                                   // where the bitmap starts in its file
  uint32_t host_value;                                // the host's own; never read
  uint8_t file_header[format::file_header::kLength];  // BITMAPFILEHEADER as read
  uint16_t row_count;                                 // low 16 bits of the height
  uint16_t row_length;                                // bytes of one stored uncompressed row
  uint16_t compression;                               // 0 none, 1 RLE8, 2 RLE4
};
#pragma pack(pop)

static_assert(sizeof(ImageRecord) == 32);
static_assert(offsetof(ImageRecord, file_handle) == 2);
static_assert(offsetof(ImageRecord, position) == 4);
static_assert(offsetof(ImageRecord, host_value) == 8);
static_assert(offsetof(ImageRecord, file_header) == 12);
static_assert(offsetof(ImageRecord, row_count) == 26);
static_assert(offsetof(ImageRecord, row_length) == 28);
static_assert(offsetof(ImageRecord, compression) == 30);

inline uint32_t off_bits(const ImageRecord& r) {
  return format::read_u32le(r.file_header + format::file_header::kOffBits);
}

// Where stored row 0 begins in the file (32-bit sum, as the format has it).
inline int32_t pixel_start(const ImageRecord& r) {
  return format::add32(r.position, static_cast<int32_t>(off_bits(r)));
}

// Locks the record of `image`, runs `body` on it and unlocks it again. A
// handle that names no image record fails with ERR_HANDLE / ST_BAD_HANDLE.
template <typename Body>
uint16_t with_record(uint16_t image, Body body) {
  void* bytes = module::is_live_image(image) ? GlobalLock(image) : nullptr;
  if (bytes == nullptr) {
    module::fail(ERR_HANDLE);
    return ST_BAD_HANDLE;
  }
  const uint16_t status = body(*static_cast<ImageRecord*>(bytes));
  GlobalUnlock(image);
  return status;
}

}  // namespace qx::image
