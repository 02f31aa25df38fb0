// Pixel data the library decodes itself, where the module has no decoder
// for it (facts.h's OwnKind): decoded at open into stored rows, as an
// uncompressed bitmap behind a 40-byte header keeps them, in an unnamed
// file of their own. The module is then shown those rows through views,
// tile by tile, as any uncompressed picture, so the rows are delivered by
// the uncompressed road in every format. Each kind is one decoder from
// the file's pixel data to rows; a kind more is a case more in
// decode_own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "read/checks.h"
#include "read/facts.h"
#include "read/source.h"

namespace qx::read {

struct StoredRows {
  Source rows;         // the stored rows, one after another, from byte 0
  BitmapFacts facts;   // the rows as a bitmap: a 40-byte header, uncompressed
  bool alpha = false;  // 32-bit rows whose fourth byte is alpha
  // The rows the data gave, counted as stored; the rest are missing.
  Coverage coverage;
  std::string damage;  // why rows are missing, in a sentence; "" when none are
  std::vector<std::string> notes;
  // Pixels the data leaves uncoded (RLE24's deltas and early ends): one
  // bit a pixel as the run-length rewrite keeps them, stored rows bottom
  // first, empty while none is. Their stored bytes are zero.
  std::vector<uint8_t> skipped;
  uint32_t skipped_row_bytes = 0;
  uint64_t skipped_pixels = 0;
};

// Decodes the pixel data of `f`, whose own_kind is not none and which has
// passed check_for_decoding. QXR_OK with the rows, those of damaged data
// included (the coverage says which came); QXR_REFUSED where the data
// cannot be the picture the header describes; QXR_IO_ERROR or
// QXR_NO_MEMORY. Throws std::bad_alloc when memory runs out.
Verdict decode_own(const Source& in, const BitmapFacts& f, StoredRows& out);

// ---- For the decoders of each kind ----------------------------------------

// Makes the rows of the picture `f` describes, `bit_count` bits a pixel
// (24, or 32 with `alpha`), stored top row first or bottom row first, all
// zero.
Verdict start_rows(const BitmapFacts& f, uint16_t bit_count, bool top_down, bool alpha,
                   StoredRows& out);
uint32_t stored_row_length(const StoredRows& out);
// Writes stored row `row`, counted as stored: stored_row_length bytes.
bool put_row(StoredRows& out, uint32_t row, const uint8_t* bytes);
// The stored row `row` as written so far.
bool get_row(const StoredRows& out, uint32_t row, uint8_t* bytes);
Verdict rows_unwritable();

// ---- For the embedded images (`image`: "PNG" or "JPEG") ---------------------

// The image's header could not be read: data that is no such image is not
// this picture at all (refused); one the file cuts off inside its header
// is damaged, nothing of it decoded.
Verdict embedded_header_failed(const BitmapFacts& f, const char* image, bool cut_off,
                               const std::string& why, StoredRows& out);
// Refuses an image of another size than the bitmap's header; OK else.
Verdict embedded_size_agrees(const char* image, uint64_t image_width, uint64_t image_height,
                             const BitmapFacts& f);
// The image went wrong after `rows` whole rows: cut off, or damaged for
// `why`. The rest are missing.
void embedded_damaged_after(const char* image, bool cut_off, const std::string& why, uint32_t rows,
                            const BitmapFacts& f, StoredRows& out);

Verdict decode_rle24(const Source& in, const BitmapFacts& f, StoredRows& out);
Verdict decode_png(const Source& in, const BitmapFacts& f, StoredRows& out);
Verdict decode_jpeg(const Source& in, const BitmapFacts& f, StoredRows& out);
Verdict decode_huffman(const Source& in, const BitmapFacts& f, StoredRows& out);

}  // namespace qx::read
