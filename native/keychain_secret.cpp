// Keychain items as Secret Service items, through libsecret's service interface (never its file back end: a
// missing Secret Service is a failure, not a reason to keep secrets in a plain file).
#include <libsecret/secret.h>
#include <string.h>

#include <cstdint>
#include <memory>

#include "corvinex.h"

namespace {

constexpr int32_t kNotFound = -25300;
constexpr int32_t kBadParameter = -50;
constexpr int32_t kUserCanceled = -128;
constexpr int32_t kInternal = -26276;

const SecretSchema* schema() {
  static const SecretSchema item_schema = {
      "io.corvinex.pintel.Item",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"access_group", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &item_schema;
}

struct Unref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(SecretService* service) const { g_object_unref(service); }
  void operator()(SecretValue* value) const { secret_value_unref(value); }
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

// The query of one item. A missing group is stored and looked up as "": a query that left the attribute out
// would also match the items of every group.
Owned<GHashTable> attributes(const char* service, const char* group) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>("api-key"));
  g_hash_table_insert(table, const_cast<char*>("access_group"), const_cast<char*>(group ? group : ""));
  return Owned<GHashTable>(table);
}

int32_t status_of(const GError* error) {
  if (!error) return kInternal;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    return kUserCanceled;
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return CORVINEX_KEYCHAIN_UNAVAILABLE;
  return kInternal;
}

// The Secret Service with an open session, or the status of why there is none.
Owned<SecretService> open_service(int32_t* status) {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  Owned<GError> error(raw);
  if (!service) *status = error ? CORVINEX_KEYCHAIN_UNAVAILABLE : kInternal;
  return Owned<SecretService>(service);
}

// The matching items, unlocked when `flags` asks for it.
int32_t search(SecretService* service, GHashTable* query, SecretSearchFlags flags, Owned<GList>* found) {
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(service, schema(), query, flags, nullptr, &raw);
  Owned<GError> error(raw);
  if (error) return status_of(error.get());
  found->reset(items);
  return 0;
}

}  // namespace

extern "C" {

int32_t corvinex_keychain_set(const char* service, const char* group, const uint8_t* data, size_t length,
                              const char* label) {
  if (!service || !label || (!data && length > 0)) return kBadParameter;
  int32_t status = 0;
  auto secrets = open_service(&status);
  if (!secrets) return status;
  auto query = attributes(service, group);
  Owned<GList> items;
  if ((status = search(secrets.get(), query.get(), SECRET_SEARCH_UNLOCK, &items)) != 0) return status;
  static const uint8_t kEmpty = 0;
  Owned<SecretValue> value(secret_value_new(reinterpret_cast<const gchar*>(length ? data : &kEmpty),
                                            static_cast<gssize>(length), "application/octet-stream"));
  GError* raw = nullptr;
  if (items) {
    // An existing item keeps its label: only its secret changes.
    auto* item = SECRET_ITEM(items.get()->data);
    if (secret_item_get_locked(item)) return kUserCanceled;
    if (!secret_item_set_secret_sync(item, value.get(), nullptr, &raw)) {
      Owned<GError> error(raw);
      return status_of(error.get());
    }
    return 0;
  }
  if (!secret_service_store_sync(secrets.get(), schema(), query.get(), SECRET_COLLECTION_DEFAULT, label,
                                 value.get(), nullptr, &raw)) {
    Owned<GError> error(raw);
    return status_of(error.get());
  }
  return 0;
}

int32_t corvinex_keychain_get(const char* service, const char* group, uint8_t* buffer, ptrdiff_t capacity,
                              ptrdiff_t* out_length) {
  // Signed throughout: a negative capacity is a bad parameter, never a huge unsigned size.
  if (!service || !out_length || capacity < 0 || (!buffer && capacity > 0)) return kBadParameter;
  int32_t status = 0;
  auto secrets = open_service(&status);
  if (!secrets) return status;
  auto query = attributes(service, group);
  Owned<GList> items;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  if ((status = search(secrets.get(), query.get(), flags, &items)) != 0) return status;
  if (!items) return kNotFound;
  auto* item = SECRET_ITEM(items.get()->data);
  if (secret_item_get_locked(item)) return kUserCanceled;
  Owned<SecretValue> value(secret_item_get_secret(item));
  if (!value) return kBadParameter;
  gsize size = 0;
  const gchar* bytes = secret_value_get(value.get(), &size);
  if (size > static_cast<gsize>(PTRDIFF_MAX) || static_cast<ptrdiff_t>(size) > capacity) return kBadParameter;
  if (size > 0) memcpy(buffer, bytes, size);
  *out_length = static_cast<ptrdiff_t>(size);
  return 0;
}

int32_t corvinex_keychain_exists(const char* service, const char* group) {
  if (!service) return kBadParameter;
  int32_t status = 0;
  auto secrets = open_service(&status);
  if (!secrets) return status;
  auto query = attributes(service, group);
  Owned<GList> items;
  if ((status = search(secrets.get(), query.get(), SECRET_SEARCH_NONE, &items)) != 0) return status;
  return items ? 0 : kNotFound;
}

int32_t corvinex_keychain_delete(const char* service, const char* group) {
  if (!service) return kBadParameter;
  int32_t status = 0;
  auto secrets = open_service(&status);
  if (!secrets) return status;
  auto query = attributes(service, group);
  GError* raw = nullptr;
  // False without an error when nothing matched: an absent item counts as deleted.
  if (!secret_service_clear_sync(secrets.get(), schema(), query.get(), nullptr, &raw) && raw) {
    Owned<GError> error(raw);
    return status_of(error.get());
  }
  return 0;
}

ptrdiff_t corvinex_keychain_access_group(char* buffer, ptrdiff_t capacity) {
  // Access groups come from code-signing entitlements, which this platform does not have.
  (void)buffer;
  (void)capacity;
  return -1;
}

}  // extern "C"
