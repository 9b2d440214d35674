#include "tq_bus/event_bus.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tq_core/async/detail/waiter.hpp"
#include "tq_core/log.hpp"

namespace tq_bus {
namespace detail {

using tq_core::EventEnvelope;
using tq_core::async::detail::WaitNode;
using tq_core::async::detail::WaitNodePtr;
using tq_core::async::detail::WaitOwner;
using tq_core::async::detail::WaitQueue;
using SharedEnvelope = std::shared_ptr<const EventEnvelope>;

// The ring behind one bus, shared by the bus and its subscriptions. One mutex guards it all: each
// call holds it for a few steps and never while an envelope is copied or freed.
class Ring final : public WaitOwner {
 public:
  explicit Ring(std::size_t slots) : slots_(slots), mask_(slots - 1) {}

  std::size_t capacity() const { return slots_.size(); }

  void publish(EventEnvelope envelope) {
    auto shared = std::make_shared<const EventEnvelope>(std::move(envelope));
    SharedEnvelope replaced;
    std::vector<WaitNodePtr> woken;
    {
      std::lock_guard guard(lock_);
      // Nobody to tell, or nobody will read it any more: dropped, the tail stays.
      if (subscriptions_ == 0 || closed_) return;
      const std::uint64_t position = tail_++;
      Slot& slot = slots_[position & mask_];
      replaced = std::exchange(slot.envelope, std::move(shared));
      slot.position = position;
      slot.unread = subscriptions_;
      while (auto node = waiting_.pop_granted()) woken.push_back(std::move(node));
    }
    for (auto& node : woken) WaitNode::deliver(std::move(node));
  }

  std::uint64_t subscribe() {
    std::lock_guard guard(lock_);
    ++subscriptions_;
    return tail_;
  }

  void unsubscribe(std::uint64_t next) {
    std::vector<SharedEnvelope> released;
    {
      std::lock_guard guard(lock_);
      --subscriptions_;
      for (std::uint64_t p = std::max(next, oldest_held()); p < tail_; ++p) {
        Slot& slot = slots_[p & mask_];
        if (--slot.unread == 0) released.push_back(std::move(slot.envelope));
      }
    }
  }

  void close() {
    std::vector<WaitNodePtr> woken;
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      while (auto node = waiting_.pop_granted()) woken.push_back(std::move(node));
    }
    for (auto& node : woken) WaitNode::deliver(std::move(node));
  }

  struct Taken {
    SharedEnvelope envelope;   // set when an envelope was read
    std::uint64_t missed = 0;  // set when the subscription fell behind the ring
    bool up_to_date = false;   // nothing to read yet
    bool closed = false;       // nothing to read, ever
  };

  // One step of a subscription's read at position `next`, which it advances.
  Taken take(std::uint64_t& next) {
    std::lock_guard guard(lock_);
    if (next == tail_) return Taken{.up_to_date = true, .closed = closed_};
    if (next < oldest_held()) {
      const std::uint64_t oldest = oldest_held();
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return Taken{.missed = missed};
    }
    Slot& slot = slots_[next & mask_];
    ++next;
    // Every subscription counted at publication has read it: the ring need not keep it.
    if (--slot.unread == 0) return Taken{.envelope = std::move(slot.envelope)};
    return Taken{.envelope = slot.envelope};
  }

  std::size_t waiting() const {
    std::lock_guard guard(lock_);
    return waiting_.size();
  }

  // A wait parks only while its subscription is up to date and the bus is open; the tag is the
  // position the subscription waits to read.
  bool grant_or_enqueue(const WaitNodePtr& node) override {
    std::lock_guard guard(lock_);
    if (closed_ || node->tag() != tail_) return true;
    waiting_.push(node);
    return false;
  }

  void withdraw(WaitNode& node) override {
    std::lock_guard guard(lock_);
    waiting_.erase(node);
  }

  // A wake-up only says "look again"; the envelopes stay in the ring for whoever reads them.
  void hand_back(WaitNode&) override {}

 private:
  struct Slot {
    SharedEnvelope envelope;
    std::uint64_t position = 0;
    std::size_t unread = 0;  // subscriptions counted at publication that have not read it yet
  };

  std::uint64_t oldest_held() const { return tail_ > slots_.size() ? tail_ - slots_.size() : 0; }

  mutable std::mutex lock_;
  std::vector<Slot> slots_;
  const std::uint64_t mask_;
  std::uint64_t tail_ = 0;
  std::size_t subscriptions_ = 0;
  bool closed_ = false;
  WaitQueue waiting_;
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "tq_bus";

class BusSubscription final : public EventSubscription {
 public:
  BusSubscription(std::shared_ptr<detail::Ring> ring, std::span<const tq_core::EventKind> kinds)
      : ring_(std::move(ring)), kinds_(kinds.begin(), kinds.end()), next_(ring_->subscribe()) {}
  ~BusSubscription() override { ring_->unsubscribe(next_); }

  asio::awaitable<std::optional<tq_core::EventEnvelope>> recv() override {
    for (;;) {
      auto taken = ring_->take(next_);
      if (taken.envelope) {
        if (wants(taken.envelope->kind())) co_return tq_core::EventEnvelope(*taken.envelope);
        continue;
      }
      if (taken.missed > 0) {
        tq_core::log::warn(kTarget,
                           "event bus subscriber lagged; oldest events were dropped for it",
                           {{"missed", taken.missed}});
        continue;
      }
      if (taken.closed) co_return std::nullopt;
      co_await tq_core::async::detail::park(ring_, next_);
    }
  }

 private:
  bool wants(tq_core::EventKind kind) const {
    return kinds_.empty() || std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }

  std::shared_ptr<detail::Ring> ring_;
  std::vector<tq_core::EventKind> kinds_;
  std::uint64_t next_;
};

std::size_t ring_size(std::size_t capacity) {
  if (capacity == 0 || capacity > std::numeric_limits<std::size_t>::max() / 2)
    throw std::invalid_argument(
        "event bus capacity must be at least 1 and at most half the "
        "address space");
  return std::bit_ceil(capacity);
}

}  // namespace

EventBus::EventBus(std::size_t capacity)
    : ring_(std::make_shared<detail::Ring>(ring_size(capacity))) {}

EventBus::~EventBus() {
  ring_->close();
}

void EventBus::close() {
  ring_->close();
}

asio::awaitable<tq_core::Result<void>> EventBus::publish(tq_core::EventEnvelope envelope) {
  ring_->publish(std::move(envelope));
  co_return tq_core::Result<void>{};
}

asio::awaitable<tq_core::Result<std::unique_ptr<EventSubscription>>> EventBus::subscribe(
    std::span<const tq_core::EventKind> kinds) {
  std::unique_ptr<EventSubscription> subscription = std::make_unique<BusSubscription>(ring_, kinds);
  co_return subscription;
}

std::size_t EventBus::capacity() const {
  return ring_->capacity();
}

std::size_t EventBus::waiting_receivers() const {
  return ring_->waiting();
}

}  // namespace tq_bus
