// Bitmaps whose headers do not say where the pixels are, or say what
// cannot be: pixel data offsets inside the headers or a stated colour
// table, packed DIBs of every header kind, and impossible masks. The
// library's tests and qxhost's share them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "testkit/bmp_writer.h"

namespace qx::repairs {

using testkit::BmpRecipe;
using testkit::Bytes;

// Rows of `width` values cycling through `limit` (0: any 32-bit value),
// bottom row first, made of a seed so that no two pictures agree.
inline testkit::Picture pattern(int32_t width, int32_t height, uint64_t limit, uint32_t seed) {
  testkit::Picture p(static_cast<size_t>(height),
                     std::vector<uint32_t>(static_cast<size_t>(width)));
  uint32_t v = seed * 2654435761u + 12345;
  for (auto& row : p) {
    for (auto& x : row) {
      v = v * 1103515245u + 12345;
      x = limit == 0 ? v : uint32_t((v >> 7) % limit);
    }
  }
  return p;
}

inline BmpRecipe picture(uint32_t header_size, uint16_t bits, int32_t width, int32_t height,
                         uint32_t seed) {
  BmpRecipe r;
  r.header_size = header_size;
  r.width = width;
  r.height = height;
  r.bit_count = bits;
  const uint64_t limit = bits <= 8 ? uint64_t{1} << bits : bits == 32 ? 0 : uint64_t{1} << bits;
  r.pixels = testkit::pack_rows(pattern(width, height < 0 ? -height : height, limit, seed), bits);
  if (bits <= 8) r.palette = testkit::make_palette(1u << bits, header_size == 12 ? 3 : 4);
  return r;
}

// An 8-bit picture whose header states a table of 16 entries.
inline BmpRecipe stated_table() {
  BmpRecipe r = picture(40, 8, 5, 3, 1);
  r.pixels = testkit::pack_rows(pattern(5, 3, 16, 1), 8);
  r.clr_used = 16;
  r.palette = testkit::make_palette(16, 4);
  return r;
}

inline BmpRecipe with_masks(BmpRecipe r, std::vector<uint32_t> masks) {
  r.compression = masks.size() == 4 && r.header_size == 40 ? 6 : 3;
  Bytes bytes;
  for (const uint32_t m : masks) {
    const Bytes one = testkit::le32({m});
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  if (r.header_size == 40) {
    r.masks = bytes;
  } else {
    r.header_tail = bytes;
  }
  return r;
}

// A bitmap whose bfOffBits is wrong, and the same with it right: both
// show the same pixels.
struct OffsetCase {
  const char* name;
  BmpRecipe good;
  uint32_t off_bits;
  const char* repair;  // the sentence, for a file at the start of its input
};

inline std::vector<OffsetCase> offset_cases() {
  BmpRecipe rgb24 = picture(40, 24, 3, 2, 2);
  BmpRecipe os2 = picture(64, 4, 7, 3, 3);
  os2.clr_used = 4;
  os2.pixels = testkit::pack_rows(pattern(7, 3, 4, 3), 4);
  os2.palette = testkit::make_palette(4, 4);
  const BmpRecipe masked = with_masks(picture(40, 16, 4, 3, 4), {0xF800, 0x07E0, 0x001F});
  BmpRecipe implied = picture(40, 8, 6, 2, 5);
  return {
      {"inside_the_file_header", rgb24, 10,
       "the pixel data offset 10 lies inside the headers; the pixels are read from byte 54, "
       "where the headers end"},
      {"offset_zero", rgb24, 0,
       "the pixel data offset 0 lies inside the headers; the pixels are read from byte 54, "
       "where the headers end"},
      {"inside_the_info_header", stated_table(), 30,
       "the pixel data offset 30 lies inside the headers; the pixels are read from byte 118, "
       "where the colour table ends"},
      {"inside_the_masks", masked, 60,
       "the pixel data offset 60 lies inside the headers; the pixels are read from byte 66, "
       "where the headers end"},
      {"inside_a_stated_table", stated_table(), 54 + 32,
       "the pixel data offset 86 lies inside the colour table of 16 entries the header "
       "states; the pixels are read from byte 118, where the colour table ends"},
      {"inside_a_stated_os2_table", os2, 14 + 64 + 8,
       "the pixel data offset 86 lies inside the colour table of 4 entries the header "
       "states; the pixels are read from byte 94, where the colour table ends"},
      {"in_the_headers_before_an_implied_table", implied, 14,
       "the pixel data offset 14 lies inside the headers; the pixels are read from byte 1078, "
       "where the colour table ends"},
  };
}

// bfOffBits where the format lets it be: read from there, nothing said.
struct KeptCase {
  const char* name;
  BmpRecipe recipe;
  uint32_t pixel_start;
};

inline std::vector<KeptCase> kept_cases() {
  // A table only the bit count implies, cut short by bfOffBits.
  BmpRecipe implied = picture(40, 8, 4, 2, 6);
  implied.pixels = testkit::pack_rows(pattern(4, 2, 16, 6), 8);
  implied.palette = testkit::make_palette(16, 4);
  // biClrUsed past 2^bits states nothing either.
  BmpRecipe oversized = picture(40, 4, 4, 2, 7);
  oversized.clr_used = 100;
  // A gap before the pixels.
  BmpRecipe gap = stated_table();
  gap.gap = Bytes(40, 0xEE);
  // A 24-bit picture whose biClrUsed names a table it does not carry.
  BmpRecipe no_table = picture(40, 24, 3, 2, 8);
  no_table.clr_used = 256;
  return {
      {"implied_table_cut_short", implied, 14 + 40 + 64},
      {"clr_used_past_two_to_the_bits", oversized, 14 + 40 + 64},
      {"a_gap_before_the_pixels", gap, 14 + 40 + 64 + 40},
      {"clr_used_without_a_table_past_8_bits", no_table, 14 + 40},
  };
}

// A packed DIB of every header kind: the same bitmap without its file
// header.
struct PackedCase {
  const char* name;
  BmpRecipe recipe;
};

inline std::vector<PackedCase> packed_cases() {
  BmpRecipe core = picture(12, 4, 9, 4, 10);
  BmpRecipe os2_short = picture(16, 24, 5, 3, 11);
  BmpRecipe os2 = picture(64, 8, 6, 3, 12);
  os2.clr_used = 20;
  os2.pixels = testkit::pack_rows(pattern(6, 3, 20, 12), 8);
  os2.palette = testkit::make_palette(20, 4);
  BmpRecipe stated = picture(40, 4, 7, 3, 13);
  stated.clr_used = 5;
  stated.pixels = testkit::pack_rows(pattern(7, 3, 5, 13), 4);
  stated.palette = testkit::make_palette(5, 4);
  BmpRecipe rle = picture(40, 8, 6, 3, 14);
  rle.compression = 1;
  // Three rows of two runs each, then the end of the bitmap.
  rle.pixels = {3, 1, 3, 2, 0, 0, 6, 7, 0, 0, 2, 9, 4, 10, 0, 1};
  BmpRecipe top_down = picture(40, 24, 4, -3, 15);
  BmpRecipe v5 = picture(124, 32, 3, 2, 16);
  v5.compression = 3;
  v5.header_tail = testkit::le32({0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000});
  return {
      {"core_12", core},
      {"os2_16", os2_short},
      {"os2_64", os2},
      {"info_40_implied_table", picture(40, 1, 17, 3, 17)},
      {"info_40_stated_table", stated},
      {"info_40_24_bits", picture(40, 24, 5, 4, 18)},
      {"info_40_top_down", top_down},
      {"info_40_rle8", rle},
      {"info_40_bit_fields", with_masks(picture(40, 16, 5, 3, 19), {0x7C00, 0x03E0, 0x001F})},
      {"info_40_alpha_bit_fields",
       with_masks(picture(40, 32, 3, 3, 20), {0xFF0000, 0xFF00, 0xFF, 0xFF000000})},
      {"v2_52", with_masks(picture(52, 16, 5, 2, 21), {0xF800, 0x07E0, 0x001F})},
      {"v3_56", with_masks(picture(56, 32, 4, 2, 22), {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000})},
      {"v4_108", with_masks(picture(108, 32, 4, 2, 23), {0xFF, 0xFF00, 0xFF0000, 0})},
      {"v5_124", v5},
  };
}

// A V5 bitmap with an embedded profile after its pixels: the profile's
// offset counts from the info header, packed or not.
inline Bytes with_profile(const BmpRecipe& base, bool packed, const Bytes& profile) {
  BmpRecipe r = base;
  Bytes tail = testkit::le32({0xFF0000, 0xFF00, 0xFF, 0, 0x4D424544});  // masks, 'MBED'
  tail.resize(124 - 40, 0);
  const auto data = uint32_t(124 + r.masks.size() + r.palette.size() + r.pixels.size());
  const Bytes fields = testkit::le32({4, data, uint32_t(profile.size()), 0});
  std::copy(fields.begin(), fields.end(), tail.begin() + (108 - 40));
  r.header_tail = tail;
  Bytes b = packed ? testkit::build_packed_dib(r) : testkit::build_bmp(r);
  b.insert(b.end(), profile.begin(), profile.end());
  return b;
}

// Masks that describe no pixel, and the sentence that refuses them.
struct MaskCase {
  const char* name;
  BmpRecipe recipe;
  const char* reason;  // empty: the masks are fine
};

inline std::vector<MaskCase> mask_cases() {
  return {
      {"beyond_16_bits", with_masks(picture(40, 16, 4, 2, 30), {0x00FFFFFF, 0, 0x1F}),
       "the red mask 0x00FFFFFF holds bits beyond the pixel's 16 bits"},
      {"beyond_24_bits", with_masks(picture(40, 24, 4, 2, 31), {0xFF0000, 0x01000000, 0xFF}),
       "the green mask 0x01000000 holds bits beyond the pixel's 24 bits"},
      {"red_and_blue_share",
       with_masks(picture(40, 32, 4, 2, 32), {0x01000000, 0xFF00, 0x01000000}),
       "the red and blue masks share bits (0x01000000)"},
      {"green_and_blue_overlap", with_masks(picture(40, 16, 4, 2, 33), {0x7C00, 0x03E0, 0x03FF}),
       "the green and blue masks share bits (0x000003E0)"},
      {"alpha_shares_with_blue",
       with_masks(picture(56, 32, 4, 2, 35), {0xFF0000, 0xFF00, 0xFF, 0x000000F0}),
       "the blue and alpha masks share bits (0x000000F0)"},
      {"alpha_beyond_16_bits",
       with_masks(picture(108, 16, 4, 2, 36), {0x7C00, 0x03E0, 0x001F, 0x00018000}),
       "the alpha mask 0x00018000 holds bits beyond the pixel's 16 bits"},
      {"alpha_bit_fields_alpha_shares",
       with_masks(picture(40, 32, 4, 2, 37), {0xFF0000, 0xFF00, 0xFF, 0x00FF0000}),
       "the red and alpha masks share bits (0x00FF0000)"},
  };
}

// Masks that look odd but describe pixels: read.
inline std::vector<MaskCase> fine_mask_cases() {
  BmpRecipe unapplied = with_masks(picture(56, 32, 4, 2, 40), {0xFF, 0xFF, 0xFF, 0xFF});
  unapplied.compression = 0;  // BI_RGB: the header's masks do not apply
  return {
      {"a_zero_mask", with_masks(picture(40, 16, 4, 2, 41), {0x7C00, 0, 0x001F}), ""},
      {"all_zero_take_the_defaults", with_masks(picture(40, 16, 4, 2, 42), {0, 0, 0}), ""},
      {"one_32_bit_channel", with_masks(picture(40, 32, 4, 2, 43), {0, 0xFFFFFFFF, 0}), ""},
      {"masks_of_a_header_without_bit_fields", unapplied, ""},
      {"a_zero_alpha_mask", with_masks(picture(56, 32, 4, 2, 44), {0xFF0000, 0xFF00, 0xFF, 0}), ""},
  };
}

inline void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const PackedCase& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

}  // namespace qx::repairs
