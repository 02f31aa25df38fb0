// The DIB header handed to the host: a 40-byte BITMAPINFOHEADER and an
// RGBQUAD colour table, converted from the 12-byte form where needed.
#include <algorithm>
#include <cstring>

#include "image.h"
#include "record.h"

namespace qx::image {
namespace {

// Room beyond the bfOffBits - 14 bytes read: the 28 header bytes and one
// byte per entry that converting 256 colours of a 12-byte header adds.
constexpr uint32_t kHeadRoom = 270;

// BITMAPINFOHEADER, 40 bytes, little-endian
//   0 u32 biSize   4 i32 biWidth   8 i32 biHeight  12 u16 biPlanes
//  14 u16 biBitCount  16 u32 biCompression  20 u32 biSizeImage
//  24 i32 biXPelsPerMeter  28 i32 biYPelsPerMeter  32 u32 biClrUsed
//  36 u32 biClrImportant, then RGBQUAD entries: blue, green, red, 0
constexpr size_t kInfoSize = 40;

// BITMAPCOREHEADER, 12 bytes, little-endian
//   0 u32 bcSize  4 u16 bcWidth  6 u16 bcHeight  8 u16 bcPlanes
//  10 u16 bcBitCount, then RGBTRIPLE entries: blue, green, red
constexpr size_t kCoreSize = 12;

uint32_t core_colour_count(uint16_t bit_count) {
  switch (bit_count) {
    case 4:
      return 16;
    case 8:
      return 256;
    case 24:
      return 0;
    default:
      return 2;
  }
}

// Converts in place. Entries move from the last down, each to a place above
// its source; only entries whose RGBQUAD fits the block are converted.
void convert_core_header(uint8_t* block, uint32_t block_size) {
  uint8_t core[kCoreSize];
  std::memcpy(core, block, kCoreSize);
  const uint16_t width = read_u16le(core + 4);
  const uint16_t height = read_u16le(core + 6);
  const uint16_t bit_count = read_u16le(core + 10);

  for (uint32_t k = core_colour_count(bit_count); k-- > 0;) {
    const uint32_t quad = kInfoSize + 4 * k;
    if (quad + 4 > block_size) continue;
    const uint8_t* triple = block + kCoreSize + 3 * k;
    const uint8_t blue = triple[0], green = triple[1], red = triple[2];
    block[quad + 0] = blue;
    block[quad + 1] = green;
    block[quad + 2] = red;
    block[quad + 3] = 0;
  }

  // bcWidth and bcHeight are unsigned in the 12-byte form: widened without
  // sign.
  std::memset(block, 0, kInfoSize);
  write_u32le(block + 0, kInfoSize);
  write_u32le(block + 4, width);
  write_u32le(block + 8, height);
  write_u16le(block + 12, 1);
  write_u16le(block + 14, bit_count);
}

}  // namespace

uint16_t buildDIBhead(uint16_t image, DibHeadInfo* info) {
  return with_record(image, [&](ImageRecord& r) -> uint16_t {
    if (info == nullptr) {
      module::fail(ERR_HANDLE);
      return ST_BAD_HANDLE;
    }
    // Summed wider than 32 bits: a bfOffBits near 4 GiB fails as the block
    // that cannot be allocated.
    const uint64_t wanted = uint64_t{off_bits(r)} + kHeadRoom;
    const uint16_t block =
        wanted <= UINT32_MAX ? GlobalAlloc(kPrivateBlockFlags, static_cast<uint32_t>(wanted)) : 0;
    auto* head = static_cast<uint8_t*>(GlobalLock(block));
    if (head == nullptr) {
      GlobalFree(block);
      module::fail(ERR_MEMORY);
      return ST_NO_MEMORY;
    }
    const auto block_size = static_cast<uint32_t>(wanted);

    // The count keeps 16 bits, as the read takes it; it is cut to the block
    // when bfOffBits is below 14 and the count wraps.
    const auto count = static_cast<uint16_t>(static_cast<uint16_t>(off_bits(r)) - kFileHeaderSize);
    _llseek(r.file_handle, add32(r.position, kFileHeaderSize), 0);
    _lread(r.file_handle, head, static_cast<uint16_t>(std::min<uint32_t>(count, block_size)));

    if (read_u32le(head) == kCoreSize) convert_core_header(head, block_size);

    const int32_t width = read_i32le(head + 4);
    const int32_t height = read_i32le(head + 8);
    const uint16_t bit_count = read_u16le(head + 14);
    info->width = width;
    info->height = height;
    info->reserved = 0;
    write_u32le(head + 20, 0);
    r.compression = static_cast<uint16_t>(read_u32le(head + 16));
    write_u32le(head + 16, 0);
    // ((width x bits + 31) / 32) x 4: signed 32-bit, the last product kept
    // to 16 bits as the record holds it.
    const int32_t words = add32(mul32(width, bit_count), 31) / 32;
    r.row_length = static_cast<uint16_t>(static_cast<uint32_t>(words) * 4u);
    r.row_count = static_cast<uint16_t>(static_cast<uint32_t>(height));
    info->header = head;
    return ST_OK;
  });
}

}  // namespace qx::image
