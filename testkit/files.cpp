#include "testkit/files.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

namespace qx::testkit {
namespace {

namespace fs = std::filesystem;

std::atomic<unsigned> counter{0};

// qx2bmp-tests-<pid> in the temporary folder, made at its first use and
// removed with all it holds when the process that made it ends normally.
struct ProcessFolder {
  fs::path path = fs::temp_directory_path() / ("qx2bmp-tests-" + std::to_string(::getpid()));
  pid_t owner = ::getpid();
  ProcessFolder() { fs::create_directories(path); }
  ProcessFolder(const ProcessFolder&) = delete;
  ProcessFolder& operator=(const ProcessFolder&) = delete;
  ~ProcessFolder() {
    // A forked child that exits must not take its parent's files.
    if (::getpid() != owner) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& process_folder() {
  static const ProcessFolder folder;
  return folder.path;
}

std::string unique_name(const std::string& stem) { return stem + "-" + std::to_string(counter++); }

}  // namespace

TempPath::TempPath(const std::string& stem)
    : path((process_folder() / unique_name(stem)).string()) {}

TempPath::~TempPath() { std::remove(path.c_str()); }

ScratchDir::ScratchDir() : path((process_folder() / unique_name("dir")).string()) {
  fs::create_directories(path);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
  return names;
}

std::string corpus_dir() {
  const fs::path dir = QX2BMP_CORPUS_DIR;
  return fs::is_directory(dir / "bmpsuite") ? dir.string() : "";
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

}  // namespace qx::testkit
