#pragma once
// The pull: the service's head and commit listing, the choice of commits to replay, and the
// replay of each one (opened, checked, applied to the vault, recorded).
// What it keeps or does ahead (write stamps, its local state, database work on a thread,
// prefetched packs): sync/DESIGN.md, 5 and 14-18.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/client/client.hpp"
#include "sync/format/commit_body.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/store/db.hpp"
#include "sync/base/errors.hpp"
#include "sync/engine/pack_cache.hpp"
#include "sync/format/packer.hpp"
#include "sync/engine/planner.hpp"
#include "sync/scan/scanner.hpp"
#include "sync/engine/transfer.hpp"
#include "vault/ledger.hpp"
#include "vault/services.hpp"
#include "sync/engine/commit_kind.hpp"
#include "sync/engine/pull_pipeline.hpp"

namespace tavo::sync {

// The scan a run's first pull or its push takes (scanned_ahead of each), the vault walked while
// its rows are listed, on a vault that has synced before; else none, as when no thread can take
// it (the pull and the push then scan by themselves).
ScanAheadOfRows start_run_scan(SyncDb& db, std::string_view vault_id, const std::filesystem::path& root);

// The local state of the pull between commits: the dirty map (read once) and the latest scan.
struct PullLocalState {
  DirtyMap dirty;
  ScannedMap scanned;
  // Files this pull wrote in batches, by file id: path and hash, their scanned state from then on
  // (an entry of `scanned` for the same id wins, being newer).
  struct Written {
    std::string path, plaintext_hash;
  };
  std::unordered_map<std::string, Written> written;
  bool rechecked_writes = false;
  std::unordered_set<std::string> folders_made;  // vault-relative folders this pull made sure of
};

// With `listed_after_local_head`, the listing starts after the local head itself, which it then
// need not hold. The head must be among the commits replayed; later ones are replayed as well.
SyncResult<ReplaySelection> select_replay_commits(const SyncVaultRecord& vault, const client::SyncHead& head,
                                                  const std::vector<client::SyncCommitHeader>& commits,
                                                  bool listed_after_local_head = false);
// Refuses a listing that names a commit twice, or whose replay would take the vault back: a
// commit already applied here, or one that does not name the commit before it among its parents.
SyncResult<void> check_replay_history(const std::vector<client::SyncCommitHeader>& listed,
                                      const ReplaySelection& replay, std::string_view local_head,
                                      const std::unordered_set<std::string>& recorded);
// Appends one listing page; server_seq must rise strictly across pages.
SyncResult<void> append_commit_page(std::vector<client::SyncCommitHeader>& all,
                                    std::vector<client::SyncCommitHeader> page);

// The tree after `commit_id`, replayed in memory from the first listed commit.
SyncResult<WorkingTree> rematerialize_tree_entries(const SyncPullPipeline& pipeline, std::string_view workspace_id,
                                                   std::string_view device_id, const Key32& workspace_key,
                                                   const std::vector<client::SyncCommitHeader>& all,
                                                   std::string_view commit_id);
SyncResult<void> materialize_remote_tree_only(const DecryptedCommit& commit, WorkingTree& tree);
SyncResult<std::vector<std::string>> apply_decrypted_commit(const SyncPullPipeline& pipeline,
                                                            const PullRemoteChangesInput& input, WorkingTree& tree,
                                                            PullLocalState& local, DecryptedCommit& commit);

// The stored tree JSON (entries sorted by normalized path) and its "tree_" id.
struct RemoteTreeIdentity {
  std::vector<SyncTreeEntryRecord> entries;
  std::string json;
  std::string tree_id;
};
RemoteTreeIdentity remote_tree_identity(const WorkingTree& tree);

}  // namespace tavo::sync
