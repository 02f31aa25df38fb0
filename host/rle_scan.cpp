// The stream element by element, as the module decodes it: an end of
// bitmap ends the row and the module reads on; a delta ends the row there.
#include "host/rle_scan.h"

#include <qx2bmp/platform.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "format/bitmap.h"
#include "format/rle.h"

namespace qx::host {
namespace {

namespace rle = format::rle;

// Buffered bytes of IN's handle, up to the size it had when opened; -1 at
// that end or on a read error.
struct ByteSource {
  int16_t file = 0;
  uint64_t left = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(32 * 1024);
  size_t position = 0;
  size_t fill = 0;
  bool failed = false;
};

int next_byte(ByteSource& s) {
  if (s.position == s.fill) {
    const auto wanted = static_cast<uint16_t>(std::min<uint64_t>(s.buffer.size(), s.left));
    const int32_t got = wanted == 0 ? 0 : _lread(s.file, s.buffer.data(), wanted);
    s.position = 0;
    s.fill = got > 0 ? static_cast<size_t>(got) : 0;
    s.left -= s.fill;
    if (s.fill == 0) {
      s.failed = got < 0;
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

bool scan_rle(const Input& in, const BitmapFacts& f, RleScan& scan, std::string& error) {
  ByteSource s;
  s.file = in.file;
  const uint32_t bits = f.compression == format::compression::kRle4 ? 4 : 8;
  const auto row_length = static_cast<uint32_t>(
      std::min<uint64_t>(true_row_length(f.width, f.bit_count), UINT32_MAX / 2));
  Walk w;
  // A top-down file is refused, but its stream still has rows to count.
  w.row_count = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(f.height < 0 ? -f.height : f.height), UINT32_MAX));
  w.room = row_length * (8 / bits);
  // Positions past 2 GiB are refused before decoding: nothing to scan there.
  if (pixel_start(f) <= f.file_size && pixel_start(f) <= INT32_MAX) {
    _llseek(s.file, static_cast<int32_t>(pixel_start(f)), 0);
    s.left = f.file_size - pixel_start(f);
    walk(s, w, bits);
  }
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
