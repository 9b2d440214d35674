#include "tq_core/state.hpp"

#include <gtest/gtest.h>

#include "tq_core/testing/time.hpp"

namespace tq_core {
namespace {

using testing::at;

std::string refusal(const DomainError& e) {
  EXPECT_EQ(e.kind(), DomainError::Kind::InvalidState);
  return e.to_string();
}

TEST(TimerState, StartPauseResumeStopAccumulatesOnlyRunningTime) {
  const auto id = TimeEntryId::generate();
  const std::int64_t ten = 36'000;  // 10:00:00
  auto running = TimerState().start(id, at(ten)).value();
  EXPECT_EQ(running, TimerState(TimerState::Running{id, at(ten), WallDuration::zero()}));

  auto paused = running.pause(at(ten + 5, 500'000'000)).value();
  EXPECT_EQ(paused.elapsed, WallDuration(5, 500'000'000));
  EXPECT_EQ(paused.next, TimerState(TimerState::Paused{id, WallDuration(5, 500'000'000)}));
  EXPECT_EQ(paused.next.elapsed(at(ten + 300)), WallDuration(5, 500'000'000));

  auto resumed = paused.next.resume(at(ten + 600)).value();
  EXPECT_EQ(resumed,
            TimerState(TimerState::Running{id, at(ten + 600), WallDuration(5, 500'000'000)}));

  auto stopped = resumed.stop(at(ten + 602)).value();
  EXPECT_EQ(stopped.elapsed, WallDuration(7, 500'000'000));
  EXPECT_TRUE(stopped.next.is_stopped());
  EXPECT_EQ(stopped.next.elapsed(at(ten + 700)), WallDuration::zero());
}

TEST(TimerState, RefusalsKeepTheStateAndSayWhy) {
  const auto id = TimeEntryId::generate();
  const TimerState stopped;
  const TimerState running(TimerState::Running{id, at(100), WallDuration::zero()});
  const TimerState paused(TimerState::Paused{id, WallDuration::from_secs(4)});
  const std::string prefix = "invalid state transition for timer: ";

  EXPECT_EQ(refusal(running.start(TimeEntryId::generate(), at(1)).error()),
            prefix + "cannot start while a timer is already running or paused");
  EXPECT_EQ(refusal(paused.start(TimeEntryId::generate(), at(1)).error()),
            prefix + "cannot start while a timer is already running or paused");
  EXPECT_EQ(refusal(stopped.pause(at(1)).error()), prefix + "no active timer");
  EXPECT_EQ(refusal(paused.pause(at(1)).error()),
            prefix + "cannot pause a timer that is not running");
  EXPECT_EQ(refusal(stopped.resume(at(1)).error()), prefix + "no active timer");
  EXPECT_EQ(refusal(running.resume(at(1)).error()),
            prefix + "cannot resume a timer that is not paused");
  EXPECT_EQ(refusal(stopped.stop(at(1)).error()),
            prefix + "cannot stop a timer that is not running");
  EXPECT_EQ(refusal(stopped.discard_trailing(WallDuration::from_secs(1)).error()),
            prefix + "no active timer");
  EXPECT_EQ(refusal(running.discard_trailing(WallDuration::from_secs(1)).error()),
            prefix + "can only discard trailing duration while paused");
  EXPECT_EQ(refusal(stopped.active_entry().error()), prefix + "no active timer");
  EXPECT_EQ(paused.active_entry().value(), id);
}

TEST(TimerState, ArithmeticNeverGoesNegativeAndSaturates) {
  const auto id = TimeEntryId::generate();
  // The clock reads earlier than the running stretch's start: nothing is lost, nothing added.
  const TimerState running(TimerState::Running{id, at(1000), WallDuration::from_secs(30)});
  EXPECT_EQ(running.pause(at(900)).value().elapsed, WallDuration::from_secs(30));

  const TimerState paused(TimerState::Paused{id, WallDuration::from_secs(4 * 60)});
  EXPECT_EQ(paused.discard_trailing(WallDuration::from_secs(10 * 60)).value(),
            TimerState(TimerState::Paused{id, WallDuration::zero()}));
  EXPECT_EQ(paused.stop(at(5)).value().elapsed, WallDuration::from_secs(4 * 60));

  const TimerState huge(TimerState::Running{id, at(0), WallDuration::max()});
  EXPECT_EQ(huge.elapsed(at(1000)), WallDuration::max());
}

TEST(TrackingState, TransitionsAndRefusals) {
  const auto started = TrackingState().start(at(50)).value();
  EXPECT_TRUE(started.is_active());
  const auto paused = started.pause().value();
  EXPECT_FALSE(paused.is_active());
  EXPECT_EQ(paused.resume().value(), TrackingState(TrackingState::Active{at(50)}));
  EXPECT_TRUE(paused.stop().value().is_stopped());

  const std::string prefix = "invalid state transition for tracking: ";
  EXPECT_EQ(refusal(started.start(at(1)).error()),
            prefix + "cannot start tracking that is already active or paused");
  EXPECT_EQ(refusal(paused.pause().error()), prefix + "cannot pause tracking that is not active");
  EXPECT_EQ(refusal(started.resume().error()),
            prefix + "cannot resume tracking that is not paused");
  EXPECT_EQ(refusal(TrackingState().stop().error()),
            prefix + "cannot stop tracking that is not running");
}

}  // namespace
}  // namespace tq_core
