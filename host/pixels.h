// Stored pixels to 8-bit channels: palette indices through the colour
// table, 24-bit pixels as blue, green and red bytes, and 16- and 32-bit
// pixels (and 24-bit ones with bit fields) through masks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host/bitmap_facts.h"

namespace qx::host {

struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
};

// One mask's bits, scaled exactly to 8 bits: round(v x 255 / max).
struct Channel {
  uint32_t mask = 0;  // 0: the channel reads as 0
  uint32_t shift = 0;
  uint32_t max = 0;               // the largest value the mask holds
  std::vector<uint8_t> to_eight;  // scaled values, for masks of up to 12 bits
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

Channel make_channel(uint32_t mask);
uint8_t scale(const Channel& c, uint32_t pixel);

// Converts `width` stored pixels to RGB triples or, with `alpha`, RGBA
// quads; the palette serves indexed pixels (bit counts up to 8).
void convert_pixels(const PixelFormat& p, const std::array<Rgb, 256>& palette, const uint8_t* row,
                    uint32_t width, bool alpha, uint8_t* out);

}  // namespace qx::host
