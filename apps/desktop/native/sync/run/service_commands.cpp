// The sync commands of the front end and the sync run. The run's threads, its lock, the held
// copies it settles and its housekeeping: sync/DESIGN.md, "Rules that hold everywhere", 12 and
// "Housekeeping".
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "common/result.hpp"

#include "platform/app.hpp"
#include "platform/args.hpp"
#include "platform/credential_store.hpp"
#include "sync/run/commands.hpp"
#include "sync/base/json_read.hpp"
#include "sync/keys/keys.hpp"
#include "sync/base/parallel.hpp"
#include "sync/run/service.hpp"
#include "sync/engine/transfer.hpp"
#include "sync/base/switches.hpp"
#include "vault/vault.hpp"
#include "sync/engine/applier.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/push.hpp"
#include "sync/scan/scanner.hpp"

namespace tavo::sync {

using platform::App;
using platform::Call;
using platform::CredentialStore;
using platform::Exec;
using platform::Reply;

namespace {

// Vaults whose held copies this process has settled. A held copy outlives its pull only when the
// pull was killed, or failed while putting a note back; so the vault is looked through for them
// (a walk as long as a scan's) at a process's first run of it and after any run that failed,
// not at every run. Filled by a run that settled them; emptied of a vault by its failed run.
class SettledHeldCopies {
 public:
  bool due(const std::string& vault_id) {
    std::lock_guard lk(mu_);
    return !settled_.contains(vault_id);
  }
  void mark(const std::string& vault_id, bool settled) {
    std::lock_guard lk(mu_);
    if (settled) settled_.insert(vault_id);
    else settled_.erase(vault_id);
  }

 private:
  std::mutex mu_;
  std::set<std::string> settled_;
};
// Never destroyed: a run thread left detached at exit may still ask it.
SettledHeldCopies& settled_held_copies() {
  static auto* settled = new SettledHeldCopies;
  return *settled;
}

constexpr std::string_view kCryptoVersion = "tavo-sync-v1";

Reply fail(SyncError e) { return std::unexpected(to_json(SyncCommandError::from_sync_error(std::move(e)))); }

Reply server_failure(std::string message) {
  Json e = Json::object();
  e["category"] = "server";
  e["message"] = std::move(message);
  return std::unexpected(std::move(e));
}

template <class T>
Json json_of(const T& v) {
  Json j;
  to_json(j, v);
  return j;
}

template <class T>
Reply answer(SyncResult<T> r) {
  if (!r) return fail(std::move(r.error()));
  return json_of(*r);
}

std::optional<std::string> trimmed_present(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

client::ConnectSyncClient make_client(std::string header) { return client::ConnectSyncClient(std::move(header)); }

// A record argument read strictly: the JSON reader's text behind the argument-error prefix.
Reply record_error(const Call& c, std::string_view key, const SyncError& e) {
  return std::unexpected(Json(platform::invalid_args(key, c.name(), e.text())));
}

// ------------------------------------------------------------------ status commands

SyncResult<SyncRemoteStatus> remote_status_step(SyncEnv& env, const SyncRuntimeStatus& status) {
  if (!status.configured) return std::unexpected(SyncError::not_configured());
  auto workspace_id = trimmed_present(status.remote_workspace_id);
  if (!workspace_id)
    return std::unexpected(SyncError::invalid_argument("remote_workspace_id is required before running sync"));
  TAVO_TRY(auto header, authorization_header(env.store()));
  auto client = make_client(std::move(header));
  TAVO_TRY(auto head, client.get_head(*workspace_id));
  std::optional<SyncVaultRecord> row;
  if (status.vault_id) {
    TAVO_TRY(auto db, open_sync_db_for_vault(*status.vault_id));
    TAVO_TRY(row, get_vault(db, *status.vault_id));
  }
  return remote_status_from_head(*workspace_id, row, head, now_ms());
}

SyncResult<SyncRemoteStatus> get_remote_status(SyncEnv& env) {
  auto& state = env.state();
  const SyncRuntimeStatus status = state.status();
  auto snapshot = remote_status_step(env, status);
  if (!snapshot) {
    auto cleared = clear_binding_if_current_workspace_missing(env, state, status, snapshot.error());
    if (cleared && *cleared) return std::unexpected(SyncError::not_configured());
    return std::unexpected(std::move(snapshot.error()));
  }
  SyncRuntimeStatus current = status;
  if (auto changed = state.clear_remote_status_error(); changed && *changed) {
    env.emit(**changed);
    current = **changed;
    (void)persist_last_run_error(current);
  }
  if (current.configured) {
    TAVO_TRY(auto config, config_from_status(current));
    TAVO_TRY(auto written, write_sync_config_with_status(config.root_path, config, current.enabled,
                                                         snapshot->checked_at_ms,
                                                         SyncVaultStatusFile{current.last_synced_at_ms, *snapshot}));
    (void)written;
  }
  return *snapshot;
}

SyncResult<std::optional<SyncRemoteStatus>> cached_remote_status_for_state(const SyncRuntimeStatus& status) {
  if (!status.configured) return std::optional<SyncRemoteStatus>{};
  auto root = trimmed_present(status.root_path);
  if (!root) return std::unexpected(SyncError::invalid_argument("root_path is required before running sync"));
  auto workspace_id = trimmed_present(status.remote_workspace_id);
  if (!workspace_id)
    return std::unexpected(SyncError::invalid_argument("remote_workspace_id is required before running sync"));
  return cached_remote_status_for_config(*root, *workspace_id);
}

SyncResult<SyncRuntimeStatus> rebuild_vault_state(SyncEnv& env) {
  auto& state = env.state();
  const SyncRuntimeStatus status = state.status();
  if (!status.configured) return std::unexpected(SyncError::not_configured());
  if (state.is_sync_running()) return std::unexpected(SyncError::invalid_argument("sync is already running"));
  TAVO_TRY(auto config, config_from_status(status));
  TAVO_TRY(auto restored, state.restore_vault_with_status(config, status.enabled, status.last_synced_at_ms));
  (void)restored;
  TAVO_TRY(auto counted, status_with_conflicts(state, true));
  TAVO_TRY_VOID(persist_runtime_status(counted));
  env.emit(counted);
  return counted;
}

SyncResult<SyncRuntimeStatus> set_enabled(SyncEnv& env, bool enabled) {
  TAVO_TRY(auto status, env.state().set_enabled(enabled));
  TAVO_TRY_VOID(persist_runtime_status(status));
  env.emit(status);
  return status;
}

// ------------------------------------------------------------------ binding

struct PreparedSyncConfig {
  std::string account_key_id;
  std::optional<SecretString> recovery_phrase;
  std::string remote_workspace_id, workspace_name, device_id, device_name;
  Key32 root_key;
  Key32 workspace_key;
  std::optional<SigningKey> signing_key;
};

SyncResult<PreparedSyncConfig> prepare_existing_workspace(SyncEnv& env, const client::ConnectSyncClient& client,
                                                          const SyncVaultConfig& config, std::string workspace_id,
                                                          const std::optional<SyncVaultRecord>& row) {
  TAVO_TRY(auto account, prepare_account_key(config, client, env.store()));
  TAVO_TRY(auto workspace, workspace_by_id(client, workspace_id));
  auto name = workspace_display_name_from_metadata(account, workspace);
  PreparedSyncConfig p;
  p.workspace_name = name ? *name : workspace_display_name(config);
  TAVO_TRY(p.workspace_key, workspace_key_from_account(account.account_key_id, account.root_key, workspace));
  TAVO_TRY(auto remembered, keys::read_device_signing_key(env.store(), config.vault_id));
  auto reusable = reusable_device_id_for_workspace(workspace_id, config.device_id, row);
  if (reusable && remembered) {
    p.device_id = *reusable;
    p.signing_key = std::move(*remembered);
    p.device_name = device_name_for(config, *p.signing_key);
  } else {
    p.signing_key = keys::random_device_signing_key();
    p.device_name = device_name_for(config, *p.signing_key);
    TAVO_TRY(auto device, register_device_with_name(client, workspace_id, p.device_name, account, *p.signing_key));
    p.device_id = device.device_id;
  }
  p.account_key_id = account.account_key_id;
  p.recovery_phrase = std::move(account.recovery_phrase);
  p.root_key = account.root_key;
  p.remote_workspace_id = std::move(workspace_id);
  return p;
}

SyncResult<PreparedSyncConfig> prepare_new_workspace(SyncEnv& env, const client::ConnectSyncClient& client,
                                                     const SyncVaultConfig& config) {
  TAVO_TRY(auto account, prepare_account_key(config, client, env.store()));
  PreparedSyncConfig p;
  p.workspace_name = workspace_display_name(config);
  TAVO_TRY(auto workspace, client.create_workspace(kCryptoVersion));
  p.remote_workspace_id = workspace.workspace_id;
  random_fill(p.workspace_key.data(), p.workspace_key.size());
  TAVO_TRY_VOID(put_account_workspace_metadata(client, account, p.remote_workspace_id, p.workspace_name,
                                               p.workspace_key));
  p.signing_key = keys::random_device_signing_key();
  p.device_name = device_name_for(config, *p.signing_key);
  TAVO_TRY(auto device,
           register_device_with_name(client, p.remote_workspace_id, p.device_name, account, *p.signing_key));
  p.device_id = device.device_id;
  p.account_key_id = account.account_key_id;
  p.recovery_phrase = std::move(account.recovery_phrase);
  p.root_key = account.root_key;
  return p;
}

SyncResult<SyncVaultConfig> commit_sync_config_probe(SyncEnv& env, SyncVaultConfig config, PreparedSyncConfig p) {
  auto& store = env.store();
  TAVO_TRY(auto db, open_sync_db_for_vault(config.vault_id));
  TAVO_TRY_VOID(persist_configured_vault(db, config, false));
  TAVO_TRY_VOID(keys::remember_account_root_key(store, p.account_key_id, p.root_key));
  if (p.recovery_phrase)
    TAVO_TRY_VOID(keys::remember_account_recovery_phrase(store, p.account_key_id, p.recovery_phrase->view()));
  if (config.remember_workspace_key) {
    TAVO_TRY_VOID(keys::remember_workspace_key(store, config.vault_id, p.workspace_key));
    if (p.recovery_phrase) TAVO_TRY_VOID(keys::remember_passphrase(store, config.vault_id, p.recovery_phrase->view()));
  } else {
    TAVO_TRY_VOID(keys::forget_workspace_key(store, config.vault_id));
    TAVO_TRY_VOID(keys::forget_passphrase(store, config.vault_id));
  }
  TAVO_TRY_VOID(keys::remember_device_signing_key(store, config.vault_id, *p.signing_key));
  TAVO_TRY(auto written, write_sync_config(config.root_path, config, false, now_ms()));
  (void)written;
  db.close();
  return config;
}

SyncResult<SyncRuntimeStatus> configure_vault(SyncEnv& env, SyncVaultConfig config) {
  TAVO_TRY_VOID(validate_config_for_command(config));
  TAVO_TRY(auto header, authorization_header(env.store()));
  auto client = make_client(std::move(header));
  const std::string workspace_id = trim_white_space(config.remote_workspace_id);
  std::optional<PreparedSyncConfig> prepared;
  if (!workspace_id.empty()) {
    std::optional<SyncVaultRecord> row;
    {
      TAVO_TRY(auto db, open_sync_db_for_vault(config.vault_id));
      TAVO_TRY(row, get_vault(db, config.vault_id));
    }
    TAVO_TRY(auto p, prepare_existing_workspace(env, client, config, workspace_id, row));
    prepared = std::move(p);
  } else {
    TAVO_TRY(auto p, prepare_new_workspace(env, client, config));
    prepared = std::move(p);
  }
  config.remote_workspace_id = prepared->remote_workspace_id;
  config.device_id = prepared->device_id;
  config.account_key_id = prepared->account_key_id;
  config.workspace_name = prepared->workspace_name;
  config.device_name = prepared->device_name;
  TAVO_TRY(auto stored, commit_sync_config_probe(env, std::move(config), std::move(*prepared)));
  TAVO_TRY(auto status, env.state().restore_vault_with_status(stored, false, std::nullopt));
  env.emit(status);
  return status;
}

// ------------------------------------------------------------------ account and workspaces

SyncResult<std::vector<SyncWorkspaceSummary>> list_workspaces(SyncEnv& env, const std::optional<std::string>& phrase) {
  const auto current = env.state().status().remote_workspace_id;
  TAVO_TRY(auto header, authorization_header(env.store()));
  auto client = make_client(std::move(header));
  TAVO_TRY(auto account, unlock_existing_account_key(client, env.store(), phrase));
  std::vector<SyncWorkspaceSummary> out;
  if (!account) return out;
  TAVO_TRY(auto listed, client.list_workspaces());
  for (const auto& w : listed) {
    TAVO_TRY(auto s, workspace_summary_from_metadata(*account, w, current));
    out.push_back(std::move(s));
  }
  return out;
}

struct CreateRequest {
  std::optional<std::string> name, passphrase;
};
struct RenameRequest {
  std::string workspace_id, name;
  int64_t expected_metadata_version = 0;
  std::optional<std::string> passphrase;
};

SyncResult<CreateRequest> read_create_request(const Json& v) {
  constexpr std::string_view names[] = {"name", "passphrase"};
  const json_read::Document doc{v, {}};
  TAVO_TRY(auto f, json_read::Fields::open(doc, names, false, "SyncCreateWorkspaceRequest"));
  CreateRequest r;
  TAVO_TRY(r.name, f.opt_text(0));
  TAVO_TRY(r.passphrase, f.opt_text(1));
  return r;
}

SyncResult<RenameRequest> read_rename_request(const Json& v) {
  constexpr std::string_view names[] = {"workspaceId", "name", "expectedMetadataVersion", "passphrase"};
  const json_read::Document doc{v, {}};
  TAVO_TRY(auto f, json_read::Fields::open(doc, names, false, "SyncRenameWorkspaceRequest"));
  constexpr size_t required[] = {0, 1, 2};
  TAVO_TRY_VOID(f.require(required));
  RenameRequest r;
  TAVO_TRY(r.workspace_id, f.text(0));
  TAVO_TRY(r.name, f.text(1));
  TAVO_TRY(r.expected_metadata_version, f.i64(2));
  TAVO_TRY(r.passphrase, f.opt_text(3));
  return r;
}

SyncResult<SyncWorkspaceSummary> create_workspace(SyncEnv& env, const CreateRequest& request) {
  const auto current = env.state().status().remote_workspace_id;
  TAVO_TRY(auto header, authorization_header(env.store()));
  auto client = make_client(std::move(header));
  SyncVaultConfig from_request;
  from_request.workspace_name = request.name;
  from_request.passphrase = request.passphrase;
  from_request.remember_workspace_key = true;
  TAVO_TRY(auto account, prepare_account_key(from_request, client, env.store()));
  TAVO_TRY_VOID(keys::remember_account_root_key(env.store(), account.account_key_id, account.root_key));
  if (account.recovery_phrase)
    TAVO_TRY_VOID(
        keys::remember_account_recovery_phrase(env.store(), account.account_key_id, account.recovery_phrase->view()));
  TAVO_TRY(auto listed, client.list_workspaces());
  std::string name;
  if (request.name) {
    TAVO_TRY(name, normalized_workspace_name(*request.name));
  } else {
    name = next_workspace_display_name(account, listed);
  }
  TAVO_TRY(auto created, client.create_workspace(kCryptoVersion));
  Key32 workspace_key;
  random_fill(workspace_key.data(), workspace_key.size());
  TAVO_TRY_VOID(put_account_workspace_metadata(client, account, created.workspace_id, name, workspace_key));
  TAVO_TRY(auto back, workspace_by_id(client, created.workspace_id));
  return workspace_summary_from_metadata(account, back, current);
}

SyncResult<SyncWorkspaceSummary> rename_workspace(SyncEnv& env, const RenameRequest& request) {
  auto& state = env.state();
  const auto current = state.status().remote_workspace_id;
  const std::string id = trim_white_space(request.workspace_id);
  if (id.empty()) return std::unexpected(SyncError::invalid_argument("workspace id is required"));
  TAVO_TRY(std::string name, normalized_workspace_name(request.name));
  TAVO_TRY(auto header, authorization_header(env.store()));
  auto client = make_client(std::move(header));
  TAVO_TRY(auto account, unlock_existing_account_key(client, env.store(), request.passphrase));
  if (!account) return std::unexpected(SyncError::not_configured());
  if (request.expected_metadata_version == std::numeric_limits<int64_t>::max())
    return std::unexpected(SyncError::invalid_argument("workspace metadata version overflow"));
  const int64_t version = request.expected_metadata_version + 1;
  TAVO_TRY(auto sealed, encrypt_workspace_metadata(account->root_key, account->account_key_id, id, version,
                                                   WorkspaceDisplayMetadata::make(name)));
  client::UpdateWorkspaceMetadataInput in{id, client::Bytes(sealed.begin(), sealed.end()), version,
                                          request.expected_metadata_version};
  TAVO_TRY(auto updated, client.update_workspace_metadata(std::move(in)));
  TAVO_TRY(auto summary, workspace_summary_from_metadata(*account, updated, current));
  if (auto changed = state.update_workspace_name(summary.workspace_id, summary.name)) {
    TAVO_TRY_VOID(persist_runtime_status(*changed));
    env.emit(*changed);
  }
  return summary;
}

SyncResult<SyncRuntimeStatus> delete_workspace(SyncEnv& env, std::string_view workspace_id) {
  auto& state = env.state();
  const std::string id = trim_white_space(workspace_id);
  if (id.empty()) return std::unexpected(SyncError::invalid_argument("workspace id is required"));
  const SyncRuntimeStatus status = state.status();
  const bool current = status.remote_workspace_id && *status.remote_workspace_id == id;
  if (current && state.is_sync_running()) return std::unexpected(SyncError::invalid_argument("sync is already running"));
  TAVO_TRY(auto header, authorization_header(env.store()));
  auto client = make_client(std::move(header));
  TAVO_TRY_VOID(client.delete_workspace(id));
  if (current) return clear_current_workspace_binding(env, state, status);
  return state.status();
}

SyncResult<SyncRuntimeStatus> disconnect_vault(SyncEnv& env) {
  auto& state = env.state();
  const SyncRuntimeStatus status = state.status();
  if (!status.configured) return status;
  if (state.is_sync_running()) return std::unexpected(SyncError::invalid_argument("sync is already running"));
  return clear_current_workspace_binding(env, state, status);
}

// ------------------------------------------------------------------ the run

// Sets the phase and emits it; fails when the state refuses (sync switched off, vault reset).
SyncResult<void> enter_phase(SyncEnv& env, SyncPhase phase) {
  TAVO_TRY(auto status, env.state().set_phase(phase));
  env.emit(status);
  return {};
}

// The pass's database connection, left open until the run is done, so that no connection closed
// on the way (the conflict count, the status written after the pass) is the last one and
// checkpoints the log the pass wrote. It is kept for the next run before the answer, with what it
// read in its cache.
struct RunDb {
  SyncRunLock lock;  // the vault's, until the run's housekeeping is done too
  SyncDb db;
  std::string vault_id;
  std::filesystem::path path;
};

// The run lock of the status's vault, waited for while a run of another process holds it; an
// empty lock when the status names no usable vault (the run then fails on that by itself).
SyncResult<SyncRunLock> lock_status_vault(const SyncRuntimeStatus& status) {
  auto vault_id = required_status_value(status.vault_id, "vault_id");
  if (!vault_id) return SyncRunLock{};
  auto path = sync_db_path_for_vault(*vault_id);
  if (!path) return SyncRunLock{};
  return lock_sync_run(*path, kSyncRunLockWait);
}

// The name of the rows of the database at `path` for the watcher's report: the file as it is now
// (another file put in its place starts over); empty when it cannot be looked at.
std::string rows_reader(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}\n{}:{}", path.native(), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

SyncResult<SyncRuntimeStatus> run_sync_once(const std::shared_ptr<SyncEnv>& handle,
                                            const std::optional<std::string>& passphrase, uint64_t run_id,
                                            std::optional<RunDb>& held, SyncRunLock lock) {
  SyncEnv& env = *handle;
  auto& state = env.state();
  const SyncRuntimeStatus status = state.status();
  if (!status.configured) return std::unexpected(SyncError::not_configured());
  if (!status.enabled)
    return std::unexpected(SyncError::invalid_argument("sync must be enabled before running sync now"));
  TAVO_TRY(const std::string vault_id, required_status_value(status.vault_id, "vault_id"));
  TAVO_TRY(const std::string workspace_id, required_status_value(status.remote_workspace_id, "remote_workspace_id"));
  TAVO_TRY(const std::string device_id, required_status_value(status.device_id, "device_id"));
  // No stand-in VaultState here: its destructor waits for the process's watcher threads.
  TAVO_TRY(const std::string root,
           status_vault_root(status, env.vault() ? env.vault()->root() : std::optional<std::string>{}));
  // A vault folder renamed away, or replaced (an unmounted drive leaves its empty mount point),
  // would be taken for a vault whose notes were all deleted: checked before the scan and the push.
  auto root_unchanged = [&]() -> SyncResult<void> {
    if (!env.vault()) return {};
    if (auto same = vault::check_open_root_unchanged(*env.vault()); !same)
      return std::unexpected(SyncError::storage(std::move(same.error())));
    return {};
  };
  TAVO_TRY_VOID(root_unchanged());
  TAVO_TRY(auto header, authorization_header(env.store()));

  auto client = std::make_shared<client::ConnectSyncClient>(std::move(header));
  TAVO_TRY(auto queue, ObjectTransferQueue::create(client, std::make_shared<PresignedObjectTransferHttp>(),
                                                   ObjectTransferConfig{}));
  queue.set_progress_sink(std::make_shared<RuntimeTransferProgressSink>(handle, run_id));
  TAVO_TRY(auto db_path, sync_db_path_for_vault(vault_id));
  TAVO_TRY(auto opened, take_kept_sync_db(db_path));
  SyncDb& db = held.emplace(RunDb{std::move(lock), std::move(opened), vault_id, std::move(db_path)}).db;
  // The run's scans look only at what the open vault's watcher reported, while it can answer for the
  // rest; the report's reader is this database file.
  std::optional<ReportedScanScope> reported;
  if (env.vault() && !env.vault()->case_insensitive())
    if (auto reader = rows_reader(held->path); !reader.empty())
      reported.emplace(root, env.vault()->change_report(), std::move(reader));

  WorkspaceKeyRequest key_request{vault_id, workspace_id, status.account_key_id, passphrase,
                                  status.remember_workspace_key};
  TAVO_TRY(Key32 workspace_key, workspace_key_for_run(*client, env.store(), key_request));
  TAVO_TRY(auto signing, keys::read_device_signing_key(env.store(), vault_id));
  if (!signing) return std::unexpected(SyncError::crypto("device signing key is missing; configure sync again"));

  auto shared_queue = std::make_shared<const ObjectTransferQueue>(queue);
  const SyncPullPipeline puller(client, shared_queue);
  std::optional<vault::watcher::ExpectedMutationLedger> ledger;
  if (env.vault() && env.vault()->root()) ledger = env.vault()->ledger();
  // One pack cache for both pulls of the run: a pack is downloaded and opened once.
  auto packs = std::make_shared<PackCache>();
  bool rechecked_writes = false;
  std::optional<std::string> pulled_head;
  // The vault is scanned while the service is asked for its head and commits (walked while the
  // rows are listed): the first pull takes the scan when it applies commits, the push when that
  // pull applied none. Not on a vault that has synced nothing yet, whose first run scans by itself.
  // Each takes it at most once (taking it empties it); the steps after the first push never see it.
  ScanAheadOfRows scan_ahead = start_run_scan(db, vault_id, root);
  bool pulled_nothing = false;
  int pulls = 0;
  // What the run's latest scan could not read, named in its result.
  std::optional<std::vector<SyncFileIssue>> unreadable;
  auto pull = [&]() -> SyncResult<void> {
    PullRemoteChangesInput in{.db = db, .vault_id = vault_id, .root = root, .workspace_id = workspace_id,
                              .device_id = device_id, .workspace_key = workspace_key, .ledger = ledger,
                              .search = env.search(), .now_ms = now_ms(), .pack_cache = packs};
    if (pulls++ == 0) in.scanned_ahead = &scan_ahead;
    TAVO_TRY(auto applied, puller.pull_remote_changes(in));
    if (applied.unreadable_files) unreadable = std::move(applied.unreadable_files);
    rechecked_writes = rechecked_writes || applied.rechecked_writes;
    pulled_head = std::move(applied.head_commit_id);
    pulled_nothing = applied.applied_commit_ids.empty();
    return {};
  };
  const SyncPushPipeline pusher{client, client, kMaxPackPlaintextBytes, queue,
                                puller.tree_rebuild(workspace_id, device_id, workspace_key)};
  auto push_input = [&]() {
    return PushLocalChangesInput{db, vault_id, root, workspace_id, device_id, workspace_key, *signing, now_ms()};
  };

  // Held copies that a pull killed midway left beside their notes: those holding bytes sync knows
  // go before the pull; the others once the pull has written their notes again, or as conflict
  // copies when their bytes are still found nowhere else.
  std::vector<std::string> held_copies;
  auto settle_held = [&](std::vector<HeldCopy> copies, bool keep_rest) -> SyncResult<std::vector<HeldCopy>> {
    if (copies.empty()) return copies;
    TAVO_TRY(auto at, get_vault(db, vault_id));
    PullRemoteChangesInput in{.db = db, .vault_id = vault_id, .root = root, .workspace_id = workspace_id,
                              .device_id = device_id, .workspace_key = workspace_key, .ledger = ledger,
                              .search = env.search(), .now_ms = now_ms()};
    return settle_held_copies(in, std::move(copies), at ? at->local_head_commit_id : std::nullopt, keep_rest,
                              &held_copies);
  };
  const bool look_for_held = settled_held_copies().due(vault_id);
  TAVO_TRY(auto held_left, settle_held(look_for_held ? find_held_copies(root) : std::vector<HeldCopy>{}, false));

  TAVO_TRY_VOID(enter_phase(env, SyncPhase::Applying));
  TAVO_TRY_VOID(pull());
  TAVO_TRY_VOID(settle_held(std::move(held_left), true));
  if (look_for_held) settled_held_copies().mark(vault_id, true);
  TAVO_TRY_VOID(enter_phase(env, SyncPhase::Planning));
  TAVO_TRY(auto row, get_vault(db, vault_id));
  std::optional<std::string> local_head;
  if (row && row->local_head_commit_id && !row->local_head_commit_id->empty()) local_head = row->local_head_commit_id;

  // The head the pull has just applied: a newer one is refused at publishing, as below.
  TAVO_TRY_VOID(root_unchanged());
  auto first = push_input();
  first.seen_head = pulled_head;
  // Left by a pull that applied nothing; a conflict copy made of a held one is newer than it.
  if (held_copies.empty()) first.scanned_ahead = &scan_ahead;
  first.rows_from_pull = !pulled_nothing && kept_on(KeptPiece::RowsFromPull);
  auto pushed = push_local_changes(pusher, first);
  scan_ahead = {};
  if (pushed && pushed->unreadable_files) unreadable = std::move(pushed->unreadable_files);
  if (pushed) return finish_sync_run(state, rechecked_writes, db, vault_id, std::move(unreadable));
  if (!is_head_conflict(pushed.error())) return std::unexpected(std::move(pushed.error()));
  // Another device published first: take its commits, then publish once more.
  TAVO_TRY_VOID(enter_phase(env, SyncPhase::Applying));
  TAVO_TRY_VOID(pull());
  TAVO_TRY_VOID(enter_phase(env, SyncPhase::Publishing));
  TAVO_TRY_VOID(root_unchanged());
  auto again = local_head ? push_merge_commit(pusher, PushMergeCommitInput{push_input(), *local_head})
                          : push_local_changes(pusher, push_input());
  if (!again) return std::unexpected(std::move(again.error()));
  if (again->unreadable_files) unreadable = std::move(again->unreadable_files);
  return finish_sync_run(state, rechecked_writes, db, vault_id, std::move(unreadable));
}

Reply guarded_run(const std::shared_ptr<SyncEnv>& handle, const std::optional<std::string>& passphrase,
                  std::optional<RunDb>& run_db) {
  SyncEnv& env = *handle;
  auto& state = env.state();
  auto run_id = state.begin_sync_run();
  if (!run_id) return fail(std::move(run_id.error()));
  // One writer per vault across processes: a run of another process is waited for a while, then
  // answered as going, the status left as it is (as for a run of this process).
  auto lock = lock_status_vault(state.status());
  if (!lock) {
    state.end_sync_run(*run_id);
    return fail(std::move(lock.error()));
  }
  auto result = run_sync_once(handle, passphrase, *run_id, run_db, std::move(*lock));
  state.end_sync_run(*run_id);
  if (result) {
    auto persisted = run_db ? persist_finished_run_status(*result, run_db->db, run_db->vault_id)
                            : persist_finished_run_status(*result);
    if (!persisted) return fail(std::move(persisted.error()));
    env.emit(*result);
    return json_of(*result);
  }
  if (run_db) settled_held_copies().mark(run_db->vault_id, false);
  const SyncRuntimeStatus copy = state.status();
  auto cleared = clear_binding_if_current_workspace_missing(env, state, copy, result.error());
  if (cleared && *cleared) return fail(SyncError::not_configured());
  if (auto s = state.set_error(result.error())) {
    // Kept with the vault's sync state, so that a restart still shows why runs fail.
    if (auto kept = persist_last_run_error(*s); !kept)
      std::fprintf(stderr, "failed to keep the sync error: %s\n", kept.error().message().c_str());
    env.emit(*s);
  }
  return fail(std::move(result.error()));
}

// The pass runs on a thread of its own; the command's worker only waits. At shutdown the wait
// ends and the pass goes on, its events going nowhere.
struct RunWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> reply;
  bool abandoned = false;
  bool taken = false;  // the reply is with the command's thread
};

class RunWaits {
 public:
  void add(const std::shared_ptr<RunWait>& w) {
    std::lock_guard lk(mu_);
    std::erase_if(waits_, [](const std::weak_ptr<RunWait>& e) { return e.expired(); });
    waits_.push_back(w);
  }
  void abandon_all() {
    std::lock_guard lk(mu_);
    for (auto& weak : waits_)
      if (auto w = weak.lock()) {
        std::lock_guard wl(w->mu);
        w->abandoned = true;
        w->cv.notify_all();
      }
    waits_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<RunWait>> waits_;
};

// How long exit waits for the runs that have answered to end.
constexpr std::chrono::seconds kAnsweredRunsBound{30};

// The threads of the application's runs. A run answers before its thread ends, and what is left
// then (freeing what the run set aside) is short: join_answered waits for that and joins them. A
// run still working (a call the service holds) is left to end with the process: it holds the
// handles of what it uses, and what the engine keeps between runs is never destroyed.

class RunThreads {
 public:
  ~RunThreads() { join_answered(kAnsweredRunsBound); }

  // Starts `run(answered)` on a thread of its own; `run` calls `answered()` once it has answered.
  // Throws std::system_error when no thread can be started.
  template <class Run>
  void start(Run run) {
    std::lock_guard lk(core_->mu);
    join_ended();
    const uint64_t id = core_->next++;
    core_->states[id] = State::Working;
    std::thread t([core = core_, id, run = std::move(run)]() mutable {
      {
        Run own = std::move(run);
        own([&] { core->set(id, State::Answered); });
      }
      core->set(id, State::Ended);
    });
    threads_.emplace_back(id, std::move(t));
  }

  // Waits up to `bound` for the runs that have answered to end, joins every one that has, and
  // leaves the others to end with the process.
  void join_answered(std::chrono::milliseconds bound) {
    std::unique_lock lk(core_->mu);
    core_->cv.wait_for(lk, bound, [&] {
      return std::none_of(core_->states.begin(), core_->states.end(),
                          [](const auto& e) { return e.second == State::Answered; });
    });
    join_ended();
    for (auto& [id, t] : threads_) t.detach();
    threads_.clear();
    core_->states.clear();
  }

 private:
  enum class State { Working, Answered, Ended };
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t next = 0;
    std::map<uint64_t, State> states;
    void set(uint64_t id, State s) {
      std::lock_guard lk(mu);
      if (auto it = states.find(id); it != states.end()) it->second = s;
      cv.notify_all();
    }
  };
  // With core_->mu held: a thread marked ended has nothing left to do but return.
  void join_ended() {
    std::erase_if(threads_, [&](auto& e) {
      auto it = core_->states.find(e.first);
      if (it == core_->states.end() || it->second != State::Ended) return false;
      e.second.join();
      core_->states.erase(it);
      return true;
    });
  }

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::vector<std::pair<uint64_t, std::thread>> threads_;
};

Reply run_command(const Call& c, const std::shared_ptr<RunWaits>& waits, RunThreads& runs) {
  TAVO_TRY(auto passphrase, platform::opt_arg<std::string>(c, "passphrase"));
  auto env = SyncEnv::of(c.app());
  auto wait = std::make_shared<RunWait>();
  waits->add(wait);
  try {
    runs.start([env, wait, passphrase = std::move(passphrase)](auto answered) mutable {
      Reply reply;
      // What the pass sets aside to free goes once it has answered.
      FreedAtEnd freed;
      {
        std::optional<RunDb> run_db;
        try {
          reply = guarded_run(env, passphrase, run_db);
        } catch (const std::exception& e) {
          reply = server_failure(fmt::format("sync worker failed: {}", e.what()));
        }
        // Before the answer, under the run lock: a tree of the head far from a whole one is
        // written whole, trees no head needs go and the log is copied into the database file,
        // when there is enough of that to do; else that waits for a later run. The connection is
        // kept for the next run, and the lock let go of, before the answer too.
        if (run_db) {
          if (auto due = sync_db_housekeeping_due(run_db->db, run_db->vault_id); due && *due)
            run_sync_db_housekeeping(run_db->db, run_db->vault_id);
          keep_sync_db(run_db->path, std::move(run_db->db));
        }
      }
      std::unique_lock lk(wait->mu);
      wait->reply = std::move(reply);
      wait->cv.notify_all();
      answered();
      // The frees start once the command's thread has the answer: started at once, they keep the
      // processor that thread was woken on, which then waits for a time slice.
      wait->cv.wait_for(lk, std::chrono::seconds(1), [&] { return wait->taken || wait->abandoned; });
    });
  } catch (const std::system_error& e) {
    return server_failure(fmt::format("failed to create sync runtime: {}", e.code().message()));
  }
  std::unique_lock lk(wait->mu);
  wait->cv.wait(lk, [&] { return wait->reply || wait->abandoned; });
  if (wait->reply) {
    Reply reply = std::move(*wait->reply);
    wait->taken = true;
    wait->cv.notify_all();
    return reply;
  }
  return server_failure("sync worker failed: the application is quitting");
}

class VaultSyncService final : public vault::SyncService {
 public:
  explicit VaultSyncService(std::shared_ptr<SyncEnv> env) : env_(std::move(env)) {}
  std::expected<void, std::string> restore_vault_config_for_root(const std::string& root) override {
    auto r = sync::restore_vault_config_for_root(*env_, env_->state(), root);
    if (!r) return std::unexpected(r.error().message());
    return {};
  }

 private:
  std::shared_ptr<SyncEnv> env_;
};

}  // namespace

std::shared_ptr<vault::SyncService> make_sync_service(App& app) {
  return std::make_shared<VaultSyncService>(SyncEnv::of(app));
}

void register_engine_commands(App& app) {
  auto env = SyncEnv::create(app);
  app.manage(env);
  auto waits = std::make_shared<RunWaits>();
  auto runs = std::make_shared<RunThreads>();
  app.manage(runs);
  app.on_shutdown([env, waits, runs] {
    env->detach();
    waits->abandon_all();
    runs->join_answered(kAnsweredRunsBound);
  });

  app.add_command("sync_get_status", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto scan, platform::opt_arg<bool>(c, "scanLocal"));
    return answer(status_with_conflicts(SyncEnv::of(c.app())->state(), scan.value_or(false)));
  });
  app.add_command("sync_get_cached_remote_status", Exec::Async, [](const Call& c) -> Reply {
    auto r = cached_remote_status_for_state(SyncEnv::of(c.app())->state().status());
    if (!r) return fail(std::move(r.error()));
    return *r ? json_of(**r) : Json(nullptr);
  });
  app.add_command("sync_get_remote_status", Exec::Async,
                  [](const Call& c) -> Reply { return answer(get_remote_status(*SyncEnv::of(c.app()))); });
  app.add_command("sync_list_conflicts", Exec::Async, [](const Call& c) -> Reply {
    auto r = list_open_conflicts_for_status(SyncEnv::of(c.app())->state());
    if (!r) return fail(std::move(r.error()));
    Json out = Json::array();
    for (const auto& s : *r) out.push_back(json_of(s));
    return out;
  });
  app.add_command("sync_rebuild_vault_state", Exec::Async,
                  [](const Call& c) -> Reply { return answer(rebuild_vault_state(*SyncEnv::of(c.app()))); });
  app.add_command("sync_set_enabled", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(bool enabled, platform::arg<bool>(c, "enabled"));
    return answer(set_enabled(*SyncEnv::of(c.app()), enabled));
  });
  app.add_command("sync_configure_vault", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto raw, platform::arg<Json>(c, "config"));
    auto config = read_sync_vault_config(raw);
    if (!config) return record_error(c, "config", config.error());
    return answer(configure_vault(*SyncEnv::of(c.app()), std::move(*config)));
  });
  app.add_command("sync_list_workspaces", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto phrase, platform::opt_arg<std::string>(c, "passphrase"));
    auto r = list_workspaces(*SyncEnv::of(c.app()), phrase);
    if (!r) return fail(std::move(r.error()));
    Json out = Json::array();
    for (const auto& s : *r) out.push_back(json_of(s));
    return out;
  });
  app.add_command("sync_create_workspace", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto raw, platform::arg<Json>(c, "request"));
    auto request = read_create_request(raw);
    if (!request) return record_error(c, "request", request.error());
    return answer(create_workspace(*SyncEnv::of(c.app()), *request));
  });
  app.add_command("sync_rename_workspace", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto raw, platform::arg<Json>(c, "request"));
    auto request = read_rename_request(raw);
    if (!request) return record_error(c, "request", request.error());
    return answer(rename_workspace(*SyncEnv::of(c.app()), *request));
  });
  app.add_command("sync_delete_workspace", Exec::Async, [](const Call& c) -> Reply {
    TAVO_TRY(auto id, platform::arg<std::string>(c, "workspaceId"));
    return answer(delete_workspace(*SyncEnv::of(c.app()), id));
  });
  app.add_command("sync_disconnect_vault", Exec::Async,
                  [](const Call& c) -> Reply { return answer(disconnect_vault(*SyncEnv::of(c.app()))); });
  app.add_command("sync_run_once", Exec::Async,
                  [waits, runs](const Call& c) -> Reply { return run_command(c, waits, *runs); });
}

void join_run_threads(App& app, std::chrono::milliseconds bound) {
  if (auto runs = app.find_state<RunThreads>()) runs->join_answered(bound);
}

}  // namespace tavo::sync
