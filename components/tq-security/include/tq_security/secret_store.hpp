#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "tq_core/error.hpp"
#include "tq_security/secret_bytes.hpp"

namespace tq_security {

// Small named secrets kept outside the database, in the operating system's credential store.
// An entry is addressed by the store's service name and the entry name. Every operation does its
// blocking work on a blocking pool and never on the awaiting coroutine's executor. A missing
// entry is not a failure: `get` answers none and `remove` succeeds. Failures of the store are
// DependencyUnavailable "os secret store"; a stored value that is not canonical Base64 text is
// Serialization "corrupt secret store entry: ...". Nothing is retried or logged here.
//
// The arguments are copied or encoded before the operation first suspends; they need to live only
// until the returned awaitable is awaited.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Stores `value` under `name`, replacing any earlier value.
  virtual asio::awaitable<tq_core::Result<void>> set(std::string name,
                                                     std::span<const std::uint8_t> value) = 0;
  // The bytes stored under `name`, or none when there is no such entry.
  virtual asio::awaitable<tq_core::Result<std::optional<SecretBytes>>> get(std::string name) = 0;
  // Deletes the entry; succeeds also when there was none.
  virtual asio::awaitable<tq_core::Result<void>> remove(std::string name) = 0;
};

// A failure reported by the credential store, with the store's own text as the reason.
tq_core::DomainError secret_store_error(std::string text);

}  // namespace tq_security
