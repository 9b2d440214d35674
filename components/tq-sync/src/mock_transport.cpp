#include "tq_sync/mock_transport.hpp"

namespace tq_sync {

namespace {
constexpr tq_core::StaticText kDependency = "sync transport (mock)";
}

MockTransport::MockTransport(std::shared_ptr<const tq_core::Clock> clock)
    : clock_(std::move(clock)) {}

asio::awaitable<DeliveryResult> MockTransport::deliver(SyncPayload payload) {
  if (fail_next_.exchange(false))
    co_return std::unexpected(
        tq_core::DomainError::dependency_unavailable(kDependency, "simulated delivery failure"));
  {
    std::lock_guard guard(lock_);
    if (recent_.size() == kKeptDeliveries) recent_.pop_front();
    recent_.push_back(std::move(payload));
    ++count_;
  }
  co_return DeliveryReceipt{1, clock_->now()};
}

asio::awaitable<tq_core::Result<void>> MockTransport::health_check() {
  if (!reachable_.load())
    co_return std::unexpected(
        tq_core::DomainError::dependency_unavailable(kDependency, "simulated outage"));
  co_return tq_core::Result<void>{};
}

std::uint64_t MockTransport::delivered_count() const {
  std::lock_guard guard(lock_);
  return count_;
}

std::vector<SyncPayload> MockTransport::recent_deliveries() const {
  std::lock_guard guard(lock_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace tq_sync
