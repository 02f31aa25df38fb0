// Output of decoded rows, top row first: PNG (indexed for palette images,
// RGB or RGBA otherwise), its chunks before the image data through libpng
// and the image data compressed on several threads; binary PPM (P6) and
// PAM (P7, RGB or RGB_ALPHA) in large writes.
#pragma once

#include <png.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/colour.h"
#include "host/pixels.h"
#include "host/png_stream.h"

namespace qx::host {

// How stored rows turn into pixels.
struct PixelLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bit_count = 0;
  PixelFormat pixels;
  // Palette images: 2^bits entries, those the file does not carry black.
  std::array<Rgb, 256> palette{};
  bool indexed = false;     // write palette indices (PNG of up to 8 bits)
  uint8_t black_index = 0;  // an index showing black, for missing pixels
  bool alpha = false;       // RGBA: an alpha mask, or pixels a delta skipped
  // For PNG's pHYs, sRGB and iCCP chunks.
  int32_t x_pels_per_meter = 0;
  int32_t y_pels_per_meter = 0;
  bool srgb = false;
  int srgb_intent = 0;  // PNG's rendering intent
  std::vector<uint8_t> icc_profile;
  // Turns RGB (or RGBA) output into sRGB; null for none.
  const ColourTransform* colour = nullptr;
};

struct ImageSink {
  OutputFormat format = OutputFormat::png;
  std::FILE* file = nullptr;  // null: the rows are dropped (qxhost check)
  PixelLayout layout;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::unique_ptr<PngStream> stream;  // PNG's image data
  std::vector<uint8_t> buffer;        // PPM and PAM rows not yet written
  size_t buffered = 0;
  std::string error;    // libpng's message, when a call failed
  int write_error = 0;  // the errno of a write that failed
};

// Converts one stored row to RGB triples, or RGBA quads for a layout with
// alpha; pixels from `valid` on are black, and pixels whose bit is set in
// `skipped` (one bit per pixel, first pixel in the low bit of byte 0; null
// for none) are transparent.
void stored_row_to_pixels(const PixelLayout& layout, const uint8_t* row, uint32_t valid,
                          const uint8_t* skipped, uint8_t* out);

// Each answers false when the output fails: `write_error` for a write the
// system refused, else `error`. `png` says how PNG's image data is
// compressed; the bytes written depend on its level, never on its threads.
bool sink_begin(ImageSink& sink, std::FILE* file, OutputFormat format, const PixelLayout& layout,
                const PngStreamSettings& png = {});
bool sink_row(ImageSink& sink, const uint8_t* stored_row, uint32_t valid,
              const uint8_t* skipped = nullptr);
bool sink_end(ImageSink& sink);
// Releases libpng's state and stops the threads; safe after any of the
// above.
void sink_release(ImageSink& sink);

}  // namespace qx::host
