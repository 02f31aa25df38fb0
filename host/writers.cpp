#include "host/writers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx::host {
namespace {

// PPM and PAM rows are gathered into writes of at least this much.
constexpr size_t kWriteBytes = size_t{1} << 20;

void put_index(uint8_t* row, uint32_t x, uint16_t bits, uint8_t index) {
  const uint32_t bit = x * bits;
  const unsigned shift = 8 - bits - bit % 8;
  const auto mask = static_cast<uint8_t>(((1u << bits) - 1) << shift);
  row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~mask) | (index << shift & mask));
}

void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<ImageSink*>(png_get_error_ptr(png));
  sink->error = message;
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// libpng's output, through stdio, keeping the system's reason for a write
// that fails.
void on_png_write(png_structp png, png_bytep bytes, size_t count) {
  auto* sink = static_cast<ImageSink*>(png_get_io_ptr(png));
  if (std::fwrite(bytes, 1, count, sink->file) != count) {
    sink->write_error = errno != 0 ? errno : EIO;
    png_error(png, "write failed");
  }
}

void on_png_flush(png_structp png) {
  auto* sink = static_cast<ImageSink*>(png_get_io_ptr(png));
  if (std::fflush(sink->file) != 0) {
    sink->write_error = errno != 0 ? errno : EIO;
    png_error(png, "write failed");
  }
}

bool put_bytes(ImageSink& s, const uint8_t* bytes, size_t count) {
  errno = 0;
  if (std::fwrite(bytes, 1, count, s.file) == count) return true;
  s.write_error = errno != 0 ? errno : EIO;
  return false;
}

bool put_buffered(ImageSink& s) {
  const size_t count = s.buffered;
  s.buffered = 0;
  return count == 0 || put_bytes(s, s.buffer.data(), count);
}

// The image data's failure, said as the sink's.
bool stream_failed(ImageSink& s) {
  s.write_error = s.stream->write_error;
  s.error = s.stream->error;
  return false;
}

// What the image data's rows are made of.
PngRowShape row_shape(const PixelLayout& l) {
  PngRowShape shape;
  shape.height = l.height;
  if (l.indexed) {
    shape.row_bytes = (uint64_t{l.width} * l.bit_count + 7) / 8;
    shape.pixel_bytes = 1;
    // Filters rarely help palette indices.
    shape.filtered = false;
  } else {
    shape.pixel_bytes = l.alpha ? 4 : 3;
    shape.row_bytes = uint64_t{l.width} * shape.pixel_bytes;
    shape.filtered = true;
  }
  return shape;
}

// Every libpng call sits alone in a function with trivial locals, so that
// its longjmp on error skips no destructor.
bool png_header(ImageSink& s) {
  const PixelLayout& l = s.layout;
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_write_fn(s.png, &s, on_png_write, on_png_flush);
  const int colour_type = l.indexed ? PNG_COLOR_TYPE_PALETTE
                          : l.alpha ? PNG_COLOR_TYPE_RGB_ALPHA
                                    : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(s.png, s.info, l.width, l.height, l.indexed ? l.bit_count : 8, colour_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (l.x_pels_per_meter > 0 && l.y_pels_per_meter > 0) {
    png_set_pHYs(s.png, s.info, static_cast<png_uint_32>(l.x_pels_per_meter),
                 static_cast<png_uint_32>(l.y_pels_per_meter), PNG_RESOLUTION_METER);
  }
  // A profile libpng finds unsound is left out with a warning, not a failure.
  png_set_benign_errors(s.png, 1);
  if (!l.icc_profile.empty()) {
    png_set_iCCP(s.png, s.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, l.icc_profile.data(),
                 static_cast<png_uint_32>(l.icc_profile.size()));
  } else if (l.srgb) {
    png_set_sRGB(s.png, s.info, l.srgb_intent);
  }
  if (l.indexed) {
    png_color colours[256];
    const unsigned entries = 1u << l.bit_count;
    for (unsigned i = 0; i < entries; ++i) {
      colours[i] = {l.palette[i].red, l.palette[i].green, l.palette[i].blue};
    }
    png_set_PLTE(s.png, s.info, colours, static_cast<int>(entries));
  }
  png_write_info(s.png, s.info);
  return true;
}

}  // namespace

void stored_row_to_pixels(const PixelLayout& l, const uint8_t* row, uint32_t valid,
                          const uint8_t* skipped, uint8_t* out) {
  const uint32_t step = l.alpha ? 4 : 3;
  const uint32_t shown = std::min(valid, l.width);
  convert_pixels(l.pixels, l.palette, row, shown, l.alpha, out);
  if (l.colour != nullptr) transform_pixels(*l.colour, out, shown);
  std::fill(out + size_t{shown} * step, out + size_t{l.width} * step, 0);
  if (l.alpha) {
    for (uint32_t x = shown; x < l.width; ++x) out[size_t{x} * 4 + 3] = 0xFF;
  }
  if (skipped == nullptr || !l.alpha) return;
  for (uint32_t x = 0; x < shown; ++x) {
    if (skipped[x / 8] >> (x % 8) & 1) out[size_t{x} * 4 + 3] = 0;
  }
}

bool sink_begin(ImageSink& s, std::FILE* file, OutputFormat format, const PixelLayout& layout,
                const PngStreamSettings& png) {
  s.format = format;
  s.file = file;
  s.layout = layout;
  if (file == nullptr) return true;
  if (format != OutputFormat::png) s.layout.indexed = false;
  if (format == OutputFormat::ppm) s.layout.alpha = false;
  if (format != OutputFormat::png) {
    s.buffer.assign(std::max(kWriteBytes, size_t{layout.width} * (s.layout.alpha ? 4 : 3)), 0);
  }
  char header[160];
  switch (format) {
    case OutputFormat::ppm:
      std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", layout.width, layout.height);
      return put_bytes(s, reinterpret_cast<const uint8_t*>(header), std::strlen(header));
    case OutputFormat::pam:
      std::snprintf(header, sizeof header,
                    "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                    layout.width, layout.height, s.layout.alpha ? 4u : 3u,
                    s.layout.alpha ? "RGB_ALPHA" : "RGB");
      return put_bytes(s, reinterpret_cast<const uint8_t*>(header), std::strlen(header));
    case OutputFormat::png:
      break;
  }
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, on_png_error, on_png_warning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) {
    s.error = "out of memory";
    return false;
  }
  if (!png_header(s)) return false;
  s.stream = std::make_unique<PngStream>();
  return png_stream_start(*s.stream, file, row_shape(s.layout), png) || stream_failed(s);
}

bool sink_row(ImageSink& s, const uint8_t* stored_row, uint32_t valid, const uint8_t* skipped) {
  const PixelLayout& l = s.layout;
  if (s.file == nullptr) return true;
  if (s.format != OutputFormat::png) {
    const size_t bytes = size_t{l.width} * (l.alpha ? 4 : 3);
    if (s.buffer.size() - s.buffered < bytes && !put_buffered(s)) return false;
    stored_row_to_pixels(l, stored_row, valid, skipped, s.buffer.data() + s.buffered);
    s.buffered += bytes;
    return true;
  }
  uint8_t* row = png_stream_row(*s.stream);
  if (row == nullptr) return stream_failed(s);
  if (!l.indexed) {
    stored_row_to_pixels(l, stored_row, valid, skipped, row);
  } else {
    // Indices go out as stored; missing pixels take an index that shows black.
    std::memcpy(row, stored_row, (size_t{l.width} * l.bit_count + 7) / 8);
    for (uint32_t x = valid; x < l.width; ++x) put_index(row, x, l.bit_count, l.black_index);
  }
  return png_stream_row_done(*s.stream) || stream_failed(s);
}

bool sink_end(ImageSink& s) {
  if (s.file == nullptr) return true;
  if (s.format != OutputFormat::png) return put_buffered(s);
  return png_stream_finish(*s.stream) || stream_failed(s);
}

void sink_release(ImageSink& s) {
  if (s.stream != nullptr) png_stream_release(*s.stream);
  s.stream.reset();
  if (s.png != nullptr) png_destroy_write_struct(&s.png, s.info != nullptr ? &s.info : nullptr);
  s.png = nullptr;
  s.info = nullptr;
}

}  // namespace qx::host
