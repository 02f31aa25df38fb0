#include "host/writers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx::host {
namespace {

// PNM rows are gathered into writes of at least this much.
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

// The header of a PNM format: P6, P5 and P4, or P7 with its tuple type.
std::string pnm_header(const Form& f) {
  const png::Picture& p = f.picture;
  const unsigned maxval = p.bit_depth == 16 ? 65535 : 255;
  const std::string size = std::to_string(p.width) + " " + std::to_string(p.height) + "\n";
  switch (f.format) {
    case OutputFormat::ppm:
      return "P6\n" + size + std::to_string(maxval) + "\n";
    case OutputFormat::pgm:
      return "P5\n" + size + std::to_string(maxval) + "\n";
    case OutputFormat::pbm:
      return "P4\n" + size;
    default:
      break;
  }
  const bool alpha = p.colour == png::ColourType::rgba;
  return "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
         "\nDEPTH " + (alpha ? "4" : "3") + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
         (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
}

bool direct(const ImageSink& s) { return s.form.mapping == Mapping::copy; }

// Where the next output row goes.
uint8_t* output_row(ImageSink& s) {
  if (s.form.format != OutputFormat::png) {
    if (s.buffer.size() - s.buffered < s.output_bytes && !put_buffered(s)) return nullptr;
    return s.buffer.data() + s.buffered;
  }
  uint8_t* row = png::png_row(s.png);
  if (row == nullptr) png_failed(s);
  return row;
}

bool output_row_done(ImageSink& s) {
  if (s.form.format != OutputFormat::png) {
    s.buffered += s.output_bytes;
    return true;
  }
  return png::png_row_done(s.png) || png_failed(s);
}

}  // namespace

bool sink_begin(ImageSink& s, std::FILE* file, const Form& form, const png::Settings& settings) {
  s.form = form;
  s.file = file;
  const uint32_t width = form.picture.width;
  s.row_bytes = size_t{width} * delivered_bytes(form.delivered);
  s.output_bytes = output_row_bytes(form, width);
  if (!direct(s)) {
    s.delivered.assign(s.row_bytes, 0);
    s.samples.assign(width, 0);
  }
  if (form.format != OutputFormat::png) {
    s.buffer.assign(std::max(kWriteBytes, s.output_bytes), 0);
    const std::string header = pnm_header(form);
    return put_bytes(s, reinterpret_cast<const uint8_t*>(header.data()), header.size());
  }
  png::Failure failure;
  s.png = png::start_png(file, form.picture, settings, failure);
  if (s.png != nullptr) return true;
  s.write_error = failure.system_error;
  s.error = failure.text;
  return false;
}

uint8_t* sink_row(ImageSink& s) {
  if (!direct(s)) return s.delivered.data();
  return output_row(s);
}

bool sink_row_done(ImageSink& s) {
  if (!direct(s)) {
    uint8_t* row = output_row(s);
    if (row == nullptr) return false;
    map_row(s.form, s.delivered.data(), s.form.picture.width, s.samples.data(), row);
  }
  return output_row_done(s);
}

bool sink_end(ImageSink& s) {
  if (s.form.format != OutputFormat::png) return put_buffered(s);
  return png::finish_png(s.png) || png_failed(s);
}

void sink_release(ImageSink& s) {
  png::release_png(s.png);
  s.png = nullptr;
}

}  // namespace qx::host
