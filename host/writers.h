// Output of decoded rows, top row first: PNG through libpng (indexed for
// palette images, RGB otherwise), binary PPM (P6) and PAM (P7, RGB).
#pragma once

#include <png.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli.h"

namespace qx::host {

struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
};

// How stored rows turn into pixels.
struct PixelLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bit_count = 0;
  // Palette images: 2^bits entries, those the file does not carry black.
  std::array<Rgb, 256> palette{};
  bool indexed = false;     // write palette indices (PNG of up to 8 bits)
  uint8_t black_index = 0;  // an index showing black, for missing pixels
};

struct ImageSink {
  OutputFormat format = OutputFormat::png;
  std::FILE* file = nullptr;
  PixelLayout layout;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t> scratch;
  std::string error;    // libpng's message, when a call failed
  int write_error = 0;  // the errno of a write that failed
};

// Converts one stored row to RGB triples; pixels from `valid` on are black.
void stored_row_to_rgb(const PixelLayout& layout, const uint8_t* row, uint32_t valid, uint8_t* rgb);

// Each answers false when the output fails: `write_error` for a write the
// system refused, else `error`.
bool sink_begin(ImageSink& sink, std::FILE* file, OutputFormat format, const PixelLayout& layout);
bool sink_row(ImageSink& sink, const uint8_t* stored_row, uint32_t valid);
bool sink_end(ImageSink& sink);
// Releases libpng's state; safe after any of the above.
void sink_release(ImageSink& sink);

}  // namespace qx::host
