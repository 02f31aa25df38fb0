/* Calls of libqxread with values C allows and C++ does not: a qxr_format
 * that names no format. Compiled as C, which also shows that the public
 * header is C. */
#include <qx2bmp/read.h>

int qx_fuzz_start_with_format(qxr_decoder* decoder, int format, uint32_t flags) {
  return (int)qxr_start(decoder, (qxr_format)format, flags);
}
