// One walk over a run-length stream before the module decodes it, read
// two ways at once. As the module decodes it: the module reports neither
// deltas (bar an RLE8 debugger text) nor a stream that ends early, and
// both change what the picture shows. And as the format means it: the
// stream rewritten for the module, where that differs.
#pragma once

#include <cstdint>
#include <vector>

#include "read/facts.h"
#include "read/presentation.h"
#include "read/source.h"

namespace qx::read {

// The stream as the module decodes it: an end of bitmap ends the row and
// the module reads on; a delta ends the row there.
struct RleScan {
  // Delta escapes before the first end of bitmap (or the end of the file):
  // the stream as the format defines it.
  uint32_t delta_escapes = 0;
  // Delta escapes within the rows the module decodes.
  uint32_t deltas_decoded = 0;
  // An end of bitmap came before the last row; this reader goes on with
  // the bytes behind it.
  bool early_end_of_bitmap = false;
  // Rows ended as the module ends them: end of line, end of bitmap, delta.
  uint32_t rows_ended = 0;
  // Pixels of the row in which the file ended.
  uint32_t last_row_pixels = 0;
  Coverage coverage;
};

// Whether the module would show the stream otherwise than the format
// means it.
bool needs_rewrite(const RleScan& scan);

// The stream as the format means it, rewritten for the module, one stream
// per tile of the grid: pixels that a delta, an end of line, an end of
// bitmap or a delta past the top leaves out are index 0, and marked
// skipped. Every row of the picture ends in an end of line; runs past a
// row's end are cut there, and runs across a tile column's edge are cut
// in two.
struct RleRewrite {
  // Tile (group, column) at group x columns + column, the groups counted
  // from the top; empty where the module reads the file's own stream.
  std::vector<std::vector<uint8_t>> streams;
  // One bit per pixel, stored rows bottom first, each row
  // `skipped_row_bytes` long, first pixel in the low bit; empty while no
  // pixel is skipped. Kept whether or not the stream is rewritten.
  std::vector<uint8_t> skipped;
  uint32_t skipped_row_bytes = 0;
  uint64_t skipped_pixels = 0;
  // The rows the file holds: a stream the file cuts off leaves pixels
  // missing, which are not skipped.
  Coverage coverage;
};

struct RleWalk {
  RleScan scan;
  bool rewritten = false;  // `rewrite` holds the streams the module is to be shown
  RleRewrite rewrite;
};

// Walks the stream of an RLE8 or RLE4 bitmap once; with `want_rewrite`
// also marks the pixels it leaves out and rewrites it, kept where the
// module needs it: a picture of more than one tile of `grid` always.
// Answers false when the file cannot be read; throws std::bad_alloc when
// memory runs out.
bool walk_rle(const Source& in, const BitmapFacts& f, const TileGrid& grid, bool want_rewrite,
              RleWalk& walk);

}  // namespace qx::read
