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
// The decision covers only what the timer counted of the idle stretch: nothing when the timer was
// not running (paused by the user, or stopped), and no more than its current run when it resumed
// during the stretch. Settling it resumes the timer only when the watchdog paused it, so a timer
// the user had paused stays paused.
//
// Lock order: the decision's lock is taken first and held while tracking and the timer are
// called, which take only their own locks; neither of them ever takes this one.
class IdleWatchdog {
 public:
  IdleWatchdog(std::shared_ptr<TrackingService> tracking, std::shared_ptr<TimerService> timer);

  // An idle report while tracking is active and nothing is pending: pauses tracking, then the
  // timer (whose refusal does not matter), and records the decision. Otherwise nothing.
  asio::awaitable<void> on_idle(tq_core::IdleStatus status);
  // The reported idle stretch of the pending decision.
  asio::awaitable<std::optional<tq_core::WallDuration>> pending_idle();
  // Settles the pending decision: unless kept, what the timer counted of the stretch is first
  // removed from it; then tracking runs again, and the timer when the watchdog had paused it.
  // Without a pending decision nothing happens. Always succeeds: the steps' refusals and failures
  // are part of the expected outcomes (a storage failure is logged).
  asio::awaitable<tq_core::Result<void>> resolve(bool keep);

 private:
  std::shared_ptr<TrackingService> tracking_;
  std::shared_ptr<TimerService> timer_;

  struct Decision {
    tq_core::WallDuration idle;     // as reported
    tq_core::WallDuration counted;  // what the timer counted of it
    bool timer_paused;              // the watchdog paused the timer
  };

  tq_core::async::AsyncMutex lock_;
  std::optional<Decision> pending_;  // guarded by lock_
};

}  // namespace tq_app
