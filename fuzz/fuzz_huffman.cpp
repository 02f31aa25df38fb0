// libFuzzer target: libqxread's Huffman 1D decoder alone, against the test
// kit's model of the code.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/harness/huffman_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = qx::fuzz::run_huffman_input(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "qx2bmp Huffman finding: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
