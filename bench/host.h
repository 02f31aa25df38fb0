// The bench drives the module as a host does: through the entry points the
// loader resolved, with a progress record whose callback never stops.
#pragma once

#include <qx2bmp/qx2bmp.h>

#include <cstdint>

#include "bench/images.h"
#include "testkit/entry_points.h"

namespace qx::bench {

// OpenFile, QXDLINIT_IMAGE and QXDLBUILDDIBHEAD, the header block freed at
// once; answers the image handle, or 0.
uint16_t open_image(const testkit::EntryPoints& qx, const BenchImage& image);

// A record that reports every 1% of `total` to a callback that goes on.
ProgressRecord progress_for(uint32_t total);

// All rows into `dest` (output_bytes): QXDLSET_ROW 0 then one QXDLREAD_ROWS
// for run-length images, one QXDLREAD_ROWS for uncompressed ones.
bool read_whole(const testkit::EntryPoints& qx, uint16_t handle, const BenchImage& image,
                uint8_t* dest, ProgressRecord& progress);

// All rows into `dest` in bands of `band_rows`, each band at the place of
// its rows in the whole image: uncompressed bands down the picture after
// QXDLOPEN, run-length bands up it after QXDLSET_ROW 0.
bool read_bands(const testkit::EntryPoints& qx, uint16_t handle, const BenchImage& image,
                uint8_t* dest, uint16_t band_rows, ProgressRecord& progress);

// A fresh decode of the file, as a peer decoder does it: open, headers,
// positioning and all rows into `dest`, then the image closed.
bool decode_file(const testkit::EntryPoints& qx, const BenchImage& image, uint8_t* dest);

}  // namespace qx::bench
