#pragma once

#include <cstdint>
#include <expected>
#include <utility>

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

// What a failed delivery means for the entries behind it.
enum class FailureScope : std::uint8_t {
  // This entry failed (the receiver refused it, its reply could not be read, ...); the next entry
  // may fare better.
  Entry,
  // The connection failed once the request was on its way (reset, time-out): the receiver may or
  // may not have the entry, and entries behind it would wait the same way now.
  Connection,
  // No connection could be made: the receiver never saw the entry, and nothing would reach it now.
  Unreachable,
};

struct DeliveryFailure {
  // Entry-scoped, so that a plain DomainError converts into a failure of this one entry.
  DeliveryFailure(tq_core::DomainError e, FailureScope s = FailureScope::Entry)  // NOLINT
      : error(std::move(e)), scope(s) {}

  tq_core::DomainError error;
  FailureScope scope;
};

using DeliveryResult = std::expected<DeliveryReceipt, DeliveryFailure>;

// The uplink of the sync engine. Shared by every caller and safe to call from several tasks at
// once; a failure is a value, never an exception.
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;

  // Hands one payload over. Success means the receiver has taken it; after a failure the
  // receiver may still have taken it (a reply lost on the way), so delivery is at least once.
  virtual asio::awaitable<DeliveryResult> deliver(SyncPayload payload) = 0;
  // Whether deliveries can be expected to get through now.
  virtual asio::awaitable<tq_core::Result<void>> health_check() = 0;
};

}  // namespace tq_sync
