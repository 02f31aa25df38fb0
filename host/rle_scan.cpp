// The stream's elements, each starting with two bytes n, v:
//   n 1-255         encoded run of n pixels
//   n 0, v 0        end of line
//   n 0, v 1        end of bitmap; the module ends the row and reads on
//   n 0, v 2        delta, two offset bytes; the module ends the row there
//   n 0, v 3-255    absolute run of v pixels (RLE8: v bytes, RLE4: (v+1)/2),
//                   padded to an even number of bytes
#include "rle_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qx::host {
namespace {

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
bool walk(ByteSource& s, Walk& w, bool four_bit) {
  while (w.scan.rows_ended < w.row_count || !w.end_of_bitmap_seen) {
    const int n = next_byte(s);
    const int v = n < 0 ? -1 : next_byte(s);
    if (v < 0) return false;
    if (n != 0) {
      add_pixels(w, static_cast<uint32_t>(n));
      continue;
    }
    switch (v) {
      case 0:
        end_row(w);
        break;
      case 1:
        if (!w.end_of_bitmap_seen && w.scan.rows_ended + 1 < w.row_count) {
          w.scan.early_end_of_bitmap = true;
        }
        w.end_of_bitmap_seen = true;
        end_row(w);
        break;
      case 2:
        if (!w.end_of_bitmap_seen) ++w.scan.delta_escapes;
        if (w.scan.rows_ended < w.row_count) ++w.scan.deltas_decoded;
        // The row ends even when the offsets are cut off.
        end_row(w);
        if (next_byte(s) < 0 || next_byte(s) < 0) return false;
        break;
      default: {
        const auto pixels = static_cast<uint32_t>(v);
        const uint32_t bytes = four_bit ? (pixels + 1) / 2 : pixels;
        for (uint32_t i = 0; i < bytes; ++i) {
          if (next_byte(s) < 0) return false;
          add_pixels(w, four_bit ? std::min<uint32_t>(2, pixels - 2 * i) : 1);
        }
        if ((bytes & 1) != 0 && next_byte(s) < 0) return false;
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
  const bool four_bit = f.compression == 2;
  const auto row_length = static_cast<uint32_t>(
      std::min<uint64_t>(true_row_length(f.width, f.bit_count), UINT32_MAX / 2));
  Walk w;
  // A top-down file is refused, but its stream still has rows to count.
  w.row_count = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(f.height < 0 ? -f.height : f.height), UINT32_MAX));
  w.room = four_bit ? 2 * row_length : row_length;
  const bool positioned = pixel_start(f) <= f.file_size &&
                          ::fseeko(s.file, static_cast<off_t>(pixel_start(f)), SEEK_SET) == 0;
  if (positioned) walk(s, w, four_bit);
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
