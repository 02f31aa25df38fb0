// Library start and the entry points whose answers are fixed.
#pragma once

#include <cstdint>

namespace qx::module {

uint16_t lib_main(uint16_t instance, uint16_t heap_size);
uint16_t verify_img(const uint8_t* bytes);
const char* version_text();
uint16_t error_string(char* buffer, int16_t size);

}  // namespace qx::module
