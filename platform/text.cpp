// Text helpers and string resources.
#include <qx2bmp/platform.h>

#include <cstring>

#include "platform/loader_registry.h"

extern "C" int32_t lstrlen(const char* text) {
  if (text == nullptr) return 0;
  const size_t length = std::strlen(text);
  return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}

extern "C" char* lstrcpy(char* dest, const char* src) {
  if (dest == nullptr) return nullptr;
  if (src == nullptr) {
    dest[0] = '\0';
    return dest;
  }
  std::memmove(dest, src, std::strlen(src) + 1);
  return dest;
}

extern "C" int16_t LoadString(uint16_t instance, uint16_t id, char* buffer, int16_t size) {
  if (buffer == nullptr || size < 1) return 0;
  const char* text = qx::platform::module_string(instance, id);
  size_t count = text == nullptr ? 0 : std::strlen(text);
  if (count > static_cast<size_t>(size - 1)) count = static_cast<size_t>(size - 1);
  if (count != 0) std::memcpy(buffer, text, count);
  buffer[count] = '\0';
  return static_cast<int16_t>(count);
}
