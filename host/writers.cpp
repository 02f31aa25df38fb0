#include "host/writers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx::host {
namespace {

// PPM and PAM rows are gathered into writes of at least this much.
constexpr size_t kWriteBytes = size_t{1} << 20;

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

bool png_failed(ImageSink& s) {
  const png::Failure& f = png::png_failure(s.png);
  s.write_error = f.system_error;
  s.error = f.text;
  return false;
}

bool packed(const ImageSink& s) {
  return s.picture.colour == png::ColourType::palette && s.picture.bit_depth < 8;
}

}  // namespace

bool sink_begin(ImageSink& s, std::FILE* file, OutputFormat format, const png::Picture& picture,
                const png::Settings& settings) {
  s.format = format;
  s.file = file;
  s.picture = picture;
  const size_t channels = picture.colour == png::ColourType::palette ? 1
                          : picture.colour == png::ColourType::rgba  ? 4
                                                                     : 3;
  s.row_bytes = size_t{picture.width} * channels;
  char header[160];
  switch (format) {
    case OutputFormat::ppm:
      s.buffer.assign(std::max(kWriteBytes, s.row_bytes), 0);
      std::snprintf(header, sizeof header, "P6\n%u %u\n255\n", picture.width, picture.height);
      return put_bytes(s, reinterpret_cast<const uint8_t*>(header), std::strlen(header));
    case OutputFormat::pam:
      s.buffer.assign(std::max(kWriteBytes, s.row_bytes), 0);
      std::snprintf(header, sizeof header,
                    "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %zu\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                    picture.width, picture.height, channels, channels == 4 ? "RGB_ALPHA" : "RGB");
      return put_bytes(s, reinterpret_cast<const uint8_t*>(header), std::strlen(header));
    case OutputFormat::png:
      break;
  }
  if (packed(s)) s.indices.assign(picture.width, 0);
  png::Failure failure;
  s.png = png::start_png(file, picture, settings, failure);
  if (s.png != nullptr) return true;
  s.write_error = failure.system_error;
  s.error = failure.text;
  return false;
}

uint8_t* sink_row(ImageSink& s) {
  if (s.format != OutputFormat::png) {
    if (s.buffer.size() - s.buffered < s.row_bytes && !put_buffered(s)) return nullptr;
    return s.buffer.data() + s.buffered;
  }
  if (packed(s)) return s.indices.data();
  uint8_t* row = png::png_row(s.png);
  if (row == nullptr) png_failed(s);
  return row;
}

bool sink_row_done(ImageSink& s) {
  if (s.format != OutputFormat::png) {
    s.buffered += s.row_bytes;
    return true;
  }
  if (packed(s)) {
    uint8_t* row = png::png_row(s.png);
    if (row == nullptr) return png_failed(s);
    png::pack_indices(s.indices.data(), s.picture.width, s.picture.bit_depth, row);
  }
  return png::png_row_done(s.png) || png_failed(s);
}

bool sink_end(ImageSink& s) {
  if (s.format != OutputFormat::png) return put_buffered(s);
  return png::finish_png(s.png) || png_failed(s);
}

void sink_release(ImageSink& s) {
  png::release_png(s.png);
  s.png = nullptr;
}

}  // namespace qx::host
