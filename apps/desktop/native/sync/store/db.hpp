#pragma once
// The per-vault sync database: files seen in the vault with their dirty and deleted marks, the
// vault's heads, published and applied commits, their cached trees and the conflict copies.
// What is kept here between calls (connections, their memo of file rows, remembered trees and tree
// texts, tree-cache chains, housekeeping) and the rule each one lives by: sync/DESIGN.md, 1, 2, 6-8.
#include <sqlite3.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/base/errors.hpp"
#include "sync/format/tree.hpp"
#include "sync/store/file_row.hpp"

namespace tavo::sync {

struct SyncFileInput {
  std::string path;
  std::string normalized_path;
  std::string kind;
  std::optional<std::string> plaintext_hash;
  std::optional<int64_t> size_bytes;
  std::optional<int64_t> mtime_ms;
  std::optional<SyncFileStat> stat;  // stat_to_record's; none: the next scan reads the file again
};

// A SyncFileInput whose texts live elsewhere (a scan's own records), for writing a large scan's
// rows without copying them.
struct SyncFileInputView {
  std::string_view path, normalized_path, kind;
  std::optional<std::string_view> plaintext_hash;
  std::optional<int64_t> size_bytes, mtime_ms;
  std::optional<SyncFileStat> stat;
};

struct SyncFileRecord {
  std::string file_id, path, normalized_path, kind;
  std::optional<std::string> plaintext_hash;
  std::optional<int64_t> size_bytes, mtime_ms;
  std::optional<std::string> last_synced_commit_id;
  bool dirty = false;
  bool deleted = false;
  bool operator==(const SyncFileRecord&) const = default;
};

struct ScanApplyResult {
  std::vector<SyncFileRecord> files;          // one per input, in input order
  std::vector<SyncFileRecord> deleted_files;  // newly marked deleted, by normalized path
};

struct SyncVaultRecord {
  std::string vault_id, root_path, remote_workspace_id;
  std::optional<std::string> remote_head_commit_id, local_head_commit_id;
  std::string device_id;
  int64_t next_device_seq = 0;
  bool enabled = false;
  int64_t created_at_ms = 0, updated_at_ms = 0;
  bool operator==(const SyncVaultRecord&) const = default;
};

struct SyncCommitRecord {
  std::string commit_id, parent_commit_ids_json, commit_kind, direction, status;
  int64_t created_at_ms = 0;
  std::optional<int64_t> applied_at_ms;
  std::optional<std::string> error;
  // The service's sequence number of the commit, once a listing showed it (none for a commit
  // this device published and has not seen listed since); an upsert without one keeps the stored.
  std::optional<int64_t> server_seq = std::nullopt;
  bool operator==(const SyncCommitRecord&) const = default;
};

struct SyncConflictRecord {
  std::string conflict_id, path, conflict_path;
  std::optional<std::string> base_commit_id, local_commit_id, remote_commit_id;
  std::string status;
  int64_t created_at_ms = 0;
  bool operator==(const SyncConflictRecord&) const = default;
};

class KnownFiles;

// One open connection; closed when dropped. Used by one thread at a time.
class SyncDb {
 public:
  SyncDb();
  explicit SyncDb(sqlite3* db);
  SyncDb(SyncDb&& o) noexcept;
  SyncDb& operator=(SyncDb&& o) noexcept;
  SyncDb(const SyncDb&) = delete;
  SyncDb& operator=(const SyncDb&) = delete;
  ~SyncDb();

  sqlite3* handle() const {
    assert_not_lent();
    return db_;
  }
  void close();

  // A connection is used by one thread at a time: while a thread works on it ahead of its owner,
  // the owner leaves it alone. lend_ahead (by the owner, once that thread runs) and take_back
  // (once it has been joined, by whichever thread joined it) mark that time; debug builds assert
  // that the owner's thread does not use the connection within it. Lends nest.
  void lend_ahead();
  void take_back();

  // What this connection remembers of the file between uses (see known_files).
  struct Memo;

 private:
  friend struct SyncDbMemoAccess;  // the database functions that keep the memo
  void assert_not_lent() const {
#ifndef NDEBUG
    assert(lends_.load(std::memory_order_relaxed) == 0 || lent_by_.load() != std::this_thread::get_id() ||
           !"a connection is used by its owner while a thread works on it ahead");
#endif
  }
  sqlite3* db_ = nullptr;
  std::unique_ptr<Memo> memo_;  // none for a handle opened elsewhere
#ifndef NDEBUG
  std::atomic<int> lends_{0};
  std::atomic<std::thread::id> lent_by_{};
#endif
};

inline constexpr std::string_view kSyncSchemaVersion = "2";

// {data root}/sync/{vault id}.sqlite; "invalid vault_id" unless [A-Za-z0-9_-]+.
SyncResult<std::filesystem::path> sync_db_path(const std::filesystem::path& home, std::string_view vault_id);
SyncResult<SyncDb> open_sync_db(const std::filesystem::path& path);
// The connection to the database at `path` that keep_sync_db kept, when that file is still the
// one there, so that the pages and rows it read stay in its cache; else a new one (open_sync_db).
// One user at a time: a kept connection is handed out once until it is kept again.
SyncResult<SyncDb> take_kept_sync_db(const std::filesystem::path& path);
// Keeps `db` (opened by open_sync_db on `path`) for the next take_kept_sync_db of `path`. A few
// files' connections are kept; the oldest is closed beyond them.
void keep_sync_db(const std::filesystem::path& path, SyncDb db);
// The one sync writer of a vault across processes: an exclusive lock (flock) on "{vault id}.lock"
// beside its database, held for as long as a run works on the vault. The system lets go of it
// when the process ends, so a run that was killed leaves nothing to clear.
class SyncRunLock {
 public:
  SyncRunLock() = default;
  SyncRunLock(SyncRunLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SyncRunLock& operator=(SyncRunLock&& o) noexcept;
  SyncRunLock(const SyncRunLock&) = delete;
  SyncRunLock& operator=(const SyncRunLock&) = delete;
  ~SyncRunLock();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  friend SyncResult<SyncRunLock> lock_sync_run(const std::filesystem::path& db_path, std::chrono::milliseconds wait);
  explicit SyncRunLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};
// The lock of the vault whose database is `db_path`, waited for up to `wait` while another
// process holds it; then SyncError::InvalidArgument "sync of this vault is running in another
// Tavo process".
SyncResult<SyncRunLock> lock_sync_run(const std::filesystem::path& db_path, std::chrono::milliseconds wait);
// The file touched when a scan of the vault whose database is `db_path` begins, beside that
// database: "{vault id}.scan-start". Its modification time is the time the scan began
// (file_system_time_ns); its contents are empty and nothing else reads it.
std::filesystem::path scan_start_marker(const std::filesystem::path& db_path);
// scan_start_marker of the file `db` opened; none for a database without a file.
std::filesystem::path scan_start_marker(SyncDb& db);
// How long a run waits for another process's run of the same vault.
inline constexpr std::chrono::milliseconds kSyncRunLockWait{10'000};
inline constexpr std::string_view kSyncRunningElsewhere = "sync of this vault is running in another Tavo process";
// Copies the write-ahead log into the database file as far as readers allow (a failure leaves
// the log for the next checkpoint), gives back the pages of a file more than half free (VACUUM),
// and truncates a log that has grown past a few MiB.
void checkpoint_sync_db(SyncDb& db);
// Writes the local head's cached tree whole when it is a tree of changes far from a whole one,
// the same tree under the same id and time: the trees written by later runs build on it as changes
// instead of one of them being written whole.
SyncResult<void> compact_tree_cache(SyncDb& db, std::string_view vault_id);
// Removes the cached trees of commits that neither head of the vault's row names and that lie
// behind them: commits recorded in sync_commits, and trees written before the local head's tree
// (a tree written for a commit still being published is neither). Trees a kept tree is built on
// stay. Without a cached tree of the local head nothing is removed.
SyncResult<void> prune_tree_cache(SyncDb& db, std::string_view vault_id);
// Whether the vault's database has housekeeping to do: the local head's tree is one of changes at
// the compaction depth, more trees are cached than that tree's chain and a few spare, or the log
// has grown past a few MiB.
SyncResult<bool> sync_db_housekeeping_due(SyncDb& db, std::string_view vault_id);
// compact_tree_cache, prune_tree_cache, then checkpoint_sync_db; a failure leaves its work for a
// later run.
void run_sync_db_housekeeping(SyncDb& db, std::string_view vault_id);
std::string file_id_for_normalized_path(std::string_view normalized_path);

// A live row's recorded state, for a scan that trusts an unchanged file and for telling whether a
// scan would leave every row as it is. Its texts live in the KnownFiles it came from.
struct KnownFile {
  std::string_view path, normalized_path, plaintext_hash;
  int64_t size_bytes = 0, mtime_ms = 0;
  std::optional<SyncFileStat> stat;  // none: the file is read again
  bool dirty = false;
};
// The live Markdown rows with a hash, size and modification time, found by the path as on disk,
// read in one pass with the counts of all rows.
class KnownFiles {
 public:
  const KnownFile* find(std::string_view path) const;
  std::span<const KnownFile> rows() const { return rows_; }
  size_t size() const { return rows_.size(); }
  size_t index_of(const KnownFile& row) const { return static_cast<size_t>(&row - rows_.data()); }  // one of these rows
  bool empty() const { return rows_.empty(); }
  int64_t live_rows() const { return live_rows_; }    // rows not marked deleted, of any kind
  int64_t dirty_rows() const { return dirty_rows_; }  // dirty rows, deleted ones included

  // A row's rowid with its marks.
  struct Mark {
    int64_t rowid = 0;
    bool live = false, dirty = false;
  };

 private:
  friend class KnownFilesBuilder;
  std::vector<char> text_;        // every row's texts, one after another
  std::vector<KnownFile> rows_;   // views into text_, by rowid
  std::vector<int64_t> row_ids_;  // the rowid of each of rows_
  std::vector<Mark> marks_;       // every row, live or not, by rowid
  std::vector<uint32_t> slots_;   // open addressing by path: row index + 1, 0 when free
  int64_t live_rows_ = 0, dirty_rows_ = 0;
};
// The fields of a row or an input that row_change compares (a known row is a live Markdown row).
FileRowFields fields_of(const KnownFile& row);
FileRowFields fields_of(const SyncFileInputView& file);
SyncResult<KnownFiles> list_known_files(SyncDb& db);
// list_known_files, taken from what the connection listed before: as it was while no connection
// has changed a file row since, with the rows this connection changed read again while they are
// few (else listed again).
SyncResult<std::shared_ptr<const KnownFiles>> known_files(SyncDb& db);

// The rows of a scan, written by the same writer as the four below (the runs use those), with the
// stored row of every input in the result.
SyncResult<ScanApplyResult> apply_scan(SyncDb& db, std::span<const SyncFileInput> files, int64_t scan_time_ms);
// apply_scan for a caller that needs only its writes: the same rows, checks and messages, no
// result records.
SyncResult<void> record_scan_rows(SyncDb& db, std::span<const SyncFileInput> files, int64_t scan_time_ms);
SyncResult<void> record_scan_rows(SyncDb& db, std::span<const SyncFileInputView> files, int64_t scan_time_ms);
// apply_scan for a plan, which reads only the dirty rows: the same rows, checks and messages;
// `files` of the result holds only the rows the scan leaves live and dirty, in input order.
// `known`, the rows the scan was given (known_files), spares reading the rows it vouches for
// while nothing has changed them since.
SyncResult<ScanApplyResult> apply_scan_for_plan(SyncDb& db, std::span<const SyncFileInputView> files,
                                                int64_t scan_time_ms, const KnownFiles* known = nullptr);
// record_scan_rows of a scan that left out `kept_rows` live rows of `known`, as below: false, with
// nothing written, when they cannot be told unchanged without every file.
SyncResult<bool> record_sparse_scan_rows(SyncDb& db, std::span<const SyncFileInputView> files, int64_t scan_time_ms,
                                         const KnownFiles& known, size_t kept_rows);
// apply_scan_for_plan of a scan that left out `kept_rows` live rows of `known` (rows it vouched
// for, kept as recorded, none dirty): none, with nothing written, when the rows cannot be told
// unchanged without every file (rows changed since `known` was listed, a row gone, or many rows
// to read one by one).
SyncResult<std::optional<ScanApplyResult>> apply_sparse_scan_for_plan(SyncDb& db,
                                                                      std::span<const SyncFileInputView> files,
                                                                      int64_t scan_time_ms, const KnownFiles& known,
                                                                      size_t kept_rows);
SyncResult<std::optional<SyncVaultRecord>> get_vault(SyncDb& db, std::string_view vault_id);
SyncResult<void> upsert_vault(SyncDb& db, const SyncVaultRecord& record);
// The fields of the vault's row that a run binds (root, workspace, device, enabled, a device
// sequence number of at least 1) and, when `remote_head` is given, the remote head ("" clears
// it), written in one statement that leaves the local head and the sequence number as they stand
// then: another writer may have published since the caller read the row. A missing row is made
// with `new_local_head` as its local head. A row that already holds these values is not written.
struct SyncVaultBinding {
  std::string vault_id, root_path, remote_workspace_id, device_id;
  bool enabled = true;
  std::optional<std::string> remote_head;
  std::optional<std::string> new_local_head;
  int64_t now_ms = 0;
};
SyncResult<void> write_vault_binding(SyncDb& db, const SyncVaultBinding& binding);
// The vault root as the row holds it: as text, invalid UTF-8 replaced by U+FFFD.
std::string vault_root_text(const std::filesystem::path& root);
// Raises the row's next device sequence number to `at_least` (never lowers it).
SyncResult<void> raise_next_device_seq(SyncDb& db, std::string_view vault_id, int64_t at_least);
SyncResult<void> update_vault_after_pull(SyncDb& db, std::string_view vault_id, std::string_view commit_id,
                                         int64_t updated_at_ms);
SyncResult<void> update_vault_after_publish(SyncDb& db, std::string_view vault_id, std::string_view commit_id,
                                            int64_t next_device_seq, int64_t updated_at_ms);
SyncResult<std::vector<SyncFileRecord>> list_dirty_files(SyncDb& db);
SyncResult<void> mark_files_synced(SyncDb& db, std::string_view commit_id, std::span<const std::string> file_ids);
// A file published with other bytes than its row was scanned with (saved before it was packed):
// the hash and size of the bytes published.
struct PublishedFile {
  std::string file_id, plaintext_hash;
  int64_t size_bytes = 0;
};
// mark_files_synced, in the same transaction giving the rows of `published_as_read` the hash and
// size published and no recorded stat, so that the next scan reads those files again.
SyncResult<void> mark_files_synced(SyncDb& db, std::string_view commit_id, std::span<const std::string> file_ids,
                                   std::span<const PublishedFile> published_as_read);
// A file the pull left in a commit's state: the hash of the bytes it wrote, none for a deletion.
struct WrittenFile {
  std::string file_id;
  std::optional<std::string> plaintext_hash;
};
// mark_files_synced for the rows that still hold what the pull left (that hash, or a deleted
// row); a row that differs (a save that landed after the write) stays dirty.
SyncResult<void> mark_files_synced_as_written(SyncDb& db, std::string_view commit_id,
                                              std::span<const WrittenFile> files);
// The same for several commits in order, each as if marked on its own.
struct CommitWrittenFiles {
  std::string_view commit_id;
  std::span<const WrittenFile> files;
};
SyncResult<void> mark_files_synced_as_written(SyncDb& db, std::span<const CommitWrittenFiles> commits);
// One file the pull wrote or deleted, as it is on disk now (no hash: absent).
struct PulledFileRow {
  std::string path, normalized_path;
  std::optional<std::string> plaintext_hash;
  std::optional<int64_t> size_bytes, mtime_ms;
};
// The rows of the files a pull touched, as a scan of just those files would record them: a
// present file is upserted (dirty when new or changed, never cleared here), an absent one is
// marked deleted and dirty with `now_ms` when its row is not deleted yet. Other rows stay.
SyncResult<void> record_pulled_files(SyncDb& db, std::span<const PulledFileRow> files, int64_t now_ms);
// The tree text kept for the cached tree of `commit_id`, once keep_tree_text gave it and while
// the database still holds that tree (same tree id and write time); else none. Per database file,
// the last one kept; a small tree (written whole, read at once) is not kept.
SyncResult<SharedTreeText> kept_tree_text(SyncDb& db, std::string_view commit_id);
// Whether a tree of that many entries has its text kept.
bool tree_text_is_kept(size_t entries);
void keep_tree_text(SyncDb& db, std::string_view commit_id, std::string_view tree_id, int64_t created_at_ms,
                    SharedTreeText text);
// keep_tree_text of a text still being made: the first one to ask for it waits for it.
void keep_tree_text_later(SyncDb& db, std::string_view commit_id, std::string_view tree_id, int64_t created_at_ms,
                          std::shared_future<SharedTreeText> text);
SyncResult<std::vector<SyncTreeEntryRecord>> list_tree_entries(SyncDb& db, std::string_view commit_id);
// Rebuilds the tree of a commit whose tree is not cached (the pull's, from the commit history);
// the push stores what it answers before building on it.
using TreeRebuild = std::function<SyncResult<std::vector<SyncTreeEntryRecord>>(SyncDb&, std::string_view commit_id)>;
// The same entries ordered by file id, shared with what is kept in memory; none when not cached.
using SharedTreeEntries = std::shared_ptr<const std::vector<SyncTreeEntryRecord>>;
SyncResult<SharedTreeEntries> shared_tree_entries(SyncDb& db, std::string_view commit_id);
// Whether a tree of the commit is cached (an empty tree counts).
SyncResult<bool> tree_cache_exists(SyncDb& db, std::string_view commit_id);
SyncResult<void> persist_tree_cache(SyncDb& db, std::string_view commit_id, std::string_view tree_id,
                                    std::string_view tree_json, std::string_view source, int64_t created_at_ms,
                                    std::span<const SyncTreeEntryRecord> entries);
// The entries of a tree that differ from the tree of `base_commit_id` (splice_tree_text's).
struct TreeDelta {
  std::string_view base_commit_id;
  std::span<const SyncTreeEntryRecord* const> changed, removed;
};
// As persist_tree_cache, with the entries held elsewhere. With `delta`, a tree written as its
// changes against that base takes them from it instead of comparing the two trees.
SyncResult<void> persist_tree_cache_refs(SyncDb& db, std::string_view commit_id, std::string_view tree_id,
                                         std::string_view tree_json, std::string_view source, int64_t created_at_ms,
                                         std::span<const SyncTreeEntryRecord* const> entries,
                                         const TreeDelta* delta = nullptr);
// For a writer of a run of trees, each built on the one before, that knows each one's changes:
// the depth of a cached tree in its chain (0 for a whole tree; none when it is not cached),
// whether persist_tree_cache_refs would write a tree of `entries` entries with `changes` changes
// against a base at `base_depth` as its changes, and the two writes themselves. The base of
// persist_tree_changes must be cached at that depth (cached_tree_depth, or written in the same call
// or just before). Each written tree's rows are removed first.
SyncResult<std::optional<int64_t>> cached_tree_depth(SyncDb& db, std::string_view commit_id);
bool tree_written_as_changes(size_t entries, int64_t base_depth, size_t changes);
struct TreeChangesToWrite {
  std::string_view commit_id, tree_id, base_commit_id;
  int64_t base_depth = 0;
  std::span<const SyncTreeEntryRecord* const> changed, removed;
};
SyncResult<void> persist_tree_changes(SyncDb& db, std::span<const TreeChangesToWrite> trees, std::string_view source,
                                      int64_t created_at_ms);
SyncResult<void> persist_tree_whole(SyncDb& db, std::string_view commit_id, std::string_view tree_id,
                                    std::string_view tree_json, std::string_view source, int64_t created_at_ms,
                                    std::span<const SyncTreeEntryRecord* const> entries);
// One transaction around several of the writes here: each write's own transaction becomes a
// savepoint of it, and nothing is seen by another connection, or survives a failure, until
// `commit`. Rolled back when it goes uncommitted.
class SyncWriteTxn {
 public:
  explicit SyncWriteTxn(SyncDb& db);
  SyncWriteTxn(const SyncWriteTxn&) = delete;
  SyncWriteTxn& operator=(const SyncWriteTxn&) = delete;
  ~SyncWriteTxn();
  SyncResult<void> begin();
  SyncResult<void> commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};
// While it lives, the connection's page cache holds at most `kib` KiB (a transaction's further
// pages spill to the log); when it goes, the cache's bound is the one before and its unused pages
// are given back. For a large write made beside other work that holds much memory.
class SyncDbCacheBound {
 public:
  SyncDbCacheBound(SyncDb& db, int64_t kib);
  SyncDbCacheBound(const SyncDbCacheBound&) = delete;
  SyncDbCacheBound& operator=(const SyncDbCacheBound&) = delete;
  ~SyncDbCacheBound();

 private:
  sqlite3* db_;
  int64_t before_ = 0;
  bool bound_ = false;
};
// Removes the cached tree of a commit and its entries; none is no error.
SyncResult<void> delete_tree_cache(SyncDb& db, std::string_view commit_id);
SyncResult<void> upsert_local_commit(SyncDb& db, const SyncCommitRecord& record);
// Several commits' records, in order, through one statement (within the caller's transaction).
SyncResult<void> upsert_local_commits(SyncDb& db, std::span<const SyncCommitRecord> records);
// The ids of every commit recorded here (published or applied).
SyncResult<std::unordered_set<std::string>> list_recorded_commit_ids(SyncDb& db);
// The service's sequence number of the nearest commit, from `commit_id` back along first parents,
// whose number this device has recorded: a listing after it holds `commit_id` itself unless the
// number is that commit's own (`at_commit`). 0 (list everything) when none on the way is known.
struct ListingCursor {
  int64_t after_server_seq = 0;
  bool at_commit = false;  // the number is `commit_id`'s own
};
SyncResult<ListingCursor> listing_cursor(SyncDb& db, std::string_view commit_id);
// Records the sequence numbers of listed commits that are recorded here without one.
SyncResult<void> record_server_seqs(SyncDb& db, std::span<const std::pair<std::string_view, int64_t>> seqs);
SyncResult<void> upsert_conflict(SyncDb& db, const SyncConflictRecord& record);

// Statements of the status, conflict and binding commands.
// Open conflicts by creation time, then copy path.
SyncResult<std::vector<SyncConflictRecord>> list_open_conflicts(SyncDb& db);
// A conflict whose copy is gone: resolved, and the copy's never-synced row marked deleted and clean.
SyncResult<void> resolve_missing_conflict_copy(SyncDb& db, std::string_view conflict_id,
                                               std::string_view normalized_copy_path, int64_t now_ms);
// Clears dirt that matches the cached tree of `local_head` (live rows with the same entry, deleted
// rows absent from it).
SyncResult<void> clear_stale_dirty(SyncDb& db, std::string_view local_head);
SyncResult<void> delete_vault_row(SyncDb& db, std::string_view vault_id);
// Heads and tree cache forgotten; live files dirty with no synced commit, deleted rows clean.
SyncResult<void> mark_vault_files_for_merge(SyncDb& db);

// The error of the vault's last run (category as serialised, and the display text), kept with
// its sync state across restarts; none after a run that succeeded.
struct StoredRunError {
  std::string category, message;
  bool operator==(const StoredRunError&) const = default;
};
SyncResult<std::optional<StoredRunError>> read_last_run_error(SyncDb& db);
SyncResult<void> write_last_run_error(SyncDb& db, const std::optional<StoredRunError>& error);

}  // namespace tavo::sync
