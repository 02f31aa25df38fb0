// Destroying an image record, and lending its name block.
#include "image/image.h"
#include "image/record.h"

namespace qx::image {

uint16_t close_image(uint16_t image) {
  const uint16_t status = with_record(image, [](ImageRecord& r) -> uint16_t {
    if (r.file_handle > 0) _lclose(r.file_handle);
    if (r.name_block != 0) GlobalFree(r.name_block);
    // Should an outer call still hold the record (a progress callback that
    // closes the image it is reading), it finds neither file nor name.
    r.file_handle = -1;
    r.name_block = 0;
    return ST_OK;
  });
  // A record that is still locked by an outer call cannot be freed yet; it
  // stays an image, so that closing it again later frees it.
  if (status == ST_OK && GlobalFree(image) == 0) module::set_live_image(image, false);
  return status;
}

uint16_t img_name(uint16_t image, uint16_t* name_block_out) {
  return with_record(image, [&](ImageRecord& r) -> uint16_t {
    if (name_block_out != nullptr) *name_block_out = r.name_block;
    return ST_OK;
  });
}

}  // namespace qx::image
