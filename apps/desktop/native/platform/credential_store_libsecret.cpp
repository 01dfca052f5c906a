// Secret Service backend. Items carry the attributes "service" and "account"; lookups ignore
// the schema name, so items made by other tools (secret-tool) with the same attributes are
// found, and a write replaces such an item's value instead of adding a second item.
#include <glib.h>
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/credential_store.hpp"

namespace tavo::platform {
namespace {

// Static because libsecret gets a pointer to it on each call. The entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "zoh.tavo.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

// Owns the error that a GLib call may hand back and frees it on every return path. Use a fresh
// holder for each call, since GLib expects the error pointer to be null on entry.
struct GErrorHolder {
  GError* error = nullptr;
  GErrorHolder() = default;
  // A copy would free the same error twice.
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// These deleters let unique_ptr release GLib objects. unique_ptr skips the deleter for a null
// pointer, so they need no null check.
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Frees the list nodes and drops the reference held on each item, so an item taken from the list
// is valid only while the list lives.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

CredentialError open_error(std::string cause) { return {CredentialError::Stage::Open, std::move(cause)}; }
CredentialError access_error(std::string cause) { return {CredentialError::Stage::Access, std::move(cause)}; }

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                  std::string_view account) override {
    std::lock_guard lk(mu_);
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    // Without SECRET_SEARCH_ALL the search returns at most one item. Loading the secrets here is
    // what lets secret_item_get_secret below return a value without another request.
    auto items = search(svc->get(), service, account,
                        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    if (!items) return std::unexpected(items.error());
    // The outer test was for an error; this one is for an empty list, which means that no entry
    // exists.
    if (!*items) return std::optional<std::string>{};
    auto* item = static_cast<SecretItem*>(items->get()->data);
    ValuePtr value(secret_item_get_secret(item));
    // A null secret means that it was not loaded, as happens when the item stays locked despite
    // the unlock flag.
    if (!value) return std::unexpected(access_error("the item is locked"));
    gsize len = 0;
    const gchar* bytes = secret_value_get(value.get(), &len);
    // GLib also rejects zero bytes here, so only text without them is returned. An empty value
    // skips the check.
    if (len > 0 && !g_utf8_validate_len(bytes, len, nullptr))
      return std::unexpected(access_error("the stored value is not UTF-8 text"));
    // Copies the bytes by length before value releases them.
    return std::optional<std::string>(std::string(bytes, len));
  }

  std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                             std::string_view text) override {
    std::lock_guard lk(mu_);
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    // The old secret is not needed for a write, so it is not loaded.
    auto items = search(svc->get(), service, account, SECRET_SEARCH_UNLOCK);
    if (!items) return std::unexpected(items.error());
    // The explicit length is needed because a string_view need not end in a zero byte.
    ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GErrorHolder err;
    // Setting the secret on the found item keeps its label and attributes. A new item is stored
    // only when the search found none.
    if (*items) {
      auto* item = static_cast<SecretItem*>(items->get()->data);
      if (!secret_item_set_secret_sync(item, value.get(), nullptr, err.out()))
        return std::unexpected(access_error(err.text()));
      return {};
    }
    AttributesPtr attrs = attributes(service, account);
    // The label is for display in keyring tools; lookups go by the attributes. Account a of
    // service s is shown as "a (s)".
    const std::string label = std::string(account) + " (" + std::string(service) + ")";
    if (!secret_service_store_sync(svc->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), nullptr, err.out()))
      return std::unexpected(access_error(err.text()));
    return {};
  }

  std::expected<bool, CredentialError> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lk(mu_);
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    // Every matching item, so that no older duplicate remains readable.
    auto items = search(svc->get(), service, account, SECRET_SEARCH_ALL);
    if (!items) return std::unexpected(items.error());
    if (!*items) return false;
    for (GList* l = items->get(); l; l = l->next) {
      GErrorHolder err;
      // Stops at the first failure. Items deleted before it stay deleted, and a repeated call
      // searches again and continues with the rest.
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, err.out()))
        return std::unexpected(access_error(err.text()));
    }
    return true;
  }

 private:
  // libsecret keeps one shared connection; a failed attempt is retried on the next call.
  static std::expected<ServicePtr, CredentialError> connect() {
    GErrorHolder err;
    // Opening the session here makes a failure to set up secret transfer appear as an Open error
    // instead of failing a later step.
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
    if (!s) return std::unexpected(open_error(err.text()));
    // The call returns a reference that the caller owns; ServicePtr gives it back when the
    // operation ends.
    return ServicePtr(s);
  }

  static AttributesPtr attributes(std::string_view service, std::string_view account) {
    // libsecret needs zero-terminated strings, which a string_view does not promise. The table
    // keeps its own copies, so these locals may go out of scope.
    const std::string s(service), a(account);
    return AttributesPtr(secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
  }

  // The matching items (null list when none), unlocked where the service allows it.
  static std::expected<ItemList, CredentialError> search(SecretService* svc, std::string_view service,
                                                         std::string_view account, SecretSearchFlags flags) {
    AttributesPtr attrs = attributes(service, account);
    GErrorHolder err;
    GList* items = secret_service_search_sync(svc, schema(), attrs.get(), flags, nullptr, err.out());
    // The error decides, not the list, because a null list is also the normal result when nothing
    // matches.
    if (err.error) {
      g_list_free_full(items, g_object_unref);
      return std::unexpected(access_error(err.text()));
    }
    return ItemList(items);
  }

  // Held across the search and the store that follows it. It belongs to one store object, so it
  // orders only the calls made through that object.
  std::mutex mu_;  // one operation at a time, so two writes cannot both create an item
};

}  // namespace

// Does not contact the service; the first read, write or remove does, and reports any failure to
// connect.
std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tavo::platform
