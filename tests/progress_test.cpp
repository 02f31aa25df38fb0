// The progress step: what it counts into the host's record, when it
// reports and with what percentage, and that no value of the record makes
// it trap. Driven directly, and through read_rows.
#include "rows/progress.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/rows_fixtures.h"

namespace qx::rowstest {
namespace {

// Checks the progress step against exact arithmetic, first by calling report_progress on a record
// and then through image reads that pass the same record along. Each step adds its amount to
// pending; once pending is above interval, done takes the whole of pending, capped at total, and
// the callback gets the percentage. A nonzero answer then leaves pending modulo interval for the
// next step. LoggedProgress supplies the record and logs each report, so the tests compare both
// the log and the fields left behind.
struct StepCase {
  const char* name;
  // A report needs pending strictly above this, so a pending equal to it waits for the next step.
  int32_t interval;
  int32_t total;
  // Done and pending here are the record's values before the first step, which lets a case start
  // in mid-count or next to an overflow.
  int32_t done;
  int32_t pending;
  std::vector<int32_t> amounts;   // one step each
  std::vector<int16_t> percents;  // the reports made, in order
  int32_t final_done;
  int32_t final_pending;
};

// In TenRowsOf30 the fourth step brings pending to 120: done is 120, 40 percent, and 20 stays.
// Three more steps make 110: done is 230, 76 percent, and 10 stays. The last three reach 100,
// which is not above the interval. Percentages truncate toward zero, and a remainder takes the
// sign of pending, so 7 over -5 leaves 2.
const StepCase kStepCases[] = {
    {"FourRowsOf25MakeNoReport", 100, 100, 0, 0, {25, 25, 25, 25}, {}, 0, 100},
    {"TenRowsOf30", 100, 300, 0, 0, std::vector<int32_t>(10, 30), {40, 76}, 230, 100},
    {"PendingEqualToTheIntervalWaits", 30, 100, 0, 0, {30, 1}, {31}, 31, 1},
    {"CountsOnFromWhatTheRecordHolds", 100, 200, 50, 90, {20}, {80}, 160, 10},
    {"DoneIsClampedToTheTotal", 10, 50, 45, 0, {20}, {100}, 50, 0},
    {"ZeroAmountsCountNothing", 5, 100, 0, 0, {0, 0, 0}, {}, 0, 0},
    // Values a host should not give, with the answers this module makes.
    {"AnIntervalOfZeroReportsEveryStepAndKeepsNothing", 0, 100, 0, 0, {10, 10, 0}, {10, 20}, 20, 0},
    {"ANegativeIntervalKeepsTheSignOfPending", -5, 100, 0, 0, {0, 7}, {0, 7}, 7, 2},
    {"ATotalOfZeroIsAlwaysAHundredPercent", 0, 0, 0, 0, {5}, {100}, 0, 0},
    {"ANegativeTotal", 0, -10, 0, 0, {5}, {100}, -10, 0},
    {"APercentageWhoseProductPasses32Bits", 0, 40000000, 0, 0, {30000000}, {75}, 30000000, 0},
    {"TheLeastTotal", 0, INT32_MIN, 0, 0, {1}, {100}, INT32_MIN, 0},
    {"PendingWrapsRoundIn32Bits", INT32_MAX, 100, 0, INT32_MAX, {1}, {}, 0, INT32_MIN},
    {"DoneWrapsRoundIn32Bits", 0, INT32_MAX, INT32_MAX, 0, {10}, {-99}, INT32_MIN + 9, 0},
    // -99999999900 keeps its low 16 bits.
    {"APercentageBeyond16Bits", 0, 1, -1000000000, 0, {1}, {6244}, -999999999, 0},
    {"TheLeastInterval", INT32_MIN, 100, 0, 0, {-5}, {-5}, -5, -5},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepTest : public testing::TestWithParam<StepCase> {};

TEST_P(StepTest, ReportsAsTheRecordSays) {
  const StepCase& c = GetParam();
  LoggedProgress progress(c.interval, c.total);
  progress.record.done = c.done;
  progress.record.pending = c.pending;
  for (const int32_t amount : c.amounts)
    EXPECT_TRUE(rows::report_progress(&progress.record, amount));
  std::vector<int16_t> percents;
  // Comparing the whole list checks the number and order of the reports as well as their values.
  for (const Report& r : progress.reports) percents.push_back(r.percent);
  EXPECT_EQ(percents, c.percents);
  EXPECT_EQ(progress.record.done, c.final_done);
  EXPECT_EQ(progress.record.pending, c.final_pending);
}

INSTANTIATE_TEST_SUITE_P(Records, StepTest, testing::ValuesIn(kStepCases),
                         [](const testing::TestParamInfo<StepCase>& info) {
                           // GoogleTest needs these names to be unique within the suite and free
                           // of spaces and punctuation.
                           return std::string(info.param.name);
                         });

TEST(Progress, WithoutACallbackOnlyPendingCounts) {
  // Not even a total of 0 or an interval below 0 matters then.
  for (const auto& [interval, total] : {std::pair{100, 300}, {-1, 0}, {0, 0}, {INT32_MIN, -1}}) {
    // Value-initialized, so the callback is null and every step returns before done, total or
    // interval can matter: five steps of 40 leave pending at 200.
    alignas(8) ProgressRecord record{};
    record.interval = interval;
    record.total = total;
    record.done = 17;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(rows::report_progress(&record, 40));
    EXPECT_EQ(record.pending, 200);
    EXPECT_EQ(record.done, 17);
  }
}

// True means go on, so a caller without a record is never told to stop.
TEST(Progress, AMissingRecordCountsNothingAndNeverStops) {
  EXPECT_TRUE(rows::report_progress(nullptr, 32000));
}

TEST(Progress, TheCallbackGetsTheHostsValuesAndTheRecordIsUpToDate) {
  LoggedProgress progress(50, 200);
  progress.record.user_word = 0x1234;
  progress.record.user_data = 0x89ABCDEF;
  EXPECT_TRUE(rows::report_progress(&progress.record, 60));
  ASSERT_EQ(progress.reports.size(), 1u);
  EXPECT_EQ(progress.reports[0].user_word, 0x1234);
  EXPECT_EQ(progress.reports[0].user_data, 0x89ABCDEFu);
  EXPECT_EQ(progress.reports[0].percent, 30);
  // done is stored before the call; pending is reduced only after it.
  EXPECT_EQ(progress.reports[0].done, 60);
  EXPECT_EQ(progress.reports[0].pending, 60);
  EXPECT_EQ(progress.record.pending, 10);
}

// The second step takes pending to 60, above 50, so done becomes 20 + 60 = 80 before the callback
// refuses. The remainder step is then skipped, which is why pending stays 60 rather than 10.
TEST(Progress, AZeroAnswerStopsAndKeepsPending) {
  LoggedProgress progress(50, 200);
  progress.record.done = 20;
  progress.answer = [](size_t) -> uint16_t { return 0; };
  EXPECT_TRUE(rows::report_progress(&progress.record, 30));
  EXPECT_FALSE(rows::report_progress(&progress.record, 30));
  EXPECT_EQ(progress.record.pending, 60);
  EXPECT_EQ(progress.record.done, 80);
  EXPECT_EQ(progress.reports.size(), 1u);
}

// The remainder step reads interval and pending again after the call.
TEST(Progress, TheRemainderUsesWhatTheCallbackLeft) {
  struct Case {
    const char* name;
    int32_t interval;  // written by the callback
    int32_t pending;   // written by the callback
    int32_t kept;
  };
  // The step of 130 passes the first interval of 100, so the callback runs once in each case. The
  // expected values follow from what it wrote: 130 % 7 = 4 and 1234 % 300 = 34. A zero interval
  // leaves 0, and INT32_MIN over -1 must also give 0, although that division overflows in C++.
  for (const Case c : {Case{"NewInterval", 7, 130, 4}, Case{"NewPending", 100, 1000, 0},
                       Case{"Both", 300, 1234, 34}, Case{"IntervalZero", 0, 130, 0},
                       Case{"LeastPendingOverMinusOne", -1, INT32_MIN, 0},
                       Case{"LeastPendingOverLeastInterval", INT32_MIN, INT32_MIN, 0}}) {
    LoggedProgress progress(100, 1000);
    progress.answer = [&](size_t) -> uint16_t {
      progress.record.interval = c.interval;
      progress.record.pending = c.pending;
      return 1;
    };
    EXPECT_TRUE(rows::report_progress(&progress.record, 130)) << c.name;
    EXPECT_EQ(progress.record.pending, c.kept) << c.name;
    // Done was stored before the callback ran, so rewriting pending there cannot change it.
    EXPECT_EQ(progress.record.done, 130) << c.name;
  }
}

// ---- Through read_rows ----------------------------------------------------

class ReadProgress : public testing::Test {
 protected:
  // Ten stored rows of 32 bytes; the band reads 30 of each.
  ModuleImage img{indexed_recipe(32, 12, 0, known_rows(12, 32))};
  void SetUp() override {
    ASSERT_TRUE(img.ok());
    ASSERT_EQ(img.build(), ST_OK);
    ASSERT_EQ(img.set_row(0), ST_OK);
  }
  // Reads rows of 30 bytes into a buffer of exactly that size, so a write beyond the last row
  // shows up in the fences. The status is returned for the caller to check.
  uint16_t read(uint16_t rows, ProgressRecord& record) {
    GuardedBuffer dest(rows * 30u, 0);
    const uint16_t status = img.read(dest.data(), rows, 30, 0, &record);
    EXPECT_TRUE(dest.fences_intact());
    return status;
  }
};

TEST_F(ReadProgress, TenRowsOf30ReportAfterRowsFourAndSeven) {
  LoggedProgress progress(100, 300);
  EXPECT_EQ(read(10, progress.record), ST_OK);
  ASSERT_EQ(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports[0].percent, 40);
  EXPECT_EQ(progress.reports[0].done, 120);
  EXPECT_EQ(progress.reports[1].percent, 76);
  EXPECT_EQ(progress.reports[1].done, 230);
  for (const Report& r : progress.reports) {
    EXPECT_EQ(r.user_word, 0xBEEF);
    EXPECT_EQ(r.user_data, 0xCAFEF00Du);
  }
  // No report is forced at the end; what is pending carries over.
  EXPECT_EQ(progress.record.done, 230);
  // After the second report 10 stayed pending, and rows eight to ten added 90.
  EXPECT_EQ(progress.record.pending, 100);
  EXPECT_EQ(read(1, progress.record), ST_OK);
  EXPECT_EQ(progress.reports.size(), 3u);
  // The eleventh row makes pending 130, above 100, and 230 + 130 is cut to the total of 300.
  EXPECT_EQ(progress.record.done, 300);
}

// Four rows of 25 bring pending to exactly 100, which does not pass the interval even though the
// total has been read.
TEST_F(ReadProgress, FourRowsOf25MakeNoReport) {
  LoggedProgress progress(100, 100);
  GuardedBuffer dest(4 * 25, 0);
  EXPECT_EQ(img.read(dest.data(), 4, 25, 0, &progress.record), ST_OK);
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_EQ(progress.record.pending, 100);
}

TEST_F(ReadProgress, EveryFieldIsReadAtItsUse) {
  LoggedProgress progress(100, 300);
  // The argument is the index of the report, so only the first one changes the record. The second
  // must use the new total: 230 * 100 / 1000 gives 23, where the old total would give 76.
  progress.answer = [&](size_t n) -> uint16_t {
    if (n == 0) {
      progress.record.total = 1000;
      progress.record.user_word = 7;
    }
    return 1;
  };
  EXPECT_EQ(read(10, progress.record), ST_OK);
  ASSERT_EQ(progress.reports.size(), 2u);
  EXPECT_EQ(progress.reports[1].percent, 23);
  EXPECT_EQ(progress.reports[1].user_word, 7);
}

// With an interval of 0 the first row reports at once and leaves nothing pending. The other nine
// rows find no callback, so they only add to pending and done stays at 30.
TEST_F(ReadProgress, ACallbackThatRemovesItselfEndsTheReports) {
  LoggedProgress progress(0, 300);
  progress.answer = [&](size_t) -> uint16_t {
    progress.record.callback = nullptr;
    return 1;
  };
  EXPECT_EQ(read(10, progress.record), ST_OK);
  EXPECT_EQ(progress.reports.size(), 1u);
  EXPECT_EQ(progress.record.done, 30);
  EXPECT_EQ(progress.record.pending, 9 * 30);
}

// No interval here is above 0, so each row of 30 passes it and all ten report. Done starts 20
// below INT32_MAX, so the first row already wraps it, and the totals include the divisors 0 and
// -1.
TEST_F(ReadProgress, UnsafeRecordsReadEveryRow) {
  for (const auto& [interval, total] :
       {std::pair{0, 0}, {-1, -1}, {INT32_MIN, INT32_MIN}, {-1, INT32_MIN}, {INT32_MIN, 0}}) {
    // Every pair starts again at row 0, as the image has only twelve rows and cannot supply five
    // reads of ten in succession.
    ASSERT_EQ(img.set_row(0), ST_OK);
    LoggedProgress progress(interval, total);
    progress.record.done = INT32_MAX - 20;
    EXPECT_EQ(read(10, progress.record), ST_OK);
    EXPECT_EQ(progress.reports.size(), 10u) << interval << " " << total;
  }
}

}  // namespace
}  // namespace qx::rowstest
