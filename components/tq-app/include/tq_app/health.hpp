#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "tq_app/day_zone.hpp"
#include "tq_app/deducted_seconds.hpp"
#include "tq_app/idle.hpp"
#include "tq_app/timer.hpp"
#include "tq_app/tracking.hpp"
#include "tq_core/error.hpp"
#include "tq_core/ids.hpp"
#include "tq_core/time.hpp"
#include "tq_ipc/responses.hpp"
#include "tq_storage/repositories.hpp"

namespace tq_app {

// A 64-bit count shared between one writer and readers that take no lock.
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Assembles the dashboard's status. Reads memory and two storage queries and changes nothing; the
// parts are read one after another, so the report is not one atomic picture.
class HealthReporter {
 public:
  HealthReporter(std::shared_ptr<TimerService> timer, std::shared_ptr<TrackingService> tracking,
                 std::shared_ptr<tq_storage::OutboxRepository> outbox,
                 std::shared_ptr<const tq_core::Clock> clock, std::shared_ptr<IdleWatchdog> idle,
                 std::shared_ptr<tq_storage::TimeEntryRepository> time_entries,
                 std::shared_ptr<const DayZone> day_zone,
                 std::shared_ptr<const DeductedSeconds> deducted_seconds);

  // Screenshots seen since this process started; the screenshot bridge adds to it.
  const SharedCounter& screenshot_counter() const { return screenshot_counter_; }

  // The report for the signed-in user (none: nobody signed in). Fails only when the outbox
  // cannot be counted.
  asio::awaitable<tq_core::Result<tq_ipc::HealthReport>> report(
      std::optional<tq_core::UserId> user);
  // Whole seconds of the user's closed entries that started today (local day), less the seconds
  // the server deducted from this same day, not below zero. Never fails: what cannot be read
  // counts as nothing.
  asio::awaitable<std::uint64_t> recorded_today_seconds(std::optional<tq_core::UserId> user);

 private:
  std::shared_ptr<TimerService> timer_;
  std::shared_ptr<TrackingService> tracking_;
  std::shared_ptr<tq_storage::OutboxRepository> outbox_;
  std::shared_ptr<const tq_core::Clock> clock_;
  SharedCounter screenshot_counter_;
  std::shared_ptr<IdleWatchdog> idle_;
  std::shared_ptr<tq_storage::TimeEntryRepository> time_entries_;
  std::shared_ptr<const DayZone> day_zone_;
  std::shared_ptr<const DeductedSeconds> deducted_seconds_;
};

}  // namespace tq_app
