#include "png/segments.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>
#include <system_error>

namespace qx::png {
namespace {

// zlib's own default; 9 deflates 0.1% smaller and a sixth slower.
constexpr int kMemoryLevel = 8;
// Deflate looks back at most this far, so a segment primed with this much
// of what came before deflates as it would inside one stream.
constexpr uint64_t kWindowBytes = 32768;
// What the segments in flight may hold, raw rows and deflated bytes
// together, however many threads there are.
constexpr uint64_t kInFlightBytes = uint64_t{16} << 20;
// A segment's deflated bytes go into one IDAT chunk.
constexpr uint64_t kMaxChunkData = 0x7FFFFFFF;

enum Filter : uint8_t { kNone, kSub, kUp, kAverage, kPaeth };

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// A filtered byte's distance from zero, taken as signed.
uint32_t cost(uint8_t v) { return v < 128 ? v : 256u - v; }

// Calls `op(i, x, a, b, c)` for each byte of the row: x the byte, a the
// one a pixel to its left, b the one above, c the one above a; 0 where
// there is none.
template <typename Op>
void each_byte(const uint8_t* row, const uint8_t* above, size_t count, size_t pixel, Op op) {
  const size_t head = std::min(count, pixel);
  for (size_t i = 0; i < head; ++i) op(i, row[i], uint8_t{0}, above[i], uint8_t{0});
  for (size_t i = head; i < count; ++i) op(i, row[i], row[i - pixel], above[i], above[i - pixel]);
}

// The filter whose bytes sum least as signed distances from zero, the
// first such in filter order; then the row filtered with it, after its
// filter type.
// Unfiltered rows are stored with filter type none.
void filter_row(const PngRowShape& shape, bool filtered, const uint8_t* row, const uint8_t* above,
                uint8_t* out) {
  const size_t count = shape.row_bytes;
  const size_t pixel = shape.pixel_bytes;
  Filter best = kNone;
  if (filtered) {
    uint64_t sums[5] = {};
    each_byte(row, above, count, pixel,
              [&sums](size_t, uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
                sums[kNone] += cost(x);
                sums[kSub] += cost(static_cast<uint8_t>(x - a));
                sums[kUp] += cost(static_cast<uint8_t>(x - b));
                sums[kAverage] += cost(static_cast<uint8_t>(x - (a + b) / 2));
                sums[kPaeth] += cost(static_cast<uint8_t>(x - paeth(a, b, c)));
              });
    for (const Filter f : {kSub, kUp, kAverage, kPaeth}) {
      if (sums[f] < sums[best]) best = f;
    }
  }
  out[0] = best;
  uint8_t* bytes = out + 1;
  switch (best) {
    case kNone:
      std::copy(row, row + count, bytes);
      break;
    case kSub:
      each_byte(row, above, count, pixel,
                [bytes](size_t i, uint8_t x, uint8_t a, uint8_t, uint8_t) {
                  bytes[i] = static_cast<uint8_t>(x - a);
                });
      break;
    case kUp:
      each_byte(row, above, count, pixel,
                [bytes](size_t i, uint8_t x, uint8_t, uint8_t b, uint8_t) {
                  bytes[i] = static_cast<uint8_t>(x - b);
                });
      break;
    case kAverage:
      each_byte(row, above, count, pixel,
                [bytes](size_t i, uint8_t x, uint8_t a, uint8_t b, uint8_t) {
                  bytes[i] = static_cast<uint8_t>(x - (a + b) / 2);
                });
      break;
    case kPaeth:
      each_byte(row, above, count, pixel,
                [bytes](size_t i, uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
                  bytes[i] = static_cast<uint8_t>(x - paeth(a, b, c));
                });
      break;
  }
}

// Deflated bytes as they are made, and the Adler-32 of what was deflated.
struct Deflated {
  std::vector<uint8_t>& bytes;
  uint64_t& count;
  uint32_t& adler;
};

// Deflates `count` bytes into `out`, which grows as needed: by half at a
// time, but not past `bound` (deflate's own bound, with room for the
// flush) until that is full.
bool deflate_bytes(z_stream& z, Deflated out, const uint8_t* bytes, size_t count, int flush,
                   size_t bound) {
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = static_cast<uInt>(count);
  std::vector<uint8_t>& made = out.bytes;
  for (;;) {
    if (made.size() - out.count < 64) {
      const size_t grown = made.size() + made.size() / 2 + 4096;
      made.resize(made.size() < bound ? std::min(grown, bound) : grown);
    }
    const size_t room = std::min<size_t>(made.size() - out.count, UINT32_MAX);
    z.next_out = made.data() + out.count;
    z.avail_out = static_cast<uInt>(room);
    const int status = deflate(&z, flush);
    out.count += room - z.avail_out;
    if (status == Z_STREAM_ERROR) return false;
    if (flush == Z_FINISH ? status == Z_STREAM_END : z.avail_out != 0 && z.avail_in == 0) {
      return true;
    }
  }
}

// The segment's own rows, after `above`, filtered or not, deflated into
// `out`, which is emptied first.
bool deflate_own_rows(const PngStream& s, const PngSegment& g, Deflater& d, bool filtered,
                      const uint8_t* above, Deflated out) {
  const size_t row = s.shape.row_bytes;
  const uint64_t filtered_bytes = uint64_t{g.own_rows} * (row + 1);
  const size_t bound = deflateBound(&d.z, static_cast<uLong>(filtered_bytes)) + 64;
  // Room for a quarter of the rows to begin with; the buffer is kept for
  // the segments that reuse it.
  const size_t start = std::min(static_cast<size_t>(filtered_bytes / 4) + 4096, bound);
  if (out.bytes.size() < start) out.bytes.resize(start);
  out.count = 0;
  out.adler = static_cast<uint32_t>(adler32(0, nullptr, 0));
  for (uint32_t i = 0; i < g.own_rows; ++i) {
    const uint8_t* r = g.rows.data() + size_t{g.lead_rows + i} * row;
    filter_row(s.shape, filtered, r, above, d.filtered.data());
    out.adler = static_cast<uint32_t>(adler32_z(out.adler, d.filtered.data(), row + 1));
    if (!deflate_bytes(d.z, out, d.filtered.data(), row + 1, Z_NO_FLUSH, bound)) return false;
    above = r;
  }
  // A sync flush ends on a byte boundary, where the next segment's stream
  // can follow.
  return deflate_bytes(d.z, out, nullptr, 0, g.last ? Z_FINISH : Z_SYNC_FLUSH, bound);
}

// The strategy that suits rows filtered or not: filtered rows of 8-bit
// samples deflate better with short matches favoured; 16-bit samples,
// whose high bytes repeat far more than their low ones, and unfiltered
// rows deflate better without.
int strategy_for(const PngRowShape& shape, bool filtered) {
  return filtered && shape.sample_bits <= 8 ? Z_FILTERED : Z_DEFAULT_STRATEGY;
}

// Filters and deflates one segment. What it makes depends on the segment's
// rows and the settings alone, never on the thread or on what it did
// before. A picture of one segment is deflated the other way too, filtered
// where its form is not and not where it is, and the smaller kept.
bool deflate_segment(const PngStream& s, PngSegment& g, Deflater& d) {
  const size_t row = s.shape.row_bytes;
  const int strategy = strategy_for(s.shape, s.shape.filtered);
  if (!d.ready) {
    d.ready = deflateInit2(&d.z, s.level, Z_DEFLATED, -15, kMemoryLevel, strategy) == Z_OK;
    if (!d.ready) return false;
    d.filtered.assign(row + 1, 0);
  } else if (deflateReset(&d.z) != Z_OK || deflateParams(&d.z, s.level, strategy) != Z_OK) {
    return false;
  }
  // A full lead-in's first row only stands above the rest; a shorter one
  // begins at the top of the picture.
  const uint8_t* above = s.zeros.data();
  const uint8_t* rows = g.rows.data();
  uint32_t from = 0;
  if (g.lead_rows == s.lead_rows) {
    above = rows;
    from = 1;
  }
  // The dictionary: the last 32 KiB of the lead-in's filtered rows.
  const uint64_t lead_bytes = uint64_t{g.lead_rows - from} * (row + 1);
  const uint64_t skip = lead_bytes - std::min(lead_bytes, kWindowBytes);
  d.dictionary.clear();
  for (uint32_t i = from; i < g.lead_rows; ++i) {
    const uint8_t* r = rows + size_t{i} * row;
    filter_row(s.shape, s.shape.filtered, r, above, d.filtered.data());
    const uint64_t at = uint64_t{i - from} * (row + 1);
    const size_t cut = static_cast<size_t>(std::clamp(skip, at, at + row + 1) - at);
    d.dictionary.insert(d.dictionary.end(), d.filtered.begin() + static_cast<ptrdiff_t>(cut),
                        d.filtered.end());
    above = r;
  }
  if (!d.dictionary.empty() &&
      deflateSetDictionary(&d.z, d.dictionary.data(), static_cast<uInt>(d.dictionary.size())) !=
          Z_OK) {
    return false;
  }
  g.filtered_bytes = uint64_t{g.own_rows} * (row + 1);
  if (!deflate_own_rows(s, g, d, s.shape.filtered, above,
                        {g.deflated, g.deflated_bytes, g.adler})) {
    return false;
  }
  if (g.lead_rows != 0 || !g.last) return true;
  const bool other = !s.shape.filtered;
  uint64_t other_bytes = 0;
  uint32_t other_adler = 1;
  if (deflateReset(&d.z) != Z_OK ||
      deflateParams(&d.z, s.level, strategy_for(s.shape, other)) != Z_OK ||
      !deflate_own_rows(s, g, d, other, s.zeros.data(), {d.other, other_bytes, other_adler})) {
    return false;
  }
  if (other_bytes < g.deflated_bytes) {
    std::swap(g.deflated, d.other);
    g.deflated_bytes = other_bytes;
    g.adler = other_adler;
  }
  return true;
}

// Deflates a segment; a failure leaves its reason in the segment.
bool deflate_or_say(const PngStream& s, PngSegment& g, Deflater& d) {
  try {
    if (deflate_segment(s, g, d)) return true;
    g.error = d.z.msg != nullptr ? d.z.msg : "out of memory";
  } catch (const std::bad_alloc&) {
    g.error = "out of memory";
  }
  return false;
}

void release_deflater(Deflater& d) {
  if (d.ready) deflateEnd(&d.z);
  d.ready = false;
}

void worker(PngStream& s) {
  Deflater d;
  for (;;) {
    PngSegment* g = nullptr;
    {
      std::unique_lock lock(s.mutex);
      s.work_ready.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
      if (s.stopping) break;
      g = s.queue.front();
      s.queue.pop_front();
    }
    // Until its state says otherwise, the segment is this thread's alone.
    const bool done = deflate_or_say(s, *g, d);
    {
      const std::lock_guard lock(s.mutex);
      g->state = done ? SegmentState::done : SegmentState::failed;
    }
    s.work_done.notify_all();
  }
  release_deflater(d);
}

bool put(PngStream& s, const void* bytes, size_t count) {
  errno = 0;
  if (std::fwrite(bytes, 1, count, s.file) == count) return true;
  s.write_error = errno != 0 ? errno : EIO;
  return false;
}

void put_be32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

// One chunk, its data given in pieces.
bool put_chunk(PngStream& s, const char* type,
               std::initializer_list<std::pair<const uint8_t*, size_t>> pieces) {
  uint64_t length = 0;
  for (const auto& [bytes, count] : pieces) length += count;
  uint8_t head[8];
  put_be32(head, static_cast<uint32_t>(length));
  std::copy(type, type + 4, head + 4);
  uLong crc = crc32(0, head + 4, 4);
  for (const auto& [bytes, count] : pieces) {
    if (count != 0) crc = crc32_z(crc, bytes, count);
  }
  uint8_t tail[4];
  put_be32(tail, static_cast<uint32_t>(crc));
  if (!put(s, head, sizeof head)) return false;
  for (const auto& [bytes, count] : pieces) {
    if (count != 0 && !put(s, bytes, count)) return false;
  }
  return put(s, tail, sizeof tail);
}

// The zlib header deflate itself would write for this level: a 32 KiB
// window, the level's class, and the check bits.
void zlib_header(int32_t level, uint8_t (&out)[2]) {
  const int effective = level == Z_DEFAULT_COMPRESSION ? 6 : level;
  const unsigned flags = effective < 2 ? 0 : effective < 6 ? 1 : effective == 6 ? 2 : 3;
  const unsigned cmf = 0x78;
  unsigned flg = flags << 6;
  flg += 31 - (cmf * 256 + flg) % 31;
  out[0] = static_cast<uint8_t>(cmf);
  out[1] = static_cast<uint8_t>(flg);
}

bool write_segment(PngStream& s, const PngSegment& g) {
  if (g.deflated_bytes + 6 > kMaxChunkData) {
    s.error = "a segment of the image data is too large for a chunk";
    return false;
  }
  uint8_t header[2];
  zlib_header(s.level, header);
  const size_t header_bytes = s.header_written ? 0 : 2;
  s.adler = static_cast<uint32_t>(
      adler32_combine(s.adler, g.adler, static_cast<z_off_t>(g.filtered_bytes)));
  uint8_t trailer[4];
  put_be32(trailer, s.adler);
  const size_t trailer_bytes = g.last ? 4 : 0;
  s.header_written = true;
  return put_chunk(s, "IDAT",
                   {{header, header_bytes},
                    {g.deflated.data(), static_cast<size_t>(g.deflated_bytes)},
                    {trailer, trailer_bytes}});
}

// A segment for the rows from `first_row` on, a spare one where there is
// one, with room for its lead-in and its rows.
std::unique_ptr<PngSegment> take_segment(PngStream& s, uint64_t first_row) {
  std::unique_ptr<PngSegment> g;
  if (!s.spare.empty()) {
    g = std::move(s.spare.back());
    s.spare.pop_back();
  } else {
    g = std::make_unique<PngSegment>();
  }
  g->lead_rows = 0;
  g->own_rows = 0;
  g->last = false;
  g->deflated_bytes = 0;
  g->filtered_bytes = 0;
  g->state = SegmentState::filling;
  g->error.clear();
  const uint64_t own = std::min<uint64_t>(s.segment_rows, s.shape.height - first_row);
  const size_t bytes = static_cast<size_t>((s.lead_rows + own) * s.shape.row_bytes);
  if (g->rows.size() < bytes) g->rows.resize(bytes);
  return g;
}

// Writes the finished segments at the front, in order; waits for the
// front one while too many are in flight, or for all of them at the end.
bool write_finished(PngStream& s, bool all) {
  while (!s.in_flight.empty()) {
    PngSegment& g = *s.in_flight.front();
    {
      std::unique_lock lock(s.mutex);
      const auto finished = [&g] {
        return g.state == SegmentState::done || g.state == SegmentState::failed;
      };
      if (all || s.in_flight.size() >= s.in_flight_limit) {
        s.work_done.wait(lock, finished);
      } else if (!finished()) {
        return true;
      }
    }
    if (g.state == SegmentState::failed) {
      s.error = "cannot compress the image data: " + g.error;
      return false;
    }
    if (!write_segment(s, g)) return false;
    s.spare.push_back(std::move(s.in_flight.front()));
    s.in_flight.pop_front();
  }
  return true;
}

// The deflating threads take no terminating signal: those stay with the
// thread that holds them back around the temporary file's name. Faults
// still reach the thread that causes them.
bool start_threads(PngStream& s, uint32_t count) {
  sigset_t blocked, before;
  sigfillset(&blocked);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
    sigdelset(&blocked, fault);
  }
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  try {
    while (s.threads.size() < count) s.threads.emplace_back(worker, std::ref(s));
  } catch (const std::system_error&) {
    // Fewer threads make the same bytes.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return !s.threads.empty();
}

}  // namespace

uint32_t png_segment_rows(uint64_t row_bytes) {
  const uint64_t rows = (kPngSegmentBytes + row_bytes) / (row_bytes + 1);
  return static_cast<uint32_t>(std::clamp<uint64_t>(rows, 1, UINT32_MAX));
}

bool png_stream_start(PngStream& s, std::FILE* file, const PngRowShape& shape,
                      const PngStreamSettings& settings) {
  s.shape = shape;
  s.file = file;
  s.level = settings.level;
  s.segment_rows = png_segment_rows(shape.row_bytes);
  try {
    s.zeros.assign(shape.row_bytes, 0);
  } catch (const std::bad_alloc&) {
    s.error = "out of memory";
    return false;
  }
  s.lead_rows = static_cast<uint32_t>((kWindowBytes + shape.row_bytes) / (shape.row_bytes + 1)) + 1;
  // Rows, lead-in and, at worst, as many deflated bytes as rows.
  const uint64_t segment_bytes = (uint64_t{s.segment_rows} + s.lead_rows) * shape.row_bytes * 2;
  const uint64_t fit = std::max<uint64_t>(2, kInFlightBytes / std::max<uint64_t>(segment_bytes, 1));
  // No more threads than segments, nor than the memory allows. Two
  // segments a thread keep the threads busy while the oldest segment, which
  // must be written first, is still being deflated.
  const uint64_t segments = (uint64_t{shape.height} + s.segment_rows - 1) / s.segment_rows;
  const uint64_t threads =
      std::min({uint64_t{std::max<uint32_t>(settings.threads, 1)}, segments, fit - 1});
  s.in_flight_limit = static_cast<size_t>(std::min(2 * threads + 1, fit));
  if (threads > 1) start_threads(s, static_cast<uint32_t>(threads));
  return true;
}

uint8_t* png_stream_row(PngStream& s) {
  try {
    if (!s.filling) s.filling = take_segment(s, 0);
  } catch (const std::bad_alloc&) {
    s.error = "out of memory";
    return nullptr;
  }
  PngSegment& g = *s.filling;
  return g.rows.data() + size_t{g.lead_rows + g.own_rows} * s.shape.row_bytes;
}

bool png_stream_row_done(PngStream& s) {
  PngSegment& g = *s.filling;
  g.own_rows += 1;
  s.rows_in += 1;
  g.last = s.rows_in == s.shape.height;
  if (g.own_rows < s.segment_rows && !g.last) return true;
  try {
    // The next segment's lead-in: the rows just before it, from this one's
    // lead-in and rows, copied before any thread reads this one.
    std::unique_ptr<PngSegment> next;
    if (!g.last) {
      next = take_segment(s, s.rows_in);
      const uint32_t have = g.lead_rows + g.own_rows;
      const uint32_t lead = std::min(s.lead_rows, have);
      const size_t row = s.shape.row_bytes;
      const uint8_t* from = g.rows.data() + size_t{have - lead} * row;
      std::copy(from, from + size_t{lead} * row, next->rows.data());
      next->lead_rows = lead;
    }
    PngSegment* ready = s.filling.get();
    s.in_flight.push_back(std::move(s.filling));
    s.filling = std::move(next);
    if (s.threads.empty()) {
      ready->state = deflate_or_say(s, *ready, s.own) ? SegmentState::done : SegmentState::failed;
    } else {
      {
        const std::lock_guard lock(s.mutex);
        ready->state = SegmentState::queued;
        s.queue.push_back(ready);
      }
      s.work_ready.notify_one();
    }
  } catch (const std::bad_alloc&) {
    s.error = "out of memory";
    return false;
  }
  return write_finished(s, false);
}

bool png_stream_finish(PngStream& s) {
  if (s.rows_in != s.shape.height) {
    s.error = "the picture ended after " + std::to_string(s.rows_in) + " of " +
              std::to_string(s.shape.height) + " rows";
    return false;
  }
  return write_finished(s, true) && put_chunk(s, "IEND", {});
}

void png_stream_release(PngStream& s) {
  {
    const std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.queue.clear();
  }
  s.work_ready.notify_all();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  release_deflater(s.own);
}

}  // namespace qx::png
