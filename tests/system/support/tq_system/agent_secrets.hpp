#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <libsecret/secret.h>

#include "tq_agent_harness/private_session.hpp"
#include "tq_security/testing/secret_service.hpp"

// The agent's own entries in the Secret Service of this test process (private_session.hpp).
namespace tq_system {

inline constexpr const char* kService = "com.tolvenar.orlune";
inline constexpr const char* kStorageKeyEntry = "local-storage-key";
inline constexpr const char* kApiKeyEntry = "odoo-api-key";

// The stored (Base64) text of an entry; none when there is none.
inline std::optional<std::string> agent_secret(const char* entry) {
  tq_agent_harness::private_session_bus();
  return tq_security::testing::stored_text(kService, entry);
}

inline bool plant_agent_secret(const char* entry, std::string_view base64_text) {
  tq_agent_harness::private_session_bus();
  return tq_security::testing::plant_secret(kService, entry, base64_text);
}

inline void clear_agent_secret(const char* entry) {
  tq_agent_harness::private_session_bus();
  GError* error = nullptr;
  secret_password_clear_sync(tq_security::testing::secret_schema(), nullptr, &error, "service",
                             kService, "entry", entry, nullptr);
  if (error != nullptr) g_error_free(error);
}

// Every system test starts from a credential store without the agent's entries.
inline void clear_agent_secrets() {
  clear_agent_secret(kStorageKeyEntry);
  clear_agent_secret(kApiKeyEntry);
}

}  // namespace tq_system
