#include "read/pixels.h"

#include <algorithm>
#include <bit>

#include "format/bitmap.h"
#include "format/le.h"
#include "read/wide_pixels.h"

namespace qx::read {
namespace {

constexpr uint32_t kTableBits = 12;

// The palette index of pixel x in a row of 1, 2, 4 or 8 bits, leftmost
// pixel in the high bits.
uint8_t index_at(const uint8_t* row, uint32_t x, uint16_t bits) {
  const uint32_t bit = x * bits;
  const unsigned shift = 8 - bits - bit % 8;
  return static_cast<uint8_t>((row[bit / 8] >> shift) & ((1u << bits) - 1));
}

uint32_t pixel_at(const uint8_t* row, uint32_t x, uint16_t bits) {
  switch (bits) {
    case 16:
      return format::read_u16le(row + 2 * x);
    case 24: {
      const uint8_t* p = row + 3 * x;
      return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    }
    default:
      return format::read_u32le(row + 4 * x);
  }
}

uint8_t scale_value(uint64_t v, uint64_t max) {
  return static_cast<uint8_t>((v * 510 + max) / (2 * max));
}

uint16_t scale_value16(uint64_t v, uint64_t max) {
  return static_cast<uint16_t>((v * 131070 + max) / (2 * max));
}

uint16_t scale16(const Channel& c, uint32_t pixel) {
  if (c.mask == 0) return 0;
  const uint32_t v = (pixel & c.mask) >> c.shift;
  return c.to_sixteen.empty() ? scale_value16(v, c.max) : c.to_sixteen[v];
}

void add_sixteen(Channel& c) {
  if (c.mask == 0 || c.to_eight.empty()) return;
  c.to_sixteen.resize(c.max + 1);
  for (uint32_t v = 0; v <= c.max; ++v) c.to_sixteen[v] = scale_value16(v, c.max);
}

// An 8-bit channel on 16 bits.
constexpr uint16_t widen(uint8_t v) { return static_cast<uint16_t>(v * 257); }

// A mask of one whole byte: the channel is that byte.
bool is_byte(const Channel& c) { return c.max == 0xFF && c.shift % 8 == 0; }

}  // namespace

Channel make_channel(uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask == 0) return c;
  c.shift = static_cast<uint32_t>(std::countr_zero(mask));
  c.max = mask >> c.shift;
  // The table's length is the mask's span, not its bit count: a mask that
  // is no one run of bits (refused, but still described) spans up to 32.
  if (static_cast<uint32_t>(std::bit_width(c.max)) <= kTableBits) {
    c.to_eight.resize(c.max + 1);
    for (uint32_t v = 0; v <= c.max; ++v) c.to_eight[v] = scale_value(v, c.max);
  }
  return c;
}

uint8_t scale(const Channel& c, uint32_t pixel) {
  if (c.mask == 0) return 0;
  const uint32_t v = (pixel & c.mask) >> c.shift;
  return c.to_eight.empty() ? scale_value(v, c.max) : c.to_eight[v];
}

PixelFormat pixel_format(const BitmapFacts& f) {
  PixelFormat p;
  p.bit_count = f.bit_count;
  p.masked = uses_bit_fields(f);
  if (!p.masked) return p;
  const bool bit_fields = f.compression == format::compression::kBitFields ||
                          f.compression == format::compression::kAlphaBitFields;
  uint32_t masks[4] = {};
  if (bit_fields && (f.masks[0] | f.masks[1] | f.masks[2]) != 0) {
    for (uint32_t i = 0; i < 4; ++i) masks[i] = f.masks[i];
  } else if (f.bit_count == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  } else {
    masks[0] = 0xFF0000;
    masks[1] = 0x00FF00;
    masks[2] = 0x0000FF;
  }
  p.has_alpha = has_alpha_mask(f) && masks[3] != 0;
  p.red = make_channel(masks[0]);
  p.green = make_channel(masks[1]);
  p.blue = make_channel(masks[2]);
  if (p.has_alpha) p.alpha = make_channel(masks[3]);
  return p;
}

uint32_t channel_bits(const PixelFormat& p) {
  if (!p.masked) return 8;
  uint32_t widest = 0;
  for (const Channel* c : {&p.red, &p.green, &p.blue, &p.alpha}) {
    widest = std::max<uint32_t>(widest, static_cast<uint32_t>(std::popcount(c->max)));
  }
  return widest;
}

void with_sixteen_bits(PixelFormat& p) {
  for (Channel* c : {&p.red, &p.green, &p.blue, &p.alpha}) add_sixteen(*c);
}

void with_alpha_byte(PixelFormat& p) {
  p.has_alpha = true;
  p.alpha = make_channel(0xFF000000);
}

void unpack_indices(const uint8_t* row, uint32_t width, uint16_t bits, uint8_t* out) {
  if (bits == 8) {
    std::copy_n(row, width, out);
    return;
  }
  for (uint32_t x = 0; x < width; ++x) out[x] = index_at(row, x, bits);
}

void convert_pixels16(const PixelFormat& p, const Palette& palette, const uint8_t* row,
                      uint32_t width, uint16_t* out) {
  if (p.bit_count == 64) return convert_wide_pixels16(row, width, out);
  if (p.bit_count <= 8) {
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      const Rgb& c = palette[index_at(row, x, p.bit_count)];
      out[0] = widen(c.red);
      out[1] = widen(c.green);
      out[2] = widen(c.blue);
      out[3] = 0xFFFF;
    }
    return;
  }
  if (!p.masked) {
    for (uint32_t x = 0; x < width; ++x, out += 4, row += 3) {
      out[0] = widen(row[2]);
      out[1] = widen(row[1]);
      out[2] = widen(row[0]);
      out[3] = 0xFFFF;
    }
    return;
  }
  for (uint32_t x = 0; x < width; ++x, out += 4) {
    const uint32_t v = pixel_at(row, x, p.bit_count);
    out[0] = scale16(p.red, v);
    out[1] = scale16(p.green, v);
    out[2] = scale16(p.blue, v);
    out[3] = p.has_alpha ? scale16(p.alpha, v) : 0xFFFF;
  }
}

void convert_pixels(const PixelFormat& p, const Palette& palette, const uint8_t* row,
                    uint32_t width, bool alpha, uint8_t* out) {
  if (p.bit_count == 64) return convert_wide_pixels(row, width, alpha, out);
  const uint32_t step = alpha ? 4 : 3;
  if (p.bit_count == 8) {
    // The commonest palette pictures, a loop for each output: no bit
    // arithmetic to find an index, no test of alpha inside.
    if (alpha) {
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        const Rgb& c = palette[row[x]];
        out[0] = c.red;
        out[1] = c.green;
        out[2] = c.blue;
        out[3] = 0xFF;
      }
    } else {
      for (uint32_t x = 0; x < width; ++x, out += 3) {
        const Rgb& c = palette[row[x]];
        out[0] = c.red;
        out[1] = c.green;
        out[2] = c.blue;
      }
    }
    return;
  }
  if (p.bit_count <= 8) {
    for (uint32_t x = 0; x < width; ++x, out += step) {
      const Rgb& c = palette[index_at(row, x, p.bit_count)];
      out[0] = c.red;
      out[1] = c.green;
      out[2] = c.blue;
      if (alpha) out[3] = 0xFF;
    }
    return;
  }
  if (!p.masked) {
    // Blue, green, red.
    for (uint32_t x = 0; x < width; ++x, out += step, row += 3) {
      out[0] = row[2];
      out[1] = row[1];
      out[2] = row[0];
      if (alpha) out[3] = 0xFF;
    }
    return;
  }
  if (p.bit_count == 32 && is_byte(p.red) && is_byte(p.green) && is_byte(p.blue) &&
      (!p.has_alpha || is_byte(p.alpha))) {
    // Whole bytes, in any order: the common 32-bit layouts.
    const uint32_t r = p.red.shift / 8, g = p.green.shift / 8, b = p.blue.shift / 8;
    const uint32_t a = p.alpha.shift / 8;
    for (uint32_t x = 0; x < width; ++x, out += step, row += 4) {
      out[0] = row[r];
      out[1] = row[g];
      out[2] = row[b];
      if (alpha) out[3] = p.has_alpha ? row[a] : 0xFF;
    }
    return;
  }
  for (uint32_t x = 0; x < width; ++x, out += step) {
    const uint32_t v = pixel_at(row, x, p.bit_count);
    out[0] = scale(p.red, v);
    out[1] = scale(p.green, v);
    out[2] = scale(p.blue, v);
    if (alpha) out[3] = p.has_alpha ? scale(p.alpha, v) : 0xFF;
  }
}

}  // namespace qx::read
