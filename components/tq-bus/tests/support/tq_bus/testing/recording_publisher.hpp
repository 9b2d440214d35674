#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tq_bus/event_bus.hpp"
#include "tq_core/error.hpp"
#include "tq_core/events.hpp"

namespace tq_bus::testing {

// A publisher for tests: keeps every envelope it is given, from any thread, and answers each one
// with the error a test sets (after keeping it) or with success.
class RecordingPublisher final : public EventPublisher {
 public:
  asio::awaitable<tq_core::Result<void>> publish(tq_core::EventEnvelope envelope) override {
    std::optional<tq_core::DomainError> refusal;
    {
      std::lock_guard guard(lock_);
      envelopes_.push_back(std::move(envelope));
      refusal = refusal_;
    }
    if (refusal) co_return std::unexpected(std::move(*refusal));
    co_return tq_core::Result<void>{};
  }

  // From now on every publication fails with `error`; std::nullopt lets them succeed again.
  void refuse_with(std::optional<tq_core::DomainError> error) {
    std::lock_guard guard(lock_);
    refusal_ = std::move(error);
  }

  std::vector<tq_core::EventEnvelope> envelopes() const {
    std::lock_guard guard(lock_);
    return envelopes_;
  }
  std::vector<tq_core::DomainEvent> events() const {
    std::vector<tq_core::DomainEvent> out;
    for (const auto& e : envelopes()) out.push_back(e.event);
    return out;
  }
  std::vector<tq_core::EventKind> kinds() const {
    std::vector<tq_core::EventKind> out;
    for (const auto& e : envelopes()) out.push_back(e.kind());
    return out;
  }
  void clear() {
    std::lock_guard guard(lock_);
    envelopes_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<tq_core::EventEnvelope> envelopes_;
  std::optional<tq_core::DomainError> refusal_;
};

}  // namespace tq_bus::testing
