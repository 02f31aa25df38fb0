// libFuzzer target: file views in the platform layer, against the test
// kit's model of a view.
#include <string>

#include "fuzz/harness/target.h"
#include "fuzz/harness/view_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string scratch = qx::fuzz::scratch_file("qx2bmp-fuzz-view", "view");
  return qx::fuzz::finish_input(scratch, qx::fuzz::run_view_input(scratch, data, size), "view");
}
