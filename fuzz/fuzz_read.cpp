// libFuzzer target: libqxread's C interface, the library and the module it
// loads (the build's own, instrumented) driven like a program that reads
// bitmaps.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/harness/read_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The module is loaded before the first input, so that its coverage
  // counters are there from the start.
  qx::fuzz::prepare_read_driver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = qx::fuzz::run_read_input(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "qx2bmp read finding: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
