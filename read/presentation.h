// How the library shows a bitmap to the module. A file the module reads as it
// lies is handed over itself. Any other is shown through views that the
// platform joins from a 40-byte header the library writes, the file's colour
// table and the file's own pixel data: one view per tile of a picture past
// the module's 16-bit counts or 32-bit positions, each taking its rows
// straight from the file; run-length data with deltas is rewritten first
// and served from memory. What a 40-byte header cannot carry (masks,
// alpha, the row order, colour space) the library applies itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "read/facts.h"
#include "read/module.h"
#include "read/source.h"

namespace qx::read {

// Pictures past the module's limits are cut into columns of tiles (every
// column but the last `tile_width` pixels wide, a multiple of 32 so that
// each starts on a 4-byte boundary of the stored row) and groups of rows
// (every group but the last `group_rows` high), each tile within the
// module's limits.
struct TileGrid {
  uint32_t tile_width = 0;
  uint32_t columns = 1;
  uint32_t group_rows = 0;
  uint32_t groups = 1;
};

// The tiles of a run-length picture, each decoded from a stream of its
// own: one tile where the module reads the whole picture.
TileGrid run_length_grid(const BitmapFacts& f);

struct Presentation {
  bool as_is = true;  // IN itself goes to the module
  TileGrid grid;
  uint64_t row_length = 0;  // a stored row of the whole picture
  uint32_t height = 0;
  // The colour table as RGBQUADs, for the views' headers.
  std::vector<uint8_t> table;
  // Run-length data rewritten without deltas, a stream a tile (as
  // RleRewrite numbers them); empty to read the file's.
  std::vector<std::vector<uint8_t>> streams;
  bool rewritten = false;
  bool decoded = false;  // the rows are the library's own decoding, not the file's
};

// Plans how `f` is shown; answers false with `error` when the input cannot
// be read. `rewritten` takes the streams a run-length image is to be shown
// with instead of its own (empty: its own).
bool plan_presentation(const Source& in, const BitmapFacts& f,
                       std::vector<std::vector<uint8_t>> rewritten, Presentation& p,
                       std::string& error);

// Plans how the rows the library decoded from `f` are shown: `rows`
// describes them, an uncompressed bitmap whose data begins at byte 0 of
// its own source, in tiles as any uncompressed picture; the colour table
// is the file's, where the rows have one.
bool plan_stored_rows(const Source& in, const BitmapFacts& f, const BitmapFacts& rows,
                      Presentation& p, std::string& error);

// Picture rows [first_row(g), first_row(g) + group_height(g)) make group
// g, counted from the top; tile column c starts at pixel c x tile_width.
uint32_t group_first_row(const Presentation& p, uint32_t group);
// The tile of column c in group g, as `streams` numbers them.
size_t tile_index(const Presentation& p, uint32_t column, uint32_t group);
uint32_t group_height(const Presentation& p, uint32_t group);
uint32_t tile_pixels(const BitmapFacts& f, const Presentation& p, uint32_t column);
// A tile's stored row, as the module computes it.
uint32_t tile_row_length(const BitmapFacts& f, const Presentation& p, uint32_t column);
// Where tile column c starts in a stored row of the whole picture.
uint64_t tile_row_offset(const BitmapFacts& f, const Presentation& p, uint32_t column);

// One image the module holds: on the input, or on a view that lives as long
// as it.
struct ShownImage {
  uint16_t view = 0;
  OpenImage image;
};

// QXDLINIT_IMAGE and QXDLBUILDDIBHEAD on one tile of a picture (the input
// itself when shown as it is, which hands its platform handle over): an
// uncompressed one's, or a run-length one's from its own stream. On
// failure answers false with the module's message or why no view could be
// made, and nothing is left open.
bool show_tile(ModuleCopy& m, const BitmapFacts& f, const Presentation& p, Source& in,
               uint32_t column, uint32_t group, ShownImage& shown, std::string& error);
bool show_run_length(ModuleCopy& m, const BitmapFacts& f, const Presentation& p, Source& in,
                     uint32_t column, uint32_t group, ShownImage& shown, std::string& error);
// The input itself, as the module reads it (also a refused one, to ask the
// module what it makes of it).
bool show_as_is(ModuleCopy& m, const BitmapFacts& f, Source& in, ShownImage& shown,
                std::string& error);
void unshow(ModuleCopy& m, ShownImage& shown);

}  // namespace qx::read
