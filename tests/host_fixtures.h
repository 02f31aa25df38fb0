// Bitmaps for the end-to-end tests, and the pixels qxhost must make of
// them, worked out here from the picture and the palette alone.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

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

// ---- PNG chunks and V5 headers, for the tests of what PNG carries ----

struct Chunk {
  std::string type;
  Bytes data;
  bool crc_right = false;
};

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Every chunk after the signature, or none when the signature is wrong or
// a chunk runs past the end.
inline std::vector<Chunk> chunks_of(const Bytes& png) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<Chunk> chunks;
  if (png.size() < 8 || !std::equal(kSignature, kSignature + 8, png.begin())) return chunks;
  for (size_t at = 8; at < png.size();) {
    if (png.size() - at < 12 || png.size() - at - 12 < be32(&png[at])) return {};
    const uint32_t length = be32(&png[at]);
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&png[at + 4]), 4);
    c.data.assign(png.begin() + long(at + 8), png.begin() + long(at + 8 + length));
    c.crc_right = crc32(0, &png[at + 4], 4 + length) == be32(&png[at + 8 + length]);
    chunks.push_back(std::move(c));
    at += 12 + size_t{length};
  }
  return chunks;
}

// A V5 header with a colour space, and a profile after the pixel data.
inline Fixture v5_fixture(const Picture& p, uint16_t bits, uint32_t colour_space,
                          const Bytes& profile) {
  Fixture f = make_fixture(124, bits, 0, p, bits <= 8 ? 1u << bits : 0);
  f.recipe.x_pels = 3780;
  f.recipe.y_pels = 1890;
  Bytes tail(124 - 40, 0);
  const Bytes space = testkit::le32({colour_space});
  std::copy(space.begin(), space.end(), tail.begin() + 16);
  if (!profile.empty()) {
    const uint32_t palette = uint32_t(f.recipe.palette.size());
    const uint32_t at = 124 + palette + uint32_t(f.recipe.pixels.size());
    const Bytes where = testkit::le32({at, uint32_t(profile.size())});
    std::copy(where.begin(), where.end(), tail.begin() + 112 - 40);
    f.recipe.pixels.insert(f.recipe.pixels.end(), profile.begin(), profile.end());
  }
  f.recipe.header_tail = tail;
  return f;
}

// A run of `qxhost check --json --quiet` with `extra`: the files' objects,
// and the summary.
struct Checked {
  RunResult run;
  std::vector<nlohmann::json> files;
  nlohmann::json summary;
};

inline Checked check(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"check", "--json", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  Checked c;
  c.run = run_qxhost(args);
  std::istringstream lines(c.run.out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    if (j.contains("summary")) {
      c.summary = j["summary"];
    } else {
      c.files.push_back(j);
    }
  }
  return c;
}

// A small 8-bit bitmap of random indices, different for each seed.
inline Bytes bitmap(uint32_t seed, int32_t width = 9, int32_t height = 5) {
  return testkit::build_bmp(
      make_fixture(40, 8, 0, random_picture(width, height, 256, seed), 256).recipe);
}

}  // namespace qx::hosttest
