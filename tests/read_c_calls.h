/* What tests/read_c_calls.c offers the C++ tests. */
#pragma once

#include <qx2bmp/read.h>

#ifdef __cplusplus
extern "C" {
#endif

/* qxr_start with a format given as a number, which may name none. */
qxr_status start_with_format_number(qxr_decoder* decoder, int format);

#ifdef __cplusplus
}
#endif
