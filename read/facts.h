// What the library reads from the bitmap's own headers. The module tells
// only what its interface tells (no compression, no short reads), so the
// refusals and the completeness checks rest on these bytes.
#pragma once

#include <qx2bmp/read.h>

#include <cstdint>
#include <string>

#include "read/source.h"

namespace qx::read {

// The module's row count and row length, and its file positions.
inline constexpr uint64_t kModuleLimit16 = UINT16_MAX;
inline constexpr uint64_t kModulePositionLimit = INT32_MAX;

qxr_header_kind header_kind(uint32_t header_size);
const char* header_kind_name(qxr_header_kind kind);

struct BitmapFacts {
  uint64_t file_size = 0;
  uint64_t offset = 0;     // where the bitmap starts in its file
  uint64_t available = 0;  // bytes from `offset` to the end of the file
  uint8_t first_bytes[16] = {};
  uint32_t first_count = 0;  // how many of first_bytes the file holds
  bool signature = false;    // set from the module's own signature test
  bool has_file_header = false;
  uint32_t off_bits = 0;
  // A packed DIB (asked for, and the input begins with an info header's
  // length, not "BM"): no file header, the info header at `offset`.
  bool packed_asked = false;
  bool packed = false;
  uint32_t info_at = 14;  // where the info header starts, from `offset`
  // Where the pixels start, from `offset`: bfOffBits; for a packed DIB, and
  // where bfOffBits points inside the headers or a colour table the header
  // states, the end of that table (`offset_repaired`).
  uint64_t pixel_offset = 0;
  bool offset_repaired = false;
  bool has_header_size = false;
  uint32_t header_size = 0;
  // The fields below are read from a 12-byte header or from the first 40
  // bytes of a longer one, when the file holds them all.
  bool has_geometry = false;
  qxr_header_kind kind = QXR_HEADER_NONE;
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

// Reads the headers of the bitmap at `offset`; answers false when the file
// cannot be read at all. With `packed`, an input that does not begin with
// "BM" is read as a packed DIB where it begins with an info header's length.
bool read_bitmap_facts(const Source& in, uint64_t offset, bool packed, BitmapFacts& facts);

// Whether 4 bytes, little-endian, are the length of an info header read.
bool is_packed_dib(const uint8_t* first, uint32_t count);

// The headers begin where they should: a file header, or a packed DIB's
// info header length.
inline bool has_headers(const BitmapFacts& f) { return f.has_file_header || f.packed; }

// "not a BMP file: ...", saying what its first bytes look like where that
// helps.
std::string not_a_bitmap(const BitmapFacts& f);

// Where the pixels are read from and why, for a repaired offset; "" else.
std::string repair_text(const BitmapFacts& f);

bool is_run_length(const BitmapFacts& f);

// Pixel data the library decodes itself into stored rows, having no
// module decoder for it: the module is shown the rows instead.
enum class OwnKind { none, rle24, huffman, png, jpeg };
OwnKind own_kind(const BitmapFacts& f);
// "RLE24 data", "an embedded PNG image", ...
const char* own_kind_text(OwnKind kind);
// BI_BITFIELDS or BI_ALPHABITFIELDS.
bool is_bit_fields(uint32_t compression);

// One stored row in bytes, computed wide; 0 for a width below 1.
uint64_t true_row_length(int64_t width, uint16_t bit_count);

// Where the pixel data starts in the file.
uint64_t pixel_start(const BitmapFacts& f);

// Where the colour table starts in the file, and the size of its entries.
uint64_t table_start(const BitmapFacts& f);
uint32_t table_entry_size(const BitmapFacts& f);
// The colour table's length as the header gives it: biClrUsed, else 2^bits.
uint64_t colour_entries(const BitmapFacts& f);

// Whether the rows are stored top row first (a negative height).
bool is_top_down(const BitmapFacts& f);
// The picture's height, whichever way its rows are stored.
uint64_t picture_height(const BitmapFacts& f);

// Whether the pixels are read through masks: bit fields, as the file gives
// them or as the format's defaults for 16 and 32 bits.
bool uses_bit_fields(const BitmapFacts& f);
// Whether the file's alpha mask applies.
bool has_alpha_mask(const BitmapFacts& f);
// Whether the pixels are 32 bits without masks (BI_RGB), whose fourth byte
// is no part of the colour.
bool has_alpha_byte(const BitmapFacts& f);

// Whether the module can read the file as it lies: a 40- or 12-byte
// header, no bit fields, rows bottom-up within its 16-bit counts and its
// 32-bit positions. Run-length data must also need no rewriting.
bool module_reads_as_is(const BitmapFacts& f);

const char* compression_name(uint32_t compression, uint32_t header_size);
// The colour space a V4 or V5 header names, or null.
const char* colour_space_name(const BitmapFacts& f);
// Whether the pixels come with an ICC profile in the file.
bool has_embedded_profile(const BitmapFacts& f);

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

// What a coverage that is not complete lacks, in a sentence.
std::string truncation_text(const BitmapFacts& f, const Coverage& c);

}  // namespace qx::read
