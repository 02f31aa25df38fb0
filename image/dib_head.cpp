// The DIB header handed to the host: a 40-byte BITMAPINFOHEADER and an
// RGBQUAD colour table, converted from the 12-byte form where needed.
#include <algorithm>
#include <cstring>

#include "image/image.h"
#include "image/record.h"

namespace qx::image {
namespace {

using namespace format;

// Converts in place. Entries move from the last down, each to a place above
// its source; only entries whose RGBQUAD fits the block are converted.
void convert_core_header(uint8_t* block, uint32_t block_size) {
  uint8_t core[core_header::kLength];
  std::memcpy(core, block, core_header::kLength);
  const uint16_t width = read_u16le(core + core_header::kWidth);
  const uint16_t height = read_u16le(core + core_header::kHeight);
  const uint16_t bit_count = read_u16le(core + core_header::kBitCount);

  for (uint32_t k = core_colour_count(bit_count); k-- > 0;) {
    const uint32_t quad = info_header::kLength + kQuadSize * k;
    if (quad + kQuadSize > block_size) continue;
    const uint8_t* triple = block + core_header::kLength + kTripleSize * k;
    const uint8_t blue = triple[kBlue], green = triple[kGreen], red = triple[kRed];
    block[quad + kBlue] = blue;
    block[quad + kGreen] = green;
    block[quad + kRed] = red;
    block[quad + kReserved] = 0;
  }

  // bcWidth and bcHeight are unsigned in the 12-byte form: widened without
  // sign. The fields not written stay 0.
  std::memset(block, 0, info_header::kLength);
  write_u32le(block + info_header::kHeaderSize, info_header::kLength);
  write_u32le(block + info_header::kWidth, width);
  write_u32le(block + info_header::kHeight, height);
  write_u16le(block + info_header::kPlanes, 1);
  write_u16le(block + info_header::kBitCount, bit_count);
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
    const uint64_t wanted = uint64_t{off_bits(r)} + kDibHeadRoom;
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
    const auto count =
        static_cast<uint16_t>(static_cast<uint16_t>(off_bits(r)) - file_header::kLength);
    _llseek(r.file_handle, add32(r.position, kInfoHeaderAt), 0);
    _lread(r.file_handle, head, static_cast<uint16_t>(std::min<uint32_t>(count, block_size)));

    if (read_u32le(head + info_header::kHeaderSize) == info_length::kCore) {
      convert_core_header(head, block_size);
    }

    const int32_t width = read_i32le(head + info_header::kWidth);
    const int32_t height = read_i32le(head + info_header::kHeight);
    const uint16_t bit_count = read_u16le(head + info_header::kBitCount);
    info->width = width;
    info->height = height;
    info->reserved = 0;
    write_u32le(head + info_header::kSizeImage, 0);
    r.compression = static_cast<uint16_t>(read_u32le(head + info_header::kCompression));
    write_u32le(head + info_header::kCompression, compression::kRgb);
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
