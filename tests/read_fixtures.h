// Bitmaps for the tests of libqxread, each with the picture a correct
// reader shows: built with the test kit's builder, so that every byte under
// test is visible here, and shared by read_tests and the generator of the
// installed-use fixtures (tests/install/make_read_fixtures.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/bmp_writer.h"

namespace qx::readtest {

using testkit::Bytes;
using testkit::Picture;

// Field values of the format, as a user of the library writes them.
inline constexpr uint32_t kBiRgb = 0;
inline constexpr uint32_t kBiRle8 = 1;
inline constexpr uint32_t kBiRle4 = 2;
inline constexpr uint32_t kBiBitFields = 3;
inline constexpr uint32_t kBiJpeg = 4;
inline constexpr uint32_t kCsSrgb = 0x73524742;  // "sRGB"
inline constexpr uint32_t kIntentImages = 4;     // LCS_GM_IMAGES

// A bitmap and what it shows, top row first: RGBA8, where pixels that
// deltas or an early end skip are 0, 0, 0, 0; and, for bit fields, RGBA16,
// each channel scaled from its own width (empty for 8-bit sources: each
// RGBA8 value times 257).
struct Sample {
  std::string name;
  Bytes bmp;
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes rgba;
  std::vector<uint16_t> rgba16;
  uint16_t bit_count = 0;
};

// round(v * to_max / from_max), the exact scaling of a channel.
uint32_t scale(uint32_t v, uint32_t from_max, uint32_t to_max);

// The fixtures the info and installed-use tests name. Each comment gives
// the pixels the installed C program checks.

// 124-byte V5 header, 32 bits, BI_BITFIELDS with 10-10-10-2 masks (alpha
// 0xc0000000), sRGB, intent images; 3 x 2. Top-left pixel: 10-bit
// (1023, 512, 1), alpha 3 -> RGBA8 (255, 128, 0, 255).
Sample v5_1010102();
// 40-byte header, 16 bits, BI_BITFIELDS 5-6-5 masks after it; 4 x 2.
Sample rgb16_565();
// 64-byte OS/2 2.x header, 8 bits, 16 four-byte colour entries; 5 x 3.
Sample os2v2_pal8();
// 40-byte header, 24 bits, height -4 (top-down); 3 x 4. Top-left pixel
// (10, 20, 30), bottom-right (250, 240, 230).
Sample top_down_rgb24();
// RLE8, 6 x 4, 16 colours, one delta (2 right, 1 up) and an early end of
// bitmap: 13 skipped pixels. Bottom-left pixel index 5, top-left index 9,
// top-right skipped.
Sample rle8_deltas();
// RLE4, 7 x 3, 16 colours, one delta (3 right, 0 up) on the bottom row and
// an end of line that leaves the middle row's last 2 pixels: 5 skipped.
Sample rle4_deltas();

// Pictures of any size, for bands, threads and the ways in.
// 8 bits a pixel, uncompressed, 256 colours; bottom-up or top-down.
Sample pal8(int32_t width, int32_t height, bool top_down, uint32_t seed);
// 24 bits a pixel, uncompressed.
Sample rgb24(int32_t width, int32_t height, bool top_down, uint32_t seed);
// 64 bits a pixel (40-byte header, BI_RGB): every channel runs through
// values below 0, 0, the curve's linear part, mid, 8192 and above, alpha
// too; rgba16 is the sRGB encoding computed in double arithmetic.
Sample rgba64(int32_t width, int32_t height, bool top_down, uint32_t seed);
// The sRGB encoding of a stored 64-bit channel (clamped to 0..8192) and
// the straight scaling of its alpha, rounded to `max` (255 or 65535).
uint32_t wide_colour(int32_t stored, uint32_t max);
uint32_t wide_alpha(int32_t stored, uint32_t max);

// RLE8 (bits 8) or RLE4 (bits 4) of a picture with holes that deltas skip
// (every pixel where (x + 2y) % 11 < 3 and x > 0) and, every fifth row,
// a row's end skipped by an end of line.
Sample rle_with_holes(uint16_t bits, int32_t width, int32_t height, uint32_t seed);

// The first `length` bytes of a sample's file.
Bytes cut(const Bytes& bytes, size_t length);

}  // namespace qx::readtest
