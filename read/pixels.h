// Stored pixels to channels: palette indices through the colour table,
// 24-bit pixels as blue, green and red bytes, and 16- and 32-bit pixels
// (and 24-bit ones with bit fields) through masks, each mask scaled
// exactly to 8 or to 16 bits; 64-bit pixels as wide_pixels.h says.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "read/facts.h"

namespace qx::read {

struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
};
using Palette = std::array<Rgb, 256>;

// One mask's bits, scaled exactly: round(v x 255 / max) to 8 bits,
// round(v x 65535 / max) to 16.
struct Channel {
  uint32_t mask = 0;  // 0: the channel reads as 0
  uint32_t shift = 0;
  uint32_t max = 0;                  // the largest value the mask holds
  std::vector<uint8_t> to_eight;     // scaled values, for masks of up to 12 bits
  std::vector<uint16_t> to_sixteen;  // the same to 16 bits, made by with_sixteen_bits
};

struct PixelFormat {
  uint16_t bit_count = 0;
  bool masked = false;  // 16 and 32 bits, and 24 with bit fields
  Channel red, green, blue, alpha;
  bool has_alpha = false;  // the alpha mask applies
};

// The masks the file gives where its compression says bit fields, else
// the format's defaults: x-5-5-5 for 16 bits, x-8-8-8 for 32. Masks that
// are all zero take the defaults too. The unused bits of the defaults
// (the top bit, the fourth byte) are ignored.
PixelFormat pixel_format(const BitmapFacts& f);
// The widest channel the pixels carry, in bits: 8 for palette and 24-bit
// pixels.
uint32_t channel_bits(const PixelFormat& p);
// Adds the 16-bit scaling tables, for RGBA16 output.
void with_sixteen_bits(PixelFormat& p);
// Takes the fourth byte of 32-bit pixels without masks as alpha.
void with_alpha_byte(PixelFormat& p);

// Converts `width` stored pixels to RGB triples or, with `alpha`, RGBA
// quads; the palette serves indexed pixels (bit counts up to 8).
void convert_pixels(const PixelFormat& p, const Palette& palette, const uint8_t* row,
                    uint32_t width, bool alpha, uint8_t* out);
// The same as four 16-bit channels a pixel.
void convert_pixels16(const PixelFormat& p, const Palette& palette, const uint8_t* row,
                      uint32_t width, uint16_t* out);
// The palette indices of `width` pixels of 1, 2, 4 or 8 bits, one a byte.
void unpack_indices(const uint8_t* row, uint32_t width, uint16_t bits, uint8_t* out);

}  // namespace qx::read
