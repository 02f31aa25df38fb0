// The PNG writer in process, through its header alone: libpng gives back
// exactly the rows written, for every colour type and depth (16 bits and
// rows past a million pixels included) and across segment boundaries; the
// bytes are the same with any number of threads at every level; each chunk
// before the image data (sBIT and tRNS among them) appears just when the
// picture asks for it; a picture of one segment takes the smaller of its
// two ways of filtering; a refused write reports the system's errno, a
// refused picture libpng's words inside a sentence, a picture cut short is
// refused, and what is held back of the image data stays bounded whatever
// the picture's height.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "png/writer.h"

namespace qx::png {
namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<Bytes>;
using Palette = std::vector<std::array<uint8_t, 3>>;

// A segment of the image data holds at least 256 KiB of filtered rows (each
// row after its filter type byte), and at least one row.
uint32_t segment_rows(uint64_t row_bytes) {
  return static_cast<uint32_t>(
      std::max<uint64_t>(1, ((uint64_t{1} << 18) + row_bytes) / (row_bytes + 1)));
}

uint32_t channels(ColourType c) {
  switch (c) {
    case ColourType::palette:
    case ColourType::grey:
      return 1;
    case ColourType::grey_alpha:
      return 2;
    case ColourType::rgb:
      return 3;
    case ColourType::rgba:
      break;
  }
  return 4;
}

uint64_t row_bytes(const Picture& p) {
  return (uint64_t{p.width} * channels(p.colour) * p.bit_depth + 7) / 8;
}

// Samples packed several a byte: palette indices, and grey below 8 bits.
bool packed(const Picture& p) { return p.colour == ColourType::palette || p.bit_depth < 8; }

Palette make_palette(uint32_t entries) {
  Palette palette;
  for (uint32_t i = 0; i < entries; ++i) {
    palette.push_back({static_cast<uint8_t>(i * 37 + 5), static_cast<uint8_t>(255 - i),
                       static_cast<uint8_t>(i * 11)});
  }
  return palette;
}

// Rows that repeat what came a few rows before, with a little noise, so
// that deflate finds matches near and across segment boundaries; or, where
// `noisy`, bytes deflate can do little with. Palette indices stay below the
// palette's size, grey samples below 8 bits within theirs, and both are
// packed.
Rows make_rows(const Picture& p, uint32_t seed, bool noisy = false) {
  const auto row = static_cast<size_t>(row_bytes(p));
  Rows rows(p.height, Bytes(row));
  Bytes indices(p.width);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state;
  };
  for (uint32_t y = 0; y < p.height; ++y) {
    if (packed(p)) {
      const uint64_t values =
          p.colour == ColourType::palette ? p.palette.size() : uint64_t{1} << p.bit_depth;
      for (uint32_t x = 0; x < p.width; ++x) {
        const uint64_t v = noisy ? next() >> 40 : x / 3 + y % 5 + (next() >> 62);
        indices[x] = static_cast<uint8_t>(v % values);
      }
      pack_indices(indices.data(), p.width, p.bit_depth, rows[y].data());
    } else {
      for (size_t i = 0; i < row; ++i) {
        rows[y][i] =
            static_cast<uint8_t>(noisy ? next() >> 56 : i * 3 + y % 7 * 16 + (next() >> 62));
      }
    }
  }
  return rows;
}

// The step of writing that failed.
enum class Step { none, start, row, row_done, finish };

void PrintTo(Step s, std::ostream* os) {
  const char* names[] = {"none", "start_png", "png_row", "png_row_done", "finish_png"};
  *os << names[static_cast<int>(s)];
}

struct Outcome {
  Step failed = Step::none;
  Failure failure;
};

// Gives the writer the first `count` rows, then finishes.
Outcome drive(std::FILE* file, const Picture& p, const Settings& s, const Rows& rows,
              size_t count) {
  Outcome o;
  Writer* w = start_png(file, p, s, o.failure);
  if (w == nullptr) o.failed = Step::start;
  for (size_t y = 0; y < count && o.failed == Step::none; ++y) {
    uint8_t* at = png_row(w);
    if (at == nullptr) {
      o.failed = Step::row;
      break;
    }
    std::copy(rows[y].begin(), rows[y].end(), at);
    if (!png_row_done(w)) o.failed = Step::row_done;
  }
  if (o.failed == Step::none && !finish_png(w)) o.failed = Step::finish;
  if (w != nullptr && o.failed != Step::none) o.failure = png_failure(w);
  // Null too, when start_png failed.
  release_png(w);
  return o;
}

struct Written {
  Outcome outcome;
  Bytes png;
};

Written write_png(const Picture& p, const Settings& s, const Rows& rows, size_t count) {
  Written w;
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&buffer, &size);
  if (file == nullptr) {
    w.outcome = {Step::start, {errno, "open_memstream failed"}};
    return w;
  }
  w.outcome = drive(file, p, s, rows, count);
  std::fclose(file);
  w.png.assign(buffer, buffer + size);
  std::free(buffer);
  return w;
}

Written write_png(const Picture& p, const Settings& s, const Rows& rows) {
  return write_png(p, s, rows, rows.size());
}

// What libpng reads back, and everything it complained of.
struct Decoded {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int colour_type = -1;
  int interlace = -1;
  Rows rows;  // as stored once unfiltered: packed indices keep their padding bits
  std::vector<std::string> complaints;
  bool phys = false;
  png_uint_32 x_pels_per_meter = 0;
  png_uint_32 y_pels_per_meter = 0;
  int phys_unit = -1;
  bool srgb = false;
  int srgb_intent = -1;
  bool iccp = false;
  Bytes profile;
  bool plte = false;
  Palette palette;
  Bytes palette_alpha;  // tRNS of a palette
};

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const Bytes* input = nullptr;
  size_t at = 0;
  Decoded* out = nullptr;
};

void on_read(png_structp png, png_bytep into, size_t count) {
  auto& r = *static_cast<Reader*>(png_get_io_ptr(png));
  if (count > r.input->size() - r.at) png_error(png, "the PNG ends early");
  std::memcpy(into, r.input->data() + r.at, count);
  r.at += count;
}

void on_error(png_structp png, png_const_charp message) {
  static_cast<Reader*>(png_get_error_ptr(png))->out->complaints.push_back(message);
  png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
  static_cast<Reader*>(png_get_error_ptr(png))->out->complaints.push_back(message);
}

// Sees each row as the file holds it, before libpng fits its last byte
// into the caller's buffer, so that padding bits are seen too.
void on_row(png_structp png, png_row_infop row, png_bytep bytes) {
  auto& r = *static_cast<Reader*>(png_get_io_ptr(png));
  const png_uint_32 y = png_get_current_row_number(png);
  if (y < r.out->rows.size()) r.out->rows[y].assign(bytes, bytes + row->rowbytes);
}

// Every object libpng's errors jump over lives in the caller, so that the
// jump skips no destructor.
bool read_head(Reader& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, on_read);
  png_set_read_user_transform_fn(r.png, on_row);
  png_read_info(r.png, r.info);
  png_read_update_info(r.png, r.info);
  return true;
}

bool read_body(Reader& r, png_bytep scratch, png_uint_32 height) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(r.png, scratch, nullptr);
  png_read_end(r.png, nullptr);
  return true;
}

void take_chunks(Reader& r) {
  Decoded& d = *r.out;
  png_get_IHDR(r.png, r.info, &d.width, &d.height, &d.bit_depth, &d.colour_type, &d.interlace,
               nullptr, nullptr);
  d.phys = png_get_pHYs(r.png, r.info, &d.x_pels_per_meter, &d.y_pels_per_meter, &d.phys_unit) != 0;
  d.srgb = png_get_sRGB(r.png, r.info, &d.srgb_intent) != 0;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  d.iccp = png_get_iCCP(r.png, r.info, &name, &compression, &profile, &length) != 0;
  if (d.iccp) d.profile.assign(profile, profile + length);
  png_colorp colours = nullptr;
  int entries = 0;
  d.plte = png_get_PLTE(r.png, r.info, &colours, &entries) != 0;
  for (int i = 0; d.plte && i < entries; ++i) {
    d.palette.push_back({colours[i].red, colours[i].green, colours[i].blue});
  }
  png_bytep alpha = nullptr;
  int count = 0;
  if (png_get_tRNS(r.png, r.info, &alpha, &count, nullptr) != 0 && alpha != nullptr) {
    d.palette_alpha.assign(alpha, alpha + count);
  }
}

Decoded decode_png(const Bytes& png) {
  Decoded d;
  Reader r;
  r.input = &png;
  r.out = &d;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
  if (r.png != nullptr) {
    // PNG's own limits, not libpng's million pixels a side.
    png_set_user_limits(r.png, 0x7FFFFFFF, 0x7FFFFFFF);
    r.info = png_create_info_struct(r.png);
  }
  if (r.info == nullptr) {
    d.complaints.push_back("libpng could not start");
  } else if (read_head(r)) {
    take_chunks(r);
    d.rows.assign(d.height, Bytes());
    Bytes scratch(png_get_rowbytes(r.png, r.info));
    read_body(r, scratch.data(), d.height);
  }
  png_destroy_read_struct(&r.png, &r.info, nullptr);
  return d;
}

// "" when `got` holds exactly the rows `want` does, else the first that
// differs.
std::string rows_differ(const Rows& got, const Rows& want) {
  if (got.size() != want.size()) {
    return std::to_string(got.size()) + " rows, not " + std::to_string(want.size());
  }
  for (size_t y = 0; y < got.size(); ++y) {
    if (got[y] != want[y]) return "row " + std::to_string(y) + " differs";
  }
  return "";
}

struct Chunk {
  std::string type;
  Bytes data;
};

uint32_t be32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// The chunks after the signature, in order; bytes that make no whole chunk
// end the list as one of type "trailing".
std::vector<Chunk> chunks_of(const Bytes& png) {
  std::vector<Chunk> chunks;
  size_t at = 8;
  while (at <= png.size() && png.size() - at >= 12) {
    const uint32_t length = be32(&png[at]);
    if (length > png.size() - at - 12) break;
    const auto from = png.begin() + static_cast<ptrdiff_t>(at);
    chunks.push_back({std::string(from + 4, from + 8), Bytes(from + 8, from + 8 + length)});
    at += size_t{length} + 12;
  }
  if (at != png.size()) chunks.push_back({"trailing", {}});
  return chunks;
}

size_t count_of(const std::vector<Chunk>& chunks, const char* type) {
  return static_cast<size_t>(std::count_if(chunks.begin(), chunks.end(),
                                           [type](const Chunk& c) { return c.type == type; }));
}

// "" when IHDR comes first, the image data in one run of IDAT chunks and
// an empty IEND last, with nothing after it; libpng's reading sees to the
// rest of the order.
std::string layout_fault(const std::vector<Chunk>& chunks) {
  if (chunks.empty() || chunks.front().type != "IHDR") return "IHDR is not first";
  if (chunks.back().type != "IEND" || !chunks.back().data.empty()) return "no empty IEND last";
  const auto is_idat = [](const Chunk& c) { return c.type == "IDAT"; };
  const auto first = std::find_if(chunks.begin(), chunks.end(), is_idat);
  const auto past = std::find_if_not(first, chunks.end(), is_idat);
  if (first == chunks.end()) return "no IDAT";
  if (std::find_if(past, chunks.end(), is_idat) != chunks.end()) return "IDAT chunks apart";
  return "";
}

int png_colour_type(ColourType c) {
  switch (c) {
    case ColourType::palette:
      return PNG_COLOR_TYPE_PALETTE;
    case ColourType::grey:
      return PNG_COLOR_TYPE_GRAY;
    case ColourType::grey_alpha:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case ColourType::rgb:
      return PNG_COLOR_TYPE_RGB;
    case ColourType::rgba:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  return -1;
}

struct PackCase {
  uint8_t bits;
  Bytes indices;
  Bytes packed;
};

// The leftmost pixel in the high bits; the bits past the last pixel zero,
// whatever the row held, and nothing written past the row.
TEST(PngPackIndices, LeftmostPixelHighPaddingZero) {
  const PackCase cases[] = {
      {1, {1, 0, 1, 1, 0, 0, 1, 0, 1}, {0xB2, 0x80}},
      {1, {0, 0, 0, 0, 0, 0, 0, 1}, {0x01}},
      {2, {3, 0, 1, 2, 3}, {0xC6, 0xC0}},
      {2, {1}, {0x40}},
      {4, {0xA, 0x5, 0xF}, {0xA5, 0xF0}},
      {4, {0x9}, {0x90}},
      {8, {7, 200, 0}, {7, 200, 0}},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.indices.size()) + " wide");
    Bytes row(c.packed.size() + 1, 0xFF);
    pack_indices(c.indices.data(), static_cast<uint32_t>(c.indices.size()), c.bits, row.data());
    EXPECT_EQ(Bytes(row.begin(), row.end() - 1), c.packed);
    EXPECT_EQ(row.back(), 0xFF) << "written past the row";
  }
}

struct PictureCase {
  const char* name;
  ColourType colour;
  uint8_t bits;  // a sample's
  uint32_t width;
  uint32_t segments;    // the height: this many segments' rows,
  uint32_t extra_rows;  // and these
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

Picture picture_of(const PictureCase& c) {
  Picture p;
  p.width = c.width;
  p.colour = c.colour;
  p.bit_depth = c.bits;
  if (c.colour == ColourType::palette) p.palette = make_palette(1u << c.bits);
  p.height = c.segments * segment_rows(row_bytes(p)) + c.extra_rows;
  return p;
}

// Every colour form and depth; widths of one, odd widths and widths that
// end mid-byte; one row and many; exactly a segment and a row past it;
// many segments; rows wider than deflate's 32 KiB window, so that a
// segment's dictionary comes from one row, and rows wider than a segment.
const PictureCase kPictures[] = {
    {"pal1_width1_one_row", ColourType::palette, 1, 1, 0, 1},
    {"pal1_width37", ColourType::palette, 1, 37, 0, 20},
    {"pal1_many_segments", ColourType::palette, 1, 3001, 3, 40},
    {"pal2_width45", ColourType::palette, 2, 45, 0, 30},
    {"pal2_many_segments", ColourType::palette, 2, 1999, 2, 7},
    {"pal4_width33_a_row_more", ColourType::palette, 4, 33, 1, 1},
    {"pal8_width1", ColourType::palette, 8, 1, 0, 300},
    {"pal8_one_segment", ColourType::palette, 8, 2000, 1, 0},
    {"pal8_many_segments", ColourType::palette, 8, 777, 3, 100},
    {"rgb_width1_one_row", ColourType::rgb, 8, 1, 0, 1},
    {"rgb_width1_a_row_more", ColourType::rgb, 8, 1, 1, 1},
    {"rgb_odd_one_segment", ColourType::rgb, 8, 333, 1, 0},
    {"rgb_many_segments", ColourType::rgb, 8, 333, 4, 9},
    {"rgb_rows_past_the_window", ColourType::rgb, 8, 20001, 2, 3},
    {"rgb_rows_past_a_segment", ColourType::rgb, 8, 90001, 3, 0},
    {"rgba_width1", ColourType::rgba, 8, 1, 0, 5},
    {"rgba_one_row", ColourType::rgba, 8, 7, 0, 1},
    {"rgba_many_segments", ColourType::rgba, 8, 101, 3, 11},
    {"grey1_width37", ColourType::grey, 1, 37, 0, 20},
    {"grey2_many_segments", ColourType::grey, 2, 1999, 2, 7},
    {"grey4_width33", ColourType::grey, 4, 33, 0, 9},
    {"grey8_a_row_more", ColourType::grey, 8, 555, 1, 1},
    {"grey16_many_segments", ColourType::grey, 16, 301, 3, 2},
    {"grey_alpha8_width1", ColourType::grey_alpha, 8, 1, 0, 30},
    {"grey_alpha16_one_segment", ColourType::grey_alpha, 16, 129, 1, 0},
    {"rgb16_many_segments", ColourType::rgb, 16, 211, 3, 5},
    {"rgba16_width1_one_row", ColourType::rgba, 16, 1, 0, 1},
    {"rgba16_many_segments", ColourType::rgba, 16, 97, 2, 3},
    // PNG's widest, past libpng's own limit of a million pixels.
    {"pal1_wider_than_a_million", ColourType::palette, 1, 1048576, 0, 1},
    {"rgb_wider_than_a_million", ColourType::rgb, 8, 1000001, 0, 2},
};

class PngRows : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PngRows, DecodeAsWrittenWithTheSameBytesOnAnyThreads) {
  const Picture p = picture_of(GetParam());
  const Rows rows = make_rows(p, 11);
  const Written one = write_png(p, {1, -1}, rows);
  ASSERT_EQ(one.outcome.failed, Step::none) << one.outcome.failure.text;
  for (const uint32_t threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Written more = write_png(p, {threads, -1}, rows);
    ASSERT_EQ(more.outcome.failed, Step::none) << more.outcome.failure.text;
    EXPECT_TRUE(more.png == one.png);
  }
  const Decoded d = decode_png(one.png);
  EXPECT_EQ(d.complaints, std::vector<std::string>{});
  EXPECT_EQ(d.width, p.width);
  EXPECT_EQ(d.height, p.height);
  EXPECT_EQ(d.bit_depth, p.bit_depth);
  EXPECT_EQ(d.colour_type, png_colour_type(p.colour));
  EXPECT_EQ(d.interlace, PNG_INTERLACE_NONE);
  EXPECT_EQ(rows_differ(d.rows, rows), "");
  EXPECT_EQ(layout_fault(chunks_of(one.png)), "");
}

INSTANTIATE_TEST_SUITE_P(Writer, PngRows, ::testing::ValuesIn(kPictures),
                         [](const auto& info) { return std::string(info.param.name); });

// Each level, zlib's default among them, makes the same bytes on any
// number of threads and gives back the same rows; filtered rows and
// unfiltered palette indices, over several segments.
TEST(PngLevels, EachLevelTheSameBytesOnAnyThreadsAndTheSameRows) {
  const PictureCase pictures[] = {
      {"rgb", ColourType::rgb, 8, 333, 3, 40},
      {"pal4", ColourType::palette, 4, 1001, 3, 5},
  };
  for (const PictureCase& c : pictures) {
    const Picture p = picture_of(c);
    const Rows rows = make_rows(p, 5);
    std::map<int32_t, Bytes> by_level;
    for (int32_t level = -1; level <= 9; ++level) {
      SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
      const Written one = write_png(p, {1, level}, rows);
      ASSERT_EQ(one.outcome.failed, Step::none) << one.outcome.failure.text;
      for (const uint32_t threads : {3u, 8u}) {
        const Written more = write_png(p, {threads, level}, rows);
        ASSERT_EQ(more.outcome.failed, Step::none) << more.outcome.failure.text;
        EXPECT_TRUE(more.png == one.png) << threads << " threads";
      }
      const Decoded d = decode_png(one.png);
      EXPECT_EQ(d.complaints, std::vector<std::string>{});
      EXPECT_EQ(rows_differ(d.rows, rows), "");
      by_level[level] = one.png;
    }
    EXPECT_TRUE(by_level[-1] == by_level[6]) << c.name << ": zlib's default is level 6";
    EXPECT_FALSE(by_level[0] == by_level[9]) << c.name << ": the level is not heeded";
  }
}

// An ICC profile of sRGB's primaries, which libpng finds sound.
Bytes icc_profile() {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

struct ChunkCase {
  const char* name;
  ColourType colour;
  uint8_t bits;
  uint32_t palette_entries;
  int32_t x_pels_per_meter;
  int32_t y_pels_per_meter;
  bool profile;
  bool srgb;
  int srgb_intent;
};

// pHYs only where both resolutions are positive; iCCP with the profile's
// bytes where one is given, and then no sRGB; else sRGB with its intent
// where asked; PLTE with the palette given, whole or short. libpng reads
// each file without a warning, so their order is sound too.
TEST(PngChunks, EachJustWhenThePictureAsksForIt) {
  const ChunkCase cases[] = {
      {"rgb_plain", ColourType::rgb, 8, 0, 0, 0, false, false, 0},
      {"rgb_phys", ColourType::rgb, 8, 0, 3780, 2835, false, false, 0},
      {"rgb_phys_smallest", ColourType::rgb, 8, 0, 1, 1, false, false, 0},
      {"rgb_phys_x_zero", ColourType::rgb, 8, 0, 0, 2835, false, false, 0},
      {"rgb_phys_y_zero", ColourType::rgb, 8, 0, 3780, 0, false, false, 0},
      {"rgb_phys_y_negative", ColourType::rgb, 8, 0, 3780, -2835, false, false, 0},
      {"rgb_phys_both_negative", ColourType::rgb, 8, 0, -3780, -2835, false, false, 0},
      {"rgb_srgb_perceptual", ColourType::rgb, 8, 0, 0, 0, false, true, 0},
      {"rgb_srgb_relative", ColourType::rgb, 8, 0, 0, 0, false, true, 1},
      {"rgb_srgb_saturation", ColourType::rgb, 8, 0, 2835, 2835, false, true, 2},
      {"rgba_srgb_absolute", ColourType::rgba, 8, 0, 0, 0, false, true, 3},
      {"rgb_intent_without_srgb", ColourType::rgb, 8, 0, 0, 0, false, false, 2},
      {"rgb_profile", ColourType::rgb, 8, 0, 0, 0, true, false, 0},
      {"rgba_profile_over_srgb", ColourType::rgba, 8, 0, 3780, 3780, true, true, 1},
      {"pal1", ColourType::palette, 1, 2, 0, 0, false, false, 0},
      {"pal2_phys", ColourType::palette, 2, 4, 3780, 2835, false, false, 0},
      {"pal4_short_srgb", ColourType::palette, 4, 11, 0, 0, false, true, 3},
      {"pal8_profile_over_srgb", ColourType::palette, 8, 256, 0, 0, true, true, 0},
      {"pal8_short", ColourType::palette, 8, 3, 100, 200, false, false, 0},
  };
  const Bytes profile = icc_profile();
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p;
    p.width = 13;
    p.height = 9;
    p.colour = c.colour;
    if (c.colour == ColourType::palette) {
      p.bit_depth = c.bits;
      p.palette = make_palette(c.palette_entries);
    }
    p.x_pels_per_meter = c.x_pels_per_meter;
    p.y_pels_per_meter = c.y_pels_per_meter;
    if (c.profile) p.icc_profile = profile;
    p.srgb = c.srgb;
    p.srgb_intent = c.srgb_intent;
    const Rows rows = make_rows(p, 3);
    const Written w = write_png(p, {2, -1}, rows);
    ASSERT_EQ(w.outcome.failed, Step::none) << w.outcome.failure.text;

    const Decoded d = decode_png(w.png);
    EXPECT_EQ(d.complaints, std::vector<std::string>{});
    EXPECT_EQ(rows_differ(d.rows, rows), "");
    const std::vector<Chunk> chunks = chunks_of(w.png);
    EXPECT_EQ(layout_fault(chunks), "");

    const bool phys = c.x_pels_per_meter > 0 && c.y_pels_per_meter > 0;
    EXPECT_EQ(count_of(chunks, "pHYs"), phys ? 1u : 0u);
    if (phys && d.phys) {
      EXPECT_EQ(d.x_pels_per_meter, static_cast<png_uint_32>(c.x_pels_per_meter));
      EXPECT_EQ(d.y_pels_per_meter, static_cast<png_uint_32>(c.y_pels_per_meter));
      EXPECT_EQ(d.phys_unit, PNG_RESOLUTION_METER);
    }
    EXPECT_EQ(count_of(chunks, "iCCP"), c.profile ? 1u : 0u);
    if (c.profile) {
      EXPECT_TRUE(d.profile == profile) << "the profile's bytes, back from iCCP";
    }
    const bool srgb = c.srgb && !c.profile;
    EXPECT_EQ(count_of(chunks, "sRGB"), srgb ? 1u : 0u);
    if (srgb) {
      EXPECT_EQ(d.srgb_intent, c.srgb_intent);
    }
    EXPECT_EQ(count_of(chunks, "PLTE"), c.colour == ColourType::palette ? 1u : 0u);
    EXPECT_EQ(d.palette, p.palette);
  }
}

// sBIT where the picture gives its channels' bits, in the colour type's
// own layout; tRNS with the alpha of a palette's first entries. libpng
// reads each without a warning.
TEST(PngChunks, SignificantBitsAndPaletteAlpha) {
  struct Case {
    const char* name;
    ColourType colour;
    uint8_t bits;
    std::array<uint8_t, 4> significant;  // as given
    Bytes sbit;                          // the chunk's bytes
    Bytes palette_alpha;
  };
  const Case cases[] = {
      {"rgb_565", ColourType::rgb, 8, {5, 6, 5, 0}, {5, 6, 5}, {}},
      {"rgba_4444", ColourType::rgba, 8, {4, 4, 4, 4}, {4, 4, 4, 4}, {}},
      {"rgb16_10_10_10", ColourType::rgb, 16, {10, 10, 10, 0}, {10, 10, 10}, {}},
      {"grey_6", ColourType::grey, 8, {6, 0, 0, 0}, {6}, {}},
      {"grey_alpha16_12_3", ColourType::grey_alpha, 16, {12, 0, 0, 3}, {12, 3}, {}},
      {"palette_555", ColourType::palette, 4, {5, 5, 5, 0}, {5, 5, 5}, {}},
      {"palette_alpha", ColourType::palette, 4, {}, {}, {0, 128, 7}},
      {"palette_alpha_and_bits", ColourType::palette, 2, {5, 6, 5, 0}, {5, 6, 5}, {255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p;
    p.width = 9;
    p.height = 4;
    p.colour = c.colour;
    p.bit_depth = c.bits;
    if (c.colour == ColourType::palette) p.palette = make_palette(1u << c.bits);
    p.significant_bits = c.significant;
    p.palette_alpha = c.palette_alpha;
    const Rows rows = make_rows(p, 8);
    const Written w = write_png(p, {1, -1}, rows);
    ASSERT_EQ(w.outcome.failed, Step::none) << w.outcome.failure.text;
    const Decoded d = decode_png(w.png);
    EXPECT_EQ(d.complaints, std::vector<std::string>{});
    EXPECT_EQ(rows_differ(d.rows, rows), "");
    const std::vector<Chunk> chunks = chunks_of(w.png);
    const auto sbit =
        std::find_if(chunks.begin(), chunks.end(), [](const Chunk& k) { return k.type == "sBIT"; });
    EXPECT_EQ(count_of(chunks, "sBIT"), c.sbit.empty() ? 0u : 1u);
    EXPECT_EQ(sbit != chunks.end() ? sbit->data : Bytes{}, c.sbit);
    EXPECT_EQ(count_of(chunks, "tRNS"), c.palette_alpha.empty() ? 0u : 1u);
    EXPECT_EQ(d.palette_alpha, c.palette_alpha);
  }
}

// Which way the rows are filtered: a picture of one segment is deflated
// both ways and keeps the smaller, so palette indices that climb across
// the picture take the filters, which turn them into runs; the same rows
// over several segments stay unfiltered, as palette indices do; rows of
// 8-bit colour take a filter for each row.
TEST(PngFilters, OneSegmentTakesTheSmallerWayAndSeveralTheFormsOwn) {
  struct Case {
    const char* name;
    ColourType colour;
    uint32_t height;     // rows of 500 pixels
    bool some_filtered;  // some row's filter type is not none
  };
  const Case cases[] = {
      {"palette_one_segment", ColourType::palette, 100, true},
      {"palette_several_segments", ColourType::palette, 1200, false},
      {"grey_several_segments", ColourType::grey, 1200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p;
    p.width = 500;
    p.height = c.height;
    p.colour = c.colour;
    p.bit_depth = 8;
    if (c.colour == ColourType::palette) p.palette = make_palette(256);
    // Each index one more than its left neighbour's, from a start that
    // moves with the row: the sub filter leaves ones, no match does better.
    Rows rows(p.height, Bytes(p.width));
    for (uint32_t y = 0; y < p.height; ++y) {
      for (uint32_t x = 0; x < p.width; ++x) rows[y][x] = static_cast<uint8_t>(x + y * 7);
    }
    const Written w = write_png(p, {2, -1}, rows);
    ASSERT_EQ(w.outcome.failed, Step::none) << w.outcome.failure.text;
    const Decoded d = decode_png(w.png);
    EXPECT_EQ(rows_differ(d.rows, rows), "");
    Bytes joined;
    for (const Chunk& k : chunks_of(w.png)) {
      if (k.type == "IDAT") joined.insert(joined.end(), k.data.begin(), k.data.end());
    }
    Bytes filtered(size_t{p.height} * (p.width + 1));
    uLongf size = filtered.size();
    ASSERT_EQ(uncompress(filtered.data(), &size, joined.data(), joined.size()), Z_OK);
    ASSERT_EQ(size, filtered.size());
    bool some = false;
    for (uint32_t y = 0; y < p.height; ++y) some |= filtered[size_t{y} * (p.width + 1)] != 0;
    EXPECT_EQ(some, c.some_filtered);
  }
}

// Pictures PNG cannot hold are refused before any row, with a sentence.
TEST(PngFailures, APictureThatCannotBeWrittenIsRefusedAtTheStart) {
  struct Case {
    const char* name;
    ColourType colour;
    uint8_t bits;
    uint32_t width;
    uint32_t height;
    uint32_t palette_entries;
  };
  const Case cases[] = {
      {"no_width", ColourType::rgb, 8, 0, 5, 0},
      {"no_height", ColourType::rgba, 8, 5, 0, 0},
      {"palette_of_three_bits", ColourType::palette, 3, 5, 5, 8},
      {"palette_of_sixteen_bits", ColourType::palette, 16, 5, 5, 8},
      {"no_palette", ColourType::palette, 4, 5, 5, 0},
      {"grey_of_three_bits", ColourType::grey, 3, 5, 5, 0},
      {"rgb_of_four_bits", ColourType::rgb, 4, 5, 5, 0},
      {"grey_alpha_of_two_bits", ColourType::grey_alpha, 2, 5, 5, 0},
      {"wider_than_png_holds", ColourType::grey, 1, 0x80000000u, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p;
    p.width = c.width;
    p.height = c.height;
    p.colour = c.colour;
    p.bit_depth = c.bits;
    p.palette = make_palette(c.palette_entries);
    const Written w = write_png(p, {4, -1}, {});
    EXPECT_EQ(w.outcome.failed, Step::start);
    EXPECT_EQ(w.outcome.failure.system_error, 0);
    // libpng's words never come alone.
    EXPECT_EQ(w.outcome.failure.text.rfind("libpng refused the PNG's header (", 0), 0u)
        << w.outcome.failure.text;
    EXPECT_EQ(w.outcome.failure.text.back(), ')');
  }
}

// Finishing before the last row fails with a sentence and no IEND, however
// many segments are written or still being deflated; releasing the writer
// then stops its threads.
TEST(PngFailures, FinishingBeforeTheLastRowIsRefused) {
  const PictureCase c{"rgb", ColourType::rgb, 8, 333, 3, 5};
  const Picture p = picture_of(c);
  const Rows rows = make_rows(p, 9);
  const uint32_t segment = segment_rows(row_bytes(p));
  for (const size_t count :
       {size_t{0}, size_t{1}, size_t{segment}, size_t{2 * segment + 7}, size_t{p.height - 1}}) {
    for (const uint32_t threads : {1u, 8u}) {
      SCOPED_TRACE(std::to_string(count) + " rows on " + std::to_string(threads) + " threads");
      const Written w = write_png(p, {threads, -1}, rows, count);
      EXPECT_EQ(w.outcome.failed, Step::finish);
      EXPECT_EQ(w.outcome.failure.system_error, 0);
      EXPECT_NE(w.outcome.failure.text, "");
      EXPECT_EQ(count_of(chunks_of(w.png), "IEND"), 0u);
    }
  }
}

// Writes to a closed pipe fail with EPIPE, not the signal.
class PngRefusedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &before_);
  }
  void TearDown() override { sigaction(SIGPIPE, &before_, nullptr); }

 private:
  struct sigaction before_ = {};
};

struct SinkCase {
  const char* name;
  bool pipe;        // else /dev/full
  bool unbuffered;  // so that the signature's write already fails
  int error;
};

std::FILE* open_sink(const SinkCase& c) {
  std::FILE* file = nullptr;
  if (c.pipe) {
    int ends[2];
    if (pipe(ends) != 0) return nullptr;
    close(ends[0]);
    file = fdopen(ends[1], "w");
    if (file == nullptr) close(ends[1]);
  } else {
    file = std::fopen("/dev/full", "w");
  }
  if (file != nullptr && c.unbuffered) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// A write the system refuses, by libpng before the image data or by the
// writer within it, ends the writing with the system's errno, whichever
// thread deflated the data.
TEST_F(PngRefusedWrites, GiveTheSystemsErrno) {
  const SinkCase sinks[] = {
      {"full", false, false, ENOSPC},
      {"full_unbuffered", false, true, ENOSPC},
      {"closed_pipe", true, false, EPIPE},
      {"closed_pipe_unbuffered", true, true, EPIPE},
  };
  const PictureCase c{"rgb", ColourType::rgb, 8, 300, 3, 20};
  const Picture p = picture_of(c);
  const Rows rows = make_rows(p, 2, true);
  for (const SinkCase& sink : sinks) {
    for (const uint32_t threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(sink.name) + " on " + std::to_string(threads) + " threads");
      std::FILE* file = open_sink(sink);
      ASSERT_NE(file, nullptr) << std::strerror(errno);
      const Outcome o = drive(file, p, {threads, -1}, rows, rows.size());
      std::fclose(file);
      EXPECT_NE(o.failed, Step::none);
      if (sink.unbuffered) {
        EXPECT_EQ(o.failed, Step::start);
      }
      EXPECT_EQ(o.failure.system_error, sink.error)
          << std::strerror(o.failure.system_error) << "; " << o.failure.text;
    }
  }
}

ssize_t count_bytes(void* cookie, const char*, size_t size) {
  *static_cast<uint64_t*>(cookie) += size;
  return static_cast<ssize_t>(size);
}

// Memory cannot grow with the picture while the image data reaches the
// file as the rows arrive. Bytes deflate cannot shorten come out no
// shorter, so the rows given less the bytes written bound what the writer
// holds: never more than its 16 MiB of segments in flight and the segment
// it fills, on any number of threads, for a picture twice that. At level 9
// the rows arrive faster than the threads deflate them.
TEST(PngMemory, WhatIsHeldBackStaysBounded) {
  constexpr uint64_t kBound = (uint64_t{16} << 20) + (uint64_t{1} << 20);
  Picture p;
  p.width = 4096;
  p.height = 8192;
  p.colour = ColourType::palette;
  p.bit_depth = 8;
  p.palette = make_palette(256);
  const auto row = static_cast<size_t>(row_bytes(p));
  const uint64_t filtered_row = row + 1;
  // Rows cut from a run of noise longer than deflate's window.
  Picture source = p;
  source.width = 1 << 20;
  source.height = 1;
  const Bytes noise = make_rows(source, 4, true)[0];
  for (const uint32_t threads : {2u, 1024u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    uint64_t reached = 0;
    cookie_io_functions_t io = {};
    io.write = count_bytes;
    std::FILE* file = fopencookie(&reached, "w", io);
    ASSERT_NE(file, nullptr);
    std::setvbuf(file, nullptr, _IONBF, 0);
    Failure failure;
    Writer* w = start_png(file, p, {threads, 9}, failure);
    ASSERT_NE(w, nullptr) << failure.text;
    uint64_t held = 0;
    bool written = true;
    for (uint32_t y = 0; y < p.height && written; ++y) {
      uint8_t* at = png_row(w);
      written = at != nullptr;
      if (!written) break;
      const size_t from = size_t{y} * 7919 % (noise.size() - row);
      std::copy(noise.begin() + static_cast<ptrdiff_t>(from),
                noise.begin() + static_cast<ptrdiff_t>(from + row), at);
      written = png_row_done(w);
      const uint64_t given = (uint64_t{y} + 1) * filtered_row;
      held = std::max(held, given - std::min(given, reached));
    }
    written = written && finish_png(w);
    EXPECT_TRUE(written) << png_failure(w).text;
    release_png(w);
    std::fclose(file);
    EXPECT_GE(reached, uint64_t{p.height} * filtered_row) << "the noise deflated shorter";
    EXPECT_LE(held, kBound) << "bytes of rows given and not yet written";
  }
}

}  // namespace
}  // namespace qx::png
