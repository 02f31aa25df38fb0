// Pixel data of the kinds the library decodes itself: OS/2 RLE24 streams,
// and whole PNG and JPEG files to embed as BI_PNG and BI_JPEG data, made
// with libpng and libjpeg. Shared by the tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testkit/bmp_writer.h"

namespace qx::testkit {

// An RLE24 stream of 24-bit rows (bottom row first, each value 0xRRGGBB):
// runs of equal pixels, absolute runs of the rest, an end of line after
// each row and an end of bitmap after the last.
Bytes encode_rle24(const Picture& rows);

// Interleaved 8-bit channels, top row first: grey, grey and alpha, RGB or
// RGBA (`channels` 1 to 4).
struct Raster {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;
  Bytes samples;
};

// A raster whose pixels depend on x, y and a seed.
Raster make_raster(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed);

// A PNG file of the raster, interlaced (Adam7) or not; empty on failure.
Bytes encode_png(const Raster& r, bool interlaced = false);
// A baseline JPEG file of an RGB, grey or (4 channels) CMYK raster, or a
// progressive one.
Bytes encode_jpeg(const Raster& r, int quality = 90, bool progressive = false);

// RGB samples of a JPEG file as libjpeg decodes it by default, top row
// first; false with `error` when it cannot.
bool decode_jpeg_rgb(const Bytes& jpeg, Raster& out, std::string& error);

// A bitmap whose pixel data is `data`, BI_JPEG (4) or BI_PNG (5), behind
// a `header_size`-byte Windows header that says `width` x `height` and a
// bit count of 0.
BmpRecipe embedded_recipe(const Bytes& data, uint32_t compression, int32_t width, int32_t height,
                          uint32_t header_size = 40);

// A bitmap of RLE24 `stream` behind a 64-byte OS/2 2.x header.
BmpRecipe rle24_recipe(const Bytes& stream, int32_t width, int32_t height);

}  // namespace qx::testkit
