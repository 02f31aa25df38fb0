// What the fuzzers found, one row each: the bitmap and the host's calls
// that once broke a promise, replayed through the module driver (its checks
// are the fuzzer's) against the loaded module.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/harness/host.h"
#include "fuzz/harness/module_driver.h"
#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

namespace {

using namespace qx::testkit;
using qx::fuzz::join_input;
using qx::fuzz::Script;

struct Finding {
  const char* name;
  Bytes file;
  Script script;
};

std::string replay(const Finding& finding) {
  const EntryPoints& qx = module_entry_points();
  const qx::fuzz::ModuleApi api = qx::fuzz::module_api(qx);
  const Bytes input = join_input(finding.file, finding.script.bytes());
  TempPath scratch("finding");
  return qx::fuzz::run_module_input(api, scratch.path, input.data(), input.size());
}

// An RLE4 image 0 pixels wide, read into no destination with 0 bytes a row,
// which the host may do: the rows are decoded "into" a null row pointer,
// and an absolute run handed memcpy that null pointer with a count of 0:
// undefined behaviour, which clang's UBSan reports (the fuzz run replays
// the same input from the corpus; gcc's does not see it).
Finding null_row_rle4_absolute_run() {
  BmpRecipe layout;
  layout.width = 0;
  layout.height = 2;
  layout.bit_count = 4;
  layout.compression = 2;
  layout.palette = make_palette(16, 4);
  layout.pixels = {0x00, 0x03, 0x12, 0x30, 0x00, 0x00, 0x00, 0x04, 0x12, 0x34, 0x00, 0x01};
  return {"null_row_rle4_absolute_run", build_bmp(layout),
          Script().build().set_row(0).read(2, 0, 0, qx::fuzz::kReadNullDest)};
}

class FuzzFindings : public testing::TestWithParam<Finding (*)()> {};

TEST_P(FuzzFindings, KeepEveryPromise) {
  ASSERT_NE(module_entry_points().instance, 0);
  const Finding finding = GetParam()();
  EXPECT_EQ(replay(finding), "") << finding.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FuzzFindings, testing::Values(null_row_rle4_absolute_run),
                         [](const testing::TestParamInfo<Finding (*)()>& info) {
                           return std::string(info.param().name);
                         });

}  // namespace
