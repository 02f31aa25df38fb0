#include "module/state.h"

namespace qx::module {

ModuleState state;

}  // namespace qx::module
