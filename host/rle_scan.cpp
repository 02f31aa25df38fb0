// The stream element by element, as the module decodes it: an end of
// bitmap ends the row and the module reads on; a delta ends the row there.
#include "host/rle_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "format/bitmap.h"
#include "format/rle.h"

namespace qx::host {
namespace {

namespace rle = format::rle;

// Buffered bytes of one file; -1 at its end or on a read error.
struct ByteSource {
  std::FILE* file = nullptr;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
  size_t position = 0;
  size_t fill = 0;
  bool failed = false;
};

int next_byte(ByteSource& s) {
  if (s.position == s.fill) {
    s.fill = std::fread(s.buffer.data(), 1, s.buffer.size(), s.file);
    s.position = 0;
    if (s.fill == 0) {
      s.failed = std::ferror(s.file) != 0;
      return -1;
    }
  }
  return s.buffer[s.position++];
}

struct Walk {
  uint32_t row_count = 0;
  uint32_t room = 0;  // pixels a stored row holds, as the decoder bounds them
  uint32_t x = 0;
  bool end_of_bitmap_seen = false;
  RleScan scan;
};

void end_row(Walk& w) {
  if (w.scan.rows_ended < w.row_count) ++w.scan.rows_ended;
  w.x = 0;
}

void add_pixels(Walk& w, uint32_t n) { w.x = std::min(w.x + n, w.room); }

// Walks elements until the rows are all ended and the first end of bitmap
// is seen, or the file ends; answers false when it ended.
bool walk(ByteSource& s, Walk& w, uint32_t bits) {
  while (w.scan.rows_ended < w.row_count || !w.end_of_bitmap_seen) {
    const int n = next_byte(s);
    const int v = n < 0 ? -1 : next_byte(s);
    if (v < 0) return false;
    if (n != rle::kEscape) {
      add_pixels(w, static_cast<uint32_t>(n));
      continue;
    }
    switch (v) {
      case rle::kEndOfLine:
        end_row(w);
        break;
      case rle::kEndOfBitmap:
        if (!w.end_of_bitmap_seen && w.scan.rows_ended + 1 < w.row_count) {
          w.scan.early_end_of_bitmap = true;
        }
        w.end_of_bitmap_seen = true;
        end_row(w);
        break;
      case rle::kDelta:
        if (!w.end_of_bitmap_seen) ++w.scan.delta_escapes;
        if (w.scan.rows_ended < w.row_count) ++w.scan.deltas_decoded;
        // The row ends even when the offsets are cut off.
        end_row(w);
        for (uint32_t i = 0; i < rle::kDeltaBytes; ++i) {
          if (next_byte(s) < 0) return false;
        }
        break;
      default: {
        const auto pixels = static_cast<uint32_t>(v);
        const uint32_t bytes = rle::literal_bytes(pixels, bits);
        const uint32_t per_byte = 8 / bits;  // pixels a literal byte holds
        for (uint32_t i = 0; i < bytes; ++i) {
          if (next_byte(s) < 0) return false;
          add_pixels(w, std::min(per_byte, pixels - per_byte * i));
        }
        if (rle::has_pad(bytes) && next_byte(s) < 0) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool scan_rle(const std::string& path, const BitmapFacts& f, RleScan& scan, std::string& error) {
  ByteSource s;
  s.file = std::fopen(path.c_str(), "rb");
  if (s.file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  const uint32_t bits = f.compression == format::compression::kRle4 ? 4 : 8;
  const auto row_length = static_cast<uint32_t>(
      std::min<uint64_t>(true_row_length(f.width, f.bit_count), UINT32_MAX / 2));
  Walk w;
  // A top-down file is refused, but its stream still has rows to count.
  w.row_count = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(f.height < 0 ? -f.height : f.height), UINT32_MAX));
  w.room = row_length * (8 / bits);
  const bool positioned = pixel_start(f) <= f.file_size &&
                          ::fseeko(s.file, static_cast<off_t>(pixel_start(f)), SEEK_SET) == 0;
  if (positioned) walk(s, w, bits);
  std::fclose(s.file);
  if (s.failed) {
    error = "read error";
    return false;
  }

  scan = w.scan;
  const auto width = static_cast<uint32_t>(std::max<int64_t>(f.width, 0));
  if (scan.rows_ended < w.row_count) scan.last_row_pixels = w.x;
  Coverage& c = scan.coverage;
  c.full_rows = scan.rows_ended;
  c.partial_pixels = scan.last_row_pixels;
  // A last row whose pixels are all there needs no end of line.
  c.complete = scan.rows_ended == w.row_count ||
               (scan.rows_ended + 1 == w.row_count && scan.last_row_pixels >= width);
  return true;
}

}  // namespace qx::host
