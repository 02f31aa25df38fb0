// 64-bit pixels: four 16-bit channels a pixel, blue, green, red and alpha,
// each a signed fixed-point value with 13 fraction bits (8192 is full
// intensity), the colours in linear light. The module reads no such
// pixels, so the library reads their rows from the file itself, a band at
// a time, and delivers the colours sRGB-encoded, alpha scaled straight.
#pragma once

#include <cstdint>
#include <vector>

#include "read/facts.h"
#include "read/presentation.h"
#include "read/source.h"

namespace qx::read {

// The full intensity of a channel.
inline constexpr uint32_t kWideOne = 8192;

// Whether the library reads the pixels as 64-bit ones: 64 bits in a 40-byte
// BITMAPINFOHEADER without compression (BI_RGB), the one form such files
// take. Other headers and compressions with 64 bits are refused.
bool reads_wide_pixels(const BitmapFacts& f);

// The rows as the library reads them: one tile of the whole stored row,
// one group of all rows, nothing shown to the module.
void plan_wide(const BitmapFacts& f, Presentation& p);

// Stored rows [first, first + rows), counted as the file stores them, into
// `band`, `row_length` bytes each; bytes past the end of the file are 0.
// False on a read error, or where the file holds fewer bytes than it had
// when opened.
bool read_wide_rows(const Source& in, const BitmapFacts& f, uint64_t row_length, uint32_t first,
                    uint32_t rows, std::vector<uint8_t>& band);

// `width` stored pixels as RGB triples or, with `alpha`, RGBA quads, and
// as four 16-bit channels: each value clamped to 0..8192, the colours
// through the sRGB curve, then rounded to 8 or 16 bits.
void convert_wide_pixels(const uint8_t* row, uint32_t width, bool alpha, uint8_t* out);
void convert_wide_pixels16(const uint8_t* row, uint32_t width, uint16_t* out);

}  // namespace qx::read
