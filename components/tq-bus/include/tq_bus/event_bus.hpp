#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "tq_core/error.hpp"
#include "tq_core/events.hpp"

namespace tq_bus {

// One subscriber's view of the bus, driven by one task at a time.
class EventSubscription {
 public:
  virtual ~EventSubscription() = default;

  // The next envelope of a subscribed kind, in publication order, or none once the bus has shut
  // down and everything buffered for this subscription has been read (and on every call after).
  // A subscriber that fell more than the bus's capacity behind loses the oldest envelopes: the
  // loss is logged with its count and reading goes on with the oldest envelope still held.
  // Cancelling a waiting recv (asio::system_error operation_aborted) loses no envelope.
  virtual asio::awaitable<std::optional<tq_core::EventEnvelope>> recv() = 0;
};

// Where facts are announced. Publishing never waits for a subscriber.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual asio::awaitable<tq_core::Result<void>> publish(tq_core::EventEnvelope envelope) = 0;
};

// Where tasks sign up for facts. An empty list of kinds means every kind.
class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  virtual asio::awaitable<tq_core::Result<std::unique_ptr<EventSubscription>>> subscribe(
      std::span<const tq_core::EventKind> kinds) = 0;
};

namespace detail {
class Ring;
}

// The in-process broadcast of envelopes: a fixed ring of the most recent ones, shared by every
// subscription. An envelope published while nobody is subscribed is dropped; a subscription sees
// only what is published after it was made. Publishing and subscribing never fail and never wait;
// all calls are safe from any thread. Releasing the bus closes it: subscriptions still read what
// was buffered for them, then get none.
class EventBus final : public EventPublisher, public EventSubscriber {
 public:
  // `capacity` is rounded up to the next power of two. Zero, or more than half the address
  // space, is a programming error (std::invalid_argument).
  explicit EventBus(std::size_t capacity);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  ~EventBus() override;

  asio::awaitable<tq_core::Result<void>> publish(tq_core::EventEnvelope envelope) override;
  asio::awaitable<tq_core::Result<std::unique_ptr<EventSubscription>>> subscribe(
      std::span<const tq_core::EventKind> kinds) override;

  // Closes the bus as releasing it does, while others still hold it: subscriptions read what was
  // published before and then get none; later publishes are dropped. For the agent's stop, so
  // that what was published is drained before the process ends. Idempotent.
  void close();

  // The number of slots in the ring.
  std::size_t capacity() const;
  // Subscriptions waiting in recv right now (for tests and diagnostics).
  std::size_t waiting_receivers() const;

 private:
  std::shared_ptr<detail::Ring> ring_;
};

}  // namespace tq_bus
