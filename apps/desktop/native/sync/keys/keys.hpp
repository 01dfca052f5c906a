/*
 * Offers remember and read calls for each secret, and forget calls for the vault ones, all taking
 * the store and the id of the vault or sync account. Failures come back in the SyncResult, so
 * check it before looking at the value inside.
 */
#pragma once
// Sync secrets in the credential store: per vault the passphrase, the workspace key and the
// device signing key; per sync account the root key and the recovery phrase.
#include <optional>
#include <string>
#include <string_view>

#include "sync/keys/crypto.hpp"
#include "sync/base/errors.hpp"

namespace tavo::platform {
// A forward declaration is enough because the functions below take the store by reference; callers
// include the platform header when they create one.
class CredentialStore;
}

namespace tavo::sync::keys {

// "zoh.tavo.desktop.sync-keys" with the build variant's suffix.
std::string service_name();
// The id goes into the string unchanged, so the same id must be used to remember, read and forget
// an item.
std::string passphrase_account(std::string_view vault_id);
std::string workspace_key_account(std::string_view vault_id);
std::string device_signing_key_account(std::string_view vault_id);
std::string root_key_account(std::string_view account_key_id);
std::string recovery_phrase_account(std::string_view account_key_id);

using Store = platform::CredentialStore;

SyncResult<void> remember_passphrase(Store& store, std::string_view vault_id, std::string_view passphrase);
// The outer result reports a store failure or invalid UTF-8; an empty optional inside means
// nothing is remembered.
SyncResult<std::optional<SecretString>> read_remembered_passphrase(Store& store, std::string_view vault_id);
// Succeeds when there is nothing to forget.
SyncResult<void> forget_passphrase(Store& store, std::string_view vault_id);

SyncResult<void> remember_workspace_key(Store& store, std::string_view vault_id, const Key32& key);
// Fails with a crypto error if the stored value is not exactly 32 bytes long.
SyncResult<std::optional<Key32>> read_remembered_workspace_key(Store& store, std::string_view vault_id);
SyncResult<void> forget_workspace_key(Store& store, std::string_view vault_id);

SigningKey random_device_signing_key();
SyncResult<void> remember_device_signing_key(Store& store, std::string_view vault_id, const SigningKey& key);
// Rebuilds the key from its stored seed, so repeated reads give the same public key.
SyncResult<std::optional<SigningKey>> read_device_signing_key(Store& store, std::string_view vault_id);
SyncResult<void> forget_device_signing_key(Store& store, std::string_view vault_id);

SyncResult<void> remember_account_root_key(Store& store, std::string_view account_key_id, const Key32& key);
SyncResult<std::optional<Key32>> read_account_root_key(Store& store, std::string_view account_key_id);
SyncResult<void> remember_account_recovery_phrase(Store& store, std::string_view account_key_id,
                                                  std::string_view phrase);
SyncResult<std::optional<SecretString>> read_account_recovery_phrase(Store& store, std::string_view account_key_id);

}  // namespace tavo::sync::keys
