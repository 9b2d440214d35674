#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "tq_app/timer.hpp"
#include "tq_app/tracking.hpp"
#include "tq_core/async/mutex.hpp"
#include "tq_core/error.hpp"
#include "tq_core/observations.hpp"
#include "tq_core/time.hpp"

namespace tq_app {

// Turns an idle report into an automatic pause of tracking and the timer, and keeps the reported
// stretch as the one pending keep-or-discard decision until the user settles it.
//
// Lock order: the decision's lock is taken first and held while tracking and the timer are
// called, which take only their own locks; neither of them ever takes this one.
class IdleWatchdog {
 public:
  IdleWatchdog(std::shared_ptr<TrackingService> tracking, std::shared_ptr<TimerService> timer);

  // An idle report while tracking is active and nothing is pending: pauses tracking, then the
  // timer (whose refusal does not matter), and records the idle duration. Otherwise nothing.
  asio::awaitable<void> on_idle(tq_core::IdleStatus status);
  asio::awaitable<std::optional<tq_core::WallDuration>> pending_idle();
  // Settles the pending decision: unless kept, the stretch is first removed from the paused
  // timer; then tracking and the timer run again. Without a pending decision nothing happens.
  // Always succeeds: the steps' refusals and failures are part of the expected outcomes.
  asio::awaitable<tq_core::Result<void>> resolve(bool keep);

 private:
  std::shared_ptr<TrackingService> tracking_;
  std::shared_ptr<TimerService> timer_;

  tq_core::async::AsyncMutex lock_;
  std::optional<tq_core::WallDuration> pending_;  // guarded by lock_
};

}  // namespace tq_app
