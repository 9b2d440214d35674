#include "tq_agentd/storage_key.hpp"

#include <fmt/format.h>

#include "tq_core/log.hpp"

namespace tq_agentd::storage_key {
namespace {

constexpr std::string_view kTarget = "tq_agentd::storage_key";

}  // namespace

asio::awaitable<tq_core::Result<tq_security::StorageKey>> load_or_create(
    std::shared_ptr<tq_security::SecretStore> store) {
  using tq_security::StorageKey;

  auto stored = co_await store->get(std::string(kEntryName));
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  if (!*stored) {
    // A key that fails to be stored is wiped when it goes out of scope.
    StorageKey key = tq_security::crypto::generate_key();
    auto saved = co_await store->set(std::string(kEntryName), key.bytes());
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    tq_core::log::info(kTarget,
                       "generated a new local storage encryption key and stored it in the OS "
                       "credential store");
    co_return std::move(key);
  }

  const tq_security::SecretBytes& bytes = **stored;
  if (bytes.size() != StorageKey::kBytes) {
    co_return std::unexpected(tq_core::DomainError::dependency_unavailable(
        "storage encryption",
        fmt::format("the OS credential store holds {} bytes under '{}', but a key is {}. Refusing "
                    "to continue: something else wrote that entry, and overwriting it would make "
                    "every already-encrypted row unreadable.",
                    bytes.size(), kEntryName, StorageKey::kBytes)));
  }
  tq_core::log::debug(kTarget, "local storage key loaded from the OS credential store");
  co_return StorageKey(
      std::span<const std::uint8_t, StorageKey::kBytes>(bytes.data(), StorageKey::kBytes));
}

}  // namespace tq_agentd::storage_key
