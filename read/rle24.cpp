// OS/2 RLE24: runs of a count and one pixel's blue, green and red bytes,
// with the escapes of RLE8 (end of line, end of bitmap, delta, and
// absolute runs of 3-byte pixels padded to a 16-bit boundary), decoded as
// the format means it into 24-bit stored rows, bottom row first. Pixels a
// delta or an early end leaves uncoded are skipped, as in RLE8 and RLE4;
// a stream the file cuts off leaves the rest missing.
#include <algorithm>
#include <cstring>

#include "format/rle.h"
#include "read/own_rows.h"

namespace qx::read {
namespace {

namespace rle = format::rle;

constexpr uint32_t kPixelBytes = 3;

struct Walk {
  StoredRows* out = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t x = 0;
  uint32_t y = 0;  // stored rows from the bottom
  std::vector<uint8_t> row;
  bool dirty = false;   // the row holds pixels: the stored rows are zero until written
  bool failed = false;  // a row could not be kept
};

bool done(const Walk& w) { return w.failed || w.y >= w.height; }

void mark_skipped(Walk& w, uint32_t from, uint32_t to) {
  if (to <= from) return;
  StoredRows& r = *w.out;
  if (r.skipped.empty()) r.skipped.assign(size_t{r.skipped_row_bytes} * w.height, 0);
  uint8_t* bits = r.skipped.data() + size_t{w.y} * r.skipped_row_bytes;
  // Whole bytes at once: a picture may skip most of its rows.
  uint32_t x = from;
  for (; x < to && x % 8 != 0; ++x) bits[x / 8] |= static_cast<uint8_t>(1u << (x % 8));
  if (to - x >= 8) {
    std::memset(bits + x / 8, 0xFF, (to - x) / 8);
    x += (to - x) / 8 * 8;
  }
  for (; x < to; ++x) bits[x / 8] |= static_cast<uint8_t>(1u << (x % 8));
  r.skipped_pixels += to - from;
}

// The row as it stands goes to the stored rows, where it holds pixels.
void keep_row(Walk& w) {
  if (!w.dirty) return;
  if (!put_row(*w.out, w.y, w.row.data())) w.failed = true;
  std::fill(w.row.begin(), w.row.end(), uint8_t{0});
  w.dirty = false;
}

// The rest of the row skipped, and on to the next.
void next_row(Walk& w) {
  mark_skipped(w, w.x, w.width);
  keep_row(w);
  w.x = 0;
  ++w.y;
}

// The rest of the row and every row above it skipped.
void end_picture(Walk& w) {
  if (done(w)) return;
  next_row(w);
  if (done(w)) return;
  // Whole rows at once; the bits past a row's width are never read.
  StoredRows& r = *w.out;
  if (r.skipped.empty()) r.skipped.assign(size_t{r.skipped_row_bytes} * w.height, 0);
  std::memset(r.skipped.data() + size_t{w.y} * r.skipped_row_bytes, 0xFF,
              size_t{w.height - w.y} * r.skipped_row_bytes);
  r.skipped_pixels += uint64_t{w.height - w.y} * w.width;
  w.y = w.height;
}

// `n` pixels, as many as the row holds; the rest of them are dropped.
void put_pixels(Walk& w, uint32_t n, const uint8_t* pixel, bool repeat) {
  const uint32_t k = std::min(n, w.width - w.x);
  if (k != 0) w.dirty = true;
  uint8_t* at = w.row.data() + size_t{w.x} * kPixelBytes;
  for (uint32_t i = 0; i < k; ++i, at += kPixelBytes) {
    std::memcpy(at, repeat ? pixel : pixel + size_t{i} * kPixelBytes, kPixelBytes);
  }
  w.x = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{w.x} + n, w.width));
}

}  // namespace

Verdict decode_rle24(const Source& in, const BitmapFacts& f, StoredRows& out) {
  if (Verdict v = start_rows(f, 24, false, false, out); v.status != QXR_OK) return v;
  Walk w;
  w.out = &out;
  w.width = static_cast<uint32_t>(f.width);
  w.height = static_cast<uint32_t>(picture_height(f));
  w.row.assign(stored_row_length(out), 0);
  out.skipped_row_bytes = (w.width + 7) / 8;

  ByteStream s;
  start_stream(s, in, pixel_start(f));
  uint8_t literal[255 * kPixelBytes];
  while (!done(w)) {
    const int n = next_byte(s);
    const int v = n < 0 ? -1 : next_byte(s);
    if (v < 0) {
      break;
    }
    if (n != rle::kEscape) {
      // A run: the count, then one pixel.
      uint8_t pixel[kPixelBytes];
      if (next_bytes(s, pixel + 1, 2) != 2) {
        break;
      }
      pixel[0] = static_cast<uint8_t>(v);
      put_pixels(w, static_cast<uint32_t>(n), pixel, true);
      continue;
    }
    if (v == rle::kEndOfLine) {
      next_row(w);
    } else if (v == rle::kEndOfBitmap) {
      end_picture(w);
    } else if (v == rle::kDelta) {
      const int dx = next_byte(s);
      const int dy = dx < 0 ? -1 : next_byte(s);
      if (dy < 0) {
        break;
      }
      if (uint64_t{w.y} + static_cast<uint32_t>(dy) >= w.height) {
        end_picture(w);
        break;
      }
      // The same column, `dy` rows up: the rows between are skipped.
      const auto to = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{w.x} + dx, w.width));
      for (int k = 0; k < dy; ++k) next_row(w);
      mark_skipped(w, w.x, to);
      w.x = to;
    } else {
      // An absolute run of `v` pixels, padded to an even count of bytes.
      const uint32_t bytes = static_cast<uint32_t>(v) * kPixelBytes;
      const size_t held = next_bytes(s, literal, bytes);
      put_pixels(w, static_cast<uint32_t>(held / kPixelBytes), literal, false);
      if (held != bytes || (bytes % 2 != 0 && next_byte(s) < 0)) {
        break;
      }
    }
  }
  if (s.failed) return {QXR_IO_ERROR, "cannot read: read error"};
  if (w.failed) return rows_unwritable();
  Coverage& c = out.coverage;
  // A last row whose pixels are all there needs no end of line.
  c.complete = w.y >= w.height || (w.y + 1 == w.height && w.x >= w.width);
  if (!c.complete) {
    c.full_rows = w.y;
    c.partial_pixels = w.x;
    keep_row(w);
    if (w.failed) return rows_unwritable();
    out.damage = "the RLE24 data ends after " + std::to_string(w.y) + " of " +
                 std::to_string(w.height) + " rows (" + std::to_string(w.height - w.y) +
                 " rows missing)";
  } else if (w.y < w.height) {
    keep_row(w);
    if (w.failed) return rows_unwritable();
  }
  return {};
}

}  // namespace qx::read
