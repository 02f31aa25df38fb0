// Run-length decoders: one stored row per call, from wherever the encoded
// stream stands (the image's file and the read-ahead buffer).
#pragma once

#include <cstdint>

#include "image/record.h"

namespace qx::rows {

// Each writes the pixels the row's data sets into the `row_length` bytes at
// `row` and nothing beyond them; bytes the data does not reach keep what
// they held. The file is read through `record.file_handle`.
void decode_rle8_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length);
void decode_rle4_row(const image::ImageRecord& record, uint8_t* row, uint32_t row_length);

// The decoder for `compression`: 1 is RLE8, every other value RLE4.
inline void decode_row(uint16_t compression, const image::ImageRecord& record, uint8_t* row,
                       uint32_t row_length) {
  if (compression == 1) {
    decode_rle8_row(record, row, row_length);
  } else {
    decode_rle4_row(record, row, row_length);
  }
}

}  // namespace qx::rows
