#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "tq_core/error.hpp"
#include "tq_core/time.hpp"
#include "tq_sync/payload.hpp"

namespace tq_sync {

// What a receiver says about one accepted delivery.
struct DeliveryReceipt {
  std::uint32_t accepted = 0;
  tq_core::Timestamp server_time;
  friend bool operator==(const DeliveryReceipt&, const DeliveryReceipt&) = default;
};

// The uplink of the sync engine. Shared by every caller and safe to call from several tasks at
// once; a failure is a value, never an exception.
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;

  // Hands one payload over. Success means the receiver has taken it; after a failure the
  // receiver may still have taken it (a reply lost on the way), so delivery is at least once.
  virtual asio::awaitable<tq_core::Result<DeliveryReceipt>> deliver(SyncPayload payload) = 0;
  // Whether deliveries can be expected to get through now.
  virtual asio::awaitable<tq_core::Result<void>> health_check() = 0;
};

}  // namespace tq_sync
