#include "tq_app/health.hpp"

#include <memory>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "tq_core/testing/ids.hpp"
#include "tq_core/testing/time.hpp"

namespace tq_app {
namespace {

using tq_core::testing::at;
using tq_core::testing::kDevice;
using tq_core::testing::kUser;

using testing::run;
using tq_core::TimerState;
using tq_core::Timestamp;
using tq_core::WallDuration;

class HealthTest : public ::testing::Test {
 protected:
  HealthTest()
      // 15:00 in New York, five hours behind UTC in March before the change.
      : clock_(std::make_shared<tq_core::ManualClock>(at("2026-03-02T20:00:00Z"))),
        entries_(std::make_shared<testing::FakeTimeEntries>()),
        outbox_(std::make_shared<testing::FakeOutbox>()),
        publisher_(std::make_shared<testing::RecordingPublisher>()),
        timer_(std::make_shared<TimerService>(entries_, publisher_, clock_, kDevice)),
        tracking_(std::make_shared<TrackingService>(publisher_, clock_, kDevice)),
        idle_(std::make_shared<IdleWatchdog>(tracking_, timer_)),
        zone_(std::make_shared<LocalDayZone>("America/New_York")),
        deducted_(std::make_shared<DeductedSeconds>()),
        health_(timer_, tracking_, outbox_, clock_, idle_, entries_, zone_, deducted_) {}

  // The server's deduction as fetched at the clock's current time.
  void deducted_now(std::uint64_t seconds) {
    deducted_->store(zone_->today_bounds(clock_->now())->start, seconds);
  }

  // A closed entry of the user that started at `start` and counted `duration`.
  void closed(const char* start, WallDuration duration, tq_core::UserId user = kUser) {
    entries_->put({.id = tq_core::TimeEntryId::generate(),
                   .user_id = user,
                   .device_id = kDevice,
                   .started_at = at(start),
                   .ended_at = at(start),
                   .duration = WallDuration::from_secs(duration.secs())});
  }

  asio::io_context io_;
  std::shared_ptr<tq_core::ManualClock> clock_;
  std::shared_ptr<testing::FakeTimeEntries> entries_;
  std::shared_ptr<testing::FakeOutbox> outbox_;
  std::shared_ptr<testing::RecordingPublisher> publisher_;
  std::shared_ptr<TimerService> timer_;
  std::shared_ptr<TrackingService> tracking_;
  std::shared_ptr<IdleWatchdog> idle_;
  std::shared_ptr<const DayZone> zone_;
  std::shared_ptr<DeductedSeconds> deducted_;
  HealthReporter health_;
};

TEST_F(HealthTest, ReportGathersEveryPartAtItsSource) {
  ASSERT_TRUE(run(io_, timer_->start(kUser, std::nullopt, std::nullopt, std::nullopt)));
  ASSERT_TRUE(run(io_, tracking_->start()));
  clock_->advance(WallDuration::from_secs(2400));
  run(io_, idle_->on_idle({true, WallDuration::from_secs(660)}));
  outbox_->pending = 7;
  health_.screenshot_counter()->fetch_add(2);

  const auto report = run(io_, health_.report(kUser)).value();
  EXPECT_EQ(report.as_of, clock_->now());
  EXPECT_TRUE(report.timer.state.is_paused());
  EXPECT_EQ(report.timer.elapsed, WallDuration::from_secs(2400));  // open entries count here
  EXPECT_TRUE(report.tracking.state.is_paused());
  EXPECT_EQ(report.pending_sync_entries, 7u);
  EXPECT_EQ(report.screenshot_count, 2u);
  EXPECT_EQ(report.pending_idle_decision, WallDuration::from_secs(660));
  EXPECT_EQ(report.recorded_today_seconds, 0u);

  outbox_->fail = true;
  EXPECT_EQ(run(io_, health_.report(kUser)).error(), testing::storage_down());
}

TEST_F(HealthTest, TodayCountsClosedEntriesOfTheLocalDayLessDeductions) {
  closed("2026-03-02T05:00:00Z", WallDuration(7200, 0));            // local midnight: today
  closed("2026-03-02T14:00:00Z", WallDuration(3620, 900'000'000));  // stored as whole seconds
  closed("2026-03-02T04:59:59Z", WallDuration(36'000, 0));          // started yesterday, local
  closed("2026-03-02T15:00:00Z", WallDuration(500, 0), tq_core::UserId::generate());
  EXPECT_EQ(run(io_, health_.recorded_today_seconds(kUser)), 10820u);
  EXPECT_EQ(run(io_, health_.recorded_today_seconds(std::nullopt)), 0u);

  deducted_now(1200);
  EXPECT_EQ(run(io_, health_.recorded_today_seconds(kUser)), 9620u);
  EXPECT_EQ(run(io_, health_.report(kUser)).value().recorded_today_seconds, 9620u);
  EXPECT_EQ(run(io_, health_.report(std::nullopt)).value().recorded_today_seconds, 0u);
  deducted_now(20'000);
  EXPECT_EQ(run(io_, health_.recorded_today_seconds(kUser)), 0u);

  // What cannot be read counts as nothing: no zone, or storage down.
  deducted_now(0);
  HealthReporter nowhere(timer_, tracking_, outbox_, clock_, idle_, entries_,
                         std::make_shared<LocalDayZone>("Nowhere/Atlantis"), deducted_);
  EXPECT_EQ(run(io_, nowhere.recorded_today_seconds(kUser)), 0u);
  entries_->fail_get = true;
  EXPECT_EQ(run(io_, health_.recorded_today_seconds(kUser)), 0u);
}

TEST_F(HealthTest, ADeductionCountsOnlyForTheLocalDayItWasFetchedIn) {
  // 23:00 in New York: yesterday's work and the server's figure for it.
  clock_->set(at("2026-03-03T04:00:00Z"));
  closed("2026-03-02T20:00:00Z", WallDuration(7200, 0));
  deducted_now(1200);
  EXPECT_EQ(run(io_, health_.recorded_today_seconds(kUser)), 6000u);

  // Past local midnight, with an hour's work of the new day: the old figure does not apply.
  clock_->set(at("2026-03-03T06:00:00Z"));
  closed("2026-03-03T05:00:00Z", WallDuration(3600, 0));
  EXPECT_EQ(run(io_, health_.recorded_today_seconds(kUser)), 3600u);
  deducted_now(600);
  EXPECT_EQ(run(io_, health_.recorded_today_seconds(kUser)), 3000u);
  // A figure that belongs to no known day counts for none.
  deducted_->store(std::nullopt, 600);
  EXPECT_EQ(run(io_, health_.recorded_today_seconds(kUser)), 3600u);
}

}  // namespace
}  // namespace tq_app
