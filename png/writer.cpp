#include "png/writer.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "png/segments.h"

namespace qx::png {

struct Writer {
  std::FILE* file = nullptr;
  Picture picture;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::unique_ptr<PngStream> stream;
  Failure failure;
};

namespace {

// libpng's own words come after what failed, never alone.
void on_png_error(png_structp png, png_const_charp message) {
  auto* w = static_cast<Writer*>(png_get_error_ptr(png));
  w->failure.text = std::string("libpng refused the PNG's header (") + message + ")";
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// libpng's output, through stdio, keeping the system's reason for a write
// that fails.
void on_png_write(png_structp png, png_bytep bytes, size_t count) {
  auto* w = static_cast<Writer*>(png_get_io_ptr(png));
  if (std::fwrite(bytes, 1, count, w->file) != count) {
    w->failure.system_error = errno != 0 ? errno : EIO;
    png_error(png, "write failed");
  }
}

void on_png_flush(png_structp png) {
  auto* w = static_cast<Writer*>(png_get_io_ptr(png));
  if (std::fflush(w->file) != 0) {
    w->failure.system_error = errno != 0 ? errno : EIO;
    png_error(png, "write failed");
  }
}

// The image data's failure, said as the writer's.
bool stream_failed(Writer& w) {
  w.failure.system_error = w.stream->write_error;
  w.failure.text = w.stream->error;
  return false;
}

int png_colour_type(ColourType colour) {
  switch (colour) {
    case ColourType::palette:
      return PNG_COLOR_TYPE_PALETTE;
    case ColourType::grey:
      return PNG_COLOR_TYPE_GRAY;
    case ColourType::grey_alpha:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case ColourType::rgb:
      return PNG_COLOR_TYPE_RGB;
    case ColourType::rgba:
      break;
  }
  return PNG_COLOR_TYPE_RGB_ALPHA;
}

// What the image data's rows are made of.
PngRowShape row_shape(const Picture& p) {
  PngRowShape shape;
  shape.height = p.height;
  const uint32_t pixel_bits = channel_count(p.colour) * p.bit_depth;
  shape.row_bytes = (uint64_t{p.width} * pixel_bits + 7) / 8;
  shape.pixel_bytes = std::max<uint32_t>(1, pixel_bits / 8);
  shape.sample_bits = p.bit_depth;
  // Filters rarely help palette indices or samples packed several a byte;
  // whole samples take the filter that suits each row.
  shape.filtered = p.colour != ColourType::palette && p.bit_depth >= 8;
  return shape;
}

// Every libpng call sits alone in a function with trivial locals, so that
// its longjmp on error skips no destructor.
bool png_header(Writer& w) {
  const Picture& p = w.picture;
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &w, on_png_write, on_png_flush);
  // PNG takes pictures up to 2^31 - 1 pixels a side; libpng's own default
  // stops at a million.
  png_set_user_limits(w.png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_IHDR(w.png, w.info, p.width, p.height, p.bit_depth, png_colour_type(p.colour),
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (p.significant_bits[0] != 0) {
    png_color_8 bits{};
    bits.red = p.significant_bits[0];
    bits.green = p.significant_bits[1];
    bits.blue = p.significant_bits[2];
    bits.gray = p.significant_bits[0];
    bits.alpha = p.significant_bits[3];
    png_set_sBIT(w.png, w.info, &bits);
  }
  if (p.x_pels_per_meter > 0 && p.y_pels_per_meter > 0) {
    png_set_pHYs(w.png, w.info, static_cast<png_uint_32>(p.x_pels_per_meter),
                 static_cast<png_uint_32>(p.y_pels_per_meter), PNG_RESOLUTION_METER);
  }
  // A profile libpng finds unsound is left out with a warning, not a failure.
  png_set_benign_errors(w.png, 1);
  if (!p.icc_profile.empty()) {
    png_set_iCCP(w.png, w.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, p.icc_profile.data(),
                 static_cast<png_uint_32>(p.icc_profile.size()));
  } else if (p.srgb) {
    png_set_sRGB(w.png, w.info, p.srgb_intent);
  }
  if (p.colour == ColourType::palette) {
    png_color colours[256];
    const size_t entries = std::min<size_t>(p.palette.size(), 256);
    for (size_t i = 0; i < entries; ++i) {
      colours[i] = {p.palette[i][0], p.palette[i][1], p.palette[i][2]};
    }
    png_set_PLTE(w.png, w.info, colours, static_cast<int>(entries));
    if (!p.palette_alpha.empty()) {
      png_byte alpha[256];
      const size_t count = std::min(p.palette_alpha.size(), entries);
      std::copy_n(p.palette_alpha.begin(), count, alpha);
      png_set_tRNS(w.png, w.info, alpha, static_cast<int>(count), nullptr);
    }
  }
  png_write_info(w.png, w.info);
  return true;
}

}  // namespace

Writer* start_png(std::FILE* file, const Picture& picture, const Settings& settings,
                  Failure& failure) {
  auto* w = new (std::nothrow) Writer;
  if (w == nullptr) {
    failure = {0, "out of memory"};
    return nullptr;
  }
  w->file = file;
  try {
    w->picture = picture;
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, w, on_png_error, on_png_warning);
    if (w->png != nullptr) w->info = png_create_info_struct(w->png);
    if (w->info == nullptr) {
      w->failure.text = "out of memory";
    } else if (png_header(*w)) {
      w->stream = std::make_unique<PngStream>();
      PngStreamSettings s;
      s.threads = settings.threads;
      s.level = settings.level;
      if (png_stream_start(*w->stream, file, row_shape(w->picture), s) || stream_failed(*w)) {
        return w;
      }
    }
  } catch (const std::bad_alloc&) {
    w->failure = {0, "out of memory"};
  }
  failure = w->failure;
  release_png(w);
  return nullptr;
}

uint8_t* png_row(Writer* w) {
  uint8_t* row = png_stream_row(*w->stream);
  if (row == nullptr) stream_failed(*w);
  return row;
}

bool png_row_done(Writer* w) { return png_stream_row_done(*w->stream) || stream_failed(*w); }

bool finish_png(Writer* w) { return png_stream_finish(*w->stream) || stream_failed(*w); }

const Failure& png_failure(const Writer* w) { return w->failure; }

void release_png(Writer* w) {
  if (w == nullptr) return;
  if (w->stream != nullptr) png_stream_release(*w->stream);
  if (w->png != nullptr) png_destroy_write_struct(&w->png, w->info != nullptr ? &w->info : nullptr);
  delete w;
}

uint32_t channel_count(ColourType colour) {
  switch (colour) {
    case ColourType::palette:
    case ColourType::grey:
      return 1;
    case ColourType::grey_alpha:
      return 2;
    case ColourType::rgb:
      return 3;
    case ColourType::rgba:
      break;
  }
  return 4;
}

void pack_indices(const uint8_t* indices, uint32_t width, uint8_t bits, uint8_t* row) {
  if (bits == 8) {
    std::memcpy(row, indices, width);
    return;
  }
  const uint32_t per_byte = 8u / bits;
  const auto mask = static_cast<uint8_t>((1u << bits) - 1);
  for (uint32_t x = 0; x < width; x += per_byte) {
    uint8_t byte = 0;
    for (uint32_t k = 0; k < per_byte; ++k) {
      const uint8_t v = x + k < width ? indices[x + k] & mask : 0;
      byte = static_cast<uint8_t>(byte | v << (8 - bits * (k + 1)));
    }
    row[x / per_byte] = byte;
  }
}

}  // namespace qx::png
