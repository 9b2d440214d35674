#include "credential_backend.hpp"

#include <memory>
#include <string_view>
#include <system_error>

#include <windows.h>
// wincred.h uses the types of windows.h.
#include <wincred.h>

#include "tq_core/io_error.hpp"
#include "tq_core/wide_text.hpp"
#include "tq_security/secret_store.hpp"

// One generic credential of the signed-in user per entry, with enterprise persistence: it roams
// with the profile, as the database and the settings in the roaming folder do, so that on another
// machine the storage key still opens the rows stored under it. Target "<service>/<entry>", user
// name the entry; the password is the Base64 text's bytes. The same service and entry find the
// same credential on every run; another program's credential under another target is never read.
namespace tq_security::detail::credential_backend {
namespace {

std::wstring target_of(const std::string& service, const std::string& entry) {
  return tq_core::text::to_wide(service + "/" + entry);
}

tq_core::DomainError last_failure() {
  const std::error_code code(static_cast<int>(GetLastError()), std::system_category());
  return secret_store_error(tq_core::system_error_text(code));
}

struct CredentialFree {
  void operator()(CREDENTIALW* c) const {
    // The blob is the secret's text: wiped before the system releases it.
    if (c->CredentialBlob != nullptr) SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
    CredFree(c);
  }
};

}  // namespace

tq_core::Result<void> store(const std::string& service, const std::string& entry,
                            const SecretText& text) {
  std::wstring target = target_of(service, entry);
  std::wstring user = tq_core::text::to_wide(entry);
  const std::string_view secret = text.view();
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
    return std::unexpected(
        secret_store_error("the secret is too large for the Credential Manager"));

  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  // The system copies the blob and never writes through this pointer.
  credential.CredentialBlob =
      reinterpret_cast<LPBYTE>(const_cast<char*>(secret.empty() ? nullptr : secret.data()));
  if (!CredWriteW(&credential, 0)) return std::unexpected(last_failure());
  return {};
}

tq_core::Result<std::optional<SecretText>> lookup(const std::string& service,
                                                  const std::string& entry) {
  const std::wstring target = target_of(service, entry);
  CREDENTIALW* raw = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    if (GetLastError() == ERROR_NOT_FOUND) return std::optional<SecretText>();
    return std::unexpected(last_failure());
  }
  const std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
  const std::string_view bytes(reinterpret_cast<const char*>(credential->CredentialBlob),
                               credential->CredentialBlobSize);
  // A NUL cannot be part of Base64 text, and the text is handed on NUL-terminated.
  if (bytes.find('\0') != std::string_view::npos)
    return std::unexpected(secret_store_error("the stored secret is not text"));
  return std::optional<SecretText>(SecretText(bytes));
}

tq_core::Result<void> clear(const std::string& service, const std::string& entry) {
  const std::wstring target = target_of(service, entry);
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND)
    return std::unexpected(last_failure());
  return {};
}

}  // namespace tq_security::detail::credential_backend
