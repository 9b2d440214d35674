#include "tq_app/health.hpp"

#include <utility>

namespace tq_app {

HealthReporter::HealthReporter(std::shared_ptr<TimerService> timer,
                               std::shared_ptr<TrackingService> tracking,
                               std::shared_ptr<tq_storage::OutboxRepository> outbox,
                               std::shared_ptr<const tq_core::Clock> clock,
                               std::shared_ptr<IdleWatchdog> idle,
                               std::shared_ptr<tq_storage::TimeEntryRepository> time_entries,
                               std::shared_ptr<const DayZone> day_zone,
                               std::shared_ptr<const DeductedSeconds> deducted_seconds)
    : timer_(std::move(timer)),
      tracking_(std::move(tracking)),
      outbox_(std::move(outbox)),
      clock_(std::move(clock)),
      screenshot_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      idle_(std::move(idle)),
      time_entries_(std::move(time_entries)),
      day_zone_(std::move(day_zone)),
      deducted_seconds_(std::move(deducted_seconds)) {}

asio::awaitable<tq_core::Result<tq_ipc::HealthReport>> HealthReporter::report(
    std::optional<tq_core::UserId> user) {
  tq_ipc::HealthReport report;
  report.as_of = clock_->now();
  report.timer = co_await timer_->snapshot();
  report.tracking = co_await tracking_->snapshot();
  auto pending = co_await outbox_->pending_count();
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  report.pending_sync_entries = *pending;
  report.screenshot_count = screenshot_counter_->load(std::memory_order_relaxed);
  report.pending_idle_decision = co_await idle_->pending_idle();
  report.recorded_today_seconds = co_await recorded_today_seconds(user);
  co_return report;
}

asio::awaitable<std::uint64_t> HealthReporter::recorded_today_seconds(
    std::optional<tq_core::UserId> user) {
  if (!user) co_return 0;
  const auto today = day_zone_->today_bounds(clock_->now());
  if (!today) co_return 0;
  auto total_ms = co_await time_entries_->completed_total_ms(*user, today->start, today->end);
  if (!total_ms || *total_ms <= 0) co_return 0;
  const std::uint64_t worked = static_cast<std::uint64_t>(*total_ms) / 1000;
  const std::uint64_t deducted = deducted_seconds_->for_day(today->start);
  co_return worked > deducted ? worked - deducted : 0;
}

}  // namespace tq_app
