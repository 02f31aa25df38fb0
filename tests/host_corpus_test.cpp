// qxhost on the BMP Suite: every image with a reference converts to the
// reference's pixels, every other one converts or is turned down with a
// message and no output, and info agrees with the manifest.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "tests/host_support.h"

namespace qx::hosttest {
namespace {

struct ManifestRow {
  std::string file;
  TableRow fields;
};

// The manifest's rows, or one placeholder row when the corpus is absent, so
// that the tests can say so.
std::vector<ManifestRow> manifest_rows(bool with_reference) {
  std::vector<ManifestRow> rows;
  for (TableRow& fields : read_suite_table("MANIFEST.tsv")) {
    if (!fields["reference_png"].empty() == with_reference)
      rows.push_back({fields["file"], std::move(fields)});
  }
  if (rows.empty()) rows.push_back({"", {}});
  return rows;
}

std::string name_of(const ManifestRow& row) { return suite_test_name(row.file); }

void PrintTo(const ManifestRow& row, std::ostream* os) { *os << row.file; }

class Referenced : public ::testing::TestWithParam<ManifestRow> {};

TEST_P(Referenced, ConvertsToTheReferencesPixels) {
  const ManifestRow& row = GetParam();
  SKIP_WITHOUT_CORPUS(row.file);
  ScratchDir dir;
  const RunResult r = run_qxhost({"convert", suite_file(row.file), dir.file("out.png"), "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  RgbImage got, want;
  ASSERT_EQ(read_png(read_bytes(dir.file("out.png")), got), "");
  ASSERT_EQ(read_png(read_bytes(suite_file(row.fields.at("reference_png"))), want), "");
  EXPECT_EQ(first_difference(got, want), "");
}

INSTANTIATE_TEST_SUITE_P(Corpus, Referenced, ::testing::ValuesIn(manifest_rows(true)),
                         [](const auto& info) { return name_of(info.param); });

class Unreferenced : public ::testing::TestWithParam<ManifestRow> {};

TEST_P(Unreferenced, ConvertsOrIsTurnedDownCleanly) {
  const ManifestRow& row = GetParam();
  SKIP_WITHOUT_CORPUS(row.file);
  ScratchDir dir;
  const std::string in = suite_file(row.file);
  const RunResult r = run_qxhost({"convert", in, dir.file("out.png"), "--quiet"});
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.signal, 0) << describe(r);
  if (r.exit_code == 0) {
    RgbImage image;
    ASSERT_EQ(read_png(read_bytes(dir.file("out.png")), image), "");
    // The manifest gives no geometry for headers shorter than 40 bytes.
    if (!row.fields.at("width").empty()) {
      EXPECT_EQ(std::to_string(image.width), row.fields.at("width"));
      // A top-down picture is as high as its height's magnitude.
      EXPECT_EQ(image.height, std::abs(std::stol(row.fields.at("height"))));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.png"});
  } else {
    EXPECT_TRUE(r.exit_code == 1 || r.exit_code == 2) << describe(r);
    // One line naming the file and the reason.
    EXPECT_EQ(r.err.rfind("qxhost: " + in + ": ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), in.size() + 12) << r.err;
    EXPECT_TRUE(dir.entries().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Unreferenced, ::testing::ValuesIn(manifest_rows(false)),
                         [](const auto& info) { return name_of(info.param); });

std::vector<ManifestRow> all_rows() {
  std::vector<ManifestRow> rows = manifest_rows(true);
  if (rows.front().file.empty()) return rows;
  const std::vector<ManifestRow> rest = manifest_rows(false);
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

// A manifest cell against a JSON member: an empty cell is a null, but for
// the geometry of an OS/2 2.x header shorter than 40 bytes, which qxhost
// reads and the manifest does not list.
void expect_field(const Json& j, const std::string& member, const std::string& cell,
                  bool short_os2 = false) {
  if (cell.empty() && short_os2) return;
  if (cell.empty()) {
    EXPECT_EQ(j[member].kind, Json::null) << member;
  } else {
    EXPECT_EQ(j[member].kind, Json::number) << member;
    EXPECT_EQ(j[member].value, std::stod(cell)) << member;
  }
}

class InfoAgrees : public ::testing::TestWithParam<ManifestRow> {};

TEST_P(InfoAgrees, WithTheManifest) {
  const ManifestRow& row = GetParam();
  SKIP_WITHOUT_CORPUS(row.file);
  const RunResult r = run_qxhost({"info", suite_file(row.file), "--json"});
  ASSERT_EQ(r.signal, 0) << describe(r);
  Json j;
  ASSERT_TRUE(parse_json(r.out, j)) << r.out;
  const auto& m = row.fields;
  expect_field(j, "bytes", m.at("bytes"));
  expect_field(j, "bf_off_bits", m.at("bfOffBits"));
  expect_field(j, "info_header_size", m.at("info_header_size"));
  const bool short_os2 = !m.at("info_header_size").empty() &&
                         std::stoi(m.at("info_header_size")) > 12 &&
                         std::stoi(m.at("info_header_size")) < 40;
  expect_field(j, "width", m.at("width"), short_os2);
  expect_field(j, "height", m.at("height"), short_os2);
  expect_field(j, "bit_count", m.at("bit_count"), short_os2);
  expect_field(j, "compression", m.at("compression"), short_os2);
  expect_field(j, "delta_escapes", m.at("delta_escapes"));
  const bool classic = m.at("info_header_size") == "40" || m.at("info_header_size") == "12";
  // The module reads the file itself, or a view of it (its first tile); a
  // picture the library reads itself (64-bit pixels) shows it nothing.
  const bool library_reads = j["module_reads"].kind == Json::null && j["convertible"].flag;
  const bool as_is = j["module_reads"].kind == Json::null
                         ? classic && !library_reads
                         : j["module_reads"]["as"].text == "the file";
  // Every bitmap whose headers can be read is described, whatever its kind;
  // only a read the file cannot give is an error.
  EXPECT_EQ(r.exit_code, j["error"].kind == Json::null ? 0 : 1) << describe(r);
  if (!m.at("info_header_size").empty()) {
    EXPECT_EQ(j["error"].kind, Json::null) << r.out;
  }
  if (as_is) {
    // The module's header says what the file says.
    expect_field(j["dib_header"], "width", m.at("width"));
    expect_field(j["dib_header"], "height", m.at("height"));
    expect_field(j["dib_header"], "bit_count", m.at("bit_count"));
  } else if (j["module_reads"].kind == Json::null) {
    // Refused before the module is shown anything, or read by the library.
    EXPECT_EQ(j["dib_header"].kind, Json::null);
    EXPECT_EQ(j["pixel_data"].kind, library_reads ? Json::object : Json::null) << r.out;
  } else {
    // A view's header: the file's pixels, bottom-up, at most the whole.
    const Json& h = j["dib_header"];
    if (j["module_reads"]["as"].text == "rows the library decoded" && m.at("bit_count") == "0") {
      // An embedded image's rows: 24 bits, or 32 with alpha.
      EXPECT_TRUE(h["bit_count"].value == 24 || h["bit_count"].value == 32) << r.out;
    } else {
      expect_field(h, "bit_count", m.at("bit_count"), short_os2);
    }
    EXPECT_GT(h["width"].value, 0);
    EXPECT_LE(h["width"].value, j["width"].value);
    EXPECT_GT(h["height"].value, 0);
    EXPECT_LE(h["height"].value, std::abs(j["height"].value));
  }
  // Every image with a reference converts; info says so.
  if (!m.at("reference_png").empty()) {
    EXPECT_TRUE(j["convertible"].flag) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, InfoAgrees, ::testing::ValuesIn(all_rows()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace qx::hosttest
