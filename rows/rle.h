// Run-length decoders: one stored row per call, from wherever the encoded
// stream stands (the image's file and the read-ahead buffer).
#pragma once

#include <cstdint>

#include "format/bitmap.h"
#include "image/record.h"

namespace qx::rows {

// Each writes the pixels the row's data sets into the `row_length` bytes at
// `row` and nothing beyond them; bytes the data does not reach keep what
// they held. The file is read through `record.file_handle`.
void decode_rle8_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length);
void decode_rle4_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length);

// The decoder for `compression`: RLE8 for kRle8, RLE4 for every other value.
inline void decode_row(uint16_t compression, const image::ImageRecord& record, uint8_t* row,
                       uint32_t row_length) {
  if (compression == format::compression::kRle8) {
    decode_rle8_row(record, row, row_length);
  } else {
    decode_rle4_row(record, row, row_length);
  }
}

}  // namespace qx::rows
