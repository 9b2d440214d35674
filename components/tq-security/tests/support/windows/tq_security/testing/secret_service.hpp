#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <windows.h>
// wincred.h uses the types of windows.h.
#include <wincred.h>

#include "tq_core/wide_text.hpp"

// Direct access to the Credential Manager entries of the secret store, for tests that must see or
// plant the stored text itself. The layout is spelled out again here on purpose: a change to it
// shows up as a failing test, since entries written by one version must be found by the next.
namespace tq_security::testing {

inline std::wstring credential_target(const std::string& service, const std::string& entry) {
  return tq_core::text::to_wide(service + "/" + entry);
}

// The stored text, none when there is no credential.
inline std::optional<std::string> stored_text(const std::string& service,
                                              const std::string& entry) {
  CREDENTIALW* credential = nullptr;
  if (!CredReadW(credential_target(service, entry).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    if (GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
    return std::string("<lookup failed>");
  }
  std::string out(reinterpret_cast<const char*>(credential->CredentialBlob),
                  credential->CredentialBlobSize);
  CredFree(credential);
  return out;
}

// Stores `bytes` as the credential's password as they are. The content type is a Secret Service
// notion and has no counterpart here.
inline bool plant_secret(const std::string& service, const std::string& entry,
                         std::string_view bytes, const char* /*content_type*/ = "text/plain") {
  std::wstring target = credential_target(service, entry);
  std::wstring user = tq_core::text::to_wide(entry);
  std::string blob(bytes);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  return CredWriteW(&credential, 0) != FALSE;
}

}  // namespace tq_security::testing
