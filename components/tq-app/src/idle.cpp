#include "tq_app/idle.hpp"

#include <utility>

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
  // A stopped or already paused timer still leaves the decision to be made.
  const auto timer_paused = co_await timer_->pause();
  (void)timer_paused;
  pending_ = status.duration_idle;
}

asio::awaitable<std::optional<tq_core::WallDuration>> IdleWatchdog::pending_idle() {
  auto guard = co_await lock_.lock();
  co_return pending_;
}

asio::awaitable<tq_core::Result<void>> IdleWatchdog::resolve(bool keep) {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return tq_core::Result<void>{};
  // Refusals (no timer, a running timer) and storage failures of these steps are expected
  // outcomes here; the decision is settled either way.
  if (!keep) {
    const auto discarded = co_await timer_->discard_trailing(*pending_);
    (void)discarded;
  }
  const auto tracking_resumed = co_await tracking_->resume();
  const auto timer_resumed = co_await timer_->resume();
  (void)tracking_resumed;
  (void)timer_resumed;
  pending_.reset();
  co_return tq_core::Result<void>{};
}

}  // namespace tq_app
