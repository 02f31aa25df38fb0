// libFuzzer target: the whole module, linked in, driven like a host.
#include <qx2bmp/qx2bmp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/harness/module_driver.h"
#include "module/state.h"

namespace {

// Memory-backed where the system has it, since every input is written out.
std::filesystem::path scratch_dir() {
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm"))
    return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

uint16_t last_error() { return qx::module::state.last_error; }

const qx::fuzz::ModuleApi kApi = {
    QXDLINIT_IMAGE, QXDLCLOSE_IMAGE,  QXDLOPEN,         QXDLCLOSE_KEEP, QXDLREAD_ROWS,
    QXDLSET_ROW,    QXDLBUILDDIBHEAD, QXDLERROR_STRING, QXDLIMG_NAME,   last_error};

// One scratch file per process, so that parallel workers keep apart.
const std::string& scratch_path() {
  static const std::string path = [] {
    const auto p = scratch_dir() / ("qx2bmp-fuzz-module-" + std::to_string(::getpid()) + ".bmp");
    return p.string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = qx::fuzz::run_module_input(kApi, scratch_path(), data, size);
  // Gone after every input: a fork-mode job that is ended leaves nothing.
  std::remove(scratch_path().c_str());
  if (!problem.empty()) {
    std::fprintf(stderr, "qx2bmp module finding: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
