// A PNG writer for pictures that arrive a row at a time, top row first:
// the signature and the chunks before the image data through libpng, the
// image data filtered and deflated on several threads (the same bytes on
// any number of them), IEND last. Memory stays bounded whatever the
// picture's size.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qx::png {

enum class ColourType { palette, grey, grey_alpha, rgb, rgba };

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  ColourType colour = ColourType::rgb;
  // Bits a sample: 1, 2, 4 or 8 for a palette, 1 to 16 for grey, 8 or 16
  // for the others.
  uint8_t bit_depth = 8;
  std::vector<std::array<uint8_t, 3>> palette;  // red, green, blue
  // tRNS: the alpha of the first palette entries; those after are opaque.
  std::vector<uint8_t> palette_alpha;
  // sBIT: the bits of each channel that the source held (red, green, blue,
  // alpha; a grey picture's grey in the first); all 0 for none.
  std::array<uint8_t, 4> significant_bits{};
  // pHYs, where both are positive.
  int32_t x_pels_per_meter = 0;
  int32_t y_pels_per_meter = 0;
  // iCCP where a profile is given, else sRGB where `srgb`.
  std::vector<uint8_t> icc_profile;
  bool srgb = false;
  int srgb_intent = 0;  // ICC's rendering intent, 0 to 3
};

struct Settings {
  uint32_t threads = 1;  // deflating threads; 1 deflates in the calling thread
  int32_t level = -1;    // zlib's level, 0 to 9; -1: zlib's default
};

// Why writing stopped: the errno of a write the system refused, else a
// sentence.
struct Failure {
  int system_error = 0;
  std::string text;
};

struct Writer;

// Writes everything before the image data; null with `failure` when it
// cannot.
Writer* start_png(std::FILE* file, const Picture& picture, const Settings& settings,
                  Failure& failure);
// Where the next row goes, as PNG holds it: samples below 8 bits packed,
// leftmost pixel in the high bits; 16-bit samples high byte first. Null
// when memory runs out.
uint8_t* png_row(Writer* w);
// The row from png_row is complete.
bool png_row_done(Writer* w);
// After the last row: the rest of the image data, then IEND.
bool finish_png(Writer* w);
const Failure& png_failure(const Writer* w);
// Stops the threads and frees the writer; safe after any of the above.
void release_png(Writer* w);

// Samples a pixel of that colour type holds: 1 for palette indices.
uint32_t channel_count(ColourType colour);

// Indices one a byte, packed as a PNG row of `bits` bits a pixel.
void pack_indices(const uint8_t* indices, uint32_t width, uint8_t bits, uint8_t* row);

}  // namespace qx::png
