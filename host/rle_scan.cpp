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

namespace qx::host {
namespace {

// The rewrite's position: pixel x of stored row y, the rows counted from
// the bottom. Pixels past the row's end are dropped, so x stops there.
struct Pen {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 8;
  uint32_t x = 0;
  uint32_t y = 0;
  RleRewrite* out = nullptr;
};

void put(Pen& p, uint8_t a, uint8_t b) {
  p.out->stream.push_back(a);
  p.out->stream.push_back(b);
}

void mark_skipped(Pen& p, uint32_t row, uint32_t from, uint32_t to) {
  uint8_t* bits = p.out->skipped.data() + size_t{row} * p.out->skipped_row_bytes;
  for (uint32_t x = from; x < to; ++x) bits[x / 8] |= static_cast<uint8_t>(1u << (x % 8));
  p.out->skipped_pixels += to > from ? to - from : 0;
}

// Skips pixels of the current row up to `to`: zero runs move the module
// on, and the held picture is zero there already.
void skip_to(Pen& p, uint64_t to) {
  const auto end = static_cast<uint32_t>(std::min<uint64_t>(to, p.width));
  if (end <= p.x) return;
  mark_skipped(p, p.y, p.x, end);
  for (uint32_t left = end - p.x; left != 0;) {
    const auto n = static_cast<uint8_t>(std::min<uint32_t>(left, 255));
    put(p, n, 0);
    left -= n;
  }
  p.x = end;
}

// The rest of the row skipped, and an end of line.
void next_row(Pen& p) {
  mark_skipped(p, p.y, p.x, p.width);
  put(p, rle::kEscape, rle::kEndOfLine);
  p.x = 0;
  ++p.y;
}

// Every row left skipped: the picture ends here.
void end_picture(Pen& p) {
  while (p.y < p.height) next_row(p);
}

void advance(Pen& p, uint32_t n) {
  p.x = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{p.x} + n, p.width));
}

// An absolute run of `n` pixels whose bytes are `bytes`, as much of it as
// the row holds. A cut run shorter than 3 pixels cannot be absolute, so
// it goes out as runs of one pixel.
void put_literal(Pen& p, uint32_t n, const uint8_t* bytes) {
  const uint32_t room = p.width - p.x;
  const uint32_t k = std::min(n, room);
  if (k >= 3) {
    put(p, rle::kEscape, static_cast<uint8_t>(k));
    const uint32_t count = rle::literal_bytes(k, p.bits);
    p.out->stream.insert(p.out->stream.end(), bytes, bytes + count);
    if (rle::has_pad(count)) p.out->stream.push_back(0);
  } else {
    for (uint32_t i = 0; i < k; ++i) {
      // A run of one 4-bit pixel takes its value from the high nibble.
      const uint8_t v = p.bits == 8  ? bytes[i]
                        : i % 2 == 0 ? static_cast<uint8_t>(bytes[i / 2] & 0xF0)
                                     : static_cast<uint8_t>(bytes[i / 2] << 4);
      put(p, 1, v);
    }
  }
  advance(p, n);
}

}  // namespace

bool needs_rewrite(const RleScan& scan) {
  return scan.delta_escapes != 0 || scan.deltas_decoded != 0 || scan.early_end_of_bitmap;
}

bool rewrite_rle(const Input& in, const BitmapFacts& f, RleRewrite& r, std::string& error) {
  r = RleRewrite{};
  ByteSource s;
  s.file = in.file;
  Pen p;
  p.out = &r;
  p.bits = f.compression == format::compression::kRle4 ? 4 : 8;
  p.width = static_cast<uint32_t>(std::max<int64_t>(f.width, 0));
  p.height = static_cast<uint32_t>(std::min<uint64_t>(picture_height(f), UINT32_MAX));
  r.skipped_row_bytes = (p.width + 7) / 8;
  r.skipped.assign(size_t{r.skipped_row_bytes} * p.height, 0);
  if (pixel_start(f) < f.file_size && pixel_start(f) <= INT32_MAX) {
    _llseek(s.file, static_cast<int32_t>(pixel_start(f)), 0);
    s.left = f.file_size - pixel_start(f);
  }
  bool cut_off = false;  // the file ended inside the stream
  uint8_t literal[255];
  while (p.y < p.height && !cut_off) {
    const int n = next_byte(s);
    const int v = n < 0 ? -1 : next_byte(s);
    if (v < 0) {
      cut_off = true;
      break;
    }
    if (n != rle::kEscape) {
      if (p.x < p.width)
        put(p, static_cast<uint8_t>(std::min<uint32_t>(n, p.width - p.x)), static_cast<uint8_t>(v));
      advance(p, static_cast<uint32_t>(n));
      continue;
    }
    switch (v) {
      case rle::kEndOfLine:
        next_row(p);
        break;
      case rle::kEndOfBitmap:
        end_picture(p);
        break;
      case rle::kDelta: {
        const int dx = next_byte(s);
        const int dy = dx < 0 ? -1 : next_byte(s);
        if (dy < 0) {
          cut_off = true;
          break;
        }
        const uint64_t to_x = uint64_t{p.x} + static_cast<uint32_t>(dx);
        const uint64_t to_y = uint64_t{p.y} + static_cast<uint32_t>(dy);
        if (to_y >= p.height) {
          end_picture(p);
          break;
        }
        while (p.y < to_y) next_row(p);
        skip_to(p, to_x);
        break;
      }
      default: {
        const auto pixels = static_cast<uint32_t>(v);
        const uint32_t bytes = rle::literal_bytes(pixels, p.bits);
        uint32_t got = 0;
        for (; got < bytes; ++got) {
          const int b = next_byte(s);
          if (b < 0) break;
          literal[got] = static_cast<uint8_t>(b);
        }
        if (got < bytes) {
          // The pixels the file still held.
          const uint32_t held = p.bits == 4 ? got * 2 : got;
          if (held != 0) put_literal(p, held, literal);
          cut_off = true;
          break;
        }
        put_literal(p, pixels, literal);
        if (rle::has_pad(bytes) && next_byte(s) < 0) cut_off = true;
      }
    }
  }
  if (s.failed) {
    error = "read error";
    return false;
  }
  Coverage& c = r.coverage;
  // A last row whose pixels are all there needs no end of line.
  c.complete = p.y >= p.height || (p.y + 1 == p.height && p.x >= p.width);
  if (!c.complete) {
    c.full_rows = p.y;
    c.partial_pixels = p.x;
  }
  while (p.y < p.height) {
    put(p, rle::kEscape, rle::kEndOfLine);
    p.x = 0;
    ++p.y;
  }
  put(p, rle::kEscape, rle::kEndOfBitmap);
  return true;
}

}  // namespace qx::host
