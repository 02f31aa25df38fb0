// One bitmap on its road through the library: opened (headers read and
// checked, the module shown the picture), started (the format chosen),
// then read a band at a time. The C interface (api.cpp) keeps every
// exception and every bad call out of here.
#pragma once

#include <qx2bmp/read.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "read/checks.h"
#include "read/colour.h"
#include "read/facts.h"
#include "read/module.h"
#include "read/own_rows.h"
#include "read/pixels.h"
#include "read/presentation.h"
#include "read/rle_walk.h"
#include "read/source.h"

namespace qx::read {

struct OpenSettings {
  uint64_t offset = 0;
  uint64_t max_pixels = uint64_t{1} << 28;
  bool describe = false;
  bool scan_alpha_byte = false;  // look at the fourth byte of 32-bit BI_RGB pixels
  bool packed = false;           // an input without "BM" may be a packed DIB
  uint32_t band_rows = 0;
  std::string module_path;
};

// The texts and bytes that qxr_info points into.
struct InfoTexts {
  std::string reason;
  std::string damage;
  std::string profile_note;
  std::string repair;
  std::vector<std::string> notes;
  std::vector<const char*> note_pointers;
  std::vector<uint8_t> profile;
};

// How stored rows become the pixels delivered.
struct Delivery {
  qxr_format format = QXR_FORMAT_RGBA8;
  uint32_t bytes_per_pixel = 4;
  PixelFormat pixels;
  Palette palette{};       // as delivered: after the profile, where it applies
  ColourTransform colour;  // non-palette pixels, when the profile applies
  bool srgb = false;
  std::vector<uint8_t> profile;  // what the delivered colours are in, where not sRGB
  std::string note;
  uint8_t fill[4] = {0, 0, 0, 0};
  uint8_t fill_index = 0;
  bool stored_order = false;  // rows as the file stores them, not top row first
  bool alpha = false;         // the pixels carry alpha
};

// Where the rows stand: uncompressed pictures a band of a group of tiles
// at a time, run-length ones held whole.
struct Reading {
  uint32_t band = 1;      // rows the module reads at a time
  uint32_t next_row = 0;  // rows delivered so far, in the delivery's order
  bool asked = false;     // a read has asked for rows: the fill is chosen
  // Uncompressed: the group shown, and the band read of it: file rows
  // [band_first, band_first + band_rows), counted as the file stores them.
  uint32_t group = 0;
  uint32_t band_first = 0;
  uint32_t band_rows = 0;
  std::vector<std::vector<uint8_t>> bands;  // one a tile column
  std::vector<uint8_t> joined;              // a whole stored row from the columns
  // Run-length: every stored row, bottom row first.
  std::vector<uint8_t> picture;
  bool decoded = false;
  std::vector<uint16_t> aside;  // RGBA16: a row for callers' rows that are not aligned
};

struct Decoder {
  OpenSettings settings;
  Source in;
  // Fed bytes as they come (qxr_open_feed): the headers are looked at once
  // enough of them came, and rows are read only where their bytes came.
  bool fed = false;
  bool ended = false;    // the last bytes came
  bool examined = true;  // the headers are looked at: the info holds
  ModuleCopy* module = nullptr;
  BitmapFacts f;
  Verdict verdict;  // what reading it comes to
  bool decodable = false;
  bool walked = false;
  bool planned = false;  // how the module is shown it is decided
  bool shown = false;    // and the module holds the picture
  RleWalk rle;
  // Pixel data the library decoded itself: the module is shown those rows.
  bool owned = false;
  StoredRows own;
  Coverage coverage;
  Presentation p;
  std::vector<ShownImage> tiles;  // the group of tiles shown
  ShownImage whole;               // a run-length picture shown
  qxr_info info{};
  InfoTexts texts;

  bool started = false;
  Delivery out;
  Reading reading;
  qxr_status final = QXR_OK;  // a failure, or how the completed picture ended
  bool finished = false;      // `final` holds: no more rows come

  int (*report)(void*, uint64_t, uint64_t) = nullptr;
  void* report_context = nullptr;

  // The last failure's sentence; the calls that only look at a decoder
  // say theirs too.
  mutable std::string message;
  // kIdle, kBusy while a call runs on it, kClosing once qxr_close came
  // during that call: the call then stops and frees it.
  std::atomic<uint32_t> state{0};
};

inline constexpr uint32_t kIdle = 0;
inline constexpr uint32_t kBusy = 1;
inline constexpr uint32_t kClosing = 2;

// Reads the headers, checks them and shows the picture; `d.in` is open.
// Answers the verdict; with `describe`, a bitmap that is not decoded still
// answers QXR_OK and the verdict stands in the info.
qxr_status open_decoder(Decoder& d);
// A fed decoder: takes the next bytes, and looks at the headers once
// enough of them came.
qxr_status feed_decoder(Decoder& d, const void* bytes, size_t length, bool last);
// `format` as the caller gave it, which may be no format at all.
qxr_status start_decoder(Decoder& d, int64_t format, uint32_t flags);
qxr_status read_decoder_rows(Decoder& d, uint8_t* pixels, size_t stride, uint32_t rows,
                             uint32_t& rows_read);
// Everything the module and the platform hold for it.
void release_decoder(Decoder& d);

// Whether this thread is inside a decoder's progress report.
bool in_progress_report();

}  // namespace qx::read
