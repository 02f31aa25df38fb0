// What the fuzzers found, one row each: the bitmap and the host's calls
// that once broke a promise, replayed through the module driver (its checks
// are the fuzzer's) against the loaded module; the views and calls that
// did, replayed through the view driver; and the bitmaps and calls of
// libqxread's C interface, replayed through the read driver; the Huffman
// 1D streams, through the Huffman driver.
#include <gtest/gtest.h>
#include <qx2bmp/read.h>

#include <string>

#include "fuzz/harness/host.h"
#include "fuzz/harness/huffman_driver.h"
#include "fuzz/harness/module_driver.h"
#include "fuzz/harness/read_driver.h"
#include "fuzz/harness/view_driver.h"
#include "testkit/bmp_writer.h"
#include "testkit/entry_points.h"
#include "testkit/files.h"
#include "testkit/huffman_writer.h"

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

struct ViewFinding {
  const char* name;
  Bytes input;
};

// A view of 2^63 - 1 bytes, which a file piece may claim: a seek from its
// end by a positive offset passed INT64_MAX in the platform's sum, which
// UBSan reports; such a seek must lose the place like any past INT32_MAX.
ViewFinding seek_past_the_largest_view() {
  Bytes ops;
  for (const int32_t offset : {1, INT32_MAX}) {
    qx::fuzz::put_op(ops, 0, qx::fuzz::kSeekEnd);
    qx::fuzz::put_number(ops, static_cast<uint32_t>(offset));
  }
  qx::fuzz::put_op(ops, 0, qx::fuzz::kReadTiny);
  ops.push_back(10);
  return {"seek_past_the_largest_view",
          qx::fuzz::view_input(200, 100, {{1, qx::fuzz::kFileB, 0, INT64_MAX, 0, 0}}, ops)};
}

// Held bytes, then a piece of a file whose reads fail: a small read at the
// piece's first byte, below the read before, filled its window backwards
// from 0, which ended at that byte for the failure, and answered 0 as at
// an end; it must answer -1.
ViewFinding backward_fill_ending_at_a_failing_byte() {
  Bytes ops;
  qx::fuzz::put_op(ops, 0, qx::fuzz::kSeekStart);
  qx::fuzz::put_number(ops, 5000);
  qx::fuzz::put_op(ops, 0, qx::fuzz::kReadTiny);
  ops.push_back(4);
  qx::fuzz::put_op(ops, 0, qx::fuzz::kSeekPiece, 5);  // to piece 1, then a read of 1024
  ops.push_back(1);
  ops.push_back(0);
  return {"backward_fill_ending_at_a_failing_byte",
          qx::fuzz::view_input(20000, 100,
                               {{0, qx::fuzz::kFileA, 0, 100, 0, 0},
                                {1, qx::fuzz::kFailingFile, 0, 4000, 0, 0},
                                {1, qx::fuzz::kFileA, 0, 20000, 0, 0}},
                               ops)};
}

class ViewFindings : public testing::TestWithParam<ViewFinding (*)()> {};

TEST_P(ViewFindings, KeepEveryPromise) {
  const ViewFinding finding = GetParam()();
  TempPath scratch("view-finding");
  EXPECT_EQ(qx::fuzz::run_view_input(scratch.path, finding.input.data(), finding.input.size()), "")
      << finding.name;
}

INSTANTIATE_TEST_SUITE_P(Views, ViewFindings,
                         testing::Values(seek_past_the_largest_view,
                                         backward_fill_ending_at_a_failing_byte),
                         [](const testing::TestParamInfo<ViewFinding (*)()>& info) {
                           return std::string(info.param().name);
                         });

struct ReadFinding {
  const char* name;
  Bytes file;
  qx::fuzz::ReadPlan plan;
};

// qxr_start with a format that is none (4), as a C caller may pass: the
// library loaded it as C++'s qxr_format, whose values are 0 to 3 only:
// undefined behaviour, which UBSan reports, and which lets a compiler drop
// the "no such format" check. Its bytes are read as an int now.
ReadFinding start_with_no_such_format() {
  BmpRecipe s;
  s.width = 2;
  s.height = 2;
  s.palette = make_palette(256, 4);
  s.pixels = Bytes(8, 1);
  qx::fuzz::ReadPlan plan;
  plan.start = qx::fuzz::kStartBadFormat;  // the format 4 first
  return {"start_with_no_such_format", build_bmp(s), plan};
}

// RGBA16 rows at an odd address, which the header does not forbid: the
// channels were stored through a misaligned uint16_t pointer, undefined
// behaviour that UBSan reports. An odd row is made aligned and copied now.
ReadFinding rgba16_rows_at_an_odd_address() {
  BmpRecipe s;
  s.width = 3;
  s.height = 2;
  s.palette = make_palette(256, 4);
  s.pixels = Bytes(8, 7);
  qx::fuzz::ReadPlan plan;
  plan.format = QXR_FORMAT_RGBA16;
  plan.layout = 8 | 1;  // the buffer a byte off, a byte of slack
  return {"rgba16_rows_at_an_odd_address", build_bmp(s), plan};
}

// A red mask of two bits 31 apart, which is no one run of bits: the
// scaling table of a channel was made for masks of up to 12 bits set, as
// long as the mask spans, here 2^31 entries, and qxr_open made it for
// every such file while describing it, before the refusal. The table is
// kept for masks that span up to 12 bits now.
ReadFinding sparse_mask_scaling_table() {
  BmpRecipe s;
  s.header_size = 56;
  s.width = 2;
  s.height = 2;
  s.bit_count = 16;
  s.compression = 3;
  s.header_tail = le32({0x80000001u, 0x07E0, 0x001F, 0});
  s.pixels = Bytes(8, 0x55);
  qx::fuzz::ReadPlan plan;
  plan.describe = true;
  return {"sparse_mask_scaling_table", build_bmp(s), plan};
}

class ReadFindings : public testing::TestWithParam<ReadFinding (*)()> {};

TEST_P(ReadFindings, KeepEveryPromise) {
  const ReadFinding finding = GetParam()();
  const Bytes input = join_input(finding.file, finding.plan.bytes());
  EXPECT_EQ(qx::fuzz::run_read_input(input.data(), input.size()), "") << finding.name;
}

INSTANTIATE_TEST_SUITE_P(Read, ReadFindings,
                         testing::Values(start_with_no_such_format, rgba16_rows_at_an_odd_address,
                                         sparse_mask_scaling_table),
                         [](const testing::TestParamInfo<ReadFinding (*)()>& info) {
                           return std::string(info.param().name);
                         });

// Huffman 1D data whose last 8 bytes hold 63 fill zeros and the one of an
// end of line, met with 8 bits held: the decoder filled its 64-bit word to
// the brim and skipped all 64 bits in one shift, which UBSan reports.
TEST(HuffmanFindings, FillZerosInTheLast64BitsKeepEveryPromise) {
  HuffmanStream s = huffman_stream(19);
  huffman_end_of_line(s, 31);
  huffman_run(s, 0, 11);
  huffman_end_of_line(s, 52);
  Bytes input{19 - 1, 0, 4 - 1, 0};  // the driver's header: width, rows, colours
  input.insert(input.end(), s.bytes.begin(), s.bytes.end());
  EXPECT_EQ(qx::fuzz::run_huffman_input(input.data(), input.size()), "");
}

}  // namespace
