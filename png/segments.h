// Private to the PNG writer (png/writer.h is its interface).
// PNG image data, filtered and deflated on several threads, and the same
// bytes on any number of them. The picture is cut into segments of a fixed
// number of rows, which the row length alone decides. Each segment is
// filtered and deflated on its own as a raw deflate stream, primed with the
// 32 KiB of filtered data before it and ended on a byte boundary; joined,
// with a zlib header before them and the combined Adler-32 after, they
// make one zlib stream, one IDAT chunk per segment. Rows arrive in order;
// at most two segments a thread and one more are in flight, within 16 MiB,
// so memory stays bounded whatever the picture's size. The calling thread
// writes every chunk, in order.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::png {

// The rows' shape as PNG stores them, before filtering.
struct PngRowShape {
  uint32_t height = 0;
  uint64_t row_bytes = 0;    // bytes of one unfiltered row
  uint32_t pixel_bytes = 1;  // bytes of one pixel, for the filters: 1 below 8 bits
  uint32_t sample_bits = 8;  // bits of one sample
  // Choose a filter for each row; else every row is stored unfiltered, as
  // suits palette indices.
  bool filtered = true;
};

struct PngStreamSettings {
  uint32_t threads = 1;  // deflating threads; 1 deflates in the calling thread
  int32_t level = Z_DEFAULT_COMPRESSION;
};

// Rows whose filtered bytes a segment holds: at least kPngSegmentBytes,
// and at least one row.
constexpr uint64_t kPngSegmentBytes = uint64_t{1} << 18;
uint32_t png_segment_rows(uint64_t row_bytes);

enum class SegmentState : uint8_t { filling, queued, done, failed };

struct PngSegment {
  // The rows before the segment that its dictionary is filtered from, then
  // its own rows, all unfiltered.
  std::vector<uint8_t> rows;
  uint32_t lead_rows = 0;
  uint32_t own_rows = 0;
  bool last = false;  // ends the stream
  // Filled by the thread that deflates it.
  std::vector<uint8_t> deflated;
  uint64_t deflated_bytes = 0;
  uint32_t adler = 1;  // of its own filtered bytes
  uint64_t filtered_bytes = 0;
  SegmentState state = SegmentState::filling;
  std::string error;  // when failed
};

// One deflating thread's tools, kept from segment to segment.
struct Deflater {
  z_stream z{};
  bool ready = false;
  std::vector<uint8_t> filtered;    // one filtered row
  std::vector<uint8_t> dictionary;  // the filtered bytes before a segment
  std::vector<uint8_t> other;       // a picture of one segment deflated the other way
};

struct PngStream {
  PngRowShape shape;
  int32_t level = Z_DEFAULT_COMPRESSION;
  uint32_t segment_rows = 1;
  uint32_t lead_rows = 1;  // rows before a segment that cover 32 KiB, and the one above them
  size_t in_flight_limit = 1;
  std::vector<uint8_t> zeros;  // the row above the top row, shared by the threads
  std::FILE* file = nullptr;
  uint64_t rows_in = 0;
  bool header_written = false;
  uint32_t adler = 1;  // of every filtered byte written so far

  std::unique_ptr<PngSegment> filling;
  std::deque<std::unique_ptr<PngSegment>> in_flight;  // in picture order
  std::vector<std::unique_ptr<PngSegment>> spare;
  Deflater own;  // with no threads, the calling thread deflates

  // Shared with the threads.
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable work_done;
  std::deque<PngSegment*> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  std::string error;    // why it failed, but for a write the system refused
  int write_error = 0;  // the errno of that write
};

// Each answers false when the output failed: `write_error` for a write the
// system refused, else `error`.
bool png_stream_start(PngStream& s, std::FILE* file, const PngRowShape& shape,
                      const PngStreamSettings& settings);
// Where the next row's unfiltered bytes go; null with `error` when memory
// runs out.
uint8_t* png_stream_row(PngStream& s);
// The row given by png_stream_row is complete.
bool png_stream_row_done(PngStream& s);
// After the last row: the rest of the image data, then IEND.
bool png_stream_finish(PngStream& s);
// Stops and joins the threads; safe after any of the above.
void png_stream_release(PngStream& s);

}  // namespace qx::png
