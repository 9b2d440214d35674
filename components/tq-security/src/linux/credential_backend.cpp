#include "credential_backend.hpp"

#include <memory>

#include <libsecret/secret.h>

#include "tq_security/secret_store.hpp"

namespace tq_security::detail::credential_backend {
namespace {

// The layout of an entry in the Secret Service; the same service and entry find the same item on
// every run. The schema name is part of every lookup, so items written by other programs under
// the same attributes are not ours.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tolvenar.orlune.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// secret_password_free overwrites the text before it frees it.
struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

tq_core::DomainError failure(GError* error) {
  return secret_store_error(error != nullptr && error->message != nullptr ? error->message
                                                                          : "unknown failure");
}

}  // namespace

tq_core::Result<void> store(const std::string& service, const std::string& entry,
                            const SecretText& text) {
  GError* raw = nullptr;
  const std::string label = service + " " + entry;
  const gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &raw, "service",
      service.c_str(), "entry", entry.c_str(), nullptr);
  ErrorPtr error(raw);
  if (!stored || error) return std::unexpected(failure(error.get()));
  return {};
}

tq_core::Result<std::optional<SecretText>> lookup(const std::string& service,
                                                  const std::string& entry) {
  GError* raw = nullptr;
  // The binary lookup tells a missing item (null, no error) apart from an item whose secret is
  // not text, which the text lookup would also answer with null.
  SecretValue* value = secret_password_lookup_binary_sync(
      schema(), nullptr, &raw, "service", service.c_str(), "entry", entry.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(failure(error.get()));
  }
  if (value == nullptr) return std::optional<SecretText>();

  gsize length = 0;
  PasswordPtr password(secret_value_unref_to_password(value, &length));
  if (!password) return std::unexpected(secret_store_error("the stored secret is not UTF-8 text"));
  return std::optional<SecretText>(SecretText(std::string_view(password.get(), length)));
}

tq_core::Result<void> clear(const std::string& service, const std::string& entry) {
  GError* raw = nullptr;
  // False without an error means there was nothing to delete.
  secret_password_clear_sync(schema(), nullptr, &raw, "service", service.c_str(), "entry",
                             entry.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return std::unexpected(failure(error.get()));
  return {};
}

}  // namespace tq_security::detail::credential_backend
