#pragma once
// Process-wide sync runtime state: the status the front end shows, the run in progress and the
// next run id, behind one lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "sync/errors.hpp"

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
  SyncTransferStatus transfer;
  int64_t conflict_count = 0;
  int64_t updated_at_ms = 0;

  // The status at start-up and after a reset.
  static SyncRuntimeStatus not_configured(int64_t now_ms);
};

const char* to_string(SyncPhase p);
const char* to_string(SyncTransferDirection d);
void to_json(Json& j, const SyncTransferStatus& s);
void to_json(Json& j, const SyncRuntimeStatus& s);

class SyncState {
 public:
  explicit SyncState(int64_t start_ms) : status_(SyncRuntimeStatus::not_configured(start_ms)) {}

  // Ends the record of a run in progress and puts the status back to "not configured".
  SyncRuntimeStatus reset();
  SyncRuntimeStatus status() const;
  bool is_sync_running() const;
  uint64_t next_run_id() const;

 private:
  mutable std::mutex mu_;
  SyncRuntimeStatus status_;
  std::optional<uint64_t> current_run_id_;
  uint64_t next_run_id_ = 1;
};

}  // namespace tavo::sync
