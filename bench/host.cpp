/*
 * Wraps the module's entry points in the call sequences a host would make. A handle from
 * open_image goes to read_whole or read_bands, and decode_file chains opening, reading and closing
 * for one file. Both reads zero the counters of the caller's ProgressRecord first, so one record
 * can serve many reads. A read gives up with false at the first call that does not answer ST_OK,
 * which can leave `dest` partly filled.
 */
#include "bench/host.h"

namespace qx::bench {
namespace {

uint16_t keep_going(uint16_t, int16_t, uint32_t) { return 1; }

// The entry points take row counts as 16 bits, so the height must not exceed 65535; the bench's
// 3000 passes unchanged.
uint16_t rows_of(const BenchImage& image) { return static_cast<uint16_t>(image.height); }

}  // namespace

uint16_t open_image(const testkit::EntryPoints& qx, const BenchImage& image) {
  OFSTRUCT of;
  const int16_t file = OpenFile(image.path.c_str(), &of, OF_READ);
  if (file == HFILE_ERROR) return 0;
  uint16_t handle = 0;
  // Until init_image succeeds the file is closed here; after that, failure is cleaned up through
  // close_image alone.
  if (qx.init_image(image.path.c_str(), &handle, file, 0, 0) != ST_OK) {
    _lclose(file);
    return 0;
  }
  DibHeadInfo info{};
  if (qx.build_dib_head(handle, &info) != ST_OK) {
    qx.close_image(handle);
    return 0;
  }
  // Only the pointer to the header block is at hand, so GlobalHandle recovers the handle that
  // unlocking and freeing need. The lock is dropped first because GlobalFree expects an unlocked
  // block.
  const uint16_t block = GlobalHandle(info.header);
  GlobalUnlock(block);
  GlobalFree(block);
  return handle;
}

ProgressRecord progress_for(uint32_t total) {
  ProgressRecord p{};
  p.callback = keep_going;
  p.total = static_cast<int32_t>(total);
  // Integer division: a total of 4000 bytes gives an interval of 40, and a total under 100 gives
  // 0.
  p.interval = static_cast<int32_t>(total / 100);
  return p;
}

bool read_whole(const testkit::EntryPoints& qx, uint16_t handle, const BenchImage& image,
                uint8_t* dest, ProgressRecord& progress) {
  progress.done = progress.pending = 0;
  // The compression test comes first, so set_row is never called for an uncompressed image; that
  // one goes straight to read_rows.
  if (image.compression != 0 && qx.set_row(handle, 0) != ST_OK) return false;
  return qx.read_rows(handle, dest, rows_of(image), static_cast<uint16_t>(image.row_length), 0,
                      &progress) == ST_OK;
}

bool read_bands(const testkit::EntryPoints& qx, uint16_t handle, const BenchImage& image,
                uint8_t* dest, uint16_t band_rows, ProgressRecord& progress) {
  progress.done = progress.pending = 0;
  const uint32_t rows = rows_of(image);
  const auto row_bytes = static_cast<uint16_t>(image.row_length);
  if (image.compression == 0) {
    if (qx.open(handle, 0) != ST_OK) return false;
    // Stored rows count from the bottom; a band's first slot is its lowest.
    for (uint32_t top = rows; top != 0;) {
      // The last band takes what is left. With 3000 rows in bands of 64, `top` goes 2936, 2872 and
      // so on for 46 full bands, then a band of 56 rows ends at 0. `band_rows` must be above zero,
      // or `top` would never move.
      const uint32_t n = top < band_rows ? top : band_rows;
      top -= n;
      if (qx.read_rows(handle, dest + size_t{top} * row_bytes, static_cast<uint16_t>(n), row_bytes,
                       0, &progress) != ST_OK)
        return false;
    }
    return true;
  }
  if (qx.set_row(handle, 0) != ST_OK) return false;
  // Run-length rows can only be taken in stream order here, so the offset climbs with the rows: 0,
  // 64, up to 2944, where the final 56 rows go.
  for (uint32_t bottom = 0; bottom < rows;) {
    const uint32_t n = rows - bottom < band_rows ? rows - bottom : band_rows;
    if (qx.read_rows(handle, dest + size_t{bottom} * row_bytes, static_cast<uint16_t>(n), row_bytes,
                     0, &progress) != ST_OK)
      return false;
    bottom += n;
  }
  return true;
}

bool decode_file(const testkit::EntryPoints& qx, const BenchImage& image, uint8_t* dest) {
  const uint16_t handle = open_image(qx, image);
  if (handle == 0) return false;
  ProgressRecord progress = progress_for(image.output_bytes);
  const bool ok = read_whole(qx, handle, image, dest, progress);
  // The result is kept in `ok` so that the handle is closed whether or not the read worked.
  qx.close_image(handle);
  return ok;
}

}  // namespace qx::bench
