#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tq_core/error.hpp"
#include "tq_security/crypto.hpp"
#include "tq_security/secret_store.hpp"

namespace tq_agentd::storage_key {

// The credential-store entry that holds the storage key.
inline constexpr std::string_view kEntryName = "local-storage-key";

// Loads the storage key from the secret store, or makes one and stores it when there is no entry.
// An entry of any other length than a key is refused and left as it is: writing over it would make
// every row sealed under the key it once held unreadable. Store failures come back unchanged.
asio::awaitable<tq_core::Result<tq_security::StorageKey>> load_or_create(
    std::shared_ptr<tq_security::SecretStore> store);

}  // namespace tq_agentd::storage_key
