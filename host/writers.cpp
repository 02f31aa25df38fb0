#include "host/writers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx::host {
namespace {

// 5-bit channel to 8 bits, rounded: round(v x 255 / 31).
uint8_t expand5(uint32_t v) { return static_cast<uint8_t>((v * 255 + 15) / 31); }

// The palette index of pixel x in a row of 1, 2, 4 or 8 bits, leftmost
// pixel in the high bits.
uint8_t index_at(const uint8_t* row, uint32_t x, uint16_t bits) {
  const uint32_t bit = x * bits;
  const unsigned shift = 8 - bits - bit % 8;
  return static_cast<uint8_t>((row[bit / 8] >> shift) & ((1u << bits) - 1));
}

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

// PPM and PAM go straight to stdio.
bool put_bytes(ImageSink& s, const uint8_t* bytes, size_t count) {
  if (std::fwrite(bytes, 1, count, s.file) == count) return true;
  s.write_error = errno != 0 ? errno : EIO;
  return false;
}

// Every libpng call sits alone in a function with trivial locals, so that
// its longjmp on error skips no destructor.
bool png_header(ImageSink& s) {
  const PixelLayout& l = s.layout;
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_write_fn(s.png, &s, on_png_write, on_png_flush);
  png_set_IHDR(s.png, s.info, l.width, l.height, l.indexed ? l.bit_count : 8,
               l.indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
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

bool png_row(ImageSink& s, const uint8_t* row) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_write_row(s.png, row);
  return true;
}

bool png_end(ImageSink& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_write_end(s.png, nullptr);
  return true;
}

}  // namespace

void stored_row_to_rgb(const PixelLayout& l, const uint8_t* row, uint32_t valid, uint8_t* rgb) {
  for (uint32_t x = 0; x < l.width; ++x, rgb += 3) {
    if (x >= valid) {
      rgb[0] = rgb[1] = rgb[2] = 0;
      continue;
    }
    switch (l.bit_count) {
      case 16: {
        // x-5-5-5, little-endian: blue in the low bits, the top bit unused.
        const uint32_t v = row[2 * x] | uint32_t{row[2 * x + 1]} << 8;
        rgb[0] = expand5(v >> 10 & 31);
        rgb[1] = expand5(v >> 5 & 31);
        rgb[2] = expand5(v & 31);
        break;
      }
      case 24:
      case 32: {
        // Blue, green, red (and an unused byte).
        const uint8_t* p = row + x * (l.bit_count / 8u);
        rgb[0] = p[2];
        rgb[1] = p[1];
        rgb[2] = p[0];
        break;
      }
      default: {
        const Rgb& c = l.palette[index_at(row, x, l.bit_count)];
        rgb[0] = c.red;
        rgb[1] = c.green;
        rgb[2] = c.blue;
      }
    }
  }
}

bool sink_begin(ImageSink& s, std::FILE* file, OutputFormat format, const PixelLayout& layout) {
  s.format = format;
  s.file = file;
  s.layout = layout;
  if (format != OutputFormat::png) s.layout.indexed = false;
  s.scratch.assign(size_t{s.layout.width} * 3 + 8, 0);
  char header[160];
  switch (format) {
    case OutputFormat::ppm:
      std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", layout.width, layout.height);
      return put_bytes(s, reinterpret_cast<const uint8_t*>(header), std::strlen(header));
    case OutputFormat::pam:
      std::snprintf(header, sizeof header,
                    "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
                    layout.width, layout.height);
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
  return png_header(s);
}

bool sink_row(ImageSink& s, const uint8_t* stored_row, uint32_t valid) {
  const PixelLayout& l = s.layout;
  if (!l.indexed) {
    stored_row_to_rgb(l, stored_row, valid, s.scratch.data());
    if (s.format == OutputFormat::png) return png_row(s, s.scratch.data());
    return put_bytes(s, s.scratch.data(), size_t{l.width} * 3);
  }
  // Indices go out as stored; missing pixels take an index that shows black.
  if (valid >= l.width) return png_row(s, stored_row);
  const size_t bytes = (size_t{l.width} * l.bit_count + 7) / 8;
  std::memcpy(s.scratch.data(), stored_row, bytes);
  for (uint32_t x = valid; x < l.width; ++x)
    put_index(s.scratch.data(), x, l.bit_count, l.black_index);
  return png_row(s, s.scratch.data());
}

bool sink_end(ImageSink& s) { return s.format != OutputFormat::png || png_end(s); }

void sink_release(ImageSink& s) {
  if (s.png != nullptr) png_destroy_write_struct(&s.png, s.info != nullptr ? &s.info : nullptr);
  s.png = nullptr;
  s.info = nullptr;
}

}  // namespace qx::host
