#include "read/own_rows.h"

#include "format/bitmap.h"

namespace qx::read {

Verdict decode_own(const Source& in, const BitmapFacts& f, StoredRows& out) {
  out = StoredRows{};
  switch (own_kind(f)) {
    case OwnKind::rle24:
      return decode_rle24(in, f, out);
    case OwnKind::png:
      return decode_png(in, f, out);
    case OwnKind::jpeg:
      return decode_jpeg(in, f, out);
    case OwnKind::huffman:
      return decode_huffman(in, f, out);
    case OwnKind::none:
      break;
  }
  return {QXR_REFUSED, "the library has no decoder of its own for this data"};
}

Verdict start_rows(const BitmapFacts& f, uint16_t bit_count, bool top_down, bool alpha,
                   StoredRows& out) {
  BitmapFacts& r = out.facts;
  r = BitmapFacts{};
  r.signature = true;
  r.has_file_header = true;
  r.has_header_size = true;
  r.has_geometry = true;
  r.header_size = format::info_length::kInfo;
  r.kind = QXR_HEADER_INFO;
  r.width = f.width;
  const auto height = static_cast<int64_t>(picture_height(f));
  r.height = top_down ? -height : height;
  r.bit_count = bit_count;
  r.compression = format::compression::kRgb;
  r.x_pels_per_meter = f.x_pels_per_meter;
  r.y_pels_per_meter = f.y_pels_per_meter;
  out.alpha = alpha;
  const uint64_t size = true_row_length(r.width, bit_count) * picture_height(r);
  r.file_size = size;
  r.available = size;
  std::string error;
  if (const qxr_status s = open_source_scratch(size, out.rows, error); s != QXR_OK) {
    return {s, error};
  }
  out.coverage = Coverage{};
  return {};
}

uint32_t stored_row_length(const StoredRows& out) {
  return static_cast<uint32_t>(true_row_length(out.facts.width, out.facts.bit_count));
}

bool put_row(StoredRows& out, uint32_t row, const uint8_t* bytes) {
  const uint32_t length = stored_row_length(out);
  return write_at(out.rows, uint64_t{row} * length, bytes, length);
}

bool get_row(const StoredRows& out, uint32_t row, uint8_t* bytes) {
  const uint32_t length = stored_row_length(out);
  return read_at(out.rows, uint64_t{row} * length, bytes, length) == length;
}

Verdict rows_unwritable() {
  return {QXR_NO_MEMORY, "cannot hold the decoded rows: the memory they are kept in ran out"};
}

namespace {

std::string rows_text(uint64_t rows, uint64_t height) {
  return std::to_string(rows) + " of " + std::to_string(height) + " rows";
}

}  // namespace

Verdict embedded_header_failed(const BitmapFacts& f, const char* image, bool cut_off,
                               const std::string& why, StoredRows& out) {
  if (!cut_off) {
    return {QXR_REFUSED, std::string("the pixel data is not the embedded ") + image +
                             " image its compression names (" + why + ")"};
  }
  if (Verdict v = start_rows(f, 24, true, false, out); v.status != QXR_OK) return v;
  out.coverage = Coverage{false, 0, 0, 0};
  out.damage = std::string("the embedded ") + image + " image cannot be read (" + why +
               "): " + rows_text(0, picture_height(f)) + " decoded";
  return {};
}

Verdict embedded_size_agrees(const char* image, uint64_t image_width, uint64_t image_height,
                             const BitmapFacts& f) {
  const auto width = static_cast<uint64_t>(f.width);
  const uint64_t height = picture_height(f);
  if (image_width == width && image_height == height) return {};
  return {QXR_REFUSED, std::string("the embedded ") + image + " image is " +
                           std::to_string(image_width) + " x " + std::to_string(image_height) +
                           " pixels, but the bitmap's header says " + std::to_string(width) +
                           " x " + std::to_string(height)};
}

void embedded_damaged_after(const char* image, bool cut_off, const std::string& why, uint32_t rows,
                            const BitmapFacts& f, StoredRows& out) {
  const std::string whole = rows_text(rows, picture_height(f));
  out.coverage = Coverage{false, rows, 0, 0};
  out.damage =
      cut_off
          ? std::string("the file ends inside the embedded ") + image + " image, after " + whole
          : std::string("the embedded ") + image + " image is damaged (" + why + ") after " + whole;
}

}  // namespace qx::read
