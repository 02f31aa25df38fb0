#include "state.h"

namespace qx::module {

ModuleState state;

}  // namespace qx::module
