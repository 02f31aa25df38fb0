#include "tests/read_fixtures.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace qx::readtest {
namespace {

using testkit::BmpRecipe;
using testkit::build_bmp;
using testkit::le32;
using testkit::make_palette;
using testkit::pack_rows;

// RGBQUAD entry i of a table as the test kit makes it, as RGBA.
void palette_rgba(const Bytes& table, uint32_t index, Bytes& out) {
  const uint8_t* quad = &table[size_t{index} * 4];
  out.insert(out.end(), {quad[2], quad[1], quad[0], 255});
}

// A palette picture's RGBA, top row first, from its rows stored bottom row
// first; `skipped` marks the pixels a run-length stream leaves out.
Bytes palette_picture_rgba(const Picture& bottom_up, const Bytes& table,
                           const std::function<bool(size_t x, size_t y)>& skipped) {
  Bytes out;
  for (size_t k = bottom_up.size(); k-- > 0;) {
    for (size_t x = 0; x < bottom_up[k].size(); ++x) {
      if (skipped(x, k)) {
        out.insert(out.end(), {0, 0, 0, 0});
      } else {
        palette_rgba(table, bottom_up[k][x], out);
      }
    }
  }
  return out;
}

bool none_skipped(size_t, size_t) { return false; }

template <typename Rows>
Rows reversed(Rows rows) {
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// One row's span as the test kit encodes it, without its end of bitmap.
Bytes encoded_span(uint16_t bits, const std::vector<uint32_t>& span) {
  Bytes out = bits == 8 ? testkit::encode_rle8({span}) : testkit::encode_rle4({span});
  out.resize(out.size() - 2);
  return out;
}

}  // namespace

uint32_t scale(uint32_t v, uint32_t from_max, uint32_t to_max) {
  return static_cast<uint32_t>((uint64_t{v} * to_max * 2 + from_max) / (uint64_t{from_max} * 2));
}

Sample v5_1010102() {
  struct Pixel {
    uint32_t r, g, b, a;
  };
  // Top row first.
  const Pixel pixels[2][3] = {{{1023, 512, 1, 3}, {0, 0, 0, 2}, {100, 200, 300, 1}},
                              {{1023, 1023, 1023, 3}, {511, 0, 1022, 0}, {7, 8, 9, 3}}};
  Sample s{"v5-1010102", {}, 3, 2, {}, {}, 32};
  Picture bottom_up;
  for (int y = 1; y >= 0; --y) {
    auto& row = bottom_up.emplace_back();
    for (const Pixel& p : pixels[y]) row.push_back(p.a << 30 | p.r << 20 | p.g << 10 | p.b);
  }
  for (const auto& row : pixels) {
    for (const Pixel& p : row) {
      for (const uint32_t v : {p.r, p.g, p.b}) {
        s.rgba.push_back(static_cast<uint8_t>(scale(v, 1023, 255)));
        s.rgba16.push_back(static_cast<uint16_t>(scale(v, 1023, 65535)));
      }
      s.rgba.push_back(static_cast<uint8_t>(scale(p.a, 3, 255)));
      s.rgba16.push_back(static_cast<uint16_t>(scale(p.a, 3, 65535)));
    }
  }
  BmpRecipe r;
  r.header_size = 124;
  r.width = 3;
  r.height = 2;
  r.bit_count = 32;
  r.compression = kBiBitFields;
  // From byte 40: the four masks, the colour space, its endpoints (36
  // bytes) and gammas (12), the intent, the profile's place and size, a
  // reserved field.
  r.header_tail =
      le32({0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000, kCsSrgb,       0, 0, 0, 0, 0, 0, 0, 0,
            0,          0,          0,          0,          kIntentImages, 0, 0, 0});
  r.pixels = pack_rows(bottom_up, 32);
  s.bmp = build_bmp(r);
  return s;
}

Sample rgb16_565() {
  struct Pixel {
    uint32_t r, g, b;
  };
  const Pixel pixels[2][4] = {{{0, 0, 0}, {31, 63, 31}, {16, 32, 8}, {1, 1, 1}},
                              {{30, 5, 17}, {0, 63, 0}, {31, 0, 0}, {10, 20, 30}}};
  Sample s{"rgb16-565", {}, 4, 2, {}, {}, 16};
  Picture bottom_up;
  for (int y = 1; y >= 0; --y) {
    auto& row = bottom_up.emplace_back();
    for (const Pixel& p : pixels[y]) row.push_back(p.r << 11 | p.g << 5 | p.b);
  }
  for (const auto& row : pixels) {
    for (const Pixel& p : row) {
      const uint32_t max[3] = {31, 63, 31};
      const uint32_t v[3] = {p.r, p.g, p.b};
      for (int c = 0; c < 3; ++c) {
        s.rgba.push_back(static_cast<uint8_t>(scale(v[c], max[c], 255)));
        s.rgba16.push_back(static_cast<uint16_t>(scale(v[c], max[c], 65535)));
      }
      s.rgba.push_back(255);
      s.rgba16.push_back(65535);
    }
  }
  BmpRecipe r;
  r.width = 4;
  r.height = 2;
  r.bit_count = 16;
  r.compression = kBiBitFields;
  r.masks = le32({0xf800, 0x07e0, 0x001f});
  r.pixels = pack_rows(bottom_up, 16);
  s.bmp = build_bmp(r);
  return s;
}

Sample os2v2_pal8() {
  Sample s{"os2v2-pal8", {}, 5, 3, {}, {}, 8};
  Picture bottom_up;
  for (uint32_t k = 0; k < 3; ++k) {
    auto& row = bottom_up.emplace_back();
    for (uint32_t x = 0; x < 5; ++x) row.push_back((x + 5 * k) % 16);
  }
  const Bytes table = make_palette(16, 4);
  s.rgba = palette_picture_rgba(bottom_up, table, none_skipped);
  BmpRecipe r;
  r.header_size = 64;  // the OS/2 fields after byte 40 stay 0
  r.width = 5;
  r.height = 3;
  r.bit_count = 8;
  r.clr_used = 16;
  r.palette = table;
  r.pixels = pack_rows(bottom_up, 8);
  s.bmp = build_bmp(r);
  return s;
}

Sample top_down_rgb24() {
  Sample s{"top-down-rgb24", {}, 3, 4, {}, {}, 24};
  Picture top_first;
  for (uint32_t y = 0; y < 4; ++y) {
    auto& row = top_first.emplace_back();
    for (uint32_t x = 0; x < 3; ++x) {
      const uint32_t red = 10 + 120 * x, green = 20 + 50 * x + 40 * y, blue = 30 + 100 * x + y;
      row.push_back(red << 16 | green << 8 | blue);
      s.rgba.insert(s.rgba.end(), {static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                                   static_cast<uint8_t>(blue), 255});
    }
  }
  BmpRecipe r;
  r.width = 3;
  r.height = -4;
  r.bit_count = 24;
  r.pixels = pack_rows(top_first, 24);
  s.bmp = build_bmp(r);
  return s;
}

Sample rle8_deltas() {
  constexpr uint32_t S = 0x100;  // skipped
  const Picture bottom_up = {
      {5, 5, S, S, S, S}, {S, S, S, S, 7, 7}, {1, 2, 3, 4, 4, 4}, {9, S, S, S, S, S}};
  Sample s{"rle8-deltas", {}, 6, 4, {}, {}, 8};
  const Bytes table = make_palette(16, 4);
  s.rgba = palette_picture_rgba(bottom_up, table,
                                [&](size_t x, size_t y) { return bottom_up[y][x] == S; });
  BmpRecipe r;
  r.width = 6;
  r.height = 4;
  r.bit_count = 8;
  r.compression = kBiRle8;
  r.clr_used = 16;
  r.palette = table;
  r.pixels = {
      0x02, 0x05,                    // row 0: 5, 5
      0x00, 0x02, 0x02, 0x01,        //   delta 2 right, 1 up: to x 4 of row 1
      0x02, 0x07,                    // row 1: 7, 7
      0x00, 0x00,                    //   end of line
      0x00, 0x03, 0x01, 0x02, 0x03,  // row 2: absolute 1, 2, 3
      0x00,                          //   its pad
      0x03, 0x04,                    //   4, 4, 4
      0x00, 0x00,                    //   end of line
      0x01, 0x09,                    // row 3: 9
      0x00, 0x01,                    //   end of bitmap: the rest skipped
  };
  s.bmp = build_bmp(r);
  return s;
}

Sample rle4_deltas() {
  constexpr uint32_t S = 0x100;
  const Picture bottom_up = {{1, 2, 1, S, S, S, 5}, {3, 4, 5, 6, 7, S, S}, {8, 8, 8, 8, 8, 8, 8}};
  Sample s{"rle4-deltas", {}, 7, 3, {}, {}, 4};
  const Bytes table = make_palette(16, 4);
  s.rgba = palette_picture_rgba(bottom_up, table,
                                [&](size_t x, size_t y) { return bottom_up[y][x] == S; });
  BmpRecipe r;
  r.width = 7;
  r.height = 3;
  r.bit_count = 4;
  r.compression = kBiRle4;
  r.clr_used = 16;
  r.palette = table;
  r.pixels = {
      0x03, 0x12,                          // row 0: 1, 2, 1
      0x00, 0x02, 0x03, 0x00,              //   delta 3 right
      0x01, 0x50,                          //   5
      0x00, 0x00,                          //   end of line
      0x00, 0x05, 0x34, 0x56, 0x70, 0x00,  // row 1: absolute 3, 4, 5, 6, 7 and a pad
      0x00, 0x00,                          //   end of line: 2 skipped
      0x07, 0x88,                          // row 2: seven 8s
      0x00, 0x01,                          //   end of bitmap
  };
  s.bmp = build_bmp(r);
  return s;
}

Sample pal8(int32_t width, int32_t height, bool top_down, uint32_t seed) {
  Sample s{"pal8", {}, uint32_t(width), uint32_t(height), {}, {}, 8};
  s.name = std::string("pal8-") + (top_down ? "top-down-" : "") + std::to_string(width) + "x" +
           std::to_string(height);
  const Picture bottom_up = testkit::make_picture(width, height, 256, seed, false);
  const Bytes table = make_palette(256, 4);
  s.rgba = palette_picture_rgba(bottom_up, table, none_skipped);
  BmpRecipe r;
  r.width = width;
  r.height = top_down ? -height : height;
  r.bit_count = 8;
  r.palette = table;
  r.pixels = pack_rows(top_down ? reversed(bottom_up) : bottom_up, 8);
  s.bmp = build_bmp(r);
  return s;
}

Sample rgb24(int32_t width, int32_t height, bool top_down, uint32_t seed) {
  Sample s{"rgb24", {}, uint32_t(width), uint32_t(height), {}, {}, 24};
  s.name = std::string("rgb24-") + (top_down ? "top-down-" : "") + std::to_string(width) + "x" +
           std::to_string(height);
  Picture top_first(static_cast<size_t>(height), std::vector<uint32_t>(static_cast<size_t>(width)));
  for (uint32_t y = 0; y < uint32_t(height); ++y) {
    for (uint32_t x = 0; x < uint32_t(width); ++x) {
      const uint32_t v = ((x * 2654435761u) ^ (y * 40503u) ^ (seed * 97u)) & 0xffffff;
      top_first[y][x] = v;
      s.rgba.insert(s.rgba.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                   static_cast<uint8_t>(v), 255});
    }
  }
  BmpRecipe r;
  r.width = width;
  r.height = top_down ? -height : height;
  r.bit_count = 24;
  r.pixels = pack_rows(top_down ? top_first : reversed(top_first), 24);
  s.bmp = build_bmp(r);
  return s;
}

uint32_t wide_colour(int32_t stored, uint32_t max) {
  const double x = std::clamp(stored, 0, 8192) / 8192.0;
  const double y = x < 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
  return static_cast<uint32_t>(std::round(y * max));
}

uint32_t wide_alpha(int32_t stored, uint32_t max) {
  return static_cast<uint32_t>(std::round(std::clamp(stored, 0, 8192) * double(max) / 8192));
}

Sample rgba64(int32_t width, int32_t height, bool top_down, uint32_t seed) {
  // Below 0, 0, around the curve's linear part (25.6 is its end), mid,
  // full and past it.
  static constexpr int16_t kValues[] = {-32768, -1,   0,    1,    25,   26,    100,  1000,
                                        4096,   8000, 8191, 8192, 8193, 20000, 32767};
  constexpr uint32_t kCount = sizeof kValues / sizeof kValues[0];
  Sample s{"", {}, uint32_t(width), uint32_t(height), {}, {}, 64};
  s.name = std::string("rgba64-") + (top_down ? "top-down-" : "") + std::to_string(width) + "x" +
           std::to_string(height);
  testkit::WidePicture top_first(static_cast<size_t>(height),
                                 std::vector<uint64_t>(static_cast<size_t>(width)));
  for (uint32_t y = 0; y < uint32_t(height); ++y) {
    for (uint32_t x = 0; x < uint32_t(width); ++x) {
      const uint32_t k = x + y * uint32_t(width) + seed;
      const int16_t b = kValues[k % kCount], g = kValues[(k / 2 + 3) % kCount];
      const int16_t r = kValues[(k * 7 + 5) % kCount], a = kValues[(k * 3 + seed) % kCount];
      top_first[y][x] = testkit::wide_pixel(b, g, r, a);
      for (const int16_t c : {r, g, b}) {
        s.rgba.push_back(static_cast<uint8_t>(wide_colour(c, 255)));
        s.rgba16.push_back(static_cast<uint16_t>(wide_colour(c, 65535)));
      }
      s.rgba.push_back(static_cast<uint8_t>(wide_alpha(a, 255)));
      s.rgba16.push_back(static_cast<uint16_t>(wide_alpha(a, 65535)));
    }
  }
  BmpRecipe rec;
  rec.width = width;
  rec.height = top_down ? -height : height;
  rec.bit_count = 64;
  rec.pixels = testkit::pack_wide_rows(top_down ? top_first : reversed(top_first));
  s.bmp = build_bmp(rec);
  return s;
}

Sample rle_with_holes(uint16_t bits, int32_t width, int32_t height, uint32_t seed) {
  Sample s{"", {}, uint32_t(width), uint32_t(height), {}, {}, bits};
  s.name = "rle" + std::to_string(bits) + "-holes-" + std::to_string(width) + "x" +
           std::to_string(height);
  const uint32_t colours = bits == 8 ? 256 : 16;
  const Picture bottom_up = testkit::make_picture(width, height, colours, seed, seed % 2 == 1);
  const auto w = size_t(width);
  auto skipped = [&](size_t x, size_t y) {
    return (x > 0 && (x + 2 * y) % 11 < 3) || (y % 5 == 4 && x >= w - w / 3);
  };
  Bytes stream;
  for (size_t y = 0; y < bottom_up.size(); ++y) {
    size_t x = 0;
    while (x < w) {
      size_t n = 0;
      const bool skip = skipped(x, y);
      while (x + n < w && skipped(x + n, y) == skip) ++n;
      if (skip && x + n == w) break;  // the end of line skips the rest
      if (skip) {
        for (size_t left = n; left > 0;) {
          const size_t step = std::min<size_t>(left, 255);
          stream.insert(stream.end(), {0x00, 0x02, static_cast<uint8_t>(step), 0x00});
          left -= step;
        }
      } else {
        const std::vector<uint32_t> span(bottom_up[y].begin() + long(x),
                                         bottom_up[y].begin() + long(x + n));
        const Bytes encoded = encoded_span(bits, span);
        stream.insert(stream.end(), encoded.begin(), encoded.end());
      }
      x += n;
    }
    stream.insert(stream.end(), {0x00, uint8_t(y + 1 == bottom_up.size() ? 0x01 : 0x00)});
  }
  const Bytes table = make_palette(colours, 4);
  s.rgba = palette_picture_rgba(bottom_up, table, skipped);
  BmpRecipe r;
  r.width = width;
  r.height = height;
  r.bit_count = bits;
  r.compression = bits == 8 ? kBiRle8 : kBiRle4;
  r.palette = table;
  r.pixels = stream;
  s.bmp = build_bmp(r);
  return s;
}

Bytes cut(const Bytes& bytes, size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + long(std::min(length, bytes.size())));
}

}  // namespace qx::readtest
