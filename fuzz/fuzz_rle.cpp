// libFuzzer target: the RLE8 and RLE4 row decoders alone, against the test
// kit's model of the format.
#include <string>

#include "fuzz/harness/rle_driver.h"
#include "fuzz/harness/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string scratch = qx::fuzz::scratch_file("qx2bmp-fuzz-rle", "rle");
  return qx::fuzz::finish_input(scratch, qx::fuzz::run_rle_input(scratch, data, size), "RLE");
}
