#include "library.h"

#include <qx2bmp/platform.h>
#include <qx2bmp/qx2bmp.h>

#include "state.h"

namespace qx::module {

uint16_t lib_main(uint16_t instance, uint16_t heap_size) {
  if (heap_size == 0) return 0;
  state.instance = instance;
  return 1;
}

uint16_t verify_img(const uint8_t* bytes) {
  // Byte 1 is looked at only after byte 0 matched, so one byte is enough
  // for a "no".
  if (bytes == nullptr || bytes[0] != 0x42) return 0;
  return bytes[1] == 0x4D ? 1 : 0;
}

const char* version_text() {
  static constexpr char kText[] = "Bitmap File Reader V1.0";
  return kText;
}

uint16_t error_string(char* buffer, int16_t size) {
  LoadString(state.instance, state.last_error, buffer, size);
  return ST_OK;
}

}  // namespace qx::module
