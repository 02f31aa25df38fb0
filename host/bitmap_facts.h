// What qxhost reads from the bitmap file itself. The module tells only what
// its interface tells (no compression, no short reads), so the refusals and
// the completeness checks rest on these bytes.
#pragma once

#include <cstdint>
#include <string>

#include "host/input.h"

namespace qx::host {

// The info header's form, told by its length.
enum class HeaderKind {
  none,     // the file holds no info header length
  core,     // 12 bytes, OS/2 1.x, RGBTRIPLE colour table
  os2,      // OS/2 2.x: 64 bytes, or cut short to 16 to 60 of them
  info,     // 40 bytes
  v2,       // 52: the masks
  v3,       // 56: and the alpha mask
  v4,       // 108: and the colour space
  v5,       // 124: and the intent and an ICC profile
  unknown,  // any other length
};

HeaderKind header_kind(uint32_t header_size);
const char* header_kind_name(HeaderKind kind);

struct BitmapFacts {
  uint64_t file_size = 0;
  uint64_t offset = 0;     // where the bitmap starts in its file
  uint64_t available = 0;  // bytes from `offset` to the end of the file
  uint8_t first_bytes[16] = {};
  uint32_t first_count = 0;  // how many of first_bytes the file holds
  bool signature = false;    // set from the module's own signature test
  bool has_file_header = false;
  uint32_t off_bits = 0;
  bool has_header_size = false;
  uint32_t header_size = 0;
  // The fields below are read from a 12-byte header or from the first 40
  // bytes of a longer one, when the file holds them all.
  bool has_geometry = false;
  HeaderKind kind = HeaderKind::none;
  int64_t width = 0;   // 12-byte headers: unsigned 16 bits
  int64_t height = 0;  // negative: rows stored top row first
  uint16_t bit_count = 0;
  uint32_t compression = 0;
  uint32_t clr_used = 0;
  int32_t x_pels_per_meter = 0;
  int32_t y_pels_per_meter = 0;
  // Red, green, blue and alpha masks, where the file gives them: inside a
  // header of 52 bytes or more, or after a 40-byte one with bit fields.
  uint32_t masks[4] = {};
  uint32_t mask_count = 0;
  uint32_t masks_after_header = 0;  // bytes of masks between the header and the table
  // From headers of 108 bytes and more.
  uint32_t colour_space = 0;
  uint32_t intent = 0;
  uint32_t profile_data = 0;  // from the start of the info header
  uint32_t profile_size = 0;
};

// Reads the headers of the bitmap at `offset` of IN; answers false with
// `error` when the file cannot be read at all.
bool read_bitmap_facts(const Input& in, uint64_t offset, BitmapFacts& facts, std::string& error);

// A decision about a file: `status` kExitOk when it may go on, otherwise
// the exit status and a sentence saying what and why.
struct Verdict {
  int status = 0;
  std::string message;
};

// "not a BMP file: ..." when the file has no bitmap signature, saying what
// its first bytes look like where that helps; "" for a bitmap.
std::string not_a_bitmap(const BitmapFacts& f);

// Before the module sees the file: header forms whose module answer would
// mislead.
Verdict check_before_module(const BitmapFacts& f);

// Before decoding: what the module cannot deliver correctly.
Verdict check_for_decoding(const BitmapFacts& f, uint64_t max_pixels);

bool is_run_length(const BitmapFacts& f);

// One stored row in bytes, computed wide; 0 for a width below 1.
uint64_t true_row_length(int64_t width, uint16_t bit_count);

// Where the pixel data starts in the file.
uint64_t pixel_start(const BitmapFacts& f);

// Where the colour table starts in the file, and the size of its entries.
uint64_t table_start(const BitmapFacts& f);
uint32_t table_entry_size(const BitmapFacts& f);

// Whether the rows are stored top row first (a negative height).
bool is_top_down(const BitmapFacts& f);
// The picture's height, whichever way its rows are stored.
uint64_t picture_height(const BitmapFacts& f);

// Whether the pixels are read through masks: bit fields, as the file gives
// them or as the format's defaults for 16 and 32 bits.
bool uses_bit_fields(const BitmapFacts& f);
// Whether the file's alpha mask applies.
bool has_alpha_mask(const BitmapFacts& f);

// Whether the module can read the file as it lies: a 40- or 12-byte
// header, no bit fields, rows bottom-up within its 16-bit counts and its
// 32-bit positions. Run-length data must also need no rewriting.
bool module_reads_as_is(const BitmapFacts& f);

const char* compression_name(uint32_t compression, uint32_t header_size);

// Which of the stored rows (bottom row first) the file holds: rows below
// `full_rows` whole, row `full_rows` its first `partial_pixels` pixels.
struct Coverage {
  bool complete = true;
  uint32_t full_rows = 0;
  uint32_t partial_pixels = 0;
  uint64_t missing_bytes = 0;  // uncompressed data only
};

uint32_t valid_pixels(const Coverage& c, uint32_t stored_row, uint32_t width);

// For uncompressed data: every stored row must lie within the file.
Coverage uncompressed_coverage(const BitmapFacts& f);

}  // namespace qx::host
