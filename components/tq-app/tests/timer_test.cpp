#include "tq_app/timer.hpp"

#include <functional>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "tq_core/log.hpp"
#include "tq_core/testing/ids.hpp"

namespace tq_app {
namespace {

using tq_core::testing::kDevice;
using tq_core::testing::kUser;

using namespace std::chrono_literals;
using testing::run;
using tq_core::EventKind;
using tq_core::Result;
using tq_core::TimerState;
using tq_core::WallDuration;
namespace events = tq_core::events;

WallDuration secs(std::uint64_t s) {
  return WallDuration::from_secs(s);
}

// A timer over fake storage and a manual clock.
struct TimerRig {
  TimerRig()
      : clock_(std::make_shared<tq_core::ManualClock>(
            tq_core::Timestamp::parse_rfc3339("2026-03-02T08:00:00Z").value())),
        entries_(std::make_shared<testing::FakeTimeEntries>()),
        publisher_(std::make_shared<testing::RecordingPublisher>()),
        timer_(std::make_shared<TimerService>(entries_, publisher_, clock_, kDevice)) {}

  Result<void> start(std::optional<std::int64_t> project = std::nullopt,
                     std::optional<std::int64_t> task = std::nullopt) {
    return run(io_, timer_->start(kUser, "note", project, task));
  }
  Result<void> pause() { return run(io_, timer_->pause()); }
  Result<void> resume() { return run(io_, timer_->resume()); }
  Result<void> stop() { return run(io_, timer_->stop()); }
  TimerState state() { return run(io_, timer_->snapshot()).state; }
  WallDuration elapsed() { return run(io_, timer_->snapshot()).elapsed; }
  tq_core::TimeEntryId entry_id() { return state().active_entry().value(); }
  tq_core::TimeEntry entry(tq_core::TimeEntryId id) { return entries_->find(id).value(); }

  asio::io_context io_;
  std::shared_ptr<tq_core::ManualClock> clock_;
  std::shared_ptr<testing::FakeTimeEntries> entries_;
  std::shared_ptr<testing::RecordingPublisher> publisher_;
  std::shared_ptr<TimerService> timer_;
};

class TimerTest : public ::testing::Test, public TimerRig {};

TEST_F(TimerTest, RunningStretchesAddUpInEventsAndInTheStoredEntry) {
  ASSERT_TRUE(start(12, 34));
  const auto id = entry_id();
  EXPECT_EQ(entry(id).duration, secs(0));
  EXPECT_TRUE(entry(id).is_open());
  EXPECT_EQ(entry(id).note, "note");

  clock_->advance(secs(90));
  ASSERT_TRUE(pause());
  EXPECT_EQ(entry(id).duration, secs(90));
  clock_->advance(secs(600));  // paused time does not count
  ASSERT_TRUE(resume());
  clock_->advance(secs(30));
  ASSERT_TRUE(pause());
  EXPECT_EQ(entry(id).duration, secs(120));
  ASSERT_TRUE(stop());

  const auto closed = entry(id);
  EXPECT_EQ(closed.duration, secs(120));
  EXPECT_EQ(closed.ended_at, clock_->now());
  EXPECT_TRUE(state().is_stopped());
  EXPECT_EQ(publisher_->events(),
            (std::vector<tq_core::DomainEvent>{
                events::TimerStarted{id, 12, 34}, events::TimerPaused{id, secs(90)},
                events::TimerResumed{id}, events::TimerPaused{id, secs(120)},
                events::TimerStopped{id, secs(120), 12, 34}}));
  for (const auto& envelope : publisher_->envelopes()) {
    EXPECT_EQ(envelope.device_id, kDevice);
    EXPECT_EQ(envelope.schema_version, 1);
  }
}

TEST_F(TimerTest, StopWhileRunningCountsTheRunningStretchAndABackwardClockAddsNothing) {
  const auto started_at = clock_->now();
  ASSERT_TRUE(start());
  const auto id = entry_id();
  clock_->advance(secs(40));
  EXPECT_EQ(elapsed(), secs(40));
  clock_->set(started_at.checked_sub(secs(3600)).value());
  EXPECT_EQ(elapsed(), secs(0));
  clock_->set(started_at.checked_add(secs(50)).value());
  ASSERT_TRUE(stop());
  EXPECT_EQ(entry(id).duration, secs(50));
  EXPECT_EQ(publisher_->events().back(),
            tq_core::DomainEvent(events::TimerStopped{id, secs(50), std::nullopt, std::nullopt}));
}

TEST_F(TimerTest, RefusalsNameTheTimerAndChangeNothing) {
  using Op = std::function<Result<void>(TimerRig&)>;
  struct Case {
    const char* setup;  // "stopped", "running" or "paused"
    const char* op;
    Op call;
    const char* reason;
  };
  const Op do_start = [](TimerRig& t) { return t.start(); };
  const Op do_pause = [](TimerRig& t) { return t.pause(); };
  const Op do_resume = [](TimerRig& t) { return t.resume(); };
  const Op do_stop = [](TimerRig& t) { return t.stop(); };
  const Op do_discard = [](TimerRig& t) { return run(t.io_, t.timer_->discard_trailing(secs(1))); };
  for (const Case& c : {
           Case{"stopped", "pause", do_pause, "no active timer"},
           Case{"stopped", "resume", do_resume, "no active timer"},
           Case{"stopped", "stop", do_stop, "no active timer"},
           Case{"stopped", "discard", do_discard, "no active timer"},
           Case{"running", "start", do_start,
                "cannot start while a timer is already running or paused"},
           Case{"running", "resume", do_resume, "cannot resume a timer that is not paused"},
           Case{"running", "discard", do_discard,
                "can only discard trailing duration while paused"},
           Case{"paused", "start", do_start,
                "cannot start while a timer is already running or paused"},
           Case{"paused", "pause", do_pause, "cannot pause a timer that is not running"},
       }) {
    TimerRig t;
    if (std::string(c.setup) != "stopped") {
      ASSERT_TRUE(t.start());
    }
    if (std::string(c.setup) == "paused") {
      ASSERT_TRUE(t.pause());
    }
    const auto before = t.state();
    const auto stored = t.entries_->all();
    const auto published = t.publisher_->envelopes().size();

    const auto refused = c.call(t);
    ASSERT_FALSE(refused) << c.setup << " " << c.op;
    EXPECT_EQ(refused.error().to_string(),
              std::string("invalid state transition for timer: ") + c.reason)
        << c.setup << " " << c.op;
    EXPECT_EQ(t.state(), before) << c.setup << " " << c.op;
    EXPECT_EQ(t.entries_->all(), stored) << c.setup << " " << c.op;
    EXPECT_EQ(t.publisher_->envelopes().size(), published) << c.setup << " " << c.op;
  }
}

TEST_F(TimerTest, AChangeWhoseWriteFailsLeavesTheTimerAsItWasAndPublishesNothing) {
  entries_->fail_insert = true;
  EXPECT_EQ(start(), Result<void>(std::unexpected(testing::storage_down())));
  EXPECT_TRUE(state().is_stopped());
  EXPECT_TRUE(entries_->all().empty());
  entries_->fail_insert = false;

  ASSERT_TRUE(start());
  const auto id = entry_id();
  const auto running = state();
  publisher_->clear();
  clock_->advance(secs(70));
  entries_->fail_update = true;
  EXPECT_EQ(pause(), Result<void>(std::unexpected(testing::storage_down())));
  EXPECT_EQ(state(), running) << "a pause that was not written is no pause";
  EXPECT_EQ(stop(), Result<void>(std::unexpected(testing::storage_down())));
  EXPECT_EQ(state(), running);
  EXPECT_TRUE(entry(id).is_open());
  EXPECT_EQ(entry(id).duration, secs(0));
  EXPECT_TRUE(publisher_->envelopes().empty());

  // Once the disk takes writes again, the same requests go through with the time counted.
  entries_->fail_update = false;
  ASSERT_TRUE(pause());
  EXPECT_EQ(entry(id).duration, secs(70));
  const auto paused = state();
  entries_->fail_update = true;
  EXPECT_FALSE(run(io_, timer_->discard_trailing(secs(30))));
  EXPECT_EQ(state(), paused);
  EXPECT_FALSE(stop());
  EXPECT_EQ(state(), paused);
  entries_->fail_update = false;
  ASSERT_TRUE(stop());
  EXPECT_EQ(entry(id).duration, secs(70));
  EXPECT_FALSE(entry(id).is_open());
}

TEST_F(TimerTest, RestoreTakesUpTheUsersOpenEntryOrLeavesTheTimerAlone) {
  ASSERT_TRUE(run(io_, timer_->restore(kUser)));
  EXPECT_TRUE(state().is_stopped());

  ASSERT_TRUE(start());
  const auto running = state();
  ASSERT_TRUE(run(io_, timer_->restore(tq_core::UserId::generate())));
  EXPECT_EQ(state(), running);

  // Another process left an open entry of this user with 25 minutes stored: it replaces the
  // running timer, paused, and nothing is written or announced.
  const tq_core::TimeEntry older{.id = tq_core::TimeEntryId::generate(),
                                 .user_id = kUser,
                                 .device_id = kDevice,
                                 .started_at = clock_->now().checked_add(secs(1)).value(),
                                 .duration = secs(1500)};
  entries_->put(older);
  publisher_->clear();
  ASSERT_TRUE(run(io_, timer_->restore(kUser)));
  EXPECT_EQ(state(), TimerState(TimerState::Paused{older.id, secs(1500)}));
  EXPECT_EQ(entry(older.id), older);
  EXPECT_TRUE(publisher_->envelopes().empty());

  entries_->fail_get = true;
  EXPECT_FALSE(run(io_, timer_->restore(kUser)));
  EXPECT_EQ(state(), TimerState(TimerState::Paused{older.id, secs(1500)}));
}

TEST_F(TimerTest, DiscardTrailingShrinksThePausedTimeNotBelowZero) {
  ASSERT_TRUE(start());
  const auto id = entry_id();
  clock_->advance(secs(1200));
  ASSERT_TRUE(pause());
  publisher_->clear();

  ASSERT_TRUE(run(io_, timer_->discard_trailing(secs(720))));
  EXPECT_EQ(state(), TimerState(TimerState::Paused{id, secs(480)}));
  EXPECT_EQ(entry(id).duration, secs(480));
  ASSERT_TRUE(run(io_, timer_->discard_trailing(secs(10'000))));
  EXPECT_EQ(state(), TimerState(TimerState::Paused{id, secs(0)}));
  EXPECT_EQ(entry(id).duration, secs(0));
  EXPECT_TRUE(publisher_->envelopes().empty());
}

TEST_F(TimerTest, CheckpointsStoreTheRunningTimeSoARestartLosesNothingStored) {
  ASSERT_TRUE(start());
  const auto id = entry_id();
  clock_->advance(secs(150));
  ASSERT_TRUE(run(io_, timer_->checkpoint()));
  EXPECT_EQ(entry(id).duration, secs(150));
  EXPECT_TRUE(entry(id).is_open());
  EXPECT_EQ(publisher_->kinds(), (std::vector<EventKind>{EventKind::TimerStarted}));
  // As of an earlier moment: the stop credits the time up to its signal, not its own wait.
  clock_->advance(secs(25));
  ASSERT_TRUE(run(io_, timer_->checkpoint(clock_->now().checked_sub(secs(20)).value())));
  EXPECT_EQ(entry(id).duration, secs(155));

  // The agent dies here; a new process restores what the checkpoint stored.
  auto restarted = std::make_shared<TimerService>(entries_, publisher_, clock_, kDevice);
  ASSERT_TRUE(run(io_, restarted->restore(kUser)));
  EXPECT_EQ(run(io_, restarted->snapshot()).state, TimerState(TimerState::Paused{id, secs(155)}));

  // Paused or stopped timers have nothing to bring up to date.
  ASSERT_TRUE(pause());
  clock_->advance(secs(100));
  ASSERT_TRUE(run(io_, timer_->checkpoint()));
  EXPECT_EQ(entry(id).duration, secs(175));
  ASSERT_TRUE(stop());
  const auto closed = entry(id);
  ASSERT_TRUE(run(io_, timer_->checkpoint()));
  EXPECT_EQ(entry(id), closed);
}

TEST_F(TimerTest, ACheckpointNeverWritesAnEntryClosedElsewhere) {
  tq_core::log::ScopedCapture log;
  ASSERT_TRUE(start());
  const auto id = entry_id();
  // A second process stopped this entry after 16 s; this one still thinks it runs.
  auto closed = entry(id);
  closed.ended_at = clock_->now().checked_add(secs(16)).value();
  closed.duration = secs(16);
  entries_->put(closed);
  clock_->advance(secs(44));

  ASSERT_TRUE(run(io_, timer_->checkpoint()));
  EXPECT_EQ(entry(id), closed);
  const auto warned = log->with_message(
      "the running time entry is no longer open in storage; its time is not checkpointed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("time_entry_id"), id.to_string());
}

TEST_F(TimerTest, CheckpointTaskWaitsForARunWritesWhileRunningAndEndsWhenStopped) {
  tq_core::async::CancellationToken stop_checkpoints;
  bool ended = false;
  asio::co_spawn(io_, timer_->run_checkpoints(stop_checkpoints, 1ms),
                 [&](std::exception_ptr) { ended = true; });
  io_.restart();
  io_.poll();
  EXPECT_FALSE(ended);
  // With the task's timer pending the context never runs out of work: drive it step by step.
  auto drive = [&](asio::awaitable<Result<void>> step) {
    std::optional<Result<void>> outcome;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { outcome.emplace(co_await std::move(step)); },
        asio::detached);
    while (!outcome) io_.run_one();
    return *outcome;
  };

  ASSERT_TRUE(drive(timer_->start(kUser, std::nullopt, std::nullopt, std::nullopt)));
  const auto id = entries_->all().at(0).id;
  clock_->advance(secs(61));
  while (entry(id).duration != secs(61)) io_.run_one();
  ASSERT_TRUE(drive(timer_->pause()));
  clock_->advance(secs(30));
  stop_checkpoints.cancel();
  io_.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(entry(id).duration, secs(61));
  EXPECT_TRUE(entry(id).is_open());
}

// Two connections race: one pauses while the other stops. Whatever order the locks grant, the
// entry ends closed with the stop's total.
TEST(TimerRace, PauseRacingStopNeverReopensTheEntry) {
  asio::thread_pool pool(4);
  auto clock = std::make_shared<tq_core::ManualClock>(
      tq_core::Timestamp::parse_rfc3339("2026-03-02T08:00:00Z").value());
  auto entries = std::make_shared<testing::FakeTimeEntries>();
  auto publisher = std::make_shared<testing::RecordingPublisher>();
  for (int round = 0; round < 200; ++round) {
    auto timer = std::make_shared<TimerService>(entries, publisher, clock, kDevice);
    asio::io_context io;
    ASSERT_TRUE(run(io, timer->start(kUser, std::nullopt, std::nullopt, std::nullopt)));
    const auto id = run(io, timer->snapshot()).state.active_entry().value();
    clock->advance(secs(5));

    std::atomic<int> done = 0;
    auto finish = [&](std::exception_ptr, auto) { ++done; };
    asio::co_spawn(asio::make_strand(pool), timer->pause(), finish);
    asio::co_spawn(asio::make_strand(pool), timer->stop(), finish);
    while (done < 2) std::this_thread::yield();

    const auto stored = entries->find(id).value();
    ASSERT_FALSE(stored.is_open()) << "round " << round;
    EXPECT_EQ(stored.duration, secs(5)) << "round " << round;
  }
  pool.join();
}

}  // namespace
}  // namespace tq_app
