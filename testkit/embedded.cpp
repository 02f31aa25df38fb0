#include "testkit/embedded.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

namespace qx::testkit {
namespace {

void put_pixel(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v >> 16));
}

// ---- PNG ----------------------------------------------------------------------

void png_append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void png_flush(png_structp /*png*/) {}

bool write_png(png_structp png, png_infop info, const Raster* r, bool interlaced, Bytes* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  static const int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                               PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, out, png_append, png_flush);
  png_set_IHDR(png, info, r->width, r->height, 8, kTypes[r->channels - 1],
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  const size_t stride = size_t{r->width} * r->channels;
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < r->height; ++y) {
      png_write_row(png, const_cast<png_bytep>(r->samples.data() + y * stride));
    }
  }
  png_write_end(png, nullptr);
  return true;
}

// ---- JPEG ---------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

bool write_jpeg(jpeg_compress_struct* c, JpegErrors* e, const Raster* r, int quality,
                bool progressive, unsigned char** buffer, unsigned long* size) {
  if (setjmp(e->jump)) return false;
  jpeg_create_compress(c);
  jpeg_mem_dest(c, buffer, size);
  c->image_width = r->width;
  c->image_height = r->height;
  c->input_components = static_cast<int>(r->channels);
  c->in_color_space = r->channels == 1 ? JCS_GRAYSCALE : r->channels == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  if (progressive) jpeg_simple_progression(c);
  jpeg_start_compress(c, TRUE);
  const size_t stride = size_t{r->width} * r->channels;
  while (c->next_scanline < c->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(r->samples.data() + c->next_scanline * stride);
    jpeg_write_scanlines(c, &row, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

bool read_jpeg(jpeg_decompress_struct* c, JpegErrors* e, const Bytes* jpeg, Raster* out) {
  if (setjmp(e->jump)) return false;
  jpeg_create_decompress(c);
  jpeg_mem_src(c, jpeg->data(), static_cast<unsigned long>(jpeg->size()));
  jpeg_read_header(c, TRUE);
  c->out_color_space = JCS_RGB;
  jpeg_start_decompress(c);
  out->width = c->output_width;
  out->height = c->output_height;
  out->channels = 3;
  out->samples.assign(size_t{out->width} * out->height * 3, 0);
  while (c->output_scanline < c->output_height) {
    JSAMPROW row = out->samples.data() + size_t{c->output_scanline} * out->width * 3;
    jpeg_read_scanlines(c, &row, 1);
  }
  jpeg_finish_decompress(c);
  return true;
}

}  // namespace

Bytes encode_rle24(const Picture& rows) {
  Bytes out;
  for (size_t y = 0; y < rows.size(); ++y) {
    const std::vector<uint32_t>& row = rows[y];
    for (size_t x = 0; x < row.size();) {
      size_t run = 1;
      while (x + run < row.size() && run < 255 && row[x + run] == row[x]) ++run;
      if (run >= 2) {
        out.push_back(static_cast<uint8_t>(run));
        put_pixel(out, row[x]);
        x += run;
        continue;
      }
      // Pixels up to the next pair of equal ones, three at least.
      size_t n = 1;
      while (x + n < row.size() && n < 255 &&
             !(x + n + 1 < row.size() && row[x + n] == row[x + n + 1])) {
        ++n;
      }
      if (n < 3) {
        for (size_t i = 0; i < n; ++i) {
          out.push_back(1);
          put_pixel(out, row[x + i]);
        }
      } else {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(n));
        for (size_t i = 0; i < n; ++i) put_pixel(out, row[x + i]);
        if (n % 2 != 0) out.push_back(0);
      }
      x += n;
    }
    out.push_back(0);
    out.push_back(y + 1 == rows.size() ? 1 : 0);
  }
  return out;
}

Raster make_raster(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  Raster r{width, height, channels, {}};
  r.samples.reserve(size_t{width} * height * channels);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        // Smooth enough for a JPEG to keep, with some detail.
        const uint32_t v =
            (x * (37 + 11 * c) + y * (23 + 5 * c) + seed * 97 + ((x * y) % 17)) & 0xFF;
        r.samples.push_back(static_cast<uint8_t>(v));
      }
    }
  }
  return r;
}

Bytes encode_png(const Raster& r, bool interlaced) {
  Bytes out;
  if (r.channels < 1 || r.channels > 4) return out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return out;
  png_infop info = png_create_info_struct(png);
  const bool ok = info != nullptr && write_png(png, info, &r, interlaced, &out);
  png_destroy_write_struct(&png, &info);
  if (!ok) out.clear();
  return out;
}

Bytes encode_jpeg(const Raster& r, int quality, bool progressive) {
  jpeg_compress_struct c{};
  JpegErrors e{};
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_fail;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  Bytes out;
  if (write_jpeg(&c, &e, &r, quality, progressive, &buffer, &size))
    out.assign(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

bool decode_jpeg_rgb(const Bytes& jpeg, Raster& out, std::string& error) {
  jpeg_decompress_struct c{};
  JpegErrors e{};
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_fail;
  const bool ok = read_jpeg(&c, &e, &jpeg, &out);
  jpeg_destroy_decompress(&c);
  if (!ok) error = e.message;
  return ok;
}

BmpRecipe embedded_recipe(const Bytes& data, uint32_t compression, int32_t width, int32_t height,
                          uint32_t header_size) {
  BmpRecipe s;
  s.header_size = header_size;
  s.width = width;
  s.height = height;
  s.bit_count = 0;
  s.compression = compression;
  s.pixels = data;
  return s;
}

BmpRecipe rle24_recipe(const Bytes& stream, int32_t width, int32_t height) {
  BmpRecipe s;
  s.header_size = 64;
  s.width = width;
  s.height = height;
  s.bit_count = 24;
  s.compression = 4;
  s.pixels = stream;
  return s;
}

}  // namespace qx::testkit
