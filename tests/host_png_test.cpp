// qxhost's PNG image data, compressed in segments on several threads: the
// same bytes with any number of threads, the bitmap's pixels for every kind
// of picture and every segment boundary, each level, whole chunks in order,
// a write that fails still said with the system's reason, and memory that
// does not grow with the picture.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/host_fixtures.h"

// qxhost is built with the same instrumentation as the tests.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX2BMP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QX2BMP_SANITIZED 1
#endif
#endif

namespace qx::hosttest {
namespace {

using testkit::le32;

// The rule the README gives: a segment holds at least 256 KiB of filtered
// rows (each row and its filter type byte), and at least one row.
uint32_t segment_rows(uint64_t row_bytes) {
  return uint32_t(std::max<uint64_t>(1, ((uint64_t{1} << 18) + row_bytes) / (row_bytes + 1)));
}

// PNG's bytes of one unfiltered row.
uint64_t png_row_bytes(uint16_t bits, uint32_t width) {
  if (bits <= 8) return (uint64_t{width} * bits + 7) / 8;
  return uint64_t{width} * (bits == 32 ? 4 : 3);
}

// A picture that deflate finds matches in, near and far, with some noise:
// steps across and down the picture, so rows repeat what came before.
Picture smooth_picture(int32_t width, int32_t height, uint16_t bits, uint32_t seed) {
  Picture rows(static_cast<size_t>(height), std::vector<uint32_t>(static_cast<size_t>(width)));
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const auto noise = uint32_t(state >> 61);  // 0 to 7
      const auto ux = uint32_t(x), uy = uint32_t(y);
      uint32_t v = 0;
      if (bits <= 8) {
        v = (ux / 4 + uy / 3 + noise / 4) % (1u << bits);
      } else if (bits == 16) {
        v = ((ux / 8 + noise / 4) & 31) << 10 | ((uy / 8) & 31) << 5 | ((ux + uy) / 16 & 31);
      } else {
        v = ((ux * 3 + noise) & 255) << 16 | ((uy * 2 + noise) & 255) << 8 |
            ((ux + uy + noise * 2) & 255);
        if (bits == 32) v |= ((ux * 5 + uy + noise) & 255) << 24;
      }
      rows[size_t(y)][size_t(x)] = v;
    }
  }
  return rows;
}

// How tall a case's picture is: given rows, or set by the segment's rows.
enum class Tall { rows, one_segment, a_row_more };

struct PictureCase {
  const char* name;
  uint16_t bits;
  int32_t width;
  Tall tall;
  int32_t rows;  // for Tall::rows
};

// Indexed at every depth, RGB from 16 and 24 bits, RGBA from alpha bit
// fields; one row, one column, exactly a segment and a row past it (for
// filtered and unfiltered rows), many segments whose dictionaries span
// many rows, rows wider than the 32 KiB window, and rows wider than a
// segment.
const PictureCase kPictures[] = {
    {"pal1", 1, 37, Tall::rows, 20},
    {"pal2", 2, 45, Tall::rows, 30},
    {"pal4", 4, 33, Tall::rows, 25},
    {"pal8_one_segment", 8, 2000, Tall::one_segment, 0},
    {"pal8_a_row_more", 8, 2000, Tall::a_row_more, 0},
    {"pal8_width_one", 8, 1, Tall::rows, 300},
    {"pal1_many_segments", 1, 3001, Tall::rows, 2100},
    {"rgb16", 16, 300, Tall::rows, 500},
    {"rgb24_one_row", 24, 50, Tall::rows, 1},
    {"rgb24_width_one", 24, 1, Tall::rows, 300},
    {"rgb24_one_segment", 24, 1000, Tall::one_segment, 0},
    {"rgb24_a_row_more", 24, 1000, Tall::a_row_more, 0},
    {"rgb24_many_segments", 24, 64, Tall::rows, 3000},
    {"rgb24_rows_past_the_window", 24, 20000, Tall::rows, 12},
    {"rgb24_rows_past_a_segment", 24, 90000, Tall::rows, 3},
    {"rgba32_many_segments", 32, 100, Tall::rows, 2000},
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

int32_t height_of(const PictureCase& c) {
  const auto rows = int32_t(segment_rows(png_row_bytes(c.bits, uint32_t(c.width))));
  switch (c.tall) {
    case Tall::rows:
      break;
    case Tall::one_segment:
      return rows;
    case Tall::a_row_more:
      return rows + 1;
  }
  return c.rows;
}

Fixture picture_fixture(const PictureCase& c) {
  const uint32_t entries = c.bits <= 8 ? 1u << c.bits : 0;
  // 32 bits: alpha bit fields, so the output is RGBA.
  Fixture f = make_fixture(40, c.bits, c.bits == 32 ? 6 : 0,
                           smooth_picture(c.width, height_of(c), c.bits, 7), entries);
  if (c.bits == 32) f.recipe.masks = le32({0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000});
  return f;
}

// The fixture's pixels, with the alpha of 32-bit ones.
RgbaImage wanted(const Fixture& f) {
  const RgbImage rgb = expected_image(f);
  RgbaImage image{rgb.width, rgb.height, {}};
  for (size_t i = 0; i < rgb.rgb.size() / 3; ++i) {
    const size_t y = i / rgb.width, x = i % rgb.width;
    const uint32_t stored = f.picture[f.picture.size() - 1 - y][x];
    const auto alpha = f.recipe.bit_count == 32 ? uint8_t(stored >> 24) : uint8_t{255};
    image.rgba.insert(image.rgba.end(),
                      {rgb.rgb[3 * i], rgb.rgb[3 * i + 1], rgb.rgb[3 * i + 2], alpha});
  }
  return image;
}

struct Written {
  RunResult run;
  Bytes png;
};

Written convert_png(const std::string& in, const std::vector<std::string>& extra) {
  ScratchDir dir;
  const std::string out = dir.file("out.png");
  std::vector<std::string> args{"convert", in, out, "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  Written w;
  w.run = run_qxhost(args);
  w.png = read_bytes(out);
  return w;
}

// The IDAT chunks' data, joined.
Bytes image_data(const std::vector<Chunk>& chunks) {
  Bytes joined;
  for (const Chunk& c : chunks) {
    if (c.type == "IDAT") joined.insert(joined.end(), c.data.begin(), c.data.end());
  }
  return joined;
}

// The zlib stream inflated whole, its Adler-32 checked; "" or why not.
std::string inflate_all(const Bytes& stream, size_t expected, Bytes& out) {
  out.assign(expected + 1, 0);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "inflateInit failed";
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  const bool whole = z.avail_in == 0;
  inflateEnd(&z);
  if (status != Z_STREAM_END) return "inflate: " + std::to_string(status);
  if (!whole) return "bytes after the zlib stream";
  return "";
}

class PngPictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PngPictures, SameBytesWithAnyThreadsAndTheBitmapsPixels) {
  const PictureCase& c = GetParam();
  const Fixture f = picture_fixture(c);
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, testkit::build_bmp(f.recipe)));
  const Written one = convert_png(in, {"--threads", "1"});
  ASSERT_EQ(one.run.exit_code, 0) << describe(one.run);
  for (const char* threads : {"2", "7"}) {
    SCOPED_TRACE(threads);
    const Written more = convert_png(in, {"--threads", threads});
    ASSERT_EQ(more.run.exit_code, 0) << describe(more.run);
    EXPECT_TRUE(more.png == one.png);
  }
  RgbaImage got;
  ASSERT_EQ(read_png_rgba(one.png, got), "");
  const RgbaImage want = wanted(f);
  EXPECT_EQ(match_rendering(got, want, AlphaRule::compared).first, "");
  // A palette of the colours used where they are 256 or fewer (none of
  // these pictures is grey), at the fewest bits that hold them; else RGB,
  // or RGBA for alpha.
  std::vector<uint32_t> colours;
  for (size_t i = 0; i < want.rgba.size(); i += 4) {
    uint32_t v = 0;
    std::memcpy(&v, &want.rgba[i], 4);
    colours.push_back(v);
  }
  std::sort(colours.begin(), colours.end());
  const size_t used = size_t(std::unique(colours.begin(), colours.end()) - colours.begin());
  const bool palette = used <= 256;
  const PngKind kind = png_kind(one.png);
  EXPECT_EQ(kind.colour_type, palette ? 3 : c.bits == 32 ? 6 : 2);
  const uint8_t depth = !palette ? 8 : used <= 2 ? 1 : used <= 4 ? 2 : used <= 16 ? 4 : 8;
  EXPECT_EQ(kind.bit_depth, depth);

  // One IDAT for each segment, and one zlib stream across them: each row
  // after its filter type, none for palette indices over several segments
  // (a picture of one segment takes the smaller way).
  const std::vector<Chunk> chunks = chunks_of(one.png);
  const uint64_t row =
      palette ? (uint64_t(c.width) * depth + 7) / 8 : png_row_bytes(c.bits, uint32_t(c.width));
  const auto height = uint32_t(height_of(c));
  const uint32_t rows = segment_rows(row);
  EXPECT_EQ(
      std::count_if(chunks.begin(), chunks.end(), [](const Chunk& k) { return k.type == "IDAT"; }),
      (height + rows - 1) / rows);
  Bytes filtered;
  ASSERT_EQ(inflate_all(image_data(chunks), height * (row + 1), filtered), "");
  ASSERT_EQ(filtered.size(), height * (row + 1));
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t type = filtered[y * (row + 1)];
    if (palette && height > rows) {
      EXPECT_EQ(type, 0) << "row " << y;
    } else {
      EXPECT_LE(type, 4) << "row " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Host, PngPictures, ::testing::ValuesIn(kPictures),
                         [](const auto& info) { return std::string(info.param.name); });

// The level changes the bytes and never the pixels; zlib's header says the
// level's class; level 0 stores every filtered byte, and 9 deflates
// smallest.
TEST(HostPng, EachLevelKeepsThePixelsWithAnyThreads) {
  const PictureCase c{"rgb24", 24, 700, Tall::rows, 900};
  const Fixture f = picture_fixture(c);
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(in, testkit::build_bmp(f.recipe)));
  struct Level {
    const char* level;
    uint8_t flevel;  // the zlib header's two bits for it
  };
  const Level levels[] = {{"0", 0}, {"1", 0}, {"6", 2}, {"9", 3}};
  std::vector<size_t> sizes;
  for (const Level& l : levels) {
    SCOPED_TRACE(l.level);
    const Written one = convert_png(in, {"--level", l.level, "--threads", "1"});
    const Written more = convert_png(in, {"--level", l.level, "--threads", "5"});
    ASSERT_EQ(one.run.exit_code, 0) << describe(one.run);
    ASSERT_EQ(more.run.exit_code, 0) << describe(more.run);
    EXPECT_TRUE(one.png == more.png);
    RgbaImage got;
    ASSERT_EQ(read_png_rgba(one.png, got), "");
    EXPECT_EQ(match_rendering(got, wanted(f), AlphaRule::compared).first, "");
    const Bytes stream = image_data(chunks_of(one.png));
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(stream[0], 0x78);
    EXPECT_EQ(stream[1] >> 6, l.flevel);
    EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0);
    sizes.push_back(stream.size());
  }
  const size_t filtered = size_t{900} * (700 * 3 + 1);
  EXPECT_GT(sizes[0], filtered);
  EXPECT_LT(sizes[3], sizes[1]);
  EXPECT_LT(sizes[1], sizes[0]);
  // Without --level, zlib's default: level 6.
  EXPECT_TRUE(convert_png(in, {}).png == convert_png(in, {"--level", "6"}).png);
}

// An ICC profile of sRGB's primaries, for iCCP.
Bytes srgb_profile() {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// The chunks before the image data stay as they were, whole and in the
// order PNG wants, and the same with any number of threads.
TEST(HostPng, EveryChunkIsWholeAndInOrder) {
  const Bytes profile = srgb_profile();
  struct Case {
    const char* name;
    uint16_t bits;
    uint32_t colour_space;
    bool profile;
    std::vector<std::string> extra;
    std::vector<std::string> before;  // the chunks before IDAT
  };
  const Case cases[] = {
      {"srgb", 24, 0x73524742, false, {}, {"IHDR", "sRGB", "pHYs"}},
      {"palette_srgb", 8, 0x73524742, false, {}, {"IHDR", "sRGB", "PLTE", "pHYs"}},
      {"profile_kept", 24, 0x4D424544, true, {"--keep-profile"}, {"IHDR", "iCCP", "pHYs"}},
      {"calibrated", 4, 0, false, {}, {"IHDR", "PLTE", "pHYs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = v5_fixture(smooth_picture(300, 2000, c.bits, 3), c.bits, c.colour_space,
                                 c.profile ? profile : Bytes{});
    ScratchDir dir;
    const std::string in = dir.file("in.bmp");
    ASSERT_TRUE(write_bytes(in, testkit::build_bmp(f.recipe)));
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"--threads", "1"});
    const Written one = convert_png(in, args);
    ASSERT_EQ(one.run.exit_code, 0) << describe(one.run);
    EXPECT_EQ(one.run.err, "");
    args.back() = "4";
    EXPECT_TRUE(convert_png(in, args).png == one.png);

    const std::vector<Chunk> chunks = chunks_of(one.png);
    ASSERT_FALSE(chunks.empty());
    std::vector<std::string> before;
    size_t at = 0;
    for (; at < chunks.size() && chunks[at].type != "IDAT"; ++at) before.push_back(chunks[at].type);
    EXPECT_EQ(before, c.before);
    size_t idat = 0;
    for (; at < chunks.size() && chunks[at].type == "IDAT"; ++at) ++idat;
    EXPECT_GT(idat, 1u);
    ASSERT_EQ(at + 1, chunks.size()) << "chunks after the image data: IEND alone";
    EXPECT_EQ(chunks[at].type, "IEND");
    EXPECT_TRUE(chunks[at].data.empty());
    for (const Chunk& k : chunks) EXPECT_TRUE(k.crc_right) << k.type;
    // pHYs: the resolution per metre, and the unit.
    const auto phys =
        std::find_if(chunks.begin(), chunks.end(), [](const Chunk& k) { return k.type == "pHYs"; });
    ASSERT_NE(phys, chunks.end());
    ASSERT_EQ(phys->data.size(), 9u);
    EXPECT_EQ(be32(&phys->data[0]), 3780u);
    EXPECT_EQ(be32(&phys->data[4]), 1890u);
    EXPECT_EQ(phys->data[8], 1);
  }
}

// A write the system refuses ends the conversion with its reason, whichever
// thread compressed the data, and leaves no file behind.
TEST(HostPng, AFailedWriteSaysWhyWithAnyThreads) {
  const Fixture f = make_fixture(40, 24, 0, random_picture(300, 400, 1u << 24, 5), 0);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    ScratchDir dir;
    const std::string in = dir.file("in.bmp"), out = dir.file("out.png");
    ASSERT_TRUE(write_bytes(in, testkit::build_bmp(f.recipe)));
    RunOptions options;
    options.file_size_limit = 100000;  // the picture deflates to about 360,000 bytes
    const RunResult r = run_qxhost({"convert", in, out, "-q", "--threads", threads}, options);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "qxhost: " + out + ": cannot write: File too large\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bmp"});
  }
}

// A 24-bit bitmap of gradients across and down with a little noise in
// every channel, of which deflate keeps most: the segments in flight are
// full-sized, and so are their deflated bytes.
Bytes noisy_gradient_bmp(int32_t width, int32_t height) {
  testkit::BmpRecipe recipe;
  recipe.width = width;
  recipe.height = height;
  recipe.bit_count = 24;
  const size_t row = testkit::row_length(width, 24);
  recipe.pixels.assign(row * size_t(height), 0);
  uint64_t state = 1;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* at = &recipe.pixels[row * size_t(y)];
    for (int32_t x = 0; x < width; ++x, at += 3) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const auto noise = uint32_t(state >> 40);
      at[0] = uint8_t(x * 256 / width + (noise & 15));
      at[1] = uint8_t(y * 256 / height + (noise >> 4 & 15));
      at[2] = uint8_t((x + y) / 8 + (noise >> 8 & 15));
    }
  }
  return testkit::build_bmp(recipe);
}

// The rows stream and at most a bounded number of segments are in flight,
// so with its default threads qxhost's peak resident set stays small
// whatever the picture's height. The pixels are the other tests' business:
// here the PNG need only be whole and of the right size.
TEST(HostPng, PeakMemoryDoesNotGrowWithThePicture) {
#ifdef QX2BMP_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine swell the resident set";
#endif
  constexpr int32_t kWidth = 8000;
  struct Run {
    int32_t height;
    std::string png;
    RunResult run;
  };
  ScratchDir dir;
  Run runs[] = {{6000, dir.file("tall.png"), {}}, {1500, dir.file("short.png"), {}}};
  for (Run& r : runs) {
    SCOPED_TRACE(r.height);
    const std::string in = dir.file("in.bmp");
    ASSERT_TRUE(write_bytes(in, noisy_gradient_bmp(kWidth, r.height)));
    r.run = run_qxhost({"convert", in, r.png, "--quiet"});
    std::remove(in.c_str());
    ASSERT_EQ(r.run.exit_code, 0) << describe(r.run);
  }
  const uint64_t row = png_row_bytes(24, kWidth);
  for (const Run& r : runs) {
    SCOPED_TRACE(r.height);
    const Bytes png = read_bytes(r.png);
    const std::vector<Chunk> chunks = chunks_of(png);
    ASSERT_GE(chunks.size(), 3u);
    ASSERT_EQ(chunks[0].type, "IHDR");
    ASSERT_EQ(chunks[0].data.size(), 13u);
    EXPECT_EQ(be32(&chunks[0].data[0]), uint32_t(kWidth));
    EXPECT_EQ(be32(&chunks[0].data[4]), uint32_t(r.height));
    EXPECT_EQ(png_kind(png).bit_depth, 8);
    EXPECT_EQ(png_kind(png).colour_type, 2);
    EXPECT_EQ(chunks.back().type, "IEND");
    for (const Chunk& k : chunks) EXPECT_TRUE(k.crc_right) << k.type;
    const uint32_t rows = segment_rows(row);
    EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(),
                            [](const Chunk& k) { return k.type == "IDAT"; }),
              (uint32_t(r.height) + rows - 1) / rows);
    // Noise enough that the deflated data is a good part of the picture.
    EXPECT_GT(png.size(), row * uint32_t(r.height) / 3);
  }

  const int64_t tall = runs[0].run.peak_rss_kib, small = runs[1].run.peak_rss_kib;
  ASSERT_GT(small, 0) << "no peak resident set from wait4";
  EXPECT_LT(tall, 64 * 1024) << "qxhost's peak resident set, KiB";
  // Both pictures fill the pipeline with the same threads, so only how
  // full its 16 MiB of segments in flight happened to be may differ; a
  // picture held whole, or deflated bytes kept, grows with the height.
  EXPECT_LT(tall, small + 16 * 1024)
      << "KiB at " << runs[0].height << " rows, " << small << " KiB at " << runs[1].height;
}

TEST(HostPng, ThreadsAndLevelTakeOnlyTheirRange) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  ASSERT_TRUE(write_bytes(
      in,
      testkit::build_bmp(make_fixture(40, 24, 0, random_picture(4, 4, 1u << 24, 1), 0).recipe)));
  const std::vector<std::string> refused[] = {
      {"--threads", "0"}, {"--threads", "1025"}, {"--threads", "two"},
      {"--level", "10"},  {"--level", "-1"},     {"--level", "6.5"},
  };
  for (const std::vector<std::string>& extra : refused) {
    SCOPED_TRACE(extra[0] + " " + extra[1]);
    const Written w = convert_png(in, extra);
    EXPECT_EQ(w.run.exit_code, 2) << describe(w.run);
    EXPECT_NE(w.run.err.find("takes "), std::string::npos) << w.run.err;
    EXPECT_TRUE(w.png.empty());
  }
}

}  // namespace
}  // namespace qx::hosttest
