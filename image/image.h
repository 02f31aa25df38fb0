// Image records: creation, query, destruction, and the DIB header.
#pragma once

#include <qx2bmp/qx2bmp.h>

#include <cstdint>

namespace qx::image {

uint16_t init_image(const char* name, uint16_t* image_out, int16_t file, int32_t position,
                    uint32_t host_value);
uint16_t close_image(uint16_t image);
uint16_t img_name(uint16_t image, uint16_t* name_block_out);
uint16_t buildDIBhead(uint16_t image, DibHeadInfo* info);

}  // namespace qx::image
