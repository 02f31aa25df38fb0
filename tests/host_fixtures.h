// Bitmaps for the end-to-end tests, and the pixels qxhost must make of
// them, worked out here from the picture and the palette alone.
#pragma once

#include <cmath>
#include <cstdint>

#include "testkit/bmp_writer.h"
#include "tests/host_support.h"

namespace qx::hosttest {

using testkit::BmpRecipe;
using testkit::Picture;

// Pixel values below `limit` (or any 32-bit value when limit is 0).
inline Picture random_picture(int32_t width, int32_t height, uint64_t limit, uint32_t seed) {
  Picture rows(static_cast<size_t>(height), std::vector<uint32_t>(static_cast<size_t>(width)));
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& row : rows) {
    for (auto& v : row) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const auto r = static_cast<uint32_t>(state >> 32);
      v = limit == 0 ? r : static_cast<uint32_t>(r % limit);
    }
  }
  return rows;
}

// A bitmap of `picture` (bottom row first) with a palette of `entries`
// entries in the header's own entry form.
struct Fixture {
  BmpRecipe recipe;
  Picture picture;
  uint32_t entries = 0;  // palette entries the file carries
};

inline Fixture make_fixture(uint32_t header_size, uint16_t bits, uint32_t compression,
                            const Picture& picture, uint32_t entries, bool set_clr_used = true) {
  Fixture f;
  f.picture = picture;
  f.entries = entries;
  BmpRecipe& s = f.recipe;
  s.header_size = header_size;
  s.width = int32_t(picture[0].size());
  s.height = int32_t(picture.size());
  s.bit_count = bits;
  s.compression = compression;
  s.palette = testkit::make_palette(entries, header_size == 12 ? 3 : 4);
  if (set_clr_used && bits <= 8 && entries != (1u << bits)) s.clr_used = entries;
  switch (compression) {
    case 1:
      s.pixels = testkit::encode_rle8(picture);
      break;
    case 2:
      s.pixels = testkit::encode_rle4(picture);
      break;
    default:
      s.pixels = testkit::pack_rows(picture, bits);
  }
  return f;
}

inline uint8_t expand5(uint32_t v) { return static_cast<uint8_t>(std::lround(v * 255.0 / 31.0)); }

// Stored row s of the picture at output row height - 1 - s; pixels that
// `valid(s)` does not reach are black.
template <typename Valid>
RgbImage expected_image(const Fixture& f, Valid valid) {
  RgbImage image;
  const size_t height = f.picture.size();
  image.width = uint32_t(f.picture[0].size());
  image.height = uint32_t(height);
  const uint32_t entry = f.recipe.header_size == 12 ? 3 : 4;
  for (size_t y = 0; y < height; ++y) {
    const size_t stored = height - 1 - y;
    const auto& row = f.picture[stored];
    for (size_t x = 0; x < row.size(); ++x) {
      const uint32_t v = row[x];
      uint8_t r = 0, g = 0, b = 0;
      if (x >= valid(stored)) {
        // black
      } else if (f.recipe.bit_count <= 8) {
        if (v < f.entries) {
          const uint8_t* p = &f.recipe.palette[v * entry];
          r = p[2], g = p[1], b = p[0];
        }
      } else if (f.recipe.bit_count == 16) {
        r = expand5(v >> 10 & 31), g = expand5(v >> 5 & 31), b = expand5(v & 31);
      } else {
        r = uint8_t(v >> 16), g = uint8_t(v >> 8), b = uint8_t(v);
      }
      image.rgb.insert(image.rgb.end(), {r, g, b});
    }
  }
  return image;
}

inline RgbImage expected_image(const Fixture& f) {
  return expected_image(f, [](size_t) { return SIZE_MAX; });
}

}  // namespace qx::hosttest
