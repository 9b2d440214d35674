#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tq_core/time.hpp"
#include "tq_sync/transport.hpp"

namespace tq_sync {

// The receiver of an agent without a server: it accepts every payload. The two switches let
// tests simulate an outage and a single failed delivery; nothing in the agent sets them.
//
// The agent runs with this transport for as long as no server is configured, so it keeps only a
// count and the most recent deliveries (kKeptDeliveries), not every payload it ever saw.
class MockTransport final : public SyncTransport {
 public:
  static constexpr std::size_t kKeptDeliveries = 1000;

  explicit MockTransport(std::shared_ptr<const tq_core::Clock> clock);

  asio::awaitable<DeliveryResult> deliver(SyncPayload payload) override;
  asio::awaitable<tq_core::Result<void>> health_check() override;

  // The next delivery fails ("simulated delivery failure") and its payload is dropped; one
  // setting fails exactly one delivery, also under concurrent calls.
  void fail_next_delivery() { fail_next_.store(true); }
  // While false, health checks fail ("simulated outage"); deliveries still succeed.
  void set_reachable(bool reachable) { reachable_.store(reachable); }

  // Deliveries accepted since construction.
  std::uint64_t delivered_count() const;
  // The most recent accepted payloads, oldest first, at most kKeptDeliveries.
  std::vector<SyncPayload> recent_deliveries() const;

 private:
  std::shared_ptr<const tq_core::Clock> clock_;
  std::atomic<bool> fail_next_{false};
  std::atomic<bool> reachable_{true};
  mutable std::mutex lock_;
  std::deque<SyncPayload> recent_;
  std::uint64_t count_ = 0;
};

}  // namespace tq_sync
