// Progress reports: their counts, cancelling through them, what a report
// may not do (open, start or read any decoder) and what it may (close its
// own decoder, which stops the read).
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/read_support.h"

namespace qx::readtest {
namespace {

struct Report {
  uint64_t done;
  uint64_t total;
};

int record(void* context, uint64_t done, uint64_t total) {
  static_cast<std::vector<Report>*>(context)->push_back({done, total});
  return 1;
}

// The run-length pictures past the module's limits are decoded tile by
// tile: done still rises, through every tile of a group of rows.
std::vector<Sample> samples() {
  return {pal8(37, 40, false, 1),         pal8(37, 40, true, 2),
          rgb24(20, 33, false, 3),        rle_with_holes(8, 41, 40, 4),
          rle_with_holes(4, 41, 40, 5),   rle_with_holes(8, 140000, 9, 6),
          rle_with_holes(4, 3, 65600, 7), rgba64(20, 33, false, 8)};
}

TEST(Progress, DoneRisesToTheHeightOfTotal) {
  for (const Sample& s : samples()) {
    for (const uint32_t module_band : {0u, 1u, 6u}) {
      for (const uint32_t band : {1u, 9u, 0u}) {
        SCOPED_TRACE(s.name + ", module bands of " + std::to_string(module_band) + ", reads of " +
                     std::to_string(band));
        qxr_options o = sized_options();
        o.band_rows = module_band;
        qxr_decoder* raw = nullptr;
        ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &raw), QXR_OK);
        DecoderPtr d(raw);
        std::vector<Report> reports;
        qxr_set_progress(d.get(), record, &reports);
        const Decoded r = read_all(d.get(), {QXR_FORMAT_RGBA8, band});
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");
        ASSERT_FALSE(reports.empty());
        uint64_t before = 0;
        for (const Report& p : reports) {
          EXPECT_EQ(p.total, s.height);
          EXPECT_GE(p.done, before) << "done falls back";
          EXPECT_LE(p.done, s.height);
          before = p.done;
        }
        EXPECT_EQ(reports.back().done, s.height);
      }
    }
  }
}

TEST(Progress, NoReportOnceItIsTakenAway) {
  const Sample s = pal8(10, 20, false, 1);
  qxr_decoder* raw = nullptr;
  ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &raw), QXR_OK);
  DecoderPtr d(raw);
  std::vector<Report> reports;
  qxr_set_progress(d.get(), record, &reports);
  qxr_set_progress(d.get(), nullptr, nullptr);
  EXPECT_TRUE(read_all(d.get(), {}).ok());
  EXPECT_TRUE(reports.empty());
}

// Cancelling at the first report, and halfway down.
struct Stopper {
  uint64_t at;  // the first `done` answered 0
  uint64_t last_done = 0;
};

int stop_at(void* context, uint64_t done, uint64_t) {
  auto* s = static_cast<Stopper*>(context);
  s->last_done = done;
  return done >= s->at ? 0 : 1;
}

TEST(Progress, CancelStopsTheRead) {
  for (const Sample& s : samples()) {
    for (const uint64_t at : {uint64_t{0}, uint64_t{s.height / 2}}) {
      SCOPED_TRACE(s.name + ", cancelled at " + std::to_string(at));
      qxr_options o = sized_options();
      o.band_rows = 4;
      qxr_decoder* raw = nullptr;
      ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &raw), QXR_OK);
      DecoderPtr d(raw);
      Stopper stopper{at, 0};
      qxr_set_progress(d.get(), stop_at, &stopper);
      const Decoded r = read_all(d.get(), {QXR_FORMAT_RGBA8, 3});
      EXPECT_EQ(r.last, QXR_CANCELLED);
      EXPECT_LT(r.rows, s.height);
      EXPECT_LE(r.rows, stopper.last_done) << "rows delivered that were not decoded";
      EXPECT_NE(r.message, "");
    }
  }
}

// The report closes its own decoder: the read stops, and nothing of the
// decoder is touched afterwards (AddressSanitizer watches).
struct Closing {
  qxr_decoder* d;
  int answer;  // what the report answers once it has closed it
  int reports = 0;
  int after_close = 0;  // reports that came after the close
};

int close_own(void* context, uint64_t, uint64_t) {
  auto* c = static_cast<Closing*>(context);
  if (c->reports++ == 0) {
    qxr_close(c->d);
    return c->answer;
  }
  ++c->after_close;
  return 1;
}

TEST(Progress, AReportMayCloseItsOwnDecoder) {
  for (const Sample& s : samples()) {
    for (const int answer : {0, 1}) {
      SCOPED_TRACE(s.name + ", the report answering " + std::to_string(answer));
      qxr_options o = sized_options();
      o.band_rows = 4;
      qxr_decoder* d = nullptr;
      ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &d), QXR_OK);
      Closing closing{d, answer, 0, 0};
      qxr_set_progress(d, close_own, &closing);
      ASSERT_EQ(qxr_start(d, QXR_FORMAT_RGBA8, 0), QXR_OK);
      std::vector<uint8_t> pixels(size_t{s.width} * 4 * s.height);
      uint32_t n = 0;
      const qxr_status status = qxr_read_rows(d, pixels.data(), s.width * 4, s.height, &n);
      // The decoder is gone: not a call on it from here on.
      EXPECT_EQ(closing.reports, 1) << "the read went on after its decoder was closed";
      EXPECT_NE(status, QXR_OK) << "a read stopped by a close is no complete picture";
      EXPECT_LT(n, s.height);
    }
  }
}

// What a report may not do: open, start or read any decoder.
struct Meddler {
  qxr_decoder* self;
  qxr_decoder* other;    // opened, not started
  qxr_decoder* started;  // another, started
  const Bytes* bytes;
  int reports = 0;
  std::vector<qxr_status> answers;
  qxr_decoder* opened = nullptr;
};

int meddle(void* context, uint64_t, uint64_t) {
  auto* m = static_cast<Meddler*>(context);
  if (m->reports++ > 0) return 1;
  uint8_t pixels[4096];
  uint32_t n = 0;
  m->answers.push_back(qxr_read_rows(m->self, pixels, 1024, 1, &n));
  m->answers.push_back(qxr_read_rows(m->started, pixels, 1024, 1, &n));
  m->answers.push_back(qxr_start(m->other, QXR_FORMAT_RGBA8, 0));
  m->opened = reinterpret_cast<qxr_decoder*>(m);
  m->answers.push_back(qxr_open_memory(m->bytes->data(), m->bytes->size(), nullptr, &m->opened));
  return 1;
}

TEST(Progress, AReportMayNotOpenStartOrRead) {
  for (const Sample& s : {pal8(30, 20, false, 1), rle_with_holes(8, 30, 20, 2)}) {
    SCOPED_TRACE(s.name);
    qxr_decoder *self = nullptr, *other = nullptr, *started = nullptr;
    qxr_options o = sized_options();
    o.band_rows = 4;
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), &o, &self), QXR_OK);
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &other), QXR_OK);
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &started), QXR_OK);
    DecoderPtr a(self), b(other), c(started);
    ASSERT_EQ(qxr_start(started, QXR_FORMAT_RGBA8, 0), QXR_OK);
    Meddler m{self, other, started, &s.bmp, 0, {}, nullptr};
    qxr_set_progress(self, meddle, &m);
    const Decoded r = read_all(self, {QXR_FORMAT_RGBA8, 5});
    ASSERT_EQ(m.answers.size(), 4u);
    EXPECT_EQ(m.answers[0], QXR_BAD_CALL) << "reading its own decoder";
    EXPECT_EQ(m.answers[1], QXR_BAD_CALL) << "reading another decoder";
    EXPECT_EQ(m.answers[2], QXR_BAD_CALL) << "starting another decoder";
    EXPECT_EQ(m.answers[3], QXR_BAD_CALL) << "opening a decoder";
    EXPECT_EQ(m.opened, nullptr);
    // None of it disturbed the read, or the other decoders.
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");
    const Decoded more = read_all(other, {QXR_FORMAT_RGBA8, 6});
    ASSERT_TRUE(more.ok()) << more.message;
    EXPECT_EQ(picture_difference(more.pixels, s.rgba, s.width), "");
    std::vector<uint8_t> pixels(s.rgba.size());
    uint32_t n = 0;
    EXPECT_EQ(qxr_read_rows(started, pixels.data(), s.width * 4, s.height, &n), QXR_OK);
    EXPECT_EQ(n, s.height);
    EXPECT_EQ(picture_difference(pixels, s.rgba, s.width), "");
  }
}

// Closing another decoder from inside a report is not forbidden: the read
// goes on, and the other is gone.
struct CloseOther {
  qxr_decoder* other;
  int reports = 0;
};

int close_other(void* context, uint64_t, uint64_t) {
  auto* c = static_cast<CloseOther*>(context);
  if (c->reports++ == 0) qxr_close(c->other);
  return 1;
}

TEST(Progress, AReportMayCloseAnotherDecoder) {
  for (const Sample& s : {pal8(30, 20, false, 1), rle_with_holes(4, 30, 20, 2)}) {
    SCOPED_TRACE(s.name);
    qxr_decoder *self = nullptr, *other = nullptr;
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &self), QXR_OK);
    ASSERT_EQ(qxr_open_memory(s.bmp.data(), s.bmp.size(), nullptr, &other), QXR_OK);
    DecoderPtr a(self);
    ASSERT_EQ(qxr_start(other, QXR_FORMAT_RGBA8, 0), QXR_OK);
    std::vector<uint8_t> row(30 * 4);
    uint32_t n = 0;
    ASSERT_EQ(qxr_read_rows(other, row.data(), row.size(), 1, &n), QXR_OK);
    CloseOther c{other, 0};
    qxr_set_progress(self, close_other, &c);
    const Decoded r = read_all(self, {QXR_FORMAT_RGBA8, 5});
    EXPECT_GT(c.reports, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(picture_difference(r.pixels, s.rgba, s.width), "");
  }
}

}  // namespace
}  // namespace qx::readtest
