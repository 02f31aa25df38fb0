// What the loader knows of loaded modules, for the string resources.
#pragma once

#include <qx2bmp/platform.h>

namespace qx::platform {

// The string with `id` of the module loaded as `instance`, or null.
const char* module_string(uint16_t instance, uint16_t id);

}  // namespace qx::platform
