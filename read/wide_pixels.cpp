#include "read/wide_pixels.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "format/bitmap.h"
#include "format/le.h"

namespace qx::read {
namespace {

// Each clamped value's sRGB encoding, to 8 and to 16 bits, made once.
struct Curve {
  std::array<uint8_t, kWideOne + 1> to_eight{};
  std::array<uint16_t, kWideOne + 1> to_sixteen{};
};

double srgb_encoded(double x) {
  return x < 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

const Curve& curve() {
  static const Curve c = [] {
    Curve t;
    for (uint32_t v = 0; v <= kWideOne; ++v) {
      const double y = std::clamp(srgb_encoded(double(v) / kWideOne), 0.0, 1.0);
      t.to_eight[v] = static_cast<uint8_t>(std::lround(y * 255));
      t.to_sixteen[v] = static_cast<uint16_t>(std::lround(y * 65535));
    }
    return t;
  }();
  return c;
}

// The stored channel at `p`, a signed 16-bit value, clamped to 0..8192: a
// set top bit is a negative value.
uint32_t clamped(const uint8_t* p) {
  const uint32_t raw = format::read_u16le(p);
  return raw >= 0x8000 ? 0 : std::min(raw, kWideOne);
}

// round(v x max / 8192), alpha without the curve.
uint32_t straight(uint32_t v, uint32_t max) { return (v * 2 * max + kWideOne) / (2 * kWideOne); }

}  // namespace

bool reads_wide_pixels(const BitmapFacts& f) {
  return f.has_geometry && f.bit_count == 64 && f.kind == QXR_HEADER_INFO &&
         f.compression == format::compression::kRgb;
}

void plan_wide(const BitmapFacts& f, Presentation& p) {
  p = Presentation{};
  p.as_is = false;
  p.row_length = true_row_length(f.width, f.bit_count);
  p.height = static_cast<uint32_t>(std::min<uint64_t>(picture_height(f), UINT32_MAX));
  p.grid = TileGrid{static_cast<uint32_t>(f.width), 1, p.height, 1};
}

bool read_wide_rows(const Source& in, const BitmapFacts& f, uint64_t row_length, uint32_t first,
                    uint32_t rows, std::vector<uint8_t>& band) {
  const uint64_t bytes = row_length * rows;
  band.assign(static_cast<size_t>(bytes), 0);
  const uint64_t at = pixel_start(f) + row_length * first;
  const uint64_t held = in.size > at ? std::min(in.size - at, bytes) : 0;
  if (held == 0) return true;
  return read_at(in, at, band.data(), static_cast<size_t>(held)) == static_cast<int64_t>(held);
}

void convert_wide_pixels(const uint8_t* row, uint32_t width, bool alpha, uint8_t* out) {
  const Curve& c = curve();
  const uint32_t step = alpha ? 4 : 3;
  for (uint32_t x = 0; x < width; ++x, row += 8, out += step) {
    out[0] = c.to_eight[clamped(row + 4)];
    out[1] = c.to_eight[clamped(row + 2)];
    out[2] = c.to_eight[clamped(row)];
    if (alpha) out[3] = static_cast<uint8_t>(straight(clamped(row + 6), 255));
  }
}

void convert_wide_pixels16(const uint8_t* row, uint32_t width, uint16_t* out) {
  const Curve& c = curve();
  for (uint32_t x = 0; x < width; ++x, row += 8, out += 4) {
    out[0] = c.to_sixteen[clamped(row + 4)];
    out[1] = c.to_sixteen[clamped(row + 2)];
    out[2] = c.to_sixteen[clamped(row)];
    out[3] = static_cast<uint16_t>(straight(clamped(row + 6), 65535));
  }
}

}  // namespace qx::read
