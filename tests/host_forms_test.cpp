// The form qxhost writes each kind of bitmap in: PNG's smallest exact one
// (its colour type, bit depth, PLTE, tRNS and sBIT for every kind), 16 bits
// a channel where the masks hold more than 8, PGM and PBM for the pictures
// they hold and refused with the reason for the others, PPM and PAM for
// every one; each read back to 16-bit RGBA and compared exactly with the
// pixels worked out here from the picture, the table and the masks. Then
// the fourth byte of 32-bit BI_RGB pixels as info and check tell it.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "tests/host_fixtures.h"

namespace qx::hosttest {
namespace {

using testkit::BmpRecipe;
using testkit::le32;
using Rgb = std::array<uint8_t, 3>;

// ---- Bitmaps and the pixels they show ------------------------------------------

// A bitmap, and what a reader needs to work out its pixels: the stored
// values (bottom row first), its colour table, its masks; pixels that
// deltas skip.
struct Bitmap {
  BmpRecipe recipe;
  Picture picture;
  std::vector<Rgb> table;                  // red, green, blue
  std::array<uint32_t, 4> masks{};         // red, green, blue, alpha, as applied
  std::vector<std::vector<bool>> skipped;  // [stored row][x]
  uint32_t whole_rows = UINT32_MAX;        // stored rows the file holds: the rest are black
};

Bytes quads(const std::vector<Rgb>& table) {
  Bytes bytes;
  for (const Rgb& c : table) bytes.insert(bytes.end(), {c[2], c[1], c[0], 0});
  return bytes;
}

std::vector<Rgb> greys(std::initializer_list<uint32_t> levels) {
  std::vector<Rgb> table;
  for (const uint32_t v : levels) table.push_back({uint8_t(v), uint8_t(v), uint8_t(v)});
  return table;
}

std::vector<Rgb> grey_ramp(uint32_t count, uint32_t step) {
  std::vector<Rgb> table;
  for (uint32_t i = 0; i < count; ++i) {
    const auto v = uint8_t(i * step);
    table.push_back({v, v, v});
  }
  return table;
}

std::vector<Rgb> colours(uint32_t count) {
  std::vector<Rgb> table;
  for (uint32_t i = 0; i < count; ++i) {
    table.push_back({uint8_t(i * 7 + 3), uint8_t(255 - i * 5), uint8_t(i * 31 + 64)});
  }
  return table;
}

// Values drawn from `values` at random.
Picture drawn(int32_t width, int32_t height, const std::vector<uint32_t>& values, uint32_t seed) {
  Picture p = random_picture(width, height, values.size(), seed);
  for (auto& row : p) {
    for (auto& v : row) v = values[v];
  }
  return p;
}

// A palette bitmap, 40-byte header; biClrUsed where the table is short.
Bitmap indexed(uint16_t bits, const std::vector<Rgb>& table, Picture picture) {
  Bitmap b;
  b.picture = std::move(picture);
  b.table = table;
  BmpRecipe& r = b.recipe;
  r.width = int32_t(b.picture[0].size());
  r.height = int32_t(b.picture.size());
  r.bit_count = bits;
  r.palette = quads(table);
  if (table.size() != (1u << bits)) r.clr_used = uint32_t(table.size());
  r.pixels = testkit::pack_rows(b.picture, bits);
  return b;
}

Bitmap run_length(uint16_t bits, const std::vector<Rgb>& table, Picture picture) {
  Bitmap b = indexed(bits, table, std::move(picture));
  b.recipe.compression = bits == 8 ? 1 : 2;
  b.recipe.pixels = bits == 8 ? testkit::encode_rle8(b.picture) : testkit::encode_rle4(b.picture);
  return b;
}

// 16-, 24- or 32-bit pixels: masks after a 40-byte header (BI_BITFIELDS),
// or inside a V5 header where there is an alpha mask, or none (BI_RGB).
Bitmap direct(uint16_t bits, std::array<uint32_t, 4> masks, bool bit_fields, Picture picture) {
  Bitmap b;
  b.picture = std::move(picture);
  b.masks = masks;
  BmpRecipe& r = b.recipe;
  r.width = int32_t(b.picture[0].size());
  r.height = int32_t(b.picture.size());
  r.bit_count = bits;
  r.pixels = testkit::pack_rows(b.picture, bits);
  if (!bit_fields) return b;
  r.compression = 3;
  if (masks[3] == 0) {
    r.masks = le32({masks[0], masks[1], masks[2]});
  } else {
    r.header_size = 124;
    r.header_tail = le32({masks[0], masks[1], masks[2], masks[3]});
  }
  return b;
}

constexpr std::array<uint32_t, 4> kX555 = {0x7C00, 0x03E0, 0x001F, 0};
constexpr std::array<uint32_t, 4> kRgb565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr std::array<uint32_t, 4> kArgb4444 = {0x0F00, 0x00F0, 0x000F, 0xF000};
constexpr std::array<uint32_t, 4> kRgb888 = {0xFF0000, 0xFF00, 0xFF, 0};
constexpr std::array<uint32_t, 4> kArgb8888 = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
constexpr std::array<uint32_t, 4> kRgba1010102 = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
constexpr std::array<uint32_t, 4> kRgb101010 = {0x3FF00000, 0x000FFC00, 0x000003FF, 0};

// Pixels of a grey value v each, as 24-bit or x-8-8-8 values.
// Grey pixels of `bits`-bit levels, the same level in three masks side by
// side from bit 0, and `alpha_bits` of alpha above them: masks of their
// own bits, as the library requires.
Picture grey_levels(int32_t width, int32_t height, uint32_t bits, uint32_t alpha_bits,
                    uint32_t seed) {
  Picture p = random_picture(width, height, uint64_t{1} << (bits + alpha_bits), seed);
  for (auto& row : p) {
    for (auto& v : row) {
      const uint32_t level = v & ((1u << bits) - 1);
      v = level | level << bits | level << (2 * bits) | (v >> bits) << (3 * bits);
    }
  }
  return p;
}

Picture grey_pixels(int32_t width, int32_t height, uint64_t levels, uint32_t seed) {
  Picture p = random_picture(width, height, levels, seed);
  for (auto& row : p) {
    for (auto& v : row) v = v * 0x010101;
  }
  return p;
}

// How the pixels are asked for.
struct Reading {
  bool wide = false;        // 16 bits a channel: masks scaled to 16 bits
  bool alpha_byte = false;  // --alpha-byte
  bool alpha = true;        // the output keeps alpha
};

// round(v x to / max): a mask's value scaled exactly.
uint16_t scaled(uint64_t v, uint64_t max, uint64_t to) {
  return uint16_t((v * to * 2 + max) / (2 * max));
}

uint16_t channel(uint32_t pixel, uint32_t mask, bool wide) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const uint64_t max = mask >> shift, v = (pixel & mask) >> shift;
  return wide ? scaled(v, max, 65535) : uint16_t(scaled(v, max, 255) * 257);
}

// What the bitmap shows, top row first, at 16 bits a channel.
Rgba16Image expected(const Bitmap& b, const Reading& how) {
  Rgba16Image image;
  image.width = uint32_t(b.picture[0].size());
  image.height = uint32_t(b.picture.size());
  const uint16_t bits = b.recipe.bit_count;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint32_t stored = image.height - 1 - y;
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint32_t v = b.picture[stored][x];
      std::array<uint16_t, 4> px = {0, 0, 0, 65535};
      if (stored >= b.whole_rows) {
        // missing: black
      } else if (bits <= 8) {
        const bool skip = !b.skipped.empty() && b.skipped[stored][x];
        const Rgb c = skip ? b.table[0] : v < b.table.size() ? b.table[v] : Rgb{0, 0, 0};
        for (size_t k = 0; k < 3; ++k) px[k] = uint16_t(c[k] * 257);
        if (skip && how.alpha) px[3] = 0;
      } else if (bits == 24 && b.recipe.compression == 0) {
        px = {uint16_t((v >> 16 & 255) * 257), uint16_t((v >> 8 & 255) * 257),
              uint16_t((v & 255) * 257), 65535};
      } else {
        for (size_t k = 0; k < 3; ++k) px[k] = channel(v, b.masks[k], how.wide);
        if (how.alpha && b.masks[3] != 0) px[3] = channel(v, b.masks[3], how.wide);
        if (how.alpha && how.alpha_byte) px[3] = uint16_t((v >> 24) * 257);
      }
      image.rgba.insert(image.rgba.end(), px.begin(), px.end());
    }
  }
  return image;
}

std::string first_difference16(const Rgba16Image& got, const Rgba16Image& want) {
  if (got.width != want.width || got.height != want.height) {
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height);
  }
  for (size_t i = 0; i < want.rgba.size(); ++i) {
    if (got.rgba[i] != want.rgba[i]) {
      const size_t pixel = i / 4;
      return "row " + std::to_string(pixel / want.width) + " column " +
             std::to_string(pixel % want.width) + " channel " + std::to_string(i % 4) + ": " +
             std::to_string(got.rgba[i]) + ", want " + std::to_string(want.rgba[i]);
    }
  }
  return "";
}

struct Output {
  RunResult run;
  Bytes bytes;
  bool written = false;
};

Output convert(const Bytes& bmp, const std::string& out_name,
               const std::vector<std::string>& extra = {}) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp"), out = dir.file(out_name);
  EXPECT_TRUE(write_bytes(in, bmp));
  std::vector<std::string> args{"convert", in, "-o", out};
  args.insert(args.end(), extra.begin(), extra.end());
  Output o;
  o.run = run_qxhost(args);
  o.written = dir.entries().size() == 2;
  o.bytes = read_bytes(out);
  return o;
}

const Chunk* chunk(const std::vector<Chunk>& chunks, const char* type) {
  const auto at =
      std::find_if(chunks.begin(), chunks.end(), [type](const Chunk& c) { return c.type == type; });
  return at == chunks.end() ? nullptr : &*at;
}

// ---- PNG: the smallest exact form of each kind -----------------------------------

struct FormCase {
  const char* name;
  Bitmap bitmap;
  std::vector<std::string> extra;
  int colour_type;
  int bit_depth;
  int palette_entries;  // PLTE's; -1 for none
  int alpha_entries;    // tRNS's; -1 for none
  Bytes sbit;           // sBIT's bytes; empty for none
  Reading reading;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// The RLE4 picture of 6 x 2: the bottom row 1, 2, 1, 2, 1, 2; the top row
// 3, 3, then a delta of 2 to the right, then 4, 4.
Bitmap rle4_with_a_delta() {
  Bitmap b = indexed(4, colours(16), {{1, 2, 1, 2, 1, 2}, {3, 3, 0, 0, 4, 4}});
  b.recipe.compression = 2;
  b.recipe.pixels = {6, 0x12, 0, 0, 2, 0x33, 0, 2, 2, 0, 2, 0x44, 0, 1};
  b.skipped = {std::vector<bool>(6, false), {false, false, true, true, false, false}};
  return b;
}

// A 4-bit picture without black in its table, cut after its bottom rows,
// which hold every index: 16 colours and black.
Bitmap pal4_cut_short() {
  Picture p = random_picture(9, 6, 16, 21);
  for (uint32_t i = 0; i < 18; ++i) p[i / 9][i % 9] = i % 16;
  Bitmap b = indexed(4, colours(16), p);
  const size_t row = testkit::row_length(9, 4);
  b.recipe.pixels.resize(row * 2);
  b.whole_rows = 2;
  return b;
}

std::vector<FormCase> form_cases() {
  const std::vector<uint32_t> any16 = [] {
    std::vector<uint32_t> v(16);
    for (uint32_t i = 0; i < 16; ++i) v[i] = i;
    return v;
  }();
  const auto masked = [](uint16_t bits, std::array<uint32_t, 4> masks, uint64_t limit,
                         uint32_t seed) {
    // 800 pixels: more colours than a palette holds.
    return direct(bits, masks, true, random_picture(40, 20, limit, seed));
  };
  Bitmap duplicates = indexed(8, colours(256), drawn(17, 9, {0, 1, 2}, 3));
  duplicates.table[1] = duplicates.table[0];
  duplicates.recipe.palette = quads(duplicates.table);
  Bitmap opaque_alpha = masked(32, kArgb8888, 1u << 24, 12);
  for (auto& row : opaque_alpha.picture) {
    for (auto& v : row) v |= 0xFF000000;
  }
  opaque_alpha.recipe.pixels = testkit::pack_rows(opaque_alpha.picture, 32);
  Bitmap grey_alpha = masked(32, kArgb8888, 0, 13);
  for (auto& row : grey_alpha.picture) {
    for (auto& v : row) v = (v & 0xFF000000) | (v & 0xFF) * 0x010101;
  }
  grey_alpha.recipe.pixels = testkit::pack_rows(grey_alpha.picture, 32);
  Bitmap opaque_byte = direct(32, kRgb888, false, random_picture(27, 10, 1u << 24, 14));
  for (auto& row : opaque_byte.picture) {
    for (auto& v : row) v |= 0xFF000000;
  }
  opaque_byte.recipe.pixels = testkit::pack_rows(opaque_byte.picture, 32);

  const Reading wide{true, false, true};
  const Reading alpha_byte{false, true, true};
  return {
      {"pal1_black_white",
       indexed(1, greys({0, 255}), random_picture(37, 9, 2, 1)),
       {},
       0,
       1,
       -1,
       -1,
       {},
       {}},
      {"pal1_two_colours",
       indexed(1, colours(2), random_picture(37, 9, 2, 2)),
       {},
       3,
       1,
       2,
       -1,
       {},
       {}},
      {"pal2_even_greys",
       indexed(2, greys({0, 85, 170, 255}), random_picture(21, 5, 4, 3)),
       {},
       0,
       2,
       -1,
       -1,
       {},
       {}},
      {"pal4_three_of_sixteen",
       indexed(4, colours(16), drawn(19, 7, {0, 5, 9}, 4)),
       {},
       3,
       2,
       3,
       -1,
       {},
       {}},
      {"pal4_sixteen_greys",
       indexed(4, grey_ramp(16, 17), random_picture(19, 7, 16, 5)),
       {},
       0,
       4,
       -1,
       -1,
       {},
       {}},
      {"pal8_grey_ramp",
       indexed(8, grey_ramp(256, 1), random_picture(40, 12, 256, 6)),
       {},
       0,
       8,
       -1,
       -1,
       {},
       {}},
      {"pal8_uneven_greys",
       indexed(8, grey_ramp(256, 1), drawn(15, 6, {0, 10, 200}, 7)),
       {},
       3,
       2,
       3,
       -1,
       {},
       {}},
      {"pal8_table_of_sixteen",
       indexed(8, colours(16), drawn(33, 8, any16, 8)),
       {},
       3,
       4,
       16,
       -1,
       {},
       {}},
      {"pal8_three_of_256",
       indexed(8, colours(256), drawn(25, 9, {3, 100, 200}, 9)),
       {},
       3,
       2,
       3,
       -1,
       {},
       {}},
      {"pal8_one_colour_twice_in_the_table", duplicates, {}, 3, 1, 2, -1, {}, {}},
      {"pal8_index_past_the_table",
       indexed(8, colours(2), drawn(9, 4, {0, 1, 5}, 10)),
       {},
       3,
       2,
       3,
       -1,
       {},
       {}},
      {"pal8_at_16_bits",
       indexed(8, colours(256), random_picture(29, 6, 256, 11)),
       {"--depth", "16"},
       2,
       16,
       -1,
       -1,
       {8, 8, 8},
       {}},
      {"pal4_cut_short_shows_black", pal4_cut_short(), {"--partial"}, 3, 8, 17, -1, {}, {}},
      {"rle8_five_colours",
       run_length(8, colours(256), drawn(31, 9, {2, 4, 6, 8, 250}, 12)),
       {},
       3,
       4,
       5,
       -1,
       {},
       {}},
      {"rle4_delta_in_trns", rle4_with_a_delta(), {}, 3, 4, 5, 1, {}, {}},
      {"x555_photo", masked(16, kX555, 32768, 13), {}, 2, 8, -1, -1, {5, 5, 5}, {}},
      {"rgb565_few_colours",
       direct(16, kRgb565, true, drawn(14, 6, {0xF800, 0x07E0, 0x1F}, 14)),
       {},
       3,
       2,
       3,
       -1,
       {5, 6, 5},
       {}},
      {"argb4444", masked(16, kArgb4444, 65536, 15), {}, 6, 8, -1, -1, {4, 4, 4, 4}, {}},
      {"rgb24_grey", direct(24, {}, false, grey_pixels(27, 10, 256, 16)), {}, 0, 8, -1, -1, {}, {}},
      {"rgb24_three_colours",
       direct(24, {}, false, drawn(27, 10, {0x102030, 0xFF0000, 0x00FF7F}, 17)),
       {},
       3,
       2,
       3,
       -1,
       {},
       {}},
      {"rgb24_black_white",
       direct(24, {}, false, drawn(27, 10, {0, 0xFFFFFF}, 18)),
       {},
       0,
       1,
       -1,
       -1,
       {},
       {}},
      {"rgb24_photo",
       direct(24, {}, false, random_picture(27, 10, 1u << 24, 19)),
       {},
       2,
       8,
       -1,
       -1,
       {},
       {}},
      {"xrgb32_fourth_byte_ignored",
       direct(32, kRgb888, false, random_picture(27, 10, 0, 20)),
       {},
       2,
       8,
       -1,
       -1,
       {},
       {}},
      {"argb32_opaque_drops_alpha", opaque_alpha, {}, 2, 8, -1, -1, {}, {}},
      {"argb32_grey_with_alpha", grey_alpha, {}, 4, 8, -1, -1, {}, {}},
      {"argb32_three_colours_in_trns",
       direct(32, kArgb8888, true, drawn(12, 5, {0x80FF0000, 0xFF00FF00, 0x000000FF}, 21)),
       {},
       3,
       2,
       3,
       2,
       {},
       {}},
      {"rgba1010102", masked(32, kRgba1010102, 0, 22), {}, 6, 16, -1, -1, {10, 10, 10, 2}, wide},
      {"rgba1010102_at_8_bits",
       masked(32, kRgba1010102, 0, 23),
       {"--depth", "8"},
       6,
       8,
       -1,
       -1,
       {8, 8, 8, 2},
       {}},
      {"rgb101010_grey",
       direct(32, kRgb101010, true, drawn(9, 5, {0, 0x3FFFFFFF, 0x20080200}, 24)),
       {},
       0,
       16,
       -1,
       -1,
       {10},
       wide},
      {"grey9_with_alpha5",
       direct(32, {0x07FC0000, 0x0003FE00, 0x000001FF, 0xF8000000}, true,
              grey_levels(40, 20, 9, 5, 25)),
       {},
       4,
       16,
       -1,
       -1,
       {9, 5},
       wide},
      {"rgb_of_11_11_10_bit_channels",
       masked(32, {0xFFE00000, 0x001FFC00, 0x000003FF, 0}, 0, 26),
       {},
       2,
       16,
       -1,
       -1,
       {11, 11, 10},
       wide},
      {"alpha_byte_taken",
       direct(32, kRgb888, false, random_picture(27, 10, 0, 27)),
       {"--alpha-byte"},
       6,
       8,
       -1,
       -1,
       {},
       alpha_byte},
      {"alpha_byte_opaque", opaque_byte, {"--alpha-byte"}, 2, 8, -1, -1, {}, alpha_byte},
  };
}

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, PngInTheSmallestExactForm) {
  const FormCase& c = GetParam();
  const Output o = convert(testkit::build_bmp(c.bitmap.recipe), "out.png", c.extra);
  ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
  const PngKind kind = png_kind(o.bytes);
  EXPECT_EQ(kind.colour_type, c.colour_type);
  EXPECT_EQ(kind.bit_depth, c.bit_depth);
  const std::vector<Chunk> chunks = chunks_of(o.bytes);
  const Chunk* plte = chunk(chunks, "PLTE");
  EXPECT_EQ(plte != nullptr ? int(plte->data.size() / 3) : -1, c.palette_entries);
  const Chunk* trns = chunk(chunks, "tRNS");
  EXPECT_EQ(trns != nullptr ? int(trns->data.size()) : -1, c.alpha_entries);
  const Chunk* sbit = chunk(chunks, "sBIT");
  EXPECT_EQ(sbit != nullptr ? sbit->data : Bytes{}, c.sbit);
  // Every colour PLTE holds is a different one.
  if (plte != nullptr) {
    std::vector<Rgb> entries;
    for (size_t i = 0; i < plte->data.size(); i += 3) {
      entries.push_back({plte->data[i], plte->data[i + 1], plte->data[i + 2]});
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(std::adjacent_find(entries.begin(), entries.end()), entries.end());
  }
  Rgba16Image got;
  ASSERT_EQ(read_png16(o.bytes, got), "");
  EXPECT_EQ(first_difference16(got, expected(c.bitmap, c.reading)), "");
}

INSTANTIATE_TEST_SUITE_P(Host, Forms, ::testing::ValuesIn(form_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// sBIT says what the bitmap stored, so it is left out where an embedded
// profile turned the colours into sRGB, and kept with the profile.
TEST(HostForms, SignificantBitsOnlyForTheStoredColours) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(srgb, nullptr, &size);
  Bytes profile(size);
  cmsSaveProfileToMem(srgb, profile.data(), &size);
  cmsCloseProfile(srgb);
  // x-5-5-5, "MBED": the profile after the pixels.
  const Fixture f = v5_fixture(random_picture(40, 20, 32768, 91), 16, 0x4D424544, profile);
  const Bytes bmp = testkit::build_bmp(f.recipe);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "applied");
    const Output o =
        convert(bmp, "out.png",
                keep ? std::vector<std::string>{"--keep-profile"} : std::vector<std::string>{});
    ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
    const std::vector<Chunk> chunks = chunks_of(o.bytes);
    const Chunk* sbit = chunk(chunks, "sBIT");
    const Bytes want = keep ? Bytes{5, 5, 5} : Bytes{};
    EXPECT_EQ(sbit != nullptr ? sbit->data : Bytes{}, want);
  }
}

// ---- PGM, PBM, PPM and PAM ----------------------------------------------------------

struct NetpbmCase {
  const char* name;
  Bitmap bitmap;
  const char* out;
  std::vector<std::string> extra;
  const char* magic;
  const char* tuple_type;
  uint32_t maxval;
  Reading reading;
};

void PrintTo(const NetpbmCase& c, std::ostream* os) { *os << c.name; }

std::vector<NetpbmCase> netpbm_cases() {
  const Reading wide{true, false, true};
  const Reading no_alpha{false, false, false};
  const Reading wide_no_alpha{true, false, false};
  const Bitmap grey10 = direct(32, kRgb101010, true, grey_levels(15, 6, 10, 0, 31));
  return {
      {"pgm_of_a_grey_table",
       indexed(8, grey_ramp(256, 1), random_picture(21, 7, 256, 32)),
       "out.pgm",
       {},
       "P5",
       "GRAYSCALE",
       255,
       {}},
      {"pgm_of_24_bit_grey",
       direct(24, {}, false, grey_pixels(21, 7, 256, 33)),
       "out.pgm",
       {},
       "P5",
       "GRAYSCALE",
       255,
       {}},
      {"pgm_of_10_bit_grey", grey10, "out.pgm", {}, "P5", "GRAYSCALE", 65535, wide},
      {"pgm_at_8_bits", grey10, "out.pgm", {"--depth", "8"}, "P5", "GRAYSCALE", 255, {}},
      {"pgm_named_by_format",
       indexed(4, grey_ramp(16, 17), random_picture(13, 5, 16, 34)),
       "out.img",
       {"--format", "pgm"},
       "P5",
       "GRAYSCALE",
       255,
       {}},
      {"pbm_of_a_black_white_table",
       indexed(1, greys({255, 0}), random_picture(21, 7, 2, 35)),
       "out.pbm",
       {},
       "P4",
       "BLACKANDWHITE",
       1,
       {}},
      {"pbm_of_24_bit_black_white",
       direct(24, {}, false, drawn(19, 3, {0, 0xFFFFFF}, 36)),
       "out.PBM",
       {},
       "P4",
       "BLACKANDWHITE",
       1,
       {}},
      {"pbm_of_a_table_past_two_entries",
       indexed(8, greys({0, 255, 0, 7}), drawn(11, 4, {0, 1, 2}, 37)),
       "out.img",
       {"-f", "pbm"},
       "P4",
       "BLACKANDWHITE",
       1,
       {}},
      {"ppm_of_10_bit_channels",
       direct(32, kRgb101010, true, random_picture(11, 4, 0, 38)),
       "out.ppm",
       {},
       "P6",
       "RGB",
       65535,
       wide},
      {"pam_of_10_bit_channels_with_alpha",
       direct(32, kRgba1010102, true, random_picture(11, 4, 0, 39)),
       "out.pam",
       {},
       "P7",
       "RGB_ALPHA",
       65535,
       wide},
      {"ppm_of_them_drops_alpha",
       direct(32, kRgba1010102, true, random_picture(11, 4, 0, 40)),
       "out.ppm",
       {},
       "P6",
       "RGB",
       65535,
       wide_no_alpha},
      {"ppm_of_565",
       direct(16, kRgb565, true, random_picture(11, 4, 65536, 41)),
       "out.ppm",
       {},
       "P6",
       "RGB",
       255,
       {}},
      {"pam_takes_the_alpha_byte",
       direct(32, kRgb888, false, random_picture(11, 4, 0, 42)),
       "out.pam",
       {"--alpha-byte"},
       "P7",
       "RGB_ALPHA",
       255,
       {false, true, true}},
      {"pam_of_a_palette",
       indexed(8, colours(256), random_picture(11, 4, 256, 43)),
       "out.pam",
       {},
       "P7",
       "RGB",
       255,
       {}},
      {"ppm_at_16_bits",
       indexed(8, colours(256), random_picture(11, 4, 256, 44)),
       "out.ppm",
       {"--depth", "16"},
       "P6",
       "RGB",
       65535,
       wide},
      {"pgm_of_grey_drops_alpha",
       direct(32, kArgb8888, true, grey_levels(11, 4, 8, 8, 45)),
       "out.pgm",
       {},
       "P5",
       "GRAYSCALE",
       255,
       no_alpha},
  };
}

// The reader these tests read Netpbm files with: PBM's 1 is black, 16-bit
// samples high byte first, each maxval widened exactly.
TEST(HostForms, TheNetpbmReaderWidensEachKindExactly) {
  struct Case {
    std::string header;
    Bytes pixels;
    std::string error;
    std::vector<uint16_t> want;  // RGBA
  };
  const Case cases[] = {
      {"P4\n3 1\n", {0xA0}, "", {0, 0, 0, 65535, 65535, 65535, 65535, 65535, 0, 0, 0, 65535}},
      {"P5\n2 1\n65535\n",
       {0x12, 0x34, 0xFF, 0xFF},
       "",
       {0x1234, 0x1234, 0x1234, 65535, 65535, 65535, 65535, 65535}},
      {"P5\n1 1\n15\n", {5}, "", {21845, 21845, 21845, 65535}},
      {"P6\n1 1\n255\n", {1, 2, 3}, "", {257, 514, 771, 65535}},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n",
       {9, 0},
       "",
       {2313, 2313, 2313, 0}},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
       {0, 1, 0, 2, 0, 3, 0x80, 0},
       "",
       {1, 2, 3, 0x8000}},
      {"P6\n2 1\n255\n", {1, 2, 3}, "pixel data of 3 bytes", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Bytes pnm(c.header.begin(), c.header.end());
    pnm.insert(pnm.end(), c.pixels.begin(), c.pixels.end());
    Rgba16Image image;
    NetpbmKind kind;
    ASSERT_EQ(read_netpbm16(pnm, image, kind), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(image.rgba, c.want);
    }
  }
}

class Netpbm : public ::testing::TestWithParam<NetpbmCase> {};

TEST_P(Netpbm, EachFormatHoldsThePixelsExactly) {
  const NetpbmCase& c = GetParam();
  const Output o = convert(testkit::build_bmp(c.bitmap.recipe), c.out, c.extra);
  ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
  Rgba16Image got;
  NetpbmKind kind;
  ASSERT_EQ(read_netpbm16(o.bytes, got, kind), "");
  EXPECT_EQ(kind.magic, c.magic);
  EXPECT_EQ(kind.tuple_type, c.tuple_type);
  EXPECT_EQ(kind.maxval, c.maxval);
  EXPECT_EQ(first_difference16(got, expected(c.bitmap, c.reading)), "");
  // Alpha the format cannot hold is dropped with a warning.
  const bool dropped = !c.reading.alpha && c.bitmap.masks[3] != 0;
  EXPECT_EQ(o.run.err.find("has no alpha") != std::string::npos, dropped) << o.run.err;
}

INSTANTIATE_TEST_SUITE_P(Host, Netpbm, ::testing::ValuesIn(netpbm_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// PGM takes grey pictures and PBM black-and-white ones; the others are
// refused (exit 2) with the reason, and nothing is written.
TEST(HostForms, PgmAndPbmRefuseWhatTheyCannotHold) {
  struct Case {
    const char* name;
    Bitmap bitmap;
    const char* out;
    std::string reason;
  };
  const Case cases[] = {
      {"pgm_of_colours", indexed(4, colours(16), random_picture(9, 4, 16, 51)), "out.pgm",
       "has colours: PGM holds grey pictures only"},
      {"pgm_of_a_24_bit_photo", direct(24, {}, false, random_picture(9, 4, 1u << 24, 52)),
       "out.pgm", "has colours: PGM holds grey pictures only"},
      {"pgm_of_16_bit_colours", direct(32, kRgb101010, true, random_picture(9, 4, 0, 53)),
       "out.pgm", "has colours: PGM holds grey pictures only"},
      {"pbm_of_greys", indexed(8, grey_ramp(256, 1), random_picture(9, 4, 256, 54)), "out.pbm",
       "has shades of grey: PBM holds black-and-white pictures only"},
      {"pbm_of_colours", direct(24, {}, false, drawn(9, 4, {0, 0xFF0000}, 55)), "out.pbm",
       "has colours: PBM holds black-and-white pictures only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string in = dir.file("pic.bmp"), out = dir.file(c.out);
    ASSERT_TRUE(write_bytes(in, testkit::build_bmp(c.bitmap.recipe)));
    const RunResult r = run_qxhost({"convert", in, "-o", out});
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_EQ(r.err, "qxhost: " + in + ": " + c.reason + "\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"pic.bmp"});
  }
}

// --depth takes 8 and 16, and PBM neither, however it is named.
TEST(HostForms, DepthTakesEightOrSixteenAndNotForPbm) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(
      in, testkit::build_bmp(indexed(1, greys({0, 255}), random_picture(4, 4, 2, 1)).recipe)));
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"out.png", "--depth", "12"}, "takes 8 or 16, not '12'"},
      {{"out.png", "--depth", "0"}, "takes 8 or 16, not '0'"},
      {{"out.img", "-f", "pbm", "--depth", "8"}, "--depth does not apply to PBM"},
      {{"out.pbm", "--depth", "16"}, "--depth does not apply to PBM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args{"convert", in, "-o", dir.file(c.args[0])};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const RunResult r = run_qxhost(args);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bmp"});
  }
}

// ---- Pictures the survey cannot hold, and the widest --------------------------------

// A grey 24-bit picture of more rows than the survey holds (3 bytes a
// pixel, 18 MB) is decoded again once its form is known; the same with a
// coloured last pixel is RGB, and not PGM's.
TEST(HostForms, APictureTooLargeToHoldIsDecodedAgainInItsForm) {
  Bitmap grey = direct(24, {}, false, grey_pixels(2500, 2400, 256, 61));
  const Bitmap plain = grey;
  // The last pixel looked at: the bottom row's last.
  grey.picture[0][2499] = 0x00FF00;
  grey.recipe.pixels = testkit::pack_rows(grey.picture, 24);
  struct Case {
    const char* name;
    const Bitmap* bitmap;
    const char* out;
    int exit_code;
    int colour_type;
  };
  const Case cases[] = {
      {"grey_png", &plain, "out.png", 0, 0},
      {"grey_pgm", &plain, "out.pgm", 0, -1},
      {"a_colour_last_png", &grey, "out.png", 0, 2},
      {"a_colour_last_pgm", &grey, "out.pgm", 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Output o = convert(testkit::build_bmp(c.bitmap->recipe), c.out);
    ASSERT_EQ(o.run.exit_code, c.exit_code) << describe(o.run);
    if (c.exit_code != 0) {
      EXPECT_FALSE(o.written);
      continue;
    }
    Rgba16Image got;
    if (c.colour_type >= 0) {
      EXPECT_EQ(png_kind(o.bytes).colour_type, c.colour_type);
      ASSERT_EQ(read_png16(o.bytes, got), "");
    } else {
      NetpbmKind kind;
      ASSERT_EQ(read_netpbm16(o.bytes, got, kind), "");
    }
    EXPECT_EQ(first_difference16(got, expected(*c.bitmap, {})), "");
  }
}

// PNG takes pictures 2^31 - 1 pixels wide: a row of 1,048,576 is written,
// libpng's words about its own limit never shown.
TEST(HostForms, ARowOfMoreThanAMillionPixelsIsWritten) {
  const Bitmap b = indexed(1, colours(2), random_picture(1048576, 1, 2, 71));
  const Output o = convert(testkit::build_bmp(b.recipe), "out.png");
  ASSERT_EQ(o.run.exit_code, 0) << describe(o.run);
  EXPECT_EQ(o.run.err, "");
  EXPECT_EQ(png_kind(o.bytes).colour_type, 3);
  EXPECT_EQ(png_kind(o.bytes).bit_depth, 1);
  Rgba16Image got;
  ASSERT_EQ(read_png16(o.bytes, got), "");
  EXPECT_EQ(first_difference16(got, expected(b, {})), "");
}

// ---- The fourth byte, as info and check tell it ------------------------------------

TEST(HostForms, InfoAndCheckSayWhereTheFourthByteMayHoldAlpha) {
  struct Case {
    const char* name;
    Bitmap bitmap;
    bool varies;
  };
  const Case cases[] = {
      {"varies", direct(32, kRgb888, false, random_picture(9, 4, 0, 81)), true},
      {"all_zero", direct(32, kRgb888, false, random_picture(9, 4, 1u << 24, 82)), false},
  };
  const std::string note = "may hold alpha: --alpha-byte";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string in = dir.file("in.bmp");
    ASSERT_TRUE(write_bytes(in, testkit::build_bmp(c.bitmap.recipe)));
    const RunResult text = run_qxhost({"info", in});
    ASSERT_EQ(text.exit_code, 0) << describe(text);
    EXPECT_EQ(text.out.find(note) != std::string::npos, c.varies) << text.out;
    const RunResult json = run_qxhost({"info", "--json", in});
    const nlohmann::json info = nlohmann::json::parse(json.out);
    EXPECT_EQ(info["alpha_byte_varies"], c.varies);
    const RunResult line = run_qxhost({"check", in});
    EXPECT_EQ(line.exit_code, 0) << describe(line);
    EXPECT_EQ(line.out.find("(the fourth byte of its pixels varies, so it " + note + ")") !=
                  std::string::npos,
              c.varies)
        << line.out;
    const Checked checked = check({in});
    ASSERT_EQ(checked.files.size(), 1u);
    EXPECT_EQ(checked.files[0]["alpha_byte_varies"], c.varies);
    const auto notes = checked.files[0]["notes"];
    EXPECT_EQ(std::any_of(notes.begin(), notes.end(),
                          [&](const nlohmann::json& n) {
                            return n.get<std::string>().find(note) != std::string::npos;
                          }),
              c.varies);
  }
  // Bitmaps without such a byte say nothing of it.
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(
      in, testkit::build_bmp(direct(24, {}, false, random_picture(3, 3, 1u << 24, 83)).recipe)));
  const nlohmann::json info = nlohmann::json::parse(run_qxhost({"info", "--json", in}).out);
  EXPECT_TRUE(info["alpha_byte_varies"].is_null());
  EXPECT_TRUE(check({in}).files[0]["alpha_byte_varies"].is_null());
}

}  // namespace
}  // namespace qx::hosttest
