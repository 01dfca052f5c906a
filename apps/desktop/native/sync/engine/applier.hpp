#pragma once
// Remote apply: one remote upsert or delete weighed against the local state of the file, and
// carried out as a write, a delete, a three-way merge or a conflict copy beside the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/store/db.hpp"
#include "sync/base/errors.hpp"
#include "sync/engine/pull_pipeline.hpp"

namespace tavo::sync {

inline constexpr std::string_view kRemoteApplySource = "sync-remote-apply";

struct RemoteChange {
  std::string file_id, path, normalized_path;
};

// Refuses a remote path with a control byte (C0 or DEL) or bytes that are not UTF-8: the system
// would cut it at a NUL or write a name that is not a note's.
SyncResult<void> check_remote_path_text(std::string_view path);
// The strict vault resolution; refused names (ignored by the vault, not Markdown) fail too.
SyncResult<std::filesystem::path> resolve_remote_path(const std::filesystem::path& root, std::string_view path);
SyncResult<std::string> read_local_file(const std::filesystem::path& root, std::string_view path);
SyncResult<void> apply_remote_write(const std::filesystem::path& root, std::string_view path, std::string_view bytes,
                                    const std::optional<vault::watcher::ExpectedMutationLedger>& ledger,
                                    const std::shared_ptr<vault::SearchService>& search);
SyncResult<void> apply_remote_delete(const std::filesystem::path& root, std::string_view path,
                                     const std::optional<vault::watcher::ExpectedMutationLedger>& ledger,
                                     const std::shared_ptr<vault::SearchService>& search);
SyncResult<std::string> write_conflict_copy(const PullRemoteChangesInput& input, std::string_view path,
                                            std::string_view content, const std::optional<std::string>& base_commit_id,
                                            std::string_view remote_commit_id);
std::string conflict_id_for(std::string_view path, std::string_view conflict_path,
                            const std::optional<std::string>& base_commit_id, std::string_view remote_commit_id,
                            int64_t created_at_ms);

// A file a pull killed midway left beside a note: ".{name}.tavo-held-{16 hex digits}.tmp", holding
// either the note's bytes as they were before the pull wrote it (or moved it aside to delete it),
// or the bytes the pull was about to write. Paths vault-relative, "/" separators.
struct HeldCopy {
  std::string path;  // the held file
  std::string note;  // the note beside it that it was made for
};
// The held copies in the folders the scan enters, in walk order.
std::vector<HeldCopy> find_held_copies(const std::filesystem::path& root);
// Removes each held copy whose bytes are those of its note, of the note's row or of the note in
// the tree of `local_head`: nothing of them is lost. With `keep_rest`, any other becomes a conflict
// copy of its note (listed as an open conflict) and the held file goes; without it, those are
// answered, left in place for a later look (after the pull has rewritten their notes).
SyncResult<std::vector<HeldCopy>> settle_held_copies(const PullRemoteChangesInput& input, std::vector<HeldCopy> held,
                                                     const std::optional<std::string>& local_head, bool keep_rest,
                                                     std::vector<std::string>* copies = nullptr);

// What a decision left on disk: the file (its hash, none when it is gone) and the copies written.
struct AppliedFile {
  std::string path;
  std::optional<std::string> hash;
  std::vector<std::pair<std::string, std::string>> copies;  // copy path, hash
  bool rechecked = false;  // written after a last check, without an atomic exchange
};

// Each answers whether the file now equals the commit's state (it is then marked synced).
SyncResult<bool> merge_remote_upsert(const SyncPullPipeline& pipeline, const PullRemoteChangesInput& input,
                                     const RemoteChange& change, std::string_view remote_plaintext,
                                     std::string_view remote_commit_id, const std::optional<SyncTreeEntryRecord>& base,
                                     const std::optional<SyncFileRecord>& dirty, const std::optional<SyncFileRecord>& scanned,
                                     AppliedFile* applied = nullptr);
SyncResult<bool> merge_remote_delete(const PullRemoteChangesInput& input, const RemoteChange& change,
                                     std::string_view remote_commit_id, const std::optional<SyncFileRecord>& dirty,
                                     const std::optional<SyncFileRecord>& scanned, AppliedFile* applied = nullptr);

// A conflict copy arriving with a commit that holds this device's own published text of a file the
// same commit changes: the other device kept its text and set this device's edit aside in the copy.
struct ArrivingConflictCopy {
  std::string path, conflict_path, base_commit_id;
};
// The copies of `commit` that hold the text the working tree (before the commit is applied) has
// for the file beside them; whose text that was is asked when they are recorded.
std::vector<ArrivingConflictCopy> arriving_conflict_copies(const WorkingTree& tree, const DecryptedCommit& commit);
// Records each whose text this device published as an open conflict of the remote commit, so
// that this device counts and shows it.
SyncResult<void> record_arriving_conflict_copies(const PullRemoteChangesInput& input,
                                                 const std::vector<ArrivingConflictCopy>& copies,
                                                 std::string_view remote_commit_id);

}  // namespace tavo::sync
