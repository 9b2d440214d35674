#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tq_security/secret_store.hpp"

namespace tq_security::testing {

// A secret store in memory, for unit tests of code that uses a SecretStore. Failures can be
// injected per operation; calls are counted so that tests can show that nothing was written.
class MemorySecretStore final : public SecretStore {
 public:
  asio::awaitable<tq_core::Result<void>> set(std::string name,
                                             std::span<const std::uint8_t> value) override {
    SecretBytes bytes(value.begin(), value.end());
    std::lock_guard guard(lock_);
    ++set_calls_;
    if (fail_set_) co_return std::unexpected(*fail_set_);
    entries_.insert_or_assign(std::move(name), std::move(bytes));
    co_return tq_core::Result<void>();
  }

  asio::awaitable<tq_core::Result<std::optional<SecretBytes>>> get(std::string name) override {
    std::lock_guard guard(lock_);
    if (fail_get_) co_return std::unexpected(*fail_get_);
    auto it = entries_.find(name);
    if (it == entries_.end()) co_return std::optional<SecretBytes>();
    co_return std::optional<SecretBytes>(it->second);
  }

  asio::awaitable<tq_core::Result<void>> remove(std::string name) override {
    std::lock_guard guard(lock_);
    entries_.erase(name);
    co_return tq_core::Result<void>();
  }

  void put(const std::string& name, SecretBytes value) {
    std::lock_guard guard(lock_);
    entries_.insert_or_assign(name, std::move(value));
  }
  std::optional<SecretBytes> peek(const std::string& name) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void fail_get(tq_core::DomainError error) {
    std::lock_guard guard(lock_);
    fail_get_ = std::move(error);
  }
  void fail_set(tq_core::DomainError error) {
    std::lock_guard guard(lock_);
    fail_set_ = std::move(error);
  }
  std::size_t set_calls() const {
    std::lock_guard guard(lock_);
    return set_calls_;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, SecretBytes> entries_;
  std::optional<tq_core::DomainError> fail_get_, fail_set_;
  std::size_t set_calls_ = 0;
};

}  // namespace tq_security::testing
