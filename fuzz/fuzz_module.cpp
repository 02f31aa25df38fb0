// libFuzzer target: the whole module, linked in, driven like a host.
#include <qx2bmp/qx2bmp.h>

#include <string>

#include "fuzz/harness/module_driver.h"
#include "fuzz/harness/target.h"
#include "module/state.h"

namespace {

// Works because the module is linked into this program: the variable is read directly, not
// recovered from the message text.
uint16_t last_error() { return qx::module::state.last_error; }

const qx::fuzz::ModuleApi kApi = {
    QXDLINIT_IMAGE, QXDLCLOSE_IMAGE,  QXDLOPEN,         QXDLCLOSE_KEEP, QXDLREAD_ROWS,
    QXDLSET_ROW,    QXDLBUILDDIBHEAD, QXDLERROR_STRING, QXDLIMG_NAME,   last_error};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once per process; each input then rewrites the same file, so no bytes of an earlier input
  // stay in it.
  static const std::string scratch = qx::fuzz::scratch_file("qx2bmp-fuzz-module", "bmp");
  return qx::fuzz::finish_input(scratch, qx::fuzz::run_module_input(kApi, scratch, data, size),
                                "module");
}
