#pragma once
// The sync commands over the engine: the status event and progress sink, the helpers the
// commands share, status and conflicts, account key and workspaces, the vault binding, its
// clearing, the sync run, and the vault's SyncService.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/keys/account_keys.hpp"
#include "sync/client/client.hpp"
#include "sync/store/db.hpp"
#include "sync/base/errors.hpp"
#include "sync/base/state.hpp"
#include "sync/run/vault_config.hpp"
#include "vault/services.hpp"

namespace tavo::platform {
class App;
class CredentialStore;
}  // namespace tavo::platform
namespace tavo::vault {
class VaultState;
}

namespace tavo::sync {

// ---- application handle

// What the sync commands and a run reach of the application: the managed states and the event
// bus. A run's thread may outlive the application's shutdown; from then on events go nowhere.
class SyncEnv {
 public:
  static std::shared_ptr<SyncEnv> create(platform::App& app);
  // The handle managed by `app` (created by register_engine_commands).
  static std::shared_ptr<SyncEnv> of(platform::App& app);

  SyncState& state() { return *state_; }
  platform::CredentialStore& store() { return *store_; }
  vault::VaultState* vault() { return vault_.get(); }
  std::shared_ptr<vault::SearchService> search();
  // "sync:status-changed" with {"status": ...}; failures and a gone application are ignored.
  void emit(const SyncRuntimeStatus& status);
  void detach();

 private:
  std::mutex mu_;
  platform::App* app_ = nullptr;
  std::shared_ptr<SyncState> state_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<vault::VaultState> vault_;
};

// ---- status event and progress sink

void emit_status(SyncEnv& env, const SyncRuntimeStatus& status);

class RuntimeTransferProgressSink final : public TransferProgressSink {
 public:
  RuntimeTransferProgressSink(std::shared_ptr<SyncEnv> env, uint64_t run_id) : env_(std::move(env)), run_id_(run_id) {}
  void on_transfer_progress(TransferProgressEvent event) override;

 private:
  std::shared_ptr<SyncEnv> env_;
  uint64_t run_id_;
};

// ---- shared helpers

SyncResult<SyncDb> open_sync_db_for_vault(std::string_view vault_id);
SyncResult<std::filesystem::path> sync_db_path_for_vault(std::string_view vault_id);
// The root to work on: the open vault's when it is the configured one, the configured root when
// no vault is open.
SyncResult<std::string> status_vault_root(const SyncRuntimeStatus& status, const vault::VaultState& vault);
// The same, given the open vault's root (none when no vault is open).
SyncResult<std::string> status_vault_root(const SyncRuntimeStatus& status, const std::optional<std::string>& open);
SyncResult<SyncVaultConfig> config_from_status(const SyncRuntimeStatus& status);
SyncResult<std::optional<SyncRemoteStatus>> cached_remote_status_for_config(const std::filesystem::path& root,
                                                                            std::string_view workspace_id);
// Upserts the vault's row. Binding it to another workspace starts the row afresh and marks every
// local file for merge, so the next pull never overwrites local notes.
SyncResult<void> persist_configured_vault(SyncDb& db, const SyncVaultConfig& config, bool enabled);
SyncResult<void> persist_runtime_status(const SyncRuntimeStatus& status);
// The status's last error (or its absence) written to the vault's sync database, where a restart
// finds it.
std::optional<StoredRunError> stored_run_error(const SyncRuntimeStatus& status);
SyncResult<void> persist_last_run_error(const SyncRuntimeStatus& status);
// The same after a successful run: the remote snapshot predates the commits the run took and
// published, so it is dropped rather than counted as a pending download.
SyncResult<void> persist_finished_run_status(const SyncRuntimeStatus& status);
// Through `db` when the status is the vault `vault_id`'s (the run's own connection).
SyncResult<void> persist_finished_run_status(const SyncRuntimeStatus& status, SyncDb& db, std::string_view vault_id);
SyncResult<AccountRecoveryKeyEnvelope> account_recovery_envelope_from_metadata(
    const client::SyncAccountKeyEnvelopeMetadata& metadata);

// ---- status and conflicts

struct SyncConflictSummary {
  std::string conflict_id, path, conflict_path;
  std::optional<std::string> base_commit_id, remote_commit_id;
  std::string status;
  int64_t created_at_ms = 0;
  // Set when the copy holds this device's own edit, set aside by another device.
  std::optional<std::string> local_commit_id;
};
void to_json(Json& j, const SyncConflictSummary& s);

SyncResult<SyncRuntimeStatus> status_with_conflicts(SyncState& state, bool scan_local);
// With `issues`, what the scan leaves out or what stops the push (also when the scan fails).
SyncResult<int64_t> pending_upload_count(SyncDb& db, std::string_view vault_id, const std::filesystem::path& root,
                                         int64_t now, std::vector<SyncFileIssue>* issues = nullptr);
SyncResult<int64_t> pending_download_count(const SyncRuntimeStatus& status);
SyncResult<std::vector<SyncConflictSummary>> list_open_conflicts(const SyncRuntimeStatus& status);
SyncResult<std::vector<SyncConflictSummary>> list_open_conflicts_for_status(SyncState& state);
// Through `db` when the state is still the vault `vault_id`'s.
SyncResult<std::vector<SyncConflictSummary>> list_open_conflicts_for_status(SyncState& state, SyncDb& db,
                                                                            std::string_view vault_id);
SyncRemoteStatus remote_status_from_head(std::string_view workspace_id, const std::optional<SyncVaultRecord>& row,
                                         const client::SyncHead& head, int64_t now);

// ---- account key, names and workspace key

struct PreparedAccountKey {
  std::string account_key_id;
  std::optional<SecretString> recovery_phrase;
  Key32 root_key;
};

std::string random_account_key_id();
SyncResult<PreparedAccountKey> prepare_account_key(const SyncVaultConfig& config, const client::SyncSetupApi& client,
                                                   platform::CredentialStore& store);
SyncResult<std::optional<PreparedAccountKey>> unlock_existing_account_key(const client::SyncSetupApi& client,
                                                                          platform::CredentialStore& store,
                                                                          const std::optional<std::string>& phrase);
SyncResult<std::string> normalized_workspace_name(std::string_view name);
std::string next_workspace_display_name(const PreparedAccountKey& key,
                                        const std::vector<client::SyncWorkspaceMetadata>& workspaces);
std::string workspace_display_name(const SyncVaultConfig& config);
SyncResult<std::string> workspace_display_name_from_metadata(const PreparedAccountKey& key,
                                                             const client::SyncWorkspaceMetadata& metadata);
SyncResult<SyncWorkspaceSummary> workspace_summary_from_metadata(const PreparedAccountKey& key,
                                                                 const client::SyncWorkspaceMetadata& metadata,
                                                                 const std::optional<std::string>& current);
SyncResult<void> put_account_workspace_metadata(const client::SyncSetupApi& client, const PreparedAccountKey& key,
                                                std::string_view workspace_id, std::string_view name,
                                                const Key32& workspace_key);

SyncResult<client::SyncWorkspaceMetadata> workspace_by_id(const client::SyncSetupApi& client,
                                                          std::string_view workspace_id);
SyncResult<Key32> workspace_key_from_account(std::string_view account_key_id, const Key32& root_key,
                                             const client::SyncWorkspaceMetadata& workspace);
SyncResult<Key32> unlock_account_root_key(const client::SyncSetupApi& client, std::string_view account_key_id,
                                          std::string_view phrase);
SyncResult<std::string> required_passphrase(const SyncVaultConfig& config);

struct WorkspaceKeyRequest {
  std::string vault_id, workspace_id;
  std::optional<std::string> account_key_id;
  std::optional<std::string> passphrase;
  bool remember_workspace_key = true;
};
SyncResult<Key32> workspace_key_for_run(const client::SyncSetupApi& client, platform::CredentialStore& store,
                                        const WorkspaceKeyRequest& request);

// ---- binding

SyncResult<void> validate_config_for_command(const SyncVaultConfig& config);
// deviceName; else COMPUTERNAME, then HOSTNAME, then the host name; else "This device".
std::string device_display_name(const SyncVaultConfig& config);
// The name a device registers with: deviceName when given, else device_display_name followed by
// the first four hex digits of the device's signing key in parentheses.
std::string device_name_for(const SyncVaultConfig& config, const SigningKey& key);
std::optional<std::string> reusable_device_id_for_workspace(std::string_view workspace_id,
                                                            std::string_view configured_device_id,
                                                            const std::optional<SyncVaultRecord>& row);
SyncResult<client::SyncDeviceMetadata> register_device_with_name(const client::SyncSetupApi& client,
                                                                 std::string_view workspace_id,
                                                                 std::string_view device_name,
                                                                 const PreparedAccountKey& key,
                                                                 const SigningKey& signing_key);
SyncResult<SyncRuntimeStatus> restore_vault_config_for_root(SyncEnv& env, SyncState& state,
                                                            const std::filesystem::path& root);
SyncRuntimeStatus reset_vault_config_runtime(SyncEnv& env, SyncState& state);

// ---- clearing

SyncResult<SyncRuntimeStatus> clear_current_workspace_binding(SyncEnv& env, SyncState& state,
                                                              const SyncRuntimeStatus& status);
// None when nothing was cleared.
SyncResult<std::optional<SyncRuntimeStatus>> clear_binding_if_current_workspace_missing(
    SyncEnv& env, SyncState& state, const SyncRuntimeStatus& status, const SyncError& error);

// ---- run

SyncResult<std::string> required_status_value(const std::optional<std::string>& value, std::string_view field);
bool is_head_conflict(const SyncError& error);
// `rechecked_writes`: the pull wrote files after a last check, the vault's file system having no
// atomic exchange; the status then says so.
// The conflicts are read through `db` when the status is still the vault `vault_id`'s.
// `unreadable`: what the run's last scan could not read (none when the run scanned nothing).
SyncResult<SyncRuntimeStatus> finish_sync_run(SyncState& state, bool rechecked_writes, SyncDb& db,
                                               std::string_view vault_id,
                                               std::optional<std::vector<SyncFileIssue>> unreadable = std::nullopt);
inline constexpr std::string_view kRecheckedWritesNotice =
    "This vault's file system cannot swap files atomically, so remote changes were written after a last "
    "check; a note saved at that very moment could still be replaced.";

// ---- registration

// The vault's sync service: restores the binding of a vault that opens.
std::shared_ptr<vault::SyncService> make_sync_service(platform::App& app);
// Every sync command but the five recovery commands. SyncState, VaultState and CredentialStore
// must be managed.
void register_engine_commands(platform::App& app);
// Waits up to `bound` for the runs of `app` that have answered to end, and joins them (a run still
// working is left to end with the process). Called before the process ends.
void join_run_threads(platform::App& app, std::chrono::milliseconds bound);

}  // namespace tavo::sync
