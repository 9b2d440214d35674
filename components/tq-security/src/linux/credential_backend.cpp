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

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// The value's memory is the library's non-pageable memory, overwritten when it is freed.
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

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
  // Through the item rather than secret_password_lookup: libsecret 0.20's password lookup keeps a
  // reference to the reply of every GetSecrets call (about 1 KB per lookup, never freed), while
  // an item's own GetSecret reply is released. Reading the item's value also keeps the binary
  // form, so an item whose secret is not text is a failure and never looks like a missing entry.
  GError* raw = nullptr;
  // Held for the whole lookup: items point at their service without keeping it alive, and the
  // process-wide instance may be replaced meanwhile by a lookup on another thread.
  ObjectPtr<SecretService> proxy(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!proxy || error) return std::unexpected(failure(error.get()));

  AttributesPtr attributes(secret_attributes_build(schema(), "service", service.c_str(), "entry",
                                                   entry.c_str(), nullptr));
  raw = nullptr;
  ItemList items(secret_service_search_sync(proxy.get(), schema(), attributes.get(),
                                            SECRET_SEARCH_UNLOCK, nullptr, &raw));
  error.reset(raw);
  if (error) return std::unexpected(failure(error.get()));
  if (!items) return std::optional<SecretText>();

  auto* item = SECRET_ITEM(items.get()->data);
  raw = nullptr;
  const gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw);
  error.reset(raw);
  if (!loaded || error) return std::unexpected(failure(error.get()));
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return std::unexpected(secret_store_error("the stored secret could not be read"));

  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<SecretText>(SecretText(std::string_view(bytes, length)));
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
