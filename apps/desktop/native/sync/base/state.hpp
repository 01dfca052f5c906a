#pragma once
// Process-wide sync runtime state: the status the front end shows, the run in progress and the
// next run id, behind one lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "sync/base/errors.hpp"

namespace tavo::sync {

enum class SyncPhase { NotConfigured, Disabled, Idle, Planning, Packing, Transferring, Publishing, Applying, Error };
enum class SyncTransferDirection { Idle, Upload, Download, Both };

struct SyncTransferStatus {
  bool active = false;
  SyncTransferDirection direction = SyncTransferDirection::Idle;
  bool retrying = false;
  int64_t upload_total_objects = 0;
  int64_t upload_completed_objects = 0;
  int64_t upload_failed_objects = 0;
  int64_t download_total_objects = 0;
  int64_t download_completed_objects = 0;
  int64_t download_failed_objects = 0;
  std::optional<int64_t> retry_attempt;
  std::optional<int64_t> max_attempts;
  std::optional<int64_t> next_retry_at_ms;
  std::optional<std::string> last_transfer_error;
};

// A file that sync leaves out, or that stops every push, and why: "invalidName" (a name that is
// not UTF-8: never synced), "caseConflict" (paths that differ only in letter case),
// "tooLarge" (larger than a pack may hold), "unreadable" (a file that cannot be read) and
// "unlistable" (a folder that cannot be listed), both skipped until they can.
struct SyncFileIssue {
  std::string reason;
  std::vector<std::string> paths;  // vault-relative as shown (U+FFFD where bytes are not UTF-8)
  std::optional<int64_t> size_bytes;
  std::optional<int64_t> limit_bytes;
  std::optional<std::string> error;  // the system's text, for "unreadable" and "unlistable"
  bool operator==(const SyncFileIssue&) const = default;
};

// A file issue that stops every push until the user mends it.
bool blocks_push(const SyncFileIssue& issue);

struct SyncRuntimeStatus {
  bool configured = false;
  bool enabled = false;
  SyncPhase phase = SyncPhase::NotConfigured;
  std::optional<std::string> vault_id;
  std::optional<std::string> root_path;
  std::optional<std::string> vault_name;
  std::optional<std::string> account_key_id;
  std::optional<std::string> remote_workspace_id;
  std::optional<std::string> workspace_name;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  bool remember_workspace_key = true;
  std::optional<std::string> last_error;
  std::optional<SyncErrorCategory> last_error_category;
  std::optional<int64_t> last_synced_at_ms;
  int64_t pending_uploads = 0;
  int64_t pending_downloads = 0;
  // The pending counts are not known: no local scan counted them since the vault was restored,
  // or the last one failed. Serialised as "pendingUnknown": true only when set.
  bool pending_unknown = false;
  // What the last local scan found that sync leaves out or that stops the push
  // ("unsyncedFiles", left out when empty).
  std::vector<SyncFileIssue> unsynced_files;
  SyncTransferStatus transfer;
  int64_t conflict_count = 0;
  // What the last run wants the user to know besides errors (none when nothing).
  std::optional<std::string> notice;
  int64_t updated_at_ms = 0;

  // The status at start-up and after a reset.
  static SyncRuntimeStatus not_configured(int64_t now_ms);
};

// The vault sync configuration as the front end sends it. No writer: the passphrase never
// leaves this record.
struct SyncVaultConfig {
  std::string vault_id;
  std::string root_path;
  std::optional<std::string> account_key_id;
  std::string remote_workspace_id;
  std::optional<std::string> workspace_name;
  std::string device_id;
  std::optional<std::string> device_name;
  bool remember_workspace_key = true;
  std::optional<std::string> passphrase;

  SyncVaultConfig() = default;
  SyncVaultConfig(const SyncVaultConfig&) = default;
  SyncVaultConfig(SyncVaultConfig&&) = default;
  SyncVaultConfig& operator=(const SyncVaultConfig&) = default;
  SyncVaultConfig& operator=(SyncVaultConfig&&) = default;
  ~SyncVaultConfig();  // wipes the passphrase
};

// Snapshot of the remote head as last checked.
struct SyncRemoteStatus {
  std::string workspace_id;
  std::string remote_head_commit_id;
  int64_t remote_head_version = 0;
  std::string latest_checkpoint_commit_id;
  std::optional<std::string> local_remote_head_commit_id;
  std::optional<std::string> local_head_commit_id;
  bool has_remote_changes = false;
  int64_t checked_at_ms = 0;
  bool operator==(const SyncRemoteStatus&) const = default;
};

struct SyncWorkspaceSummary {
  std::string workspace_id;
  std::string name;
  bool current = false;
  int64_t head_version = 0;
  int64_t metadata_version = 0;
  int64_t workspace_key_version = 0;
};

struct SyncStatusEvent {
  SyncRuntimeStatus status;
};

// Transfer progress reported by the object transfer queue during a run.
enum class TransferDirection { Upload, Download };

struct TransferProgressEvent {
  struct Started {
    TransferDirection direction;
    uint64_t total_objects = 0;
    int64_t attempt = 1;
    int64_t max_attempts = 1;
  };
  struct ObjectCompleted {
    TransferDirection direction;
  };
  struct ObjectFailed {
    TransferDirection direction;
    std::string error;
  };
  struct Retrying {
    TransferDirection direction;
    std::string error;
    int64_t attempt = 0;
    int64_t max_attempts = 0;
    int64_t next_retry_at_ms = 0;
  };
  struct Finished {
    TransferDirection direction;
  };
  struct Failed {
    TransferDirection direction;
    std::string error;
  };
  std::variant<Started, ObjectCompleted, ObjectFailed, Retrying, Finished, Failed> value;
};

// Receiver of transfer progress; called from several tasks in any interleaving.
class TransferProgressSink {
 public:
  virtual ~TransferProgressSink() = default;
  virtual void on_transfer_progress(TransferProgressEvent event) = 0;
};

// Wall clock in whole milliseconds since the Unix epoch (0 before it, capped at the int64 maximum).
int64_t now_ms();

// A count or time that may not fit a signed 64-bit field, saturated at its maximum.
int64_t saturate_i64(uint64_t v);

const char* to_string(SyncPhase p);
const char* to_string(SyncTransferDirection d);
void to_json(Json& j, const SyncTransferStatus& s);
void to_json(Json& j, const SyncRuntimeStatus& s);
void to_json(Json& j, const SyncRemoteStatus& s);
void to_json(Json& j, const SyncWorkspaceSummary& s);
void to_json(Json& j, const SyncStatusEvent& e);

// Strict readers: required keys ("missing field `{}`"), unknown keys ignored, a repeated key
// refused ("duplicate field `{}`"). Errors are SyncError::Serialization.
SyncResult<SyncRemoteStatus> read_sync_remote_status(const Json& value);
SyncResult<SyncRemoteStatus> parse_sync_remote_status(std::string_view text);
SyncResult<SyncVaultConfig> read_sync_vault_config(const Json& value);
SyncResult<SyncVaultConfig> parse_sync_vault_config(std::string_view text);

class SyncState {
 public:
  explicit SyncState(int64_t start_ms) : status_(SyncRuntimeStatus::not_configured(start_ms)) {}

  SyncResult<SyncRuntimeStatus> set_phase(SyncPhase phase);
  SyncResult<SyncRuntimeStatus> set_enabled(bool enabled);
  // The id of the run that starts.
  SyncResult<uint64_t> begin_sync_run();
  // Ends the run `run_id` (nothing when another run, or none, is current).
  void end_sync_run(uint64_t run_id);
  bool is_sync_running() const;
  SyncResult<SyncRuntimeStatus> set_pending_counts(int64_t uploads, int64_t downloads);
  // A local scan's findings: the pending counts (uploads none when the scan could not count
  // them) and the files sync leaves out. Changes updatedAtMs only when something differs.
  SyncResult<SyncRuntimeStatus> set_local_scan(std::optional<int64_t> uploads, int64_t downloads,
                                               std::vector<SyncFileIssue> unsynced);
  // The error of the vault's last run, kept across a restart: phase "error" with its text and
  // category. Only for a configured, enabled vault; otherwise the status is left as it is.
  SyncResult<SyncRuntimeStatus> restore_last_error(SyncErrorCategory category, std::string message);
  // With `unreadable`, what the run's last scan could not read replaces the files named so.
  SyncResult<SyncRuntimeStatus> complete_manual_sync(int64_t conflict_count,
                                                     std::optional<std::string> notice = std::nullopt,
                                                     std::optional<std::vector<SyncFileIssue>> unreadable = std::nullopt);
  // None when nothing changed.
  std::optional<SyncRuntimeStatus> update_workspace_name(std::string_view workspace_id, std::string name);
  // None when the event belongs to no current run (dropped).
  SyncResult<std::optional<SyncRuntimeStatus>> apply_transfer_progress(uint64_t run_id,
                                                                       const TransferProgressEvent& event);
  SyncResult<std::optional<SyncRuntimeStatus>> clear_remote_status_error();
  SyncResult<SyncRuntimeStatus> restore_vault_with_status(const SyncVaultConfig& config, bool enabled,
                                                          std::optional<int64_t> last_synced_at_ms);
  // Ends the record of a run in progress and puts the status back to "not configured".
  SyncRuntimeStatus reset();
  SyncResult<SyncRuntimeStatus> set_error(const SyncError& error);
  SyncRuntimeStatus status() const;
  uint64_t next_run_id() const;

  // Test hook: the id the next run will get.
  void set_next_run_id_for_test(uint64_t id);

 private:
  mutable std::mutex mu_;
  SyncRuntimeStatus status_;
  std::optional<uint64_t> current_run_id_;
  uint64_t next_run_id_ = 1;
};

}  // namespace tavo::sync
