// Delivering a band of rows into the host's buffer, bottom row of the band
// in the first slot. The image's geometry is taken once at entry: a
// progress callback that calls back into the module can make the rows
// wrong, never make this call touch memory it does not hold.
#include <cstring>

#include "rows/progress.h"
#include "rows/read_ahead.h"
#include "rows/rle.h"
#include "rows/rows.h"
#include "rows/working_row.h"

namespace qx::rows {
namespace {

using format::add32;
using format::mul32;
using format::sub32;
using image::ImageRecord;
using image::with_record;

constexpr uint32_t kChunkSize = 32000;

// The host's destination: `rows` slots of `row_bytes` bytes, one after
// another. Slots are reached by offset; no pointer is formed outside it.
struct Band {
  uint8_t* dest;
  uint16_t rows;
  uint16_t row_bytes;
  uint16_t start_byte;
  ProgressRecord* progress;
};

struct Geometry {
  uint16_t row_count;
  uint16_t row_length;
  uint16_t compression;
  int32_t pixel_start;
};

uint8_t* slot(const Band& b, uint32_t k) { return b.dest + k * b.row_bytes; }

// All stored rows as they lie in the file, in 32000-byte chunks.
uint16_t read_whole_image(ImageRecord& r, const Band& b) {
  uint32_t remaining = uint32_t{b.rows} * b.row_bytes;
  for (uint32_t offset = 0; remaining != 0; offset += kChunkSize) {
    const uint32_t chunk = remaining < kChunkSize ? remaining : kChunkSize;
    _lread(r.file_handle, b.dest + offset, static_cast<uint16_t>(chunk));
    remaining -= chunk;
    // A short last chunk counts as a whole one.
    if (!report_progress(b.progress, kChunkSize)) return ST_ABORTED;
  }
  return ST_OK;
}

// All stored rows, in file order, when the host wants part of each row:
// bytes start_byte to start_byte + row_bytes - 1 of every stored row.
uint16_t read_whole_image_part(ImageRecord& r, const Band& b, const Geometry& g) {
  for (uint32_t k = 0; k < b.rows; ++k) {
    const int32_t row_start = add32(g.pixel_start, mul32(static_cast<int32_t>(k), g.row_length));
    _llseek(r.file_handle, add32(row_start, b.start_byte), 0);
    _lread(r.file_handle, slot(b, k), b.row_bytes);
    if (!report_progress(b.progress, b.row_bytes)) return ST_ABORTED;
  }
  return ST_OK;
}

// Down the picture from the file's position, last slot first. A row that
// would start before the pixel data (a band past the bottom of the
// picture) is not read: its slot keeps what it held.
uint16_t read_row_by_row(ImageRecord& r, const Band& b, const Geometry& g) {
  for (uint32_t k = b.rows; k-- > 0;) {
    const int32_t row_start = _llseek(r.file_handle, 0, 1);
    if (b.start_byte != 0) _llseek(r.file_handle, b.start_byte, 1);
    if (row_start >= g.pixel_start) _lread(r.file_handle, slot(b, k), b.row_bytes);
    _llseek(r.file_handle, sub32(row_start, g.row_length), 0);
    if (!report_progress(b.progress, b.row_bytes)) return ST_ABORTED;
  }
  return ST_OK;
}

// Up the picture from where the encoded stream stands, first slot first.
// Whole rows are decoded straight into the slots; part rows through a
// working row block, of which bytes start_byte on are copied, as many of
// them as the row holds.
uint16_t read_run_length(ImageRecord& r, const Band& b, const Geometry& g) {
  uint8_t* work = nullptr;
  if (b.row_bytes != g.row_length) {
    work = take_working_row(g.row_length);
    if (work == nullptr) {
      module::fail(ERR_HANDLE);
      return ST_BAD_HANDLE;
    }
  }
  const uint32_t copied = b.start_byte >= g.row_length ? 0 : g.row_length - b.start_byte;
  const uint32_t part = copied < b.row_bytes ? copied : b.row_bytes;
  uint16_t status = ST_OK;
  for (uint32_t k = 0; k < b.rows; ++k) {
    if (work == nullptr) {
      decode_row(g.compression, r, slot(b, k), b.row_bytes);
    } else {
      decode_row(g.compression, r, work, g.row_length);
      if (part != 0) std::memcpy(slot(b, k), work + b.start_byte, part);
    }
    if (!report_progress(b.progress, b.row_bytes)) {
      status = ST_ABORTED;
      break;
    }
  }
  if (work != nullptr) free_working_row(work);
  return status;
}

}  // namespace

uint16_t read_rows(uint16_t image, uint8_t* dest, uint16_t rows, uint16_t row_bytes,
                   uint16_t start_byte, ProgressRecord* progress) {
  return with_record(image, [&](ImageRecord& r) -> uint16_t {
    const Band b{dest, rows, row_bytes, start_byte, progress};
    const Geometry g{r.row_count, r.row_length, r.compression, image::pixel_start(r)};
    // No destination, nowhere to deliver: nothing is read.
    if (dest == nullptr && uint32_t{rows} * row_bytes != 0) return ST_OK;

    if (rows == g.row_count && g.compression == 0) {
      _llseek(r.file_handle, g.pixel_start, 0);
      if (row_bytes == g.row_length && start_byte == 0) return read_whole_image(r, b);
      return read_whole_image_part(r, b, g);
    }
    switch (g.compression) {
      case 0:
        return read_row_by_row(r, b, g);
      case 1:
      case 2:
        return read_run_length(r, b, g);
      default:
        return ST_OK;
    }
  });
}

}  // namespace qx::rows
