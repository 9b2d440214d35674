#pragma once

#include <exception>
#include <utility>

#include <asio/awaitable.hpp>

#include "tq_bus/event_bus.hpp"
#include "tq_core/events.hpp"
#include "tq_core/time.hpp"

namespace tq_app::detail {

// Announces an event in a new envelope. Whether the bus took it never changes the result of the
// operation that announced it, so the outcome is dropped without a log line.
inline asio::awaitable<void> publish_quietly(tq_bus::EventPublisher& publisher,
                                             tq_core::DomainEvent event,
                                             tq_core::DeviceId device_id,
                                             const tq_core::Clock& clock) {
  tq_core::EventEnvelope envelope =
      tq_core::EventEnvelope::make(std::move(event), device_id, clock);
  try {
    const auto published = co_await publisher.publish(std::move(envelope));
    (void)published;
  } catch (const std::exception&) {
  }
}

}  // namespace tq_app::detail
