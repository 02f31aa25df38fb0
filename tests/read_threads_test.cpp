// Any number of decoders at once, on any number of threads: each picture
// comes out as it does alone, whether the decoders run side by side on
// their own threads or take turns, band by band, on one. And one decoder
// serves one call at a time: a second call meanwhile answers QXR_BAD_CALL.
// Fed decoders on their own threads come out as they do alone too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/read_support.h"

namespace qx::readtest {
namespace {

struct Job {
  Sample s;
  qxr_format format;
  std::vector<uint8_t> alone;  // as decoded by itself, in one read
};

std::vector<Job> jobs() {
  const std::vector<Sample> pictures = {pal8(301, 157, false, 1),
                                        pal8(61, 47, true, 2),
                                        rgb24(245, 139, false, 3),
                                        rgb24(45, 139, true, 4),
                                        rle_with_holes(8, 370, 150, 5),
                                        rle_with_holes(4, 70, 50, 6),
                                        rle_with_holes(8, 33, 61, 7),
                                        rle8_deltas(),
                                        rle4_deltas(),
                                        v5_1010102(),
                                        os2v2_pal8(),
                                        rgb16_565()};
  std::vector<Job> out;
  for (const Sample& s : pictures) {
    for (const qxr_format format : {QXR_FORMAT_RGBA8, QXR_FORMAT_RGBA16}) {
      Job j{s, format, {}};
      const Decoded r = decode_memory(s.bmp, {format});
      EXPECT_TRUE(r.ok()) << s.name << ": " << r.message;
      j.alone = r.pixels;
      out.push_back(std::move(j));
    }
  }
  return out;
}

// A decoder taking its turns: opened, started, read a band at a time.
struct Turn {
  const Job* job = nullptr;
  DecoderPtr d;
  uint32_t band = 1;
  uint32_t rows = 0;
  size_t row_bytes = 0;
  std::vector<uint8_t> pixels;
  bool done = false;
  qxr_status last = QXR_OK;
};

bool open_turn(Turn& t, uint32_t module_band) {
  const Bytes& bmp = t.job->s.bmp;
  qxr_options o = sized_options();
  o.band_rows = module_band;
  qxr_decoder* raw = nullptr;
  if (qxr_open_memory(bmp.data(), bmp.size(), &o, &raw) != QXR_OK) return false;
  t.d.reset(raw);
  if (qxr_start(raw, t.job->format, 0) != QXR_OK) return false;
  t.row_bytes = size_t{t.job->s.width} * (t.job->format == QXR_FORMAT_RGBA8 ? 4 : 8);
  t.pixels.assign(t.row_bytes * t.job->s.height, 0);
  return true;
}

// One band; false once the picture is done or the read failed.
bool take_turn(Turn& t) {
  const uint32_t height = t.job->s.height;
  const uint32_t ask = std::min(t.band, height - t.rows);
  uint32_t got = 0;
  t.last = qxr_read_rows(t.d.get(), t.pixels.data() + t.rows * t.row_bytes, t.row_bytes, ask, &got);
  t.rows += got;
  t.done = t.last != QXR_OK || t.rows >= height;
  return !t.done;
}

// Turns taken round-robin on this thread until every picture is done;
// answers the first difference from a picture read alone, or "".
std::string interleave(const std::vector<Job>& all, size_t first, size_t count,
                       uint32_t module_band) {
  std::vector<Turn> turns;
  for (size_t k = 0; k < count; ++k) {
    const Job& j = all[(first + k) % all.size()];
    Turn& t = turns.emplace_back();
    t.job = &j;
    t.band = uint32_t(1 + (first + k) % 5);
  }
  for (Turn& t : turns) {
    if (!open_turn(t, module_band)) return t.job->s.name + " does not open or start";
  }
  for (bool any = true; any;) {
    any = false;
    for (Turn& t : turns) {
      if (!t.done) any |= take_turn(t);
    }
  }
  for (const Turn& t : turns) {
    const std::string name =
        t.job->s.name + (t.job->format == QXR_FORMAT_RGBA8 ? " RGBA8" : " RGBA16");
    if (t.last != QXR_OK) return name + " answered " + status_name(t.last);
    if (t.rows != t.job->s.height) return name + ": " + std::to_string(t.rows) + " rows";
    if (t.pixels != t.job->alone) return name + " differs from its decoding alone";
  }
  return "";
}

TEST(Threads, ManyDecodersOnManyThreads) {
  const std::vector<Job> all = jobs();
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        for (size_t k = 0; k < all.size(); ++k) {
          // Each thread its own order and band sizes.
          const Job& j = all[(k * 5 + size_t(t) * 3 + size_t(round)) % all.size()];
          const uint32_t band = uint32_t(1 + (t + k + size_t(round)) % 9);
          const Decoded r = decode_memory(j.s.bmp, {j.format, band});
          if (!r.ok() || r.last != QXR_OK || r.pixels != j.alone) {
            failures[t] = j.s.name + " on thread " + std::to_string(t) + ": " +
                          status_name(r.open) + ", " + status_name(r.last) + " " + r.message;
            break;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// Fed decoders on their own threads at once, each fed in pieces of its own
// size and reading the rows that came after each piece, in the file's
// order, so that the bytes behind them are let go meanwhile: every picture
// comes out as it does alone.
std::string feed_alone(const Job& j, size_t piece, std::vector<uint8_t>& pixels) {
  qxr_decoder* raw = nullptr;
  if (qxr_open_feed(nullptr, &raw) != QXR_OK) return "does not open";
  const DecoderPtr d(raw);
  const Bytes& bmp = j.s.bmp;
  const size_t row_bytes = size_t{j.s.width} * (j.format == QXR_FORMAT_RGBA8 ? 4 : 8);
  pixels.assign(row_bytes * j.s.height, 0);
  bool started = false;
  uint32_t rows = 0;
  for (size_t at = 0; at < bmp.size();) {
    const size_t n = std::min(piece, bmp.size() - at);
    at += n;
    if (qxr_feed(raw, bmp.data() + at - n, n, at == bmp.size()) != QXR_OK) return "a feed failed";
    if (!started) {
      qxr_info info{};
      info.size = sizeof info;
      if (qxr_get_info(raw, &info) != QXR_OK) continue;
      if (qxr_start(raw, j.format, QXR_START_STORED_ORDER) != QXR_OK) return "does not start";
      started = true;
    }
    uint32_t got = 0;
    const qxr_status s =
        qxr_read_rows(raw, pixels.data() + rows * row_bytes, row_bytes, j.s.height - rows, &got);
    rows += got;
    if (s != QXR_OK && s != QXR_NEED_INPUT) return std::string("a read answered ") + status_name(s);
  }
  return rows == j.s.height ? "" : std::to_string(rows) + " rows";
}

TEST(Threads, FedDecodersOnManyThreads) {
  const std::vector<Job> all = jobs();
  std::vector<std::vector<uint8_t>> stored(all.size());
  for (size_t k = 0; k < all.size(); ++k) {
    ReadPlan plan{all[k].format};
    plan.start_flags = QXR_START_STORED_ORDER;
    const Decoded r = decode_memory(all[k].s.bmp, plan);
    ASSERT_TRUE(r.ok()) << all[k].s.name << ": " << r.message;
    stored[k] = r.pixels;
  }
  constexpr int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> pixels;
      for (size_t k = 0; k < all.size() && failures[t].empty(); ++k) {
        const size_t job = (k * 5 + size_t(t) * 3) % all.size();
        const size_t piece = 97 + 1031 * size_t(t);
        std::string why = feed_alone(all[job], piece, pixels);
        if (why.empty() && pixels != stored[job]) why = "differs from its decoding alone";
        if (!why.empty())
          failures[t] = all[job].s.name + " on thread " + std::to_string(t) + ": " + why;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// More decoders alive at once than the library keeps copies of the module
// for, taking turns band by band on one thread.
TEST(Threads, DecodersInterleavedOnOneThread) {
  const std::vector<Job> all = jobs();
  for (const uint32_t module_band : {0u, 2u}) {
    SCOPED_TRACE("module bands of " + std::to_string(module_band));
    EXPECT_EQ(interleave(all, 0, all.size(), module_band), "");
    EXPECT_EQ(interleave(all, 3, 48, module_band), "");
  }
}

// Both at once: eight threads, each with its own turns of six decoders,
// 48 alive in all.
TEST(Threads, InterleavedOnManyThreads) {
  const std::vector<Job> all = jobs();
  constexpr int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2 && failures[t].empty(); ++round) {
        failures[t] = interleave(all, size_t(t) * 6 + size_t(round), 6, uint32_t(round) * 3);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// A call on a decoder while another thread's call on it runs (held inside
// its progress report) answers QXR_BAD_CALL.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
};

int hold(void* context, uint64_t, uint64_t) {
  auto* g = static_cast<Gate*>(context);
  std::unique_lock lock(g->m);
  g->inside = true;
  g->cv.notify_all();
  g->cv.wait(lock, [&] { return g->release; });
  return 1;
}

TEST(Threads, ASecondCallMeanwhileIsABadCall) {
  const Sample s = pal8(20, 20, false, 1);
  qxr_decoder* raw = nullptr;
  qxr_options o = sized_options();
  o.band_rows = 5;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &raw), QXR_OK);
  DecoderPtr d(raw);
  Gate gate;
  qxr_set_progress(d.get(), hold, &gate);
  ASSERT_EQ(qxr_start(d.get(), QXR_FORMAT_RGBA8, 0), QXR_OK);
  std::vector<uint8_t> pixels(20 * 4 * 20);
  qxr_status reader_status = QXR_BAD_CALL;
  uint32_t reader_rows = 0;
  std::thread reader(
      [&] { reader_status = qxr_read_rows(d.get(), pixels.data(), 80, 20, &reader_rows); });
  {
    std::unique_lock lock(gate.m);
    gate.cv.wait(lock, [&] { return gate.inside; });
  }
  std::vector<uint8_t> other(80 * 20);
  uint32_t n = 7;
  const uint8_t fill[4] = {1, 2, 3, 4};
  EXPECT_EQ(qxr_read_rows(d.get(), other.data(), 80, 1, &n), QXR_BAD_CALL);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qxr_set_fill(d.get(), fill, 0), QXR_BAD_CALL);
  {
    std::lock_guard lock(gate.m);
    gate.release = true;
  }
  gate.cv.notify_all();
  reader.join();
  EXPECT_EQ(reader_status, QXR_OK);
  EXPECT_EQ(reader_rows, 20u);
  EXPECT_EQ(picture_difference(pixels, s.rgba, 20), "");
}

// qxr_close while another thread's read runs: the read stops, the decoder
// goes when it returns (AddressSanitizer watches).
TEST(Threads, ACloseWhileAnotherThreadReads) {
  for (const Sample& s : {pal8(20, 20, false, 1), rle_with_holes(8, 20, 20, 2)}) {
    SCOPED_TRACE(s.name);
    qxr_decoder* d = nullptr;
    qxr_options o = sized_options();
    o.band_rows = 5;
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &d), QXR_OK);
    Gate gate;
    qxr_set_progress(d, hold, &gate);
    ASSERT_EQ(qxr_start(d, QXR_FORMAT_RGBA8, 0), QXR_OK);
    std::vector<uint8_t> pixels(20 * 4 * 20);
    qxr_status reader_status = QXR_OK;
    uint32_t reader_rows = 0;
    std::thread reader(
        [&] { reader_status = qxr_read_rows(d, pixels.data(), 80, 20, &reader_rows); });
    {
      std::unique_lock lock(gate.m);
      gate.cv.wait(lock, [&] { return gate.inside; });
    }
    qxr_close(d);
    {
      std::lock_guard lock(gate.m);
      gate.release = true;
    }
    gate.cv.notify_all();
    reader.join();
    EXPECT_NE(reader_status, QXR_OK);
    EXPECT_LT(reader_rows, 20u);
  }
}

}  // namespace
}  // namespace qx::readtest
