#include <memory>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "tq_app/idle.hpp"
#include "tq_app/timer.hpp"
#include "tq_app/tracking.hpp"
#include "tq_core/testing/ids.hpp"

namespace tq_app {
namespace {

using tq_core::testing::kDevice;
using tq_core::testing::kUser;

using testing::run;
using tq_core::EventKind;
using tq_core::TimerState;
using tq_core::TrackingState;
using tq_core::WallDuration;

WallDuration minutes(std::uint64_t m) {
  return WallDuration::from_secs(m * 60);
}

class TrackingIdleTest : public ::testing::Test {
 protected:
  TrackingIdleTest()
      : start_(tq_core::Timestamp::parse_rfc3339("2026-03-02T08:00:00Z").value()),
        clock_(std::make_shared<tq_core::ManualClock>(start_)),
        entries_(std::make_shared<testing::FakeTimeEntries>()),
        publisher_(std::make_shared<testing::RecordingPublisher>()),
        timer_(std::make_shared<TimerService>(entries_, publisher_, clock_, kDevice)),
        tracking_(std::make_shared<TrackingService>(publisher_, clock_, kDevice)),
        idle_(std::make_shared<IdleWatchdog>(tracking_, timer_)) {}

  TrackingState tracking() { return run(io_, tracking_->snapshot()).state; }
  TimerState timer() { return run(io_, timer_->snapshot()).state; }
  std::optional<WallDuration> pending() { return run(io_, idle_->pending_idle()); }
  void idle_report(bool is_idle, WallDuration duration) {
    run(io_, idle_->on_idle(tq_core::IdleStatus{is_idle, duration}));
  }
  // Timer and tracking running, with `worked` on the clock.
  void work(WallDuration worked) {
    ASSERT_TRUE(run(io_, timer_->start(kUser, std::nullopt, std::nullopt, std::nullopt)));
    ASSERT_TRUE(run(io_, tracking_->start()));
    clock_->advance(worked);
    publisher_->clear();
  }

  // A timer and tracking of their own (with their own entries), both started, and a watchdog.
  struct Started {
    std::shared_ptr<testing::FakeTimeEntries> entries;
    std::shared_ptr<TimerService> timer;
    std::shared_ptr<TrackingService> tracking;
    std::shared_ptr<IdleWatchdog> idle;
  };
  Started started() {
    Started t;
    t.entries = std::make_shared<testing::FakeTimeEntries>();
    t.timer = std::make_shared<TimerService>(t.entries, publisher_, clock_, kDevice);
    t.tracking = std::make_shared<TrackingService>(publisher_, clock_, kDevice);
    t.idle = std::make_shared<IdleWatchdog>(t.tracking, t.timer);
    EXPECT_TRUE(run(io_, t.timer->start(kUser, std::nullopt, std::nullopt, std::nullopt)));
    EXPECT_TRUE(run(io_, t.tracking->start()));
    return t;
  }

  asio::io_context io_;
  tq_core::Timestamp start_;
  std::shared_ptr<tq_core::ManualClock> clock_;
  std::shared_ptr<testing::FakeTimeEntries> entries_;
  std::shared_ptr<testing::RecordingPublisher> publisher_;
  std::shared_ptr<TimerService> timer_;
  std::shared_ptr<TrackingService> tracking_;
  std::shared_ptr<IdleWatchdog> idle_;
};

TEST_F(TrackingIdleTest, TrackingKeepsItsStartThroughPausesAndGatesCollection) {
  ASSERT_TRUE(run(io_, tracking_->start()));
  EXPECT_TRUE(run(io_, tracking_->should_collect()));
  clock_->advance(minutes(5));
  ASSERT_TRUE(run(io_, tracking_->pause()));
  EXPECT_FALSE(run(io_, tracking_->should_collect()));
  EXPECT_FALSE(run(io_, tracking_->is_active()));
  ASSERT_TRUE(run(io_, tracking_->resume()));
  EXPECT_EQ(tracking(), TrackingState(TrackingState::Active{start_}));
  ASSERT_TRUE(run(io_, tracking_->pause()));
  ASSERT_TRUE(run(io_, tracking_->stop()));  // stopping a paused tracking is allowed
  EXPECT_TRUE(tracking().is_stopped());
  EXPECT_EQ(run(io_, tracking_->snapshot()).as_of, clock_->now());
  EXPECT_EQ(publisher_->kinds(),
            (std::vector<EventKind>{EventKind::TrackingStarted, EventKind::TrackingPaused,
                                    EventKind::TrackingResumed, EventKind::TrackingPaused,
                                    EventKind::TrackingStopped}));
  EXPECT_TRUE(timer().is_stopped());
}

TEST_F(TrackingIdleTest, TrackingRefusalsNameTrackingAndChangeNothing) {
  struct Case {
    bool start_first;
    bool pause_first;
    int op;  // 0 start, 1 pause, 2 resume, 3 stop
    const char* reason;
  };
  for (const Case& c : {
           Case{false, false, 1, "cannot pause tracking that is not active"},
           Case{false, false, 2, "cannot resume tracking that is not paused"},
           Case{false, false, 3, "cannot stop tracking that is not running"},
           Case{true, false, 0, "cannot start tracking that is already active or paused"},
           Case{true, false, 2, "cannot resume tracking that is not paused"},
           Case{true, true, 0, "cannot start tracking that is already active or paused"},
           Case{true, true, 1, "cannot pause tracking that is not active"},
       }) {
    TrackingService tracking(publisher_, clock_, kDevice);
    if (c.start_first) {
      ASSERT_TRUE(run(io_, tracking.start()));
    }
    if (c.pause_first) {
      ASSERT_TRUE(run(io_, tracking.pause()));
    }
    const auto before = run(io_, tracking.snapshot()).state;
    publisher_->clear();
    auto op = c.op == 0   ? tracking.start()
              : c.op == 1 ? tracking.pause()
              : c.op == 2 ? tracking.resume()
                          : tracking.stop();
    const auto refused = run(io_, std::move(op));
    ASSERT_FALSE(refused) << c.reason;
    EXPECT_EQ(refused.error().to_string(),
              std::string("invalid state transition for tracking: ") + c.reason);
    EXPECT_EQ(run(io_, tracking.snapshot()).state, before) << c.reason;
    EXPECT_TRUE(publisher_->envelopes().empty()) << c.reason;
  }
}

TEST_F(TrackingIdleTest, IdleReportPausesBothAndKeepsOneDecision) {
  work(minutes(20));
  idle_report(true, minutes(12));
  const auto id = timer().active_entry().value();
  EXPECT_EQ(pending(), minutes(12));
  EXPECT_TRUE(tracking().is_paused());
  EXPECT_EQ(timer(), TimerState(TimerState::Paused{id, minutes(20)}));
  EXPECT_EQ(publisher_->kinds(),
            (std::vector<EventKind>{EventKind::TrackingPaused, EventKind::TimerPaused}));

  // A second report, even a longer one, changes nothing while a decision is pending.
  publisher_->clear();
  ASSERT_TRUE(run(io_, tracking_->resume()));
  idle_report(true, minutes(30));
  EXPECT_EQ(pending(), minutes(12));
  EXPECT_TRUE(tracking().is_active());
}

TEST_F(TrackingIdleTest, IdleReportWithoutActiveTrackingOrWithoutIdlenessDoesNothing) {
  idle_report(true, minutes(12));  // tracking stopped
  EXPECT_FALSE(pending());
  work(minutes(20));
  idle_report(false, minutes(12));
  EXPECT_FALSE(pending());
  ASSERT_TRUE(run(io_, tracking_->pause()));
  publisher_->clear();
  idle_report(true, minutes(12));
  EXPECT_FALSE(pending());
  EXPECT_TRUE(timer().is_running());
  EXPECT_TRUE(publisher_->envelopes().empty());
}

TEST_F(TrackingIdleTest, DiscardingRemovesTheStretchAndRunsBothAgain) {
  struct Case {
    std::uint64_t idle_minutes;
    bool keep;
    std::uint64_t left_minutes;
  };
  for (const Case& c : {Case{12, false, 8}, Case{25, false, 0}, Case{12, true, 20}}) {
    const auto [entries, timer_ptr, tracking, watchdog] = started();
    IdleWatchdog& idle = *watchdog;
    clock_->advance(minutes(20));
    run(io_, idle.on_idle(tq_core::IdleStatus{true, minutes(c.idle_minutes)}));
    const auto id = run(io_, timer_ptr->snapshot()).state.active_entry().value();
    publisher_->clear();

    ASSERT_TRUE(run(io_, idle.resolve(c.keep)));
    EXPECT_FALSE(run(io_, idle.pending_idle()));
    EXPECT_EQ(run(io_, timer_ptr->snapshot()).state,
              TimerState(TimerState::Running{id, clock_->now(), minutes(c.left_minutes)}));
    EXPECT_EQ(entries->find(id)->duration, minutes(c.left_minutes));
    EXPECT_TRUE(run(io_, tracking->is_active()));
    EXPECT_EQ(publisher_->kinds(),
              (std::vector<EventKind>{EventKind::TrackingResumed, EventKind::TimerResumed}));
  }
}

// The decision covers only what the timer counted of the idle stretch, and settling it never
// starts a timer the watchdog did not pause.
TEST_F(TrackingIdleTest, ADecisionCoversOnlyWhatTheTimerCounted) {
  struct Case {
    const char* name;
    bool paused_by_user;           // the user paused after 30 minutes; tracking went on
    std::uint64_t resumed_before;  // minutes the timer had run again before the report (0: none)
    bool keep;
    std::uint64_t left_minutes;
    bool timer_runs_after;
  };
  for (const Case& c : {
           Case{"paused by the user, discarded", true, 0, false, 30, false},
           Case{"paused by the user, kept", true, 0, true, 30, false},
           Case{"resumed two minutes into ten idle ones", true, 2, false, 30, true},
       }) {
    const auto [entries, timer, tracking, watchdog] = started();
    IdleWatchdog& idle = *watchdog;
    clock_->advance(minutes(30));
    ASSERT_TRUE(run(io_, timer->pause()));
    clock_->advance(minutes(20));
    if (c.resumed_before > 0) {
      ASSERT_TRUE(run(io_, timer->resume()));
      clock_->advance(minutes(c.resumed_before));
    }
    run(io_, idle.on_idle(tq_core::IdleStatus{true, minutes(10)}));
    EXPECT_EQ(run(io_, idle.pending_idle()), minutes(10)) << c.name;
    EXPECT_FALSE(run(io_, tracking->is_active())) << c.name;
    const auto id = entries->all().at(0).id;

    ASSERT_TRUE(run(io_, idle.resolve(c.keep)));
    EXPECT_TRUE(run(io_, tracking->is_active())) << c.name;
    const auto timer_state = run(io_, timer->snapshot()).state;
    EXPECT_EQ(timer_state.is_running(), c.timer_runs_after) << c.name;
    EXPECT_EQ(entries->find(id)->duration, minutes(c.left_minutes)) << c.name;
  }
}

TEST_F(TrackingIdleTest, ResolvingWithoutATimerResumesTrackingOnly) {
  ASSERT_TRUE(run(io_, idle_->resolve(false)));  // nothing pending: nothing happens
  EXPECT_TRUE(publisher_->envelopes().empty());

  ASSERT_TRUE(run(io_, tracking_->start()));
  idle_report(true, minutes(11));
  EXPECT_EQ(pending(), minutes(11));
  EXPECT_TRUE(timer().is_stopped());
  publisher_->clear();
  ASSERT_TRUE(run(io_, idle_->resolve(false)));
  EXPECT_TRUE(tracking().is_active());
  EXPECT_TRUE(timer().is_stopped());
  EXPECT_EQ(publisher_->kinds(), (std::vector<EventKind>{EventKind::TrackingResumed}));
}

}  // namespace
}  // namespace tq_app
