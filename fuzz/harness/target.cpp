/*
 * Names a scratch file by process id before an input runs and, once it has run, deletes that file
 * and turns a problem text into an abort.
 */
#include "fuzz/harness/target.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qx::fuzz {

std::string scratch_file(const std::string& stem, const std::string& extension) {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  // A TMPDIR that is set wins over the memory-backed directory.
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) {
    dir = "/dev/shm";
  }
  return (dir / (stem + "-" + std::to_string(::getpid()) + "." + extension)).string();
}

int finish_input(const std::string& scratch, const std::string& problem, const char* what) {
  std::remove(scratch.c_str());
  if (!problem.empty()) {
    std::fprintf(stderr, "qx2bmp %s finding: %s\n", what, problem.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace qx::fuzz
