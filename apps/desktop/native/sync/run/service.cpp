/*
 * Prepares, records and undoes the binding between a local vault and a workspace on the service,
 * and supplies the status and the keys that a sync run needs. SyncState holds the runtime status,
 * and SyncEnv sends its changes to the app as events; the lasting copies are the vault's sync
 * database and the config file in the vault root. Keys unlock in a chain: a recovery phrase opens
 * the account root key, which opens workspace keys and the names of workspaces. Steps run in order
 * and stop at the first error, leaving earlier writes in place, so the order of writes within a
 * function matters.
 */
#include "sync/run/service.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <limits>

#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "sync/run/commands.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/keys/keys.hpp"
#include "sync/engine/planner.hpp"
#include "sync/scan/scanner.hpp"
#include "variant.hpp"
#include "vault/paths.hpp"
#include "vault/vault.hpp"

namespace tavo::sync {

using platform::App;
using platform::CredentialStore;

namespace {

// Sent with each account key created here.
constexpr std::string_view kCryptoVersion = "tavo-sync-v1";

SyncError required_before_run(std::string_view field) {
  return SyncError::invalid_argument(fmt::format("{} is required before running sync", field));
}

// Blank text counts as absent: " v1 " gives "v1", while "  " gives none. The required fields below
// are checked through this, so whitespace cannot pass for a value.
std::optional<std::string> trimmed_present(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Both directions copy byte for byte, so a NUL or a non-UTF-8 byte is kept.
std::string bytes_text(const client::Bytes& b) { return std::string(b.begin(), b.end()); }
client::Bytes text_bytes(std::string_view s) { return client::Bytes(s.begin(), s.end()); }

// stat follows symbolic links, so a link to a directory counts. A failed stat, whatever its
// reason, reads as no directory.
bool is_dir(const std::string& path) {
  struct stat meta {};
  return ::stat(path.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode);
}

// Component-wise comparison: empty components (a trailing or doubled "/") do not count.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    // "/notes/" iterates as "/", "notes" and an empty part, and so equals "/notes". The leading
    // "/" is kept as a part, so an absolute path does not equal a relative one.
    for (const auto& c : p)
      if (!c.empty()) out.push_back(c.string());
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

// ------------------------------------------------------------------ status event and sink

std::shared_ptr<SyncEnv> SyncEnv::create(App& app) {
  auto env = std::make_shared<SyncEnv>();
  // The app is held as a plain pointer, so detach must be called before the app goes away; the
  // states are held by shared handles.
  env->app_ = &app;
  env->state_ = app.state_handle<SyncState>();
  env->store_ = app.state_handle<CredentialStore>();
  env->vault_ = app.state_handle<vault::VaultState>();
  return env;
}

std::shared_ptr<SyncEnv> SyncEnv::of(App& app) { return app.state_handle<SyncEnv>(); }

// Null when no vault state was registered, so callers must check the result.
std::shared_ptr<vault::SearchService> SyncEnv::search() { return vault_ ? vault_->search() : nullptr; }

// The payload is built before the lock is taken. The event is sent while the lock is held, so
// detach cannot clear the app halfway through.
void SyncEnv::emit(const SyncRuntimeStatus& status) {
  Json payload;
  to_json(payload, SyncStatusEvent{status});
  std::lock_guard lk(mu_);
  if (app_) app_->events().emit("sync:status-changed", payload);
}

// Waits for an emit in progress. Once this returns, later emits are dropped silently, so threads
// that still hold the env may go on calling it.
void SyncEnv::detach() {
  std::lock_guard lk(mu_);
  app_ = nullptr;
}

void emit_status(SyncEnv& env, const SyncRuntimeStatus& status) { env.emit(status); }

void RuntimeTransferProgressSink::on_transfer_progress(TransferProgressEvent event) {
  // The state decides whether the progress of this run id changes the status. An error and an
  // empty result both send no event.
  auto changed = env_->state().apply_transfer_progress(run_id_, event);
  if (changed && *changed) env_->emit(**changed);
}

// ------------------------------------------------------------------ shared helpers

SyncResult<std::filesystem::path> sync_db_path_for_vault(std::string_view vault_id) {
  // A missing home directory is an error here, while existing_db_path below treats it as no
  // database.
  auto home = variant::home_dir();
  if (!home) return std::unexpected(SyncError::storage("home directory is unavailable"));
  return sync_db_path(*home, vault_id);
}

SyncResult<SyncDb> open_sync_db_for_vault(std::string_view vault_id) {
  TAVO_TRY(auto path, sync_db_path_for_vault(vault_id));
  return open_sync_db(path);
}

SyncResult<std::string> status_vault_root(const SyncRuntimeStatus& status, const vault::VaultState& vault) {
  return status_vault_root(status, vault.root());
}

// With no vault open, the configured path is enough. With one open, both must name the same
// directory, so that a run cannot work on a vault other than the one the user sees.
SyncResult<std::string> status_vault_root(const SyncRuntimeStatus& status, const std::optional<std::string>& open) {
  auto configured = trimmed_present(status.root_path);
  if (!configured) return std::unexpected(required_before_run("root_path"));
  if (!open) return *configured;
  std::error_code e1, e2;
  auto a = std::filesystem::canonical(*configured, e1);
  auto b = std::filesystem::canonical(*open, e2);
  // Canonical paths make a symbolic link equal to its target, but canonical fails for a path that
  // does not exist. If either side fails, both are compared as written, since a canonical path
  // against a raw one could differ for the same directory.
  const bool equal = (!e1 && !e2) ? same_components(a, b) : same_components(*configured, *open);
  if (!equal) return std::unexpected(SyncError::invalid_argument("configured sync vault is not the currently open vault"));
  // The open vault's own spelling is returned, not the configured one.
  return *open;
}

// The passphrase is not part of the status, so a config built here carries none and cannot unlock
// keys by itself.
SyncResult<SyncVaultConfig> config_from_status(const SyncRuntimeStatus& status) {
  SyncVaultConfig c;
  const std::pair<const std::optional<std::string>*, std::string*> fields[] = {
      {&status.vault_id, &c.vault_id},
      {&status.root_path, &c.root_path},
      {&status.remote_workspace_id, &c.remote_workspace_id},
      {&status.device_id, &c.device_id}};
  constexpr std::string_view names[] = {"vault_id", "root_path", "remote_workspace_id", "device_id"};
  // The two arrays run in parallel, so index i links a field to the name in its error. Their order
  // also decides which field is reported first: with vault_id and device_id both blank, the error
  // names vault_id.
  for (size_t i = 0; i < 4; ++i) {
    auto v = trimmed_present(*fields[i].first);
    if (!v) return std::unexpected(required_before_run(names[i]));
    *fields[i].second = std::move(*v);
  }
  c.account_key_id = status.account_key_id;
  c.workspace_name = status.workspace_name;
  c.device_name = status.device_name;
  c.remember_workspace_key = status.remember_workspace_key;
  return c;
}

SyncResult<std::optional<SyncRemoteStatus>> cached_remote_status_for_config(const std::filesystem::path& root,
                                                                            std::string_view workspace_id) {
  TAVO_TRY(auto file, read_sync_config(root));
  // A snapshot of another workspace says nothing about this one and is treated like a missing
  // file. A file that cannot be read is still an error.
  if (!file || file->remote_workspace_id != workspace_id) return std::optional<SyncRemoteStatus>{};
  return file->status.remote;
}

SyncResult<void> persist_configured_vault(SyncDb& db, const SyncVaultConfig& config, bool enabled) {
  const int64_t now = now_ms();
  TAVO_TRY(auto row, get_vault(db, config.vault_id));
  // A vault without a row yet does not enter this branch and goes to the binding write below.
  if (row && row->remote_workspace_id != config.remote_workspace_id) {
    // Another workspace: its history starts here, and local notes are merged, never overwritten.
    SyncVaultRecord r = *row;
    r.remote_head_commit_id.reset();
    r.local_head_commit_id.reset();
    r.next_device_seq = 1;
    // Marking comes before the row is written. If the upsert then fails, the row still names the
    // old workspace, and the next call takes this branch again; the other way round, the marking
    // could be lost.
    TAVO_TRY_VOID(mark_vault_files_for_merge(db));
    r.root_path = config.root_path;
    r.remote_workspace_id = config.remote_workspace_id;
    r.device_id = config.device_id;
    r.enabled = enabled;
    r.updated_at_ms = now;
    return upsert_vault(db, r);
  }
  // The same workspace: the binding only, never the heads or the sequence number that a run may
  // have moved since the row was read.
  return write_vault_binding(db, SyncVaultBinding{.vault_id = config.vault_id,
                                                  .root_path = config.root_path,
                                                  .remote_workspace_id = config.remote_workspace_id,
                                                  .device_id = config.device_id,
                                                  .enabled = enabled,
                                                  .remote_head = std::nullopt,
                                                  .new_local_head = std::nullopt,
                                                  .now_ms = now});
}

// Needs both the text and the category. The callers write the result as it is, so a status without
// an error replaces the stored error with none.
std::optional<StoredRunError> stored_run_error(const SyncRuntimeStatus& status) {
  if (!status.last_error || !status.last_error_category) return std::nullopt;
  return StoredRunError{to_string(*status.last_error_category), *status.last_error};
}

// Writes the error alone and needs no more than a vault id, so a failure can be recorded even when
// the rest of the config is incomplete, which persist_status would reject.
SyncResult<void> persist_last_run_error(const SyncRuntimeStatus& status) {
  if (!status.configured) return {};
  auto vault_id = trimmed_present(status.vault_id);
  if (!vault_id) return {};
  TAVO_TRY(auto db, open_sync_db_for_vault(*vault_id));
  return write_last_run_error(db, stored_run_error(status));
}

namespace {

std::optional<SyncErrorCategory> category_named(std::string_view name) {
  // The reverse of to_string, by trying each category. A category missing from this list is stored
  // normally, but its error is not restored at the next start, because
  // restore_vault_config_for_root skips names it cannot map.
  for (auto c : {SyncErrorCategory::NotConfigured, SyncErrorCategory::LoginRequired,
                 SyncErrorCategory::PermissionRequired, SyncErrorCategory::SyncDisabled, SyncErrorCategory::Offline,
                 SyncErrorCategory::QuotaExceeded, SyncErrorCategory::PassphraseFailed, SyncErrorCategory::Server,
                 SyncErrorCategory::Unknown})
    if (name == to_string(c)) return c;
  return std::nullopt;
}

// Through `run` (the connection of the vault `run_vault_id`) when the status is that vault's.
SyncResult<void> persist_status(const SyncRuntimeStatus& status, bool keep_remote_snapshot, SyncDb* run = nullptr,
                                std::string_view run_vault_id = {}) {
  if (!status.configured) return {};
  TAVO_TRY(auto config, config_from_status(status));
  // Declared outside the block because run points into it; inside, the connection would be
  // destroyed before its first use.
  std::optional<SyncDb> own;
  if (!run || config.vault_id != run_vault_id) {
    TAVO_TRY(auto opened, open_sync_db_for_vault(config.vault_id));
    // A status that has moved on to another vault must not be written through the connection of
    // the run's vault.
    run = &own.emplace(std::move(opened));
  }
  SyncDb& db = *run;
  // The database comes first and the config file last. If the file cannot be written, the binding
  // and the run error are already stored.
  TAVO_TRY_VOID(persist_configured_vault(db, config, status.enabled));
  TAVO_TRY_VOID(write_last_run_error(db, stored_run_error(status)));
  std::optional<SyncRemoteStatus> snapshot;
  // The old file has to be read before the write below replaces it, or the cached remote status
  // would be lost.
  if (keep_remote_snapshot) {
    TAVO_TRY(snapshot, cached_remote_status_for_config(config.root_path, config.remote_workspace_id));
  }
  SyncVaultStatusFile file_status{status.last_synced_at_ms, std::move(snapshot)};
  TAVO_TRY(auto written, write_sync_config_with_status(*status.root_path, config, status.enabled,
                                                       status.updated_at_ms, std::move(file_status)));
  (void)written;
  return {};
}

}  // namespace

// Keeps the cached remote status of the config file, since an ordinary status change says nothing
// new about the service.
SyncResult<void> persist_runtime_status(const SyncRuntimeStatus& status) { return persist_status(status, true); }

// Drops the cached remote status: it compares heads from before the run, and the run may have
// moved them. pending_download_count then gives 0 until a new snapshot is stored.
SyncResult<void> persist_finished_run_status(const SyncRuntimeStatus& status) { return persist_status(status, false); }

// For a caller that already holds the run's connection; it is used when the status still belongs
// to vault_id.
SyncResult<void> persist_finished_run_status(const SyncRuntimeStatus& status, SyncDb& db, std::string_view vault_id) {
  return persist_status(status, false, &db, vault_id);
}

SyncResult<AccountRecoveryKeyEnvelope> account_recovery_envelope_from_metadata(
    const client::SyncAccountKeyEnvelopeMetadata& m) {
  AccountRecoveryKeyEnvelope e;
  e.account_key_id = m.account_key_id;
  e.envelope_id = m.envelope_id;
  // Set without looking at the type in the metadata, so the caller must have picked a recovery
  // phrase envelope first, as unlock_account_root_key does.
  e.recipient_type = "recovery_phrase";
  // The KDF parameters and the wrapped key are stored as separate texts, and a parse error in
  // either one ends the call.
  TAVO_TRY(e.kdf, parse_argon2id_kdf_params(m.kdf_params_json));
  TAVO_TRY(auto wrapped, parse_wrapped_key(bytes_text(m.encrypted_envelope)));
  e.alg = wrapped.alg;
  e.nonce = wrapped.nonce;
  e.ciphertext = wrapped.ciphertext;
  e.key_version = m.key_version;
  return e;
}

// ------------------------------------------------------------------ status and conflicts

void to_json(Json& j, const SyncConflictSummary& s) {
  j = Json::object();
  j["conflictId"] = s.conflict_id;
  j["path"] = s.path;
  j["conflictPath"] = s.conflict_path;
  // An absent commit id leaves its key out of the object instead of writing null.
  if (s.base_commit_id) j["baseCommitId"] = *s.base_commit_id;
  if (s.remote_commit_id) j["remoteCommitId"] = *s.remote_commit_id;
  if (s.local_commit_id) j["localCommitId"] = *s.local_commit_id;
  j["status"] = s.status;
  j["createdAtMs"] = s.created_at_ms;
}

// Counts by rescanning the vault, bringing the rows up to date and then counting the dirty ones,
// so it writes to the database although it reads like a query. The issues pointer may be null, in
// which case oversized files are not reported.
SyncResult<int64_t> pending_upload_count(SyncDb& db, std::string_view vault_id, const std::filesystem::path& root,
                                         int64_t now, std::vector<SyncFileIssue>* issues) {
  TAVO_TRY(auto known, list_known_files(db));
  TAVO_TRY(auto scanned, scan_vault(root, ScanMode::HashOnly, issues, &known, scan_start_marker(db)));
  if (issues) {
    // A file of exactly the limit passes; one byte more is reported. The report does not take the
    // file out of the scan, so its row is still recorded below.
    for (const auto& f : scanned)
      if (f.size_bytes > kMaxPackPlaintextBytes)
        issues->push_back({"tooLarge", {f.path}, f.size_bytes, kMaxPackPlaintextBytes});
  }
  // A scan that would leave every row as it is writes nothing.
  if (!scan_keeps_rows(known, scanned)) TAVO_TRY_VOID(record_scan_rows(db, file_input_views(scanned), now));
  TAVO_TRY(auto row, get_vault(db, vault_id));
  // Has to run before the dirty rows are listed, so that the rows it clears are not counted.
  // Without a local head there is no commit to compare with, and the step is skipped.
  if (row && row->local_head_commit_id && !row->local_head_commit_id->empty())
    TAVO_TRY_VOID(clear_stale_dirty(db, *row->local_head_commit_id));
  TAVO_TRY(auto dirty, list_dirty_files(db));
  return static_cast<int64_t>(dirty.size());
}

// Gives 1 or 0, a sign that something is waiting rather than a number of files. It reads the
// cached snapshot and asks nothing of the service, so it is as old as the last check.
SyncResult<int64_t> pending_download_count(const SyncRuntimeStatus& status) {
  if (!status.root_path || !status.remote_workspace_id) return int64_t{0};
  TAVO_TRY(auto snapshot, cached_remote_status_for_config(*status.root_path, *status.remote_workspace_id));
  return int64_t{snapshot && snapshot->has_remote_changes ? 1 : 0};
}

namespace {

bool db_file_exists(const std::filesystem::path& path) {
  struct stat meta {};
  // Any failure of stat reads as a missing file, not just ENOENT.
  return ::stat(path.c_str(), &meta) == 0;
}

// The vault's database path when the file exists; none when it does not (or no home).
SyncResult<std::optional<std::filesystem::path>> existing_db_path(std::string_view vault_id) {
  // Lets the read-only callers answer "nothing there" instead of opening a database for a vault
  // that has none.
  auto home = variant::home_dir();
  if (!home) return std::optional<std::filesystem::path>{};
  TAVO_TRY(auto path, sync_db_path(*home, vault_id));
  if (!db_file_exists(path)) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(std::move(path));
}

}  // namespace

namespace {

// Listing also tidies up: a conflict whose copy is gone from the vault is resolved in the database
// and left out of the result.
SyncResult<std::vector<SyncConflictSummary>> list_open_conflicts_in(SyncDb& db, const SyncRuntimeStatus& status) {
  std::vector<SyncConflictSummary> out;
  TAVO_TRY(auto records, sync::list_open_conflicts(db));
  std::optional<std::string> root;
  // Without a reachable root nothing is checked and each open conflict is listed. Otherwise a
  // vault on an unmounted disk would look as if the user had deleted all its conflict copies.
  if (status.root_path && is_dir(*status.root_path)) root = *status.root_path;
  const int64_t now = now_ms();
  for (auto& r : records) {
    bool listed = true;
    if (root) {
      // A stored path that does not resolve inside the vault is handled like a missing copy.
      auto full = vault::resolve_vault_path(*root, r.conflict_path);
      if (!full) {
        listed = false;
      } else {
        struct stat meta {};
        // ENOENT, and ENOTDIR when a parent has become a file, prove that the copy is gone.
        // Another error, such as EACCES, proves nothing, so the listing fails rather than resolve
        // a conflict that may still exist. A directory in place of the copy counts as gone.
        if (::stat(full->c_str(), &meta) == 0) {
          listed = S_ISREG(meta.st_mode);
        } else if (errno == ENOENT || errno == ENOTDIR) {
          listed = false;
        } else {
          return std::unexpected(SyncError::storage(
              fmt::format("failed to inspect conflict copy {}: {}", *full, std::strerror(errno))));
        }
      }
    }
    if (!listed) {
      auto normalized = normalize_vault_relative_path(r.conflict_path);
      // Without a normal form only the conflict is resolved (no row has an empty path).
      TAVO_TRY_VOID(resolve_missing_conflict_copy(db, r.conflict_id, normalized ? *normalized : std::string(), now));
      continue;
    }
    // The fields are given by position, with the local commit id last, after the creation time.
    // The record is moved from and not used again.
    out.push_back({std::move(r.conflict_id), std::move(r.path), std::move(r.conflict_path),
                   std::move(r.base_commit_id), std::move(r.remote_commit_id), std::move(r.status), r.created_at_ms,
                   std::move(r.local_commit_id)});
  }
  return out;
}

}  // namespace

SyncResult<std::vector<SyncConflictSummary>> list_open_conflicts(const SyncRuntimeStatus& status) {
  // No vault and no database file both mean no conflicts, not an error.
  if (!status.vault_id) return std::vector<SyncConflictSummary>{};
  TAVO_TRY(auto path, existing_db_path(*status.vault_id));
  if (!path) return std::vector<SyncConflictSummary>{};
  TAVO_TRY(auto db, open_sync_db(*path));
  return list_open_conflicts_in(db, status);
}

SyncResult<std::vector<SyncConflictSummary>> list_open_conflicts_for_status(SyncState& state) {
  return list_open_conflicts(state.status());
}

SyncResult<std::vector<SyncConflictSummary>> list_open_conflicts_for_status(SyncState& state, SyncDb& db,
                                                                            std::string_view vault_id) {
  // One copy of the status serves both the check and the listing, so a change by another thread in
  // between cannot mix two vaults.
  const SyncRuntimeStatus status = state.status();
  // The connection belongs to vault_id. If the status has moved to another vault, that vault's own
  // database is opened instead.
  if (!status.vault_id || *status.vault_id != vault_id) return list_open_conflicts(status);
  return list_open_conflicts_in(db, status);
}

SyncResult<SyncRuntimeStatus> status_with_conflicts(SyncState& state, bool scan_local) {
  SyncRuntimeStatus status = state.status();
  // Also after a failed run: its counts are those of the scan, not the zeros of the last success.
  if (scan_local && !state.is_sync_running() && status.configured && status.enabled &&
      (status.phase == SyncPhase::Idle || status.phase == SyncPhase::Error) && status.vault_id && status.root_path &&
      is_dir(*status.root_path)) {
    // A vault without a database yet is not scanned; its status goes on to the conflict count
    // unchanged.
    TAVO_TRY(auto path, existing_db_path(*status.vault_id));
    if (path) {
      TAVO_TRY(auto db, open_sync_db(*path));
      std::vector<SyncFileIssue> issues;
      auto uploads = pending_upload_count(db, *status.vault_id, *status.root_path, now_ms(), &issues);
      // A scan stopped by files the user must mend reports them instead of failing; its uploads
      // are not known.
      if (!uploads && std::none_of(issues.begin(), issues.end(), blocks_push))
        return std::unexpected(std::move(uploads.error()));
      TAVO_TRY(int64_t downloads, pending_download_count(status));
      // Closed before list_open_conflicts below opens the same database again.
      db.close();
      TAVO_TRY(status, state.set_local_scan(uploads ? std::optional<int64_t>(*uploads) : std::nullopt, downloads,
                                            std::move(issues)));
    }
  }
  TAVO_TRY(auto conflicts, list_open_conflicts(status));
  // The count goes into the returned copy; the state itself is not given it here.
  status.conflict_count = static_cast<int64_t>(conflicts.size());
  return status;
}

// Example: service head "c3" with local head "c2" means changes, and so does "c3" with no local
// head. Equal heads mean none, and so does an empty service head, as there is nothing to fetch.
SyncRemoteStatus remote_status_from_head(std::string_view workspace_id, const std::optional<SyncVaultRecord>& row,
                                         const client::SyncHead& head, int64_t now) {
  SyncRemoteStatus s;
  s.workspace_id = std::string(workspace_id);
  s.remote_head_commit_id = head.current_head_commit_id;
  s.remote_head_version = head.head_version;
  s.latest_checkpoint_commit_id = head.latest_checkpoint_commit_id;
  if (row) {
    s.local_remote_head_commit_id = row->remote_head_commit_id;
    s.local_head_commit_id = row->local_head_commit_id;
  }
  // Against the local head: a pull that stopped half-way has recorded the service head as the
  // row's remote head before applying anything, so that one would hide the pending commits.
  s.has_remote_changes = !head.current_head_commit_id.empty() &&
                         (!s.local_head_commit_id || *s.local_head_commit_id != head.current_head_commit_id);
  s.checked_at_ms = now;
  return s;
}

// ------------------------------------------------------------------ account key and names

std::string random_account_key_id() {
  uint8_t raw[16];
  random_fill(raw, sizeof raw);
  std::string out = "account_";
  // Two digits per byte keep the leading zero, so 0x0a gives "0a" and the id has a fixed length:
  // "account_" and 32 hex digits.
  for (uint8_t b : raw) out += fmt::format("{:02x}", b);
  return out;
}

SyncResult<std::string> required_passphrase(const SyncVaultConfig& config) {
  // A passphrase of blanks is refused like a missing one, before it can be used to wrap a key.
  auto p = config.passphrase ? trimmed_present(config.passphrase) : std::nullopt;
  if (!p) return std::unexpected(SyncError::crypto("passphrase is required to configure sync"));
  return *p;
}

// The first recovery envelope of the account key decides. If it cannot be parsed or the phrase
// does not open it, that error is returned and later envelopes are not tried.
SyncResult<Key32> unlock_account_root_key(const client::SyncSetupApi& client, std::string_view account_key_id,
                                          std::string_view phrase) {
  TAVO_TRY(auto envelopes, client.list_account_key_envelopes());
  for (const auto& e : envelopes) {
    // The listing can hold envelopes for devices and for other account keys, which the phrase is
    // not meant to open.
    if (e.account_key_id != account_key_id ||
        e.recipient_type != client::SyncAccountKeyRecipientType::SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_RECOVERY_PHRASE)
      continue;
    TAVO_TRY(auto envelope, account_recovery_envelope_from_metadata(e));
    return unwrap_account_root_key_with_recovery_phrase(envelope, phrase);
  }
  return std::unexpected(SyncError::crypto("account recovery envelope is missing"));
}

// Finds the account's root key, or creates one when the account has none. A phrase typed by the
// user is returned in normalized form so that the caller can save it; it is none when the store
// already had the root. Nothing is written to the store here, unlike in
// unlock_existing_account_key.
SyncResult<PreparedAccountKey> prepare_account_key(const SyncVaultConfig& config, const client::SyncSetupApi& client,
                                                   CredentialStore& store) {
  TAVO_TRY(auto state, client.get_account_key_state());
  if (state) {
    TAVO_TRY(auto remembered, keys::read_account_root_key(store, state->account_key_id));
    // A root key already in the store makes the passphrase unnecessary, so a second vault on the
    // same device can be set up without it.
    if (remembered) return PreparedAccountKey{state->account_key_id, std::nullopt, *remembered};
    TAVO_TRY(std::string phrase, required_passphrase(config));
    TAVO_TRY(Key32 root, unlock_account_root_key(client, state->account_key_id, phrase));
    return PreparedAccountKey{state->account_key_id, normalize_recovery_phrase(phrase), root};
  }
  TAVO_TRY(std::string typed, required_passphrase(config));
  // The same normalized form wraps the root key and goes back to the caller, so the phrase that
  // gets saved is the one that opens the envelope.
  SecretString phrase = normalize_recovery_phrase(typed);
  auto id = trimmed_present(config.account_key_id);
  const std::string account_key_id = id ? *id : random_account_key_id();
  Key32 root;
  // The root key is random and the phrase merely wraps it, so it cannot be derived from the phrase
  // without the envelope.
  random_fill(root.data(), root.size());
  TAVO_TRY(auto envelope, wrap_account_root_key_with_recovery_phrase(account_key_id, kRecoveryEnvelopeId, 1, root,
                                                                     phrase.view()));
  client::CreateAccountKeyInput in;
  in.account_key_id = account_key_id;
  in.crypto_version = std::string(kCryptoVersion);
  in.envelope_id = envelope.envelope_id;
  in.recipient_type = client::SyncAccountKeyRecipientType::SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_RECOVERY_PHRASE;
  in.key_version = envelope.key_version;
  in.kdf_params_json = envelope.kdf.to_json();
  in.encrypted_envelope = text_bytes(envelope.wrapped_json());
  // The new root is handed out after the service has accepted its envelope. If the request fails,
  // the root is dropped, so no data can be encrypted under a key that has no recovery envelope.
  TAVO_TRY(auto created, client.create_account_key(std::move(in)));
  (void)created;
  return PreparedAccountKey{account_key_id, std::move(phrase), root};
}

SyncResult<std::optional<PreparedAccountKey>> unlock_existing_account_key(const client::SyncSetupApi& client,
                                                                          CredentialStore& store,
                                                                          const std::optional<std::string>& phrase) {
  TAVO_TRY(auto state, client.get_account_key_state());
  // An account without a key is a normal, empty result; this function does not create one.
  if (!state) return std::optional<PreparedAccountKey>{};
  TAVO_TRY(auto remembered, keys::read_account_root_key(store, state->account_key_id));
  if (remembered) return std::optional<PreparedAccountKey>(PreparedAccountKey{state->account_key_id, std::nullopt, *remembered});
  auto typed = trimmed_present(phrase);
  if (!typed) return std::unexpected(SyncError::crypto("recovery phrase is required to unlock account sync state"));
  TAVO_TRY(Key32 root, unlock_account_root_key(client, state->account_key_id, *typed));
  const SecretString normalized = normalize_recovery_phrase(*typed);
  // Reached after the phrase has opened the envelope, so a wrong phrase leaves the store as it
  // was. If saving the phrase then fails, the root stays, and the next call takes the remembered
  // path above.
  TAVO_TRY_VOID(keys::remember_account_root_key(store, state->account_key_id, root));
  TAVO_TRY_VOID(keys::remember_account_recovery_phrase(store, state->account_key_id, normalized.view()));
  // The phrase is left out because it has just been saved and the caller has nothing more to do
  // with it.
  return std::optional<PreparedAccountKey>(PreparedAccountKey{state->account_key_id, std::nullopt, root});
}

SyncResult<std::string> normalized_workspace_name(std::string_view name) {
  std::string t = trim_white_space(name);
  if (t.empty()) return std::unexpected(SyncError::invalid_argument("workspace name is required"));
  // C0 controls, DEL and the C1 controls (U+0080 to U+009F, encoded C2 80 to C2 9F).
  for (size_t i = 0; i < t.size(); ++i) {
    // The cast matters: with a signed char, the byte 0xC2 would be negative and count as below
    // 0x20, which would refuse ordinary accented letters.
    const auto c = static_cast<unsigned char>(t[i]);
    const bool c1 = c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(t[i + 1]) >= 0x80;
    if (c < 0x20 || c == 0x7F || c1)
      return std::unexpected(SyncError::invalid_argument("workspace name must not contain control characters"));
  }
  size_t scalars = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so "é" (C3 A9) counts once. A
  // name of 120 such letters takes 240 bytes and is still accepted; 121 are too many.
  for (unsigned char c : t)
    if ((c & 0xC0) != 0x80) ++scalars;
  if (scalars > 120) return std::unexpected(SyncError::invalid_argument("workspace name is too long"));
  return t;
}

SyncResult<std::string> workspace_display_name_from_metadata(const PreparedAccountKey& key,
                                                             const client::SyncWorkspaceMetadata& m) {
  // Empty metadata or a version below 1 means that no name was ever stored, which is reported
  // apart from a name that fails to decrypt.
  if (m.encrypted_metadata.empty() || m.metadata_version <= 0)
    return std::unexpected(SyncError::crypto("workspace metadata is missing"));
  TAVO_TRY(auto meta, decrypt_workspace_metadata(key.root_key, key.account_key_id, m.workspace_id, m.metadata_version,
                                                 bytes_text(m.encrypted_metadata)));
  return meta.name;
}

// Takes the highest number in use plus one and leaves gaps alone: "Workspace 2" and "Workspace 5"
// give "Workspace 6". With no numbered name the result is "Workspace 1". A name that cannot be
// decrypted is passed over, so one damaged entry does not block a new workspace.
std::string next_workspace_display_name(const PreparedAccountKey& key,
                                        const std::vector<client::SyncWorkspaceMetadata>& workspaces) {
  uint64_t n = 1;
  constexpr std::string_view kPrefix = "Workspace ";
  for (const auto& w : workspaces) {
    auto name = workspace_display_name_from_metadata(key, w);
    if (!name) continue;
    const std::string t = trim_white_space(*name);
    if (!t.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(t).substr(kPrefix.size());
    // from_chars does not accept a plus sign, so one is removed first and "Workspace +7" counts as
    // 7.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) continue;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The whole rest must be a number: "Workspace 3b" stops at "b" and is skipped. A number too
    // large for 64 bits gives an error code and is skipped too.
    if (ec != std::errc() || end != rest.data() + rest.size()) continue;
    // The largest value is kept as it is, since adding one would wrap to 0.
    const uint64_t next = v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
    n = std::max(n, next);
  }
  return fmt::format("Workspace {}", n);
}

std::string workspace_display_name(const SyncVaultConfig& config) {
  if (auto n = trimmed_present(config.workspace_name)) return *n;
  std::filesystem::path root(config.root_path);
  std::string last;
  // Keeps the last real component, so "/home/me/Notes/" gives "Notes" despite the trailing slash,
  // and the root "/" alone gives nothing.
  for (const auto& c : root)
    if (!c.empty() && c != "/") last = c.string();
  // File names may hold arbitrary bytes. One that is not UTF-8 cannot serve as a display name and
  // falls back to "Workspace".
  if (!last.empty() && is_valid_utf8(last)) {
    std::string t = trim_white_space(last);
    if (!t.empty()) return t;
  }
  return "Workspace";
}

SyncResult<SyncWorkspaceSummary> workspace_summary_from_metadata(const PreparedAccountKey& key,
                                                                 const client::SyncWorkspaceMetadata& m,
                                                                 const std::optional<std::string>& current) {
  TAVO_TRY(std::string name, workspace_display_name_from_metadata(key, m));
  if (m.encrypted_workspace_key.empty() || m.workspace_key_version <= 0)
    return std::unexpected(SyncError::crypto("workspace account key envelope is missing"));
  // The key is decrypted just to prove that this account can open it. A workspace whose name is
  // readable but whose key is not gives an error instead of a summary.
  TAVO_TRY(Key32 probe, decrypt_workspace_key_for_account(key.root_key, key.account_key_id, m.workspace_id,
                                                          m.workspace_key_version,
                                                          bytes_text(m.encrypted_workspace_key)));
  (void)probe;
  SyncWorkspaceSummary s;
  s.workspace_id = m.workspace_id;
  s.name = std::move(name);
  s.current = current && *current == m.workspace_id;
  s.head_version = m.head_version;
  s.metadata_version = m.metadata_version;
  s.workspace_key_version = m.workspace_key_version;
  return s;
}

// Stores the name and the key in two requests, name first. If the second fails, the name stays on
// the service, and workspace_summary_from_metadata reports the missing key envelope for that
// workspace.
SyncResult<void> put_account_workspace_metadata(const client::SyncSetupApi& client, const PreparedAccountKey& key,
                                                std::string_view workspace_id, std::string_view name,
                                                const Key32& workspace_key) {
  TAVO_TRY(auto sealed_name, encrypt_workspace_metadata(key.root_key, key.account_key_id, workspace_id, 1,
                                                        WorkspaceDisplayMetadata::make(std::string(name))));
  // The version in the request repeats the one used for sealing. Readers pass the listed version
  // to the decryption, so the two must change together; the same holds for the key below.
  client::UpdateWorkspaceMetadataInput meta{std::string(workspace_id), text_bytes(sealed_name), 1, 0};
  TAVO_TRY(auto m, client.update_workspace_metadata(std::move(meta)));
  (void)m;
  TAVO_TRY(auto sealed_key,
           encrypt_workspace_key_for_account(key.root_key, key.account_key_id, workspace_id, 1, workspace_key));
  client::UpdateWorkspaceKeyInput wk{std::string(workspace_id), text_bytes(sealed_key), 1, 0};
  TAVO_TRY(auto k, client.update_workspace_key(std::move(wk)));
  (void)k;
  return {};
}

// ------------------------------------------------------------------ workspace key

SyncResult<client::SyncWorkspaceMetadata> workspace_by_id(const client::SyncSetupApi& client,
                                                          std::string_view workspace_id) {
  TAVO_TRY(auto list, client.list_workspaces());
  for (auto& w : list)
    if (w.workspace_id == workspace_id) return std::move(w);
  // clear_binding_if_current_workspace_missing looks for "workspace was not found" in the error
  // text, so rewording this message would break that check.
  return std::unexpected(SyncError::invalid_argument("workspace was not found for this account"));
}

SyncResult<Key32> workspace_key_from_account(std::string_view account_key_id, const Key32& root_key,
                                             const client::SyncWorkspaceMetadata& w) {
  // Checked before decrypting, so a workspace that never got a key reports that instead of a
  // decryption failure.
  if (w.encrypted_workspace_key.empty() || w.workspace_key_version < 1)
    return std::unexpected(SyncError::crypto("workspace account key envelope is missing"));
  return decrypt_workspace_key_for_account(root_key, account_key_id, w.workspace_id, w.workspace_key_version,
                                           bytes_text(w.encrypted_workspace_key));
}

SyncResult<Key32> workspace_key_for_run(const client::SyncSetupApi& client, CredentialStore& store,
                                        const WorkspaceKeyRequest& q) {
  // The sources go from cheapest to dearest: the key saved for this vault, then the saved account
  // root, then the passphrase. A saved workspace key returns without a request to the service.
  TAVO_TRY(auto remembered, keys::read_remembered_workspace_key(store, q.vault_id));
  if (remembered) return *remembered;
  const auto passphrase = trimmed_present(q.passphrase);
  if (q.account_key_id) {
    TAVO_TRY(auto root, keys::read_account_root_key(store, *q.account_key_id));
    if (root) {
      // A failed lookup does not end the call but falls through to the passphrase branch. A
      // workspace that is found but whose key does not decrypt does end it.
      if (auto workspace = workspace_by_id(client, q.workspace_id)) {
        TAVO_TRY(Key32 key, workspace_key_from_account(*q.account_key_id, *root, *workspace));
        if (q.remember_workspace_key) TAVO_TRY_VOID(keys::remember_workspace_key(store, q.vault_id, key));
        return key;
      }
    }
    if (passphrase) {
      TAVO_TRY(Key32 root_key, unlock_account_root_key(client, *q.account_key_id, *passphrase));
      const SecretString normalized = normalize_recovery_phrase(*passphrase);
      // Saved once the phrase has opened the envelope, and whatever remember_workspace_key says,
      // since that flag governs the vault's key and passphrase. A failure further down still
      // leaves the account unlocked for the next call.
      TAVO_TRY_VOID(keys::remember_account_root_key(store, *q.account_key_id, root_key));
      TAVO_TRY_VOID(keys::remember_account_recovery_phrase(store, *q.account_key_id, normalized.view()));
      TAVO_TRY(auto workspace, workspace_by_id(client, q.workspace_id));
      TAVO_TRY(Key32 key, workspace_key_from_account(*q.account_key_id, root_key, workspace));
      if (q.remember_workspace_key) {
        TAVO_TRY_VOID(keys::remember_workspace_key(store, q.vault_id, key));
        TAVO_TRY_VOID(keys::remember_passphrase(store, q.vault_id, *passphrase));
      }
      return key;
    }
  } else if (passphrase) {
    // Without an account key id, the passphrase opens the workspace's own envelopes directly and
    // no account root is involved.
    TAVO_TRY(auto envelopes, client.list_key_envelopes(q.workspace_id));
    TAVO_TRY(Key32 key, unlock_workspace_key_from_envelopes(envelopes, *passphrase));
    if (q.remember_workspace_key) {
      TAVO_TRY_VOID(keys::remember_workspace_key(store, q.vault_id, key));
      TAVO_TRY_VOID(keys::remember_passphrase(store, q.vault_id, *passphrase));
    }
    return key;
  }
  return std::unexpected(SyncError::crypto("passphrase is required to unlock workspace key"));
}

// ------------------------------------------------------------------ binding

SyncResult<void> validate_config_for_command(const SyncVaultConfig& config) {
  if (is_blank_text(config.vault_id)) return std::unexpected(SyncError::invalid_argument("vault_id is required"));
  if (is_blank_text(config.root_path)) return std::unexpected(SyncError::invalid_argument("root_path is required"));
  // The database's own rule for the id, checked before anything is created on the service.
  TAVO_TRY(auto path, sync_db_path("/", config.vault_id));
  (void)path;
  // C file functions stop at the first NUL, so such a root would reach the system as a shorter,
  // different path.
  if (has_nul(config.root_path)) return std::unexpected(SyncError::invalid_argument("root_path must not contain NUL"));
  return {};
}

std::string device_display_name(const SyncVaultConfig& config) {
  if (auto n = trimmed_present(config.device_name)) return *n;
  auto from_env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    // A variable that is set but blank comes back as empty text, not as none. It therefore ends
    // the search, and the result is "This device" without a look at the next source.
    return trim_white_space(v);
  };
  std::optional<std::string> env = from_env("COMPUTERNAME");
  if (!env) env = from_env("HOSTNAME");
  if (env) return env->empty() ? std::string("This device") : *env;
  // HOSTNAME is a shell variable that is rarely exported: the system's host name comes next.
  char host[256] = {};
  // The last byte is held back and the buffer starts zeroed, so the text stays terminated even if
  // a long host name is cut off.
  if (::gethostname(host, sizeof host - 1) == 0 && is_valid_utf8(host)) {
    std::string t = trim_white_space(host);
    if (!t.empty()) return t;
  }
  return "This device";
}

std::string device_name_for(const SyncVaultConfig& config, const SigningKey& key) {
  if (auto n = trimmed_present(config.device_name)) return *n;
  // Devices on machines of the same name (or of none) would read alike: the first digits of the
  // device's own signing key tell them apart.
  const auto& pk = key.public_key();
  // Key bytes 0a and f3 on a host called "desk" give "desk (0af3)". A name the user chose is
  // returned above without such a suffix.
  return fmt::format("{} ({:02x}{:02x})", device_display_name(config), pk[0], pk[1]);
}

std::optional<std::string> reusable_device_id_for_workspace(std::string_view workspace_id,
                                                            std::string_view configured_device_id,
                                                            const std::optional<SyncVaultRecord>& row) {
  std::string id;
  if (row) {
    // A device id is tied to the workspace it was registered with, so a row of another workspace
    // gives none. When a row exists, the configured id is not consulted, even if the row's id is
    // blank.
    if (row->remote_workspace_id != workspace_id) return std::nullopt;
    id = trim_white_space(row->device_id);
  } else {
    id = trim_white_space(configured_device_id);
  }
  if (id.empty()) return std::nullopt;
  return id;
}

SyncResult<client::SyncDeviceMetadata> register_device_with_name(const client::SyncSetupApi& client,
                                                                 std::string_view workspace_id,
                                                                 std::string_view device_name,
                                                                 const PreparedAccountKey& key,
                                                                 const SigningKey& signing_key) {
  const auto& pub = signing_key.public_key();
  // The name is sealed with the device id, which the service assigns on registration, so the
  // device is registered without a name and named in a second request. If that one fails, the
  // device exists without a name.
  TAVO_TRY(auto device, client.register_device(workspace_id, client::Bytes(pub.begin(), pub.end()), {}, {}));
  TAVO_TRY(auto sealed, encrypt_device_metadata(key.root_key, key.account_key_id, workspace_id, device.device_id, 1,
                                                DeviceDisplayMetadata::make(std::string(device_name))));
  client::UpdateDeviceMetadataInput in{std::string(workspace_id), device.device_id, text_bytes(sealed), 1, 0};
  return client.update_device_metadata(std::move(in));
}

// Brings the runtime status in line with the config file of the vault being opened. The file is
// the source: its binding is written to the database, and without a file the status is reset.
SyncResult<SyncRuntimeStatus> restore_vault_config_for_root(SyncEnv& env, SyncState& state,
                                                            const std::filesystem::path& root) {
  auto file = read_sync_config(root);
  if (!file) {
    // Other read errors leave the current status alone and are just returned.
    if (file.error().is(SyncError::Kind::UnsupportedVersion)) {
      // A file of a newer version belongs to a newer build: it and its keys stay as they are.
      if (file.error().version() < kSyncConfigSchemaVersion)
        TAVO_TRY_VOID(reset_sync_config(env.store(), root));
      env.emit(state.reset());
    }
    return std::unexpected(std::move(file.error()));
  }
  if (!*file) {
    auto status = state.reset();
    env.emit(status);
    return status;
  }
  SyncVaultConfig config = runtime_config_from_file(root, **file);
  TAVO_TRY(auto db, open_sync_db_for_vault(config.vault_id));
  // The database follows the file, so a vault folder that was moved gets its new root path
  // recorded here.
  TAVO_TRY_VOID(persist_configured_vault(db, config, (*file)->enabled));
  TAVO_TRY(auto last_error, read_last_run_error(db));
  db.close();
  TAVO_TRY(auto status, state.restore_vault_with_status(config, (*file)->enabled, (*file)->status.last_synced_at_ms));
  // The last run failed: the pill shows why from the start, not only after the next run.
  if (last_error) {
    if (auto category = category_named(last_error->category)) {
      // Applied after the restore above, which yields a new status that the error is then added
      // to. A stored category with an unknown name is skipped, and the vault still opens.
      TAVO_TRY(status, state.restore_last_error(*category, std::move(last_error->message)));
    }
  }
  // Sent once, after both steps, so listeners do not see a healthy status just before the error.
  env.emit(status);
  return status;
}

// Resets the runtime status alone; the config file, the database and the stored keys stay.
SyncRuntimeStatus reset_vault_config_runtime(SyncEnv& env, SyncState& state) {
  auto status = state.reset();
  env.emit(status);
  return status;
}

// ------------------------------------------------------------------ clearing

SyncResult<SyncRuntimeStatus> clear_current_workspace_binding(SyncEnv& env, SyncState& state,
                                                              const SyncRuntimeStatus& status) {
  auto vault_id = trimmed_present(status.vault_id);
  if (!vault_id) return std::unexpected(SyncError::not_configured());
  auto& store = env.store();
  // These three secrets belong to the vault's binding. The account root key and the recovery
  // phrase stay, so another workspace of the account can be bound without typing the phrase again.
  TAVO_TRY_VOID(keys::forget_workspace_key(store, *vault_id));
  TAVO_TRY_VOID(keys::forget_passphrase(store, *vault_id));
  TAVO_TRY_VOID(keys::forget_device_signing_key(store, *vault_id));
  if (auto root = trimmed_present(status.root_path)) TAVO_TRY_VOID(delete_sync_config(*root));
  TAVO_TRY(auto db, open_sync_db_for_vault(*vault_id));
  // A later binding, to this workspace or another, merges with the notes instead of replacing them.
  TAVO_TRY_VOID(mark_vault_files_for_merge(db));
  TAVO_TRY_VOID(write_last_run_error(db, std::nullopt));
  // With the row gone, persist_configured_vault cannot notice a change of workspace at the next
  // binding and does not mark the files itself, which is why they are marked above.
  TAVO_TRY_VOID(delete_vault_row(db, *vault_id));
  db.close();
  // Last, because a failure above then leaves the vault id in the status and the clearing can be
  // repeated.
  auto reset = state.reset();
  env.emit(reset);
  return reset;
}

SyncResult<std::optional<SyncRuntimeStatus>> clear_binding_if_current_workspace_missing(
    SyncEnv& env, SyncState& state, const SyncRuntimeStatus& status, const SyncError& error) {
  // A not-found answer of the service for a call on the bound workspace counts as well.
  const bool suggests_gone =
      error.is(SyncError::Kind::PermissionRequired) ||
      (error.is(SyncError::Kind::InvalidArgument) && error.text().find("workspace was not found") != std::string::npos) ||
      (error.is(SyncError::Kind::Transport) && error.text().find(" failed: not_found") != std::string::npos);
  // Other errors return here without the cost of a request.
  if (!suggests_gone) return std::optional<SyncRuntimeStatus>{};
  auto workspace_id = trimmed_present(status.remote_workspace_id);
  if (!workspace_id) return std::optional<SyncRuntimeStatus>{};
  TAVO_TRY(auto header, authorization_header(env.store()));
  client::ConnectSyncClient client(std::move(header));
  // The error was just a hint; this fresh list decides. A permission error for a workspace that is
  // still listed keeps the binding, and so does a failure of the listing itself, which is
  // returned.
  TAVO_TRY(auto list, client.list_workspaces());
  for (const auto& w : list)
    if (w.workspace_id == *workspace_id) return std::optional<SyncRuntimeStatus>{};
  TAVO_TRY(auto cleared, clear_current_workspace_binding(env, state, status));
  return std::optional<SyncRuntimeStatus>(std::move(cleared));
}

// ------------------------------------------------------------------ run helpers

SyncResult<std::string> required_status_value(const std::optional<std::string>& value, std::string_view field) {
  // Returns the trimmed value, and the error names the field so that the user can tell which
  // setting is missing.
  auto v = trimmed_present(value);
  if (!v) return std::unexpected(required_before_run(field));
  return *v;
}

bool is_head_conflict(const SyncError& error) {
  // Recognized by its text, in any letter case, and for transport errors alone; a change of the
  // service's wording would make this return false.
  return error.is(SyncError::Kind::Transport) && contains_case_insensitive(error.text(), "head conflict");
}

SyncResult<SyncRuntimeStatus> finish_sync_run(SyncState& state, bool rechecked_writes, SyncDb& db,
                                               std::string_view vault_id,
                                               std::optional<std::vector<SyncFileIssue>> unreadable) {
  // Counted through the run's connection before the run is marked complete. If the listing fails,
  // its error is returned and the state is not completed here.
  TAVO_TRY(auto conflicts, list_open_conflicts_for_status(state, db, vault_id));
  std::optional<std::string> notice;
  if (rechecked_writes) notice = std::string(kRecheckedWritesNotice);
  return state.complete_manual_sync(static_cast<int64_t>(conflicts.size()), std::move(notice), std::move(unreadable));
}

}  // namespace tavo::sync
