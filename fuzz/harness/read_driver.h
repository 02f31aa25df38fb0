// Drives libqxread's C interface (include/qx2bmp/read.h) from a fuzz input,
// as a program that reads bitmaps might, and checks what the header
// promises: every status one of the enum's; an open answers a decoder
// exactly when it answers QXR_OK; the texts of qxr_info and qxr_output are
// there and end; qxr_start answers the info's status where the picture is
// not decoded and QXR_BAD_CALL where the format does not fit; every
// qxr_read_rows delivers at most the rows asked, writes nothing outside
// those rows (guard bytes around the buffer, the slack of a stride longer
// than a row, the rows not delivered), and the rows delivered add up to
// info.height when the reads end in QXR_OK or QXR_DAMAGED, which must be
// the info's status; later reads deliver nothing and answer the same; the
// progress report sees at most the picture's height and cancels the read
// it answers 0 in; calls from inside the report answer QXR_BAD_CALL.
// Pictures without alpha come out opaque, and the same bytes read by a
// second decoder in RGBA8 (a "twin", read band for band beside the first,
// on the same copy of the module) give the same pixels in every format.
//
// The same driver runs under libFuzzer and in the tests that replay the
// committed corpus.
//
// An input is a file's bytes, then a program, then one byte holding the
// program's length (input.h). The program:
//
//   open     u8   bits 0-1 where the bitmap lies (ReadPlace), then for
//                 kPlaceAfterJunk, kPlacePastEnd and kPlaceFar a u8 amount;
//                 bit 2 QXR_OPEN_DESCRIBE; bits 3-5 max_pixels
//                 (MaxPixelsPick, kMaxTiny u8, kMaxSmall u16, kMaxRaw u32
//                 after); bits 6-7 the options record (OptionsForm)
//   band     u8   qxr_options.band_rows: 0 the library's choice, 1-239
//                 itself, 240-247 255, 256, 1000, 4095, 65535, 65536,
//                 70000, 2^32-1, 248-255 a u16 after
//   start    u8   bits 0-1 the format; StartFlags: QXR_START_SRGB, a fill
//                 (rgba and index after), a progress report (cancel_at and
//                 a ReportAction byte after), a twin, calls before
//                 qxr_start, a format that is none first
//   layout   u8   bits 0-2 a stride's slack past a row (0, 1, 2, 3, 4, 7,
//                 8, 64 bytes); bit 3 the buffer 1 byte off alignment;
//                 bits 4-5 the size the qxr_info record says (InfoForm);
//                 bit 6 QXR_OPEN_PACKED: the file may be a packed DIB
//   drain    u8   a row pick (below): once the operations are done the rest
//                 is read in bands of this many rows; 0 leaves it unread
//   ops...        one byte each: bits 0-2 the ReadOp, bits 3-7 its argument
//
// Row picks, 5 bits: 0-15 that many rows; 16 the height, 17 the height - 1,
// 18 the height + 1, 19 the rows left, 20 the rows left + 1, 21 64, 22 255,
// 23 256, 24 1000, 25 65535, 26 65536, 27 2^32-1, 28 a u8 after, 29 a u16
// after, 30 twice the rows left, 31 100. A pick past what the buffer budget
// holds asks for what it holds.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz/harness/input.h"

namespace qx::fuzz {

// Loads the module the driver names (the build's, testkit's module_path)
// and points the library's default at it, for options that name none.
// Called by the fuzz target before the first input, so that the module's
// coverage counters are there from the start; run_read_input calls it too.
void prepare_read_driver();

// Runs one input; answers "" when every check held, else what went wrong
// first.
std::string run_read_input(const uint8_t* data, size_t size);

enum ReadPlace : uint8_t {
  kPlaceAtZero = 0,
  kPlaceAfterJunk = 1,  // 1 + u8 bytes of junk before the file; the offset says so
  kPlacePastEnd = 2,    // offset = the input's size + u8
  kPlaceFar = 3,        // offset = 2^64 - 1 - u8
};
inline constexpr uint8_t kOpenDescribe = 1 << 2;
// In the layout byte: the input may be a packed DIB.
inline constexpr uint8_t kLayoutPacked = 1 << 6;

enum MaxPixelsPick : uint8_t {
  kMaxDefault = 0,  // 0: the library's 2^28
  kMaxTiny = 1,     // 1 + u8
  kMaxSmall = 2,    // 1 + u16
  kMax2p20 = 3,
  kMax2p24 = 4,
  kMax2p28 = 5,
  kMaxRaw = 6,  // a u32, at least 1
  kMax2p26 = 7,
};
inline constexpr uint8_t max_pixels_bits(MaxPixelsPick pick) {
  return static_cast<uint8_t>(pick << 3);
}

enum OptionsForm : uint8_t {
  kOptionsFull = 0,   // sizeof(qxr_options), the build's module named
  kOptionsNull = 1,   // no options: the library's default module
  kOptionsOld = 2,    // a record as old as its pinned part: no band_rows, no module_path
  kOptionsShort = 3,  // shorter than that: QXR_BAD_CALL
};
inline constexpr uint8_t options_bits(OptionsForm form) { return static_cast<uint8_t>(form << 6); }

enum StartFlags : uint8_t {
  kStartSrgb = 1 << 2,
  kStartFill = 1 << 3,        // rgba[4] and an index follow
  kStartProgress = 1 << 4,    // cancel_at (0: never) and a ReportAction byte follow
  kStartTwin = 1 << 5,        // a second decoder on the same bytes, in RGBA8
  kStartEarlyCalls = 1 << 6,  // qxr_read_rows and qxr_get_output before qxr_start
  kStartBadFormat = 1 << 7,   // qxr_start with a format that is none first
};

// What the report does at its cancel_at-th call (bits 0-1), and bit 2:
// at every call, try the calls the report may not make.
enum ReportAction : uint8_t {
  kReportCancel = 0,          // answer 0
  kReportCloseSelf = 1,       // qxr_close its own decoder, answer 1
  kReportCloseTwin = 2,       // qxr_close the twin, answer 1
  kReportCloseAndCancel = 3,  // qxr_close its own decoder, answer 0
  kReportReenter = 4,
};

enum InfoForm : uint8_t {
  kInfoFull = 0,
  kInfoPinned = 1,  // up to height only
  kInfoShort = 2,   // shorter than that: QXR_BAD_CALL
  kInfoLonger = 3,  // longer than the library's record
};

enum ReadOp : uint8_t {
  kOpRead = 0,      // arg: a row pick
  kOpReadRest = 1,  // arg: a row pick, repeated until no rows are left
  kOpClose = 2,     // qxr_close now, the twin with it; the program ends
  kOpQuery = 3,     // qxr_get_info, qxr_get_output, qxr_message, checked again
  kOpFill = 4,      // qxr_set_fill; arg bit 0: no rgba (QXR_BAD_CALL); rgba and index follow
  kOpRestart = 5,   // qxr_start again (QXR_BAD_CALL once started), arg: format and flags
  kOpBadRead = 6,   // arg % 3: no pixels, rows 0 with no pixels, a stride a byte short
  kOpProgress = 7,  // arg 0: no report; else cancel_at = arg, then a ReportAction byte
};
inline constexpr uint8_t op(ReadOp kind, uint8_t arg = 0) {
  return static_cast<uint8_t>(kind | arg << 3);
}

enum RowPick : uint8_t {
  kRowsHeight = 16,
  kRowsHeightLess1 = 17,
  kRowsHeightMore1 = 18,
  kRowsLeft = 19,
  kRowsLeftMore1 = 20,
  kRows64 = 21,
  kRows255 = 22,
  kRows256 = 23,
  kRows1000 = 24,
  kRows65535 = 25,
  kRows65536 = 26,
  kRowsMax = 27,
  kRowsU8 = 28,
  kRowsU16 = 29,
  kRowsTwiceLeft = 30,
  kRows100 = 31,
};

// Builds programs for seeds and tests: the setup as fields, then the
// operations, each with the bytes that follow it.
struct ReadPlan {
  uint8_t place = kPlaceAtZero;
  uint8_t place_amount = 0;
  bool describe = false;
  MaxPixelsPick max_pixels = kMaxDefault;
  uint32_t max_amount = 0;  // kMaxTiny, kMaxSmall, kMaxRaw
  OptionsForm options = kOptionsFull;
  uint8_t band = 0;
  uint16_t band_amount = 0;  // band 248-255
  uint8_t format = 0;        // qxr_format
  uint8_t start = 0;         // StartFlags
  uint8_t fill[5] = {0, 0, 0, 0, 0};
  uint8_t cancel_at = 0;
  uint8_t report = kReportCancel;
  uint8_t layout = 0;
  uint8_t drain = kRowsLeft;
  Bytes ops;

  ReadPlan& op(ReadOp kind, uint8_t arg = 0) {
    ops.push_back(qx::fuzz::op(kind, arg));
    return *this;
  }
  ReadPlan& read(uint8_t pick) { return op(kOpRead, pick); }
  ReadPlan& read_u16(uint16_t rows) {
    op(kOpRead, kRowsU16);
    ops.push_back(static_cast<uint8_t>(rows));
    ops.push_back(static_cast<uint8_t>(rows >> 8));
    return *this;
  }
  ReadPlan& then(uint8_t b) {
    ops.push_back(b);
    return *this;
  }

  Bytes bytes() const {
    Bytes out;
    const auto put16 = [&](uint32_t v) {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    };
    out.push_back(static_cast<uint8_t>(place | (describe ? kOpenDescribe : 0) |
                                       max_pixels_bits(max_pixels) | options_bits(options)));
    if (place != kPlaceAtZero) out.push_back(place_amount);
    if (max_pixels == kMaxTiny) out.push_back(static_cast<uint8_t>(max_amount));
    if (max_pixels == kMaxSmall) put16(max_amount);
    if (max_pixels == kMaxRaw) {
      put16(max_amount);
      put16(max_amount >> 16);
    }
    out.push_back(band);
    if (band >= 248) put16(band_amount);
    out.push_back(static_cast<uint8_t>((format & 3) | start));
    if (start & kStartFill) out.insert(out.end(), fill, fill + 5);
    if (start & kStartProgress) {
      out.push_back(cancel_at);
      out.push_back(report);
    }
    out.push_back(layout);
    out.push_back(drain);
    out.insert(out.end(), ops.begin(), ops.end());
    return out;
  }
};

}  // namespace qx::fuzz
