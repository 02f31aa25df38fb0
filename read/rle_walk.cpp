// The stream element by element, each element handed to both readings:
// the module's (a scan of what it would decode) and the format's (the
// rewrite). Each reading stops when it has what it needs; the walk stops
// when both have, or the file ends.
#include "read/rle_walk.h"

#include <algorithm>

#include "format/bitmap.h"
#include "format/rle.h"

namespace qx::read {
namespace {

namespace rle = format::rle;

// One element of the stream as the file holds it. An element the file
// cuts off is `whole` false, with what it did hold: a delta without its
// offsets, an absolute run with `held` of its literal bytes, or all of
// them and no pad.
struct Element {
  enum Kind { run, end_of_line, end_of_bitmap, delta, absolute } kind = run;
  uint8_t n = 0;  // run: the pixels
  uint8_t v = 0;  // run: the value; absolute: the pixels
  uint8_t dx = 0, dy = 0;
  uint8_t literal[255] = {};
  uint32_t held = 0;  // literal bytes read
  uint8_t pad = 0;
  bool whole = true;
};

// The next element, or false when the file ends before its first pair.
bool next_element(ByteStream& s, uint32_t bits, Element& e) {
  const int n = next_byte(s);
  const int v = n < 0 ? -1 : next_byte(s);
  if (v < 0) return false;
  e.whole = true;
  e.n = static_cast<uint8_t>(n);
  e.v = static_cast<uint8_t>(v);
  if (n != rle::kEscape) {
    e.kind = Element::run;
    return true;
  }
  switch (v) {
    case rle::kEndOfLine:
      e.kind = Element::end_of_line;
      return true;
    case rle::kEndOfBitmap:
      e.kind = Element::end_of_bitmap;
      return true;
    case rle::kDelta: {
      e.kind = Element::delta;
      const int dx = next_byte(s);
      const int dy = dx < 0 ? -1 : next_byte(s);
      e.whole = dy >= 0;
      e.dx = static_cast<uint8_t>(std::max(dx, 0));
      e.dy = static_cast<uint8_t>(std::max(dy, 0));
      return true;
    }
    default: {
      e.kind = Element::absolute;
      const uint32_t bytes = rle::literal_bytes(e.v, bits);
      e.held = static_cast<uint32_t>(next_bytes(s, e.literal, bytes));
      const int pad = e.held == bytes && rle::has_pad(bytes) ? next_byte(s) : 0;
      e.pad = static_cast<uint8_t>(std::max(pad, 0));
      e.whole = e.held == bytes && pad >= 0;
      return true;
    }
  }
}

// ---- The module's reading ---------------------------------------------------

struct Scanner {
  uint32_t row_count = 0;
  uint32_t room = 0;  // pixels a stored row holds, as the decoder bounds them
  uint32_t bits = 8;
  uint32_t x = 0;
  bool end_of_bitmap_seen = false;
  bool cut_off = false;
  RleScan scan;
};

bool scan_done(const Scanner& w) {
  return w.cut_off || (w.scan.rows_ended >= w.row_count && w.end_of_bitmap_seen);
}

void end_row(Scanner& w) {
  if (w.scan.rows_ended < w.row_count) ++w.scan.rows_ended;
  w.x = 0;
}

void add_pixels(Scanner& w, uint32_t n) { w.x = std::min(w.x + n, w.room); }

void scan_element(Scanner& w, const Element& e) {
  switch (e.kind) {
    case Element::run:
      add_pixels(w, e.n);
      break;
    case Element::end_of_line:
      end_row(w);
      break;
    case Element::end_of_bitmap:
      if (!w.end_of_bitmap_seen && w.scan.rows_ended + 1 < w.row_count) {
        w.scan.early_end_of_bitmap = true;
      }
      w.end_of_bitmap_seen = true;
      end_row(w);
      break;
    case Element::delta:
      if (!w.end_of_bitmap_seen) ++w.scan.delta_escapes;
      if (w.scan.rows_ended < w.row_count) ++w.scan.deltas_decoded;
      // The row ends even when the offsets are cut off.
      end_row(w);
      break;
    case Element::absolute:
      // The pixels of the literal bytes read: two a byte in RLE4, the last
      // byte of an odd run holding one.
      add_pixels(w, std::min<uint32_t>(e.v, e.held * (8 / w.bits)));
      break;
  }
  if (!e.whole) w.cut_off = true;
}

void finish_scan(Scanner& w, uint32_t width) {
  RleScan& scan = w.scan;
  if (scan.rows_ended < w.row_count) scan.last_row_pixels = w.x;
  Coverage& c = scan.coverage;
  c.full_rows = scan.rows_ended;
  c.partial_pixels = scan.last_row_pixels;
  // A last row whose pixels are all there needs no end of line.
  c.complete = scan.rows_ended == w.row_count ||
               (scan.rows_ended + 1 == w.row_count && scan.last_row_pixels >= width);
}

// ---- The format's reading: the rewrite ---------------------------------------

// The rewrite's position: pixel x of stored row y, the rows counted from
// the bottom. Pixels past the row's end are dropped, so x stops there.
//
// The rewrite is one stream per tile of the grid: each row's pixels go to
// the tile columns they lie in, runs cut at the columns' edges, and the
// rows to the group of rows they lie in. Pixels left out are not written
// where they are: each tile's stream catches up with zero runs only when
// pixels follow in its row, and an end of line leaves the rest of a row
// at the held picture's zeros.
//
// Most streams need no rewrite, and the rewrite of those is dropped: so
// while every element comes out as it went in, nothing is written, and
// the stream so far is copied from the file at the first that does not.
// A tiled picture is always rewritten.
struct Pen {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 8;
  TileGrid grid;
  uint32_t x = 0;
  uint32_t y = 0;
  bool cut_off = false;  // the file ended inside the stream
  RleRewrite* out = nullptr;
  const Source* in = nullptr;
  uint64_t start = 0;    // the stream's first byte in the file
  bool writing = false;  // the stream differs from the file's: `out` holds it
  uint64_t same = 0;     // until then, the bytes of the file it has gone through
  bool failed = false;   // those bytes could not be read again
  // Pixels each tile column's stream has reached in the current row.
  std::vector<uint32_t> column_x;
};

bool pen_done(const Pen& p) { return p.failed || p.cut_off || p.y >= p.height; }

bool tiled(const TileGrid& g) { return g.columns != 1 || g.groups != 1; }

// The stream of tile column `column` in the group that holds stored row y.
std::vector<uint8_t>& stream_of(Pen& p, uint32_t column) {
  const uint32_t group = (p.height - 1 - p.y) / p.grid.group_rows;
  return p.out->streams[size_t{group} * p.grid.columns + column];
}

void start_writing(Pen& p) {
  p.writing = true;
  std::vector<uint8_t>& s = p.out->streams[0];
  s.resize(p.same);
  if (p.same != 0 && read_at(*p.in, p.start, s.data(), s.size()) != static_cast<int64_t>(p.same)) {
    p.failed = true;
  }
  // The bytes so far brought the row to x.
  p.column_x[0] = p.x;
}

// Whether the element comes out of the rewrite as it is: byte for byte,
// or an end of bitmap that ends the last row, which the module reads as
// the end of line the rewrite puts there.
bool keeps_bytes(const Pen& p, const Element& e) {
  switch (e.kind) {
    case Element::run:
      return p.x < p.width && e.n <= p.width - p.x;
    case Element::end_of_line:
      return true;
    case Element::end_of_bitmap:
      return p.y + 1 >= p.height;
    case Element::absolute:
      return e.whole && e.v >= 3 && e.v <= p.width - p.x && e.pad == 0;
    default:
      return false;
  }
}

void put(std::vector<uint8_t>& s, uint8_t a, uint8_t b) {
  s.push_back(a);
  s.push_back(b);
}

void mark_skipped(Pen& p, uint32_t row, uint32_t from, uint32_t to) {
  if (to <= from) return;
  RleRewrite& r = *p.out;
  // Most streams skip nothing: the bits are made at the first skip.
  if (r.skipped.empty()) r.skipped.assign(size_t{r.skipped_row_bytes} * p.height, 0);
  uint8_t* bits = r.skipped.data() + size_t{row} * r.skipped_row_bytes;
  for (uint32_t x = from; x < to; ++x) bits[x / 8] |= static_cast<uint8_t>(1u << (x % 8));
  r.skipped_pixels += to - from;
}

// The next `n` pixels of the row go to the tile columns they lie in, as
// many to each as `emit(stream, offset, count)` writes: `offset` pixels
// into the element, `count` of them, none past the row's end.
template <typename Emit>
void spread(Pen& p, uint32_t n, Emit&& emit) {
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{p.x} + n, p.width));
  if (!p.writing) {
    p.x = end;
    return;
  }
  for (uint32_t offset = 0; p.x < end;) {
    const uint32_t column = p.x / p.grid.tile_width;
    const uint32_t left = column * p.grid.tile_width;
    const uint32_t count = std::min(end, left + p.grid.tile_width) - p.x;
    std::vector<uint8_t>& s = stream_of(p, column);
    // Pixels left out before these: zero runs, which the held picture
    // holds there already.
    for (uint32_t gap = p.x - left - p.column_x[column]; gap != 0;) {
      const auto k = static_cast<uint8_t>(std::min<uint32_t>(gap, 255));
      put(s, k, 0);
      gap -= k;
    }
    emit(s, offset, count);
    p.x += count;
    p.column_x[column] = p.x - left;
    offset += count;
  }
}

// Pixels of the current row left out up to `to`.
void skip_to(Pen& p, uint64_t to) {
  const auto end = static_cast<uint32_t>(std::min<uint64_t>(to, p.width));
  if (end <= p.x) return;
  mark_skipped(p, p.y, p.x, end);
  p.x = end;
}

// The rest of the row left out, and an end of line in each of its tiles.
void next_row(Pen& p) {
  mark_skipped(p, p.y, p.x, p.width);
  if (p.writing) {
    for (uint32_t c = 0; c < p.grid.columns; ++c) {
      put(stream_of(p, c), rle::kEscape, rle::kEndOfLine);
      p.column_x[c] = 0;
    }
  }
  p.x = 0;
  ++p.y;
}

// Every row left out: the picture ends here.
void end_picture(Pen& p) {
  while (p.y < p.height) next_row(p);
}

// A run of `n` pixels of `v`. An RLE4 run cut at an odd pixel goes on
// with the other nibble.
void put_run(Pen& p, uint32_t n, uint8_t v) {
  spread(p, n, [&](std::vector<uint8_t>& s, uint32_t offset, uint32_t count) {
    const bool swap = p.bits == 4 && offset % 2 == 1;
    put(s, static_cast<uint8_t>(count), swap ? static_cast<uint8_t>(v << 4 | v >> 4) : v);
  });
}

// An absolute run of `n` pixels whose bytes are `bytes`, as much of it as
// the row holds. A cut run shorter than 3 pixels cannot be absolute, so
// it goes out as runs of one pixel.
void put_literal(Pen& p, uint32_t n, const uint8_t* bytes) {
  spread(p, n, [&](std::vector<uint8_t>& s, uint32_t offset, uint32_t count) {
    // The pixels from `offset` on, as literal bytes of their own: RLE4
    // pixels from an odd one are shifted by a nibble.
    uint8_t shifted[128];
    const uint8_t* from = bytes + offset * p.bits / 8;
    if (p.bits == 4 && offset % 2 == 1) {
      for (uint32_t i = 0; 2 * i < count; ++i) {
        const uint32_t k = offset + 2 * i;  // pixel k: the low nibble of byte k / 2
        const uint8_t next = 2 * i + 1 < count ? bytes[(k + 1) / 2] >> 4 : 0;
        shifted[i] = static_cast<uint8_t>(bytes[k / 2] << 4 | next);
      }
      from = shifted;
    }
    if (count >= 3) {
      put(s, rle::kEscape, static_cast<uint8_t>(count));
      const uint32_t length = rle::literal_bytes(count, p.bits);
      s.insert(s.end(), from, from + length);
      if (rle::has_pad(length)) s.push_back(0);
      return;
    }
    for (uint32_t i = 0; i < count; ++i) {
      // A run of one 4-bit pixel takes its value from the high nibble.
      const uint8_t v = p.bits == 8  ? from[i]
                        : i % 2 == 0 ? static_cast<uint8_t>(from[i / 2] & 0xF0)
                                     : static_cast<uint8_t>(from[i / 2] << 4);
      put(s, 1, v);
    }
  });
}

// `bytes`: what the element takes of the file.
void pen_element(Pen& p, const Element& e, uint64_t bytes) {
  if (!p.writing && !keeps_bytes(p, e)) start_writing(p);
  if (!p.writing) p.same += bytes;
  switch (e.kind) {
    case Element::run:
      put_run(p, e.n, e.v);
      break;
    case Element::end_of_line:
      next_row(p);
      break;
    case Element::end_of_bitmap:
      end_picture(p);
      break;
    case Element::delta: {
      if (!e.whole) break;
      const uint64_t to_x = uint64_t{p.x} + e.dx;
      const uint64_t to_y = uint64_t{p.y} + e.dy;
      if (to_y >= p.height) {
        end_picture(p);
        break;
      }
      while (p.y < to_y) next_row(p);
      skip_to(p, to_x);
      break;
    }
    case Element::absolute: {
      // The pixels the file still held.
      const uint32_t held = e.held == rle::literal_bytes(e.v, p.bits) ? e.v
                            : p.bits == 4                             ? e.held * 2
                                                                      : e.held;
      if (held != 0) put_literal(p, held, e.literal);
      break;
    }
  }
  if (!e.whole) p.cut_off = true;
}

void finish_rewrite(Pen& p) {
  if (!p.writing) start_writing(p);
  RleRewrite& r = *p.out;
  Coverage& c = r.coverage;
  // A last row whose pixels are all there needs no end of line.
  c.complete = p.y >= p.height || (p.y + 1 == p.height && p.x >= p.width);
  if (!c.complete) {
    c.full_rows = p.y;
    c.partial_pixels = p.x;
  }
  // The rows the file lacks are missing, not left out.
  for (; p.y < p.height; ++p.y) {
    for (uint32_t col = 0; col < p.grid.columns; ++col) {
      put(stream_of(p, col), rle::kEscape, rle::kEndOfLine);
    }
  }
  for (std::vector<uint8_t>& s : r.streams) put(s, rle::kEscape, rle::kEndOfBitmap);
}

}  // namespace

bool needs_rewrite(const RleScan& scan) {
  return scan.delta_escapes != 0 || scan.deltas_decoded != 0 || scan.early_end_of_bitmap;
}

bool walk_rle(const Source& in, const BitmapFacts& f, const TileGrid& grid, bool want_rewrite,
              RleWalk& walk) {
  walk = RleWalk{};
  const uint32_t bits = f.compression == format::compression::kRle4 ? 4 : 8;
  const auto width = static_cast<uint32_t>(std::clamp<int64_t>(f.width, 0, UINT32_MAX));
  const auto height = static_cast<uint32_t>(std::min<uint64_t>(picture_height(f), UINT32_MAX));

  Scanner w;
  w.bits = bits;
  // A top-down file is refused, but its stream still has rows to count.
  w.row_count = height;
  w.room = static_cast<uint32_t>(
               std::min<uint64_t>(true_row_length(f.width, f.bit_count), UINT32_MAX / 2)) *
           (8 / bits);

  Pen p;
  p.out = &walk.rewrite;
  p.in = &in;
  p.start = pixel_start(f);
  p.bits = bits;
  p.width = width;
  p.height = height;
  p.grid = grid;
  p.cut_off = !want_rewrite;
  walk.rewrite.skipped_row_bytes = (width + 7) / 8;
  // A picture refused for its size is only scanned: its tiles are never
  // made.
  if (want_rewrite) {
    p.column_x.assign(grid.columns, 0);
    walk.rewrite.streams.resize(size_t{grid.columns} * grid.groups);
    if (tiled(grid)) start_writing(p);
  }

  ByteStream s;
  start_stream(s, in, pixel_start(f));
  Element e;
  for (uint64_t at = stream_offset(s);
       (!scan_done(w) || !pen_done(p)) && next_element(s, bits, e);) {
    const uint64_t next = stream_offset(s);
    if (!scan_done(w)) scan_element(w, e);
    if (!pen_done(p)) pen_element(p, e, next - at);
    at = next;
  }
  if (s.failed || p.failed) return false;
  finish_scan(w, width);
  walk.scan = w.scan;
  walk.rewritten = want_rewrite && (needs_rewrite(walk.scan) || tiled(grid));
  if (walk.rewritten) {
    finish_rewrite(p);
    if (p.failed) return false;
  } else {
    // The module shows the file's own stream; the pixels its rows leave
    // out still count, and stay marked.
    walk.rewrite.streams = {};
  }
  return true;
}

}  // namespace qx::read
