// The fuzz targets' committed corpus and every finding, replayed through the
// fuzzers' own drivers against the loaded module, the platform and
// libqxread (its Huffman 1D decoder alone too), so that the normal and the
// sanitizer runs check them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness/host.h"
#include "fuzz/harness/huffman_driver.h"
#include "fuzz/harness/module_driver.h"
#include "fuzz/harness/read_driver.h"
#include "fuzz/harness/rle_driver.h"
#include "fuzz/harness/view_driver.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

namespace {

namespace fs = std::filesystem;
using qx::fuzz::Bytes;

Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> corpus(const char* target) {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(QX2BMP_FUZZ_CORPUS) / target;
  if (fs::is_directory(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzCorpus, ModuleInputsKeepEveryPromise) {
  const qx::testkit::EntryPoints& qx = qx::testkit::module_entry_points();
  ASSERT_NE(qx.instance, 0);
  const qx::fuzz::ModuleApi api = qx::fuzz::module_api(qx);
  const std::vector<fs::path> files = corpus("module");
  ASSERT_FALSE(files.empty()) << "no committed corpus in " << QX2BMP_FUZZ_CORPUS;
  qx::testkit::TempPath scratch("replay-module");
  for (const fs::path& file : files) {
    const Bytes input = read_bytes(file);
    EXPECT_EQ(qx::fuzz::run_module_input(api, scratch.path, input.data(), input.size()), "")
        << file.filename();
  }
}

TEST(FuzzCorpus, RleInputsDecodeLikeTheReference) {
  const std::vector<fs::path> files = corpus("rle");
  ASSERT_FALSE(files.empty()) << "no committed corpus in " << QX2BMP_FUZZ_CORPUS;
  qx::testkit::TempPath scratch("replay-rle");
  for (const fs::path& file : files) {
    const Bytes input = read_bytes(file);
    EXPECT_EQ(qx::fuzz::run_rle_input(scratch.path, input.data(), input.size()), "")
        << file.filename();
  }
}

TEST(FuzzCorpus, ViewInputsReadLikeTheModel) {
  const std::vector<fs::path> files = corpus("view");
  ASSERT_FALSE(files.empty()) << "no committed corpus in " << QX2BMP_FUZZ_CORPUS;
  qx::testkit::TempPath scratch("replay-view");
  for (const fs::path& file : files) {
    const Bytes input = read_bytes(file);
    EXPECT_EQ(qx::fuzz::run_view_input(scratch.path, input.data(), input.size()), "")
        << file.filename();
  }
}

TEST(FuzzCorpus, ReadInputsKeepEveryPromise) {
  const std::vector<fs::path> files = corpus("read");
  ASSERT_FALSE(files.empty()) << "no committed corpus in " << QX2BMP_FUZZ_CORPUS;
  for (const fs::path& file : files) {
    const Bytes input = read_bytes(file);
    EXPECT_EQ(qx::fuzz::run_read_input(input.data(), input.size()), "") << file.filename();
  }
}

TEST(FuzzCorpus, HuffmanInputsDecodeLikeTheModel) {
  const std::vector<fs::path> files = corpus("huffman");
  ASSERT_FALSE(files.empty()) << "no committed corpus in " << QX2BMP_FUZZ_CORPUS;
  for (const fs::path& file : files) {
    const Bytes input = read_bytes(file);
    EXPECT_EQ(qx::fuzz::run_huffman_input(input.data(), input.size()), "") << file.filename();
  }
}

}  // namespace
