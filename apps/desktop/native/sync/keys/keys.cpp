/*
 * Keeps sync secrets as entries in a credential store, each found by one shared service name plus
 * an account string built from an id. The public functions build the account string and hand it to
 * write, read_key, read_text or forget, which go through secure_storage and turn its failures into
 * SyncError. A read ends in one of three ways: an error, an empty optional when there is no entry,
 * or a value that passed its length or UTF-8 check. No state is held here; the caller passes the
 * store to each call.
 */
#include "sync/keys/keys.hpp"

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/utf8.hpp"
#include "platform/credential_store.hpp"
#include "secure_storage.hpp"
#include "variant.hpp"

namespace tavo::sync::keys {

// Asked from variant on each call, so after a change of build identifier the same account strings
// lead to a different set of entries.
std::string service_name() { return variant::keychain_service("sync-keys"); }
// These strings are the lookup keys of entries already stored, so a changed format would make
// existing secrets read as absent. For the id "v1" the result is "vault:v1:passphrase:v1": the
// first v1 is the id, the last is fixed text.
std::string passphrase_account(std::string_view id) { return fmt::format("vault:{}:passphrase:v1", id); }
std::string workspace_key_account(std::string_view id) { return fmt::format("vault:{}:workspace-key:v1", id); }
std::string device_signing_key_account(std::string_view id) { return fmt::format("vault:{}:device-signing-key:v1", id); }
// The "sync-account:" prefix keeps these entries apart from the vault ones even if an account and
// a vault share an id.
std::string root_key_account(std::string_view id) { return fmt::format("sync-account:{}:root-key:v1", id); }
std::string recovery_phrase_account(std::string_view id) { return fmt::format("sync-account:{}:recovery-phrase:v1", id); }

namespace {

SyncResult<void> write(Store& store, const std::string& account, std::string_view bytes) {
  auto r = secure_storage::write_bytes(store, service_name(), account, bytes);
  if (!r) return std::unexpected(SyncError::storage(r.error().message));
  return {};
}

SyncResult<std::optional<SecretString>> read(Store& store, const std::string& account) {
  auto r = secure_storage::read_bytes(store, service_name(), account);
  if (!r) return std::unexpected(SyncError::storage(r.error().message));
  // A missing entry is a success with an empty optional, so callers can tell "nothing stored" from
  // a store that failed.
  if (!*r) return std::optional<SecretString>{};
  // The double dereference goes through the result and then the optional, so both checks above
  // must come first.
  return std::optional<SecretString>(SecretString(std::move(**r)));
}

SyncResult<void> forget(Store& store, const std::string& account) {
  auto r = secure_storage::delete_entry(store, service_name(), account);
  // An entry that is already gone counts as forgotten, which makes repeated calls succeed. Other
  // failures are still reported.
  if (!r && !r.error().is_not_found()) return std::unexpected(SyncError::storage(r.error().message));
  return {};
}

// Length is checked on load because the store can hold bytes of any length. A value of 31 or 33
// bytes gives a crypto error with the caller's text, while a missing entry stays an empty
// optional.
SyncResult<std::optional<Key32>> read_key(Store& store, const std::string& account, const char* length_error) {
  TAVO_TRY(auto v, read(store, account));
  if (!v) return std::optional<Key32>{};
  auto key = Key32::from(v->view());
  if (!key) return std::unexpected(SyncError::crypto(length_error));
  return std::optional<Key32>(std::move(*key));
}

SyncResult<std::optional<SecretString>> read_text(Store& store, const std::string& account, const char* utf8_error) {
  TAVO_TRY(auto v, read(store, account));
  // An absent value skips the check and is returned as it is. The text is neither trimmed nor
  // normalised, and the error carries a fixed message, not the stored bytes.
  if (v && !is_valid_utf8(v->view())) return std::unexpected(SyncError::crypto(utf8_error));
  return v;
}

}  // namespace

SyncResult<void> remember_passphrase(Store& store, std::string_view vault_id, std::string_view passphrase) {
  return write(store, passphrase_account(vault_id), passphrase);
}
SyncResult<std::optional<SecretString>> read_remembered_passphrase(Store& store, std::string_view vault_id) {
  return read_text(store, passphrase_account(vault_id), "remembered passphrase is not valid UTF-8");
}
SyncResult<void> forget_passphrase(Store& store, std::string_view vault_id) {
  return forget(store, passphrase_account(vault_id));
}

SyncResult<void> remember_workspace_key(Store& store, std::string_view vault_id, const Key32& key) {
  return write(store, workspace_key_account(vault_id), key.view());
}
SyncResult<std::optional<Key32>> read_remembered_workspace_key(Store& store, std::string_view vault_id) {
  return read_key(store, workspace_key_account(vault_id), "remembered workspace key has invalid length");
}
SyncResult<void> forget_workspace_key(Store& store, std::string_view vault_id) {
  return forget(store, workspace_key_account(vault_id));
}

// The new key is not stored; it lasts across runs once it is passed to
// remember_device_signing_key.
SigningKey random_device_signing_key() { return SigningKey::generate(); }
SyncResult<void> remember_device_signing_key(Store& store, std::string_view vault_id, const SigningKey& key) {
  // Just the seed is stored, since the whole key pair can be rebuilt from it.
  return write(store, device_signing_key_account(vault_id), key.seed().view());
}
SyncResult<std::optional<SigningKey>> read_device_signing_key(Store& store, std::string_view vault_id) {
  TAVO_TRY(auto seed, read_key(store, device_signing_key_account(vault_id),
                               "remembered device signing key has invalid length"));
  // No key is generated here when none is stored; that choice is left to the caller.
  if (!seed) return std::optional<SigningKey>{};
  return std::optional<SigningKey>(SigningKey(*seed));
}
SyncResult<void> forget_device_signing_key(Store& store, std::string_view vault_id) {
  return forget(store, device_signing_key_account(vault_id));
}

SyncResult<void> remember_account_root_key(Store& store, std::string_view id, const Key32& key) {
  return write(store, root_key_account(id), key.view());
}
SyncResult<std::optional<Key32>> read_account_root_key(Store& store, std::string_view id) {
  return read_key(store, root_key_account(id), "remembered account root key has invalid length");
}
SyncResult<void> remember_account_recovery_phrase(Store& store, std::string_view id, std::string_view phrase) {
  return write(store, recovery_phrase_account(id), phrase);
}
SyncResult<std::optional<SecretString>> read_account_recovery_phrase(Store& store, std::string_view id) {
  return read_text(store, recovery_phrase_account(id), "remembered recovery phrase is not valid UTF-8");
}

}  // namespace tavo::sync::keys
