// The progress step run after every row or chunk that read_rows delivers.
#pragma once

#include <qx2bmp/qx2bmp.h>

#include <cstdint>

namespace qx::rows {

// Counts `amount` into the host's record and reports once pending passes
// the interval. Answers false when the host's callback asks to stop. Every
// field is read from the record at its use, since the callback may change
// them. A missing record counts nothing and never stops.
bool report_progress(ProgressRecord* progress, int32_t amount);

}  // namespace qx::rows
