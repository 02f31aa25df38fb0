// The BMP Suite through libqxread: every image the suite's author says a
// complete reader must show decodes in RGBA8 to one of the renderings he
// accepts, and so do those a reader may refuse; and every file of g/, q/ and b/ opens described,
// reads in every format without harm, and the formats agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tests/host_support.h"
#include "tests/read_support.h"

namespace qx::readtest {
namespace {

using hosttest::AlphaRule;
using hosttest::match_rendering;
using hosttest::RgbaImage;
using hosttest::suite_file;

using hosttest::suite_rows;
using hosttest::SuiteRow;

class Renderings : public ::testing::TestWithParam<SuiteRow> {};

TEST_P(Renderings, Rgba8ShowsAnAcceptedRendering) {
  const SuiteRow& row = GetParam();
  SKIP_WITHOUT_CORPUS(row.file);
  ASSERT_TRUE(row.expect == "must" || row.expect == "may") << row.expect;
  // A complete reader shows a picture with a profile as the profile means it.
  ReadPlan plan;
  plan.band = 7;
  plan.start_flags = QXR_START_SRGB;
  const Decoded r = decode_path(suite_file(row.file), plan);
  ASSERT_EQ(r.open, QXR_OK) << status_name(r.open) << ": " << r.message;
  ASSERT_EQ(r.start, QXR_OK) << r.message;
  ASSERT_EQ(r.rows, r.info.height);
  EXPECT_EQ(r.last, r.info.status);
  const RgbaImage got{r.info.width, r.info.height, r.pixels};
  std::string nearest;
  for (const std::string& name : row.renderings) {
    RgbaImage want;
    ASSERT_EQ(hosttest::read_png_rgba(hosttest::read_bytes(suite_file(name)), want), "") << name;
    const hosttest::RenderingMatch match = match_rendering(got, want, AlphaRule::compared);
    if (match.first.empty()) return;
    nearest += "\n  " + name + ": " + std::to_string(match.differing) + " pixels differ, first " +
               match.first;
  }
  ADD_FAILURE() << row.file << " shows none of its accepted renderings:" << nearest;
}

INSTANTIATE_TEST_SUITE_P(Suite, Renderings, ::testing::ValuesIn(suite_rows()),
                         [](const auto& info) {
                           return hosttest::suite_test_name(info.param.file);
                         });

// An embedded profile: handed on with the stored colours, or applied.
TEST(SuiteProfiles, HandedOnOrApplied) {
  SKIP_WITHOUT_CORPUS(testkit::corpus_dir());
  for (const char* file : {"q/rgb24prof.bmp", "q/rgb24prof2.bmp"}) {
    SCOPED_TRACE(file);
    const std::string path = suite_file(file);
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_path(path.c_str(), nullptr, &raw), QXR_OK) << qxr_message(nullptr);
    DecoderPtr kept(raw);
    const qxr_info info = info_of(kept.get());
    ASSERT_NE(info.profile, nullptr);
    ASSERT_GT(info.profile_size, 0u);
    EXPECT_STREQ(info.colour_space_name, "an embedded ICC profile");
    EXPECT_STREQ(info.profile_note, "");
    const Decoded stored = read_all(kept.get(), {});
    ASSERT_TRUE(stored.ok()) << stored.message;
    EXPECT_EQ(stored.output.srgb, 0);
    ASSERT_EQ(stored.output.profile_size, info.profile_size) << "the colours are in the file's";
    EXPECT_EQ(std::memcmp(stored.output.profile, info.profile, info.profile_size), 0);

    ReadPlan plan;
    plan.start_flags = QXR_START_SRGB;
    const Decoded applied = decode_path(path, plan);
    ASSERT_TRUE(applied.ok()) << applied.message;
    EXPECT_EQ(applied.note, "");
    EXPECT_TRUE(applied.output.srgb == 1 || applied.output.profile != nullptr);
  }
}

// ---- Every file --------------------------------------------------------------

std::vector<std::string> suite_files() {
  std::vector<std::string> files;
  if (!testkit::corpus_dir().empty()) {
    for (const char* folder : {"g", "q", "b"}) {
      for (const auto& e : std::filesystem::directory_iterator(suite_file(folder))) {
        if (e.path().extension() == ".bmp") {
          files.push_back(std::string(folder) + "/" + e.path().filename().string());
        }
      }
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) files.emplace_back();
  return files;
}

class EveryFile : public ::testing::TestWithParam<std::string> {};

// Opened described, then read in every format, a few rows at a time.
TEST_P(EveryFile, OpensDescribedAndReadsInEveryFormat) {
  const std::string& file = GetParam();
  SKIP_WITHOUT_CORPUS(file);
  const std::string path = suite_file(file);
  qxr_options described = sized_options();
  described.flags = QXR_OPEN_DESCRIBE;

  qxr_decoder* plain = nullptr;
  const qxr_status open = qxr_open_path(path.c_str(), nullptr, &plain);
  const std::string open_message = qxr_message(nullptr);
  qxr_close(plain);

  std::vector<Decoded> decoded;
  for (const qxr_format format :
       {QXR_FORMAT_RGBA8, QXR_FORMAT_RGB8, QXR_FORMAT_RGBA16, QXR_FORMAT_INDEX8}) {
    SCOPED_TRACE(format);
    const size_t extra = format == QXR_FORMAT_RGBA16 ? 6 : 3;  // RGBA16: an even stride
    const Decoded r = decode_path(path, {format, 5, extra}, &described);
    ASSERT_EQ(r.open, QXR_OK) << "described, every readable file opens: " << r.message;
    const qxr_status status = r.info.status;
    EXPECT_TRUE(status == QXR_OK || status == QXR_DAMAGED || status == QXR_NOT_BITMAP ||
                status == QXR_REFUSED || status == QXR_TOO_LARGE)
        << status_name(status);
    EXPECT_EQ(r.reason == "", status == QXR_OK) << "reason: " << r.reason;
    // What the open without the flag answered.
    if (status == QXR_OK || status == QXR_DAMAGED) {
      EXPECT_EQ(open, QXR_OK) << open_message;
      EXPECT_GT(r.info.width, 0u);
      EXPECT_GT(r.info.height, 0u);
    } else {
      EXPECT_EQ(open, status) << open_message;
      EXPECT_NE(open_message, "");
      EXPECT_EQ(r.start, status) << "qxr_start answers the info's status";
      EXPECT_NE(r.message, "");
      return;
    }
    // The rows' own depth: an embedded image's header says 0.
    const uint16_t bits = r.info.has_dib_header ? r.info.dib_bit_count : r.info.bit_count;
    if (format == QXR_FORMAT_INDEX8 && bits > 8) {
      EXPECT_EQ(r.start, QXR_BAD_CALL);
      continue;
    }
    ASSERT_EQ(r.start, QXR_OK) << r.message;
    EXPECT_EQ(r.rows, r.info.height) << "every row is delivered";
    EXPECT_EQ(r.last, status) << r.message;
    decoded.push_back(r);
  }

  // The formats agree, pixel by pixel, with RGBA8.
  ASSERT_GE(decoded.size(), 3u);
  const std::vector<uint8_t>& rgba = decoded[0].pixels;
  const std::vector<uint8_t>& rgb = decoded[1].pixels;
  const std::vector<uint16_t> wide = as_u16(decoded[2].pixels);
  const size_t pixels = size_t{decoded[0].info.width} * decoded[0].info.height;
  ASSERT_EQ(rgba.size(), pixels * 4);
  ASSERT_EQ(rgb.size(), pixels * 3);
  ASSERT_EQ(wide.size(), pixels * 4);
  const bool skips = decoded[0].info.skipped_pixels != 0;
  for (size_t p = 0; p < pixels; ++p) {
    const uint8_t* a = &rgba[4 * p];
    const bool skipped = skips && a[3] == 0;
    if (!skipped) {
      ASSERT_EQ(std::memcmp(&rgb[3 * p], a, 3), 0) << "RGB8 against RGBA8, pixel " << p;
    }
    for (size_t c = 0; c < 4; ++c) {
      if (skipped && c < 3) continue;
      const int narrowed = (wide[4 * p + c] * 255 + 32767) / 65535;
      ASSERT_LE(std::abs(narrowed - a[c]), 1) << "RGBA16 against RGBA8, pixel " << p << " channel "
                                              << c << ": " << wide[4 * p + c] << " and " << +a[c];
    }
    if (decoded.size() == 4) {
      const uint8_t index = decoded[3].pixels[p];
      ASSERT_LT(index, decoded[3].output.palette_entries);
      if (!skipped) {
        ASSERT_EQ(std::memcmp(decoded[3].output.palette[index], a, 3), 0)
            << "INDEX8 through the palette against RGBA8, pixel " << p;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Suite, EveryFile, ::testing::ValuesIn(suite_files()),
                         [](const auto& info) { return hosttest::suite_test_name(info.param); });

// The bytes of every suite file in memory, cut at a few places: opened
// described and read, without harm, in RGBA8.
TEST_P(EveryFile, CutShortReadsWithoutHarm) {
  const std::string& file = GetParam();
  SKIP_WITHOUT_CORPUS(file);
  const Bytes whole = hosttest::read_bytes(suite_file(file));
  qxr_options described = sized_options();
  described.flags = QXR_OPEN_DESCRIBE;
  for (const size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{14}, size_t{20}, size_t{54},
                              whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE("the first " + std::to_string(length) + " bytes");
    const Decoded r = decode_memory(cut(whole, length), {QXR_FORMAT_RGBA8, 9}, &described);
    ASSERT_EQ(r.open, QXR_OK) << r.message;
    if (r.start == QXR_OK) {
      EXPECT_EQ(r.rows, r.info.height);
      EXPECT_EQ(r.last, r.info.status);
    } else {
      EXPECT_EQ(r.start, r.info.status);
      EXPECT_NE(r.reason, "");
    }
  }
}

}  // namespace
}  // namespace qx::readtest
