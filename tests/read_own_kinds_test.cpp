// Pixel data the library decodes itself: OS/2 RLE24 streams with every
// escape, OS/2 Huffman 1D data, embedded PNG and JPEG images. Each is checked pixel for pixel in
// every format, cut short and damaged (the rows before the fault
// delivered, the rest missing), refused where the embedded picture is not
// the header's, and held to max_pixels.
#include <gtest/gtest.h>

#include <cstring>

#include "testkit/embedded.h"
#include "testkit/huffman_writer.h"
#include "tests/host_support.h"
#include "tests/read_support.h"

namespace qx::readtest {
namespace {

using testkit::BmpRecipe;
using testkit::build_bmp;
using testkit::embedded_recipe;
using testkit::encode_jpeg;
using testkit::encode_png;
using testkit::make_raster;
using testkit::Raster;
using testkit::rle24_recipe;

constexpr uint32_t kBiPng = 5;

// RGBA8 of a raster of 1 to 4 channels, opaque where it has no alpha.
Bytes rgba_of(const Raster& r) {
  Bytes out;
  for (size_t p = 0; p < size_t{r.width} * r.height; ++p) {
    const uint8_t* s = r.samples.data() + p * r.channels;
    const bool grey = r.channels <= 2;
    out.push_back(s[0]);
    out.push_back(grey ? s[0] : s[1]);
    out.push_back(grey ? s[0] : s[2]);
    out.push_back(r.channels == 2 ? s[1] : r.channels == 4 ? s[3] : 255);
  }
  return out;
}

Decoded decode(const Bytes& bmp, qxr_format format = QXR_FORMAT_RGBA8, uint32_t band = 0) {
  ReadPlan plan;
  plan.format = format;
  plan.band = band;
  return decode_memory(bmp, plan);
}

// ---- RLE24 -------------------------------------------------------------------

// A pixel of the stream: count or escape bytes, then blue, green, red.
Bytes px(uint8_t b, uint8_t g, uint8_t r) { return {b, g, r}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Rle24Case {
  const char* name;
  Bytes stream;
  // What a 4 x 3 picture shows, top row first, one letter a pixel: A B C D
  // the colours below, . skipped.
  const char* shows;
  uint64_t skipped;
};

// The colours A to D, RGBA.
const uint8_t kColours[4][4] = {
    {200, 10, 20, 255}, {5, 250, 7, 255}, {1, 2, 3, 255}, {90, 91, 92, 255}};
Bytes colour(int c) { return px(kColours[c][2], kColours[c][1], kColours[c][0]); }

Bytes picture_of(const char* shows) {
  Bytes out;
  for (const char* p = shows; *p != '\0'; ++p) {
    if (*p == ' ') continue;
    if (*p == '.') {
      out.insert(out.end(), {0, 0, 0, 0});
    } else {
      out.insert(out.end(), kColours[*p - 'A'], kColours[*p - 'A'] + 4);
    }
  }
  return out;
}

TEST(OwnKinds, Rle24EveryEscapeShowsAsTheFormatMeansIt) {
  const Bytes eol = {0, 0}, eob = {0, 1};
  const Rle24Case cases[] = {
      {"runs", cat({{4}, colour(0), eol, {2}, colour(1), {2}, colour(2), eol, {4}, colour(3), eob}),
       "DDDD BBCC AAAA", 0},
      // An absolute run of 3 (9 bytes and a pad byte), then one of 4 (12
      // bytes, no pad).
      {"absolute runs",
       cat({{0, 3},
            colour(0),
            colour(1),
            colour(2),
            {0},
            {1},
            colour(3),
            eol,
            {0, 4},
            colour(3),
            colour(2),
            colour(1),
            colour(0),
            eol,
            {4},
            colour(1),
            eob}),
       "BBBB DCBA ABCD", 0},
      {"end of line early", cat({{1}, colour(0), eol, {4}, colour(1), eol, {3}, colour(2), eob}),
       "CCC. BBBB A...", 4},
      {"delta", cat({{1}, colour(0), {0, 2, 2, 1}, {1}, colour(1), eol, {4}, colour(2), eob}),
       "CCCC ...B A...", 6},
      {"delta past the top", cat({{2}, colour(0), {0, 2, 1, 5}}), ".... .... AA..", 10},
      {"end of bitmap early", cat({{4}, colour(3), {2}, colour(0), eob}), ".... .... DDDD", 8},
      {"run past the row's end",
       cat({{9}, colour(1), eol, {4}, colour(0), eol, {4}, colour(2), eob}), "CCCC AAAA BBBB", 0},
      {"no end of line on the last row",
       cat({{4}, colour(0), eol, {4}, colour(1), eol, {4}, colour(2)}), "CCCC BBBB AAAA", 0},
  };
  for (const Rle24Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bmp = build_bmp(rle24_recipe(c.stream, 4, 3));
    const Decoded r = decode(bmp);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.last, QXR_OK) << r.message;
    EXPECT_STREQ(r.info.compression_name, "RLE24");
    EXPECT_EQ(r.info.shown_as, QXR_SHOWN_DECODED);
    EXPECT_EQ(r.info.dib_bit_count, 24);
    EXPECT_EQ(r.info.skipped_pixels, c.skipped);
    EXPECT_EQ(r.info.alpha, c.skipped != 0);
    EXPECT_EQ(picture_difference(r.pixels, picture_of(c.shows), 4), "");
    // RGB8: skipped pixels are black; the others as in RGBA8.
    const Decoded rgb = decode(bmp, QXR_FORMAT_RGB8, 1);
    ASSERT_TRUE(rgb.ok()) << rgb.message;
    for (size_t p = 0; p < 12; ++p) {
      const bool skipped = r.pixels[4 * p + 3] == 0;
      for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(rgb.pixels[3 * p + k], skipped ? 0 : r.pixels[4 * p + k]) << p << " " << k;
      }
    }
  }
}

TEST(OwnKinds, Rle24OfAPictureShowsItInEveryFormatAndBand) {
  const Picture picture = testkit::make_picture(37, 9, 1u << 24, 3, false);
  const Bytes bmp = build_bmp(rle24_recipe(testkit::encode_rle24(picture), 37, 9));
  Bytes want;
  for (size_t y = picture.size(); y-- > 0;) {
    for (const uint32_t v : picture[y]) {
      want.insert(want.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255});
    }
  }
  for (const uint32_t band : {0u, 1u, 4u}) {
    const Decoded r = decode(bmp, QXR_FORMAT_RGBA8, band);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(picture_difference(r.pixels, want, 37), "") << band;
  }
  const Decoded wide = decode(bmp, QXR_FORMAT_RGBA16, 2);
  ASSERT_TRUE(wide.ok()) << wide.message;
  const std::vector<uint16_t> w = as_u16(wide.pixels);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(w[i], want[i] * 257) << i;
  const Decoded index = decode(bmp, QXR_FORMAT_INDEX8);
  EXPECT_EQ(index.start, QXR_BAD_CALL) << "24-bit rows have no palette";
}

// Past the module's 65535 rows the decoded rows are shown in groups of
// rows; an early end skips every row above it.
TEST(OwnKinds, ATallRle24PictureEndedEarlyIsShownInGroupsOfRows) {
  const Bytes stream = {2, 30, 20, 10, 0, 0, 1, 60, 50, 40, 0, 1};
  const Bytes bmp = build_bmp(rle24_recipe(stream, 3, 70000));
  const Decoded r = decode(bmp, QXR_FORMAT_RGBA8, 4096);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.last, QXR_OK);
  EXPECT_GE(r.info.tiles, 2u);
  EXPECT_EQ(r.info.skipped_pixels, 3u * 70000 - 3);
  const uint8_t* bottom = &r.pixels[size_t{69999} * 12];
  const uint8_t* above = &r.pixels[size_t{69998} * 12];
  const uint8_t want_bottom[12] = {10, 20, 30, 255, 10, 20, 30, 255, 0, 0, 0, 0};
  const uint8_t want_above[12] = {40, 50, 60, 255, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bottom, want_bottom, 12), 0);
  EXPECT_EQ(std::memcmp(above, want_above, 12), 0);
  size_t opaque = 0;
  for (size_t p = 0; p < size_t{69998} * 3; ++p) opaque += r.pixels[4 * p + 3] != 0;
  EXPECT_EQ(opaque, 0u) << "every row above is skipped";
}

TEST(OwnKinds, Rle24CutShortDeliversTheRowsBeforeAndTheRestMissing) {
  const Picture picture = testkit::make_picture(6, 5, 1u << 24, 9, true);
  Bytes stream = testkit::encode_rle24(picture);
  // Cut inside the third row: two whole rows, then one run of it.
  const size_t at = testkit::encode_rle24({picture[0], picture[1]}).size();
  ASSERT_NE(stream[at], 0) << "the third row begins with a run";
  stream.resize(at + 4);  // one run of the third row
  const Bytes bmp = build_bmp(rle24_recipe(stream, 6, 5));
  const Decoded r = decode(bmp);
  ASSERT_EQ(r.open, QXR_OK) << r.message;
  ASSERT_EQ(r.rows, 5u);
  EXPECT_EQ(r.info.status, QXR_DAMAGED);
  EXPECT_EQ(r.last, QXR_DAMAGED);
  EXPECT_EQ(r.info.rows_complete, 2u);
  EXPECT_EQ(r.info.missing_rows, 3u);
  EXPECT_NE(r.reason.find("RLE24 data ends after 2 of 5 rows"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find("truncated"), std::string::npos) << r.reason;
  // The bottom two rows as stored; the run of the third row; black,
  // transparent fill after it.
  const uint32_t run = stream[at];
  EXPECT_EQ(r.info.missing_pixels, 3u * 6 - std::min<uint32_t>(run, 6));
  for (uint32_t y = 0; y < 5; ++y) {
    for (uint32_t x = 0; x < 6; ++x) {
      const uint8_t* got = &r.pixels[(size_t{4 - y} * 6 + x) * 4];
      const bool held = y < 2 || (y == 2 && x < run);
      const uint32_t v = picture[y][x];
      const uint8_t want[4] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255};
      if (held) {
        EXPECT_EQ(std::memcmp(got, want, 4), 0) << x << ", " << y;
      } else {
        EXPECT_EQ(got[3], 0) << "missing: " << x << ", " << y;
      }
    }
  }
}

TEST(OwnKinds, Rle24HeadersThatCannotHoldItAreRefused) {
  const Bytes stream = {4, 1, 2, 3, 0, 1};
  BmpRecipe eight = rle24_recipe(stream, 4, 1);
  eight.bit_count = 8;
  const Decoded r8 = decode(build_bmp(eight));
  EXPECT_EQ(r8.open, QXR_REFUSED);
  EXPECT_NE(r8.message.find("RLE24 encodes 24-bit pixels only"), std::string::npos) << r8.message;
  BmpRecipe top = rle24_recipe(stream, 4, 1);
  top.height = -1;
  const Decoded rt = decode(build_bmp(top));
  EXPECT_EQ(rt.open, QXR_REFUSED);
  EXPECT_NE(rt.message.find("top-down"), std::string::npos) << rt.message;
}

// ---- Huffman 1D ------------------------------------------------------------------

// A 1-bit OS/2 2.x bitmap of Huffman 1D data, white (index 0) and a red
// index 1, rows given as runs bottom row first, each after an end of line.
BmpRecipe huffman_recipe(uint32_t width, const std::vector<testkit::HuffmanRuns>& rows,
                         size_t cut_bytes = 0) {
  testkit::HuffmanStream s = testkit::huffman_stream(width, false);
  for (const testkit::HuffmanRuns& runs : rows) {
    testkit::huffman_end_of_line(s);
    testkit::huffman_row(s, runs);
  }
  BmpRecipe r;
  r.header_size = 64;
  r.width = static_cast<int32_t>(width);
  r.height = static_cast<int32_t>(rows.size());
  r.bit_count = 1;
  r.compression = 3;
  r.palette = {255, 255, 255, 0, 0, 0, 200, 0};
  r.pixels = s.bytes;
  r.pixels.resize(r.pixels.size() - std::min(cut_bytes, r.pixels.size()));
  return r;
}

// Indices, top row first, of rows given as runs bottom row first.
Bytes indices_of(uint32_t width, const std::vector<testkit::HuffmanRuns>& rows) {
  Bytes out;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    uint8_t colour = 0;
    for (const uint32_t run : *row) {
      out.insert(out.end(), run, colour);
      colour ^= 1;
    }
  }
  EXPECT_EQ(out.size(), size_t{width} * rows.size());
  return out;
}

TEST(OwnKinds, HuffmanDataShowsItsRunsThroughTheColourTable) {
  // A make-up code (70 = 64 + 6), a row that starts black, a row all white.
  const std::vector<testkit::HuffmanRuns> rows = {{3, 70, 2}, {0, 75}, {75}};
  const Bytes bmp = build_bmp(huffman_recipe(75, rows));
  const Decoded indexed = decode(bmp, QXR_FORMAT_INDEX8);
  ASSERT_EQ(indexed.open, QXR_OK) << indexed.message;
  EXPECT_EQ(indexed.last, QXR_OK) << indexed.reason;
  EXPECT_EQ(indexed.info.shown_as, QXR_SHOWN_DECODED);
  EXPECT_EQ(indexed.pixels, indices_of(75, rows));
  const Decoded rgba = decode(bmp, QXR_FORMAT_RGBA8, 1);
  ASSERT_EQ(rgba.last, QXR_OK) << rgba.reason;
  const Bytes want = indices_of(75, rows);
  for (size_t i = 0; i < want.size(); ++i) {
    const uint8_t red = want[i] == 0 ? 255 : 200;
    const uint8_t other = want[i] == 0 ? 255 : 0;
    ASSERT_EQ(rgba.pixels[i * 4], red) << i;
    ASSERT_EQ(rgba.pixels[i * 4 + 1], other) << i;
    ASSERT_EQ(rgba.pixels[i * 4 + 3], 255) << i;
  }
}

TEST(OwnKinds, HuffmanDataCutShortOrOfMoreBitsIsDamagedOrRefused) {
  const std::vector<testkit::HuffmanRuns> rows = {{10, 20, 10}, {5, 30, 5}, {40}, {1, 38, 1}};
  const Decoded cut = decode(build_bmp(huffman_recipe(40, rows, 3)), QXR_FORMAT_INDEX8);
  ASSERT_EQ(cut.open, QXR_OK) << cut.message;
  EXPECT_EQ(cut.info.status, QXR_DAMAGED);
  EXPECT_EQ(cut.last, QXR_DAMAGED);
  EXPECT_LT(cut.info.rows_complete, 4u);
  EXPECT_GE(cut.info.rows_complete, 2u);
  EXPECT_NE(cut.reason.find("Huffman 1D data ends"), std::string::npos) << cut.reason;
  // The whole rows below the cut are as coded.
  const Bytes want = indices_of(40, rows);
  const size_t whole = size_t{cut.info.rows_complete} * 40;
  EXPECT_TRUE(std::equal(want.end() - long(whole), want.end(), cut.pixels.end() - long(whole)));

  BmpRecipe eight = huffman_recipe(40, rows);
  eight.bit_count = 8;
  const Decoded r8 = decode(build_bmp(eight));
  EXPECT_EQ(r8.open, QXR_REFUSED);
  EXPECT_NE(r8.message.find("Huffman 1D encodes 1-bit pixels only"), std::string::npos)
      << r8.message;
}

// ---- Embedded PNG and JPEG -------------------------------------------------

TEST(OwnKinds, EmbeddedPngShowsItsPixelsAlphaIncluded) {
  struct Case {
    const char* name;
    uint32_t channels;
    bool interlaced;
    uint32_t header_size;
  };
  const Case cases[] = {
      {"rgb", 3, false, 40},   {"grey", 1, false, 40},          {"grey and alpha", 2, false, 124},
      {"rgba", 4, false, 108}, {"rgb interlaced", 3, true, 40}, {"rgba interlaced", 4, true, 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Raster raster = make_raster(13, 7, c.channels, 4);
    const Bytes png = encode_png(raster, c.interlaced);
    ASSERT_FALSE(png.empty());
    BmpRecipe s = embedded_recipe(png, kBiPng, 13, 7, c.header_size);
    const Bytes bmp = build_bmp(s);
    for (const uint32_t band : {0u, 3u}) {
      const Decoded r = decode(bmp, QXR_FORMAT_RGBA8, band);
      ASSERT_TRUE(r.ok()) << r.message;
      EXPECT_EQ(r.last, QXR_OK);
      EXPECT_STREQ(r.info.compression_name, "PNG");
      EXPECT_EQ(r.info.shown_as, QXR_SHOWN_DECODED);
      const bool alpha = c.channels == 2 || c.channels == 4;
      EXPECT_EQ(r.info.alpha, alpha);
      EXPECT_EQ(r.info.dib_bit_count, alpha ? 32 : 24);
      EXPECT_EQ(r.pixels, rgba_of(raster)) << "band " << band;
    }
    const Decoded rgb = decode(bmp, QXR_FORMAT_RGB8);
    ASSERT_TRUE(rgb.ok()) << rgb.message;
    const Bytes want = rgba_of(raster);
    for (size_t p = 0; p < 13 * 7; ++p) {
      ASSERT_EQ(std::memcmp(&rgb.pixels[3 * p], &want[4 * p], 3), 0) << p;
    }
    EXPECT_EQ(decode(bmp, QXR_FORMAT_INDEX8).start, QXR_BAD_CALL);
  }
}

// Rows past the module's 16-bit row length: the decoded rows are shown in
// tiles, as any wide uncompressed picture.
TEST(OwnKinds, AWideEmbeddedImageIsShownInTiles) {
  const Raster raster = make_raster(30000, 3, 3, 8);
  const Bytes bmp = build_bmp(embedded_recipe(encode_png(raster), kBiPng, 30000, 3));
  const Decoded r = decode(bmp, QXR_FORMAT_RGBA8, 2);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_GT(r.info.tiles, 1u);
  EXPECT_EQ(r.pixels, rgba_of(raster));
}

TEST(OwnKinds, EmbeddedImageOfAnotherSizeIsRefused) {
  const Raster raster = make_raster(5, 4, 3, 1);
  for (const auto& [name, data, compression] : {std::tuple{"png", encode_png(raster), kBiPng},
                                                std::tuple{"jpeg", encode_jpeg(raster), kBiJpeg}}) {
    SCOPED_TRACE(name);
    for (const auto& [w, h] : {std::pair{6, 4}, std::pair{5, 3}}) {
      const Decoded r = decode(build_bmp(embedded_recipe(data, compression, w, h)));
      EXPECT_EQ(r.open, QXR_REFUSED) << r.message;
      EXPECT_NE(r.message.find("is 5 x 4 pixels, but the bitmap's header says " +
                               std::to_string(w) + " x " + std::to_string(h)),
                std::string::npos)
          << r.message;
    }
  }
}

TEST(OwnKinds, DataThatIsNoEmbeddedImageIsRefusedAndACutHeaderIsDamaged) {
  const Raster raster = make_raster(5, 4, 3, 1);
  for (const auto& [name, data, compression] : {std::tuple{"PNG", encode_png(raster), kBiPng},
                                                std::tuple{"JPEG", encode_jpeg(raster), kBiJpeg}}) {
    SCOPED_TRACE(name);
    const Decoded junk = decode(build_bmp(embedded_recipe(Bytes(40, 7), compression, 5, 4)));
    EXPECT_EQ(junk.open, QXR_REFUSED);
    EXPECT_NE(junk.message.find(std::string("not the embedded ") + name + " image"),
              std::string::npos)
        << junk.message;
    const Decoded cut = decode(
        build_bmp(embedded_recipe(Bytes(data.begin(), data.begin() + 20), compression, 5, 4)));
    ASSERT_EQ(cut.open, QXR_OK) << cut.message;
    EXPECT_EQ(cut.info.status, QXR_DAMAGED);
    EXPECT_EQ(cut.info.rows_complete, 0u);
    EXPECT_EQ(cut.rows, 4u);
    EXPECT_EQ(cut.last, QXR_DAMAGED);
  }
}

TEST(OwnKinds, EmbeddedImagesOfTopDownBitmapsAreRefused) {
  const Bytes bmp = build_bmp(embedded_recipe(encode_png(make_raster(3, 2, 3, 1)), kBiPng, 3, -2));
  const Decoded r = decode(bmp);
  EXPECT_EQ(r.open, QXR_REFUSED);
  EXPECT_NE(r.message.find("top-down"), std::string::npos) << r.message;
}

TEST(OwnKinds, AnEmbeddedImageOverMaxPixelsIsTooLarge) {
  const Raster raster = make_raster(40, 30, 3, 2);
  for (const auto& [data, compression] :
       {std::pair{encode_png(raster), kBiPng}, std::pair{encode_jpeg(raster), kBiJpeg}}) {
    const Bytes bmp = build_bmp(embedded_recipe(data, compression, 40, 30));
    qxr_options o = sized_options();
    o.max_pixels = 1199;
    const Decoded over = decode_memory(bmp, {}, &o);
    EXPECT_EQ(over.open, QXR_TOO_LARGE) << over.message;
    qxr_options d = o;
    d.flags = QXR_OPEN_DESCRIBE;
    const Decoded described = decode_memory(bmp, {}, &d);
    EXPECT_EQ(described.info.status, QXR_TOO_LARGE);
    EXPECT_EQ(described.info.limit, QXR_LIMIT_HELD_PIXELS);
    EXPECT_EQ(described.info.limit_needed, 1200u);
    EXPECT_EQ(described.info.limit_allowed, 1199u);
    o.max_pixels = 1200;
    EXPECT_TRUE(decode_memory(bmp, {}, &o).ok());
  }
}

// Rows a damaged stream gave, checked against the picture; the rest must
// be missing. Answers the rows it gave.
uint64_t expect_rows_before_the_fault(const Decoded& r, const Bytes& want, uint32_t width) {
  EXPECT_EQ(r.open, QXR_OK) << r.message;
  EXPECT_EQ(r.info.status, QXR_DAMAGED);
  EXPECT_EQ(r.last, QXR_DAMAGED);
  EXPECT_EQ(r.rows, r.info.height);
  const uint64_t good = r.info.rows_complete;
  EXPECT_EQ(r.info.missing_rows, r.info.height - good);
  EXPECT_EQ(r.info.missing_pixels, (r.info.height - good) * width);
  const size_t row = size_t{width} * 4;
  for (uint64_t y = 0; y < r.info.height && y * row < r.pixels.size(); ++y) {
    const uint8_t* got = r.pixels.data() + y * row;
    if (y < good) {
      EXPECT_EQ(std::memcmp(got, want.data() + y * row, row), 0) << "row " << y;
    } else {
      size_t opaque = 0;
      for (size_t x = 0; x < width; ++x) opaque += got[4 * x + 3] != 0;
      EXPECT_EQ(opaque, 0u) << "row " << y << " is missing";
    }
  }
  return good;
}

TEST(OwnKinds, ADamagedEmbeddedPngDeliversTheRowsBeforeTheFault) {
  // Noise does not compress: a cut halfway falls halfway down the rows.
  Raster raster = make_raster(64, 100, 3, 5);
  uint32_t state = 12345;
  for (uint8_t& v : raster.samples) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v = static_cast<uint8_t>(state >> 24);
  }
  const Bytes png = encode_png(raster);
  ASSERT_GT(png.size(), raster.samples.size()) << "noise is stored, not compressed";
  const Bytes want = rgba_of(raster);
  {
    SCOPED_TRACE("cut short");
    const Bytes cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
    const Decoded r = decode(build_bmp(embedded_recipe(cut, kBiPng, 64, 100)));
    const uint64_t good = expect_rows_before_the_fault(r, want, 64);
    EXPECT_GT(good, 20u);
    EXPECT_LT(good, 80u);
    EXPECT_NE(r.reason.find("the file ends inside the embedded PNG image"), std::string::npos)
        << r.reason;
  }
  {
    // libpng writes IDAT chunks of 8192 bytes: the first one's check
    // value spoilt, the rows it held are delivered.
    SCOPED_TRACE("an IDAT chunk's CRC spoilt");
    Bytes bad = png;
    const size_t idat = std::string(bad.begin(), bad.end()).find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    const uint32_t length =
        uint32_t{bad[idat - 4]} << 24 | bad[idat - 3] << 16 | bad[idat - 2] << 8 | bad[idat - 1];
    ASSERT_LT(idat + 4 + length + 4, bad.size() / 2) << "more than one IDAT chunk";
    bad[idat + 4 + length] ^= 0x40;
    const Decoded r = decode(build_bmp(embedded_recipe(bad, kBiPng, 64, 100)));
    const uint64_t good = expect_rows_before_the_fault(r, want, 64);
    EXPECT_GT(good, 10u);
    EXPECT_LT(good, 50u);
    EXPECT_NE(r.reason.find("the embedded PNG image is damaged (IDAT: CRC error)"),
              std::string::npos)
        << r.reason;
  }
  {
    SCOPED_TRACE("interlaced, cut in the last pass");
    const Bytes laced = encode_png(raster, true);
    const Bytes cut(laced.begin(), laced.begin() + static_cast<long>(laced.size() * 3 / 4));
    const Decoded r = decode(build_bmp(embedded_recipe(cut, kBiPng, 64, 100)));
    const uint64_t good = expect_rows_before_the_fault(r, want, 64);
    EXPECT_LT(good, 100u);
  }
}

TEST(OwnKinds, ADamagedEmbeddedJpegDeliversTheRowsBeforeTheFault) {
  const Raster raster = make_raster(48, 160, 3, 6);
  const Bytes jpeg = encode_jpeg(raster, 95);
  Raster full;
  std::string error;
  ASSERT_TRUE(testkit::decode_jpeg_rgb(jpeg, full, error)) << error;
  const Bytes want = rgba_of(full);
  {
    SCOPED_TRACE("cut short");
    const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    const Decoded r = decode(build_bmp(embedded_recipe(cut, kBiJpeg, 48, 160)));
    const uint64_t good = expect_rows_before_the_fault(r, want, 48);
    EXPECT_GT(good, 16u);
    EXPECT_LT(good, 140u);
    EXPECT_NE(r.reason.find("the file ends inside the embedded JPEG image"), std::string::npos)
        << r.reason;
  }
  {
    SCOPED_TRACE("a marker inside the entropy-coded data");
    Bytes bad = jpeg;
    const size_t at = bad.size() / 2;
    bad[at] = 0xFF;
    bad[at + 1] = 0xD0 + 3;  // a restart marker where none belongs
    const Decoded r = decode(build_bmp(embedded_recipe(bad, kBiJpeg, 48, 160)));
    const uint64_t good = expect_rows_before_the_fault(r, want, 48);
    EXPECT_LT(good, 160u);
    EXPECT_NE(r.reason.find("the embedded JPEG image is damaged"), std::string::npos) << r.reason;
  }
}

TEST(OwnKinds, CmykAndCutProgressiveJpegs) {
  const Decoded cmyk =
      decode(build_bmp(embedded_recipe(encode_jpeg(make_raster(8, 8, 4, 1)), kBiJpeg, 8, 8)));
  EXPECT_EQ(cmyk.open, QXR_REFUSED);
  EXPECT_NE(cmyk.message.find("CMYK"), std::string::npos) << cmyk.message;
  // Each scan of a progressive image covers the whole picture: cut short,
  // no row is whole.
  const Bytes progressive = encode_jpeg(make_raster(40, 40, 3, 2), 90, true);
  const Bytes cut(progressive.begin(), progressive.end() - 200);
  const Decoded r = decode(build_bmp(embedded_recipe(cut, kBiJpeg, 40, 40)));
  ASSERT_EQ(r.open, QXR_OK) << r.message;
  EXPECT_EQ(r.info.status, QXR_DAMAGED);
  EXPECT_EQ(r.info.rows_complete, 0u);
  EXPECT_EQ(r.rows, 40u);
  EXPECT_EQ(r.last, QXR_DAMAGED);
}

TEST(OwnKinds, AnEmbeddedJpegIsLibjpegsDecoding) {
  for (const bool progressive : {false, true}) {
    for (const uint32_t channels : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(channels) + (progressive ? " progressive" : " baseline"));
      const Raster raster = make_raster(33, 17, channels, 3);
      const Bytes jpeg = encode_jpeg(raster, 80, progressive);
      Raster direct;
      std::string error;
      ASSERT_TRUE(testkit::decode_jpeg_rgb(jpeg, direct, error)) << error;
      const Decoded r =
          decode(build_bmp(embedded_recipe(jpeg, kBiJpeg, 33, 17, 124)), QXR_FORMAT_RGB8, 4);
      ASSERT_TRUE(r.ok()) << r.message;
      EXPECT_EQ(r.last, QXR_OK);
      EXPECT_STREQ(r.info.compression_name, "JPEG");
      EXPECT_EQ(r.pixels, direct.samples);
    }
  }
}

// The suite's JPEG bitmap has no rendering: its pixels must be what
// libjpeg makes of the JPEG file it embeds.
TEST(OwnKinds, TheSuitesJpegBitmapIsLibjpegsDecodingOfItsData) {
  SKIP_WITHOUT_CORPUS(testkit::corpus_dir());
  const std::string path = hosttest::suite_file("q/rgb24jpeg.bmp");
  const Bytes file = hosttest::read_bytes(path);
  ASSERT_GT(file.size(), 14u);
  const uint32_t off_bits = file[10] | file[11] << 8 | file[12] << 16 | uint32_t{file[13]} << 24;
  ASSERT_LT(off_bits, file.size());
  const Bytes jpeg(file.begin() + off_bits, file.end());
  Raster direct;
  std::string error;
  ASSERT_TRUE(testkit::decode_jpeg_rgb(jpeg, direct, error)) << error;
  const Decoded r = decode_path(path, {QXR_FORMAT_RGB8, 7});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(r.last, QXR_OK);
  ASSERT_EQ(r.info.width, direct.width);
  ASSERT_EQ(r.info.height, direct.height);
  EXPECT_EQ(r.pixels, direct.samples);
}

// Fed a piece at a time, an embedded image is decoded once its last bytes
// came; in stored order, a bottom-up header's bottom row comes first.
TEST(OwnKinds, AnEmbeddedImageFedInPiecesAndInStoredOrder) {
  const Raster raster = make_raster(9, 6, 3, 7);
  const Bytes bmp = build_bmp(embedded_recipe(encode_png(raster), kBiPng, 9, 6));
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_feed(nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  for (size_t at = 0; at < bmp.size(); at += 100) {
    ASSERT_EQ(qxr_feed(d.get(), bmp.data() + at, std::min<size_t>(100, bmp.size() - at), 0),
              QXR_OK);
    if (at + 100 < bmp.size()) {
      qxr_info early{};
      early.size = sizeof early;
      EXPECT_EQ(qxr_get_info(d.get(), &early), QXR_NEED_INPUT) << "decoded once all came";
    }
  }
  ASSERT_EQ(qxr_feed(d.get(), nullptr, 0, 1), QXR_OK);
  ReadPlan plan;
  plan.start_flags = QXR_START_STORED_ORDER;
  plan.band = 2;
  const Decoded r = read_all(d.get(), plan);
  ASSERT_TRUE(r.ok()) << r.message;
  const Bytes top_first = rgba_of(raster);
  for (uint32_t y = 0; y < 6; ++y) {
    EXPECT_EQ(std::memcmp(&r.pixels[size_t{y} * 36], &top_first[size_t{5 - y} * 36], 36), 0)
        << "row " << y;
  }
}

}  // namespace
}  // namespace qx::readtest
