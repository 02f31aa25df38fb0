// Decisions about a bitmap before it is decoded: what the format allows,
// what the module can be shown, and the limits on what is held whole.
#pragma once

#include <qx2bmp/read.h>

#include <string>

#include "read/facts.h"

namespace qx::read {

// QXR_OK when it may go on; otherwise why not, in a sentence.
struct Verdict {
  qxr_status status = QXR_OK;
  std::string message;
  qxr_limit limit = QXR_LIMIT_NONE;
  uint64_t needed = 0;
  uint64_t allowed = 0;
};

// Before the module sees the file: header forms whose module answer would
// mislead.
Verdict check_before_module(const BitmapFacts& f);

// Before decoding: what the module cannot deliver correctly, and what
// would be held whole past `max_pixels`.
Verdict check_for_decoding(const BitmapFacts& f, uint64_t max_pixels);

// A file that lacks rows is decoded whole, its missing rows made: bounded
// as a held picture is.
Verdict check_truncated(const BitmapFacts& f, uint64_t max_pixels);

}  // namespace qx::read
