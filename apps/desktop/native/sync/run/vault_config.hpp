#pragma once
// The vault's sync binding in ".tavo/sync.json": the strict reader, the writer (atomic: a
// temporary file renamed over the target), deletion, reset and the runtime configuration.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "sync/base/errors.hpp"
#include "sync/base/state.hpp"

namespace tavo::platform {
class CredentialStore;
}

namespace tavo::sync {

inline constexpr uint32_t kSyncConfigSchemaVersion = 2;

struct SyncVaultSecureRefs {
  std::optional<std::string> account_root_key_account;
  std::optional<std::string> account_recovery_phrase_account;
  std::string workspace_key_account;
  std::string passphrase_account;
  std::string device_signing_key_account;
  bool operator==(const SyncVaultSecureRefs&) const = default;
};

struct SyncVaultStatusFile {
  std::optional<int64_t> last_synced_at_ms;
  std::optional<SyncRemoteStatus> remote;
  bool empty() const { return !last_synced_at_ms && !remote; }
  bool operator==(const SyncVaultStatusFile&) const = default;
};

struct SyncVaultConfigFile {
  uint32_t schema_version = kSyncConfigSchemaVersion;
  std::string vault_id;
  std::optional<std::string> account_key_id;
  std::string remote_workspace_id;
  std::optional<std::string> workspace_name;
  std::string device_id;
  std::optional<std::string> device_name;
  bool enabled = false;
  bool remember_workspace_key = true;
  SyncVaultSecureRefs secure;
  SyncVaultStatusFile status;
  int64_t updated_at_ms = 0;
  bool operator==(const SyncVaultConfigFile&) const = default;
};

// {root}/.tavo/sync.json
std::filesystem::path sync_config_path(const std::filesystem::path& root);

// The file text: two-space indent, keys in declaration order, absent values left out, no
// final newline.
std::string sync_config_text(const SyncVaultConfigFile& file);
// Strict parse of the whole record (no version probe, no checks).
SyncResult<SyncVaultConfigFile> parse_sync_config_file(std::string_view text);

SyncResult<std::optional<std::string>> read_sync_config_bytes(const std::filesystem::path& root);
SyncResult<std::optional<SyncVaultConfigFile>> read_sync_config(const std::filesystem::path& root);
SyncResult<SyncVaultConfigFile> write_sync_config(const std::filesystem::path& root, const SyncVaultConfig& config,
                                                  bool enabled, int64_t updated_at_ms);
SyncResult<SyncVaultConfigFile> write_sync_config_with_status(const std::filesystem::path& root,
                                                              const SyncVaultConfig& config, bool enabled,
                                                              int64_t updated_at_ms, SyncVaultStatusFile status);
SyncResult<void> delete_sync_config(const std::filesystem::path& root);
// Forgets the vault's three credential-store items named by the file, then removes the file.
SyncResult<void> reset_sync_config(platform::CredentialStore& store, const std::filesystem::path& root);
SyncVaultConfig runtime_config_from_file(const std::filesystem::path& root, const SyncVaultConfigFile& file);

// Text with leading and trailing Unicode White_Space removed.
std::string trim_white_space(std::string_view text);
bool is_blank_text(std::string_view text);

}  // namespace tavo::sync
