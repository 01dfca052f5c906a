#pragma once
// Object transfers: the HTTP PUT and GET of sealed objects at presigned addresses, and the queue
// that batches them with the sync service, bounds their concurrency, checks what came back and
// retries transient failures.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/client/client.hpp"
#include "sync/base/errors.hpp"
#include "sync/base/state.hpp"

namespace tavo::sync {

using client::HttpHeader;

struct ObjectHttpError {
  enum class Kind { InvalidRequest, Network, Status };
  Kind kind = Kind::Network;
  std::string text;     // InvalidRequest and Network
  uint16_t status = 0;  // Status
  std::string body;     // Status

  static ObjectHttpError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t), 0, {}}; }
  static ObjectHttpError network(std::string t) { return {Kind::Network, std::move(t), 0, {}}; }
  static ObjectHttpError http_status(uint16_t s, std::string b) { return {Kind::Status, {}, s, std::move(b)}; }
  bool operator==(const ObjectHttpError&) const = default;
};

template <class T>
using ObjectHttpResult = std::expected<T, ObjectHttpError>;

struct ObjectPutRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // When set, sent instead of `body`, without a copy.
  std::shared_ptr<const std::string> shared_body;
  const std::string& payload() const { return shared_body ? *shared_body : body; }
};

struct ObjectGetRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  // Reading stops once the body passes this many bytes (what is read so far is answered).
  std::optional<uint64_t> max_bytes;
};

// Safe for concurrent use.
class ObjectTransferHttp {
 public:
  virtual ~ObjectTransferHttp() = default;
  virtual ObjectHttpResult<std::optional<std::string>> put(ObjectPutRequest request) = 0;
  virtual ObjectHttpResult<std::string> get(ObjectGetRequest request) = 0;
};

// Lower-cased valid names, values without control bytes; a later name replaces an earlier one.
ObjectHttpResult<std::vector<HttpHeader>> header_map(const std::vector<HttpHeader>& headers);

struct ObjectHttpTimeouts {
  std::chrono::milliseconds connect{30'000};
  // A transfer slower than 1 byte/s for this long is abandoned as a network failure.
  std::chrono::milliseconds low_speed{60'000};
};

// Over libcurl; every address passes the presigned gate before anything is sent. Connections
// are shared by all transfers of the object.
class PresignedObjectTransferHttp final : public ObjectTransferHttp {
 public:
  explicit PresignedObjectTransferHttp(ObjectHttpTimeouts timeouts = {});
  ~PresignedObjectTransferHttp() override;
  PresignedObjectTransferHttp(const PresignedObjectTransferHttp&) = delete;
  PresignedObjectTransferHttp& operator=(const PresignedObjectTransferHttp&) = delete;

  ObjectHttpResult<std::optional<std::string>> put(ObjectPutRequest request) override;
  ObjectHttpResult<std::string> get(ObjectGetRequest request) override;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  ObjectHttpTimeouts timeouts_;
};

// ---------------------------------------------------------------- queue

struct RetryDuration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const RetryDuration&) const = default;
  uint64_t whole_millis() const;
  static RetryDuration from_millis(uint64_t ms) { return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u}; }
};

struct ObjectTransferConfig {
  uint64_t max_upload_concurrency = 4;
  uint64_t max_download_concurrency = 8;
  uint64_t max_attempts = 3;
  RetryDuration retry_base_delay{0, 250'000'000};
};

struct ReservedEncryptedUploadObject {
  std::string object_id;
  std::string ciphertext;
  client::SyncObjectKind kind = client::SyncObjectKind::SYNC_OBJECT_KIND_UNSPECIFIED;
  std::string ciphertext_sha256;  // lowercase hex SHA-256 of `ciphertext` when the sealer has it; computed when empty
};

struct PlannedUpload {
  std::string object_id;
  client::SyncObjectKind kind = client::SyncObjectKind::SYNC_OBJECT_KIND_UNSPECIFIED;
  std::string ciphertext_sha256;
  int64_t size_bytes = 0;
  std::shared_ptr<const std::string> ciphertext;
};

struct DownloadedObject {
  std::string object_id;
  client::SyncObjectKind kind = client::SyncObjectKind::SYNC_OBJECT_KIND_UNSPECIFIED;
  std::string ciphertext_sha256;
  std::string bytes;
};

struct AttemptFailure {
  struct Retryable {
    std::string message;
  };
  std::variant<Retryable, SyncError> value;

  static AttemptFailure retryable(std::string m) { return {Retryable{std::move(m)}}; }
  static AttemptFailure fatal(SyncError e) { return {std::move(e)}; }
  static AttemptFailure from_http(const ObjectHttpError& e);
  bool is_retryable() const { return std::holds_alternative<Retryable>(value); }
  std::string message() const;
};

// Downloads declaring more than this are refused before the GET.
inline constexpr int64_t kMaxDownloadBytes = int64_t{256} << 20;

class ObjectTransferQueue {
 public:
  static SyncResult<ObjectTransferQueue> create(std::shared_ptr<const client::SyncTransferApi> api,
                                                std::shared_ptr<ObjectTransferHttp> http,
                                                ObjectTransferConfig config);
  void set_progress_sink(std::shared_ptr<TransferProgressSink> sink) { sink_ = std::move(sink); }
  const std::shared_ptr<TransferProgressSink>& progress_sink() const { return sink_; }

  SyncResult<std::vector<client::UploadedObjectMetadata>> upload_reserved_objects(
      std::string_view workspace_id, std::string_view device_id, std::string_view upload_attempt_id,
      std::vector<ReservedEncryptedUploadObject> objects) const;
  SyncResult<std::vector<DownloadedObject>> download_objects(std::string_view workspace_id,
                                                             std::string_view device_id,
                                                             std::vector<std::string> object_ids) const;
  // The two halves of a download, for a caller that fetches ahead of its use: the service's
  // targets for `object_ids` in one call (not checked against the ids asked), and one GET of a
  // target with a download's checks, not retried and reporting no event.
  SyncResult<std::vector<client::ObjectDownloadTargetDescriptor>> download_targets(
      std::string_view workspace_id, std::string_view device_id, const std::vector<std::string>& object_ids) const;
  std::expected<DownloadedObject, AttemptFailure> fetch_target(const client::ObjectDownloadTargetDescriptor& target) const;
  void report(TransferProgressEvent event) const { emit(std::move(event)); }
  const ObjectTransferConfig& config() const { return config_; }

 private:
  ObjectTransferQueue() = default;
  void emit(TransferProgressEvent event) const;

  std::shared_ptr<TransferProgressSink> sink_;
  std::shared_ptr<const client::SyncTransferApi> api_;
  std::shared_ptr<ObjectTransferHttp> http_;
  ObjectTransferConfig config_;
};

SyncResult<PlannedUpload> local_reserved_upload_from(ReservedEncryptedUploadObject object);
SyncResult<std::vector<client::UploadedObjectMetadata>> validate_upload_completions(
    const std::vector<client::ObjectUploadCompletion>& completions,
    const std::vector<client::ObjectUploadDescriptor>& uploaded);
// base × (attempt index + 1), plus a jitter of up to a quarter (at most 1 s) from the clock's
// nanoseconds; saturating.
RetryDuration retry_delay(RetryDuration base, uint64_t attempt_index);
RetryDuration retry_delay_with_clock(RetryDuration base, uint64_t attempt_index, uint64_t clock_nanos);
void wait_for_retry_delay(RetryDuration delay);

}  // namespace tavo::sync
