// Every allocation on a host's road through the module fails in turn: the
// record and the name block in init_image, the DIB header block, and the
// working row blocks of set_row and of a part-row read. Each run must answer
// the documented status and last_error at the step that met the failure,
// go on normally everywhere else, and leave no block or file behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness/host.h"
#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"

namespace {

using namespace qx::testkit;
using qx::fuzz::Census;
using qx::fuzz::error_code;
using qx::fuzz::free_dib_head;
using qx::fuzz::host_open;

struct Outcome {
  std::string step;
  uint16_t status;
  uint16_t error;  // last_error after the step
};

struct Kind {
  const char* name;
  uint16_t bit_count;
  uint32_t compression;
  // The road's steps that allocate, in order, and how each fails.
  std::vector<Outcome> failures;
};

constexpr int32_t kWidth = 12;
constexpr int32_t kHeight = 5;

Bytes bitmap(const Kind& kind) {
  const Picture picture = make_picture(kWidth, kHeight, 1u << kind.bit_count, 5, false);
  BmpRecipe layout;
  layout.width = kWidth;
  layout.height = kHeight;
  layout.bit_count = kind.bit_count;
  layout.compression = kind.compression;
  layout.palette = make_palette(1u << kind.bit_count, 4);
  layout.pixels = kind.compression == 1   ? encode_rle8(picture)
                  : kind.compression == 2 ? encode_rle4(picture)
                                          : pack_rows(picture, kind.bit_count);
  return build_bmp(layout);
}

class AllocSweep : public testing::TestWithParam<Kind> {};

// The whole road with the n-th allocation failing (0: none fails). Answers
// every step whose status is not ST_OK.
std::vector<Outcome> run_road(const EntryPoints& qx, const std::string& path, uint32_t n,
                              uint16_t row_length) {
  std::vector<Outcome> failed;
  auto note = [&](const char* step, uint16_t status) {
    if (status != ST_OK) failed.push_back({step, status, error_code(qx.instance, qx.error_string)});
    return status;
  };
  const int16_t file = host_open(path);
  EXPECT_GT(file, 0);
  QxTestFailAlloc(n);
  uint16_t image = 0xBEEF;
  if (note("init_image", qx.init_image(path.c_str(), &image, file, 0, 0)) != ST_OK) {
    QxTestFailAlloc(0);
    // No image: the handle written, if any, names nothing the module knows.
    EXPECT_NE(image, 0xBEEF);
    if (image != 0) {
      EXPECT_EQ(qx.close_image(image), ST_BAD_HANDLE);
    }
    return failed;
  }
  DibHeadInfo info{};
  info.host_data = 77;
  const DibHeadInfo untouched = info;
  if (note("buildDIBhead", qx.build_dib_head(image, &info)) != ST_OK) {
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0) << "a failed buildDIBhead wrote";
  }
  free_dib_head(info);
  note("set_row", qx.set_row(image, 1));

  std::vector<uint8_t> dest(2 * row_length, 0x5A);
  ProgressRecord progress{};
  progress.pending = 3;
  if (note("read_rows (part rows)",
           qx.read_rows(image, dest.data(), 2, row_length - 2, 1, &progress)) != ST_OK) {
    EXPECT_EQ(dest, std::vector<uint8_t>(dest.size(), 0x5A)) << "a failed read wrote rows";
    EXPECT_EQ(int32_t{progress.pending}, 3) << "a failed read counted progress";
  }
  note("read_rows (whole rows)", qx.read_rows(image, dest.data(), 2, row_length, 0, &progress));
  QxTestFailAlloc(0);
  note("close_image", qx.close_image(image));
  return failed;
}

TEST_P(AllocSweep, EachAllocationFailsAsDocumentedAndLeavesNothing) {
  const EntryPoints& qx = module_entry_points();
  ASSERT_NE(qx.instance, 0);
  const Kind& kind = GetParam();
  TempPath file(kind.name);
  ASSERT_TRUE(write_file(file.path, bitmap(kind)));

  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    const Census before;
    const std::vector<Outcome> failed =
        run_road(qx, file.path, n, static_cast<uint16_t>(row_length(kWidth, kind.bit_count)));
    EXPECT_EQ(Census(), before) << "blocks or files left behind";
    if (n > kind.failures.size()) {
      EXPECT_TRUE(failed.empty()) << "the road allocates more than expected: " << failed[0].step;
      break;
    }
    const Outcome& want = kind.failures[n - 1];
    ASSERT_EQ(failed.size(), 1u) << "exactly the step that met the failure fails";
    EXPECT_EQ(failed[0].step, want.step);
    EXPECT_EQ(failed[0].status, want.status);
    EXPECT_EQ(failed[0].error, want.error);
  }
}

const Outcome kRecord{"init_image", ST_NO_MEMORY, ERR_MEMORY};  // the record block
const Outcome kName{"init_image", ST_NO_MEMORY, ERR_MEMORY};    // the name block
const Outcome kDib{"buildDIBhead", ST_NO_MEMORY, ERR_MEMORY};
const Outcome kSkipRows{"set_row", ST_BAD_HANDLE, ERR_HANDLE};
const Outcome kPartRows{"read_rows (part rows)", ST_BAD_HANDLE, ERR_HANDLE};

INSTANTIATE_TEST_SUITE_P(
    Images, AllocSweep,
    testing::Values(Kind{"rle8", 8, 1, {kRecord, kName, kDib, kSkipRows, kPartRows}},
                    Kind{"rle4", 4, 2, {kRecord, kName, kDib, kSkipRows, kPartRows}},
                    Kind{"pal8", 8, 0, {kRecord, kName, kDib}}),
    [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
