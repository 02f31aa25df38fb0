// qxhost on the BMP Suite against the renderings its author accepts: each
// image, those a reader may refuse included, converts to PNG, PAM and PPM
// alike into one of those pictures.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "tests/host_support.h"

namespace qx::hosttest {
namespace {

// ---- The comparison rule, on images small enough to check by eye ------

struct RuleCase {
  const char* what;
  RgbaImage got;
  RgbaImage want;
  AlphaRule rule;
  uint64_t differing;  // pixels breaking the rule
  const char* first;   // the report, "" for a match
};

TEST(SuiteRule, ComparesAsTheRenderingsWant) {
  const RuleCase cases[] = {
      {"opaque within 1",
       {2, 1, {11, 19, 30, 255, 199, 101, 1, 255}},
       {2, 1, {10, 20, 30, 255, 200, 100, 0, 255}},
       AlphaRule::compared,
       0,
       ""},
      {"opaque off by 2",
       {2, 1, {10, 20, 30, 255, 200, 100, 2, 255}},
       {2, 1, {10, 20, 30, 255, 200, 100, 0, 255}},
       AlphaRule::compared,
       1,
       "x 1, y 0: got RGBA (200, 100, 2, 255), want RGBA (200, 100, 0, 255)"},
      {"opaque shown see-through",
       {2, 1, {10, 20, 30, 254, 200, 100, 0, 255}},
       {2, 1, {10, 20, 30, 255, 200, 100, 0, 255}},
       AlphaRule::compared,
       1,
       "x 0, y 0: got RGBA (10, 20, 30, 254), want RGBA (10, 20, 30, 255)"},
      {"transparent ignores the colour",
       {2, 1, {10, 20, 30, 255, 99, 250, 7, 0}},
       {2, 1, {10, 20, 30, 255, 0, 0, 0, 0}},
       AlphaRule::compared,
       0,
       ""},
      {"transparent shown opaque",
       {2, 1, {10, 20, 30, 255, 0, 0, 0, 255}},
       {2, 1, {10, 20, 30, 255, 0, 0, 0, 0}},
       AlphaRule::compared,
       1,
       "x 1, y 0: got RGBA (0, 0, 0, 255), want RGBA (0, 0, 0, 0)"},
      {"transparent shown nearly so",
       {2, 1, {10, 20, 30, 255, 0, 0, 0, 1}},
       {2, 1, {10, 20, 30, 255, 0, 0, 0, 0}},
       AlphaRule::compared,
       1,
       "x 1, y 0: got RGBA (0, 0, 0, 1), want RGBA (0, 0, 0, 0)"},
      {"partial alpha within 1",
       {2, 1, {10, 20, 30, 255, 101, 99, 100, 129}},
       {2, 1, {10, 20, 30, 255, 100, 100, 100, 128}},
       AlphaRule::compared,
       0,
       ""},
      {"partial alpha off by 2",
       {2, 1, {10, 20, 30, 255, 100, 100, 100, 126}},
       {2, 1, {10, 20, 30, 255, 100, 100, 100, 128}},
       AlphaRule::compared,
       1,
       "x 1, y 0: got RGBA (100, 100, 100, 126), want RGBA (100, 100, 100, 128)"},
      {"partial alpha with a colour off by 2",
       {2, 1, {10, 20, 30, 255, 102, 100, 100, 128}},
       {2, 1, {10, 20, 30, 255, 100, 100, 100, 128}},
       AlphaRule::compared,
       1,
       "x 1, y 0: got RGBA (102, 100, 100, 128), want RGBA (100, 100, 100, 128)"},
      {"no alpha: transparent and partial pixels unchecked",
       {2, 1, {10, 20, 30, 255, 90, 0, 255, 255}},
       {2, 1, {0, 0, 0, 0, 100, 100, 100, 128}},
       AlphaRule::absent,
       0,
       ""},
      {"no alpha: opaque off by 2",
       {2, 1, {10, 20, 32, 255, 90, 0, 255, 255}},
       {2, 1, {10, 20, 30, 255, 0, 0, 0, 0}},
       AlphaRule::absent,
       1,
       "x 0, y 0: got RGBA (10, 20, 32, 255), want RGBA (10, 20, 30, 255)"},
      {"first difference by row, then column",
       {2, 2, {1, 1, 1, 255, 2, 2, 2, 255, 9, 3, 3, 255, 9, 4, 4, 255}},
       {2, 2, {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255}},
       AlphaRule::compared,
       2,
       "x 0, y 1: got RGBA (9, 3, 3, 255), want RGBA (3, 3, 3, 255)"},
      {"size mismatch",
       {1, 2, {10, 20, 30, 255, 200, 100, 0, 255}},
       {2, 1, {10, 20, 30, 255, 200, 100, 0, 255}},
       AlphaRule::compared,
       0,
       "size 1x2, want 2x1"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RenderingMatch match = match_rendering(c.got, c.want, c.rule);
    EXPECT_EQ(match.same_size, c.got.width == c.want.width && c.got.height == c.want.height);
    EXPECT_EQ(match.differing, c.differing);
    EXPECT_EQ(match.first, c.first);
  }
}

// ---- The readers, on files laid out by hand ----------------------------

struct PngCase {
  const char* what;
  uint32_t width;
  int bit_depth;
  int colour_type;
  std::vector<png_color> palette;
  std::vector<uint8_t> palette_alpha;  // tRNS of a palette
  int key;                             // tRNS of grey or RGB: (key, key, key); -1 for none
  std::vector<uint8_t> row;            // the one row, as the file stores it
  std::vector<uint8_t> want;           // RGBA
};

void append_png_bytes(png_structp png, png_bytep data, size_t length) {
  auto& out = *static_cast<Bytes*>(png_get_io_ptr(png));
  out.insert(out.end(), data, data + length);
}

void no_flush(png_structp) {}

// Everything libpng's errors jump over lives in the caller.
bool encode_png(png_structp png, png_infop info, const PngCase& c, png_color_16& key, Bytes& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, append_png_bytes, no_flush);
  png_set_IHDR(png, info, c.width, 1, c.bit_depth, c.colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!c.palette.empty()) png_set_PLTE(png, info, c.palette.data(), int(c.palette.size()));
  if (!c.palette_alpha.empty())
    png_set_tRNS(png, info, c.palette_alpha.data(), int(c.palette_alpha.size()), nullptr);
  if (c.key >= 0) png_set_tRNS(png, info, nullptr, 0, &key);
  png_write_info(png, info);
  png_write_row(png, c.row.data());
  png_write_end(png, nullptr);
  return true;
}

// The one-row PNG `c` lays out; empty when libpng turns it down.
Bytes png_of(const PngCase& c) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  const auto k = static_cast<png_uint_16>(c.key);
  png_color_16 key{0, k, k, k, k};
  if (info == nullptr || !encode_png(png, info, c, key, out)) out.clear();
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(SuitePngReader, ExpandsEveryKindToRgba) {
  const PngCase cases[] = {
      {"palette of 4 bits with tRNS",
       3,
       4,
       PNG_COLOR_TYPE_PALETTE,
       {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}},
       {0, 128},
       -1,
       {0x01, 0x20},
       {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}},
      {"grey of 1 bit",
       3,
       1,
       PNG_COLOR_TYPE_GRAY,
       {},
       {},
       -1,
       {0xa0},
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"grey of 2 bits with a key",
       2,
       2,
       PNG_COLOR_TYPE_GRAY,
       {},
       {},
       2,
       {0x60},
       {85, 85, 85, 255, 170, 170, 170, 0}},
      {"grey and alpha of 16 bits, high bytes kept",
       1,
       16,
       PNG_COLOR_TYPE_GRAY_ALPHA,
       {},
       {},
       -1,
       {0x80, 0xff, 0x40, 0x01},
       {0x80, 0x80, 0x80, 0x40}},
      {"RGB with a key",
       2,
       8,
       PNG_COLOR_TYPE_RGB,
       {},
       {},
       7,
       {7, 7, 7, 8, 9, 10},
       {7, 7, 7, 0, 8, 9, 10, 255}},
      {"RGB of 16 bits", 1, 16, PNG_COLOR_TYPE_RGB, {}, {}, -1, {1, 2, 3, 4, 5, 6}, {1, 3, 5, 255}},
      {"RGBA of 16 bits",
       1,
       16,
       PNG_COLOR_TYPE_RGB_ALPHA,
       {},
       {},
       -1,
       {0x12, 0x34, 0x80, 0xff, 0xfe, 0x00, 0x7f, 0xff},
       {0x12, 0x80, 0xfe, 0x7f}},
  };
  for (const PngCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes png = png_of(c);
    ASSERT_FALSE(png.empty());
    RgbaImage image;
    ASSERT_EQ(read_png_rgba(png, image), "");
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, 1u);
    EXPECT_EQ(image.rgba, c.want);
  }
}

struct PnmCase {
  const char* header;
  std::vector<uint8_t> pixels;
  const char* error;          // "" when it reads
  std::vector<uint8_t> want;  // RGBA
};

TEST(SuitePnmReader, ReadsRgbAsOpaqueAndKeepsAlpha) {
  const PnmCase cases[] = {
      {"P6\n2 1\n255\n", {1, 2, 3, 4, 5, 6}, "", {1, 2, 3, 255, 4, 5, 6, 255}},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
       {1, 2, 3, 4, 5, 6},
       "",
       {1, 2, 3, 255, 4, 5, 6, 255}},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       {1, 2, 3, 0, 4, 5, 6, 128},
       "",
       {1, 2, 3, 0, 4, 5, 6, 128}},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       {1, 2, 3, 4, 5, 6},
       "depth 3",
       {}},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n",
       {1, 2},
       "tuple type GRAYSCALE",
       {}},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       {1, 2, 3, 0, 4, 5, 6},
       "pixel data of 7 bytes",
       {}},
  };
  for (const PnmCase& c : cases) {
    SCOPED_TRACE(c.header);
    Bytes pnm(c.header, c.header + std::strlen(c.header));
    pnm.insert(pnm.end(), c.pixels.begin(), c.pixels.end());
    RgbaImage image;
    ASSERT_EQ(read_pnm_rgba(pnm, image), c.error);
    EXPECT_EQ(image.rgba, c.want);
  }
}

// ---- The suite --------------------------------------------------------

struct OutputKind {
  const char* format;  // for --format, and OUT's extension
  const char* magic;   // how the file begins
  AlphaRule rule;
  std::string (*read)(const Bytes&, RgbaImage&);
};

// PAM and PPM of 8 or 16 bits a sample, the 16-bit ones narrowed to 8
// bits, rounded, as the renderings hold them.
std::string read_netpbm(const Bytes& pnm, RgbaImage& image) {
  Rgba16Image wide;
  NetpbmKind kind;
  const std::string error = read_netpbm16(pnm, wide, kind);
  if (!error.empty()) return error;
  image = {wide.width, wide.height, {}};
  for (const uint16_t v : wide.rgba) image.rgba.push_back(uint8_t((v * 255u + 32767) / 65535));
  return "";
}

const OutputKind kPng{"png", "\x89PNG", AlphaRule::compared, read_png_rgba};
const OutputKind kPam{"pam", "P7", AlphaRule::compared, read_netpbm};
const OutputKind kPpm{"ppm", "P6", AlphaRule::absent, read_netpbm};

// Ranks a rendering nearer than `than`: the right size first, then fewer
// differing pixels.
bool nearer(const RenderingMatch& match, const RenderingMatch& than) {
  if (match.same_size != than.same_size) return match.same_size;
  return match.differing < than.differing;
}

void check_conversion(const SuiteRow& row, const OutputKind& kind) {
  SKIP_WITHOUT_CORPUS(row.file);
  ASSERT_TRUE(row.expect == "must" || row.expect == "may") << row.expect;
  ASSERT_FALSE(row.renderings.empty());
  ScratchDir dir;
  const std::string out = dir.file(std::string("out.") + kind.format);
  const RunResult r =
      run_qxhost({"convert", suite_file(row.file), out, "--quiet", "--format", kind.format});
  ASSERT_FALSE(r.timed_out) << describe(r);
  ASSERT_EQ(r.signal, 0) << describe(r);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  const Bytes bytes = read_bytes(out);
  const std::string magic = kind.magic;
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + long(std::min(bytes.size(), magic.size()))),
            magic);
  RgbaImage got;
  ASSERT_EQ(kind.read(bytes, got), "");

  std::string closest;
  RenderingMatch closest_match;
  for (const std::string& name : row.renderings) {
    RgbaImage want;
    ASSERT_EQ(read_png_rgba(read_bytes(suite_file(name)), want), "") << name;
    const RenderingMatch match = match_rendering(got, want, kind.rule);
    if (match.first.empty()) return;
    if (closest.empty() || nearer(match, closest_match)) {
      closest = name;
      closest_match = match;
    }
  }
  ADD_FAILURE() << row.file << " as " << kind.format << " shows none of its "
                << row.renderings.size() << " accepted renderings; nearest " << closest << ": "
                << (closest_match.same_size
                        ? std::to_string(closest_match.differing) + " pixels differ, first at "
                        : "")
                << closest_match.first;
}

class Renderings : public ::testing::TestWithParam<SuiteRow> {};

TEST_P(Renderings, AsPng) { check_conversion(GetParam(), kPng); }
TEST_P(Renderings, AsPam) { check_conversion(GetParam(), kPam); }
TEST_P(Renderings, AsPpm) { check_conversion(GetParam(), kPpm); }

INSTANTIATE_TEST_SUITE_P(Suite, Renderings, ::testing::ValuesIn(suite_rows()),
                         [](const auto& info) { return suite_test_name(info.param.file); });

}  // namespace
}  // namespace qx::hosttest
