/*
 * Splits the remote sync operations into three abstract interfaces, for commits, object transfer
 * and setup, and declares one final class that implements them, so a caller can depend on just the
 * part it uses. Operations take string views, byte strings or plain input records and return
 * `SyncResult`, which holds either the mapped answer or a `SyncError`. Generated answer messages
 * become records through the `*_from_proto` functions near the end, which apply the rules on
 * required values. Nothing one call returns is remembered for the next: the caller carries ids,
 * cursors and versions from answer to request.
 */
#pragma once
// The client of the remote sync service: plain records in and out, one unary call per
// operation through the process-wide Connect client, failures as `SyncError`.
//
// Every operation blocks the calling worker until its one call ends and may run on any number
// of threads at once. A stop request on the optional token abandons the call (its connection
// is closed) and ends it with a transport error for code "canceled".
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/base/errors.hpp"
#include "tavo_contract/connect.hpp"
#include "tavo_contract/sync_v1.hpp"

namespace tavo::sync::client {

namespace pb = ::tavo_contract::sync_v1;
using Bytes = ::tavo_contract::Bytes;
using pb::SyncAccountKeyRecipientType;
using pb::SyncCommitKind;
using pb::SyncKeyRecipientType;
using pb::SyncObjectErrorReason;
using pb::SyncObjectKind;

// ------------------------------------------------------------------ commit records

struct SyncHead {
  // Head values are taken as sent, without a blank check: an answer of `{}` gives two empty ids
  // and version 0, and an id of spaces or a version of -3 comes through unchanged.
  std::string current_head_commit_id;
  std::string latest_checkpoint_commit_id;
  std::int64_t head_version = 0;
  bool operator==(const SyncHead&) const = default;
};

// One published commit as a page of `list_commits` reports it. The creation time in the answer has
// no field here and is dropped.
struct SyncCommitHeader {
  std::string commit_id;
  // Unspecified is a legal answer and stays 0. A number outside the enumeration, such as 9, fails
  // the mapping as a missing `commit.commit_kind`.
  SyncCommitKind commit_kind = SyncCommitKind::SYNC_COMMIT_KIND_UNSPECIFIED;
  // Optional in the answer, like the two id lists and the signature: left out, it becomes empty
  // instead of failing the mapping.
  std::string expected_head_commit_id;
  std::vector<std::string> parent_commit_ids;
  std::string author_device_id;
  // A sent 0 is a value and is kept; it does not count as missing.
  std::int64_t device_seq = 0;
  std::string body_object_id;
  std::string body_ciphertext_sha256;
  std::int64_t body_size_bytes = 0;
  // Order and repeats are kept, so `["o1","o1"]` stays two entries; code that needs a set must
  // remove the repeats itself.
  std::vector<std::string> referenced_object_ids;
  Bytes signature;
  // The number that the `after_server_seq` cursor of `list_commits` counts in. A commit without it
  // fails the mapping.
  std::int64_t server_seq = 0;
  bool operator==(const SyncCommitHeader&) const = default;
};

struct ListCommitsOutput {
  // In answer order. One commit that lacks a required value fails the whole call, so a caller does
  // not receive a page with holes.
  std::vector<SyncCommitHeader> commits;
  bool has_more = false;
  // Without a cursor in the answer this repeats the cursor of the request, so paging on from it
  // does not restart at zero: an empty answer to a call with 250 gives 250.
  std::int64_t next_after_server_seq = 0;
  bool operator==(const ListCommitsOutput&) const = default;
};

// Can be filled by position, and neighbouring fields share types, so swapping two strings here
// would still compile and send values under the wrong names.
struct PublishCommitInput {
  std::string workspace_id;
  std::string commit_id;
  SyncCommitKind commit_kind = SyncCommitKind::SYNC_COMMIT_KIND_UNSPECIFIED;
  std::string expected_head_commit_id;
  // Sent in this order with repeats and empty ids as they are; an empty list is left out of the
  // request body.
  std::vector<std::string> parent_commit_ids;
  std::string author_device_id;
  std::int64_t device_seq = 0;
  std::string body_object_id;
  std::string body_ciphertext_sha256;
  std::int64_t body_size_bytes = 0;
  std::vector<std::string> referenced_object_ids;
  // Raw bytes here, base64 in the JSON request: {0xfb, 0xff} goes out as "+/8=".
  Bytes signature;
};

struct PublishCommitOutput {
  // Read from the answer and not copied from the input, so it can differ from the id that was
  // sent. A blank one fails the call; version and `idempotent` default to 0 and false.
  std::string commit_id;
  std::int64_t head_version = 0;
  bool idempotent = false;
  bool operator==(const PublishCommitOutput&) const = default;
};

// ------------------------------------------------------------------ object transfer records

struct ObjectReservationInput {
  // The caller's own label, returned in `ReservedObject` beside the new id. Match by it and not by
  // position, because the client does not compare the answer with the request.
  std::string client_object_ref;
  SyncObjectKind kind = SyncObjectKind::SYNC_OBJECT_KIND_UNSPECIFIED;
};

struct ReservedObject {
  std::string client_object_ref;
  std::string object_id;
  SyncObjectKind kind = SyncObjectKind::SYNC_OBJECT_KIND_UNSPECIFIED;
  bool operator==(const ReservedObject&) const = default;
};

struct ObjectUploadDescriptor {
  std::string object_id;
  SyncObjectKind kind = SyncObjectKind::SYNC_OBJECT_KIND_UNSPECIFIED;
  std::string ciphertext_sha256;
  std::int64_t size_bytes = 0;
};

// Name and value keep their case and spaces, since they are meant for the HTTP request to the
// target URL. A blank name or value fails the mapping.
struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Where one object's bytes are to be put. The expiry time in the answer is dropped, so this record
// cannot tell how long the URL stays usable.
struct ObjectUploadTargetDescriptor {
  std::string object_id;
  std::string put_url;
  std::vector<HttpHeader> headers;
  bool operator==(const ObjectUploadTargetDescriptor&) const = default;
};

struct CompletedObjectUploadDescriptor {
  std::string object_id;
  std::string ciphertext_sha256;
  std::int64_t size_bytes = 0;
  // Absent and empty differ on the wire: nullopt leaves `providerEtag` out of the request, while
  // "" sends it as empty text.
  std::optional<std::string> provider_etag;
};

struct UploadedObjectMetadata {
  std::string object_id;
  std::string ciphertext_sha256;
  // Must be present in the answer but is not range-checked: -1 is kept, so check it before using
  // it as a length.
  std::int64_t size_bytes = 0;
  bool operator==(const UploadedObjectMetadata&) const = default;
};

// The two fields are not alternatives: an entry of `{}` sets neither, and an object sent with
// reason 0 sets both.
struct ObjectUploadCompletion {
  std::optional<UploadedObjectMetadata> object;
  // A reason number outside the enumeration, such as 42, becomes nullopt instead of an error. A
  // missing reason therefore does not prove success; look at `object` too.
  std::optional<SyncObjectErrorReason> error_reason;
  bool operator==(const ObjectUploadCompletion&) const = default;
};

// Where one object's bytes are to be fetched, with the digest and size to compare them with. As
// for uploads, the expiry time is dropped.
struct ObjectDownloadTargetDescriptor {
  std::string object_id;
  SyncObjectKind kind = SyncObjectKind::SYNC_OBJECT_KIND_UNSPECIFIED;
  std::string get_url;
  std::vector<HttpHeader> headers;
  std::string ciphertext_sha256;
  std::int64_t size_bytes = 0;
  bool operator==(const ObjectDownloadTargetDescriptor&) const = default;
};

// ------------------------------------------------------------------ setup records

struct SyncWorkspaceMetadata {
  // Only this id and `crypto_version` must be non-blank; the other fields fall back to empty or 0
  // when the answer leaves them out.
  std::string workspace_id;
  std::string current_head_commit_id;
  std::int64_t head_version = 0;
  std::string crypto_version;
  Bytes encrypted_metadata;
  std::int64_t metadata_version = 0;
  Bytes encrypted_workspace_key;
  std::int64_t workspace_key_version = 0;
  bool operator==(const SyncWorkspaceMetadata&) const = default;
};

struct UpdateWorkspaceMetadataInput {
  std::string workspace_id;
  Bytes encrypted_metadata;
  // The new version, next to the one the caller believes is current. Both are sent as given, zero
  // included, and the client does not compare them.
  std::int64_t metadata_version = 0;
  std::int64_t expected_metadata_version = 0;
};

// The two ids are required. Keys, name and counters may be missing and then read as empty or 0, so
// an empty key is a possible value here.
struct SyncDeviceMetadata {
  std::string device_id;
  std::string workspace_id;
  Bytes signing_public_key;
  Bytes encryption_public_key;
  Bytes encrypted_device_name;
  std::int64_t last_device_seq = 0;
  std::int64_t metadata_version = 0;
  bool operator==(const SyncDeviceMetadata&) const = default;
};

struct SyncKeyEnvelopeMetadata {
  std::string workspace_id;
  std::string envelope_id;
  SyncKeyRecipientType recipient_type = SyncKeyRecipientType::SYNC_KEY_RECIPIENT_TYPE_UNSPECIFIED;
  // May be empty, since the mapping does not require it, unlike the creator's id below.
  std::string recipient_device_id;
  // Must be present, though 0 is accepted: an absent number fails as `envelope.key_version`, a
  // sent "0" does not.
  std::int64_t key_version = 0;
  // Passed through as text and not parsed: " {} " keeps its spaces, and an absent value becomes
  // the empty string.
  std::string kdf_params_json;
  Bytes encrypted_envelope;
  std::string created_by_device_id;
  bool operator==(const SyncKeyEnvelopeMetadata&) const = default;
};

struct UpdateDeviceMetadataInput {
  std::string workspace_id;
  std::string device_id;
  Bytes encrypted_device_name;
  std::int64_t metadata_version = 0;
  std::int64_t expected_metadata_version = 0;
};

struct UpdateWorkspaceKeyInput {
  std::string workspace_id;
  Bytes encrypted_workspace_key;
  std::int64_t workspace_key_version = 0;
  std::int64_t expected_workspace_key_version = 0;
};

struct SyncAccountKeyMetadata {
  std::string account_key_id;
  std::string crypto_version;
  bool operator==(const SyncAccountKeyMetadata&) const = default;
};

struct SyncAccountKeyEnvelopeMetadata {
  std::string account_key_id;
  std::string envelope_id;
  SyncAccountKeyRecipientType recipient_type =
      SyncAccountKeyRecipientType::SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_UNSPECIFIED;
  std::int64_t key_version = 0;
  std::string kdf_params_json;
  Bytes encrypted_envelope;
  bool operator==(const SyncAccountKeyEnvelopeMetadata&) const = default;
};

struct CreateAccountKeyInput {
  std::string account_key_id;
  std::string crypto_version;
  std::string envelope_id;
  SyncAccountKeyRecipientType recipient_type =
      SyncAccountKeyRecipientType::SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_UNSPECIFIED;
  std::int64_t key_version = 0;
  std::string kdf_params_json;
  Bytes encrypted_envelope;
};

// Both halves are required. The key is checked first, so an answer that lacks both reports the
// missing account key.
struct CreatedAccountKey {
  SyncAccountKeyMetadata account_key;
  SyncAccountKeyEnvelopeMetadata envelope;
  bool operator==(const CreatedAccountKey&) const = default;
};

// ------------------------------------------------------------------ interfaces

class SyncCommitApi {
 public:
  virtual ~SyncCommitApi() = default;
  // The default token has no stop state, so such a call cannot be stopped early. Default arguments
  // follow the static type of the object, so interface and override must keep the same default.
  virtual SyncResult<SyncHead> get_head(std::string_view workspace_id,
                                        std::stop_token stop = {}) const = 0;
  // Cursor and page size are sent unchecked, a page size of 0 included.
  virtual SyncResult<ListCommitsOutput> list_commits(std::string_view workspace_id,
                                                     std::int64_t after_server_seq,
                                                     std::int32_t page_size,
                                                     std::stop_token stop = {}) const = 0;
  // Taken by value, so a caller that is done with the record can move it in instead of copying its
  // lists and signature.
  virtual SyncResult<PublishCommitOutput> publish_commit(PublishCommitInput input,
                                                         std::stop_token stop = {}) const = 0;
};

// The object bytes do not pass through here: ids are reserved, then upload targets give the URL
// and headers for each object, and completion reports digest and size. Target creation and
// completion both take an `upload_attempt_id`.
class SyncTransferApi {
 public:
  virtual ~SyncTransferApi() = default;
  virtual SyncResult<std::vector<ReservedObject>> reserve_object_ids(
      std::string_view workspace_id, std::string_view device_id,
      std::vector<ObjectReservationInput> objects, std::stop_token stop = {}) const = 0;
  virtual SyncResult<std::vector<ObjectUploadTargetDescriptor>> create_object_upload_batch(
      std::string_view workspace_id, std::string_view device_id,
      std::string_view upload_attempt_id, std::vector<ObjectUploadDescriptor> objects,
      std::stop_token stop = {}) const = 0;
  virtual SyncResult<std::vector<ObjectUploadCompletion>> complete_object_upload_batch(
      std::string_view workspace_id, std::string_view device_id,
      std::string_view upload_attempt_id, std::vector<CompletedObjectUploadDescriptor> objects,
      std::stop_token stop = {}) const = 0;
  // Ids are sent with repeats kept, and the answer is mapped entry by entry; one bad entry fails
  // the call.
  virtual SyncResult<std::vector<ObjectDownloadTargetDescriptor>> create_object_download_batch(
      std::string_view workspace_id, std::string_view device_id,
      std::vector<std::string> object_ids, std::stop_token stop = {}) const = 0;
};

class SyncSetupApi {
 public:
  virtual ~SyncSetupApi() = default;
  virtual SyncResult<std::vector<SyncWorkspaceMetadata>> list_workspaces(
      std::stop_token stop = {}) const = 0;
  virtual SyncResult<SyncDeviceMetadata> register_device(std::string_view workspace_id,
                                                         Bytes signing_public_key,
                                                         Bytes encryption_public_key,
                                                         Bytes encrypted_device_name,
                                                         std::stop_token stop = {}) const = 0;
  virtual SyncResult<SyncWorkspaceMetadata> create_workspace(std::string_view crypto_version,
                                                             std::stop_token stop = {}) const = 0;
  // Success depends on the call alone: the content of the answer is not mapped, so unknown fields
  // in it are harmless.
  virtual SyncResult<void> delete_workspace(std::string_view workspace_id,
                                            std::stop_token stop = {}) const = 0;
  virtual SyncResult<CreatedAccountKey> create_account_key(CreateAccountKeyInput input,
                                                           std::stop_token stop = {}) const = 0;
  virtual SyncResult<std::vector<SyncKeyEnvelopeMetadata>> list_key_envelopes(
      std::string_view workspace_id, std::stop_token stop = {}) const = 0;
  virtual SyncResult<SyncWorkspaceMetadata> update_workspace_key(
      UpdateWorkspaceKeyInput input, std::stop_token stop = {}) const = 0;
  // An absent or null key is a successful nullopt. A key that is present with a blank id is an
  // error, so damaged data does not read as "no key yet".
  virtual SyncResult<std::optional<SyncAccountKeyMetadata>> get_account_key_state(
      std::stop_token stop = {}) const = 0;
  virtual SyncResult<SyncDeviceMetadata> update_device_metadata(
      UpdateDeviceMetadataInput input, std::stop_token stop = {}) const = 0;
  virtual SyncResult<SyncWorkspaceMetadata> update_workspace_metadata(
      UpdateWorkspaceMetadataInput input, std::stop_token stop = {}) const = 0;
  virtual SyncResult<std::vector<SyncAccountKeyEnvelopeMetadata>> list_account_key_envelopes(
      std::stop_token stop = {}) const = 0;
};

// ------------------------------------------------------------------ the client

// Immutable; holds only the "authorization" header value ("Bearer " and the access token).
class ConnectSyncClient final : public SyncCommitApi, public SyncTransferApi, public SyncSetupApi {
 public:
  // Takes the whole header value, scheme included, and checks nothing. An unusable value shows up
  // later, when the call goes out without the header and is answered with a login error.
  explicit ConnectSyncClient(std::optional<std::string> authorization)
      : authorization_(std::move(authorization)) {}

  const std::optional<std::string>& authorization() const { return authorization_; }

  // The per-call options: the "authorization" header when present and a valid header value.
  ::tavo_contract::CallOptions call_options() const;

  // Without a stop, a call still ends: after 30 seconds with no answer it fails as a connection
  // error for deadline_exceeded.
  SyncResult<SyncHead> get_head(std::string_view workspace_id,
                                std::stop_token stop = {}) const override;
  SyncResult<ListCommitsOutput> list_commits(std::string_view workspace_id,
                                             std::int64_t after_server_seq, std::int32_t page_size,
                                             std::stop_token stop = {}) const override;
  SyncResult<PublishCommitOutput> publish_commit(PublishCommitInput input,
                                                 std::stop_token stop = {}) const override;

  SyncResult<std::vector<ReservedObject>> reserve_object_ids(
      std::string_view workspace_id, std::string_view device_id,
      std::vector<ObjectReservationInput> objects, std::stop_token stop = {}) const override;
  SyncResult<std::vector<ObjectUploadTargetDescriptor>> create_object_upload_batch(
      std::string_view workspace_id, std::string_view device_id,
      std::string_view upload_attempt_id, std::vector<ObjectUploadDescriptor> objects,
      std::stop_token stop = {}) const override;
  SyncResult<std::vector<ObjectUploadCompletion>> complete_object_upload_batch(
      std::string_view workspace_id, std::string_view device_id,
      std::string_view upload_attempt_id, std::vector<CompletedObjectUploadDescriptor> objects,
      std::stop_token stop = {}) const override;
  SyncResult<std::vector<ObjectDownloadTargetDescriptor>> create_object_download_batch(
      std::string_view workspace_id, std::string_view device_id,
      std::vector<std::string> object_ids, std::stop_token stop = {}) const override;

  SyncResult<std::vector<SyncWorkspaceMetadata>> list_workspaces(
      std::stop_token stop = {}) const override;
  SyncResult<SyncDeviceMetadata> register_device(std::string_view workspace_id,
                                                 Bytes signing_public_key,
                                                 Bytes encryption_public_key,
                                                 Bytes encrypted_device_name,
                                                 std::stop_token stop = {}) const override;
  SyncResult<SyncWorkspaceMetadata> create_workspace(std::string_view crypto_version,
                                                     std::stop_token stop = {}) const override;
  SyncResult<void> delete_workspace(std::string_view workspace_id,
                                    std::stop_token stop = {}) const override;
  SyncResult<CreatedAccountKey> create_account_key(CreateAccountKeyInput input,
                                                   std::stop_token stop = {}) const override;
  SyncResult<std::vector<SyncKeyEnvelopeMetadata>> list_key_envelopes(
      std::string_view workspace_id, std::stop_token stop = {}) const override;
  SyncResult<SyncWorkspaceMetadata> update_workspace_key(UpdateWorkspaceKeyInput input,
                                                         std::stop_token stop = {}) const override;
  SyncResult<std::optional<SyncAccountKeyMetadata>> get_account_key_state(
      std::stop_token stop = {}) const override;
  SyncResult<SyncDeviceMetadata> update_device_metadata(UpdateDeviceMetadataInput input,
                                                        std::stop_token stop = {}) const override;
  SyncResult<SyncWorkspaceMetadata> update_workspace_metadata(
      UpdateWorkspaceMetadataInput input, std::stop_token stop = {}) const override;
  SyncResult<std::vector<SyncAccountKeyEnvelopeMetadata>> list_account_key_envelopes(
      std::stop_token stop = {}) const override;

 private:
  // Not changed by the operations, which are const, so concurrent calls can read it without a
  // lock. A new access token needs a new client object.
  std::optional<std::string> authorization_;
};

// The error of a failed call of `method` ("GetHead", ...): "{method} failed: {display}".
SyncError sync_rpc_error(std::string_view method, ::tavo_contract::ConnectError error);

// Answer mappings; a missing required value gives Transport "sync response missing {path}".
SyncResult<SyncCommitHeader> commit_header_from_proto(const pb::SyncCommit& commit);
// Takes the entry as an rvalue so that its strings can be moved out; treat the entry as spent
// after the call.
SyncResult<ReservedObject> reserved_object_from_proto(pb::ObjectReservation&& entry);
// Checks run in order and the first failure is reported: id, then URL, then each header's name and
// value.
SyncResult<ObjectUploadTargetDescriptor> upload_target_from_proto(pb::ObjectUploadTarget&& entry);
SyncResult<ObjectUploadCompletion> upload_completion_from_proto(pb::ObjectUploadResult&& entry);
SyncResult<ObjectDownloadTargetDescriptor> download_target_from_proto(
    pb::ObjectDownloadTarget&& entry);
// Error paths start with "workspace." whichever operation sent the message, and the other mappings
// below have prefixes of their own, so the text names the message but not the call.
SyncResult<SyncWorkspaceMetadata> workspace_from_proto(const pb::SyncWorkspace& workspace);
SyncResult<SyncDeviceMetadata> device_from_proto(const pb::SyncDevice& device);
SyncResult<SyncKeyEnvelopeMetadata> key_envelope_from_proto(const pb::SyncKeyEnvelope& envelope);
SyncResult<SyncAccountKeyMetadata> account_key_from_proto(const pb::SyncAccountKey& key);
// Uses the prefix "account_envelope.", which keeps its errors apart from the "envelope." of
// workspace key envelopes.
SyncResult<SyncAccountKeyEnvelopeMetadata> account_key_envelope_from_proto(
    const pb::SyncAccountKeyEnvelope& envelope);

// Whether a required text counts as missing: absent, empty or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace tavo::sync::client
