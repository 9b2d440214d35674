#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tq_bus/event_bus.hpp"
#include "tq_core/async/cancellation.hpp"
#include "tq_core/async/mutex.hpp"
#include "tq_core/async/notify.hpp"
#include "tq_core/error.hpp"
#include "tq_core/events.hpp"
#include "tq_core/ids.hpp"
#include "tq_core/model.hpp"
#include "tq_core/state.hpp"
#include "tq_core/time.hpp"
#include "tq_storage/repositories.hpp"

namespace tq_app {

// The device's one work timer. Every run from start to stop is one time entry; every change is
// announced on the bus. Refusals are InvalidState errors of the entity "timer".
//
// Each change of state and the write of its entry happen under one lock, and the new state is
// taken only once its write has succeeded: a change whose write fails leaves the timer as it was
// and answers the error. Two racing requests thus see each other's writes in the order of their
// state changes, and a pause that lost the race against a stop can never write the entry back
// open. While the timer runs, run_checkpoints brings the entry's stored duration up to date every
// checkpoint period, counted from the moment it started or resumed, so an agent that dies without
// an orderly stop loses at most one period; restore credits whatever was stored.
class TimerService {
 public:
  static constexpr std::chrono::seconds kCheckpointPeriod{15};

  TimerService(std::shared_ptr<tq_storage::TimeEntryRepository> time_entries,
               std::shared_ptr<tq_bus::EventPublisher> publisher,
               std::shared_ptr<const tq_core::Clock> clock, tq_core::DeviceId device_id);

  // Stopped → Running with a new open entry (duration 0). Project and task are fixed here.
  asio::awaitable<tq_core::Result<void>> start(tq_core::UserId user,
                                               std::optional<std::string> note,
                                               std::optional<std::int64_t> project_id,
                                               std::optional<std::int64_t> task_id);
  // Running → Paused; the entry's duration becomes the elapsed time.
  asio::awaitable<tq_core::Result<void>> pause();
  // Paused → Running; nothing is written.
  asio::awaitable<tq_core::Result<void>> resume();
  // Running or Paused → Stopped; the entry is closed with the total.
  asio::awaitable<tq_core::Result<void>> stop();
  // The user's open entry, if any, becomes the Paused timer with its stored duration, whatever
  // the state was. Writes and publishes nothing.
  asio::awaitable<tq_core::Result<void>> restore(tq_core::UserId user);
  // Paused only: removes `duration` from the end of the accumulated time (not below zero) and
  // stores the result. Publishes nothing.
  asio::awaitable<tq_core::Result<void>> discard_trailing(tq_core::WallDuration duration);
  asio::awaitable<tq_core::TimerSnapshot> snapshot();

  // Running only: stores the time elapsed at `as_of` (now when none) as the entry's duration, in
  // one small write that touches an open entry only: an entry closed meanwhile by someone else is
  // left as it is (logged). Otherwise does nothing.
  asio::awaitable<tq_core::Result<void>> checkpoint(
      std::optional<tq_core::Timestamp> as_of = std::nullopt);
  // Until `stop` is cancelled: while the timer runs, checkpoints it at every whole `period` since
  // the moment it started or resumed; while it does not, waits without waking. A failed
  // checkpoint is logged at ERROR and tried again at the next period. Run it on a strand
  // (Runtime::executor()).
  asio::awaitable<void> run_checkpoints(
      tq_core::async::CancellationToken stop,
      std::chrono::steady_clock::duration period = kCheckpointPeriod);

 private:
  // Writes duration (and, when finishing, the end) of a stored entry; answers the entry as
  // written. Called with lock_ held.
  asio::awaitable<tq_core::Result<tq_core::TimeEntry>> persist(tq_core::TimeEntryId id,
                                                               tq_core::WallDuration duration,
                                                               bool finish);
  asio::awaitable<void> publish(tq_core::DomainEvent event);
  // Takes `next` as the timer's state (lock_ held) and tells the checkpoint task.
  void change_state(tq_core::TimerState next);
  // The running timer's checkpoint as of `at`; called with lock_ held.
  asio::awaitable<tq_core::Result<void>> checkpoint_locked(tq_core::Timestamp at);

  // The run being timed: which change of state began it, and when (for the checkpoint periods).
  struct Run {
    std::uint64_t generation;
    std::chrono::steady_clock::time_point began;
  };
  asio::awaitable<std::optional<Run>> current_run();

  std::shared_ptr<tq_storage::TimeEntryRepository> time_entries_;
  std::shared_ptr<tq_bus::EventPublisher> publisher_;
  std::shared_ptr<const tq_core::Clock> clock_;
  tq_core::DeviceId device_id_;

  tq_core::async::AsyncMutex lock_;
  tq_core::TimerState state_;                    // guarded by lock_
  std::uint64_t generation_ = 0;                 // guarded by lock_; counts changes of state
  std::chrono::steady_clock::time_point began_;  // guarded by lock_; when the current run began
  tq_core::async::Notify changed_;               // a change of state, for the checkpoint task
};

}  // namespace tq_app
