// What the module's DIB header block must hold, worked out from the file's
// bytes alone: the oracle of the DIB header tests and the module fuzzer.
#pragma once

#include <cstdint>

#include "testkit/bmp_writer.h"

namespace qx::testkit {

// bfOffBits + 270, summed without wrapping.
uint64_t model_dib_size(uint32_t off_bits);

// The bytes the module asks its read for: bfOffBits - 14 in 16 bits.
uint16_t model_dib_read_count(uint32_t off_bits);

// Turns the block's first bytes as read (zeros where the read did not
// reach) into what the host gets: a 12-byte header in the 40-byte form with
// as many RGBQUADs as fit the whole block of `block_size` bytes, then
// biCompression and biSizeImage cleared. `block` holds the whole block, or
// at least its first 40 + 4 x 256 bytes. Answers the compression the image
// record keeps: the low 16 bits of the biCompression cleared.
uint16_t model_dib_block(Bytes& block, uint64_t block_size);

}  // namespace qx::testkit
