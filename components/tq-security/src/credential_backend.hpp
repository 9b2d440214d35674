#pragma once

#include <optional>
#include <string>

#include "base64.hpp"
#include "tq_core/error.hpp"

// The blocking calls into the platform's credential store, one implementation per platform
// (src/linux/). Each call stands alone: it opens what it needs and releases it before returning.
// A missing entry is told apart from every failure; failures carry the store's own text.
namespace tq_security::detail::credential_backend {

tq_core::Result<void> store(const std::string& service, const std::string& entry,
                            const SecretText& text);
// The stored text, or none when the entry does not exist.
tq_core::Result<std::optional<SecretText>> lookup(const std::string& service,
                                                  const std::string& entry);
// Succeeds also when the entry does not exist.
tq_core::Result<void> clear(const std::string& service, const std::string& entry);

}  // namespace tq_security::detail::credential_backend
