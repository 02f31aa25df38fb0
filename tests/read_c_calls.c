/* Calls that C programs make and C++ cannot: a format number that names no
 * format. Built as C, so read.h is also seen compiling as C. */
#include "tests/read_c_calls.h"

#include <qx2bmp/read.h>

qxr_status start_with_format_number(qxr_decoder* decoder, int format) {
  return qxr_start(decoder, (qxr_format)format, 0);
}
