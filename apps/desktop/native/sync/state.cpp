/*
 * Turns the sync status into JSON and hands out copies of the process's live state. The phase and
 * direction become fixed strings, which the two to_json overloads write into objects, the runtime
 * status nesting the transfer status. Each SyncState method holds mu_ for its whole body and
 * returns by value, so a caller can serialise its snapshot without the lock. Two calls in a row
 * may see different states, as the lock is let go between them.
 */
#include "sync/state.hpp"

#include <nlohmann/json.hpp>

#include "common/time.hpp"

namespace tavo::sync {

// Fields other than the time keep their struct defaults, so remember_workspace_key starts out
// true.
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
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // about a phase added but not handled.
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
template <class T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  // An empty optional leaves its key out instead of writing null; a present 0 or empty string is
  // still written.
  if (v) j[key] = *v;
}
}  // namespace

void to_json(Json& j, const SyncTransferStatus& s) {
  // Replaces whatever j held, so no key from an earlier status outlives an optional that is now
  // empty.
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
  if (s.last_error_category) j["lastErrorCategory"] = to_string(*s.last_error_category);
  put_opt(j, "lastSyncedAtMs", s.last_synced_at_ms);
  j["pendingUploads"] = s.pending_uploads;
  j["pendingDownloads"] = s.pending_downloads;
  Json t;
  to_json(t, s.transfer);
  j["transfer"] = std::move(t);
  j["conflictCount"] = s.conflict_count;
  j["updatedAtMs"] = s.updated_at_ms;
}

SyncRuntimeStatus SyncState::reset() {
  std::lock_guard lk(mu_);
  // next_run_id_ is left alone: numbering does not go back to 1 after a reset.
  current_run_id_.reset();
  status_ = SyncRuntimeStatus::not_configured(now_unix_ms());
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

uint64_t SyncState::next_run_id() const {
  std::lock_guard lk(mu_);
  return next_run_id_;
}

}  // namespace tavo::sync
