// qxhost convert on bitmaps built here: every pixel layout, band sizes,
// output forms, embedded bitmaps, truncated files, and what is
// left on disk when a conversion does not finish.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/host_fixtures.h"

namespace qx::hosttest {
namespace {

// Converts `f` to OUT (by name in a fresh folder) and reads the result.
struct Converted {
  RunResult run;
  Bytes output;
  RgbImage image;
  std::string read_error;
};

Converted convert(const Bytes& bmp, const std::string& out_name,
                  const std::vector<std::string>& extra = {}, const RunOptions& options = {}) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp"), out = dir.file(out_name);
  EXPECT_TRUE(write_bytes(in, bmp));
  std::vector<std::string> args{"convert", in, out_name == "-" ? "-" : out};
  args.insert(args.end(), extra.begin(), extra.end());
  Converted c;
  c.run = run_qxhost(args, options);
  c.output = out_name == "-" ? Bytes(c.run.out.begin(), c.run.out.end()) : read_bytes(out);
  const bool pnm = out_name.ends_with(".ppm") || out_name.ends_with(".pam");
  c.read_error = pnm ? read_pnm(c.output, c.image) : read_png(c.output, c.image);
  return c;
}

// ---- Pixel layouts ---------------------------------------------------------

struct LayoutCase {
  const char* name;
  uint32_t header_size;
  uint16_t bits;
  uint32_t compression;
  int32_t width;
  int32_t height;
  uint32_t entries;  // palette entries the file carries
  bool set_clr_used = true;
};

const LayoutCase kLayouts[] = {
    {"pal1", 40, 1, 0, 37, 9, 2},
    {"pal1_one_entry", 40, 1, 0, 33, 5, 1},  // index 1 shows black
    {"pal2", 40, 2, 0, 29, 7, 4},
    {"pal4_short_palette", 40, 4, 0, 31, 6, 10},
    {"pal8", 40, 8, 0, 23, 11, 256},
    {"pal8_clr_used_short", 40, 8, 0, 19, 4, 100},
    {"pal8_offbits_short", 40, 8, 0, 19, 4, 100, false},  // only bfOffBits bounds it
    {"rgb16", 40, 16, 0, 13, 5, 0},
    {"rgb24", 40, 24, 0, 17, 6, 0},
    {"rgb32", 40, 32, 0, 9, 4, 0},
    {"os2_pal1", 12, 1, 0, 35, 6, 2},
    {"os2_pal4", 12, 4, 0, 21, 5, 16},
    {"os2_pal8", 12, 8, 0, 15, 7, 256},
    {"os2_pal8_short_palette", 12, 8, 0, 15, 7, 200},
    {"os2_rgb24", 12, 24, 0, 11, 3, 0},
    {"rle8", 40, 8, 1, 41, 13, 256},
    {"rle8_short_palette", 40, 8, 1, 30, 8, 50},
    {"rle4", 40, 4, 2, 45, 9, 16},
    {"rle4_odd_width", 40, 4, 2, 1, 3, 16},
};

Picture picture_for(const LayoutCase& c) {
  // Indices run past the carried entries, to show those as black.
  const uint64_t limit = c.bits <= 8 ? (uint64_t{1} << c.bits) : c.bits == 16 ? 65536 : 0;
  Picture p = random_picture(c.width, c.height, limit, uint32_t(c.width * 31 + c.bits));
  if (c.compression != 0) {
    // Runs as well as literal stretches.
    for (size_t y = 0; y < p.size(); y += 2)
      std::fill(p[y].begin(), p[y].begin() + long(p[y].size() / 2), 3);
  }
  return p;
}

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, ConvertToThePalettesColoursOrTheChannels) {
  const LayoutCase& c = GetParam();
  const Fixture f =
      make_fixture(c.header_size, c.bits, c.compression, picture_for(c), c.entries, c.set_clr_used);
  const Bytes bmp = testkit::build_bmp(f.recipe);
  const RgbImage want = expected_image(f);
  for (const char* out : {"out.png", "out.ppm", "out.pam"}) {
    SCOPED_TRACE(out);
    const Converted got = convert(bmp, out);
    ASSERT_EQ(got.run.exit_code, 0) << describe(got.run);
    EXPECT_EQ(got.run.err, "");
    ASSERT_EQ(got.read_error, "");
    EXPECT_EQ(first_difference(got.image, want), "");
    if (std::string(out) == "out.png") {
      // These small pictures hold 256 colours or fewer, none of them grey
      // but black: a palette of the colours used, at the fewest bits that
      // hold them.
      std::vector<std::array<uint8_t, 3>> colours;
      for (size_t i = 0; i < want.rgb.size(); i += 3) {
        colours.push_back({want.rgb[i], want.rgb[i + 1], want.rgb[i + 2]});
      }
      std::sort(colours.begin(), colours.end());
      const size_t used = size_t(std::unique(colours.begin(), colours.end()) - colours.begin());
      ASSERT_LE(used, 256u);
      const PngKind kind = png_kind(got.output);
      EXPECT_EQ(kind.colour_type, 3);
      EXPECT_EQ(kind.bit_depth, used <= 2 ? 1 : used <= 4 ? 2 : used <= 16 ? 4 : 8);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Host, Layouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// biClrUsed says where the colour table ends: bytes behind it, before the
// pixel data, are a gap and no colours.
TEST(HostConvert, ClrUsedEndsThePaletteBeforeAGap) {
  Fixture f = make_fixture(40, 8, 0, random_picture(16, 16, 256, 12), 100);
  ASSERT_EQ(f.recipe.clr_used, 100u);
  f.recipe.gap = Bytes(156 * 4, 0x80);
  const Converted got = convert(testkit::build_bmp(f.recipe), "out.png");
  ASSERT_EQ(got.run.exit_code, 0) << describe(got.run);
  EXPECT_EQ(first_difference(got.image, expected_image(f)), "");
}

// ---- Bands -----------------------------------------------------------------

struct BandCase {
  const char* name;
  uint32_t compression;
  const char* band;  // nullptr: the default
};

const BandCase kBands[] = {
    {"uncompressed_1", 0, "1"},
    {"uncompressed_2", 0, "2"},
    {"uncompressed_5", 0, "5"},
    {"uncompressed_22", 0, "22"},
    {"uncompressed_whole", 0, "23"},
    {"uncompressed_beyond", 0, "65535"},
    {"uncompressed_default", 0, nullptr},
    {"rle8_1", 1, "1"},
    {"rle8_4", 1, "4"},
    {"rle8_whole", 1, "23"},
    {"rle8_default", 1, nullptr},
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class Bands : public ::testing::TestWithParam<BandCase> {};

// Bands of an uncompressed image come down the picture with their top row
// in the last slot; bands of a run-length image come up it. Any band size
// must give the same picture.
TEST_P(Bands, EveryBandSizeGivesThePicture) {
  const BandCase& c = GetParam();
  const Fixture f = make_fixture(40, 8, c.compression, random_picture(19, 23, 7, 5), 256);
  std::vector<std::string> extra;
  if (c.band != nullptr) extra = {"--band", c.band};
  const Converted got = convert(testkit::build_bmp(f.recipe), "out.png", extra);
  ASSERT_EQ(got.run.exit_code, 0) << describe(got.run);
  ASSERT_EQ(got.read_error, "");
  EXPECT_EQ(first_difference(got.image, expected_image(f)), "");
}

INSTANTIATE_TEST_SUITE_P(Host, Bands, ::testing::ValuesIn(kBands),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Output places and embedded bitmaps -----------------------------------

TEST(HostConvert, DashWritesPngToStandardOutput) {
  const Fixture f = make_fixture(40, 24, 0, random_picture(7, 5, 0, 9), 0);
  const Converted got = convert(testkit::build_bmp(f.recipe), "-");
  ASSERT_EQ(got.run.exit_code, 0) << describe(got.run);
  ASSERT_EQ(got.read_error, "");
  EXPECT_EQ(first_difference(got.image, expected_image(f)), "");
}

TEST(HostConvert, OffsetReadsABitmapInsideALargerFile) {
  const Fixture f = make_fixture(40, 8, 1, random_picture(16, 6, 4, 2), 256);
  Bytes file(1000, 0xEE);
  const Bytes bmp = testkit::build_bmp(f.recipe);
  file.insert(file.end(), bmp.begin(), bmp.end());
  file.resize(file.size() + 77, 0xEE);
  const Converted got = convert(file, "out.png", {"--offset", "1000"});
  ASSERT_EQ(got.run.exit_code, 0) << describe(got.run);
  EXPECT_EQ(first_difference(got.image, expected_image(f)), "");

  // At byte 0 the file holds no bitmap.
  const Converted wrong = convert(file, "out.png");
  EXPECT_NE(wrong.run.exit_code, 0);
  EXPECT_TRUE(wrong.output.empty());
}

// ---- Truncated files ---------------------------------------------------------

struct TruncationCase {
  const char* name;
  uint16_t bits;
  uint32_t entries;
  int png_colour_type;  // of the --partial result
};

// 24-bit pixels; an 8-bit palette with room for black (indices, the
// missing ones shown by an index past the table); a full 8-bit palette with
// no black entry (read as colours instead). Their 80 pixels hold fewer
// colours than a palette, black among them, so all three are indexed.
const TruncationCase kTruncations[] = {
    {"rgb24", 24, 0, 3},
    {"pal8_with_black_index", 8, 100, 3},
    {"pal8_without_black", 8, 256, 3},
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

class Truncated : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(Truncated, UncompressedFailsWithWhatIsMissingOrConvertsPartially) {
  const TruncationCase& c = GetParam();
  const Fixture f = make_fixture(40, c.bits, 0, random_picture(10, 8, c.entries, 3), c.entries);
  Bytes bmp = testkit::build_bmp(f.recipe);
  const uint32_t row_length = testkit::row_length(10, c.bits);
  const size_t start = bmp.size() - f.recipe.pixels.size();
  // Five whole rows and the first 12 bytes of the sixth.
  bmp.resize(start + 5 * row_length + 12);
  const uint32_t partial_pixels = 12 * 8 / c.bits;

  const Converted strict = convert(bmp, "out.png");
  EXPECT_EQ(strict.run.exit_code, 1) << describe(strict.run);
  EXPECT_NE(strict.run.err.find("truncated"), std::string::npos) << strict.run.err;
  EXPECT_NE(strict.run.err.find(std::to_string(3 * row_length - 12) + " bytes missing"),
            std::string::npos)
      << strict.run.err;
  EXPECT_TRUE(strict.output.empty());

  const Converted partial = convert(bmp, "out.png", {"--partial"});
  ASSERT_EQ(partial.run.exit_code, 0) << describe(partial.run);
  EXPECT_NE(partial.run.err.find("warning"), std::string::npos);
  EXPECT_EQ(png_kind(partial.output).colour_type, c.png_colour_type);
  const RgbImage want = expected_image(f, [&](size_t stored) -> size_t {
    return stored < 5 ? SIZE_MAX : stored == 5 ? partial_pixels : 0;
  });
  EXPECT_EQ(first_difference(partial.image, want), "");
}

INSTANTIATE_TEST_SUITE_P(Host, Truncated, ::testing::ValuesIn(kTruncations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostConvert, RunLengthStreamEndingEarlyFailsOrConvertsPartially) {
  Picture p = random_picture(12, 6, 200, 8);
  // Row 3 opens with a run of four 7s: the file will end right behind it.
  std::fill(p[3].begin(), p[3].begin() + 4, 7);
  p[3][4] = 8;
  const Fixture f = make_fixture(40, 8, 1, p, 256);
  Bytes bmp = testkit::build_bmp(f.recipe);
  const Picture below(p.begin(), p.begin() + 3);
  const size_t start = bmp.size() - f.recipe.pixels.size();
  // The three rows below, their last end-of-bitmap turned end-of-line, then
  // the run.
  const size_t cut = start + testkit::encode_rle8(below).size();
  ASSERT_EQ(bmp[cut - 2], 0);
  ASSERT_EQ(bmp[cut - 1], 0);
  ASSERT_EQ(bmp[cut], 4);
  ASSERT_EQ(bmp[cut + 1], 7);
  bmp.resize(cut + 2);

  const Converted strict = convert(bmp, "out.png");
  EXPECT_EQ(strict.run.exit_code, 1) << describe(strict.run);
  EXPECT_NE(strict.run.err.find("3 of 6 rows (3 rows missing)"), std::string::npos)
      << strict.run.err;
  EXPECT_TRUE(strict.output.empty());

  const Converted partial = convert(bmp, "out.png", {"--partial"});
  ASSERT_EQ(partial.run.exit_code, 0) << describe(partial.run);
  const RgbImage want = expected_image(f, [](size_t stored) -> size_t {
    return stored < 3 ? SIZE_MAX : stored == 3 ? 4 : 0;
  });
  EXPECT_EQ(first_difference(partial.image, want), "");
}

// An end of bitmap ends the picture: the rows after it are not missing but
// skipped, so the file converts whole, with alpha: a palette whose first
// entry, transparent, is the skipped pixels'.
TEST(HostConvert, EarlyEndOfBitmapLeavesTheRestSkipped) {
  const Picture p = random_picture(8, 5, 4, 1);
  Fixture f = make_fixture(40, 8, 1, p, 256);
  // Two rows, closed by an end of bitmap, and nothing after it.
  f.recipe.pixels = testkit::encode_rle8(Picture(p.begin(), p.begin() + 2));
  const Converted got = convert(testkit::build_bmp(f.recipe), "out.png");
  ASSERT_EQ(got.run.exit_code, 0) << describe(got.run);
  EXPECT_EQ(got.run.err, "");
  EXPECT_EQ(png_kind(got.output).colour_type, 3);
  const std::vector<Chunk> chunks = chunks_of(got.output);
  const auto trns =
      std::find_if(chunks.begin(), chunks.end(), [](const Chunk& k) { return k.type == "tRNS"; });
  ASSERT_NE(trns, chunks.end());
  EXPECT_EQ(trns->data, Bytes{0});
  const RgbImage want =
      expected_image(f, [](size_t stored) -> size_t { return stored < 2 ? SIZE_MAX : 0; });
  // The rows the stream holds show; the skipped ones show index 0 under
  // their alpha of 0, which the RGB reading drops.
  RgbImage rows = got.image;
  for (size_t y = 0; y < 3; ++y) {
    for (size_t x = 0; x < 8; ++x) {
      const uint8_t* zero = &f.recipe.palette[0];
      uint8_t* px = &rows.rgb[(y * 8 + x) * 3];
      EXPECT_EQ(px[0], zero[2]);
      px[0] = px[1] = px[2] = 0;
    }
  }
  EXPECT_EQ(first_difference(rows, want), "");
}

// ---- What a conversion that does not finish leaves ------------------------

Bytes refused_bitmap() {
  Fixture f = make_fixture(40, 8, 0, random_picture(6, 4, 4, 1), 256);
  f.recipe.compression = 5;
  return testkit::build_bmp(f.recipe);
}

Bytes truncated_bitmap() {
  Bytes bmp = testkit::build_bmp(make_fixture(40, 24, 0, random_picture(6, 4, 0, 1), 0).recipe);
  bmp.resize(bmp.size() - 10);
  return bmp;
}

Bytes big_bitmap() {
  return testkit::build_bmp(make_fixture(40, 8, 0, random_picture(64, 300, 256, 4), 256).recipe);
}

Bytes big_rle_bitmap() {
  return testkit::build_bmp(make_fixture(40, 8, 1, random_picture(64, 300, 3, 4), 256).recipe);
}

TEST(HostConvert, AnExistingOutIsKeptAndNoTemporaryFileStays) {
  struct Case {
    const char* name;
    Bytes bmp;
    std::vector<std::string> env;
    std::vector<std::string> extra;
    int exit_code;
    const char* message;
  };
  const std::vector<std::string> interrupt{"QXHOST_TEST_SIGNAL_AT_REPORT=3"};
  const Case cases[] = {
      {"refused", refused_bitmap(), {}, {}, 2, "embedded PNG image"},
      {"truncated", truncated_bitmap(), {}, {}, 1, "truncated"},
      {"module_failure", Bytes{'B', 'M', 0, 0}, {}, {}, 1, "Error reading from file."},
      // One band of all rows: the whole-image read makes a single report.
      {"interrupted_whole_image",
       big_bitmap(),
       {"QXHOST_TEST_SIGNAL_AT_REPORT=1"},
       {},
       130,
       "interrupted"},
      {"interrupted_in_bands", big_bitmap(), interrupt, {"--band", "10"}, 130, "interrupted"},
      {"interrupted_rle", big_rle_bitmap(), interrupt, {}, 130, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool existing : {true, false}) {
      ScratchDir dir;
      ASSERT_TRUE(write_bytes(dir.file("in.bmp"), c.bmp));
      const Bytes kept{'k', 'e', 'e', 'p'};
      if (existing) {
        ASSERT_TRUE(write_bytes(dir.file("out.png"), kept));
      }
      RunOptions options;
      options.env = c.env;
      std::vector<std::string> args{"convert", dir.file("in.bmp"), dir.file("out.png"), "--quiet"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const RunResult r = run_qxhost(args, options);
      EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      std::vector<std::string> entries = dir.entries();
      std::sort(entries.begin(), entries.end());
      if (existing) {
        EXPECT_EQ(read_bytes(dir.file("out.png")), kept);
        EXPECT_EQ(entries, (std::vector<std::string>{"in.bmp", "out.png"}));
      } else {
        EXPECT_EQ(entries, std::vector<std::string>{"in.bmp"});
      }
    }
  }
}

TEST(HostConvert, ASuccessfulConversionReplacesOut) {
  ScratchDir dir;
  const Fixture f = make_fixture(40, 4, 2, random_picture(9, 9, 16, 6), 16);
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), testkit::build_bmp(f.recipe)));
  ASSERT_TRUE(write_bytes(dir.file("out.png"), Bytes{'o', 'l', 'd'}));
  const RunResult r = run_qxhost({"convert", dir.file("in.bmp"), dir.file("out.png"), "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  RgbImage image;
  ASSERT_EQ(read_png(read_bytes(dir.file("out.png")), image), "");
  EXPECT_EQ(first_difference(image, expected_image(f)), "");
  EXPECT_EQ(dir.entries().size(), 2u);
}

TEST(HostConvert, AnOutInAMissingFolderFailsCleanly) {
  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), big_bitmap()));
  const RunResult r = run_qxhost({"convert", dir.file("in.bmp"), dir.file("no/such/out.png")});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_NE(r.err.find("cannot write into the folder " + dir.file("no/such") +
                       ": No such file or directory"),
            std::string::npos)
      << r.err;
}

// ---- Progress bar -----------------------------------------------------------

TEST(HostConvert, ProgressBarOnlyOnATerminalAndNotWhenQuiet) {
  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), big_bitmap()));
  ASSERT_TRUE(write_bytes(dir.file("rle.bmp"), big_rle_bitmap()));
  for (const char* in : {"in.bmp", "rle.bmp"}) {
    SCOPED_TRACE(in);
    RunOptions terminal;
    terminal.stderr_terminal = true;
    const RunResult shown =
        run_qxhost({"convert", dir.file(in), dir.file("a.png"), "--band", "7"}, terminal);
    ASSERT_EQ(shown.exit_code, 0) << describe(shown);
    // The module forces no last report: the bar finishes itself.
    EXPECT_NE(shown.err.find("100%"), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("300/300 rows"), std::string::npos) << shown.err;

    const RunResult quiet =
        run_qxhost({"convert", dir.file(in), dir.file("b.png"), "--quiet"}, terminal);
    ASSERT_EQ(quiet.exit_code, 0) << describe(quiet);
    EXPECT_EQ(quiet.err, "");

    const RunResult piped = run_qxhost({"convert", dir.file(in), dir.file("c.png")});
    ASSERT_EQ(piped.exit_code, 0) << describe(piped);
    EXPECT_EQ(piped.err, "");
  }
}

}  // namespace
}  // namespace qx::hosttest
