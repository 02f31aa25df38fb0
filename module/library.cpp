/*
 * Stores the module instance at start, which error_string later needs to load the text of the last
 * failure.
 */
#include "module/library.h"

#include <qx2bmp/platform.h>
#include <qx2bmp/qx2bmp.h>

#include "format/bitmap.h"
#include "module/state.h"

namespace qx::module {

uint16_t lib_main(uint16_t instance, uint16_t heap_size) {
  if (heap_size == 0) return 0;
  state.instance = instance;
  return 1;
}

uint16_t verify_img(const uint8_t* bytes) {
  return bytes != nullptr && format::has_signature(bytes) ? 1 : 0;
}

const char* version_text() {
  static constexpr char kText[] = "Bitmap File Reader V1.0";
  return kText;
}

uint16_t error_string(char* buffer, int16_t size) {
  // Error codes double as string ids; last_error is never reset, so a later success leaves the old
  // message in place.
  LoadString(state.instance, state.last_error, buffer, size);
  return ST_OK;
}

}  // namespace qx::module
