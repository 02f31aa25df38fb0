// The gdk-pixbuf loader as programs use it: the format it declares; the BMP
// Suite's pictures loaded whole and fed in pieces of every size; rows
// painted as their bytes arrive, a band at a time, in their own rows of the
// pixbuf; a damaged file's rows and its error at the end; errors in
// gdk-pixbuf's domain with the library's sentences; the size offered first.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gtest/gtest.h>
#include <qx2bmp/read.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "tests/pixbuf_support.h"
#include "tests/read_fixtures.h"

namespace qx::pixbuftest {
namespace {

using hosttest::AlphaRule;
using hosttest::suite_file;
using readtest::Sample;
using testkit::ScratchDir;

// A sample's picture as a pixbuf shows it: straight RGBA, top row first.
RgbaImage picture_of(const Sample& s) { return {s.width, s.height, s.rgba}; }

std::string error_text(const Loaded& l) { return l.error ? l.error->message : "no error"; }

// ---- The format ---------------------------------------------------------------

std::vector<std::string> strings(gchar** list) {
  std::vector<std::string> out(list, list + g_strv_length(list));
  g_strfreev(list);
  return out;
}

TEST(PixbufFormat, OursAloneAnswersForBitmaps) {
  GSList* formats = gdk_pixbuf_get_formats();
  GdkPixbufFormat* ours = nullptr;
  std::vector<std::string> others_for_bitmaps;
  for (GSList* f = formats; f != nullptr; f = f->next) {
    auto* format = static_cast<GdkPixbufFormat*>(f->data);
    gchar* name = gdk_pixbuf_format_get_name(format);
    const std::vector<std::string> types = strings(gdk_pixbuf_format_get_mime_types(format));
    if (std::string(name) == "qx2bmp") {
      ours = format;
    } else if (std::find(types.begin(), types.end(), "image/bmp") != types.end()) {
      others_for_bitmaps.emplace_back(name);
    }
    g_free(name);
  }
  g_slist_free(formats);
  ASSERT_NE(ours, nullptr) << "the loaders cache (GDK_PIXBUF_MODULE_FILE) lacks the loader";
  EXPECT_TRUE(others_for_bitmaps.empty()) << others_for_bitmaps.front();
  EXPECT_EQ(strings(gdk_pixbuf_format_get_mime_types(ours)),
            (std::vector<std::string>{"image/bmp", "image/x-bmp", "image/x-MS-bmp"}));
  EXPECT_EQ(strings(gdk_pixbuf_format_get_extensions(ours)),
            (std::vector<std::string>{"bmp", "dib", "rle"}));
  EXPECT_FALSE(gdk_pixbuf_format_is_writable(ours));
  EXPECT_EQ(ours->flags & GDK_PIXBUF_FORMAT_THREADSAFE, guint32{GDK_PIXBUF_FORMAT_THREADSAFE});
  gchar* description = gdk_pixbuf_format_get_description(ours);
  EXPECT_STRNE(description, "");
  g_free(description);

  // A loader that looks at the bytes picks it for a bitmap.
  const Sample s = readtest::pal8(5, 3, false, 1);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, s.bmp.data(), s.bmp.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  gchar* picked = gdk_pixbuf_format_get_name(gdk_pixbuf_loader_get_format(loader));
  EXPECT_STREQ(picked, "qx2bmp");
  g_free(picked);
  g_object_unref(loader);
}

// ---- The BMP Suite ----------------------------------------------------------------

using hosttest::suite_rows;
using hosttest::SuiteRow;

// The ways in: whole from the file, and fed in pieces (none: whole).
struct Way {
  const char* name;
  std::vector<size_t> chunks;
};
const Way kWays[] = {
    {"whole", {}},
    {"fed a byte at a time", {1}},
    {"fed 1000 bytes at a time", {1000}},
    {"fed in odd pieces", {3, 17, 331, 1021, 4093}},
};

class SuiteRenderings : public ::testing::TestWithParam<SuiteRow> {};

TEST_P(SuiteRenderings, ShowAnAcceptedRenderingWholeAndFed) {
  const SuiteRow& row = GetParam();
  SKIP_WITHOUT_CORPUS(row.file);
  const std::string path = suite_file(row.file);
  std::vector<RgbaImage> accepted;
  for (const std::string& name : row.renderings) {
    ASSERT_EQ(
        hosttest::read_png_rgba(hosttest::read_bytes(suite_file(name)), accepted.emplace_back()),
        "")
        << name;
  }
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    FeedPlan plan;
    plan.chunks = way.chunks;
    const Loaded l =
        way.chunks.empty() ? load_whole(path) : load_fed(hosttest::read_bytes(path), plan);
    ASSERT_FALSE(l.error) << error_text(l);
    ASSERT_TRUE(l.pixbuf);
    const RgbaImage got = rgba_of(l.pixbuf.get());
    std::string nearest;
    bool shown = false;
    for (size_t i = 0; i < accepted.size() && !shown; ++i) {
      const hosttest::RenderingMatch match =
          hosttest::match_rendering(got, accepted[i], AlphaRule::compared);
      shown = match.first.empty();
      nearest += "\n  " + row.renderings[i] + ": " + std::to_string(match.differing) +
                 " pixels differ, first " + match.first;
    }
    EXPECT_TRUE(shown) << row.file << " shows none of its accepted renderings:" << nearest;
  }
}

INSTANTIATE_TEST_SUITE_P(Suite, SuiteRenderings, ::testing::ValuesIn(suite_rows()),
                         [](const auto& info) {
                           return hosttest::suite_test_name(info.param.file);
                         });

// ---- Rows as they come ---------------------------------------------------------

Sample tall_rgb24() { return readtest::rgb24(600, 1300, false, 3); }
Sample wide_top_down_pal8() { return readtest::pal8(2100, 1100, true, 4); }
Sample large_rle8() { return readtest::rle_with_holes(8, 1500, 1400, 5); }
Sample small_rle4() { return readtest::rle_with_holes(4, 37, 23, 6); }

// Which way the bands go up the pixbuf.
enum class Order { up, down };

struct PaintCase {
  const char* name;
  Sample (*make)();
  Order order;
  size_t min_bands;  // a large picture is painted in several
};

const PaintCase kPaintCases[] = {
    // A bottom-up file paints from its bottom row, as its bytes are stored.
    {"bottom_up_rgb24", tall_rgb24, Order::up, 2},
    {"top_down_pal8", wide_top_down_pal8, Order::down, 2},
    // Run-length data comes whole at the end, read top row first.
    {"rle8_with_deltas", large_rle8, Order::down, 2},
    {"small_rle4_with_deltas", small_rle4, Order::down, 1},
};

void PrintTo(const PaintCase& c, std::ostream* os) { *os << c.name; }

class Painting : public ::testing::TestWithParam<PaintCase> {};

// Fed in one piece and in 64 KiB pieces: every row is reported once, the
// whole width, band after band in order, each band's rows the picture's
// when it is reported.
TEST_P(Painting, EveryRowIsReportedOnceInBandsAsItIsWritten) {
  const PaintCase& c = GetParam();
  const Sample s = c.make();
  const RgbaImage want = picture_of(s);
  for (const size_t chunk : {s.bmp.size(), size_t{64} << 10}) {
    SCOPED_TRACE("pieces of " + std::to_string(chunk));
    FeedPlan plan;
    plan.chunks = {chunk};
    plan.want = &want;
    const Loaded l = load_fed(s.bmp, plan);
    ASSERT_FALSE(l.error) << error_text(l);
    EXPECT_EQ(l.prepared, 1);
    EXPECT_EQ(l.wrong_area, "");
    EXPECT_GE(l.areas.size(), c.min_bands);
    int next = c.order == Order::up ? int(s.height) : 0;
    for (const Area& a : l.areas) {
      EXPECT_EQ(a.x, 0);
      EXPECT_EQ(a.width, int(s.width));
      ASSERT_GT(a.height, 0);
      EXPECT_EQ(c.order == Order::up ? a.y + a.height : a.y, next)
          << "a band that does not follow the last";
      next = c.order == Order::up ? a.y : a.y + a.height;
    }
    EXPECT_EQ(next, c.order == Order::up ? 0 : int(s.height)) << "rows never reported";
    ASSERT_TRUE(l.pixbuf);
    EXPECT_EQ(rows_difference(l.pixbuf.get(), want, 0, s.height), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Pixbuf, Painting, ::testing::ValuesIn(kPaintCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An uncompressed file paints each row as soon as its bytes came, long
// before its last bytes: after every write, the rows whose bytes are all
// there and no more.
TEST(PixbufRows, UncompressedRowsArePaintedAsTheirBytesArrive) {
  for (const bool top_down : {false, true}) {
    SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
    const Sample s = readtest::pal8(301, 400, top_down, 7);
    const size_t row_length = 304;
    const size_t pixels_at = s.bmp.size() - row_length * s.height;
    const RgbaImage want = picture_of(s);
    FeedPlan plan;
    plan.chunks = {4096};
    plan.want = &want;
    const Loaded l = load_fed(s.bmp, plan);
    ASSERT_FALSE(l.error) << error_text(l);
    EXPECT_EQ(l.wrong_area, "");
    ASSERT_EQ(l.rows_painted_after_write.size(), (s.bmp.size() + 4095) / 4096);
    for (size_t i = 0; i < l.rows_painted_after_write.size(); ++i) {
      const size_t fed = std::min(s.bmp.size(), (i + 1) * 4096);
      const size_t whole_rows = fed > pixels_at ? (fed - pixels_at) / row_length : 0;
      EXPECT_EQ(l.rows_painted_after_write[i], whole_rows) << "after " << fed << " bytes";
    }
  }
}

// ---- Damaged files --------------------------------------------------------------

struct DamagedCase {
  const char* name;
  Sample (*make)();
  size_t missing;     // bytes cut off the end
  int32_t rows_kept;  // picture rows that came whole: from the bottom (negative: from
                      // the top); 0 where the rows are not counted here
};

Sample pal8_bottom_up() { return readtest::pal8(16, 12, false, 2); }
Sample rgb24_top_down() { return readtest::rgb24(9, 10, true, 2); }
Sample rle8_small() { return readtest::rle_with_holes(8, 40, 30, 2); }

const DamagedCase kDamaged[] = {
    {"bottom_up_pal8", pal8_bottom_up, 16 * 5, 7},
    {"top_down_rgb24", rgb24_top_down, 28 * 4, -6},
    {"rle8", rle8_small, 200, 0},
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class Damaged : public ::testing::TestWithParam<DamagedCase> {};

// Fed, the pixbuf is handed over and filled: the rows that came, then
// transparent black (black without alpha); the close says why. Whole, the
// load fails with the same error.
TEST_P(Damaged, GivesItsRowsThenItsError) {
  const DamagedCase& c = GetParam();
  const Sample s = c.make();
  const Bytes cut = readtest::cut(s.bmp, s.bmp.size() - c.missing);
  for (const size_t chunk : {size_t{1}, size_t{1000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(chunk));
    FeedPlan plan;
    plan.chunks = {chunk};
    const Loaded l = load_fed(cut, plan);
    ASSERT_TRUE(l.error) << "a damaged file closes with an error";
    EXPECT_EQ(l.error->domain, GDK_PIXBUF_ERROR);
    EXPECT_EQ(l.error->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
    EXPECT_NE(std::string(l.error->message).find("truncated"), std::string::npos)
        << l.error->message;
    EXPECT_EQ(l.prepared, 1);
    ASSERT_TRUE(l.pixbuf);
    GdkPixbuf* got = l.pixbuf.get();
    ASSERT_EQ(gdk_pixbuf_get_width(got), int(s.width));
    ASSERT_EQ(gdk_pixbuf_get_height(got), int(s.height));
    uint32_t painted = 0;
    for (const Area& a : l.areas) painted += uint32_t(a.height);
    EXPECT_EQ(painted, s.height) << "every row is reported";
    if (c.rows_kept == 0) continue;
    const uint32_t kept = uint32_t(std::abs(c.rows_kept));
    const uint32_t first_kept = c.rows_kept > 0 ? s.height - kept : 0;
    EXPECT_EQ(rows_difference(got, picture_of(s), first_kept, kept), "");
    RgbaImage missing = picture_of(s);
    for (size_t i = 0; i < missing.rgba.size(); i += 4) {
      std::memcpy(&missing.rgba[i], "\0\0\0\xff", 4);  // black where there is no alpha
    }
    EXPECT_EQ(rows_difference(got, missing, c.rows_kept > 0 ? 0 : kept, s.height - kept), "");
  }
  const ScratchDir dir;
  const std::string path = dir.file("damaged.bmp");
  ASSERT_TRUE(testkit::write_file(path, cut));
  const Loaded whole = load_whole(path);
  EXPECT_FALSE(whole.pixbuf);
  ASSERT_TRUE(whole.error);
  EXPECT_EQ(whole.error->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
}

INSTANTIATE_TEST_SUITE_P(Pixbuf, Damaged, ::testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Errors ----------------------------------------------------------------

Bytes png_bytes() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H'}; }

Bytes with_recipe(void (*change)(testkit::BmpRecipe&)) {
  testkit::BmpRecipe r;
  r.width = 4;
  r.height = 2;
  r.bit_count = 24;
  r.pixels = Bytes(24, 0x40);
  change(r);
  return testkit::build_bmp(r);
}

Bytes jpeg_compressed() {
  return with_recipe([](testkit::BmpRecipe& r) { r.compression = readtest::kBiJpeg; });
}
// 64-bit pixels are read from a 40-byte header only.
Bytes sixty_four_bits_v5() {
  return with_recipe([](testkit::BmpRecipe& r) {
    r.bit_count = 64;
    r.header_size = 124;
  });
}
Bytes unknown_header() {
  return with_recipe([](testkit::BmpRecipe& r) { r.header_size = 100; });
}
Bytes zero_width() {
  return with_recipe([](testkit::BmpRecipe& r) { r.width = 0; });
}
// A run-length picture is held whole: 40000 x 40000 is more than allowed.
Bytes huge_rle8() {
  return with_recipe([](testkit::BmpRecipe& r) {
    r.width = r.height = 40000;
    r.bit_count = 8;
    r.compression = readtest::kBiRle8;
    r.palette = testkit::make_palette(2, 4);
    r.pixels = {0x00, 0x01};
  });
}
Bytes cut_in_headers() { return readtest::cut(readtest::pal8(4, 4, false, 1).bmp, 30); }

struct ErrorCase {
  const char* name;
  Bytes (*make)();
  GdkPixbufError code;
};

const ErrorCase kErrors[] = {
    {"not_a_bitmap", png_bytes, GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
    {"jpeg_compressed", jpeg_compressed, GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
    {"sixty_four_bits_v5", sixty_four_bits_v5, GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
    {"unknown_header_length", unknown_header, GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
    {"zero_width", zero_width, GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
    {"held_picture_too_large", huge_rle8, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY},
    {"cut_in_the_headers", cut_in_headers, GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
};

// The library's own sentence for the bytes, as it describes them.
std::string library_reason(const Bytes& bytes) {
  qxr_options options{};
  options.size = sizeof options;
  options.flags = QXR_OPEN_DESCRIBE;
  qxr_decoder* d = nullptr;
  if (qxr_open_memory(bytes.data(), bytes.size(), &options, &d) != QXR_OK) return "";
  qxr_info info{};
  info.size = sizeof info;
  qxr_get_info(d, &info);
  std::string reason = info.reason;
  qxr_close(d);
  return reason;
}

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class Errors : public ::testing::TestWithParam<ErrorCase> {};

// Fed and whole, no pixbuf, and an error of gdk-pixbuf's domain whose code
// says what kind of failure it is and whose message is the library's.
TEST_P(Errors, AreGdkPixbufErrorsWithTheLibrarysSentence) {
  const ErrorCase& c = GetParam();
  const Bytes bytes = c.make();
  const std::string reason = library_reason(bytes);
  ASSERT_NE(reason, "") << "the library reads these bytes";
  for (const size_t chunk : {size_t{1}, bytes.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(chunk));
    FeedPlan plan;
    plan.chunks = {chunk};
    const Loaded l = load_fed(bytes, plan);
    ASSERT_TRUE(l.error);
    EXPECT_EQ(l.error->domain, GDK_PIXBUF_ERROR);
    EXPECT_EQ(l.error->code, c.code) << l.error->message;
    // Fed a piece at a time, the library may tell sooner, from fewer bytes.
    const std::string message = l.error->message;
    if (chunk == bytes.size()) {
      EXPECT_EQ(message, reason);
    } else {
      EXPECT_EQ(message.substr(0, message.find(':')), reason.substr(0, reason.find(':')));
    }
    EXPECT_FALSE(l.pixbuf);
    EXPECT_EQ(l.prepared, 0);
  }
  if (bytes[0] != 'B') return;  // gdk-pixbuf itself tells what it cannot recognise
  const ScratchDir dir;
  ASSERT_TRUE(testkit::write_file(dir.file("bad.bmp"), bytes));
  const Loaded whole = load_whole(dir.file("bad.bmp"));
  EXPECT_FALSE(whole.pixbuf);
  ASSERT_TRUE(whole.error);
  EXPECT_EQ(whole.error->code, c.code);
  EXPECT_NE(std::string(whole.error->message).find(reason), std::string::npos)
      << whole.error->message;
}

INSTANTIATE_TEST_SUITE_P(Pixbuf, Errors, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The size ----------------------------------------------------------------

const std::pair<const char*, Sample (*)()> kSized[] = {{"pal8", pal8_bottom_up},
                                                       {"rle8", rle8_small},
                                                       {"v5", readtest::v5_1010102},
                                                       {"top_down", rgb24_top_down}};

// The size is offered before any pixbuf: answered 0, the load stops with
// an error and makes none (as gdk_pixbuf_get_file_info asks); the file's
// information tells the size.
TEST(PixbufSize, ASizeOfZeroStopsTheLoadWithoutAPixbuf) {
  const ScratchDir dir;
  for (const auto& [name, make] : kSized) {
    SCOPED_TRACE(name);
    const Sample s = make();
    std::vector<std::pair<int, int>> offered;
    FeedPlan plan;
    plan.chunks = {s.bmp.size()};
    plan.size = [&](GdkPixbufLoader* loader, int width, int height) {
      offered.emplace_back(width, height);
      gdk_pixbuf_loader_set_size(loader, 0, 0);
    };
    const Loaded l = load_fed(s.bmp, plan);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0], std::make_pair(int(s.width), int(s.height)));
    EXPECT_EQ(l.prepared, 0);
    EXPECT_FALSE(l.pixbuf);
    ASSERT_TRUE(l.error);
    EXPECT_EQ(l.error->domain, GDK_PIXBUF_ERROR);

    const std::string path = dir.file(std::string(name) + ".bmp");
    ASSERT_TRUE(testkit::write_file(path, s.bmp));
    int width = 0, height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    gchar* format_name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(format_name, "qx2bmp");
    g_free(format_name);
    EXPECT_EQ(width, int(s.width));
    EXPECT_EQ(height, int(s.height));
  }
}

}  // namespace
}  // namespace qx::pixbuftest
