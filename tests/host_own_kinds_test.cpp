// qxhost on the pixel data the library decodes itself: RLE24 and embedded
// PNG and JPEG images convert to every output format; cut short or
// damaged, they are refused without --partial and converted with a
// warning with it, as a truncated run-length file is; info and check
// describe them.
#include <gtest/gtest.h>

#include <cstring>

#include "testkit/embedded.h"
#include "tests/host_support.h"

namespace qx::hosttest {
namespace {

using testkit::build_bmp;
using testkit::Picture;
using testkit::ScratchDir;

struct Converted {
  RunResult run;
  RgbaImage image;
};

Converted convert(const Bytes& bmp, const std::string& out_name,
                  const std::vector<std::string>& extra = {}) {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp"), out = dir.file(out_name);
  EXPECT_TRUE(write_bytes(in, bmp));
  std::vector<std::string> args{"convert", in, out};
  args.insert(args.end(), extra.begin(), extra.end());
  Converted c;
  c.run = run_qxhost(args);
  const Bytes bytes = read_bytes(out);
  if (!bytes.empty()) {
    const bool pnm = out_name.ends_with(".ppm") || out_name.ends_with(".pam");
    EXPECT_EQ(pnm ? read_pnm_rgba(bytes, c.image) : read_png_rgba(bytes, c.image), "");
  }
  return c;
}

Json info_of(const Bytes& bmp, const std::string& command = "info") {
  ScratchDir dir;
  const std::string in = dir.file("in.bmp");
  EXPECT_TRUE(write_bytes(in, bmp));
  const RunResult r = run_qxhost({command, in, "--json"});
  Json j;
  EXPECT_TRUE(parse_json(r.out.substr(0, r.out.find('\n')), j)) << describe(r);
  return j;
}

// A picture of 24-bit values, bottom row first, as RGBA top row first.
RgbaImage rgba_of(const Picture& p) {
  RgbaImage out{static_cast<uint32_t>(p[0].size()), static_cast<uint32_t>(p.size()), {}};
  for (size_t y = p.size(); y-- > 0;) {
    for (const uint32_t v : p[y]) {
      out.rgba.insert(out.rgba.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255});
    }
  }
  return out;
}

struct Kind {
  std::string name;
  Bytes bmp;
  RgbaImage want;
  const char* compression_name;
};

std::vector<Kind> kinds() {
  const Picture picture = testkit::make_picture(23, 11, 1u << 24, 5, false);
  const RgbaImage pixels = rgba_of(picture);
  testkit::Raster raster{23, 11, 3, {}};
  for (size_t p = 0; p < pixels.rgba.size(); p += 4) {
    raster.samples.insert(raster.samples.end(), &pixels.rgba[p], &pixels.rgba[p] + 3);
  }
  return {
      {"rle24", build_bmp(testkit::rle24_recipe(testkit::encode_rle24(picture), 23, 11)), pixels,
       "RLE24"},
      {"png", build_bmp(testkit::embedded_recipe(testkit::encode_png(raster), 5, 23, 11, 124)),
       pixels, "PNG"},
  };
}

TEST(HostOwnKinds, ConvertToEveryFormatAndInfoSaysWhatTheyAre) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    for (const char* out : {"out.png", "out.pam", "out.ppm"}) {
      SCOPED_TRACE(out);
      const Converted c = convert(k.bmp, out);
      ASSERT_EQ(c.run.exit_code, 0) << describe(c.run);
      EXPECT_EQ(c.image.width, k.want.width);
      EXPECT_EQ(c.image.rgba, k.want.rgba);
    }
    const Json j = info_of(k.bmp);
    EXPECT_EQ(j["compression_name"].text, k.compression_name);
    EXPECT_EQ(j["module_reads"]["as"].text, "rows the library decoded");
    EXPECT_EQ(j["dib_header"]["bit_count"].value, 24);
    EXPECT_TRUE(j["convertible"].flag);
    EXPECT_TRUE(j["pixel_data"]["complete"].flag);
  }
}

TEST(HostOwnKinds, CutShortTheyAreConvertedOnlyWithPartialAndAWarning) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const Bytes cut(k.bmp.begin(), k.bmp.end() - static_cast<long>((k.bmp.size() - 200) / 2));
    const Converted refused = convert(cut, "out.png");
    EXPECT_EQ(refused.run.exit_code, 1) << describe(refused.run);
    EXPECT_NE(refused.run.err.find("truncated: "), std::string::npos) << refused.run.err;
    EXPECT_NE(refused.run.err.find("--partial converts it anyway"), std::string::npos)
        << refused.run.err;
    const Converted partial = convert(cut, "out.pam", {"--partial"});
    ASSERT_EQ(partial.run.exit_code, 0) << describe(partial.run);
    EXPECT_NE(partial.run.err.find("the missing rows show black"), std::string::npos)
        << partial.run.err;
    ASSERT_EQ(partial.image.rgba.size(), k.want.rgba.size());
    const Json info = info_of(cut);
    EXPECT_FALSE(info["pixel_data"]["complete"].flag);
    EXPECT_EQ(info["refusal"].text, "truncated (--partial converts it anyway)");
    ScratchDir dir;
    ASSERT_TRUE(write_bytes(dir.file("in.bmp"), cut));
    const RunResult check = run_qxhost({"check", dir.file("in.bmp"), "--json"});
    EXPECT_EQ(check.exit_code, 1) << describe(check);
    EXPECT_NE(check.out.find("\"verdict\":\"damaged\""), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("\"missing_rows\":0"), std::string::npos) << check.out;
  }
}

TEST(HostOwnKinds, SkippedRle24PixelsAreSaidAndShownTransparent) {
  // 3 x 2: a run of one, a delta up a row, one pixel, the end.
  const Bytes stream = {1, 10, 20, 30, 0, 2, 1, 1, 1, 40, 50, 60, 0, 1};
  const Bytes bmp = build_bmp(testkit::rle24_recipe(stream, 3, 2));
  const Json j = info_of(bmp);
  EXPECT_EQ(j["skipped_pixels"].value, 4);
  EXPECT_EQ(j["skipped_shown_as"].text, "transparent in PNG and PAM, black in PPM");
  const Converted png = convert(bmp, "out.png");
  ASSERT_EQ(png.run.exit_code, 0) << describe(png.run);
  const uint8_t want[] = {0,  0,  0,  0,   0, 0, 0, 0, 60, 50, 40, 255,
                          30, 20, 10, 255, 0, 0, 0, 0, 0,  0,  0,  0};
  EXPECT_EQ(png.image.rgba, Bytes(want, want + sizeof want));
}

TEST(HostOwnKinds, AnEmbeddedImageOfAnotherSizeIsRefusedWithTheReason) {
  const testkit::Raster raster = testkit::make_raster(4, 4, 3, 2);
  const Bytes bmp = build_bmp(testkit::embedded_recipe(testkit::encode_png(raster), 5, 4, 5));
  const Converted c = convert(bmp, "out.png");
  EXPECT_EQ(c.run.exit_code, 2) << describe(c.run);
  EXPECT_NE(c.run.err.find("the embedded PNG image is 4 x 4 pixels, but the bitmap's header says "
                           "4 x 5"),
            std::string::npos)
      << c.run.err;
}

TEST(HostOwnKinds, MaxPixelsHoldsAnEmbeddedImage) {
  const testkit::Raster raster = testkit::make_raster(20, 10, 3, 2);
  const Bytes bmp = build_bmp(testkit::embedded_recipe(testkit::encode_jpeg(raster), 4, 20, 10));
  const Converted over = convert(bmp, "out.png", {"--max-pixels", "199"});
  EXPECT_EQ(over.run.exit_code, 2) << describe(over.run);
  EXPECT_NE(over.run.err.find("more than the 199 that --max-pixels allows"), std::string::npos)
      << over.run.err;
  EXPECT_EQ(convert(bmp, "out.png", {"--max-pixels", "200"}).run.exit_code, 0);
}

}  // namespace
}  // namespace qx::hosttest
