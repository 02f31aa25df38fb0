// Placing an image's file at a row, and closing and reopening it.
#include "rows/read_ahead.h"
#include "rows/rle.h"
#include "rows/rows.h"
#include "rows/working_row.h"

namespace qx::rows {
namespace {

using format::add32;
using format::mul32;
using image::ImageRecord;
using image::with_record;

// Start of stored row `stored`: 32-bit signed arithmetic, wrapping round.
int32_t stored_row_start(const ImageRecord& r, int32_t stored) {
  return add32(image::pixel_start(r), mul32(stored, r.row_length));
}

}  // namespace

uint16_t open(uint16_t image) {
  return with_record(image, [](ImageRecord& r) -> uint16_t {
    if (r.file_handle < 0) {
      const auto* name = static_cast<const char*>(GlobalLock(r.name_block));
      OFSTRUCT of;
      r.file_handle = name == nullptr ? HFILE_ERROR : OpenFile(name, &of, OF_READ);
      if (name != nullptr) GlobalUnlock(r.name_block);
      if (r.file_handle == HFILE_ERROR) {
        module::fail(ERR_OPEN);
        return ST_OPEN_FAILED;
      }
    }
    // The top row of an uncompressed picture. row_count counts unsigned.
    _llseek(r.file_handle, stored_row_start(r, int32_t{r.row_count} - 1), 0);
    module::empty_read_ahead();
    return ST_OK;
  });
}

uint16_t close_keep(uint16_t image) {
  return with_record(image, [](ImageRecord& r) -> uint16_t {
    if (r.file_handle > 0) {
      _lclose(r.file_handle);
      r.file_handle = -1;
    }
    return ST_OK;
  });
}

uint16_t set_row(uint16_t image, uint16_t row) {
  return with_record(image, [&](ImageRecord& r) -> uint16_t {
    const uint16_t row_length = r.row_length;
    const uint16_t compression = r.compression;
    if (compression == 0) {
      // Uncompressed rows count from the top of the picture.
      _llseek(r.file_handle, stored_row_start(r, int32_t{r.row_count} - row - 1), 0);
      return ST_OK;
    }
    // Run-length rows count from the bottom: decode and discard `row` rows.
    _llseek(r.file_handle, image::pixel_start(r), 0);
    uint8_t* work = take_working_row(row_length);
    if (work == nullptr) {
      module::fail(ERR_HANDLE);
      return ST_BAD_HANDLE;
    }
    module::empty_read_ahead();
    // Compressions other than 1 take the 4-bit decoder; read_rows delivers
    // nothing for those beyond 2.
    for (uint32_t skipped = 0; skipped < row; ++skipped)
      decode_row(compression, r, work, row_length);
    free_working_row(work);
    return ST_OK;
  });
}

}  // namespace qx::rows
