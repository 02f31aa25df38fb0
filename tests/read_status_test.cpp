// Every status read.h names, each where it is documented to come, with
// its sentence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "tests/host_support.h"
#include "tests/read_c_calls.h"
#include "tests/read_support.h"

namespace qx::readtest {
namespace {

using testkit::BmpRecipe;
using testkit::build_bmp;
using testkit::TempPath;

Bytes png_bytes() {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
          0,    0,   0,   1,   0,    0,    0,    1,    8, 2, 0, 0,  0,   0,   0,   0};
}

// A small 8-bit bitmap, changed by `edit` before it is built.
template <typename Edit>
Bytes pal8_with(Edit edit) {
  BmpRecipe r;
  r.width = 4;
  r.height = 2;
  r.bit_count = 8;
  r.palette = testkit::make_palette(256, 4);
  r.pixels.assign(8, 1);
  edit(r);
  return build_bmp(r);
}

// ---- Opens that fail --------------------------------------------------------

struct OpenCase {
  const char* what;
  Bytes bytes;
  qxr_status status;
  uint64_t max_pixels = 0;
  const char* module_path = nullptr;
};

std::vector<OpenCase> failing_opens() {
  return {
      {"a PNG", png_bytes(), QXR_NOT_BITMAP},
      {"no bytes at all", {}, QXR_NOT_BITMAP},
      {"a signature of BA", pal8_with([](BmpRecipe& r) { r.signature[1] = 'A'; }), QXR_NOT_BITMAP},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, QXR_NOT_BITMAP},
      {"a bit count of 7", pal8_with([](BmpRecipe& r) { r.bit_count = 7; }), QXR_REFUSED},
      {"a bit count of 64 with a 108-byte header", pal8_with([](BmpRecipe& r) {
         r.bit_count = 64;
         r.header_size = 108;
       }),
       QXR_REFUSED},
      {"RLE8 of 4 bits", pal8_with([](BmpRecipe& r) {
         r.bit_count = 4;
         r.compression = kBiRle8;
       }),
       QXR_REFUSED},
      {"top-down RLE8", pal8_with([](BmpRecipe& r) {
         r.height = -2;
         r.compression = kBiRle8;
         r.pixels = {4, 1, 0, 0, 4, 1, 0, 1};
       }),
       QXR_REFUSED},
      {"an info header of 100 bytes", pal8_with([](BmpRecipe& r) { r.header_size = 100; }),
       QXR_REFUSED},
      {"a width of 0", pal8_with([](BmpRecipe& r) { r.width = 0; }), QXR_REFUSED},
      {"JPEG data", pal8_with([](BmpRecipe& r) {
         r.bit_count = 24;
         r.compression = kBiJpeg;
       }),
       QXR_REFUSED},
      {"a mask that is not one run of bits", pal8_with([](BmpRecipe& r) {
         r.bit_count = 16;
         r.palette.clear();
         r.compression = kBiBitFields;
         r.masks = testkit::le32({0xf00f, 0x0ff0, 0});
         r.pixels.assign(16, 0);
       }),
       QXR_REFUSED},
      {"masks that share bits", pal8_with([](BmpRecipe& r) {
         r.bit_count = 16;
         r.palette.clear();
         r.compression = kBiBitFields;
         r.masks = testkit::le32({0x7C00, 0x03E0, 0x03FF});
         r.pixels.assign(16, 0);
       }),
       QXR_REFUSED},
      {"a run-length picture over max_pixels", rle8_deltas().bmp, QXR_TOO_LARGE, 23},
      {"a truncated picture over max_pixels",
       cut(pal8(100, 100, false, 1).bmp, 14 + 40 + 1024 + 200), QXR_TOO_LARGE, 5000},
      {"a missing reader module", pal8(3, 3, false, 1).bmp, QXR_MODULE_ERROR, 0,
       "/nonexistent/libqx2bmp.so"},
  };
}

TEST(Statuses, OpensThatFailSayWhyAndLeaveNoDecoder) {
  for (const OpenCase& c : failing_opens()) {
    SCOPED_TRACE(c.what);
    qxr_options o = sized_options();
    o.max_pixels = c.max_pixels;
    o.module_path = c.module_path;
    qxr_decoder* d = reinterpret_cast<qxr_decoder*>(&o);
    EXPECT_EQ(qxr_open_memory(c.bytes.data(), c.bytes.size(), &o, &d), c.status)
        << qxr_message(nullptr);
    EXPECT_EQ(d, nullptr);
    const std::string message = qxr_message(nullptr);
    EXPECT_NE(message, "");
    EXPECT_EQ(message.find("--"), std::string::npos) << "no option names: " << message;

    TempPath file("status");
    ASSERT_TRUE(testkit::write_file(file.path, c.bytes));
    d = reinterpret_cast<qxr_decoder*>(&o);
    EXPECT_EQ(qxr_open_path(file.path.c_str(), &o, &d), c.status) << qxr_message(nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(std::string(qxr_message(nullptr)), "");
  }
}

TEST(Statuses, AMissingModuleIsNamed) {
  const Bytes bmp = pal8(3, 3, false, 1).bmp;
  qxr_options o = sized_options();
  o.module_path = "/nonexistent/libqx2bmp.so";
  qxr_decoder* d = nullptr;
  ASSERT_EQ(qxr_open_memory(bmp.data(), bmp.size(), &o, &d), QXR_MODULE_ERROR);
  EXPECT_NE(std::string(qxr_message(nullptr)).find("/nonexistent/libqx2bmp.so"), std::string::npos)
      << qxr_message(nullptr);

  qxr_module m{};
  m.size = sizeof m;
  EXPECT_EQ(qxr_probe_module("/nonexistent/libqx2bmp.so", &m), QXR_MODULE_ERROR);
  EXPECT_NE(std::string(qxr_message(nullptr)), "");
}

TEST(Statuses, AFileThatIsNoModule) {
  TempPath file("not-a-module.so");
  ASSERT_TRUE(testkit::write_file(file.path, {'n', 'o', 't', ' ', 'E', 'L', 'F'}));
  const Bytes bmp = pal8(3, 3, false, 1).bmp;
  qxr_options o = sized_options();
  o.module_path = file.path.c_str();
  qxr_decoder* d = nullptr;
  EXPECT_EQ(qxr_open_memory(bmp.data(), bmp.size(), &o, &d), QXR_MODULE_ERROR);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(std::string(qxr_message(nullptr)), "");
}

TEST(Statuses, TheDefaultModuleProbes) {
  qxr_module m{};
  m.size = sizeof m;
  ASSERT_EQ(qxr_probe_module(nullptr, &m), QXR_OK) << qxr_message(nullptr);
  EXPECT_NE(std::string(m.path), "");
  EXPECT_NE(std::string(m.version), "");
  EXPECT_NE(std::string(m.file_types), "");
  EXPECT_STREQ(qxr_version(), "1.0.0");
}

TEST(Statuses, InputsThatCannotBeRead) {
  qxr_decoder* d = nullptr;
  EXPECT_EQ(qxr_open_path("/nonexistent/picture.bmp", nullptr, &d), QXR_IO_ERROR);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(std::string(qxr_message(nullptr)), "");

  testkit::ScratchDir dir;
  EXPECT_EQ(qxr_open_path(dir.path.c_str(), nullptr, &d), QXR_IO_ERROR) << qxr_message(nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(std::string(qxr_message(nullptr)), "");

  const int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(qxr_open_fd(folder, nullptr, &d), QXR_IO_ERROR) << qxr_message(nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(::close(folder), 0) << "the descriptor stays the caller's";

  EXPECT_EQ(qxr_open_fd(-1, nullptr, &d), QXR_IO_ERROR) << qxr_message(nullptr);
  EXPECT_EQ(d, nullptr);
}

// "The input must be a regular file": a pipe is not one. read.h does not
// say which status that is; QXR_IO_ERROR ("cannot be opened or read") is
// the one that fits.
TEST(Statuses, APipeIsNoRegularFile) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const Bytes bmp = pal8(3, 3, false, 1).bmp;
  ASSERT_EQ(::write(ends[1], bmp.data(), bmp.size()), ssize_t(bmp.size()));
  ::close(ends[1]);
  qxr_decoder* d = nullptr;
  EXPECT_EQ(qxr_open_fd(ends[0], nullptr, &d), QXR_IO_ERROR) << qxr_message(nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(std::string(qxr_message(nullptr)), "");
  qxr_close(d);
  ::close(ends[0]);
}

// qxr_message(NULL) is this thread's: another thread's failure leaves it.
TEST(Statuses, TheOpenMessageIsEachThreadsOwn) {
  qxr_decoder* d = nullptr;
  ASSERT_EQ(qxr_open_path("/nonexistent/picture.bmp", nullptr, &d), QXR_IO_ERROR);
  const std::string mine = qxr_message(nullptr);
  std::string theirs;
  std::thread other([&] {
    const Bytes png = png_bytes();
    qxr_decoder* e = nullptr;
    EXPECT_EQ(qxr_open_memory(png.data(), png.size(), nullptr, &e), QXR_NOT_BITMAP);
    theirs = qxr_message(nullptr);
  });
  other.join();
  EXPECT_NE(theirs, "");
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(std::string(qxr_message(nullptr)), mine);
}

// Past the module's 16-bit row count a run-length picture is still held
// whole: read.h promises "pictures past the module's 16-bit limits"; it
// decodes, or is refused with a sentence.
TEST(Statuses, ARunLengthPictureOfMoreThan65535Rows) {
  const testkit::Picture rows(70000, std::vector<uint32_t>{1, 2, 3});
  BmpRecipe r;
  r.width = 3;
  r.height = 70000;
  r.compression = kBiRle8;
  r.palette = testkit::make_palette(256, 4);
  r.pixels = testkit::encode_rle8(rows);
  const Decoded d = decode_memory(build_bmp(r), {QXR_FORMAT_INDEX8, 1000});
  if (d.open != QXR_OK) {
    EXPECT_EQ(d.open, QXR_REFUSED);
    EXPECT_NE(d.message, "");
    return;
  }
  ASSERT_TRUE(d.ok()) << d.message;
  for (size_t y = 0; y < 70000; ++y) {
    ASSERT_EQ(d.pixels[3 * y + 2], 3) << "row " << y;
  }
}

// "Nothing is printed": not a byte on standard output or standard error,
// whatever the calls and the files.
TEST(Statuses, NothingIsPrinted) {
  testkit::TempPath capture("printed");
  const int into = ::open(capture.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(into, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const int out = ::dup(1), err = ::dup(2);
  ::dup2(into, 1);
  ::dup2(into, 2);
  std::vector<qxr_status> answers;
  for (const OpenCase& c : failing_opens()) {
    qxr_options o = sized_options();
    o.max_pixels = c.max_pixels;
    o.module_path = c.module_path;
    answers.push_back(decode_memory(c.bytes, {}, &o).open);
  }
  for (const Bytes& bmp : {cut(rle8_deltas().bmp, 70), cut(pal8(9, 9, false, 1).bmp, 1100)}) {
    answers.push_back(decode_memory(bmp, {QXR_FORMAT_RGBA8, 2}).last);
  }
  answers.push_back(qxr_start(nullptr, QXR_FORMAT_RGBA8, 0));
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  ::close(into);
  EXPECT_EQ(answers.size(), failing_opens().size() + 3);
  const Bytes printed = hosttest::read_bytes(capture.path);
  EXPECT_EQ(std::string(printed.begin(), printed.end()), "");
}

// The module's debugger output goes to the sink named, and nowhere once
// none is.
TEST(Statuses, TheModulesDebuggerOutput) {
  std::vector<std::string> texts;
  qxr_set_debug_output(
      [](void* context, const char* text) {
        static_cast<std::vector<std::string>*>(context)->push_back(text);
      },
      &texts);
  for (const OpenCase& c : failing_opens()) decode_memory(c.bytes);
  decode_memory(cut(rle8_deltas().bmp, 70));
  qxr_set_debug_output(nullptr, nullptr);
  const size_t heard = texts.size();
  for (const OpenCase& c : failing_opens()) decode_memory(c.bytes);
  EXPECT_EQ(texts.size(), heard);
  for (const std::string& t : texts) EXPECT_NE(t, "");
}

// ---- Damage -----------------------------------------------------------------

TEST(Damaged, ATruncatedBitmapDeliversEveryRowWithTheFill) {
  // 4 x 4, 8 bits: rows of 4 bytes. The file holds the bottom row and half
  // the next.
  const Sample s = pal8(4, 4, false, 3);
  const Bytes bmp = cut(s.bmp, s.bmp.size() - 10);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(bmp.data(), bmp.size(), nullptr, &raw), QXR_OK) << qxr_message(nullptr);
  DecoderPtr d(raw);
  const qxr_info info = info_of(d.get());
  EXPECT_EQ(info.status, QXR_DAMAGED);
  EXPECT_NE(std::string(info.reason), "");
  EXPECT_NE(std::string(info.damage), "");
  EXPECT_EQ(info.width, 4u);
  EXPECT_EQ(info.height, 4u);
  EXPECT_EQ(info.complete, 0);
  EXPECT_EQ(info.rows_complete, 1u);
  EXPECT_EQ(info.missing_rows, 3u);
  EXPECT_EQ(info.missing_pixels, 10u);

  ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
  std::vector<uint8_t> got;
  for (uint32_t y = 0; y < 4; ++y) {
    uint8_t row[16];
    uint32_t n = 0;
    const qxr_status status = qxr_read_rows(d.get(), row, sizeof row, 1, &n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(status, y == 3 ? QXR_DAMAGED : QXR_OK) << "row " << y;
    got.insert(got.end(), row, row + 16);
  }
  EXPECT_NE(std::string(qxr_message(d.get())), "");
  // Rows 0 and 1 from the top are missing, and the last two pixels of row
  // 2: the default fill, 0, 0, 0, 0.
  Bytes want = s.rgba;
  std::fill(want.begin(), want.begin() + 2 * 16, 0);
  std::fill(want.begin() + 2 * 16 + 8, want.begin() + 3 * 16, 0);
  EXPECT_EQ(got, std::vector<uint8_t>(want.begin(), want.end()));
  uint32_t n = 9;
  EXPECT_EQ(qxr_read_rows(d.get(), got.data(), 16, 1, &n), QXR_DAMAGED);
  EXPECT_EQ(n, 0u);
}

TEST(Damaged, TheFillIsTheCallersChoice) {
  const Sample s = pal8(4, 4, false, 3);
  const Bytes bmp = cut(s.bmp, s.bmp.size() - 10);
  const uint8_t fill[4] = {200, 100, 50, 255};
  const Decoded r = decode_memory(bmp, {QXR_FORMAT_RGBA8, 3, 0, fill, 0});
  ASSERT_EQ(r.rows, 4u);
  EXPECT_EQ(r.last, QXR_DAMAGED);
  // Pixels 0 to 7 (the top two rows) and 10, 11 are missing.
  Bytes want = s.rgba;
  for (const size_t p : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11}) {
    std::copy(fill, fill + 4, want.begin() + long(4 * p));
  }
  EXPECT_EQ(r.pixels, std::vector<uint8_t>(want.begin(), want.end()));
}

// "What missing pixels become, before the first row is read": once rows
// have come, a new fill would make one picture of two fills. read.h does
// not say what the call then answers; a call out of order is QXR_BAD_CALL.
TEST(Damaged, TheFillIsChosenBeforeTheFirstRow) {
  const Sample s = pal8(4, 4, false, 3);
  const Bytes bmp = cut(s.bmp, s.bmp.size() - 10);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(bmp.data(), bmp.size(), nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
  uint8_t rows[64];
  uint32_t n = 0;
  ASSERT_EQ(qxr_read_rows(d.get(), rows, 16, 1, &n), QXR_OK);
  const uint8_t fill[4] = {1, 2, 3, 4};
  EXPECT_EQ(qxr_set_fill(d.get(), fill, 0), QXR_BAD_CALL)
      << "a fill set after the first row is taken";
  ASSERT_EQ(qxr_read_rows(d.get(), rows + 16, 16, 3, &n), QXR_DAMAGED);
  EXPECT_EQ(rows[16], rows[0]) << "the missing rows of one picture in two fills";
}

// A run-length stream cut short: the rows it reaches, the rest the fill;
// the pixels its deltas skip stay transparent.
TEST(Damaged, ARunLengthStreamCutShort) {
  const Sample s = rle8_deltas();
  // The stream's first 10 bytes reach the end of row 1.
  const Bytes bmp = cut(s.bmp, s.bmp.size() - 14);
  const uint8_t fill[4] = {9, 8, 7, 6};
  const Decoded r = decode_memory(bmp, {QXR_FORMAT_RGBA8, 1, 0, fill, 0});
  ASSERT_EQ(r.open, QXR_OK) << r.message;
  EXPECT_EQ(r.info.status, QXR_DAMAGED);
  EXPECT_NE(r.reason, "");
  EXPECT_EQ(r.info.rows_complete, 2u) << "rows whole, from the bottom";
  EXPECT_EQ(r.info.missing_rows, 2u);
  EXPECT_EQ(r.info.missing_pixels, 12u);
  ASSERT_EQ(r.rows, 4u);
  EXPECT_EQ(r.last, QXR_DAMAGED);
  Bytes want = s.rgba;
  for (size_t p = 0; p < 12; ++p) std::copy(fill, fill + 4, want.begin() + long(4 * p));
  EXPECT_EQ(picture_difference(r.pixels, want, 6), "");
  for (size_t p = 0; p < 12; ++p) EXPECT_EQ(r.pixels[4 * p + 3], 6) << "missing pixel " << p;
}

// Every cut of a bitmap, from no byte to all but one: a truncated bitmap
// opens with QXR_OK, says QXR_DAMAGED and delivers every row, or (no
// picture to deliver) the open says why; the module, which is whole,
// never failed.
// "1-4, 7" for lengths 1, 2, 3, 4 and 7.
std::string ranges(const std::vector<size_t>& lengths) {
  std::string out;
  for (size_t k = 0; k < lengths.size();) {
    size_t last = k;
    while (last + 1 < lengths.size() && lengths[last + 1] == lengths[last] + 1) ++last;
    if (!out.empty()) out += ", ";
    out += std::to_string(lengths[k]);
    if (last > k) out += "-" + std::to_string(lengths[last]);
    k = last + 1;
  }
  return out;
}

TEST(Damaged, EveryCutOfABitmap) {
  for (const Sample& s : {pal8(6, 4, false, 1), rle8_deltas(), v5_1010102(), os2v2_pal8()}) {
    // What breaks the contract, and at which lengths.
    std::map<std::string, std::vector<size_t>> faults;
    for (size_t length = 0; length < s.bmp.size(); ++length) {
      SCOPED_TRACE(s.name + ", the first " + std::to_string(length) + " bytes");
      const Decoded r = decode_memory(cut(s.bmp, length), {QXR_FORMAT_RGBA8, 3});
      if (r.open != QXR_OK) {
        if (r.open != QXR_NOT_BITMAP && r.open != QXR_DAMAGED && r.open != QXR_REFUSED) {
          faults["the open answers " + std::string(status_name(r.open)) + " (" + r.message + ")"]
              .push_back(length);
        }
        EXPECT_NE(r.message, "");
        continue;
      }
      EXPECT_EQ(r.info.status, QXR_DAMAGED);
      if (r.start != QXR_OK) {
        faults["the open answers QXR_OK, then qxr_start " + std::string(status_name(r.start)) +
               ", and no row can be read"]
            .push_back(length);
        continue;
      }
      EXPECT_GT(r.info.height, 0u);
      EXPECT_EQ(r.rows, r.info.height);
      EXPECT_EQ(r.last, QXR_DAMAGED);
    }
    for (const auto& [fault, lengths] : faults) {
      ADD_FAILURE() << s.name << " cut to " << ranges(lengths) << " bytes: " << fault;
    }
  }
}

// Read whole, a damaged picture still answers QXR_DAMAGED on the read that
// completes it.
TEST(Damaged, OneReadOfEveryRow) {
  const Sample s = rgb24(5, 6, true, 4);
  const Bytes bmp = cut(s.bmp, s.bmp.size() - 20);
  const Decoded r = decode_memory(bmp, {QXR_FORMAT_RGB8});
  ASSERT_EQ(r.rows, 6u);
  EXPECT_EQ(r.last, QXR_DAMAGED);
  EXPECT_NE(r.message, "");
  // Top-down: the rows the file holds are the top ones.
  EXPECT_EQ(r.info.rows_complete, 4u);
  for (size_t p = 0; p < 20; ++p) {
    ASSERT_EQ(std::memcmp(&r.pixels[3 * p], &s.rgba[4 * p], 3), 0) << "pixel " << p;
  }
}

// ---- Limits -----------------------------------------------------------------

TEST(TooLarge, OnlyWhatIsHeldWholeCounts) {
  // An uncompressed picture streams: max_pixels does not bind it.
  const Sample flat = pal8(40, 30, false, 5);
  qxr_options o = sized_options();
  o.max_pixels = 10;
  const Decoded streamed = decode_memory(flat.bmp, {}, &o);
  EXPECT_TRUE(streamed.ok()) << streamed.message;
  EXPECT_EQ(picture_difference(streamed.pixels, flat.rgba, 40), "");

  // A run-length picture is held whole: exactly its pixels are allowed.
  const Sample rle = rle8_deltas();
  o.max_pixels = 24;
  const Decoded held = decode_memory(rle.bmp, {}, &o);
  EXPECT_TRUE(held.ok()) << held.message;
  o.max_pixels = 23;
  const Decoded over = decode_memory(rle.bmp, {}, &o);
  EXPECT_EQ(over.open, QXR_TOO_LARGE);
  EXPECT_NE(over.message, "");
}

TEST(TooLarge, ATruncatedPictureWhoseMissingRowsAreMade) {
  const Bytes bmp = cut(pal8(100, 100, false, 1).bmp, 14 + 40 + 1024 + 200);
  qxr_options o = sized_options();
  o.max_pixels = 5000;
  o.flags = QXR_OPEN_DESCRIBE;
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(bmp.data(), bmp.size(), &o, &raw), QXR_OK);
  DecoderPtr d(raw);
  const qxr_info i = info_of(d.get());
  EXPECT_EQ(i.status, QXR_TOO_LARGE);
  EXPECT_EQ(i.limit, QXR_LIMIT_CLAIMED_PIXELS);
  EXPECT_EQ(i.limit_needed, 10000u);
  EXPECT_EQ(i.limit_allowed, 5000u);
  EXPECT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_TOO_LARGE);
}

// ---- Cancelling -------------------------------------------------------------

int refuse(void*, uint64_t, uint64_t) { return 0; }

TEST(Cancelled, AReportAnsweringZeroStopsTheRead) {
  for (const Sample& s : {pal8(20, 30, false, 1), rle_with_holes(8, 20, 30, 2)}) {
    SCOPED_TRACE(s.name);
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
    DecoderPtr d(raw);
    qxr_set_progress(d.get(), refuse, nullptr);
    ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
    std::vector<uint8_t> pixels(20 * 4 * 30);
    uint32_t n = 99;
    EXPECT_EQ(qxr_read_rows(d.get(), pixels.data(), 80, 30, &n), QXR_CANCELLED);
    EXPECT_LT(n, 30u);
    EXPECT_NE(std::string(qxr_message(d.get())), "");
    // A failure ends the decoding: later reads answer it again.
    EXPECT_EQ(qxr_read_rows(d.get(), pixels.data(), 80, 30, &n), QXR_CANCELLED);
    EXPECT_EQ(n, 0u);
  }
}

// ---- Bad calls --------------------------------------------------------------

struct BadCall {
  const char* what;
  qxr_status (*call)(qxr_decoder* d);
};

uint8_t g_pixels[4096];

const BadCall kBadCalls[] = {
    {"a read before qxr_start",
     [](qxr_decoder* d) {
       uint32_t n = 0;
       return qxr_read_rows(d, g_pixels, 64, 1, &n);
     }},
    {"a stride shorter than the row",
     [](qxr_decoder* d) {
       EXPECT_EQ(qxr_start(d, QXR_FORMAT_RGBA8, 0), QXR_OK);
       uint32_t n = 0;
       return qxr_read_rows(d, g_pixels, 4 * 4 - 1, 1, &n);
     }},
    {"no pixels to read into",
     [](qxr_decoder* d) {
       EXPECT_EQ(qxr_start(d, QXR_FORMAT_RGBA8, 0), QXR_OK);
       uint32_t n = 0;
       return qxr_read_rows(d, nullptr, 64, 1, &n);
     }},
    {"a second qxr_start",
     [](qxr_decoder* d) {
       EXPECT_EQ(qxr_start(d, QXR_FORMAT_RGBA8, 0), QXR_OK);
       return qxr_start(d, QXR_FORMAT_RGB8, 0);
     }},
    {"qxr_get_output before qxr_start",
     [](qxr_decoder* d) {
       qxr_output o{};
       o.size = sizeof o;
       return qxr_get_output(d, &o);
     }},
    {"qxr_get_info with a size of 0",
     [](qxr_decoder* d) {
       qxr_info i{};
       return qxr_get_info(d, &i);
     }},
    {"qxr_set_fill without a colour", [](qxr_decoder* d) { return qxr_set_fill(d, nullptr, 0); }},
};

TEST(BadCalls, OnADecoderEachSaysWhy) {
  const Sample s = pal8(4, 4, false, 1);
  for (const BadCall& c : kBadCalls) {
    SCOPED_TRACE(c.what);
    qxr_decoder* raw = nullptr;
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
    DecoderPtr d(raw);
    EXPECT_EQ(c.call(d.get()), QXR_BAD_CALL);
    // "Every call answers a status; a failure's sentence is qxr_message's."
    EXPECT_NE(std::string(qxr_message(d.get())), "") << "a failure without a sentence";
  }
}

// A C caller may pass any number as the format: the library must take it
// as a number it checks, not load it as a qxr_format it trusts
// (UndefinedBehaviorSanitizer's enum check stops a sanitized build there).
TEST(BadCalls, AFormatThatIsNone) {
  const Sample s = pal8(4, 4, false, 1);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  for (const int format : {4, 99, -1}) {
    EXPECT_EQ(start_with_format_number(d.get(), format), QXR_BAD_CALL) << "format " << format;
    EXPECT_NE(std::string(qxr_message(d.get())), "");
  }
}

TEST(BadCalls, TheDecoderStillReadsAfterABadCall) {
  const Sample s = pal8(4, 4, false, 1);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  uint32_t n = 0;
  EXPECT_EQ(qxr_read_rows(d.get(), g_pixels, 64, 1, &n), QXR_BAD_CALL);
  ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
  EXPECT_EQ(qxr_read_rows(d.get(), g_pixels, 15, 1, &n), QXR_BAD_CALL);
  EXPECT_EQ(n, 0u);
  const Decoded r = [&] {
    Decoded out;
    out.pixels.resize(64);
    EXPECT_EQ(qxr_read_rows(d.get(), out.pixels.data(), 16, 4, &out.rows), QXR_OK);
    return out;
  }();
  EXPECT_EQ(r.rows, 4u);
  EXPECT_EQ(picture_difference(r.pixels, s.rgba, 4), "");
}

TEST(BadCalls, WithoutADecoder) {
  qxr_info info{};
  info.size = sizeof info;
  qxr_output output{};
  output.size = sizeof output;
  const uint8_t fill[4] = {};
  uint32_t n = 5;
  EXPECT_EQ(qxr_get_info(nullptr, &info), QXR_BAD_CALL);
  EXPECT_EQ(qxr_start(nullptr, QXR_FORMAT_RGBA8, 0), QXR_BAD_CALL);
  EXPECT_EQ(qxr_get_output(nullptr, &output), QXR_BAD_CALL);
  EXPECT_EQ(qxr_set_fill(nullptr, fill, 0), QXR_BAD_CALL);
  EXPECT_EQ(qxr_read_rows(nullptr, g_pixels, 64, 1, &n), QXR_BAD_CALL);
  EXPECT_EQ(n, 0u);
  qxr_set_progress(nullptr, refuse, nullptr);
  qxr_close(nullptr);
}

TEST(BadCalls, OpensGivenWhatTheyCannotTake) {
  const Bytes bmp = pal8(3, 3, false, 1).bmp;
  qxr_decoder* d = reinterpret_cast<qxr_decoder*>(&d);
  qxr_options unsized{};
  EXPECT_EQ(qxr_open_memory(bmp.data(), bmp.size(), &unsized, &d), QXR_BAD_CALL);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(std::string(qxr_message(nullptr)), "");

  EXPECT_EQ(qxr_open_memory(bmp.data(), bmp.size(), nullptr, nullptr), QXR_BAD_CALL);
  EXPECT_NE(std::string(qxr_message(nullptr)), "");
  EXPECT_EQ(qxr_open_memory(nullptr, 10, nullptr, &d), QXR_BAD_CALL);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(qxr_open_path(nullptr, nullptr, &d), QXR_BAD_CALL);
  EXPECT_EQ(d, nullptr);

  qxr_module m{};
  EXPECT_EQ(qxr_probe_module(nullptr, &m), QXR_BAD_CALL);
}

// An older caller's options end before band_rows: what lies past its size
// is not read, however it looks.
TEST(Options, ARecordSizedShorterIsReadNoFurther) {
  const Sample s = pal8(5, 4, false, 2);
  qxr_options o{};
  o.size = static_cast<uint32_t>(offsetof(qxr_options, band_rows));
  o.band_rows = 1;
  o.module_path = "/nonexistent/libqx2bmp.so";
  const Decoded r = decode_memory(s.bmp, {}, &o);
  ASSERT_TRUE(r.ok()) << status_name(r.open) << ": " << r.message;
  EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");

  o.size = 4;
  qxr_decoder* d = nullptr;
  EXPECT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &d), QXR_BAD_CALL);
  EXPECT_EQ(d, nullptr);
}

// ---- The signature ----------------------------------------------------------

TEST(Signature, IsBitmapReadsTheFirstTwoBytes) {
  struct Case {
    Bytes bytes;
    int is;
  };
  const Case cases[] = {{{'B', 'M'}, 1}, {{'B', 'M', 0, 0}, 1}, {{'B'}, 0},
                        {{}, 0},         {{'M', 'B'}, 0},       {png_bytes(), 0}};
  for (const Case& c : cases) EXPECT_EQ(qxr_is_bitmap(c.bytes.data(), c.bytes.size()), c.is);
  EXPECT_EQ(qxr_is_bitmap(nullptr, 2), 0);
}

}  // namespace
}  // namespace qx::readtest
