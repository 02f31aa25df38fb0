// The progress bar, fed by the callback that the module calls from inside
// QXDLREAD_ROWS.
#pragma once

#include <qx2bmp/qx2bmp.h>

#include <cstdint>

namespace qx::host {

// A bar on standard error, drawn only when `shown`: label, percent, rows
// and elapsed time.
void progress_start(const char* label, uint32_t rows_total, bool shown);
void progress_set_rows(uint32_t rows_done);
// Draws the bar full when `finished` (the module forces no last report),
// and ends its line.
void progress_stop(bool finished);

// Sets `record` up for one band: the callback installed, a small interval,
// counting from zero; `rows_before` rows came in earlier bands.
void progress_band(ProgressRecord& record, uint32_t rows_before, uint16_t rows, uint16_t row_bytes);

}  // namespace qx::host
