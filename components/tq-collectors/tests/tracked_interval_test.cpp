#include "tq_collectors/tracked_interval.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace tq_collectors {
namespace {

using testing::FakeGate;
using testing::run;
using tq_core::WallDuration;

class TrackedIntervalTest : public ::testing::Test {
 protected:
  bool check_after(WallDuration d) {
    clock_->advance(d);
    return run(gate_.should_collect());
  }
  bool check_after_secs(std::uint64_t s) { return check_after(WallDuration::from_secs(s)); }

  std::shared_ptr<FakeGate> tracking_ = std::make_shared<FakeGate>(true);
  std::shared_ptr<tq_core::ManualClock> clock_ = std::make_shared<tq_core::ManualClock>(
      tq_core::Timestamp::from_unix(1'800'000'000, 0).value());
  TrackedInterval gate_{tracking_, clock_};
};

TEST_F(TrackedIntervalTest, OpensOnEveryTwentiethCheckOfThirtySeconds) {
  std::vector<int> openings;
  for (int n = 1; n <= 60; ++n)
    if (check_after_secs(30)) openings.push_back(n);
  EXPECT_EQ(openings, (std::vector<int>{20, 40, 60}));
  EXPECT_EQ(gate_.accumulated_ms(), 0u);
}

TEST_F(TrackedIntervalTest, CountsWholeSecondsOfShortGapsAndOneCheckForLongOnes) {
  struct Case {
    WallDuration gap;
    std::uint64_t counted_ms;
  };
  for (const auto& c :
       {Case{WallDuration::from_secs(90), 90'000}, Case{WallDuration::from_millis(90'900), 90'000},
        Case{WallDuration::from_secs(91), 30'000},
        Case{WallDuration::from_secs(600), 30'000},  // the computer slept
        Case{WallDuration::from_millis(900), 0}, Case{WallDuration::from_millis(45'999), 45'000}}) {
    TrackedInterval gate(tracking_, clock_);
    run(gate.should_collect());
    EXPECT_EQ(gate.accumulated_ms(), 30'000u) << "a first check counts one check period";
    clock_->advance(c.gap);
    run(gate.should_collect());
    EXPECT_EQ(gate.accumulated_ms(), 30'000u + c.counted_ms) << c.gap.as_secs_f64();
  }
}

TEST_F(TrackedIntervalTest, AClockSetBackCountsNothing) {
  check_after_secs(30);
  clock_->set(tq_core::Timestamp::from_unix(1'700'000'000, 0).value());
  EXPECT_FALSE(run(gate_.should_collect()));
  EXPECT_EQ(gate_.accumulated_ms(), 30'000u);
}

TEST_F(TrackedIntervalTest, APauseForgetsTheLastCheckButKeepsTheTotal) {
  check_after_secs(30);
  check_after_secs(30);
  tracking_->set(false);
  EXPECT_FALSE(check_after_secs(30));
  EXPECT_EQ(gate_.accumulated_ms(), 60'000u);
  tracking_->set(true);
  check_after_secs(85);  // counted as a first check again, not as 85 s
  EXPECT_EQ(gate_.accumulated_ms(), 90'000u);
}

TEST_F(TrackedIntervalTest, ANewIntervalAppliesFromTheNextCheckAndTheRestCarriesOver) {
  for (int n = 0; n < 13; ++n) check_after_secs(30);  // 13 checks: 390 s tracked
  check_after_secs(10);                               // 400 s
  ASSERT_EQ(gate_.accumulated_ms(), 400'000u);
  gate_.set_interval_secs(300);
  EXPECT_EQ(gate_.interval_ms(), 300'000u);
  EXPECT_TRUE(check_after_secs(30));
  EXPECT_EQ(gate_.accumulated_ms(), 130'000u);
}

TEST_F(TrackedIntervalTest, MoreThanTwoIntervalsOpenOnConsecutiveChecks) {
  for (int n = 0; n < 19; ++n) check_after_secs(30);  // 570 s
  gate_.set_interval_secs(100);
  std::vector<bool> answers;
  for (int n = 0; n < 7; ++n) answers.push_back(check_after_secs(30));
  // 600, 530, 460, 390, 320, 250, 180 s before each subtraction
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, true, true, true, true}));
  EXPECT_EQ(gate_.accumulated_ms(), 80'000u);
  EXPECT_FALSE(check_after_secs(10));
}

TEST_F(TrackedIntervalTest, AnIntervalOfZeroNeverOpens) {
  gate_.set_interval_secs(0);
  for (int n = 0; n < 50; ++n) EXPECT_FALSE(check_after_secs(30));
  gate_.set_interval_secs(UINT64_MAX);
  EXPECT_EQ(gate_.interval_ms(), UINT64_MAX);
}

}  // namespace
}  // namespace tq_collectors
