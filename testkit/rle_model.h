// A plain model of the run-length format, byte at a time, written from the
// format's table, with the module's answers where the data runs out or
// overflows the row: a run is cut at the end of the row with its bytes still
// consumed, a byte that cannot be had ends the row, a delta ends the row and
// drops its offsets. The decoders, however they are made fast, must agree
// with it on every stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "testkit/bmp_writer.h"

namespace qx::testkit {

// The encoded stream as the module's read-ahead buffer serves it: refills of
// up to 1024 bytes from where the file stands, no byte beyond the last
// refill's count, and a failed refill that leaves everything where it was.
struct ModelStream {
  const Bytes* bytes = nullptr;
  size_t file_pos = 0;  // where the file stands
  size_t buffer_start = 0;
  int32_t fill = 0;
  int32_t position = 1024;  // 1024: empty
  bool failing = false;     // refills fail while set
};

inline ModelStream model_stream(const Bytes& bytes) {
  ModelStream s;
  s.bytes = &bytes;
  return s;
}

// The next byte, or -1 when none can be had.
int32_t model_next_byte(ModelStream& s);

// Stream bytes handed out so far.
size_t model_consumed(const ModelStream& s);

// Decodes one stored row of `bits` (8 or 4) bits per pixel into the
// `row_length` bytes at `row`, leaving the bytes the data does not reach as
// they were; answers the delta escapes met (0 or 1).
uint32_t model_decode_row(ModelStream& s, uint32_t bits, uint8_t* row, uint32_t row_length);

}  // namespace qx::testkit
