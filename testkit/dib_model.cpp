/*
 * Predicts the DIB header block from the file's bytes. Two functions do the size arithmetic, one
 * wide and one in 16 bits; model_dib_block rewrites a block in place, first bringing a 12-byte
 * header to the 40-byte form so that the final clearing works on one layout.
 */
#include "testkit/dib_model.h"

#include <algorithm>

#include "format/bitmap.h"
#include "format/le.h"

namespace qx::testkit {

using namespace format;

uint64_t model_dib_size(uint32_t off_bits) { return uint64_t{off_bits} + kDibHeadRoom; }

uint16_t model_dib_read_count(uint32_t off_bits) {
  // The result wraps in 16 bits: 0x10036 gives 54 - 14 = 40, and 10 gives 65532.
  return static_cast<uint16_t>(static_cast<uint16_t>(off_bits) - file_header::kLength);
}

uint16_t model_dib_block(Bytes& block, uint64_t block_size) {
  uint8_t* b = block.data();
  if (read_u32le(b + core_header::kHeaderSize) == core_header::kLength) {
    // The 12-byte form as read, then the 40-byte form built afresh: each
    // triple becomes a quad where the quad fits the block.
    const Bytes core = block;
    const uint16_t bit_count = read_u16le(core.data() + core_header::kBitCount);
    for (uint32_t k = 0; k < core_colour_count(bit_count); ++k) {
      const uint64_t quad = info_header::kLength + kQuadSize * k;
      // Quad 2 starts at byte 48, so it needs a block_size of at least 52.
      if (quad + kQuadSize > block_size) break;
      const uint8_t* triple = core.data() + core_header::kLength + kTripleSize * k;
      // Triples come from the copy because the first quad, at byte 40, already overlaps triples 9
      // and 10.
      for (uint32_t channel : {kBlue, kGreen, kRed}) b[quad + channel] = triple[channel];
      b[quad + kReserved] = 0;
    }
    std::fill_n(b, info_header::kLength, 0);
    write_u32le(b + info_header::kHeaderSize, info_header::kLength);
    write_u32le(b + info_header::kWidth, read_u16le(core.data() + core_header::kWidth));
    write_u32le(b + info_header::kHeight, read_u16le(core.data() + core_header::kHeight));
    write_u16le(b + info_header::kPlanes, 1);
    write_u16le(b + info_header::kBitCount, bit_count);
  }
  // This must precede the clearing. A converted 12-byte header answers 0.
  const auto kept = static_cast<uint16_t>(read_u32le(b + info_header::kCompression));
  write_u32le(b + info_header::kCompression, compression::kRgb);
  write_u32le(b + info_header::kSizeImage, 0);
  return kept;
}

}  // namespace qx::testkit
