#pragma once
// The push: the local changes of one vault as one signed commit on the remote workspace (a
// checkpoint, an incremental commit or, after a head conflict, a merge commit), and the commit
// identity it is published under (the tree's own is format/tree's).
// Speculative trees, rows from the pull, database work on a thread, the pack threads' buffers and a
// checkpoint's tree made ahead: sync/DESIGN.md, 9, 15, 17, 20 and 21.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/client/client.hpp"
#include "sync/format/commit_body.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/store/db.hpp"
#include "sync/scan/scanner.hpp"
#include "sync/base/errors.hpp"
#include "sync/engine/commit_kind.hpp"
#include "sync/engine/planner.hpp"
#include "sync/engine/transfer.hpp"

namespace tavo::sync {

// Commit body 1, "content_pack" 2, "checkpoint_pack" 3; another pack kind is
// "unsupported sync pack kind: {}".
SyncResult<client::SyncObjectKind> pack_object_kind(std::string_view pack_kind);


struct SyncPushPipeline {
  std::shared_ptr<const client::SyncTransferApi> transfer;
  std::shared_ptr<const client::SyncCommitApi> commits;
  int64_t max_pack_plaintext_bytes = kMaxPackPlaintextBytes;
  ObjectTransferQueue queue;
  // Without it a push on a head whose tree is not cached is refused.
  TreeRebuild rebuild_tree = {};
};

// Borrowed for one push; the run owns what the references name.
struct PushLocalChangesInput {
  SyncDb& db;
  std::string vault_id;
  std::filesystem::path root;
  std::string workspace_id;
  std::string device_id;
  const Key32& workspace_key;
  const SigningKey& signing_key;
  int64_t now_ms = 0;
  // The remote head as a pull of the same run has just seen and applied it, taken instead of
  // asking again ("" when there was none). A head that moved since is refused at publishing.
  std::optional<std::string> seen_head = std::nullopt;
  // The vault scanned while that pull ran, taken when the rows it was given are still current.
  // The push moves it out of its holder at its start, whether it takes it or not.
  ScanAheadOfRows* scanned_ahead = nullptr;
  // The pull of the same run has just scanned the vault and recorded its rows, and the rows of the
  // files it wrote: while none is dirty there is nothing to publish, and the vault is not looked
  // at again (a save the pull's scan missed is found by the next run's). With a dirty row the
  // vault is scanned as usual.
  bool rows_from_pull = false;
};

struct PushMergeCommitInput : PushLocalChangesInput {
  // The vault row's local head before the refused push.
  std::string local_parent_commit_id;
};

struct ReservedCommitObjects {
  std::string body_object_id;
  std::map<std::string, std::string> pack_objects;  // pack reference -> granted object id
  bool operator==(const ReservedCommitObjects&) const = default;
};

// When a stage of one push ran, in seconds since the push began: from its first start to its last
// end, and the time it took summed over the threads it ran on. All zero when it did not run.
struct PushStageSpan {
  double begin_s = 0, end_s = 0, busy_s = 0;
};
// The stages of a push as it ran them: the vault's scan (its files read and hashed), the scan's
// rows written, the plan, the object ids reserved, the packs' files read again, their archives
// hashed and compressed, the packs sealed, the objects uploaded, the tree and commit id made, the
// new commit's tree cache written, the publish, and the published commit recorded.
struct PushStageTimes {
  PushStageSpan scan, rows, plan, reserve, read, compress, seal, upload, tree, cache, publish, record;
  double total_s = 0;
};

struct PushLocalChangesResult {
  bool published = false;
  std::optional<std::string> commit_id;
  std::optional<CommitKind> commit_kind;
  size_t change_count = 0;
  std::vector<std::string> uploaded_object_ids;
  bool idempotent = false;
  // The files and folders its scan could not read (none when it did not scan the vault).
  std::optional<std::vector<SyncFileIssue>> unreadable_files;
  PushStageTimes stages;
};

// What the commit id is computed over.
struct CommitIdentity {
  std::string workspace_id, author_device_id;
  int64_t device_seq = 0;
  std::string commit_kind, expected_head_commit_id;
  std::vector<std::string> parent_commit_ids;
  std::string body_object_id;
  std::vector<std::string> referenced_object_ids;  // sorted
  std::string tree_id;
  std::vector<CommitBodyFileOp> changes;
};

SyncResult<PushLocalChangesResult> push_local_changes(const SyncPushPipeline& pipeline,
                                                      const PushLocalChangesInput& input);
SyncResult<PushLocalChangesResult> push_merge_commit(const SyncPushPipeline& pipeline,
                                                     const PushMergeCommitInput& input);
// The threads a push reads, compresses, seals and uploads `packs` packs on; each holds one pack at
// a time.
size_t push_pack_threads(size_t packs);

SyncResult<ReservedCommitObjects> reserve_commit_objects(const SyncPushPipeline& pipeline,
                                                         std::string_view workspace_id, std::string_view device_id,
                                                         const SyncPlan& plan);

// ---- steps shared by the push, the merge commit and the pull


SyncResult<void> validate_push_input(const PushLocalChangesInput& input);
SyncResult<SyncVaultRecord> ensure_vault_record(const PushLocalChangesInput& input, std::string_view head_id);
std::vector<std::string> parent_ids(std::string_view head_id);
SyncResult<ReservedCommitObjects> reserved_commit_objects(const std::vector<client::ReservedObject>& granted);

// The base commit's cached tree; a commit without a cached tree is rebuilt through `rebuild`
// and stored, or refused when there is none.
SyncResult<std::vector<SyncTreeEntryRecord>> base_tree_entries(SyncDb& db, std::string_view base_commit_id,
                                                               const TreeRebuild& rebuild, int64_t now_ms);

// The full tree of the new commit, by normalized path.
SyncResult<std::vector<SyncTreeEntryRecord>> materialize_tree_entries(SyncDb& db, std::string_view base_commit_id,
                                                                      const SyncPlan& plan,
                                                                      const ReservedCommitObjects& reserved);
// materialize_tree_entries with the tree's text and its ends (tree_entries_json). When the base's
// tree text was kept (kept_tree_text), the text of the entries the plan leaves is copied from it.
struct MaterializedTree {
  std::vector<SyncTreeEntryRecord> entries;  // none while `spliced` lists them
  std::string json;
  std::vector<size_t> ends;
  // Made from the base's text: that text, and what differs from it (the entries added or
  // replaced, by index, and the base's entries removed). The entries in order are then views
  // into the base's text and into `added`, until own_entries copies them into `entries`.
  SharedTreeText base;
  std::vector<size_t> changed;
  std::vector<const SyncTreeEntryRecord*> removed;
  std::vector<const SyncTreeEntryRecord*> spliced;
  std::vector<SyncTreeEntryRecord> added;
  void own_entries();
};
SyncResult<MaterializedTree> materialize_tree(SyncDb& db, std::string_view base_commit_id, const SyncPlan& plan,
                                              const ReservedCommitObjects& reserved);
// A checkpoint's tree and change list, made from its shards while its plan is made.
struct CheckpointTree {
  MaterializedTree tree;
  std::string changes_json;
};
// The tree and the change list a checkpoint of `shards` publishes, as materialize_tree and
// commit_changes make them from its plan: the plan holds one upsert per entry, in path order,
// which is the shards' order. None when the entries are not in strictly ascending path order
// (the plan's way then makes both), or on a failure here (the plan's way meets it again).
std::optional<CheckpointTree> checkpoint_tree(std::span<const PackShardPlan> shards,
                                              const ReservedCommitObjects& reserved);
std::string commit_identity_json(const CommitIdentity& identity);
// "commit_" and 32 hex digits of BLAKE3 of commit_identity_json.
std::string commit_id_for(const CommitIdentity& identity);
// The same id with the change list already written (commit_body_changes_json); the identity's own
// `changes` are not read.
std::string commit_id_for(const CommitIdentity& identity, std::string_view changes_json);

// The commit body's changes for the planned file operations, in plan order.
SyncResult<std::vector<CommitBodyFileOp>> commit_changes(const SyncPlan& plan, const ReservedCommitObjects& reserved);

// The sealed packs in plan order, then the sealed commit body.
SyncResult<std::vector<ReservedEncryptedUploadObject>> encrypted_uploads(
    const Key32& workspace_key, std::string_view workspace_id, std::string_view commit_id,
    std::string_view commit_kind, const std::vector<std::string>& parents, std::string_view device_id,
    int64_t device_seq, const ReservedCommitObjects& reserved, const SyncPlan& plan, const CommitBody& body);

SyncResult<void> apply_publish_success(SyncDb& db, std::string_view vault_id, std::string_view commit_id,
                                       CommitKind kind, const std::vector<std::string>& parents,
                                       std::string_view tree_id, std::vector<SyncTreeEntryRecord> tree,
                                       const SyncPlan& plan, int64_t device_seq, int64_t now_ms);

// ---- the merge commit's own steps

SyncResult<void> validate_push_merge_input(const PushMergeCommitInput& input);
SyncResult<SyncVaultRecord> ensure_merge_vault_record(const PushMergeCommitInput& input, std::string_view head_id);
SyncResult<void> ensure_merge_parent_can_push(const SyncVaultRecord& row, std::string_view head_id,
                                              std::string_view local_parent_id);

}  // namespace tavo::sync
