// qxhost on the bitmaps the module does not read as they lie, which it is
// shown through file views: every header length, bit fields and alpha,
// top-down rows, run-length data with deltas, pictures past the module's
// 16-bit limits, and the PNG chunks for what a 40-byte header cannot say.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tests/host_fixtures.h"
#include "tests/uncoded_pixels.h"

namespace qx::hosttest {
namespace {

using testkit::le32;

struct Output {
  RunResult run;
  Bytes bytes;
  RgbaImage image;
  std::string read_error;
};

Output convert(const Bytes& bmp, const std::string& out_name,
               const std::vector<std::string>& extra = {}) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp"), out = dir.file(out_name);
  EXPECT_TRUE(write_bytes(in, bmp));
  std::vector<std::string> args{"convert", in, out};
  args.insert(args.end(), extra.begin(), extra.end());
  Output o;
  o.run = run_qxhost(args);
  o.bytes = read_bytes(out);
  const bool pnm = out_name.ends_with(".ppm") || out_name.ends_with(".pam");
  o.read_error = pnm ? read_pnm_rgba(o.bytes, o.image) : read_png_rgba(o.bytes, o.image);
  return o;
}

// The fixture's expected pixels, opaque.
RgbaImage expected_rgba(const Fixture& f) {
  const RgbImage rgb = expected_image(f);
  RgbaImage image{rgb.width, rgb.height, {}};
  for (size_t i = 0; i < rgb.rgb.size(); i += 3) {
    image.rgba.insert(image.rgba.end(), {rgb.rgb[i], rgb.rgb[i + 1], rgb.rgb[i + 2], 255});
  }
  return image;
}

std::string difference(const RgbaImage& got, const RgbaImage& want) {
  return match_rendering(got, want, AlphaRule::compared).first;
}

// Checks PNG, PAM and PPM against `want`; PPM only where `want` is opaque.
void expect_every_format(const Bytes& bmp, const RgbaImage& want,
                         const std::vector<std::string>& extra = {}) {
  for (const char* out : {"out.png", "out.pam", "out.ppm"}) {
    SCOPED_TRACE(out);
    const Output o = convert(bmp, out, extra);
    ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
    ASSERT_EQ(o.read_error, "");
    const AlphaRule rule = std::string(out) == "out.ppm" ? AlphaRule::absent : AlphaRule::compared;
    EXPECT_EQ(match_rendering(o.image, want, rule).first, "");
  }
}

// ---- Every header length -------------------------------------------------

struct HeaderCase {
  const char* name;
  uint32_t header_size;
  uint16_t bits;
  uint32_t compression;
};

const HeaderCase kHeaders[] = {
    {"os2_short_16", 16, 8, 0},   {"os2_cut_24", 24, 4, 0},     {"os2_64", 64, 8, 0},
    {"os2_64_rle8", 64, 8, 1},    {"v2_52", 52, 8, 0},          {"v3_56", 56, 1, 0},
    {"v4_108", 108, 8, 0},        {"v4_108_rle4", 108, 4, 2},   {"v5_124", 124, 8, 0},
    {"v5_124_rgb24", 124, 24, 0}, {"v5_124_rgb16", 124, 16, 0}, {"v4_108_rle8", 108, 8, 1},
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class Headers : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Headers, ConvertAsTheSamePictureWithAFortyByteHeader) {
  const HeaderCase& c = GetParam();
  const uint64_t limit = c.bits <= 8 ? uint64_t{1} << c.bits : c.bits == 16 ? 32768 : 1u << 24;
  const uint32_t entries = c.bits <= 8 ? 1u << c.bits : 0;
  Picture p = random_picture(19, 6, limit, c.header_size * 7 + c.bits);
  // The short OS/2 forms have no biClrUsed: their tables are whole.
  Fixture f = make_fixture(c.header_size, c.bits, c.compression, p, entries);
  expect_every_format(testkit::build_bmp(f.recipe), expected_rgba(f));
}

INSTANTIATE_TEST_SUITE_P(Host, Headers, ::testing::ValuesIn(kHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Bit fields and alpha ----------------------------------------------------

struct MaskCase {
  const char* name;
  uint16_t bits;
  uint32_t compression;
  uint32_t header_size;         // masks inside it from 52 bytes on, else after it
  std::vector<uint32_t> masks;  // red, green, blue (, alpha)
  std::vector<uint32_t> pixels;
  std::vector<std::array<uint8_t, 4>> want;  // RGBA of each pixel
};

const MaskCase kMasks[] = {
    {"rgb565_after_header",
     16,
     3,
     40,
     {0xF800, 0x07E0, 0x001F},
     {0xF800, 0x07E0, 0x001F, 0x8410, 0xFFFF},
     {{255, 0, 0, 255},
      {0, 255, 0, 255},
      {0, 0, 255, 255},
      {132, 130, 132, 255},
      {255, 255, 255, 255}}},
    {"rgb555_default_ignores_the_top_bit",
     16,
     0,
     40,
     {},
     {0x8000, 0xFFFF, 0x7C00, 0x0001},
     {{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 0, 0, 255}, {0, 0, 8, 255}}},
    {"argb1555_v5",
     16,
     3,
     124,
     {0x7C00, 0x03E0, 0x001F, 0x8000},
     {0xFC00, 0x7C00, 0x83E0, 0x0000},
     {{255, 0, 0, 255}, {255, 0, 0, 0}, {0, 255, 0, 255}, {0, 0, 0, 0}}},
    {"argb4444_v3",
     16,
     3,
     56,
     {0x0F00, 0x00F0, 0x000F, 0xF000},
     {0x8F84, 0x1234},
     {{255, 136, 68, 136}, {34, 51, 68, 17}}},
    {"rgb231_tiny_channels",
     16,
     3,
     40,
     {0x30, 0x0E, 0x01},
     {0x3F, 0x12, 0x0D},
     {{255, 255, 255, 255}, {85, 36, 0, 255}, {0, 219, 255, 255}}},
    {"xrgb8888_default_ignores_the_fourth_byte",
     32,
     0,
     40,
     {},
     {0x00102030, 0xFF102030, 0x7FFFFFFF},
     {{0x10, 0x20, 0x30, 255}, {0x10, 0x20, 0x30, 255}, {255, 255, 255, 255}}},
    {"argb8888_alpha_bit_fields",
     32,
     6,
     40,
     {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
     {0x80102030, 0x00FFFFFF},
     {{0x10, 0x20, 0x30, 0x80}, {255, 255, 255, 0}}},
    {"rgba1010102_v5",
     32,
     3,
     124,
     {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
     {0xFFF00000 | 0x3FF, 0x40000000 | (512u << 10)},
     {{255, 0, 255, 255}, {0, 128, 0, 85}}},
    {"bgrx_in_v2",
     32,
     3,
     52,
     {0x0000FF00, 0x00FF0000, 0xFF000000},
     {0x11223344},
     {{0x33, 0x22, 0x11, 255}}},
    {"one_bit_and_thirty_one_bit_channels",
     32,
     3,
     40,
     {0x80000000, 0x7FFFFFFF, 0},
     {0xC0000000, 0x00000001},
     {{255, 128, 0, 255}, {0, 0, 0, 255}}},
    {"a_thirty_two_bit_channel",
     32,
     3,
     40,
     {0, 0xFFFFFFFF, 0},
     {0x80000000, 0xFFFFFFFF},
     {{0, 128, 0, 255}, {0, 255, 0, 255}}},
    {"v5_masks_ignored_without_bit_fields",
     32,
     0,
     124,
     {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000},
     {0x00102030},
     {{0x10, 0x20, 0x30, 255}}},
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class Masks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masks, ScaleEachMaskExactlyToEightBits) {
  const MaskCase& c = GetParam();
  const auto width = static_cast<int32_t>(c.pixels.size());
  // Two rows, the second the first reversed, so that rows keep their order.
  Picture p{c.pixels, std::vector<uint32_t>(c.pixels.rbegin(), c.pixels.rend())};
  Fixture f = make_fixture(c.header_size, c.bits, c.compression, p, 0);
  Bytes masks;
  for (const uint32_t m : c.masks) {
    const Bytes one = le32({m});
    masks.insert(masks.end(), one.begin(), one.end());
  }
  if (c.header_size == 40) {
    f.recipe.masks = masks;
  } else {
    f.recipe.header_tail = masks;
  }
  RgbaImage want{uint32_t(width), 2, {}};
  for (int row = 0; row < 2; ++row) {
    for (int32_t x = 0; x < width; ++x) {
      // Output row 0 is the top row: stored row 1.
      const auto& px = c.want[size_t(row == 0 ? width - 1 - x : x)];
      want.rgba.insert(want.rgba.end(), px.begin(), px.end());
    }
  }
  // At 8 bits a channel: masks wider than 8 bits are written at 16 unless
  // told (host_forms_test.cpp has those).
  expect_every_format(testkit::build_bmp(f.recipe), want, {"--depth", "8"});

  // So few colours make a palette, with tRNS where they have alpha.
  const bool alpha = c.masks.size() == 4 && c.masks[3] != 0 && c.compression != 0;
  const Output png = convert(testkit::build_bmp(f.recipe), "out.png", {"--depth", "8"});
  EXPECT_EQ(png_kind(png.bytes).colour_type, 3);
  const std::vector<Chunk> chunks = chunks_of(png.bytes);
  EXPECT_EQ(
      std::count_if(chunks.begin(), chunks.end(), [](const Chunk& k) { return k.type == "tRNS"; }),
      alpha ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Host, Masks, ::testing::ValuesIn(kMasks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostFormats, PpmSaysItDropsAlpha) {
  Fixture f = make_fixture(40, 32, 6, Picture{{0x80FFFFFF}}, 0);
  f.recipe.masks = le32({0xFF0000, 0xFF00, 0xFF, 0xFF000000});
  const Output o = convert(testkit::build_bmp(f.recipe), "out.ppm");
  ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
  EXPECT_NE(o.run.err.find("warning: PPM has no alpha"), std::string::npos) << o.run.err;
}

// ---- Top-down rows -------------------------------------------------------------

TEST(HostFormats, TopDownPicturesComeOutTopRowFirstInAnyBand) {
  for (const uint16_t bits : {1, 8, 24}) {
    SCOPED_TRACE(bits);
    const uint64_t limit = bits <= 8 ? uint64_t{1} << bits : 1u << 24;
    Fixture f =
        make_fixture(40, bits, 0, random_picture(13, 9, limit, bits), bits <= 8 ? 1u << bits : 0);
    const RgbaImage want = expected_rgba(f);
    // The same rows stored top row first.
    Fixture top = f;
    std::reverse(top.picture.begin(), top.picture.end());
    top.recipe.pixels = testkit::pack_rows(top.picture, bits);
    top.recipe.height = -f.recipe.height;
    ScratchDir dir;
    const std::string path = dir.file("top.bmp");
    ASSERT_TRUE(write_bytes(path, testkit::build_bmp(top.recipe)));
    const RunResult info = run_qxhost({"info", path, "--json"});
    Json j;
    ASSERT_TRUE(parse_json(info.out, j)) << info.out;
    EXPECT_EQ(j["pixel_data"]["rows_complete"].value, 9);
    for (const char* band : {"1", "4", "9"}) {
      SCOPED_TRACE(band);
      const Output o = convert(testkit::build_bmp(top.recipe), "out.png", {"--band", band});
      ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
      EXPECT_EQ(difference(o.image, want), "");
    }
  }
}

// A top-down file cut short loses its bottom rows.
TEST(HostFormats, ATruncatedTopDownFileMissesItsBottomRows) {
  Fixture f = make_fixture(40, 8, 0, random_picture(8, 5, 256, 3), 256);
  std::reverse(f.picture.begin(), f.picture.end());  // now top row first
  f.recipe.pixels = testkit::pack_rows(f.picture, 8);
  f.recipe.height = -5;
  const Bytes whole = testkit::build_bmp(f.recipe);
  // The last row and half of the one before cut off.
  const Bytes bmp(whole.begin(), whole.end() - 8 - 4);
  const Output o = convert(bmp, "out.pam", {"--partial"});
  ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
  ASSERT_EQ(o.image.height, 5u);
  for (uint32_t y = 0; y < 5; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const bool held = y < 3 || (y == 3 && x < 4);
      const uint8_t* px = &o.image.rgba[(size_t{y} * 8 + x) * 4];
      const uint32_t v = f.picture[y][x];
      const uint8_t* entry = &f.recipe.palette[v * 4];
      const uint8_t want_red = held ? entry[2] : 0;
      EXPECT_EQ(px[0], want_red) << x << "," << y;
    }
  }
}

// ---- Run-length data with deltas ------------------------------------------------

struct DeltaCase {
  const char* name;
  uint16_t bits;
  uint32_t width;
  Bytes stream;
  // Top row first; a digit is a palette index, '.' a skipped pixel.
  std::vector<std::string> rows;
};

const DeltaCase kDeltas[] = {
    {"rle8_delta_in_a_row",
     8,
     4,
     {2, 1, 0, 2, 1, 0, 1, 2, 0, 0, 4, 3, 0, 0, 4, 4, 0, 1},
     {"4444", "3333", "11.2"}},
    {"rle8_delta_up_a_row",
     8,
     4,
     {1, 5, 0, 2, 2, 1, 1, 6, 0, 0, 4, 7, 0, 1},
     {"7777", "...6", "5..."}},
    {"rle8_delta_at_a_rows_end",
     8,
     4,
     {4, 1, 0, 2, 0, 1, 0, 0, 4, 2, 0, 1},
     {"2222", "....", "1111"}},
    {"rle8_delta_past_the_top", 8, 4, {2, 2, 0, 2, 0, 5, 4, 9, 0, 1}, {"....", "....", "22.."}},
    {"rle8_delta_past_a_rows_end",
     8,
     4,
     {1, 1, 0, 2, 9, 0, 3, 3, 0, 0, 4, 4, 0, 0, 4, 5, 0, 1},
     {"5555", "4444", "1..."}},
    {"rle8_early_end_of_bitmap", 8, 4, {4, 8, 0, 1, 4, 9, 0, 0}, {"....", "....", "8888"}},
    {"rle8_absolute_run_cut_at_the_rows_end",
     8,
     4,
     {0, 2, 2, 0, 0, 3, 1, 2, 3, 0, 0, 0, 4, 4, 0, 0, 4, 5, 0, 1},
     {"5555", "4444", "..12"}},
    {"rle4_delta_mid_byte",
     4,
     5,
     {3, 0x12, 0, 2, 1, 0, 1, 0x30, 0, 0, 5, 0x44, 0, 0, 5, 0x55, 0, 1},
     {"55555", "44444", "121.3"}},
    {"rle4_delta_then_an_odd_run",
     4,
     5,
     {1, 0x60, 0, 2, 1, 0, 3, 0x78, 0, 0, 5, 0x11, 0, 0, 5, 0x22, 0, 1},
     {"22222", "11111", "6.787"}},
};

void PrintTo(const DeltaCase& c, std::ostream* os) { *os << c.name; }

class Deltas : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(Deltas, SkippedPixelsAreTransparentOrIndexZero) {
  const DeltaCase& c = GetParam();
  const auto height = static_cast<int32_t>(c.rows.size());
  Picture unused(size_t(height), std::vector<uint32_t>(c.width, 0));
  Fixture f = make_fixture(40, c.bits, c.bits == 8 ? 1 : 2, unused, 16);
  f.recipe.pixels = c.stream;
  const Bytes bmp = testkit::build_bmp(f.recipe);
  RgbaImage transparent{c.width, uint32_t(height), {}}, index_zero = transparent;
  for (const std::string& row : c.rows) {
    for (const char ch : row) {
      const uint32_t index = ch == '.' ? 0 : uint32_t(ch - '0');
      const uint8_t* e = &f.recipe.palette[index * 4];
      const uint8_t alpha = ch == '.' ? 0 : 255;
      transparent.rgba.insert(transparent.rgba.end(), {e[2], e[1], e[0], alpha});
      index_zero.rgba.insert(index_zero.rgba.end(), {e[2], e[1], e[0], 255});
    }
  }
  for (const char* out : {"out.png", "out.pam"}) {
    SCOPED_TRACE(out);
    const Output o = convert(bmp, out);
    ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
    EXPECT_EQ(o.run.err, "");
    ASSERT_EQ(o.read_error, "");
    EXPECT_EQ(difference(o.image, transparent), "");
  }
  const Output ppm = convert(bmp, "out.ppm");
  ASSERT_EQ(ppm.run.exit_code, 0) << describe(ppm.run);
  EXPECT_EQ(difference(ppm.image, index_zero), "");
  EXPECT_NE(ppm.run.err.find("index 0's colour"), std::string::npos) << ppm.run.err;
}

INSTANTIATE_TEST_SUITE_P(Host, Deltas, ::testing::ValuesIn(kDeltas),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostFormats, InfoReportsDeltasAndHowTheyShow) {
  ScratchDir dir;
  Fixture f = make_fixture(40, 8, 1, Picture(3, std::vector<uint32_t>(4, 0)), 16);
  f.recipe.pixels = kDeltas[0].stream;
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), testkit::build_bmp(f.recipe)));
  const RunResult r = run_qxhost({"info", dir.file("in.bmp"), "--json"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  Json j;
  ASSERT_TRUE(parse_json(r.out, j)) << r.out;
  EXPECT_EQ(j["delta_escapes"].value, 1);
  EXPECT_EQ(j["skipped_pixels"].value, 1);
  EXPECT_NE(j["skipped_shown_as"].text.find("transparent"), std::string::npos) << r.out;
  EXPECT_TRUE(j["alpha"].flag);
  EXPECT_TRUE(j["convertible"].flag);
  EXPECT_EQ(j["module_reads"]["as"].text, "a rewritten stream");
}

// ---- Uncoded pixels: one rule -------------------------------------------------

class Uncoded : public ::testing::TestWithParam<uncoded::Case> {};

// Transparent in PNG and PAM, index 0's colour in PPM, counted by info and
// check, whichever escape left them and whatever else the file holds; the
// PNG is a palette whose transparent entry is the uncoded pixels' alone.
TEST_P(Uncoded, OneRuleInEveryOutputAndCount) {
  const uncoded::Case& c = GetParam();
  const testkit::BmpRecipe recipe = uncoded::recipe(c);
  const Bytes bmp = testkit::build_bmp(recipe);
  const auto height = uint32_t(c.rows.size());
  RgbaImage transparent{c.width, height, {}}, index_zero = transparent;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < c.width; ++x) {
      const uint8_t* e = &recipe.palette[size_t{uncoded::index_at(c, x, y)} * 4];
      const uint8_t alpha = c.rows[y][x] == '.' ? 0 : 255;
      transparent.rgba.insert(transparent.rgba.end(), {e[2], e[1], e[0], alpha});
      index_zero.rgba.insert(index_zero.rgba.end(), {e[2], e[1], e[0], 255});
    }
  }
  for (const char* out : {"out.png", "out.pam"}) {
    SCOPED_TRACE(out);
    const Output o = convert(bmp, out);
    ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
    EXPECT_EQ(o.run.err, "");
    ASSERT_EQ(o.read_error, "");
    EXPECT_EQ(difference(o.image, transparent), "");
    if (std::string(out) == "out.png") {
      EXPECT_EQ(png_kind(o.bytes).colour_type, 3);
      const std::vector<Chunk> chunks = chunks_of(o.bytes);
      const auto trns = std::find_if(chunks.begin(), chunks.end(),
                                     [](const Chunk& k) { return k.type == "tRNS"; });
      ASSERT_NE(trns, chunks.end());
      EXPECT_EQ(trns->data, Bytes{0});
    }
  }
  const Output ppm = convert(bmp, "out.ppm");
  ASSERT_EQ(ppm.run.exit_code, 0) << describe(ppm.run);
  EXPECT_EQ(difference(ppm.image, index_zero), "");
  EXPECT_NE(ppm.run.err.find("index 0's colour"), std::string::npos) << ppm.run.err;

  ScratchDir dir;
  ASSERT_TRUE(write_bytes(dir.file("in.bmp"), bmp));
  const RunResult info = run_qxhost({"info", dir.file("in.bmp"), "--json"});
  ASSERT_EQ(info.exit_code, 0) << describe(info);
  Json j;
  ASSERT_TRUE(parse_json(info.out, j)) << info.out;
  EXPECT_EQ(j["skipped_pixels"].value, double(uncoded::uncoded_count(c)));
  EXPECT_EQ(j["delta_escapes"].value, c.deltas);
  EXPECT_TRUE(j["alpha"].flag);
  EXPECT_NE(j["skipped_shown_as"].text.find("transparent"), std::string::npos) << info.out;
  const RunResult text = run_qxhost({"info", dir.file("in.bmp")});
  EXPECT_NE(text.out.find("skipped pixels:  " + std::to_string(uncoded::uncoded_count(c)) + ","),
            std::string::npos)
      << text.out;
  const RunResult check = run_qxhost({"check", "--json", dir.file("in.bmp")});
  ASSERT_EQ(check.exit_code, 0) << describe(check);
  const auto line =
      nlohmann::json::parse(check.out.substr(0, check.out.find('\n')), nullptr, false);
  ASSERT_TRUE(line.is_object()) << check.out;
  EXPECT_EQ(line["verdict"], "ok");
  EXPECT_EQ(line["skipped_pixels"], uncoded::uncoded_count(c));
}

INSTANTIATE_TEST_SUITE_P(Host, Uncoded, ::testing::ValuesIn(uncoded::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A full picture skips nothing and has no alpha; one that is not decoded
// has no count.
TEST(HostFormats, SkippedPixelsCountedOnlyWhereDecoded) {
  ScratchDir dir;
  testkit::BmpRecipe r = uncoded::recipe(uncoded::cases()[0]);
  r.pixels = {4, 1, 0, 0, 4, 2, 0, 1};
  ASSERT_TRUE(write_bytes(dir.file("full.bmp"), testkit::build_bmp(r)));
  r.height = -2;
  ASSERT_TRUE(write_bytes(dir.file("refused.bmp"), testkit::build_bmp(r)));
  for (const char* name : {"full.bmp", "refused.bmp"}) {
    SCOPED_TRACE(name);
    const bool full = std::string(name) == "full.bmp";
    const RunResult info = run_qxhost({"info", dir.file(name), "--json"});
    Json j;
    ASSERT_TRUE(parse_json(info.out, j)) << info.out;
    EXPECT_EQ(j["skipped_pixels"].kind, full ? Json::number : Json::null) << info.out;
    EXPECT_EQ(j["skipped_pixels"].value, 0);
    EXPECT_EQ(j["skipped_shown_as"].kind, Json::null);
    EXPECT_EQ(j["alpha"].flag, false);
    const RunResult check = run_qxhost({"check", "--json", dir.file(name)});
    const auto line =
        nlohmann::json::parse(check.out.substr(0, check.out.find('\n')), nullptr, false);
    ASSERT_TRUE(line.is_object()) << check.out;
    EXPECT_EQ(line["skipped_pixels"].is_number(), full) << check.out;
  }
}

// ---- Pictures past the module's limits --------------------------------------

struct BigCase {
  const char* name;
  uint16_t bits;
  int32_t width;
  int32_t height;  // negative: top-down
  uint32_t compression = 0;
};

// Rows over 65535 bytes, more than 65535 rows, and both ways of storing
// them; the tiles' edges fall inside bytes of 1- and 4-bit rows, and
// inside runs and absolute runs of run-length ones.
const BigCase kBig[] = {
    {"rgb24_wide", 24, 70001, 2},
    {"pal8_tall", 8, 5, 70003},
    {"pal1_wide", 1, 600013, 2},
    {"pal4_wide_top_down", 4, 140001, -3},
    {"rgb32_wide_top_down", 32, 16500, -4},
    {"rle8_wide", 8, 70001, 3, 1},
    {"rle4_wide", 4, 140003, 2, 2},
    {"rle8_tall", 8, 3, 65600, 1},
};

void PrintTo(const BigCase& c, std::ostream* os) { *os << c.name; }

class Big : public ::testing::TestWithParam<BigCase> {};

TEST_P(Big, ConvertThroughTilesAsOnePicture) {
  const BigCase& c = GetParam();
  const int32_t rows = c.height < 0 ? -c.height : c.height;
  const uint64_t limit = c.bits <= 8 ? uint64_t{1} << c.bits : 1u << 24;
  Fixture f = make_fixture(40, c.bits, c.compression,
                           random_picture(c.width, rows, limit, uint32_t(c.width)),
                           c.bits <= 8 ? 1u << c.bits : 0);
  const RgbaImage want = expected_rgba(f);
  if (c.height < 0) {
    std::reverse(f.picture.begin(), f.picture.end());
    f.recipe.pixels = testkit::pack_rows(f.picture, c.bits);
    f.recipe.height = c.height;
  }
  const Output o = convert(testkit::build_bmp(f.recipe), "out.pam");
  ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
  EXPECT_EQ(difference(o.image, want), "");
}

INSTANTIATE_TEST_SUITE_P(Host, Big, ::testing::ValuesIn(kBig),
                         [](const auto& info) { return std::string(info.param.name); });

// A wide run-length file cut inside a row converts with --partial: the
// rows it holds, the cut row up to its last run (past a tile's edge), the
// rest black and opaque: missing, not skipped.
TEST(HostFormats, AWideRunLengthFileCutShortConvertsWithPartial) {
  constexpr uint32_t kWidth = 70000;
  Fixture f = make_fixture(40, 8, 1, random_picture(int32_t(kWidth), 1, 256, 5), 256);
  f.recipe.height = 3;
  Bytes& stream = f.recipe.pixels;
  stream.resize(stream.size() - 2);
  stream.insert(stream.end(), {0, 0});
  for (int run = 0; run < 270; ++run) stream.insert(stream.end(), {255, 7});
  const Bytes bmp = testkit::build_bmp(f.recipe);
  const Output refused = convert(bmp, "out.pam");
  EXPECT_EQ(refused.run.exit_code, 1) << describe(refused.run);
  const Output o = convert(bmp, "out.pam", {"--partial"});
  ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
  ASSERT_EQ(o.read_error, "");
  ASSERT_EQ(o.image.height, 3u);
  RgbaImage want{kWidth, 3, Bytes(size_t{kWidth} * 3 * 4, 0)};
  for (uint32_t x = 0; x < kWidth; ++x) {
    const uint8_t* seven = &f.recipe.palette[7 * 4];
    const uint8_t* own = &f.recipe.palette[size_t{f.picture[0][x]} * 4];
    uint8_t* top = &want.rgba[size_t{x} * 4];
    uint8_t* middle = top + size_t{kWidth} * 4;
    uint8_t* bottom = middle + size_t{kWidth} * 4;
    top[3] = 255;
    if (x < 270 * 255) {
      middle[0] = seven[2], middle[1] = seven[1], middle[2] = seven[0];
    }
    middle[3] = 255;
    bottom[0] = own[2], bottom[1] = own[1], bottom[2] = own[0];
    bottom[3] = 255;
  }
  EXPECT_EQ(difference(o.image, want), "");
  RunOptions piped;
  piped.stdin_bytes = bmp;
  const RunResult info = run_qxhost({"info", "-", "--json"}, piped);
  Json j;
  ASSERT_TRUE(parse_json(info.out, j)) << info.out;
  EXPECT_EQ(j["skipped_pixels"].value, 0);
  EXPECT_FALSE(j["alpha"].flag);
  EXPECT_EQ(j["pixel_data"]["rows_complete"].value, 1);
}

// A file of more than 2 GiB, its rows within the module's counts: the views
// keep each tile below the module's signed 32-bit positions. Sparse, so it
// costs no disk; info only plans the views.
TEST(HostFormats, AFileOverTwoGibibytesIsReadInGroupsOfRows) {
  ScratchDir dir;
  const std::string path = dir.file("big.bmp");
  Fixture f = make_fixture(40, 24, 0, random_picture(2, 1, 1u << 24, 1), 0);
  f.recipe.width = 21000;  // rows of 63000 bytes
  f.recipe.height = 35000;
  f.recipe.pixels.clear();
  ASSERT_TRUE(write_bytes(path, testkit::build_bmp(f.recipe)));
  const uint64_t size = 54 + uint64_t{63000} * 35000;
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
    GTEST_SKIP() << "no sparse file of " << size << " bytes here";
  }
  const RunResult r = run_qxhost({"info", path, "--json"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  Json j;
  ASSERT_TRUE(parse_json(r.out, j)) << r.out;
  EXPECT_TRUE(j["convertible"].flag) << r.out;
  EXPECT_EQ(j["module_reads"]["as"].text, "a view");
  EXPECT_EQ(j["module_reads"]["tiles"].value, 2);
  // The module's header of the first tile: all the columns, as many rows
  // as keep the view under 2 GiB.
  EXPECT_EQ(j["dib_header"]["width"].value, 21000);
  EXPECT_EQ(j["dib_header"]["height"].value, (2147483647 - 54) / 63000);
}

// Run-length data that starts past 2 GiB lies beyond the positions it is
// read through: refused with that reason, not taken for a truncated file.
TEST(HostFormats, RunLengthDataPastTwoGibibytesIsRefused) {
  ScratchDir dir;
  const std::string path = dir.file("far.bmp");
  Fixture f = make_fixture(40, 8, 1, random_picture(4, 2, 4, 1), 4);
  const Bytes stream = f.recipe.pixels;
  constexpr uint32_t kFar = 0x90000000u;
  f.recipe.off_bits = kFar;
  f.recipe.pixels.clear();
  ASSERT_TRUE(write_bytes(path, testkit::build_bmp(f.recipe)));
  if (::truncate(path.c_str(), static_cast<off_t>(kFar)) != 0) {
    GTEST_SKIP() << "no sparse file of " << kFar << " bytes here";
  }
  FILE* out = std::fopen(path.c_str(), "ab");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), out), stream.size());
  ASSERT_EQ(std::fclose(out), 0);
  const RunResult r = run_qxhost({"convert", path, dir.file("out.png")});
  EXPECT_EQ(r.exit_code, 2) << describe(r);
  EXPECT_NE(r.err.find("starts at byte 2415919104"), std::string::npos) << r.err;
}

// A row longer than qxhost holds at once: info and convert both say so.
TEST(HostFormats, ARowPastWhatQxhostHoldsIsRefusedAlikeByInfoAndConvert) {
  ScratchDir dir;
  const std::string path = dir.file("wide.bmp");
  Fixture f = make_fixture(40, 24, 0, random_picture(1, 1, 1u << 24, 1), 0);
  f.recipe.width = 100000000;  // 300 MB a row
  f.recipe.pixels.clear();
  ASSERT_TRUE(write_bytes(path, testkit::build_bmp(f.recipe)));
  const RunResult converted = run_qxhost({"convert", path, dir.file("out.png")});
  EXPECT_EQ(converted.exit_code, 2) << describe(converted);
  EXPECT_NE(converted.err.find("more than qxhost holds"), std::string::npos) << converted.err;
  const RunResult info = run_qxhost({"info", path, "--json"});
  Json j;
  ASSERT_TRUE(parse_json(info.out, j)) << info.out;
  EXPECT_FALSE(j["convertible"].flag) << info.out;
  EXPECT_NE(j["refusal"].text.find("more than qxhost holds"), std::string::npos) << info.out;
}

// ---- PNG chunks ------------------------------------------------------------------

// The chunk types of a PNG, in order.
std::vector<std::string> chunk_types(const Bytes& png) {
  std::vector<std::string> types;
  for (const Chunk& c : chunks_of(png)) types.push_back(c.type);
  return types;
}

bool has(const std::vector<std::string>& types, const char* type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// An ICC profile with sRGB's white point and primaries as given, and a
// gamma of 2.2.
Bytes rgb_profile(bool swap_red_and_green) {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  const cmsCIExyY red{0.64, 0.33, 1}, green{0.30, 0.60, 1}, blue{0.15, 0.06, 1};
  const cmsCIExyYTRIPLE primaries{swap_red_and_green ? green : red,
                                  swap_red_and_green ? red : green, blue};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
  return bytes;
}

// The profile an iCCP chunk carries, inflated; empty when there is none.
Bytes iccp_profile(const Bytes& png) {
  for (const Chunk& c : chunks_of(png)) {
    if (c.type != "iCCP") continue;
    // The name, its zero, the compression method, then the zlib stream.
    const auto name_end = std::find(c.data.begin(), c.data.end(), uint8_t{0});
    if (c.data.end() - name_end < 2) return {};
    const Bytes packed(name_end + 2, c.data.end());
    Bytes profile(1 << 20);
    uLongf size = static_cast<uLongf>(profile.size());
    if (uncompress(profile.data(), &size, packed.data(), static_cast<uLong>(packed.size())) !=
        Z_OK) {
      return {};
    }
    return Bytes(profile.begin(), profile.begin() + static_cast<ptrdiff_t>(size));
  }
  return {};
}

TEST(HostFormats, PngCarriesResolutionAndColourSpace) {
  const Picture p = random_picture(5, 3, 1u << 24, 9);
  enum class Iccp { none, the_files, the_results };
  struct Case {
    const char* name;
    uint32_t colour_space;
    bool profile;
    std::vector<std::string> extra;
    std::vector<const char*> present, absent;
    Iccp iccp;
  };
  const Case cases[] = {
      {"srgb", 0x73524742, false, {}, {"pHYs", "sRGB"}, {"iCCP"}, Iccp::none},
      // The pixels go to sRGB's primaries and keep the profile's curves,
      // which the result's own profile says.
      {"profile_applied", 0x4D424544, true, {}, {"pHYs", "iCCP"}, {"sRGB"}, Iccp::the_results},
      {"profile_kept",
       0x4D424544,
       true,
       {"--keep-profile"},
       {"pHYs", "iCCP"},
       {"sRGB"},
       Iccp::the_files},
      {"calibrated", 0, false, {}, {"pHYs"}, {"sRGB", "iCCP"}, Iccp::none},
  };
  const Bytes gamma_profile = rgb_profile(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = v5_fixture(p, 24, c.colour_space, c.profile ? gamma_profile : Bytes{});
    const Output o = convert(testkit::build_bmp(f.recipe), "out.png", c.extra);
    ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
    EXPECT_EQ(o.run.err, "");
    const std::vector<std::string> types = chunk_types(o.bytes);
    for (const char* t : c.present) EXPECT_TRUE(has(types, t)) << t;
    for (const char* t : c.absent) EXPECT_FALSE(has(types, t)) << t;
    const Bytes carried = iccp_profile(o.bytes);
    if (c.iccp == Iccp::the_files) {
      EXPECT_EQ(carried, gamma_profile);
    }
    if (c.iccp == Iccp::the_results) {
      EXPECT_FALSE(carried.empty());
      EXPECT_NE(carried, gamma_profile);
    }
    // Kept, or in sRGB's primaries already, the pixels are the stored ones.
    EXPECT_EQ(difference(o.image, expected_rgba(f)), "");
  }
}

// A profile whose red and green primaries are swapped shows the stored red
// as green: the pixels are turned into sRGB's primaries through it, in
// every format.
TEST(HostFormats, AnEmbeddedProfileTurnsThePixelsIntoSrgb) {
  // Stored as red 200, green 10, blue 50, and the reverse.
  const Picture p{{0xC80A32, 0x320AC8}};
  const Fixture f = v5_fixture(p, 24, 0x4D424544, rgb_profile(true));
  for (const char* out : {"out.png", "out.pam", "out.ppm"}) {
    SCOPED_TRACE(out);
    const Output o = convert(testkit::build_bmp(f.recipe), out);
    ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
    ASSERT_EQ(o.image.rgba.size(), 8u);
    const uint8_t want[2][3] = {{10, 200, 50}, {10, 50, 200}};
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(o.image.rgba[size_t(4 * i + k)], want[i][k], 2) << i << " " << k;
      }
    }
  }
}

// ---- 64-bit pixels ---------------------------------------------------------------

// A stored 64-bit channel as delivered: clamped to 0..8192, colours through
// the sRGB curve, alpha straight, rounded to `max`.
uint32_t wide_value(int16_t v, bool colour, uint32_t max) {
  const double x = std::clamp<int>(v, 0, 8192) / 8192.0;
  const double y = !colour ? x : x < 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
  return static_cast<uint32_t>(std::round(y * max));
}

// 16 bits a channel in the bitmap: 16-bit PNG, PAM and PPM unless --depth 8
// asks for 8; info tells the bit count and the channels.
TEST(HostFormats, SixtyFourBitPixelsGiveSixteenBitOutput) {
  struct Pixel {
    int16_t b, g, r, a;
  };
  // Top row first.
  const Pixel pixels[2][3] = {
      {{-5, 0, 8192, 8192}, {100, 4096, 9000, 4096}, {26, 25, 1, 0}},
      {{8191, 3000, -32768, 1}, {8192, 8192, 8192, 8192}, {7, 700, 7000, 6000}}};
  testkit::BmpRecipe r;
  r.width = 3;
  r.height = 2;
  r.bit_count = 64;
  testkit::WidePicture rows;
  for (int y = 1; y >= 0; --y) {
    auto& row = rows.emplace_back();
    for (const Pixel& p : pixels[y]) row.push_back(testkit::wide_pixel(p.b, p.g, p.r, p.a));
  }
  r.pixels = testkit::pack_wide_rows(rows);
  const Bytes bmp = testkit::build_bmp(r);
  std::vector<uint16_t> want16;
  std::vector<uint8_t> want8;
  for (const auto& row : pixels) {
    for (const Pixel& p : row) {
      const int16_t channels[4] = {p.r, p.g, p.b, p.a};
      for (int k = 0; k < 4; ++k) {
        want16.push_back(static_cast<uint16_t>(wide_value(channels[k], k < 3, 65535)));
        want8.push_back(static_cast<uint8_t>(wide_value(channels[k], k < 3, 255)));
      }
    }
  }
  const Output png = convert(bmp, "out.png");
  ASSERT_EQ(png.run.exit_code, 0) << describe(png.run);
  EXPECT_EQ(png_kind(png.bytes).bit_depth, 16);
  Rgba16Image wide;
  ASSERT_EQ(read_png16(png.bytes, wide), "");
  EXPECT_EQ(wide.rgba, want16);
  const Output pam = convert(bmp, "out.pam");
  ASSERT_EQ(pam.run.exit_code, 0) << describe(pam.run);
  NetpbmKind kind;
  ASSERT_EQ(read_netpbm16(pam.bytes, wide, kind), "");
  EXPECT_EQ(kind.maxval, 65535u);
  EXPECT_EQ(wide.rgba, want16);
  const Output ppm = convert(bmp, "out.ppm", {"--quiet"});
  ASSERT_EQ(ppm.run.exit_code, 0) << describe(ppm.run);
  ASSERT_EQ(read_netpbm16(ppm.bytes, wide, kind), "");
  EXPECT_EQ(kind.maxval, 65535u);
  for (size_t i = 0; i < want16.size(); ++i) {
    if (i % 4 != 3) {
      EXPECT_EQ(wide.rgba[i], want16[i]) << "sample " << i;
    }
  }
  const Output narrow = convert(bmp, "out.png", {"--depth", "8"});
  ASSERT_EQ(narrow.run.exit_code, 0) << describe(narrow.run);
  EXPECT_LE(png_kind(narrow.bytes).bit_depth, 8);
  EXPECT_EQ(narrow.image.rgba, want8);

  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, bmp));
  const RunResult text = run_qxhost({"info", in});
  EXPECT_NE(text.out.find("bits per pixel:  64\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("channels:        blue, green, red, alpha: 16 bits each"),
            std::string::npos)
      << text.out;
  Json j;
  ASSERT_TRUE(parse_json(run_qxhost({"info", in, "--json"}).out, j));
  EXPECT_EQ(j["bit_count"].value, 64);
  EXPECT_TRUE(j["alpha"].flag);
  EXPECT_EQ(j["masks"].kind, Json::null);
  EXPECT_EQ(j["module_reads"].kind, Json::null);
  EXPECT_EQ(j["pixel_data"]["rows_complete"].value, 2);
  EXPECT_TRUE(j["convertible"].flag);
}

// ---- What is refused ---------------------------------------------------------

TEST(HostFormats, FormsThisReaderDoesNotDecodeAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    uint32_t header_size;
    uint16_t bits;
    uint32_t compression;
    Bytes masks;
    const char* reason;
  };
  const Case cases[] = {
      {"jpeg", 124, 0, 4, {}, "embedded JPEG image"},
      {"png", 124, 0, 5, {}, "embedded PNG image"},
      {"os2_huffman_of_8_bits", 64, 8, 3, {}, "Huffman 1D encodes 1-bit pixels only"},
      {"os2_alpha_bit_fields", 64, 32, 6, {}, "compression 6"},
      {"rgba64_v5", 124, 64, 0, {}, "64 bits per pixel are read from a 40-byte"},
      {"rgba64_bit_fields", 40, 64, 3, le32({0xFF, 0xFF00, 0xFF0000}), "64 bits per pixel"},
      {"rgba64_os2", 64, 64, 0, {}, "not from a 64-byte OS/2 2.x BITMAPINFOHEADER2"},
      {"split_mask", 40, 16, 3, le32({0xF00F, 0x0FF0, 0}), "red mask 0x0000F00F"},
      {"bit_fields_on_8_bits", 40, 8, 3, le32({1, 2, 4}), "bit fields with 8 bits"},
      {"odd_header_length", 66, 8, 0, {}, "info header of 66 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = make_fixture(c.header_size, 8, 0, random_picture(4, 2, 2, 1), 2);
    f.recipe.bit_count = c.bits;
    f.recipe.compression = c.compression;
    f.recipe.masks = c.masks;
    const Output o = convert(testkit::build_bmp(f.recipe), "out.png");
    EXPECT_EQ(o.run.exit_code, 2) << describe(o.run);
    EXPECT_NE(o.run.err.find(c.reason), std::string::npos) << o.run.err;
    EXPECT_TRUE(o.bytes.empty());
  }
}

}  // namespace
}  // namespace qx::hosttest
