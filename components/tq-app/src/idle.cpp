#include "tq_app/idle.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "tq_core/log.hpp"

namespace tq_app {

IdleWatchdog::IdleWatchdog(std::shared_ptr<TrackingService> tracking,
                           std::shared_ptr<TimerService> timer)
    : tracking_(std::move(tracking)), timer_(std::move(timer)) {}

asio::awaitable<void> IdleWatchdog::on_idle(tq_core::IdleStatus status) {
  if (!status.is_idle) co_return;
  auto guard = co_await lock_.lock();
  if (pending_) co_return;
  const bool active = co_await tracking_->is_active();
  if (!active) co_return;
  // A tracking pause that fails leaves no decision behind, so a later report can try again.
  const auto tracking_paused = co_await tracking_->pause();
  if (!tracking_paused) co_return;
  // A stopped or already paused timer still leaves a decision, for tracking; the timer counted
  // none of the stretch then, and only its current run of it when it resumed meanwhile.
  const tq_core::TimerSnapshot before = co_await timer_->snapshot();
  const auto timer_paused = co_await timer_->pause();
  Decision decision{status.duration_idle, tq_core::WallDuration::zero(), timer_paused.has_value()};
  if (const auto* running = std::get_if<tq_core::TimerState::Running>(&before.state.variant());
      running && decision.timer_paused) {
    const auto ran = before.as_of.saturating_duration_since(running->started_at);
    decision.counted = std::min(status.duration_idle, ran);
  }
  pending_ = decision;
}

asio::awaitable<std::optional<tq_core::WallDuration>> IdleWatchdog::pending_idle() {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return std::nullopt;
  co_return pending_->idle;
}

asio::awaitable<tq_core::Result<void>> IdleWatchdog::resolve(bool keep) {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return tq_core::Result<void>{};
  const Decision decision = *pending_;
  // Refusals (the timer stopped or resumed by hand meanwhile) are expected outcomes here, and the
  // decision is settled either way; a storage failure is worth a line.
  if (!keep && decision.counted > tq_core::WallDuration::zero()) {
    const auto discarded = co_await timer_->discard_trailing(decision.counted);
    if (!discarded && discarded.error().kind() != tq_core::DomainError::Kind::InvalidState) {
      const std::string error = discarded.error().to_string();
      tq_core::log::error("tq_app::idle", "could not remove the discarded idle time",
                          {{"error", error}});
    }
  }
  const auto tracking_resumed = co_await tracking_->resume();
  (void)tracking_resumed;
  if (decision.timer_paused) {
    const auto timer_resumed = co_await timer_->resume();
    (void)timer_resumed;
  }
  pending_.reset();
  co_return tq_core::Result<void>{};
}

}  // namespace tq_app
