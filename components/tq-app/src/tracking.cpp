#include "tq_app/tracking.hpp"

#include <utility>

#include "publish.hpp"

namespace tq_app {

using tq_core::DomainEvent;
using tq_core::Result;
using tq_core::TrackingState;
namespace events = tq_core::events;

TrackingService::TrackingService(std::shared_ptr<tq_bus::EventPublisher> publisher,
                                 std::shared_ptr<const tq_core::Clock> clock,
                                 tq_core::DeviceId device_id)
    : publisher_(std::move(publisher)), clock_(std::move(clock)), device_id_(device_id) {}

asio::awaitable<Result<void>> TrackingService::start() {
  auto guard = co_await lock_.lock();
  auto next = state_.start(clock_->now());
  if (!next) co_return std::unexpected(std::move(next.error()));
  state_ = *next;
  guard.unlock();
  DomainEvent event = events::TrackingStarted{};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TrackingService::pause() {
  auto guard = co_await lock_.lock();
  auto next = state_.pause();
  if (!next) co_return std::unexpected(std::move(next.error()));
  state_ = *next;
  guard.unlock();
  DomainEvent event = events::TrackingPaused{};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TrackingService::resume() {
  auto guard = co_await lock_.lock();
  auto next = state_.resume();
  if (!next) co_return std::unexpected(std::move(next.error()));
  state_ = *next;
  guard.unlock();
  DomainEvent event = events::TrackingResumed{};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TrackingService::stop() {
  auto guard = co_await lock_.lock();
  auto next = state_.stop();
  if (!next) co_return std::unexpected(std::move(next.error()));
  state_ = *next;
  guard.unlock();
  DomainEvent event = events::TrackingStopped{};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<bool> TrackingService::is_active() {
  auto guard = co_await lock_.lock();
  co_return state_.is_active();
}

asio::awaitable<bool> TrackingService::should_collect() {
  return is_active();
}

asio::awaitable<tq_ipc::TrackingSnapshot> TrackingService::snapshot() {
  auto guard = co_await lock_.lock();
  co_return tq_ipc::TrackingSnapshot{state_, clock_->now()};
}

asio::awaitable<void> TrackingService::publish(DomainEvent event) {
  co_await detail::publish_quietly(*publisher_, std::move(event), device_id_, *clock_);
}

}  // namespace tq_app
