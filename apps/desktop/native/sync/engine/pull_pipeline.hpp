#pragma once
// The pull's pipeline and the records its steps share (the applier's among them): what a pull is
// given and answers, a commit opened for its replay, and the working tree it replays onto.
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

namespace tavo::sync {

struct PullRemoteChangesInput {
  SyncDb& db;
  std::string vault_id;
  std::filesystem::path root;
  std::string workspace_id;
  std::string device_id;
  Key32 workspace_key;
  std::optional<vault::watcher::ExpectedMutationLedger> ledger;
  std::shared_ptr<vault::SearchService> search;
  int64_t now_ms = 0;
  // Test hook: called with the vault-relative path just before each remote change is weighed.
  std::function<void(std::string_view path)> before_remote_change;
  // Test hook: called with the commit id after its changes reached the vault, before it is recorded.
  std::function<void(std::string_view commit_id)> before_commit_recorded;
  // Test hook: called with the vault-relative path once a change is decided, just before the
  // local file is written over.
  std::function<void(std::string_view path)> before_remote_write;
  // Test hook: write as on a file system that cannot exchange two files atomically.
  bool exchange_unsupported_for_test = false;
  // The packs the run opened (merge bases); the pull keeps its own when none is given.
  std::shared_ptr<PackCache> pack_cache;
  // The vault scanned (with the rows then listed) since before the service was asked: taken
  // instead of a scan of the pull's own while those rows are still the database's. A pull that
  // applies nothing leaves it.
  ScanAheadOfRows* scanned_ahead = nullptr;
};

struct PullRemoteChangesResult {
  std::vector<std::string> applied_commit_ids;
  bool started_from_checkpoint = false;
  // Some file was written after a last check instead of an atomic exchange: the vault's file
  // system cannot exchange two files.
  bool rechecked_writes = false;
  // The remote head the pull found ("" when there was none), applied up to it when it succeeded.
  std::string head_commit_id;
  // The files and folders its scan could not read (none when it did not scan the vault).
  std::optional<std::vector<SyncFileIssue>> unreadable_files;
};

class PrefetchedPacks;
class DownloadAhead;

struct DecryptedCommit {
  client::SyncCommitHeader header;
  std::string kind;
  CommitBody body;
  std::map<std::string, UnpackedPack> packs;  // by pack object id
  uint64_t opened_bytes = 0;                   // the packs' archives as opened
  uint64_t declared_bytes = 0;                 // the files' declared sizes
  uint64_t open_bound = 0;                     // what its packs may open in all
  // Opened without its packs (too large to hold at once): they are fetched a few at a time as
  // the commit is applied, and `packs` holds the ones open now.
  bool streamed = false;
  // Of a streamed commit, the packs its listing named as downloaded beside its body: each serves
  // the fetch of its pack once.
  std::shared_ptr<PrefetchedPacks> prefetched;
};

// What one commit opened whole may open: its files' declared sizes and its packs' opened archives.
inline constexpr uint64_t kMaxCommitOpenBytes = uint64_t{1} << 30;
// A commit applied as its packs arrive holds only the packs in flight: its files may declare up to
// this, and its packs may open no more than the declared sizes and their archives' headers.
inline constexpr uint64_t kMaxStreamedCommitBytes = uint64_t{64} << 30;
// Packs fetched in one download batch while a commit is opened.
inline constexpr size_t kPackDownloadGroup = 4;
// A commit whose files declare more than this is applied as its packs arrive, instead of being
// opened whole first: one pack is applied while the next ones are fetched and opened, so that
// kPackDownloadGroup packs are in flight at most.
inline constexpr size_t kStreamedPacksAhead = kPackDownloadGroup - 1;
inline constexpr uint64_t kPullOpenUpFrontBytes = uint64_t{kPackDownloadGroup} * kMaxPackPlaintextBytes;
// What one listing may gather: commits, and the bytes of their headers' texts.
inline constexpr size_t kMaxListedCommits = 200'000;
inline constexpr uint64_t kMaxListedHeaderBytes = uint64_t{128} << 20;

using WorkingTree = std::map<std::string, SyncTreeEntryRecord>;        // by file id
using DirtyMap = std::unordered_map<std::string, SyncFileRecord>;      // by file id
// What the latest scan recorded of each file it saw, by file id: the records of the files it
// read (or whose rows change) and those the pull left since, and the rows the scan kept as
// recorded, found by the normalized path that gives the file id.
class ScannedMap {
 public:
  ScannedMap() = default;
  // `kept`, rows of `known` whose files the scan saw as recorded, none of them among `records`.
  ScannedMap(std::unordered_map<std::string, SyncFileRecord> records, std::shared_ptr<const KnownFiles> known,
             std::vector<const KnownFile*> kept);
  // The file of `file_id`, whose normalized path is `normalized_path`; `path`, a path it may have
  // on disk (the change's), finds a kept row without the index of all of them.
  std::optional<SyncFileRecord> find(std::string_view file_id, std::string_view normalized_path,
                                     std::string_view path = {}) const;
  bool contains(std::string_view file_id, std::string_view normalized_path, std::string_view path = {}) const;
  void set(SyncFileRecord record);
  void erase(const std::string& file_id, std::string_view normalized_path, std::string_view path = {});

 private:
  const KnownFile* kept_row(std::string_view normalized_path, std::string_view path) const;
  std::unordered_map<std::string, SyncFileRecord> records_;
  std::shared_ptr<const KnownFiles> known_;
  std::vector<const KnownFile*> kept_;
  std::vector<bool> is_kept_;                // by row of known_
  // Open addressing of kept_ by normalized path (index + 1), made when a path does not serve.
  mutable std::vector<uint32_t> slots_;
  std::unordered_set<std::string> gone_;     // normalized paths of kept rows the pull has left no file at
};

struct ReplaySelection {
  std::vector<client::SyncCommitHeader> commits;
  bool started_from_checkpoint = false;
};


class SyncPullPipeline {
 public:
  SyncPullPipeline(std::shared_ptr<const client::SyncCommitApi> commits,
                   std::shared_ptr<const ObjectTransferQueue> transfers,
                   uint64_t max_commit_open_bytes = kMaxCommitOpenBytes,
                   uint64_t open_up_front_bytes = kPullOpenUpFrontBytes)
      : commits_(std::move(commits)),
        transfers_(std::move(transfers)),
        max_commit_open_bytes_(max_commit_open_bytes),
        open_up_front_bytes_(open_up_front_bytes) {}

  SyncResult<PullRemoteChangesResult> pull_remote_changes(const PullRemoteChangesInput& input) const;
  SyncResult<DecryptedCommit> decrypt_commit(const client::SyncCommitHeader& header, std::string_view workspace_id,
                                             std::string_view device_id, const Key32& workspace_key) const;
  // decrypt_commit, leaving the packs to fetch_packs when the files declare more than `open_up_front` bytes.
  SyncResult<DecryptedCommit> open_commit(const client::SyncCommitHeader& header, std::string_view workspace_id,
                                          std::string_view device_id, const Key32& workspace_key,
                                          uint64_t open_up_front) const;
  // Fetches and opens the packs [from, to) of a commit's `refs` (in body order) into `packs`,
  // adding their opened archives to `opened`, within `bound` (the commit's `open_bound`). With
  // `fetched`, a download of the first group's objects (in any order) made already serves it.
  SyncResult<void> fetch_packs(const client::SyncCommitHeader& header, const std::vector<CommitBodyPackRef>& refs,
                               size_t from, size_t to, uint64_t& opened, std::map<std::string, UnpackedPack>& packs,
                               std::string_view workspace_id, std::string_view device_id,
                               const Key32& workspace_key, uint64_t bound,
                               std::optional<SyncResult<std::vector<DownloadedObject>>> fetched = {}) const;
  uint64_t max_commit_open_bytes() const { return max_commit_open_bytes_; }
  SyncResult<DownloadedObject> download_one(std::string_view workspace_id, std::string_view device_id,
                                            std::string_view object_id) const;
  // Every commit listed after `after_server_seq` (0: the whole history), page by page.
  SyncResult<std::vector<client::SyncCommitHeader>> list_all_commits(std::string_view workspace_id,
                                                                     int64_t after_server_seq = 0) const;
  // For the push: rebuilds a base tree from the history, sorted by normalized path.
  TreeRebuild tree_rebuild(std::string workspace_id, std::string device_id, const Key32& workspace_key) const;

 private:
  // The objects of one group of packs: those fetched ahead, the rest downloaded now.
  SyncResult<std::vector<DownloadedObject>> download_group(std::string_view workspace_id, std::string_view device_id,
                                                           std::vector<std::string> ids) const;

  std::shared_ptr<const client::SyncCommitApi> commits_;
  std::shared_ptr<const ObjectTransferQueue> transfers_;
  uint64_t max_commit_open_bytes_;
  uint64_t open_up_front_bytes_;
  // The replayed commits' objects fetched ahead, while a pull replays them (set and cleared by it).
  mutable std::shared_ptr<DownloadAhead> ahead_;
};

}  // namespace tavo::sync
