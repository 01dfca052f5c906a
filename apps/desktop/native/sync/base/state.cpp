/*
 * Keeps the sync status of one vault in status_ behind the mutex mu_, and turns it and related
 * records to and from JSON. A caller first restores a vault, which makes the status configured;
 * begin_sync_run then hands out an id, and transfer events count only while they carry that id. A
 * run's outcome is recorded by complete_manual_sync or set_error, but neither frees the run:
 * end_sync_run or reset must do that before another can begin. Status changes happen under the
 * lock and hand back a copy of status_, so callers never hold a reference into it.
 */
#include "sync/base/state.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "sync/base/json_read.hpp"

namespace tavo::sync {

// Sets only the time; the rest stays at the struct's defaults. The clock value comes from the
// caller, which lets reset pass its own reading.
SyncRuntimeStatus SyncRuntimeStatus::not_configured(int64_t now_ms) {
  SyncRuntimeStatus s;
  s.updated_at_ms = now_ms;
  return s;
}

const char* to_string(SyncPhase p) {
  switch (p) {
    case SyncPhase::NotConfigured: return "notConfigured";
    case SyncPhase::Disabled: return "disabled";
    case SyncPhase::Idle: return "idle";
    case SyncPhase::Planning: return "planning";
    case SyncPhase::Packing: return "packing";
    case SyncPhase::Transferring: return "transferring";
    case SyncPhase::Publishing: return "publishing";
    case SyncPhase::Applying: return "applying";
    case SyncPhase::Error: return "error";
  }
  // Reached only by a value that matches no case, which then reads as an error instead of as a
  // healthy phase.
  return "error";
}

const char* to_string(SyncTransferDirection d) {
  switch (d) {
    case SyncTransferDirection::Idle: return "idle";
    case SyncTransferDirection::Upload: return "upload";
    case SyncTransferDirection::Download: return "download";
    case SyncTransferDirection::Both: return "both";
  }
  return "idle";
}

namespace {
// Leaves the key out when there is no value instead of writing null, so a consumer must take a
// missing member as "none".
template <class T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
}  // namespace

void to_json(Json& j, const SyncTransferStatus& s) {
  // Starting from a fresh object drops whatever `j` held, so an optional member that is unset now
  // cannot survive from an earlier use.
  j = Json::object();
  j["active"] = s.active;
  j["direction"] = to_string(s.direction);
  j["retrying"] = s.retrying;
  j["uploadTotalObjects"] = s.upload_total_objects;
  j["uploadCompletedObjects"] = s.upload_completed_objects;
  j["uploadFailedObjects"] = s.upload_failed_objects;
  j["downloadTotalObjects"] = s.download_total_objects;
  j["downloadCompletedObjects"] = s.download_completed_objects;
  j["downloadFailedObjects"] = s.download_failed_objects;
  put_opt(j, "retryAttempt", s.retry_attempt);
  put_opt(j, "maxAttempts", s.max_attempts);
  put_opt(j, "nextRetryAtMs", s.next_retry_at_ms);
  put_opt(j, "lastTransferError", s.last_transfer_error);
}

// Works by exclusion: a reason other than these three, even an unknown one, counts as blocking.
// complete_manual_sync erases the issues this accepts, so a new reason that should outlive a
// successful push has to be listed here.
bool blocks_push(const SyncFileIssue& issue) {
  return issue.reason != "invalidName" && issue.reason != "unreadable" && issue.reason != "unlistable";
}

void to_json(Json& j, const SyncFileIssue& f) {
  j = Json::object();
  j["reason"] = f.reason;
  j["paths"] = f.paths;
  put_opt(j, "sizeBytes", f.size_bytes);
  put_opt(j, "limitBytes", f.limit_bytes);
  put_opt(j, "error", f.error);
}

void to_json(Json& j, const SyncRuntimeStatus& s) {
  j = Json::object();
  j["configured"] = s.configured;
  j["enabled"] = s.enabled;
  j["phase"] = to_string(s.phase);
  put_opt(j, "vaultId", s.vault_id);
  put_opt(j, "rootPath", s.root_path);
  put_opt(j, "vaultName", s.vault_name);
  put_opt(j, "accountKeyId", s.account_key_id);
  put_opt(j, "remoteWorkspaceId", s.remote_workspace_id);
  put_opt(j, "workspaceName", s.workspace_name);
  put_opt(j, "deviceId", s.device_id);
  put_opt(j, "deviceName", s.device_name);
  j["rememberWorkspaceKey"] = s.remember_workspace_key;
  put_opt(j, "lastError", s.last_error);
  // Written as its text and only when set; clear_error drops it together with lastError.
  if (s.last_error_category) j["lastErrorCategory"] = to_string(*s.last_error_category);
  put_opt(j, "lastSyncedAtMs", s.last_synced_at_ms);
  j["pendingUploads"] = s.pending_uploads;
  j["pendingDownloads"] = s.pending_downloads;
  // Present only when true. When it is there, the pending counts above are placeholders and not
  // results of a count.
  if (s.pending_unknown) j["pendingUnknown"] = true;
  // An empty list is left out entirely, so a missing "unsyncedFiles" means that there are none.
  if (!s.unsynced_files.empty()) {
    Json files = Json::array();
    for (const auto& f : s.unsynced_files) {
      Json one;
      to_json(one, f);
      files.push_back(std::move(one));
    }
    j["unsyncedFiles"] = std::move(files);
  }
  Json t;
  to_json(t, s.transfer);
  j["transfer"] = std::move(t);
  j["conflictCount"] = s.conflict_count;
  put_opt(j, "notice", s.notice);
  j["updatedAtMs"] = s.updated_at_ms;
}

// The two local commit ids are the only optional members, which matches the indexes that
// read_remote does not require.
void to_json(Json& j, const SyncRemoteStatus& s) {
  j = Json::object();
  j["workspaceId"] = s.workspace_id;
  j["remoteHeadCommitId"] = s.remote_head_commit_id;
  j["remoteHeadVersion"] = s.remote_head_version;
  j["latestCheckpointCommitId"] = s.latest_checkpoint_commit_id;
  put_opt(j, "localRemoteHeadCommitId", s.local_remote_head_commit_id);
  put_opt(j, "localHeadCommitId", s.local_head_commit_id);
  j["hasRemoteChanges"] = s.has_remote_changes;
  j["checkedAtMs"] = s.checked_at_ms;
}

void to_json(Json& j, const SyncWorkspaceSummary& s) {
  j = Json::object();
  j["workspaceId"] = s.workspace_id;
  j["name"] = s.name;
  j["current"] = s.current;
  j["headVersion"] = s.head_version;
  j["metadataVersion"] = s.metadata_version;
  j["workspaceKeyVersion"] = s.workspace_key_version;
}

void to_json(Json& j, const SyncStatusEvent& e) {
  j = Json::object();
  Json st;
  to_json(st, e.status);
  j["status"] = std::move(st);
}

// Overwrites the passphrase while its buffer still exists, as members are destroyed only after
// this body. sodium_memzero is used because a compiler may drop a plain memset on memory that is
// about to be freed.
SyncVaultConfig::~SyncVaultConfig() {
  if (passphrase && !passphrase->empty()) sodium_memzero(passphrase->data(), passphrase->size());
}

namespace {

// A name's position is its index in read_remote, both in `required` and in the reads, so a name
// inserted in the middle shifts every number after it.
constexpr std::string_view kRemoteNames[] = {"workspaceId", "remoteHeadCommitId", "remoteHeadVersion",
                                             "latestCheckpointCommitId", "localRemoteHeadCommitId",
                                             "localHeadCommitId", "hasRemoteChanges", "checkedAtMs"};

SyncResult<SyncRemoteStatus> read_remote(const json_read::Document& doc) {
  TAVO_TRY(auto f, json_read::Fields::open(doc, kRemoteNames, false, "SyncRemoteStatus"));
  // Leaves out 4 and 5, the local commit ids. The order also decides which name is reported when
  // several are absent: without "workspaceId" and "checkedAtMs", the error names "workspaceId".
  constexpr size_t required[] = {0, 1, 2, 3, 6, 7};
  TAVO_TRY_VOID(f.require(required));
  SyncRemoteStatus r;
  TAVO_TRY(r.workspace_id, f.text(0));
  TAVO_TRY(r.remote_head_commit_id, f.text(1));
  TAVO_TRY(r.remote_head_version, f.i64(2));
  TAVO_TRY(r.latest_checkpoint_commit_id, f.text(3));
  TAVO_TRY(r.local_remote_head_commit_id, f.opt_text(4));
  TAVO_TRY(r.local_head_commit_id, f.opt_text(5));
  TAVO_TRY(r.has_remote_changes, f.boolean(6));
  TAVO_TRY(r.checked_at_ms, f.i64(7));
  return r;
}

// Positions are the indexes used in read_config, as with kRemoteNames.
constexpr std::string_view kConfigNames[] = {"vaultId",  "rootPath",   "accountKeyId",         "remoteWorkspaceId",
                                             "workspaceName", "deviceId", "deviceName", "rememberWorkspaceKey",
                                             "passphrase"};

SyncResult<SyncVaultConfig> read_config(const json_read::Document& doc) {
  TAVO_TRY(auto f, json_read::Fields::open(doc, kConfigNames, false, "SyncVaultConfig"));
  // Leaves out 2, 4, 6 and 8: the account key id, the workspace name, the device name and the
  // passphrase may be absent.
  constexpr size_t required[] = {0, 1, 3, 5, 7};
  TAVO_TRY_VOID(f.require(required));
  SyncVaultConfig c;
  TAVO_TRY(c.vault_id, f.text(0));
  TAVO_TRY(c.root_path, f.text(1));
  TAVO_TRY(c.account_key_id, f.opt_text(2));
  TAVO_TRY(c.remote_workspace_id, f.text(3));
  TAVO_TRY(c.workspace_name, f.opt_text(4));
  TAVO_TRY(c.device_id, f.text(5));
  TAVO_TRY(c.device_name, f.opt_text(6));
  TAVO_TRY(c.remember_workspace_key, f.boolean(7));
  TAVO_TRY(c.passphrase, f.opt_text(8));
  return c;
}

}  // namespace

SyncResult<SyncRemoteStatus> read_sync_remote_status(const Json& value) {
  // A Json object holds each member name once, so there are no repeats to pass on; only the text
  // form can reveal them. The temporary Document lives until read_remote has returned, so what
  // Fields points to stays valid.
  return read_remote(json_read::Document{value, {}});
}
SyncResult<SyncRemoteStatus> parse_sync_remote_status(std::string_view text) {
  TAVO_TRY(auto doc, json_read::parse(text));
  return read_remote(doc);
}
SyncResult<SyncVaultConfig> read_sync_vault_config(const Json& value) {
  return read_config(json_read::Document{value, {}});
}
SyncResult<SyncVaultConfig> parse_sync_vault_config(std::string_view text) {
  TAVO_TRY(auto doc, json_read::parse(text));
  return read_config(doc);
}

int64_t now_ms() { return now_unix_ms(); }

// Clamps instead of wrapping: 9223372036854775808 becomes 9223372036854775807, where a plain cast
// would give a negative count.
int64_t saturate_i64(uint64_t v) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

namespace {

// Clears last_transfer_error too, so a caller that wants to keep or set that text must save it
// before or assign it after.
void reset_transfer(SyncTransferStatus& t) { t = SyncTransferStatus{}; }

// Message and category go together: clear_remote_status_error decides by the category alone, and
// one left behind would describe an error that no longer shows.
void clear_error(SyncRuntimeStatus& s) {
  s.last_error.reset();
  s.last_error_category.reset();
}

SyncError not_enabled_for_run() { return SyncError::invalid_argument("sync must be enabled before running sync now"); }

// Adds one but stops at the total, so a repeated event cannot show 4 of 3. A total of 0 sets no
// limit: count 3 of total 3 stays 3, count 3 of total 0 becomes 4.
int64_t bump(int64_t count, int64_t total) {
  // Must come first, as count + 1 in the next test would overflow at the maximum.
  if (count == std::numeric_limits<int64_t>::max()) return count;
  if (total > 0 && count + 1 > total) return count;
  return count + 1;
}

}  // namespace

// Changes the phase but not `enabled`; switching sync off is the work of set_enabled. Entering a
// phase also clears the last error.
SyncResult<SyncRuntimeStatus> SyncState::set_phase(SyncPhase phase) {
  std::lock_guard lk(mu_);
  if (!status_.configured) return std::unexpected(SyncError::not_configured());
  // Disabled is the one phase that can be entered while sync is off.
  if (phase != SyncPhase::Disabled && !status_.enabled)
    return std::unexpected(SyncError::invalid_argument("sync must be enabled before entering an active phase"));
  status_.phase = phase;
  clear_error(status_);
  // Counters and retry details belong to a running transfer, so moving to any other phase drops
  // them.
  if (phase != SyncPhase::Transferring) reset_transfer(status_.transfer);
  status_.updated_at_ms = now_ms();
  return status_;
}

SyncResult<SyncRuntimeStatus> SyncState::set_enabled(bool enabled) {
  {
    // Held only inside this block: set_phase locks mu_ itself, so this lock has to be released
    // before the call at the end.
    std::lock_guard lk(mu_);
    if (!status_.configured) return std::unexpected(SyncError::not_configured());
    // Does not end a current run. The run keeps its id until end_sync_run, and its further
    // transfer events fail with an error because sync is off.
    if (!enabled) {
      status_.enabled = false;
      status_.phase = SyncPhase::Disabled;
      clear_error(status_);
      reset_transfer(status_.transfer);
      status_.updated_at_ms = now_ms();
      return status_;
    }
    // Has to be set before set_phase, which refuses Idle while sync is not enabled.
    status_.enabled = true;
  }
  // set_phase checks both flags again, so a reset or a disable by another thread between the two
  // locks comes back as an error and is not overwritten.
  return set_phase(SyncPhase::Idle);
}

// Admits one run at a time; the caller must hand the id to end_sync_run on failure as well, or
// later calls keep answering that sync is already running.
SyncResult<uint64_t> SyncState::begin_sync_run() {
  std::lock_guard lk(mu_);
  if (!status_.configured) return std::unexpected(SyncError::not_configured());
  if (!status_.enabled) return std::unexpected(not_enabled_for_run());
  if (current_run_id_) return std::unexpected(SyncError::invalid_argument("sync is already running"));
  const uint64_t id = next_run_id_;
  current_run_id_ = id;
  // Steps by one and wraps to 1, so counting on never produces 0: 41 gives 42, and the largest
  // uint64_t gives 1.
  next_run_id_ = (id == 0 || id == std::numeric_limits<uint64_t>::max()) ? 1 : id + 1;
  return id;
}

void SyncState::end_sync_run(uint64_t run_id) {
  std::lock_guard lk(mu_);
  // An id that is not the current one is ignored, so a late end from an older run cannot release a
  // newer one.
  if (current_run_id_ == run_id) current_run_id_.reset();
}

SyncResult<SyncRuntimeStatus> SyncState::set_pending_counts(int64_t uploads, int64_t downloads) {
  std::lock_guard lk(mu_);
  if (!status_.configured) return std::unexpected(SyncError::not_configured());
  // An unknown count is a change in itself: after a restore, counts of 0 and 0 equal the stored
  // ones but must still clear pending_unknown. With no change, the update time stays as it was.
  if (uploads != status_.pending_uploads || downloads != status_.pending_downloads || status_.pending_unknown) {
    status_.pending_uploads = uploads < 0 ? 0 : uploads;
    status_.pending_downloads = downloads < 0 ? 0 : downloads;
    status_.pending_unknown = false;
    status_.updated_at_ms = now_ms();
  }
  return status_;
}

// Takes the result of a scan; `uploads` is none when they could not be counted. `unsynced`
// replaces the whole list and is not merged into it.
SyncResult<SyncRuntimeStatus> SyncState::set_local_scan(std::optional<int64_t> uploads, int64_t downloads,
                                                        std::vector<SyncFileIssue> unsynced) {
  std::lock_guard lk(mu_);
  if (!status_.configured) return std::unexpected(SyncError::not_configured());
  const int64_t up = uploads ? std::max<int64_t>(*uploads, 0) : 0;
  const int64_t down = std::max<int64_t>(downloads, 0);
  // Compares the clamped values, so a scan that finds the same again leaves the update time alone.
  // With no uploads and 2 downloads the result is 0, 2 and pending_unknown true.
  if (up != status_.pending_uploads || down != status_.pending_downloads || status_.pending_unknown != !uploads ||
      unsynced != status_.unsynced_files) {
    status_.pending_uploads = up;
    status_.pending_downloads = down;
    status_.pending_unknown = !uploads;
    status_.unsynced_files = std::move(unsynced);
    status_.updated_at_ms = now_ms();
  }
  return status_;
}

SyncResult<SyncRuntimeStatus> SyncState::restore_last_error(SyncErrorCategory category, std::string message) {
  std::lock_guard lk(mu_);
  if (!status_.configured) return std::unexpected(SyncError::not_configured());
  // With sync off, the status is returned as it is, so an old error cannot move the phase away
  // from Disabled.
  if (!status_.enabled) return status_;
  status_.phase = SyncPhase::Error;
  status_.last_error = std::move(message);
  status_.last_error_category = category;
  status_.updated_at_ms = now_ms();
  return status_;
}

// Records a successful run: counts go to zero and the phase to Idle. The run id stays taken until
// end_sync_run.
SyncResult<SyncRuntimeStatus> SyncState::complete_manual_sync(int64_t conflict_count,
                                                              std::optional<std::string> notice,
                                                              std::optional<std::vector<SyncFileIssue>> unreadable) {
  std::lock_guard lk(mu_);
  if (!status_.configured) return std::unexpected(SyncError::not_configured());
  if (!status_.enabled) return std::unexpected(not_enabled_for_run());
  // Read once, so that the sync time and the update time of this change are equal.
  const int64_t now = now_ms();
  status_.phase = SyncPhase::Idle;
  clear_error(status_);
  status_.last_synced_at_ms = now;
  status_.pending_uploads = 0;
  status_.pending_downloads = 0;
  status_.pending_unknown = false;
  // The push went through, so nothing blocked it any more.
  std::erase_if(status_.unsynced_files, blocks_push);
  // None keeps the known unreadable and unlistable entries, while an empty list removes them.
  // Entries with "invalidName" stay in both cases.
  if (unreadable) {
    std::erase_if(status_.unsynced_files,
                  [](const SyncFileIssue& i) { return i.reason == "unreadable" || i.reason == "unlistable"; });
    status_.unsynced_files.insert(status_.unsynced_files.end(), unreadable->begin(), unreadable->end());
  }
  reset_transfer(status_.transfer);
  status_.conflict_count = conflict_count;
  status_.notice = std::move(notice);
  status_.updated_at_ms = now;
  return status_;
}

std::optional<SyncRuntimeStatus> SyncState::update_workspace_name(std::string_view workspace_id, std::string name) {
  std::lock_guard lk(mu_);
  // A name that arrives for a workspace other than the current one is dropped, and none tells the
  // caller that nothing changed.
  if (!status_.configured || !status_.remote_workspace_id || *status_.remote_workspace_id != workspace_id)
    return std::nullopt;
  status_.workspace_name = std::move(name);
  status_.updated_at_ms = now_ms();
  return status_;
}

SyncResult<std::optional<SyncRuntimeStatus>> SyncState::apply_transfer_progress(uint64_t run_id,
                                                                                 const TransferProgressEvent& event) {
  std::lock_guard lk(mu_);
  // Comes before the configured check: reset clears the run id, so a late event from a run it cut
  // off is quietly ignored instead of returning an error.
  if (!current_run_id_ || *current_run_id_ != run_id) return std::optional<SyncRuntimeStatus>{};
  if (!status_.configured) return std::unexpected(SyncError::not_configured());
  if (!status_.enabled)
    return std::unexpected(SyncError::invalid_argument("sync must be enabled before reporting transfer progress"));
  auto& t = status_.transfer;
  auto dir_of = [](TransferDirection d) {
    return d == TransferDirection::Upload ? SyncTransferDirection::Upload : SyncTransferDirection::Download;
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Read for every kind of event, so each alternative of the variant needs a `direction`.
        const bool up = e.direction == TransferDirection::Upload;
        if constexpr (std::is_same_v<E, TransferProgressEvent::Started>) {
          status_.phase = SyncPhase::Transferring;
          clear_error(status_);
          t.active = true;
          t.retrying = false;
          t.direction = dir_of(e.direction);
          // A start describes one direction and zeroes the other: an upload of 5 objects gives
          // totals of 5 up and 0 down.
          t.upload_total_objects = up ? saturate_i64(e.total_objects) : 0;
          t.download_total_objects = up ? 0 : saturate_i64(e.total_objects);
          t.upload_completed_objects = t.upload_failed_objects = 0;
          t.download_completed_objects = t.download_failed_objects = 0;
          t.retry_attempt = e.attempt;
          t.max_attempts = e.max_attempts;
          t.next_retry_at_ms.reset();
          t.last_transfer_error.reset();
        } else if constexpr (std::is_same_v<E, TransferProgressEvent::ObjectCompleted>) {
          if (up)
            t.upload_completed_objects = bump(t.upload_completed_objects, t.upload_total_objects);
          else
            t.download_completed_objects = bump(t.download_completed_objects, t.download_total_objects);
        } else if constexpr (std::is_same_v<E, TransferProgressEvent::ObjectFailed>) {
          if (up)
            t.upload_failed_objects = bump(t.upload_failed_objects, t.upload_total_objects);
          else
            t.download_failed_objects = bump(t.download_failed_objects, t.download_total_objects);
          // Keeps the text but not the phase: one failed object does not end the transfer.
          t.last_transfer_error = e.error;
        } else if constexpr (std::is_same_v<E, TransferProgressEvent::Retrying>) {
          // Totals and counters stay as they are while waiting for the retry; the next Started
          // event sets them anew.
          t.active = true;
          t.retrying = true;
          t.direction = dir_of(e.direction);
          t.retry_attempt = e.attempt;
          t.max_attempts = e.max_attempts;
          t.next_retry_at_ms = e.next_retry_at_ms;
          t.last_transfer_error = e.error;
        } else if constexpr (std::is_same_v<E, TransferProgressEvent::Finished>) {
          // The phase moves on to what follows the transfer: publishing after an upload, applying
          // after a download.
          status_.phase = up ? SyncPhase::Publishing : SyncPhase::Applying;
          reset_transfer(t);
          clear_error(status_);
        } else {
          // The reset comes first because it would wipe the error text. The phase is left alone;
          // set_error changes it later and keeps this text.
          reset_transfer(t);
          t.last_transfer_error = e.error;
        }
      },
      event.value);
  status_.updated_at_ms = now_ms();
  return std::optional<SyncRuntimeStatus>(status_);
}

// Takes back an error once the remote side can be reached, and returns none when there was nothing
// to take back.
SyncResult<std::optional<SyncRuntimeStatus>> SyncState::clear_remote_status_error() {
  std::lock_guard lk(mu_);
  if (!status_.configured) return std::unexpected(SyncError::not_configured());
  // During a run the status belongs to that run, so its error is left in place.
  if (current_run_id_ || !status_.last_error_category) return std::optional<SyncRuntimeStatus>{};
  switch (*status_.last_error_category) {
    case SyncErrorCategory::LoginRequired:
    case SyncErrorCategory::PermissionRequired:
    case SyncErrorCategory::SyncDisabled:
    case SyncErrorCategory::Offline:
    case SyncErrorCategory::Server: break;
    // Errors of other categories stay, as a good remote status says nothing about them.
    default: return std::optional<SyncRuntimeStatus>{};
  }
  // The error had replaced the phase, so it is derived again from `enabled`.
  status_.phase = status_.enabled ? SyncPhase::Idle : SyncPhase::Disabled;
  clear_error(status_);
  reset_transfer(status_.transfer);
  status_.updated_at_ms = now_ms();
  return std::optional<SyncRuntimeStatus>(status_);
}

namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: return true;
    // The range ends before U+200B, so a zero width space is not trimmed.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one code point of well-formed UTF-8 at `i`; returns its length.
size_t decode_at(std::string_view s, size_t i, char32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. U+3000 is E3 80 80: E3 is below F0, so 3 bytes; its low bits
  // give 3, then 3 << 6 is 0xC0 and 0xC0 << 6 is 0x3000.
  size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as one byte, so the loop below cannot read
  // past the end.
  if (i + n > s.size()) n = 1;
  c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

std::string trim_ws(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    size_t n = decode_at(s, start, c);
    if (!is_unicode_space(c)) break;
    start += n;
  }
  // Scans forward, as decode_at needs a lead byte, and remembers where the last non-space ended.
  // For " a b " `start` is 1 and `last` ends at 4, giving "a b"; for blank text both equal the
  // size and the result is empty.
  size_t end = start, last = start;
  while (end < s.size()) {
    char32_t c;
    size_t n = decode_at(s, end, c);
    end += n;
    if (!is_unicode_space(c)) last = end;
  }
  return std::string(s.substr(start, last - start));
}

// Last normal component of a path: trailing separators and "." segments are skipped; none for
// "/", "." or a path that ends in "..".
std::optional<std::string> last_component(std::string_view path) {
  // Loops because removing "/." can expose another separator: "/a/b//./" becomes "/a/b//.", then
  // "/a/b/", then "/a/b", and the component is "b".
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return std::nullopt;
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  if (path.empty()) return std::nullopt;
  const size_t slash = path.rfind('/');
  const auto comp = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (comp == "..") return std::nullopt;
  return std::string(comp);
}

}  // namespace

// Replaces the whole status, so earlier errors, counts, issues and notices are gone. The
// passphrase is not copied into the status, from which JSON is made.
SyncResult<SyncRuntimeStatus> SyncState::restore_vault_with_status(const SyncVaultConfig& config, bool enabled,
                                                                   std::optional<int64_t> last_synced_at_ms) {
  // Trimming serves the test only; the values are stored as given.
  if (trim_ws(config.vault_id).empty()) return std::unexpected(SyncError::invalid_argument("vault_id is required"));
  if (trim_ws(config.root_path).empty()) return std::unexpected(SyncError::invalid_argument("root_path is required"));
  SyncRuntimeStatus s;
  s.configured = true;
  s.enabled = enabled;
  s.phase = enabled ? SyncPhase::Idle : SyncPhase::Disabled;
  s.vault_id = config.vault_id;
  s.root_path = config.root_path;
  // A root such as "/", or a last component that is blank or not valid UTF-8, leaves the name
  // unset without failing the restore. Validity is tested first because trim_ws decodes the text.
  if (auto comp = last_component(config.root_path); comp && is_valid_utf8(*comp)) {
    auto name = trim_ws(*comp);
    if (!name.empty()) s.vault_name = std::move(name);
  }
  s.account_key_id = config.account_key_id;
  s.remote_workspace_id = config.remote_workspace_id;
  s.workspace_name = config.workspace_name;
  s.device_id = config.device_id;
  s.device_name = config.device_name;
  s.remember_workspace_key = config.remember_workspace_key;
  s.last_synced_at_ms = last_synced_at_ms;
  // Nothing counted yet: the first local scan tells.
  s.pending_unknown = true;
  // Locked only once the new status is complete, so a refused config changes nothing.
  std::lock_guard lk(mu_);
  s.updated_at_ms = now_ms();
  status_ = s;
  return status_;
}

// Unlike restore_last_error, this applies with sync disabled too.
SyncResult<SyncRuntimeStatus> SyncState::set_error(const SyncError& error) {
  std::string text = error.message();
  const SyncErrorCategory category = error.category();
  std::lock_guard lk(mu_);
  if (!status_.configured) return std::unexpected(SyncError::not_configured());
  status_.phase = SyncPhase::Error;
  // Taken out before the reset wipes it. If a transfer failed with "timeout" and the run with
  // "sync failed", the first stays as the transfer's error and the second becomes last_error.
  auto kept = std::move(status_.transfer.last_transfer_error);
  reset_transfer(status_.transfer);
  // Copies `text` when there is no transfer error, so this must stay ahead of the move in the next
  // statement.
  status_.transfer.last_transfer_error = kept ? std::move(kept) : std::optional<std::string>(text);
  status_.last_error = std::move(text);
  status_.last_error_category = category;
  status_.updated_at_ms = now_ms();
  return status_;
}

void SyncState::set_next_run_id_for_test(uint64_t id) {
  std::lock_guard lk(mu_);
  next_run_id_ = id;
}

SyncRuntimeStatus SyncState::reset() {
  std::lock_guard lk(mu_);
  // Cuts off a current run: its later events and its end_sync_run have no effect. next_run_id_ is
  // kept, so the next run does not get the same id again.
  current_run_id_.reset();
  status_ = SyncRuntimeStatus::not_configured(now_ms());
  return status_;
}

SyncRuntimeStatus SyncState::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

bool SyncState::is_sync_running() const {
  std::lock_guard lk(mu_);
  return current_run_id_.has_value();
}

// The id that the next successful begin_sync_run will hand out, not that of the current run.
uint64_t SyncState::next_run_id() const {
  std::lock_guard lk(mu_);
  return next_run_id_;
}

}  // namespace tavo::sync
