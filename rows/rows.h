// Pixel rows: positioning in the pixel data and band reading.
#pragma once

#include <qx2bmp/qx2bmp.h>

#include <cstdint>

namespace qx::rows {

uint16_t open(uint16_t image);
uint16_t close_keep(uint16_t image);
uint16_t set_row(uint16_t image, uint16_t row);
uint16_t read_rows(uint16_t image, uint8_t* dest, uint16_t rows, uint16_t row_bytes,
                   uint16_t start_byte, ProgressRecord* progress);

}  // namespace qx::rows
