// qxhost where the headers do not say where the pixels are, or say what
// cannot be: a pixel data offset repaired (a warning, exit 0), packed
// DIBs (by a .dib name or --packed), masks that describe no pixel
// (refused). convert, info and check agree on each.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/host_fixtures.h"
#include "tests/repair_fixtures.h"

namespace qx::hosttest {
namespace {

using namespace qx::repairs;

// The picture as PAM on standard output, or nothing where it fails.
RunResult pam_of(const std::string& in, const std::vector<std::string>& extra = {},
                 const RunOptions& options = {}) {
  std::vector<std::string> args{"convert", in, "-", "--format", "pam"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_qxhost(args, options);
}

// The first line of what qxhost printed, as JSON; null where it is none.
nlohmann::json json_of(const RunResult& r) {
  nlohmann::json j = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j.is_discarded() ? nlohmann::json() : j;
}

std::vector<std::string> sorted_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Pixel data offsets -------------------------------------------------------

class OffsetRepairs : public ::testing::TestWithParam<OffsetCase> {};

// convert warns and converts what the right offset shows; info and check
// tell the repair, check's verdict ok.
TEST_P(OffsetRepairs, ConvertWarnsInfoAndCheckTell) {
  const OffsetCase& c = GetParam();
  ScratchDir dir;
  BmpRecipe bad = c.good;
  bad.off_bits = c.off_bits;
  const std::string in = dir.file("bad.bmp"), good = dir.file("good.bmp");
  ASSERT_TRUE(write_bytes(in, testkit::build_bmp(bad)));
  ASSERT_TRUE(write_bytes(good, testkit::build_bmp(c.good)));

  const RunResult want = pam_of(good);
  ASSERT_EQ(want.exit_code, 0) << describe(want);
  const RunResult got = pam_of(in);
  EXPECT_EQ(got.exit_code, 0) << describe(got);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, "qxhost: " + in + ": warning: " + c.repair + "\n");
  EXPECT_EQ(want.err, "");
  EXPECT_EQ(pam_of(in, {"--quiet"}).err, "");

  const RunResult text = run_qxhost({"info", in});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("\n  repair:          " + std::string(c.repair) + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  convert:         yes"), std::string::npos) << text.out;
  const nlohmann::json info = json_of(run_qxhost({"info", "--json", in}));
  EXPECT_EQ(info["repair"], c.repair);
  EXPECT_EQ(info["bf_off_bits"], c.off_bits);
  EXPECT_EQ(info["convertible"], true);
  EXPECT_TRUE(json_of(run_qxhost({"info", "--json", good}))["repair"].is_null());

  const RunResult check = run_qxhost({"check", in});
  EXPECT_EQ(check.exit_code, 0) << describe(check);
  EXPECT_EQ(check.out.rfind("ok ", 0), 0u) << check.out;
  EXPECT_NE(check.out.find(in + "  (" + c.repair + ")"), std::string::npos) << check.out;
  const nlohmann::json line = json_of(run_qxhost({"check", "--json", in}));
  EXPECT_EQ(line["verdict"], "ok");
  EXPECT_TRUE(line["reason"].is_null());
  EXPECT_EQ(line["notes"], nlohmann::json::array({c.repair}));
}

INSTANTIATE_TEST_SUITE_P(Host, OffsetRepairs, ::testing::ValuesIn(offset_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A repair that leaves too few bytes: truncated, as convert and check say
// of any file cut short, the repair told as well.
TEST(OffsetRepairs, TooFewBytesLeftIsTruncated) {
  ScratchDir dir;
  BmpRecipe r = offset_cases()[0].good;
  r.off_bits = 10;
  Bytes bmp = testkit::build_bmp(r);
  bmp.resize(bmp.size() - 5);
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, bmp));
  const RunResult strict = pam_of(in);
  EXPECT_EQ(strict.exit_code, 1) << describe(strict);
  EXPECT_NE(strict.err.find("truncated: the pixel data needs 24 bytes from byte 54"),
            std::string::npos)
      << strict.err;
  const RunResult partial = pam_of(in, {"--partial"});
  EXPECT_EQ(partial.exit_code, 0) << describe(partial);
  EXPECT_NE(partial.err.find("warning: the pixel data offset 10 lies inside the headers"),
            std::string::npos)
      << partial.err;
  const nlohmann::json check = json_of(run_qxhost({"check", "--json", in}));
  EXPECT_EQ(check["verdict"], "damaged");
  EXPECT_EQ(check["notes"], nlohmann::json::array({offset_cases()[0].repair}));
}

// The suite's files that bfOffBits cuts short or leaves a gap in are read
// from their offsets, as ever.
TEST(OffsetRepairs, SuiteFilesAreNotRepaired) {
  SKIP_WITHOUT_CORPUS(testkit::corpus_dir());
  for (const char* file : {"q/pal8os2sp.bmp", "b/badpalettesize.bmp", "q/pal8offs.bmp"}) {
    SCOPED_TRACE(file);
    const std::string path = suite_file(file);
    const nlohmann::json info = json_of(run_qxhost({"info", "--json", path}));
    EXPECT_TRUE(info["repair"].is_null());
    EXPECT_EQ(info["pixel_data"]["start"], info["bf_off_bits"]);
    EXPECT_EQ(pam_of(path, {"--partial"}).err.find("warning: the pixel data offset"),
              std::string::npos);
  }
}

// ---- Packed DIBs ----------------------------------------------------------------

class PackedDibs : public ::testing::TestWithParam<PackedCase> {};

// By a .dib name in any case, or --packed (standard input too), a packed
// DIB converts to the pixels of the same bitmap with its file header; a
// .bmp name without --packed is no bitmap.
TEST_P(PackedDibs, ReadByNameOrWhenAsked) {
  const PackedCase& c = GetParam();
  ScratchDir dir;
  const Bytes dib = testkit::build_packed_dib(c.recipe);
  const std::string bmp = dir.file("whole.bmp");
  ASSERT_TRUE(write_bytes(bmp, testkit::build_bmp(c.recipe)));
  const RunResult want = pam_of(bmp);
  ASSERT_EQ(want.exit_code, 0) << describe(want);
  for (const char* name : {"a.dib", "B.DIB", "c.Dib"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(write_bytes(dir.file(name), dib));
    const RunResult got = pam_of(dir.file(name));
    EXPECT_EQ(got.exit_code, 0) << describe(got);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, "");
  }
  const std::string named_bmp = dir.file("packed.bmp");
  ASSERT_TRUE(write_bytes(named_bmp, dib));
  const RunResult asked = pam_of(named_bmp, {"--packed"});
  EXPECT_EQ(asked.exit_code, 0) << describe(asked);
  EXPECT_EQ(asked.out, want.out);
  RunOptions from_stdin;
  from_stdin.stdin_bytes = dib;
  const RunResult piped = pam_of("-", {"--packed"}, from_stdin);
  EXPECT_EQ(piped.exit_code, 0) << describe(piped);
  EXPECT_EQ(piped.out, want.out);

  const RunResult plain = pam_of(named_bmp);
  EXPECT_EQ(plain.exit_code, 2);
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find(": not a BMP file: it begins with the bytes "), std::string::npos)
      << plain.err;
  const RunResult piped_plain = pam_of("-", {}, from_stdin);
  EXPECT_EQ(piped_plain.exit_code, 2) << describe(piped_plain);

  // A file with its file header is read by it, asked or not.
  EXPECT_EQ(pam_of(bmp, {"--packed"}).out, want.out);
}

INSTANTIATE_TEST_SUITE_P(Host, PackedDibs, ::testing::ValuesIn(packed_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// info and check say what a packed DIB is, where the file header would be
// described.
TEST(PackedDibs, InfoAndCheckSayPackedDib) {
  ScratchDir dir;
  const BmpRecipe r = stated_table();
  const std::string in = dir.file("clip.dib"), bmp = dir.file("clip.bmp");
  ASSERT_TRUE(write_bytes(in, testkit::build_packed_dib(r)));
  ASSERT_TRUE(write_bytes(bmp, testkit::build_packed_dib(r)));

  const RunResult text = run_qxhost({"info", in});
  EXPECT_EQ(text.exit_code, 0) << describe(text);
  EXPECT_NE(text.out.find("  signature:       no: packed DIB (no file header)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  pixel data:      from byte 104, complete"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  convert:         yes"), std::string::npos);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", "--json", in},
        std::vector<std::string>{"info", "--json", "--packed", bmp}}) {
    const nlohmann::json j = json_of(run_qxhost(args));
    EXPECT_EQ(j["signature"], false);
    EXPECT_EQ(j["packed"], true);
    EXPECT_TRUE(j["bf_off_bits"].is_null());
    EXPECT_EQ(j["info_header_size"], 40);
    EXPECT_EQ(j["header_kind"], "BITMAPINFOHEADER");
    EXPECT_EQ(j["pixel_data"]["start"], 40 + 64);
    EXPECT_EQ(j["convertible"], true);
  }
  const nlohmann::json plain = json_of(run_qxhost({"info", "--json", bmp}));
  EXPECT_EQ(plain["packed"], false);
  EXPECT_EQ(plain["convertible"], false);
  const nlohmann::json noted = json_of(run_qxhost({"check", "--json", in}));
  EXPECT_EQ(noted["notes"], nlohmann::json::array({"packed DIB (no file header)"}));
  EXPECT_EQ(noted["header"], "BITMAPINFOHEADER");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", in},
        std::vector<std::string>{"check", "--packed", bmp}}) {
    const RunResult check = run_qxhost(args);
    EXPECT_EQ(check.exit_code, 0) << describe(check);
    EXPECT_EQ(check.out.rfind("ok         v1 ", 0), 0u) << check.out;
    EXPECT_NE(check.out.find("  (packed DIB (no file header))"), std::string::npos) << check.out;
  }
  const RunResult unasked = run_qxhost({"check", bmp});
  EXPECT_EQ(unasked.exit_code, 1);
  EXPECT_EQ(unasked.out.rfind("not-bitmap ", 0), 0u) << unasked.out;
}

// In a folder, a .dib file is read packed and any other file by its "BM":
// a file that begins as a packed DIB does but is named otherwise is no
// bitmap, and converts to nothing.
TEST(PackedDibs, AFolderTellsByName) {
  ScratchDir dir;
  const BmpRecipe r = stated_table();
  std::filesystem::create_directory(dir.file("in"));
  ASSERT_TRUE(write_bytes(dir.file("in/a.dib"), testkit::build_packed_dib(r)));
  ASSERT_TRUE(write_bytes(dir.file("in/b.bin"), testkit::build_packed_dib(r)));
  ASSERT_TRUE(write_bytes(dir.file("in/c.bmp"), testkit::build_bmp(r)));
  const RunResult check = run_qxhost({"check", "--json", "--all", dir.file("in")});
  EXPECT_EQ(check.exit_code, 0) << describe(check);
  std::map<std::string, std::string> verdicts;
  for (size_t at = 0; at < check.out.size();) {
    const size_t end = check.out.find('\n', at);
    const auto j = nlohmann::json::parse(check.out.substr(at, end - at));
    if (j.contains("path")) verdicts[j["path"]] = j["verdict"];
    at = end == std::string::npos ? check.out.size() : end + 1;
  }
  EXPECT_EQ(verdicts, (std::map<std::string, std::string>{
                          {"a.dib", "ok"}, {"b.bin", "not-bitmap"}, {"c.bmp", "ok"}}));
  const RunResult batch =
      run_qxhost({"convert", "--quiet", "--out-dir", dir.file("out"), dir.file("in")});
  EXPECT_EQ(batch.exit_code, 0) << describe(batch);
  EXPECT_EQ(sorted_entries(dir.file("out")), (std::vector<std::string>{"a.png", "c.png"}));
  EXPECT_EQ(read_bytes(dir.file("out/a.png")), read_bytes(dir.file("out/c.png")));
  // Asked, every file that begins as one is taken for one.
  const RunResult asked = run_qxhost(
      {"convert", "--quiet", "--packed", "--out-dir", dir.file("asked"), dir.file("in")});
  EXPECT_EQ(asked.exit_code, 0) << describe(asked);
  EXPECT_EQ(sorted_entries(dir.file("asked")),
            (std::vector<std::string>{"a.png", "b.png", "c.png"}));
}

// ---- Masks ------------------------------------------------------------------------

class ImpossibleMasks : public ::testing::TestWithParam<MaskCase> {};

// Refused by convert (exit 2, no output) and by check, with the reason;
// info describes the file and says it would be refused.
TEST_P(ImpossibleMasks, AreRefusedWithTheReason) {
  const MaskCase& c = GetParam();
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, testkit::build_bmp(c.recipe)));
  const RunResult convert = run_qxhost({"convert", in, dir.file("out.png")});
  EXPECT_EQ(convert.exit_code, 2) << describe(convert);
  EXPECT_EQ(convert.err, "qxhost: " + in + ": " + c.reason + "\n");
  EXPECT_EQ(sorted_entries(dir.path), std::vector<std::string>{"in.bmp"});
  const nlohmann::json check = json_of(run_qxhost({"check", "--json", in}));
  EXPECT_EQ(check["verdict"], "refused");
  EXPECT_EQ(check["reason"], c.reason);
  const nlohmann::json info = json_of(run_qxhost({"info", "--json", in}));
  EXPECT_EQ(info["convertible"], false);
  EXPECT_EQ(info["refusal"], c.reason);
}

INSTANTIATE_TEST_SUITE_P(Host, ImpossibleMasks, ::testing::ValuesIn(mask_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class PossibleMasks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(PossibleMasks, Convert) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, testkit::build_bmp(GetParam().recipe)));
  const RunResult convert = pam_of(in);
  EXPECT_EQ(convert.exit_code, 0) << describe(convert);
  EXPECT_EQ(json_of(run_qxhost({"check", "--json", in}))["verdict"], "ok");
}

INSTANTIATE_TEST_SUITE_P(Host, PossibleMasks, ::testing::ValuesIn(fine_mask_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx::hosttest
