#pragma once

#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "tq_security/secret_store.hpp"

namespace tq_security {

// The secret store on the operating system's credential store: on Linux the Secret Service
// (libsecret), schema "com.tolvenar.orlune.Secret" with the attributes `service` and `entry`.
// A secret is kept as the standard Base64 text of its bytes. Holds no mutable state; any number of
// tasks may share one instance.
class OsSecretStore final : public SecretStore {
 public:
  static constexpr std::string_view kDefaultService = "com.tolvenar.orlune";

  // `blocking` is the pool on which the credential-store calls run.
  explicit OsSecretStore(asio::any_io_executor blocking)
      : OsSecretStore(std::move(blocking), std::string(kDefaultService)) {}
  // Another service name keeps test runs apart from each other and from the agent's own entries.
  OsSecretStore(asio::any_io_executor blocking, std::string service)
      : blocking_(std::move(blocking)), service_(std::move(service)) {}

  const std::string& service() const { return service_; }

  asio::awaitable<tq_core::Result<void>> set(std::string name,
                                             std::span<const std::uint8_t> value) override;
  asio::awaitable<tq_core::Result<std::optional<SecretBytes>>> get(std::string name) override;
  asio::awaitable<tq_core::Result<void>> remove(std::string name) override;

 private:
  asio::any_io_executor blocking_;
  std::string service_;
};

}  // namespace tq_security
