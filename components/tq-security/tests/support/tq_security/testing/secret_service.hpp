#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <libsecret/secret.h>

// Direct access to the Secret Service items of the secret store, for tests that must see or plant
// the stored text itself. The item layout is spelled out again here on purpose: a change to it
// shows up as a failing test, since entries written by one version must be found by the next.
namespace tq_security::testing {

inline const SecretSchema* secret_schema() {
  static const SecretSchema schema = {
      "com.tolvenar.orlune.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// The stored text, none when there is no item. Read through the item: libsecret 0.20's password
// lookup leaks the reply of every call, which the leak checks of these tests would report.
inline std::optional<std::string> stored_text(const std::string& service,
                                              const std::string& entry) {
  GError* error = nullptr;
  SecretService* proxy = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (proxy == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::string("<lookup failed>");
  }
  GHashTable* attributes = secret_attributes_build(secret_schema(), "service", service.c_str(),
                                                   "entry", entry.c_str(), nullptr);
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  GList* items =
      secret_service_search_sync(proxy, secret_schema(), attributes, flags, nullptr, &error);
  g_hash_table_unref(attributes);
  std::optional<std::string> out;
  if (error != nullptr) {
    g_error_free(error);
    out = "<lookup failed>";
  } else if (items != nullptr) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data));
    const gchar* text = value == nullptr ? nullptr : secret_value_get_text(value);
    out = text == nullptr ? "<not text>" : text;
    if (value != nullptr) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(proxy);
  return out;
}

// Stores `bytes` as the item's secret as they are, with the given content type.
inline bool plant_secret(const std::string& service, const std::string& entry,
                         std::string_view bytes, const char* content_type = "text/plain") {
  GError* error = nullptr;
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
  const bool stored = secret_password_store_binary_sync(
      secret_schema(), SECRET_COLLECTION_DEFAULT, "test", value, nullptr, &error, "service",
      service.c_str(), "entry", entry.c_str(), nullptr);
  secret_value_unref(value);
  if (error != nullptr) g_error_free(error);
  return stored && error == nullptr;
}

}  // namespace tq_security::testing
