#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "tq_bus/event_bus.hpp"
#include "tq_collectors/collector.hpp"
#include "tq_core/async/mutex.hpp"
#include "tq_core/error.hpp"
#include "tq_core/events.hpp"
#include "tq_core/ids.hpp"
#include "tq_core/state.hpp"
#include "tq_core/time.hpp"
#include "tq_ipc/responses.hpp"

namespace tq_app {

// The switch that decides whether the desktop is observed: the collectors collect only while
// tracking is active. Kept in memory only; every process begins with tracking stopped. Every
// change is announced on the bus; refusals are InvalidState errors of the entity "tracking".
class TrackingService final : public tq_collectors::CollectionGate {
 public:
  TrackingService(std::shared_ptr<tq_bus::EventPublisher> publisher,
                  std::shared_ptr<const tq_core::Clock> clock, tq_core::DeviceId device_id);

  asio::awaitable<tq_core::Result<void>> start();
  asio::awaitable<tq_core::Result<void>> pause();
  asio::awaitable<tq_core::Result<void>> resume();
  asio::awaitable<tq_core::Result<void>> stop();

  asio::awaitable<bool> is_active();
  // The collectors' gate: collect exactly while tracking is active.
  asio::awaitable<bool> should_collect() override;
  asio::awaitable<tq_ipc::TrackingSnapshot> snapshot();

 private:
  asio::awaitable<void> publish(tq_core::DomainEvent event);

  std::shared_ptr<tq_bus::EventPublisher> publisher_;
  std::shared_ptr<const tq_core::Clock> clock_;
  tq_core::DeviceId device_id_;

  tq_core::async::AsyncMutex lock_;
  tq_core::TrackingState state_;  // guarded by lock_
};

}  // namespace tq_app
