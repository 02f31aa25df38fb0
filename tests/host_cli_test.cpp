// qxhost's command line, its refusals, the module's own failures and the
// info command, on bitmaps built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "tests/host_fixtures.h"

namespace qx::hosttest {
namespace {

// ---- Usage -----------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "IN" stands for a real bitmap
  const char* message;
};

const UsageCase kUsageErrors[] = {
    {"nothing", {}, "no command given"},
    {"unknown_command", {"frobnicate"}, "unknown command 'frobnicate'"},
    {"unknown_first_option", {"--frob"}, "not expected: --frob"},
    {"convert_without_files", {"convert"}, "no IN given"},
    {"convert_standard_input_beside",
     {"convert", "-"},
     "a bitmap on standard input has no file to be written beside: name OUT"},
    {"convert_out_twice",
     {"convert", "IN", "a.png", "-o", "b.png"},
     "--output names the OUT of one IN"},
    {"convert_extra_argument",
     {"convert", "IN", "a.png", "b.png"},
     "b.png, for several INs: --out-dir DIR converts them"},
    {"convert_into_a_folder", {"convert", "IN", "/"}, "/ is a folder: --out-dir / writes into it"},
    {"convert_a_folder",
     {"convert", "/"},
     "/ is a folder: --out-dir DIR converts the bitmaps in it"},
    {"force_with_no_clobber", {"convert", "IN", "a.png", "--force", "-n"}, "excludes"},
    {"out_dir_of_standard_input", {"convert", "--out-dir", "d", "-"}, "has no name for --out-dir"},
    {"info_without_file", {"info"}, "no IN given"},
    {"check_without_path", {"check"}, "no PATH given"},
    {"standard_input_twice", {"check", "-", "-"}, "- (standard input) given twice"},
    {"standard_input_bitmap_and_list",
     {"info", "-", "--files-from", "-"},
     "standard input cannot be both a bitmap (-) and the list of --files-from"},
    {"null_without_a_list", {"check", "IN", "-0"}, "-0 is for the paths of --files-from"},
    {"out_dir_with_out",
     {"convert", "--out-dir", "d", "IN", "-o", "b.png"},
     "--out-dir takes no OUT"},
    {"shard_out_of_range", {"check", "--shard", "3/2", "IN"}, "takes K/N with 1 <= K <= N"},
    {"unknown_option", {"convert", "IN", "a.png", "--bogus"}, "not expected: --bogus"},
    {"short_option", {"convert", "IN", "a.png", "-x"}, "not expected: -x"},
    {"json_is_for_info", {"convert", "IN", "a.png", "--json"}, "not expected: --json"},
    {"band_is_for_convert", {"info", "IN", "--band", "3"}, "--band"},
    {"band_zero", {"convert", "IN", "a.png", "--band", "0"}, "--band: takes a number of rows"},
    {"band_too_large", {"convert", "IN", "a.png", "--band", "65536"}, "--band: takes"},
    {"band_not_a_number", {"convert", "IN", "a.png", "--band=12x"}, "not '12x'"},
    {"band_without_value", {"convert", "IN", "a.png", "--band"}, "--band: 1 required"},
    {"offset_past_32_bits",
     {"convert", "IN", "a.png", "--offset", "2147483648"},
     "--offset: takes a byte position"},
    {"offset_negative", {"info", "IN", "--offset", "-1"}, "--offset: takes"},
    {"max_pixels_zero", {"convert", "IN", "a.png", "--max-pixels", "0"}, "--max-pixels: takes"},
    {"max_input_zero", {"info", "IN", "--max-input", "0"}, "--max-input: takes"},
    {"unknown_format",
     {"convert", "IN", "a.png", "-f", "gif"},
     "--format: takes png, ppm, pam, pgm or pbm"},
    {"help_for_no_command", {"help", "frob"}, "frob"},
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, ExitTwoWithAUsageLine) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(
      in, testkit::build_bmp(make_fixture(40, 24, 0, random_picture(2, 2, 0, 1), 0).recipe)));
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "IN") a = in;
    if (a == "a.png" || a == "b.png") a = dir.file(a);
  }
  const RunResult r = run_qxhost(args);
  EXPECT_EQ(r.exit_code, 2) << describe(r);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nusage: qxhost"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // Nothing was written.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Host, UsageErrors, ::testing::ValuesIn(kUsageErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostCli, HelpAndVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    const RunResult all = run_qxhost(args);
    EXPECT_EQ(all.exit_code, 0);
    EXPECT_NE(all.out.find("Usage: qxhost [OPTIONS] [SUBCOMMAND]"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("info "), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("convert "), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("Exit status"), std::string::npos) << all.out;
  }
  // Every way of asking for a command's help gives the same text.
  for (const char* command : {"convert", "info"}) {
    const RunResult help = run_qxhost({"help", command});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find(std::string("Usage: qxhost ") + command + " [OPTIONS] [IN...]"),
              std::string::npos)
        << help.out;
    EXPECT_EQ(run_qxhost({command, "--help"}).out, help.out);
    EXPECT_EQ(run_qxhost({command, "-h"}).out, help.out);
  }
  const RunResult convert = run_qxhost({"help", "convert"});
  for (const char* option :
       {"--band ROWS", "-f,--format FORMAT", "-n,--no-clobber", "-q,--quiet", "-o,--output OUT"}) {
    EXPECT_NE(convert.out.find(option), std::string::npos) << option << "\n" << convert.out;
  }
  EXPECT_EQ(convert.out.find("--json"), std::string::npos) << convert.out;
  EXPECT_NE(run_qxhost({"help", "info"}).out.find("--json"), std::string::npos);

  const RunResult version = run_qxhost({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // "qxhost 1.2.3" and a line break.
  const std::string number = version.out.substr(std::min<size_t>(7, version.out.size()));
  EXPECT_EQ(version.out.rfind("qxhost ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << version.out;
  EXPECT_EQ(number.find_first_not_of("0123456789."), number.size() - 1) << version.out;
  EXPECT_EQ(number.back(), '\n');
}

// ---- Refusals ----------------------------------------------------------------

struct RefusalCase {
  const char* name;
  void (*change)(BmpRecipe&);
  std::vector<std::string> extra;
  const char* reason;
};

Fixture rle_fixture() { return make_fixture(40, 8, 1, random_picture(20, 20, 3, 2), 256); }

const RefusalCase kRefusals[] = {
    {"unknown_header", [](BmpRecipe& s) { s.header_size = 100; }, {}, "info header of 100 bytes"},
    {"no_signature_odd_header",
     [](BmpRecipe& s) {
       s.signature[0] = 'P';
       s.header_size = 108;
     },
     {},
     "not a BMP file"},

    {"bit_fields", [](BmpRecipe& s) { s.compression = 3; }, {}, "bit fields with 8 bits"},
    {"jpeg", [](BmpRecipe& s) { s.compression = 4; }, {}, "embedded JPEG image"},
    {"png", [](BmpRecipe& s) { s.compression = 5; }, {}, "embedded PNG image"},
    {"top_down",
     [](BmpRecipe& s) { s.height = -s.height; },
     {},
     "top-down run-length bitmap (height -20)"},
    {"top_down_int32_min",
     [](BmpRecipe& s) { s.height = INT32_MIN; },
     {},
     "top-down run-length bitmap (height -2147483648)"},
    {"bit_count_3", [](BmpRecipe& s) { s.bit_count = 3; }, {}, "a bit count of 3"},
    {"bit_count_0", [](BmpRecipe& s) { s.bit_count = 0; }, {}, "a bit count of 0"},
    {"bit_count_64", [](BmpRecipe& s) { s.bit_count = 64; }, {}, "64 bits per pixel"},
    {"rle8_with_4_bits", [](BmpRecipe& s) { s.bit_count = 4; }, {}, "RLE8 data with 4 bits"},
    {"rle4_with_8_bits", [](BmpRecipe& s) { s.compression = 2; }, {}, "RLE4 data with 8 bits"},
    {"width_0", [](BmpRecipe& s) { s.width = 0; }, {}, "a width of 0"},
    {"width_negative", [](BmpRecipe& s) { s.width = -20; }, {}, "a width of -20"},
    {"height_0", [](BmpRecipe& s) { s.height = 0; }, {}, "a height of 0"},
    {"max_pixels", [](BmpRecipe&) {}, {"--max-pixels", "399"}, "more than the 399"},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, ExitTwoNamingTheReason) {
  const RefusalCase& c = GetParam();
  Fixture f = rle_fixture();
  c.change(f.recipe);
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, testkit::build_bmp(f.recipe)));
  std::vector<std::string> args{"convert", in, dir.file("out.png"), "--quiet"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const RunResult r = run_qxhost(args);
  EXPECT_EQ(r.exit_code, 2) << describe(r);
  EXPECT_EQ(r.err.rfind("qxhost: " + in + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bmp"});

  // info describes the file and says convert would refuse it, unless the
  // module cannot be given the header at all.
  std::vector<std::string> info{"info", in, "--json"};
  info.insert(info.end(), c.extra.begin(), c.extra.end());
  const RunResult described = run_qxhost(info);
  Json json;
  ASSERT_TRUE(parse_json(described.out, json)) << described.out;
  EXPECT_FALSE(json["convertible"].flag);
  const Json& why = json["refusal"].kind == Json::string ? json["refusal"] : json["error"];
  EXPECT_NE(why.text.find(c.reason), std::string::npos) << described.out;
}

INSTANTIATE_TEST_SUITE_P(Host, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The largest sizes the module's 16-bit fields hold still convert.
TEST(HostCli, SizesAtTheModulesLimitsConvert) {
  struct Case {
    const char* name;
    int32_t width;
    int32_t height;
    uint16_t bits;
  };
  for (const Case& c : {Case{"row_length_65532", 21844, 2, 24}, Case{"rows_65535", 1, 65535, 1}}) {
    SCOPED_TRACE(c.name);
    const Fixture f =
        make_fixture(40, c.bits, 0, random_picture(c.width, c.height, c.bits == 1 ? 2 : 0, 3),
                     c.bits == 1 ? 2 : 0);
    ScratchDir dir;
    ASSERT_TRUE(write_bytes(dir.file("in.bmp"), testkit::build_bmp(f.recipe)));
    const RunResult r = run_qxhost({"convert", dir.file("in.bmp"), dir.file("out.png"), "--quiet"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    RgbImage image;
    ASSERT_EQ(read_png(read_bytes(dir.file("out.png")), image), "");
    EXPECT_EQ(first_difference(image, expected_image(f)), "");
  }
}

TEST(HostCli, MaxPixelsBoundsOnlyRunLengthImages) {
  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("rle.bmp"), testkit::build_bmp(rle_fixture().recipe)));
  const RunResult at_limit = run_qxhost(
      {"convert", dir.file("rle.bmp"), dir.file("a.png"), "--quiet", "--max-pixels", "400"});
  EXPECT_EQ(at_limit.exit_code, 0) << describe(at_limit);

  const Fixture plain = make_fixture(40, 8, 0, random_picture(20, 20, 3, 2), 256);
  ASSERT_TRUE(write_bytes(dir.file("plain.bmp"), testkit::build_bmp(plain.recipe)));
  const RunResult streamed = run_qxhost(
      {"convert", dir.file("plain.bmp"), dir.file("b.png"), "--quiet", "--max-pixels", "1"});
  EXPECT_EQ(streamed.exit_code, 0) << describe(streamed);
}

// ---- The module's own failures ------------------------------------------------

// A truncated file with --partial is written whole: what it claims is
// bounded as a held picture is.
// A truncated file that claims more than --max-pixels is refused with or
// without --partial, so that no advice is given that would not work.
TEST(HostCli, MaxPixelsBoundsWhatAPartialConversionWrites) {
  Fixture f = make_fixture(40, 1, 0, random_picture(8, 8, 2, 3), 2);
  f.recipe.width = 65535;
  f.recipe.height = 65535;
  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), testkit::build_bmp(f.recipe)));
  for (const bool partial : {false, true}) {
    std::vector<std::string> args{"convert", dir.file("in.bmp"), dir.file("out.png"), "-q"};
    if (partial) args.push_back("--partial");
    const RunResult r = run_qxhost(args);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_NE(r.err.find("truncated, and the picture it claims would hold 4294836225 pixels, more "
                         "than the 268435456 that --max-pixels allows"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("--partial converts"), std::string::npos) << r.err;
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bmp"});
}

TEST(HostCli, ModuleFailuresGiveTheModulesMessage) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, Bytes{'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", in, dir.file("out.png"), "--quiet"},
        std::vector<std::string>{"info", in}}) {
    const RunResult r = run_qxhost(args);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("qxhost: " + in + ": Error reading from file.\n"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bmp"});
}

// Whatever its length, a file without the signature gets one message and
// exit 2, and info shows nothing read from it as if it were a header.
TEST(HostCli, NotABitmapIsSaidOnce) {
  Fixture bad_signature = make_fixture(40, 8, 0, random_picture(4, 4, 4, 1), 256);
  bad_signature.recipe.signature[0] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    const char* says;
  };
  const Case cases[] = {
      {"empty", {}, "the file is empty"},
      {"one_byte", {'B'}, "it begins with the text \"B\""},
      {"six_bytes_of_text", {'h', 'e', 'l', 'l', 'o', '\n'}, "it begins with the text \"hello \""},
      {"png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}, "it is a PNG image"},
      {"zeros", Bytes(4096, 0), "it begins with zero bytes"},
      {"bitmap_with_a_wrong_signature", testkit::build_bmp(bad_signature.recipe),
       "it begins with the bytes 58 4D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string in = dir.file("in.bmp");
    ASSERT_TRUE(write_bytes(in, c.bytes));
    const std::string line = "qxhost: " + in + ": not a BMP file: " + c.says;
    const RunResult convert = run_qxhost({"convert", in, dir.file("out.png"), "-q"});
    EXPECT_EQ(convert.exit_code, 2) << describe(convert);
    EXPECT_EQ(convert.err.rfind(line, 0), 0u) << convert.err;
    EXPECT_EQ(std::count(convert.err.begin(), convert.err.end(), '\n'), 1) << convert.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bmp"});

    const RunResult info = run_qxhost({"info", in, "--json"});
    EXPECT_EQ(info.exit_code, 2) << describe(info);
    EXPECT_EQ(info.err.rfind(line, 0), 0u) << info.err;
    Json j;
    ASSERT_TRUE(parse_json(info.out, j)) << info.out;
    EXPECT_FALSE(j["signature"].flag);
    EXPECT_EQ(j["bytes"].value, double(c.bytes.size()));
    for (const char* made_up : {"bf_off_bits", "info_header_size", "width", "height", "bit_count",
                                "compression", "dib_header", "pixel_data"}) {
      EXPECT_EQ(j[made_up].kind, Json::null) << made_up;
    }
    EXPECT_FALSE(j["convertible"].flag);
  }
}

TEST(HostCli, AnEndlessDeviceIsNotABitmap) {
  const RunResult r = run_qxhost({"info", "/dev/zero"});
  EXPECT_EQ(r.exit_code, 2) << describe(r);
  EXPECT_NE(r.err.find("not a BMP file: it begins with zero bytes"), std::string::npos) << r.err;
}

// After "--" a name that begins with a dash is a name, not an option.
TEST(HostCli, DoubleDashEndsTheOptions) {
  ScratchDir dir;
  const Fixture f = make_fixture(40, 8, 0, random_picture(5, 3, 4, 2), 256);
  ASSERT_TRUE(write_bytes(dir.file("-n.bmp"), testkit::build_bmp(f.recipe)));
  // Run from the folder, so that the names begin with their dash.
  RunOptions in_dir;
  in_dir.cwd = dir.path;
  const RunResult as_options = run_qxhost({"convert", "-q", "-n.bmp", "-o.png"}, in_dir);
  EXPECT_EQ(as_options.exit_code, 2) << describe(as_options);
  const RunResult r = run_qxhost({"convert", "-q", "--", "-n.bmp", "-o.png"}, in_dir);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  RgbImage image;
  ASSERT_EQ(read_png(read_bytes(dir.file("-o.png")), image), "");
  EXPECT_EQ(first_difference(image, expected_image(f)), "");
}

TEST(HostCli, MissingInputAndMissingModuleFail) {
  ScratchDir dir;
  const RunResult missing = run_qxhost({"convert", dir.file("none.bmp"), dir.file("out.png")});
  EXPECT_EQ(missing.exit_code, 1) << describe(missing);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;

  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), testkit::build_bmp(rle_fixture().recipe)));
  const RunResult no_module =
      run_qxhost({"info", dir.file("in.bmp"), "--module", dir.file("libnone.so")});
  EXPECT_EQ(no_module.exit_code, 1) << describe(no_module);
  EXPECT_NE(no_module.err.find("cannot load the reader module"), std::string::npos)
      << no_module.err;
  // The loader's own reason follows.
  EXPECT_NE(no_module.err.find("No such file or directory"), std::string::npos) << no_module.err;
}

// ---- info ----------------------------------------------------------------------

TEST(HostInfo, TextNamesTheModuleAndTheHeaderItBuilds) {
  ScratchDir dir;
  const Fixture f = make_fixture(12, 4, 0, random_picture(21, 5, 16, 1), 16);
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), testkit::build_bmp(f.recipe)));
  const RunResult r = run_qxhost({"info", dir.file("in.bmp")});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  for (const char* text :
       {"Bitmap File Reader V1.0", "file types:      Windows Bitmap (*.bmp, *.dib, *.rle)",
        "signature:       yes", "info header:     12 bytes", "width:           21",
        "height:          5", "bits per pixel:  4", "palette entries: 16",
        "row length:      12 bytes", "row count:       5", "convert:         yes"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST(HostInfo, JsonCarriesTheFileAndTheModulesHeader) {
  ScratchDir dir;
  Fixture f = make_fixture(40, 8, 1, random_picture(30, 7, 50, 4), 50);
  f.recipe.pixels = {3, 1, 0, 2, 1, 1, 0, 0, 0, 1};  // one delta
  Bytes file(64, 0);
  const Bytes bmp = testkit::build_bmp(f.recipe);
  file.insert(file.end(), bmp.begin(), bmp.end());
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), file));
  const RunResult r = run_qxhost({"info", dir.file("in.bmp"), "--json", "--offset=64"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  Json j;
  ASSERT_TRUE(parse_json(r.out, j)) << r.out;
  EXPECT_EQ(j["offset"].value, 64);
  EXPECT_EQ(j["bytes"].value, double(file.size()));
  EXPECT_EQ(j["module_version"].text, "Bitmap File Reader V1.0");
  EXPECT_TRUE(j["signature"].flag);
  EXPECT_EQ(j["info_header_size"].value, 40);
  EXPECT_EQ(j["bf_off_bits"].value, 54 + 200);
  EXPECT_EQ(j["compression"].value, 1);
  EXPECT_EQ(j["compression_name"].text, "RLE8");
  EXPECT_EQ(j["delta_escapes"].value, 1);
  const Json& h = j["dib_header"];
  EXPECT_EQ(h["width"].value, 30);
  EXPECT_EQ(h["height"].value, 7);
  EXPECT_EQ(h["bit_count"].value, 8);
  EXPECT_EQ(h["palette_entries"].value, 50);
  EXPECT_EQ(h["row_length"].value, 32);
  EXPECT_EQ(h["row_count"].value, 7);
  // The delta moves up a row, and the end of bitmap two rows on leaves the
  // rest skipped: the stream is whole.
  EXPECT_TRUE(j["pixel_data"]["complete"].flag);
  EXPECT_EQ(j["pixel_data"]["rows_complete"].value, 7);
  EXPECT_EQ(j["skipped_pixels"].value, 30 * 7 - 3);
  EXPECT_TRUE(j["convertible"].flag);
}

}  // namespace
}  // namespace qx::hosttest
