// libFuzzer target: the RLE8 and RLE4 row decoders alone, against a
// reference decoder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/harness/rle_driver.h"

namespace {

// Memory-backed where the system has it, since every input is written out.
std::filesystem::path scratch_dir() {
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm"))
    return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

const std::string& scratch_path() {
  static const std::string path = [] {
    const auto p = scratch_dir() / ("qx2bmp-fuzz-rle-" + std::to_string(::getpid()) + ".rle");
    return p.string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = qx::fuzz::run_rle_input(scratch_path(), data, size);
  // Gone after every input: a fork-mode job that is ended leaves nothing.
  std::remove(scratch_path().c_str());
  if (!problem.empty()) {
    std::fprintf(stderr, "qx2bmp RLE finding: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
