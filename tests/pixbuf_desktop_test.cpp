// The loader under the desktop's own programs, each finding it through the
// loaders cache that lists it alone: gdk-pixbuf-thumbnailer makes
// thumbnails of a V5 bit-field bitmap and of a run-length one with deltas,
// and a viewer (eog) shows a bitmap in a real window under Xvfb, as a
// screenshot of the screen tells. A test skips only where its program is
// not installed; a program that is there but fails fails the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/pixbuf_support.h"
#include "tests/read_fixtures.h"

namespace qx::pixbuftest {
namespace {

using testkit::BmpRecipe;
using testkit::Picture;
using testkit::ScratchDir;

struct Rgba {
  uint8_t r, g, b, a;
};

// A point of the picture, as fractions of its width and height from the
// top left, and what a thumbnail shows there.
struct Spot {
  double x, y;
  Rgba want;  // a == 0: transparent, whatever the colour
};

// ---- The pictures -------------------------------------------------------------

// 124-byte V5 header, 32 bits, BI_BITFIELDS with 10-10-10-2 masks, 160 x
// 120 in four flat quarters, one of them two-thirds opaque.
Bytes v5_quarters() {
  struct Pixel {
    uint32_t r, g, b, a;
  };
  const Pixel quarters[2][2] = {{{1023, 0, 0, 3}, {0, 1023, 0, 3}},
                                {{0, 0, 1023, 3}, {1023, 512, 100, 2}}};
  Picture bottom_up;
  for (int row = 0; row < 120; ++row) {
    auto& line = bottom_up.emplace_back();
    for (int x = 0; x < 160; ++x) {
      const Pixel& p = quarters[row < 60 ? 1 : 0][x < 80 ? 0 : 1];
      line.push_back(p.a << 30 | p.r << 20 | p.g << 10 | p.b);
    }
  }
  BmpRecipe r;
  r.header_size = 124;
  r.width = 160;
  r.height = 120;
  r.bit_count = 32;
  r.compression = readtest::kBiBitFields;
  // From byte 40: the masks, the colour space and its endpoints and
  // gammas, the intent, the profile's place and size, a reserved field.
  r.header_tail = testkit::le32({0x3ff00000,
                                 0x000ffc00,
                                 0x000003ff,
                                 0xc0000000,
                                 readtest::kCsSrgb,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 readtest::kIntentImages,
                                 0,
                                 0,
                                 0});
  r.pixels = testkit::pack_rows(bottom_up, 32);
  return testkit::build_bmp(r);
}
const Spot kV5Spots[] = {
    {0.25, 0.25, {255, 0, 0, 255}},
    {0.75, 0.25, {0, 255, 0, 255}},
    {0.25, 0.75, {0, 0, 255, 255}},
    {0.75, 0.75, {255, 128, 25, 170}},
};

// RLE8, 160 x 120, bottom-up: the lower half a run of index 1, a delta over
// 40 pixels and a run of index 2 on every row; then 30 rows of index 3;
// then an end of bitmap, which leaves the top 30 rows out.
Bytes rle8_with_deltas() {
  Bytes stream;
  for (int row = 0; row < 60; ++row) {
    stream.insert(stream.end(), {40, 1, 0x00, 0x02, 40, 0, 80, 2, 0x00, 0x00});
  }
  for (int row = 60; row < 90; ++row) stream.insert(stream.end(), {160, 3, 0x00, 0x00});
  stream.insert(stream.end(), {0x00, 0x01});
  BmpRecipe r;
  r.width = 160;
  r.height = 120;
  r.bit_count = 8;
  r.compression = readtest::kBiRle8;
  r.clr_used = 4;
  // Blue, green, red, a byte each: indices 1 to 3 are red, green and blue.
  r.palette = {0, 0, 0, 0, 30, 30, 200, 0, 30, 200, 30, 0, 200, 30, 30, 0};
  r.pixels = stream;
  return testkit::build_bmp(r);
}
const Spot kRleSpots[] = {
    {0.50, 0.12, {0, 0, 0, 0}},        // left out by the end of bitmap
    {0.50, 0.37, {30, 30, 200, 255}},  // index 3
    {0.12, 0.75, {200, 30, 30, 255}},  // index 1
    {0.37, 0.75, {0, 0, 0, 0}},        // skipped by the deltas
    {0.75, 0.75, {30, 200, 30, 255}},  // index 2
};

// ---- Thumbnails ----------------------------------------------------------------

struct ThumbnailCase {
  const char* name;
  Bytes (*make)();
  const Spot* spots;
  size_t spot_count;
};

const ThumbnailCase kThumbnails[] = {
    {"v5_bit_fields", v5_quarters, kV5Spots, std::size(kV5Spots)},
    {"rle8_with_deltas", rle8_with_deltas, kRleSpots, std::size(kRleSpots)},
};

void PrintTo(const ThumbnailCase& c, std::ostream* os) { *os << c.name; }

class Thumbnailer : public ::testing::TestWithParam<ThumbnailCase> {};

bool near(uint8_t got, uint8_t want) { return std::abs(int(got) - int(want)) <= 3; }

TEST_P(Thumbnailer, MakesAThumbnailThatShowsThePicture) {
  SKIP_WITHOUT_TOOL(THUMBNAILER_PATH, "gdk-pixbuf-thumbnailer");
  const ThumbnailCase& c = GetParam();
  const ScratchDir dir;
  const std::string in = dir.file("picture.bmp"), out = dir.file("thumbnail.png");
  ASSERT_TRUE(testkit::write_file(in, c.make()));
  const Ran ran = run_program({THUMBNAILER_PATH, "-s", "64", in, out}, loader_env());
  ASSERT_EQ(ran.status, 0) << ran.output;
  RgbaImage thumbnail;
  ASSERT_EQ(hosttest::read_png_rgba(hosttest::read_bytes(out), thumbnail), "") << ran.output;
  EXPECT_EQ(thumbnail.width, 64u) << "the longer side is the size asked for";
  EXPECT_EQ(thumbnail.height, 48u);
  for (size_t i = 0; i < c.spot_count; ++i) {
    const Spot& spot = c.spots[i];
    const auto x = uint32_t(spot.x * thumbnail.width), y = uint32_t(spot.y * thumbnail.height);
    const uint8_t* p = &thumbnail.rgba[(size_t{y} * thumbnail.width + x) * 4];
    const Rgba& w = spot.want;
    if (w.a == 0) {
      EXPECT_LE(p[3], 3) << "at " << x << ", " << y;
    } else {
      EXPECT_TRUE(near(p[0], w.r) && near(p[1], w.g) && near(p[2], w.b) && near(p[3], w.a))
          << "at " << x << ", " << y << ": " << +p[0] << "," << +p[1] << "," << +p[2] << ","
          << +p[3];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pixbuf, Thumbnailer, ::testing::ValuesIn(kThumbnails),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A viewer in a window ---------------------------------------------------------

constexpr uint32_t kViewWidth = 400, kViewHeight = 300;
constexpr Rgba kTop{200, 40, 120, 255}, kBottom{40, 200, 120, 255};

// 24 bits, bottom-up: the top half one flat colour, the bottom half another,
// so that a screenshot tells the picture from its upside-down.
Bytes two_halves() {
  Picture bottom_up;
  for (uint32_t row = 0; row < kViewHeight; ++row) {
    const Rgba& c = row < kViewHeight / 2 ? kBottom : kTop;
    bottom_up.emplace_back(kViewWidth, uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b);
  }
  BmpRecipe r;
  r.width = kViewWidth;
  r.height = kViewHeight;
  r.bit_count = 24;
  r.pixels = testkit::pack_rows(bottom_up, 24);
  return testkit::build_bmp(r);
}

// Where a colour shows on the screen.
struct Patch {
  size_t pixels = 0;
  uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
};

Patch find_colour(const hosttest::RgbImage& screen, const Rgba& c) {
  Patch patch;
  for (uint32_t y = 0; y < screen.height; ++y) {
    for (uint32_t x = 0; x < screen.width; ++x) {
      const uint8_t* p = &screen.rgb[(size_t{y} * screen.width + x) * 3];
      if (!near(p[0], c.r) || !near(p[1], c.g) || !near(p[2], c.b)) continue;
      ++patch.pixels;
      patch.left = std::min(patch.left, x);
      patch.right = std::max(patch.right, x);
      patch.top = std::min(patch.top, y);
      patch.bottom = std::max(patch.bottom, y);
    }
  }
  return patch;
}

std::string text_of(const std::string& path) {
  const Bytes bytes = hosttest::read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool close_to(uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= 2; }

// The X display Xvfb chose, which it writes to descriptor 3 once it takes
// clients; "" when it did not within `seconds`.
std::string display_of(int fd, int seconds) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return ":" + number;
    number += c;
  }
  return "";
}

TEST(Viewer, ShowsTheBitmapInAWindow) {
  SKIP_WITHOUT_TOOL(XVFB_PATH, "Xvfb");
  SKIP_WITHOUT_TOOL(EOG_PATH, "eog");
  SKIP_WITHOUT_TOOL(IMPORT_PATH, "ImageMagick's import");
  // A build whose loader leaves the sanitizers' runtime to the program
  // (clang's) has it preloaded, and a GTK viewer then hangs as it starts,
  // in glibc's gettext lock while its libraries start.
  const std::vector<std::string> env_for_loader = loader_env();
  for (const std::string& setting : env_for_loader) {
    if (setting.rfind("LD_PRELOAD=", 0) == 0) {
      GTEST_SKIP() << "a viewer does not start with the sanitizers' runtime preloaded";
    }
  }
  const ScratchDir dir;
  const std::string picture = dir.file("halves.bmp");
  ASSERT_TRUE(testkit::write_file(picture, two_halves()));

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  Program xvfb({XVFB_PATH, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
               {}, dir.file("xvfb.log"), ready[1]);
  ::close(ready[1]);
  ASSERT_TRUE(xvfb.started());
  const std::string display = display_of(ready[0], 60);
  ::close(ready[0]);
  ASSERT_NE(display, "") << "Xvfb did not start: " << text_of(dir.file("xvfb.log"));

  // The viewer keeps its settings, caches and sockets in the scratch folder.
  const std::string home = dir.file("home"), runtime = dir.file("run");
  ::mkdir(home.c_str(), 0700);
  ::mkdir(runtime.c_str(), 0700);
  std::vector<std::string> env = env_for_loader;
  env.insert(env.end(),
             {"DISPLAY=" + display, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
              "XDG_CACHE_HOME=" + home + "/cache", "XDG_DATA_HOME=" + home + "/data",
              "XDG_RUNTIME_DIR=" + runtime, "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1",
              "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/no-bus"});
  Program eog({EOG_PATH, "--new-instance", "--disable-gallery", picture}, env, dir.file("eog.log"));
  ASSERT_TRUE(eog.started());

  // Screenshots until the picture shows, the top colour above the bottom one,
  // each over most of its half.
  const size_t half = size_t{kViewWidth} * kViewHeight / 2;
  const std::string shot = dir.file("screen.ppm");
  std::string seen = "no screenshot";
  bool shown = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!shown && std::chrono::steady_clock::now() < deadline && eog.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Ran taken =
        run_program({IMPORT_PATH, "-display", display, "-window", "root", "-depth", "8", shot}, {});
    ASSERT_EQ(taken.status, 0) << taken.output;
    hosttest::RgbImage screen;
    ASSERT_EQ(hosttest::read_pnm(hosttest::read_bytes(shot), screen), "");
    const Patch top = find_colour(screen, kTop), bottom = find_colour(screen, kBottom);
    seen = std::to_string(top.pixels) + " pixels of the top colour, " +
           std::to_string(bottom.pixels) + " of the bottom one";
    shown = top.pixels > half * 3 / 4 && bottom.pixels > half * 3 / 4 && top.bottom < bottom.top &&
            close_to(top.left, bottom.left) && close_to(top.right, bottom.right);
  }
  EXPECT_TRUE(shown) << "the window never showed the picture: " << seen
                     << (eog.running() ? "" : "; eog ended") << "\neog said:\n"
                     << text_of(dir.file("eog.log"));
}

}  // namespace
}  // namespace qx::pixbuftest
