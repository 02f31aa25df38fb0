// Files of the tests, the benchmarks and the fuzz seeds: scratch files and
// folders, which go when their objects do, and the corpus.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qx::testkit {

// A unique path in the process's scratch folder; the file is removed with
// the object, and the folder when the process ends.
struct TempPath {
  std::string path;
  explicit TempPath(const std::string& stem);
  ~TempPath();
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
};

// A fresh folder of its own, removed with everything in it.
struct ScratchDir {
  std::string path;
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
  // Names of the entries in the folder.
  std::vector<std::string> entries() const;
};

// The corpus folder, or "" when it is absent.
std::string corpus_dir();

// How many descriptors the process holds (with the one that counts them):
// for seeing that nothing is left open.
size_t open_descriptors();

}  // namespace qx::testkit
