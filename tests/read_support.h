// The tests of libqxread drive it as any user of its C interface would:
// these helpers only spare each test the same few calls.
#pragma once

#include <qx2bmp/read.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "tests/read_fixtures.h"

namespace qx::readtest {

struct Closer {
  void operator()(qxr_decoder* d) const { qxr_close(d); }
};
using DecoderPtr = std::unique_ptr<qxr_decoder, Closer>;

// Records sized as the caller must size them.
qxr_options sized_options();
qxr_info info_of(const qxr_decoder* d);
qxr_output output_of(const qxr_decoder* d);

const char* status_name(qxr_status status);

// How one decoding went, and what it delivered.
struct Decoded {
  qxr_status open = QXR_OK;   // the open's answer
  qxr_status start = QXR_OK;  // qxr_start's
  qxr_status last = QXR_OK;   // the last read's: the one that completed the picture, or failed
  std::string message;        // qxr_message(NULL) after a failed open, else the decoder's
  qxr_info info{};            // its texts die with the decoder: reason is kept below
  std::string reason;         // info.reason
  uint32_t rows = 0;          // rows delivered
  uint32_t bytes_per_pixel = 0;
  std::vector<uint8_t> pixels;  // rows packed, top row first
  qxr_output output{};          // its pointers die with the decoder: note is kept below
  std::string note;             // output.note
  bool ok() const { return open == QXR_OK && start == QXR_OK && rows == info.height; }
};

struct ReadPlan {
  qxr_format format = QXR_FORMAT_RGBA8;
  uint32_t band = 0;              // rows a read asks for; 0: the whole picture at once
  size_t extra_stride = 0;        // bytes past each row, which must stay untouched
  const uint8_t* fill = nullptr;  // qxr_set_fill's rgba, where set
  uint8_t fill_index = 0;
  uint32_t start_flags = 0;  // QXR_START_...
};

// Starts an opened decoder and reads every row as the plan says; fails the
// running test where a read breaks the contract (a read that is not the
// last answering other than QXR_OK, rows past the end, guard bytes
// written).
Decoded read_all(qxr_decoder* d, const ReadPlan& plan);

// Opens `bmp` from memory with `options` (NULL: none) and reads it all.
Decoded decode_memory(const Bytes& bmp, const ReadPlan& plan = {},
                      const qxr_options* options = nullptr);
Decoded decode_path(const std::string& path, const ReadPlan& plan = {},
                    const qxr_options* options = nullptr);

// An empty string when `got` (RGBA8, top row first) shows `want`: opaque
// pixels equal, transparent ones (alpha 0) with alpha 0 whatever their
// colour; else where they first differ.
std::string picture_difference(const std::vector<uint8_t>& got, const Bytes& want, uint32_t width);

// The RGBA16 a sample shows: its own, or each RGBA8 value times 257.
std::vector<uint16_t> rgba16_of(const Sample& s);
// Bytes in the machine's order as 16-bit values.
std::vector<uint16_t> as_u16(const std::vector<uint8_t>& bytes);

}  // namespace qx::readtest
