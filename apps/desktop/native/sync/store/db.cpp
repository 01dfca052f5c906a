#include "sync/store/db.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/base/types.hpp"
#include "sync/base/switches.hpp"
#include "variant.hpp"

namespace tavo::sync {

namespace fs = std::filesystem;

struct SyncDb::Memo {
  std::uint64_t file_changes = 0;  // rows of sync_files this connection changed
  // Their rowids since `known` was listed, while they are few.
  std::vector<int64_t> changed_rows;
  bool too_many_changed = false;
  dev_t device = 0;                // the file it opened
  ino_t inode = 0;
  fs::path scan_marker;            // scan_start_marker of that file, as opened (never changed)
  std::shared_ptr<const KnownFiles> known;  // as listed when the two counts below were current
  std::uint64_t known_file_changes = 0;
  int64_t known_data_version = 0;
};

struct SyncDbMemoAccess {
  static std::unique_ptr<SyncDb::Memo>& memo(SyncDb& db) { return db.memo_; }
};

SyncDb::SyncDb() = default;
SyncDb::SyncDb(sqlite3* db) : db_(db) {}
SyncDb::SyncDb(SyncDb&& o) noexcept : db_(o.db_), memo_(std::move(o.memo_)) {
  assert(o.lends_ == 0 && "a connection is moved while a thread works on it ahead");
  o.db_ = nullptr;
}
SyncDb& SyncDb::operator=(SyncDb&& o) noexcept {
  if (this != &o) {
    assert(o.lends_ == 0 && lends_ == 0 && "a connection is moved while a thread works on it ahead");
    close();
    db_ = o.db_;
    memo_ = std::move(o.memo_);
    o.db_ = nullptr;
  }
  return *this;
}
SyncDb::~SyncDb() { close(); }

void SyncDb::close() {
  assert(lends_ == 0 && "a connection is closed while a thread works on it ahead");
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  memo_.reset();
}

void SyncDb::lend_ahead() {
#ifndef NDEBUG
  if (lends_.fetch_add(1) == 0) lent_by_ = std::this_thread::get_id();
#endif
}

void SyncDb::take_back() {
#ifndef NDEBUG
  [[maybe_unused]] const int before = lends_.fetch_sub(1);
  assert(before > 0 && "a connection is taken back that was not lent");
#endif
}

namespace {

// The busy time-out comes first: switching a new file to WAL takes a lock another connection (a
// status call of the page) may hold for a moment. The page size is that of a new file only (one
// made with another keeps it): a large vault's rows and trees are written, and its rows rewritten
// when marked synced, in a quarter of the pages and log frames of 4 KiB ones.
constexpr const char* kSettings =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA page_size = 16384;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = -65536;"
    "PRAGMA foreign_keys = ON;";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sync_metadata (key text primary key, value text not null);
CREATE TABLE IF NOT EXISTS sync_vaults (
  vault_id text primary key, root_path text not null, remote_workspace_id text not null,
  remote_head_commit_id text null, local_head_commit_id text null, device_id text not null,
  next_device_seq integer not null, enabled integer not null, created_at_ms integer not null,
  updated_at_ms integer not null);
CREATE TABLE IF NOT EXISTS sync_files (
  file_id text primary key, path text not null, normalized_path text not null, kind text not null,
  plaintext_hash text null, size_bytes integer null, mtime_ms integer null,
  last_synced_commit_id text null, dirty integer not null default 0, deleted integer not null default 0,
  unique(normalized_path));
CREATE INDEX IF NOT EXISTS idx_sync_files_dirty ON sync_files (dirty, deleted);
CREATE TABLE IF NOT EXISTS sync_objects (
  object_id text primary key, object_kind text not null, ciphertext_sha256 text not null,
  size_bytes integer not null, status text not null, created_at_ms integer not null);
CREATE TABLE IF NOT EXISTS sync_packs (
  object_id text primary key, pack_kind text not null, entry_count integer not null,
  compressed_size_bytes integer not null, encrypted_size_bytes integer not null);
CREATE TABLE IF NOT EXISTS sync_checkpoints (
  checkpoint_commit_id text primary key, base_head_commit_id text null, tree_id text not null,
  created_at_ms integer not null);
CREATE TABLE IF NOT EXISTS sync_checkpoint_objects (
  checkpoint_commit_id text not null, object_id text not null, shard_index integer not null,
  primary key (checkpoint_commit_id, object_id));
CREATE TABLE IF NOT EXISTS sync_transfers (
  transfer_id text primary key, object_id text not null, direction text not null, status text not null,
  attempt_count integer not null, last_error text null, updated_at_ms integer not null);
CREATE TABLE IF NOT EXISTS sync_commits (
  commit_id text primary key, parent_commit_ids_json text not null, commit_kind text not null,
  direction text not null, status text not null, created_at_ms integer not null,
  applied_at_ms integer null, error text null);
CREATE TABLE IF NOT EXISTS sync_commit_trees (
  commit_id text primary key, tree_id text not null, tree_json text not null, source text not null,
  created_at_ms integer not null);
CREATE TABLE IF NOT EXISTS sync_tree_entries (
  commit_id text not null, content_commit_id text null, file_id text not null,
  normalized_path text not null, plaintext_hash text null, content_object_id text null,
  pack_entry_id text null, kind text not null, primary key (commit_id, file_id));
CREATE INDEX IF NOT EXISTS idx_sync_tree_entries_path ON sync_tree_entries (normalized_path);
CREATE TABLE IF NOT EXISTS sync_conflicts (
  conflict_id text primary key, path text not null, conflict_path text not null,
  base_commit_id text null, local_commit_id text null, remote_commit_id text null,
  status text not null, created_at_ms integer not null);
CREATE TABLE IF NOT EXISTS sync_tree_changes (
  commit_id text primary key, base_commit_id text not null, tree_id text not null, source text not null,
  created_at_ms integer not null, depth integer not null);
CREATE INDEX IF NOT EXISTS idx_sync_tree_changes_base ON sync_tree_changes (base_commit_id);
CREATE TABLE IF NOT EXISTS sync_tree_change_entries (
  commit_id text not null, file_id text not null, removed integer not null, content_commit_id text null,
  normalized_path text not null, plaintext_hash text null, content_object_id text null,
  pack_entry_id text null, kind text not null, primary key (commit_id, file_id));
)sql";

constexpr const char* kReset =
    "DROP TABLE IF EXISTS sync_tree_change_entries;"
    "DROP TABLE IF EXISTS sync_tree_changes;"
    "DROP TABLE IF EXISTS sync_conflicts;"
    "DROP TABLE IF EXISTS sync_tree_entries;"
    "DROP TABLE IF EXISTS sync_commit_trees;"
    "DROP TABLE IF EXISTS sync_commits;"
    "DROP TABLE IF EXISTS sync_transfers;"
    "DROP TABLE IF EXISTS sync_checkpoint_objects;"
    "DROP TABLE IF EXISTS sync_checkpoints;"
    "DROP TABLE IF EXISTS sync_packs;"
    "DROP TABLE IF EXISTS sync_objects;"
    "DROP TABLE IF EXISTS sync_files;"
    "DROP TABLE IF EXISTS sync_vaults;"
    "DROP TABLE IF EXISTS sync_metadata;";

// 256 MiB of log, in pages of the file's size: a checkpoint push of a large vault (about 90 MiB
// of log per GiB of notes) never checkpoints in the middle.
constexpr int64_t kAutoCheckpointBytes = int64_t{256} << 20;
// A log larger than this once a run is done is truncated (checkpoint_sync_db), waiting this long
// for readers; then the connection's busy time-out of the settings is put back. Free pages past
// as much and past half the file are given back. A run of a few changes writes well under it.
constexpr int64_t kKeptLogBytes = int64_t{1} << 20;
constexpr int kTruncateWaitMs = 250;
constexpr int kBusyTimeoutMs = 5000;

SyncError storage(std::string_view message, sqlite3* db) {
  return SyncError::storage(fmt::format(fmt::runtime(std::string(message)), sqlite3_errmsg(db)));
}

SyncResult<void> exec(sqlite3* db, const char* sql, std::string_view message) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return std::unexpected(SyncError::storage(fmt::format(fmt::runtime(std::string(message)), text)));
  }
  return {};
}

// A prepared statement with positional binding and column reading.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* raw() const { return s_; }

  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, std::string_view(*v));
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // Binds without a copy: the text must stay alive until the next reset.
  Stmt& bind_static(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bind_static(int i, const std::optional<std::string>& v) {
    if (v) return bind_static(i, std::string_view(*v));
    sqlite3_bind_null(s_, i);
    return *this;
  }
  Stmt& bind_static(int i, const std::optional<std::string_view>& v) {
    if (v) return bind_static(i, *v);
    sqlite3_bind_null(s_, i);
    return *this;
  }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::optional<int64_t>& v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  std::string text(int c) const {
    auto* p = sqlite3_column_text(s_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, c)) : std::string();
  }
  std::optional<std::string> opt_text(int c) const {
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
    return text(c);
  }
  int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  std::optional<int64_t> opt_i64(int c) const {
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
    return i64(c);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// Runs a statement that returns no rows.
SyncResult<void> run(Stmt& s, sqlite3* db, std::string_view message) {
  if (!s.ok()) return std::unexpected(storage(message, db));
  int rc = s.step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(storage(message, db));
  return {};
}

// Rolls back unless released.
// One write transaction; within a transaction the caller holds (SyncWriteTxn), a savepoint of it,
// so that the writes that make one record become all of it or none.
class Txn {
 public:
  explicit Txn(sqlite3* db) : db_(db) {}
  ~Txn() {
    if (!open_) return;
    if (inner_) {
      sqlite3_exec(db_, "ROLLBACK TO tavo_write; RELEASE tavo_write", nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  // Immediate: a deferred transaction that read before another connection's write commits can
  // no longer take the write lock and fails at once instead of waiting out the busy time-out.
  SyncResult<void> begin(std::string_view message) {
    inner_ = sqlite3_get_autocommit(db_) == 0;
    auto r = exec(db_, inner_ ? "SAVEPOINT tavo_write" : "BEGIN IMMEDIATE", message);
    if (r) open_ = true;
    return r;
  }
  SyncResult<void> commit(std::string_view message) {
    auto r = exec(db_, inner_ ? "RELEASE tavo_write" : "COMMIT", message);
    if (r) open_ = false;
    return r;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
  bool inner_ = false;
};

constexpr const char* kFileColumns =
    "file_id, path, normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, last_synced_commit_id, dirty, "
    "deleted";

SyncFileRecord read_file_row(const Stmt& s) {
  return {s.text(0), s.text(1), s.text(2), s.text(3), s.opt_text(4), s.opt_i64(5), s.opt_i64(6), s.opt_text(7),
          s.i64(8) != 0, s.i64(9) != 0};
}

SyncResult<void> ensure_content_commit_column(sqlite3* db) {
  Stmt s(db, "PRAGMA table_info(sync_tree_entries)");
  if (!s.ok()) return std::unexpected(storage("failed to inspect sync tree entry schema: {}", db));
  bool found = false;
  for (;;) {
    int rc = s.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query sync tree entry schema: {}", db));
    if (s.text(1) == "content_commit_id") found = true;
  }
  if (found) return {};
  return exec(db,
              "ALTER TABLE sync_tree_entries ADD COLUMN content_commit_id text null;"
              "DELETE FROM sync_tree_entries;"
              "DELETE FROM sync_commit_trees;"
              "DELETE FROM sync_tree_change_entries;"
              "DELETE FROM sync_tree_changes;",
              "failed to migrate sync tree entry content commit ids: {}");
}

// The stat columns of sync_files, added to a database that lacks them (its rows then have none, so
// the next scan reads every file). A statement that changes a row's content, or marks it deleted,
// without recording a new stat, drops the old one: a stat only ever vouches for the hash it was
// recorded with, also when an older build writes the row.
SyncResult<void> ensure_file_stat_columns(sqlite3* db) {
  Stmt s(db, "PRAGMA table_info(sync_files)");
  if (!s.ok()) return std::unexpected(storage("failed to inspect sync file schema: {}", db));
  std::unordered_set<std::string> columns;
  for (;;) {
    int rc = s.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query sync file schema: {}", db));
    columns.insert(s.text(1));
  }
  for (const char* column : {"inode", "mtime_ns", "ctime_ns"}) {
    if (columns.contains(column)) continue;
    const std::string sql = fmt::format("ALTER TABLE sync_files ADD COLUMN {} integer null;", column);
    if (auto r = exec(db, sql.c_str(), "failed to migrate sync file stat columns: {}"); !r) return r;
  }
  // The trigger drops a stat from a row that row_change would call changed; one made by an
  // earlier build with another condition is made again.
  static const std::string trigger = fmt::format(
      "CREATE TRIGGER sync_files_stat_outdated AFTER UPDATE ON sync_files "
      "WHEN {} AND NEW.inode IS OLD.inode AND NEW.mtime_ns IS OLD.mtime_ns AND NEW.ctime_ns IS OLD.ctime_ns "
      "AND NEW.inode IS NOT NULL "
      "BEGIN UPDATE sync_files SET inode = NULL, mtime_ns = NULL, ctime_ns = NULL WHERE file_id = NEW.file_id; END",
      row_changed_sql("OLD", "NEW"));
  Stmt existing(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'sync_files_stat_outdated'");
  if (!existing.ok()) return std::unexpected(storage("failed to inspect sync file schema: {}", db));
  const int rc = existing.step();
  if (rc == SQLITE_ROW && existing.text(0) == trigger) return {};
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(storage("failed to query sync file schema: {}", db));
  existing.reset();
  const std::string batch = "DROP TRIGGER IF EXISTS sync_files_stat_outdated;" + trigger + ";";
  return exec(db, batch.c_str(), "failed to migrate sync file stat columns: {}");
}

// The service's sequence number of each commit, added to a database that lacks it (its commits
// then have none, and the next listing starts from the beginning once and records them).
SyncResult<void> ensure_commit_server_seq_column(sqlite3* db) {
  Stmt s(db, "PRAGMA table_info(sync_commits)");
  if (!s.ok()) return std::unexpected(storage("failed to inspect sync commit schema: {}", db));
  for (;;) {
    int rc = s.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query sync commit schema: {}", db));
    if (s.text(1) == "server_seq") return {};
  }
  return exec(db, "ALTER TABLE sync_commits ADD COLUMN server_seq integer null;",
              "failed to migrate sync commit sequence numbers: {}");
}

SyncResult<void> write_version(sqlite3* db) {
  Stmt s(db,
         "INSERT INTO sync_metadata (key, value) VALUES (?1, ?2) "
         "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (s.ok()) s.bind(1, std::string_view("schema_version")).bind(2, kSyncSchemaVersion);
  return run(s, db, "failed to persist schema version: {}");
}

SyncResult<void> init_schema(sqlite3* db) {
  if (auto r = exec(db, kSchema, "failed to initialize sync DB: {}"); !r) return r;
  if (auto r = ensure_content_commit_column(db); !r) return r;
  if (auto r = ensure_file_stat_columns(db); !r) return r;
  if (auto r = ensure_commit_server_seq_column(db); !r) return r;
  std::optional<std::string> version;
  {
    Stmt s(db, "SELECT value FROM sync_metadata WHERE key = ?1");
    if (!s.ok()) return std::unexpected(storage("failed to read sync metadata: {}", db));
    s.bind(1, std::string_view("schema_version"));
    int rc = s.step();
    if (rc == SQLITE_ROW) version = s.text(0);
    else if (rc != SQLITE_DONE) return std::unexpected(storage("failed to read sync metadata: {}", db));
  }
  if (version == kSyncSchemaVersion) return {};
  if (version) {
    if (auto r = exec(db, kReset, "failed to reset sync DB schema: {}"); !r) return r;
    if (auto r = exec(db, kSchema, "failed to recreate sync DB schema: {}"); !r) return r;
    if (auto r = ensure_content_commit_column(db); !r) return r;
    if (auto r = ensure_file_stat_columns(db); !r) return r;
    if (auto r = ensure_commit_server_seq_column(db); !r) return r;
  }
  return write_version(db);
}

bool valid_vault_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

SyncResult<fs::path> sync_db_path(const fs::path& home, std::string_view vault_id) {
  if (!valid_vault_id(vault_id)) return std::unexpected(SyncError::invalid_argument("invalid vault_id"));
  return variant::data_root(home) / "sync" / (std::string(vault_id) + ".sqlite");
}

// Changed rows beyond this many are not read one by one: the whole table is listed again.
constexpr size_t kMaxRowsReadAgain = 512;

SyncResult<SyncDb> open_sync_db(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(SyncError::from_io(ec));
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  SyncDb db(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(SyncError::storage(text));
  }
  if (auto r = exec(raw, kSettings, "failed to configure sync DB: {}"); !r) return std::unexpected(r.error());
  // A commit checkpoints the log only once it is large: one pulled or published tree of a big
  // vault stays in the log until the run's connection checkpoints it after the run has answered.
  int64_t page_bytes = 4096;
  {
    Stmt s(raw, "PRAGMA page_size");
    if (s.ok() && s.step() == SQLITE_ROW && s.i64(0) > 0) page_bytes = s.i64(0);
  }
  sqlite3_wal_autocheckpoint(raw, static_cast<int>(kAutoCheckpointBytes / page_bytes));
  if (auto r = init_schema(raw); !r) return std::unexpected(r.error());
  auto& memo = SyncDbMemoAccess::memo(db) = std::make_unique<SyncDb::Memo>();
  memo->scan_marker = scan_start_marker(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    memo->device = st.st_dev;
    memo->inode = st.st_ino;
  }
  // Every change of a file row through this connection is counted (an update, an insert, a
  // delete; no statement here deletes all rows at once, which the hook would not see).
  sqlite3_update_hook(
      raw,
      [](void* data, int, const char* database, const char* table, sqlite3_int64 rowid) {
        if (std::strcmp(table, "sync_files") != 0 || std::strcmp(database, "main") != 0) return;
        auto* memo = static_cast<SyncDb::Memo*>(data);
        ++memo->file_changes;
        if (memo->too_many_changed) return;
        if (memo->changed_rows.size() >= kMaxRowsReadAgain) {
          memo->too_many_changed = true;
          std::vector<int64_t>().swap(memo->changed_rows);
          return;
        }
        try {
          memo->changed_rows.push_back(rowid);
        } catch (const std::bad_alloc&) {
          memo->too_many_changed = true;
        }
      },
      memo.get());
  return db;
}

namespace {

constexpr size_t kKeptConnections = 2;

struct KeptDb {
  fs::path path;
  SyncDb db;
};

struct KeptDbs {
  std::mutex mu;
  std::vector<KeptDb> kept;
};

KeptDbs& kept_dbs() {
  // Never destroyed: a run's thread may still hand its connection back while the process exits.
  static KeptDbs* kept = new KeptDbs;
  return *kept;
}

// The connection kept for `path`, taken out of `k` (its lock held); none when none is kept.
std::optional<SyncDb> take_kept(KeptDbs& k, const fs::path& path) {
  auto it = std::find_if(k.kept.begin(), k.kept.end(), [&](const KeptDb& e) { return e.path == path; });
  if (it == k.kept.end()) return std::nullopt;
  std::optional<SyncDb> out(std::move(it->db));
  k.kept.erase(it);
  return out;
}

}  // namespace

SyncRunLock& SyncRunLock::operator=(SyncRunLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

SyncRunLock::~SyncRunLock() { release(); }

void SyncRunLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

SyncResult<SyncRunLock> lock_sync_run(const fs::path& db_path, std::chrono::milliseconds wait) {
  std::error_code ec;
  if (db_path.has_parent_path()) {
    fs::create_directories(db_path.parent_path(), ec);
    if (ec) return std::unexpected(SyncError::from_io(ec));
  }
  fs::path path = db_path;
  path.replace_extension(".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(
        SyncError::storage(fmt::format("failed to open sync lock {}: {}", path.native(), std::strerror(errno))));
  SyncRunLock lock(fd);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(
          SyncError::storage(fmt::format("failed to lock {}: {}", path.native(), std::strerror(errno))));
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(SyncError::invalid_argument(std::string(kSyncRunningElsewhere)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

fs::path scan_start_marker(const fs::path& db_path) {
  fs::path path = db_path;
  path.replace_extension(".scan-start");
  return path;
}

fs::path scan_start_marker(SyncDb& db) {
  // Read from what the connection noted when it opened: a thread may be working on it meanwhile.
  if (const auto& memo = SyncDbMemoAccess::memo(db)) return memo->scan_marker;
  const char* file = db.handle() ? sqlite3_db_filename(db.handle(), "main") : nullptr;
  if (!file || !*file) return {};
  return scan_start_marker(fs::path(file));
}

SyncResult<SyncDb> take_kept_sync_db(const fs::path& path) {
  if (!kept_on(KeptPiece::Connections)) return open_sync_db(path);
  std::optional<SyncDb> found;
  {
    auto& k = kept_dbs();
    std::lock_guard lock(k.mu);
    found = take_kept(k, path);
  }
  if (found && SyncDbMemoAccess::memo(*found)) {
    // Only while the file there is still the one it has open (not removed, nor put in its place).
    const auto& memo = *SyncDbMemoAccess::memo(*found);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == memo.device && st.st_ino == memo.inode) return std::move(*found);
  }
  found.reset();  // closed outside the lock
  return open_sync_db(path);
}

void keep_sync_db(const fs::path& path, SyncDb db) {
  if (!db.handle() || !SyncDbMemoAccess::memo(db)) return;
  // The next user would find itself inside it, and the memo trusts rows it may yet roll back.
  assert(sqlite3_get_autocommit(db.handle()) && "a connection is kept with a transaction open");
  if (!kept_on(KeptPiece::Connections)) return;
  std::optional<SyncDb> closing;  // closed once the lock is let go (declared before it)
  auto& k = kept_dbs();
  std::lock_guard lock(k.mu);
  // Another one kept meanwhile gives way to this newer one.
  closing = take_kept(k, path);
  if (!closing && k.kept.size() >= kKeptConnections) {
    closing.emplace(std::move(k.kept.front().db));
    k.kept.erase(k.kept.begin());
  }
  k.kept.push_back({path, std::move(db)});
}

void checkpoint_sync_db(SyncDb& db) {
  sqlite3* h = db.handle();
  if (!h) return;
  (void)sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Pages a run freed (the trees it pruned) beyond half the file are given back: the file would
  // otherwise keep the largest size one run reached.
  auto pragma = [&](const char* sql) -> int64_t {
    Stmt s(h, sql);
    return s.ok() && s.step() == SQLITE_ROW ? s.i64(0) : 0;
  };
  const int64_t page = pragma("PRAGMA page_size");
  const int64_t free_pages = pragma("PRAGMA freelist_count");
  if (free_pages * page > kKeptLogBytes && 2 * free_pages > pragma("PRAGMA page_count")) {
    sqlite3_busy_timeout(h, kTruncateWaitMs);
    if (sqlite3_exec(h, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK)
      if (auto& memo = SyncDbMemoAccess::memo(db)) {
        // The file rows may have other rowids now: listed whole next time.
        memo->known.reset();
        memo->changed_rows.clear();
        memo->too_many_changed = false;
      }
    sqlite3_busy_timeout(h, kBusyTimeoutMs);
  }
  // A log that a run grew past a few pages' worth keeps its size once copied back (SQLite reuses
  // it from its start): it is truncated, when no reader holds it back for long.
  const char* file = sqlite3_db_filename(h, "main");
  struct stat st {};
  if (!file || !*file || ::stat((std::string(file) + "-wal").c_str(), &st) != 0 || st.st_size <= kKeptLogBytes) return;
  sqlite3_busy_timeout(h, kTruncateWaitMs);
  (void)sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
}

std::string file_id_for_normalized_path(std::string_view normalized_path) {
  return "file_" + blake3_hex(normalized_path).substr(0, 32);
}

namespace {
// One scanned file's row: inserted, or updated in place (staying dirty once dirty); ?9 = 1 marks
// it changed.
constexpr const char* kScanUpsert =
    "INSERT INTO sync_files (file_id, path, normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, "
    "dirty, deleted, inode, mtime_ns, ctime_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?10, ?11, ?12) "
    "ON CONFLICT(normalized_path) DO UPDATE SET path = excluded.path, kind = excluded.kind, "
    "plaintext_hash = excluded.plaintext_hash, size_bytes = excluded.size_bytes, "
    "mtime_ms = excluded.mtime_ms, "
    "dirty = CASE WHEN sync_files.dirty = 1 OR ?9 = 1 THEN 1 ELSE 0 END, deleted = 0, "
    "inode = excluded.inode, mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns";

// kScanUpsert for a file known to have no row (?9 is not used).
constexpr const char* kScanInsert =
    "INSERT INTO sync_files (file_id, path, normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, "
    "dirty, deleted, inode, mtime_ns, ctime_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?10, ?11, ?12)";

constexpr const char* kMarkDeleted =
    "UPDATE sync_files SET deleted = 1, dirty = 1, mtime_ms = ?2, inode = NULL, mtime_ns = NULL, ctime_ns = NULL "
    "WHERE file_id = ?1";

// Binds ?10 to ?12 of kScanUpsert.
template <class S>
void bind_stat(S& s, const std::optional<SyncFileStat>& stat) {
  s.bind(10, stat ? std::optional<int64_t>(stat->inode) : std::nullopt)
      .bind(11, stat ? std::optional<int64_t>(stat->mtime_ns) : std::nullopt)
      .bind(12, stat ? std::optional<int64_t>(stat->ctime_ns) : std::nullopt);
}

// The recorded stat of a row read with the stat columns at `first`, `first` + 1, `first` + 2.
template <class S>
std::optional<SyncFileStat> read_stat(const S& s, int first) {
  auto inode = s.opt_i64(first), mtime = s.opt_i64(first + 1), ctime = s.opt_i64(first + 2);
  if (!inode || !mtime || !ctime) return std::nullopt;
  return SyncFileStat{*inode, *mtime, *ctime};
}
}  // namespace

FileRowFields fields_of(const KnownFile& k) {
  return {k.path, "markdown", k.plaintext_hash, k.size_bytes, k.mtime_ms, k.stat, false};
}

FileRowFields fields_of(const SyncFileInputView& in) {
  return {in.path, in.kind, in.plaintext_hash, in.size_bytes, in.mtime_ms, in.stat, false};
}

const KnownFile* KnownFiles::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(path) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return nullptr;
    if (rows_[slot - 1].path == path) return &rows_[slot - 1];
  }
}

// The columns of a file row as KnownFiles reads it.
constexpr const char* kKnownColumns =
    "SELECT rowid, path, normalized_path, plaintext_hash, size_bytes, mtime_ms, inode, mtime_ns, ctime_ns, dirty, "
    "deleted = 0 AND kind = 'markdown' AND plaintext_hash IS NOT NULL AND size_bytes IS NOT NULL AND "
    "mtime_ms IS NOT NULL, deleted FROM sync_files";

// Puts a KnownFiles together row by row, in rowid order.
class KnownFilesBuilder {
 public:
  // A row as kKnownColumns reads it.
  template <class S>
  void add_row(const S& s) {
    const int64_t rowid = s.i64(0);
    const bool dirty = s.i64(9) != 0;
    out_.marks_.push_back({rowid, s.i64(11) == 0, dirty});
    if (s.i64(10) == 0) return;
    At a{out_.text_.size(), 0, 0, 0};
    a.path = append(s.raw(), 1);
    a.normalized = append(s.raw(), 2);
    a.hash = append(s.raw(), 3);
    at_.push_back(a);
    out_.rows_.push_back(KnownFile{{}, {}, {}, s.i64(4), s.i64(5), read_stat(s, 6), dirty});
    out_.row_ids_.push_back(rowid);
  }
  void add_mark(const KnownFiles::Mark& m) { out_.marks_.push_back(m); }
  // Row `i` of `from`, as it was listed there.
  void add_kept(const KnownFiles& from, size_t i) {
    const KnownFile& k = from.rows_[i];
    At a{out_.text_.size(), static_cast<uint32_t>(k.path.size()), static_cast<uint32_t>(k.normalized_path.size()),
         static_cast<uint32_t>(k.plaintext_hash.size())};
    out_.text_.insert(out_.text_.end(), k.path.begin(), k.path.end());
    out_.text_.insert(out_.text_.end(), k.normalized_path.begin(), k.normalized_path.end());
    out_.text_.insert(out_.text_.end(), k.plaintext_hash.begin(), k.plaintext_hash.end());
    at_.push_back(a);
    out_.rows_.push_back(KnownFile{{}, {}, {}, k.size_bytes, k.mtime_ms, k.stat, k.dirty});
    out_.row_ids_.push_back(from.row_ids_[i]);
  }
  void reserve(size_t rows, size_t text) {
    out_.marks_.reserve(rows);
    out_.rows_.reserve(rows);
    out_.row_ids_.reserve(rows);
    at_.reserve(rows);
    out_.text_.reserve(text);
  }

  KnownFiles finish() && {
    // The texts are viewed once they have stopped moving.
    const char* text = out_.text_.data();
    for (size_t i = 0; i < at_.size(); ++i) {
      const At& a = at_[i];
      KnownFile& k = out_.rows_[i];
      k.path = std::string_view(text + a.offset, a.path);
      k.normalized_path = std::string_view(text + a.offset + a.path, a.normalized);
      k.plaintext_hash = std::string_view(text + a.offset + a.path + a.normalized, a.hash);
    }
    for (const auto& m : out_.marks_) {
      out_.live_rows_ += m.live ? 1 : 0;
      out_.dirty_rows_ += m.dirty ? 1 : 0;
    }
    size_t slots = 16;
    while (slots < out_.rows_.size() * 2) slots *= 2;
    out_.slots_.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t r = 0; r < out_.rows_.size(); ++r) {
      size_t i = std::hash<std::string_view>{}(out_.rows_[r].path) & mask;
      while (out_.slots_[i] != 0 && out_.rows_[out_.slots_[i] - 1].path != out_.rows_[r].path) i = (i + 1) & mask;
      out_.slots_[i] = static_cast<uint32_t>(r + 1);
    }
    return std::move(out_);
  }

  static const std::vector<KnownFiles::Mark>& marks(const KnownFiles& k) { return k.marks_; }
  static const std::vector<int64_t>& row_ids(const KnownFiles& k) { return k.row_ids_; }
  static size_t text_size(const KnownFiles& k) { return k.text_.size(); }

 private:
  struct At {
    size_t offset;
    uint32_t path, normalized, hash;
  };
  uint32_t append(sqlite3_stmt* stmt, int c) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
    const size_t n = p ? static_cast<size_t>(sqlite3_column_bytes(stmt, c)) : 0;
    out_.text_.insert(out_.text_.end(), p, p + n);
    return static_cast<uint32_t>(n);
  }
  KnownFiles out_;
  std::vector<At> at_;
};

SyncResult<KnownFiles> list_known_files(SyncDb& conn) {
  sqlite3* db = conn.handle();
  KnownFilesBuilder out;
  // One pass over the table gives the counts and the rows.
  Stmt s(db, kKnownColumns);
  if (!s.ok()) return std::unexpected(storage("failed to prepare sync file list: {}", db));
  for (;;) {
    int rc = s.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query sync files: {}", db));
    out.add_row(s);
  }
  return std::move(out).finish();
}

namespace {

SyncResult<int64_t> data_version(sqlite3* db) {
  Stmt s(db, "PRAGMA data_version");
  if (!s.ok() || s.step() != SQLITE_ROW) return std::unexpected(storage("failed to read sync DB version: {}", db));
  return s.i64(0);
}

// `known` with the rows `changed` (rowids, sorted, each once) read again: what list_known_files
// gives when no other row changed since `known` was listed.
SyncResult<KnownFiles> known_with_rows_read_again(SyncDb& conn, const KnownFiles& known,
                                                   std::span<const int64_t> changed) {
  sqlite3* db = conn.handle();
  static const std::string by_rowid = std::string(kKnownColumns) + " WHERE rowid = ?1";
  Stmt s(db, by_rowid.c_str());
  if (!s.ok()) return std::unexpected(storage("failed to prepare sync file list: {}", db));
  const auto& marks = KnownFilesBuilder::marks(known);
  const auto& ids = KnownFilesBuilder::row_ids(known);
  KnownFilesBuilder out;
  out.reserve(marks.size() + changed.size(), KnownFilesBuilder::text_size(known) + 256 * changed.size());
  // The marks and the rows are both merged in rowid order: those kept, and each changed row as
  // it is now (none when it is gone).
  size_t m = 0, r = 0;
  auto keep_before = [&](int64_t rowid) {
    for (; m < marks.size() && marks[m].rowid < rowid; ++m) out.add_mark(marks[m]);
    for (; r < ids.size() && ids[r] < rowid; ++r) out.add_kept(known, r);
    if (m < marks.size() && marks[m].rowid == rowid) ++m;
    if (r < ids.size() && ids[r] == rowid) ++r;
  };
  for (const int64_t rowid : changed) {
    keep_before(rowid);
    s.reset();
    s.bind(1, rowid);
    const int rc = s.step();
    if (rc == SQLITE_ROW) out.add_row(s);
    else if (rc != SQLITE_DONE) return std::unexpected(storage("failed to query sync files: {}", db));
  }
  keep_before(std::numeric_limits<int64_t>::max());
  return std::move(out).finish();
}

}  // namespace

#ifndef NDEBUG
// Debug builds: whether the table still holds as many rows, up to the same last rowid, as `known`
// was listed with. The update hook does not see a statement that deletes every row at once, nor a
// VACUUM that gives rows new rowids: a memo kept across one of those fails here.
// Another connection's commit since `version` was read makes it a question for the next call.
static bool memo_matches_table(SyncDb& conn, const KnownFiles& known, int64_t version) {
  const auto& marks = KnownFilesBuilder::marks(known);
  int64_t rows = 0, last = 0;
  {
    Stmt s(conn.handle(), "SELECT count(*), COALESCE(max(rowid), 0) FROM sync_files");
    if (!s.ok() || s.step() != SQLITE_ROW) return true;  // not to be told here
    rows = s.i64(0);
    last = s.i64(1);
  }
  auto now = data_version(conn.handle());
  if (!now || *now != version) return true;
  return rows == static_cast<int64_t>(marks.size()) && last == (marks.empty() ? 0 : marks.back().rowid);
}
#endif

// Whether the rows `memo` keeps are the database's, `version` being its data_version now.
static bool kept_rows_current(const SyncDb::Memo& memo, int64_t version) {
  return memo.known && memo.known_data_version == version && memo.known_file_changes == memo.file_changes;
}

SyncResult<std::shared_ptr<const KnownFiles>> known_files(SyncDb& conn) {
  SyncDb::Memo* memo = SyncDbMemoAccess::memo(conn).get();
  // Within a transaction the rows seen may yet be rolled back: listed, never kept.
  if (!memo || !sqlite3_get_autocommit(conn.handle()) || !kept_on(KeptPiece::RowMemo)) {
    TAVO_TRY(auto listed, list_known_files(conn));
    return std::make_shared<const KnownFiles>(std::move(listed));
  }
  // The version moves with every commit of another connection; the count with every change of
  // a file row through this one.
  TAVO_TRY(const int64_t before, data_version(conn.handle()));
  const std::uint64_t changes = memo->file_changes;
  if (kept_rows_current(*memo, before)) {
    assert(memo_matches_table(conn, *memo->known, before) && "file rows changed without the update hook seeing it");
    return memo->known;
  }
  std::optional<KnownFiles> listed;
  if (memo->known && memo->known_data_version == before && !memo->too_many_changed) {
    // Only this connection changed rows since: those are read again.
    std::vector<int64_t> rows = memo->changed_rows;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    TAVO_TRY(auto again, known_with_rows_read_again(conn, *memo->known, rows));
    listed.emplace(std::move(again));
  } else {
    TAVO_TRY(auto all, list_known_files(conn));
    listed.emplace(std::move(all));
  }
  memo->known.reset();
  memo->changed_rows.clear();
  memo->too_many_changed = false;
  auto known = std::make_shared<const KnownFiles>(std::move(*listed));
  TAVO_TRY(const int64_t after, data_version(conn.handle()));
  // Kept only when nothing was committed while the rows were read.
  if (after == before && memo->file_changes == changes) {
    memo->known = known;
    memo->known_data_version = after;
    memo->known_file_changes = changes;
  } else {
    memo->too_many_changed = true;  // listed whole next time
  }
  return known;
}

namespace {

// Whether `known` holds the file rows as they are now: it is what known_files last kept, and no
// connection has changed a file row since. Within a transaction, as of its start.
bool known_is_current(SyncDb& conn, const KnownFiles* known) {
  const SyncDb::Memo* memo = SyncDbMemoAccess::memo(conn).get();
  if (!memo || !known || memo->known.get() != known) return false;
  auto version = data_version(conn.handle());
  return version && kept_rows_current(*memo, *version);
}

}  // namespace

namespace {
std::vector<SyncFileInputView> input_views(std::span<const SyncFileInput> files) {
  std::vector<SyncFileInputView> views;
  views.reserve(files.size());
  for (const auto& f : files)
    views.push_back({f.path, f.normalized_path, f.kind,
                     f.plaintext_hash ? std::optional<std::string_view>(*f.plaintext_hash) : std::nullopt,
                     f.size_bytes, f.mtime_ms, f.stat});
  return views;
}
}  // namespace

SyncResult<void> record_scan_rows(SyncDb& conn, std::span<const SyncFileInput> files, int64_t scan_time_ms) {
  return record_scan_rows(conn, input_views(files), scan_time_ms);
}

namespace {

// The one writer of a scan's rows. With `dirty`, also the rows the scan leaves live and dirty (with
// `every_row`, the row of every input), in input order, and the rows it marks deleted, by
// normalized path. With `kept_rows`, that many live rows of `known` are kept as recorded and are
// not among `files`; when that cannot be told without every file, `undecided` is set and nothing
// is written.
SyncResult<void> write_scan_rows(SyncDb& conn, std::span<const SyncFileInputView> files, int64_t scan_time_ms,
                                 ScanApplyResult* dirty, const KnownFiles* known = nullptr, size_t kept_rows = 0,
                                 bool* undecided = nullptr, bool every_row = false) {
  sqlite3* db = conn.handle();
  Txn txn(db);
  if (auto r = txn.begin("failed to start scan transaction: {}"); !r) return r;
  // Inputs in normalized path order (a scan's) hold no two alike; the index by path is made only
  // when the whole table is read, or to find the first duplicate of inputs in another order.
  std::unordered_map<std::string_view, size_t> at;
  bool in_order = true;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& in = files[i];
    if (blank(in.path) || blank(in.normalized_path))
      return std::unexpected(SyncError::invalid_argument("sync file path is required"));
    if (blank(in.kind)) return std::unexpected(SyncError::invalid_argument("sync file kind is required"));
    if (in_order && i > 0 && !(files[i - 1].normalized_path < in.normalized_path)) {
      in_order = false;
      at.reserve(files.size());
      for (size_t k = 0; k < i; ++k) at.emplace(files[k].normalized_path, k);
    }
    if (!in_order && !at.emplace(in.normalized_path, i).second)
      return std::unexpected(
          SyncError::invalid_argument(fmt::format("duplicate normalized sync path: {}", in.normalized_path)));
  }

  // What each input does to its row, decided while the rows stream by; only rows to write are copied.
  enum Action : char { kInsert, kChange, kTouch, kKeep };
  std::vector<Action> action(files.size(), kInsert);
  std::vector<std::string> file_ids(files.size());
  std::vector<std::pair<std::string, std::string>> gone;  // normalized path, file id
  std::vector<std::pair<size_t, SyncFileRecord>> kept_dirty;  // input index, row
  constexpr const char* kRowColumns =
      "SELECT file_id, path, normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, deleted, inode, "
      "mtime_ns, ctime_ns, dirty, last_synced_commit_id FROM sync_files";
  // Input `i`'s action on its row as `s` (kRowColumns) holds it.
  auto decide = [&](const Stmt& s, size_t i) {
    auto view = [&](int c) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), c));
      return std::string_view(p ? p : "", p ? static_cast<size_t>(sqlite3_column_bytes(s.raw(), c)) : 0);
    };
    auto null = [&](int c) { return sqlite3_column_type(s.raw(), c) == SQLITE_NULL; };
    const FileRowFields row{view(1),         view(3), null(4) ? std::nullopt : std::optional(view(4)),
                            s.opt_i64(5),    s.opt_i64(6), read_stat(s, 8), s.i64(7) != 0};
    const RowChange change = row_change(row, fields_of(files[i]));
    action[i] = change == RowChange::Changed ? kChange : change == RowChange::Same ? kKeep : kTouch;
    if (action[i] != kKeep) file_ids[i] = std::string(view(0));
    else if (dirty && (every_row || s.i64(11) != 0))
      kept_dirty.emplace_back(i, SyncFileRecord{std::string(view(0)), std::string(view(1)), std::string(view(2)),
                                                std::string(view(3)), s.opt_text(4), s.opt_i64(5), s.opt_i64(6),
                                                s.opt_text(12), s.i64(11) != 0, false});
  };
  // With the rows as `known` holds them (nothing changed them since it was listed) and none dirty,
  // an input that matches its row in every field keeps it unread, and only the others' rows are
  // read; when not every live row is then matched (some are gone), or many rows differ, the whole
  // table is read below.
  bool decided = false;
  if (!every_row && known && known->dirty_rows() == 0 && known_is_current(conn, known)) {
    static const std::string by_path = std::string(kRowColumns) + " WHERE normalized_path = ?1";
    Stmt one(db, by_path.c_str());
    if (!one.ok()) return std::unexpected(storage("failed to prepare sync file list: {}", db));
    int64_t matched = static_cast<int64_t>(kept_rows);
    size_t looked_up = 0;
    bool whole = false;  // more rows differ than are worth reading one by one
    for (size_t i = 0; i < files.size() && !whole; ++i) {
      const auto& in = files[i];
      const KnownFile* k = known->find(in.path);
      if (k && k->normalized_path == in.normalized_path && row_change(fields_of(*k), fields_of(in)) == RowChange::Same) {
        action[i] = kKeep;
        ++matched;
        continue;
      }
      if (++looked_up > kMaxRowsReadAgain) {
        whole = true;
        break;
      }
      one.reset();
      one.bind(1, in.normalized_path);
      const int rc = one.step();
      if (rc == SQLITE_DONE) continue;  // no row: inserted
      if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query sync files: {}", db));
      matched += one.i64(7) == 0 ? 1 : 0;
      decide(one, i);
    }
    decided = !whole && matched == known->live_rows();
    if (!decided) {
      std::fill(action.begin(), action.end(), kInsert);
      std::fill(file_ids.begin(), file_ids.end(), std::string());
      kept_dirty.clear();
    }
  }
  if (!decided && kept_rows > 0) {
    *undecided = true;
    return {};
  }
  if (!decided) {
    if (in_order) {
      at.reserve(files.size());
      for (size_t i = 0; i < files.size(); ++i) at.emplace(files[i].normalized_path, i);
    }
    Stmt s(db, kRowColumns);
    if (!s.ok()) return std::unexpected(storage("failed to prepare sync file list: {}", db));
    for (;;) {
      int rc = s.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query sync files: {}", db));
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), 2));
      const std::string_view normalized(p ? p : "", p ? static_cast<size_t>(sqlite3_column_bytes(s.raw(), 2)) : 0);
      auto it = at.find(normalized);
      if (it == at.end()) {
        if (s.i64(7) == 0) gone.emplace_back(std::string(normalized), s.text(0));
        continue;
      }
      decide(s, it->second);
    }
  }

  // A file without a row (none has its path: all were read above, in this transaction) is
  // inserted without the upsert's conflict clause, which costs every row a probe of its own.
  static const std::string upsert_returning =
      std::string(kScanUpsert) + fmt::format(" RETURNING {}", kFileColumns);
  static const std::string insert_returning =
      std::string(kScanInsert) + fmt::format(" RETURNING {}", kFileColumns);
  Stmt upsert(db, dirty ? upsert_returning.c_str() : kScanUpsert);
  Stmt insert(db, dirty ? insert_returning.c_str() : kScanInsert);
  for (size_t i = 0; i < files.size(); ++i) {
    if (action[i] == kKeep) continue;
    const auto& in = files[i];
    if (action[i] == kInsert) file_ids[i] = file_id_for_normalized_path(in.normalized_path);
    const int64_t changed = action[i] == kTouch ? 0 : 1;
    Stmt& write = action[i] == kInsert ? insert : upsert;
    if (!write.ok()) return std::unexpected(storage("failed to upsert sync file: {}", db));
    write.reset();
    // The texts outlive the statement's step: bound without copies.
    write.bind_static(1, std::string_view(file_ids[i]))
        .bind_static(2, in.path)
        .bind_static(3, in.normalized_path)
        .bind_static(4, in.kind)
        .bind_static(5, in.plaintext_hash)
        .bind(6, in.size_bytes)
        .bind(7, in.mtime_ms)
        .bind(8, changed)
        .bind(9, changed);
    bind_stat(write, in.stat);
    if (dirty) {
      // The row as stored comes back from the statement itself.
      if (write.step() != SQLITE_ROW) return std::unexpected(storage("failed to upsert sync file: {}", db));
      SyncFileRecord row = read_file_row(write);
      if (every_row || (row.dirty && !row.deleted)) kept_dirty.emplace_back(i, std::move(row));
    }
    if (write.step() != SQLITE_DONE) return std::unexpected(storage("failed to upsert sync file: {}", db));
  }

  std::sort(gone.begin(), gone.end());
  Stmt mark(db, kMarkDeleted);
  Stmt read_id(db, fmt::format("SELECT {} FROM sync_files WHERE file_id = ?1", kFileColumns).c_str());
  for (const auto& [normalized, file_id] : gone) {
    if (!mark.ok()) return std::unexpected(storage("failed to mark deleted sync file: {}", db));
    mark.reset();
    mark.bind(1, std::string_view(file_id)).bind(2, scan_time_ms);
    if (mark.step() != SQLITE_DONE) return std::unexpected(storage("failed to mark deleted sync file: {}", db));
    if (!dirty) continue;
    if (!read_id.ok()) return std::unexpected(storage("failed to read sync file: {}", db));
    read_id.reset();
    read_id.bind(1, std::string_view(file_id));
    if (read_id.step() != SQLITE_ROW) return std::unexpected(storage("failed to read sync file: {}", db));
    dirty->deleted_files.push_back(read_file_row(read_id));
  }
  TAVO_TRY_VOID(txn.commit("failed to commit scan transaction: {}"));
  if (dirty) {
    std::sort(kept_dirty.begin(), kept_dirty.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    dirty->files.reserve(kept_dirty.size());
    for (auto& [index, row] : kept_dirty) dirty->files.push_back(std::move(row));
  }
  return {};
}

}  // namespace

SyncResult<void> record_scan_rows(SyncDb& conn, std::span<const SyncFileInputView> files, int64_t scan_time_ms) {
  return write_scan_rows(conn, files, scan_time_ms, nullptr);
}

SyncResult<ScanApplyResult> apply_scan(SyncDb& conn, std::span<const SyncFileInput> files, int64_t scan_time_ms) {
  const auto views = input_views(files);
  ScanApplyResult out;
  TAVO_TRY_VOID(write_scan_rows(conn, views, scan_time_ms, &out, nullptr, 0, nullptr, true));
  return out;
}

SyncResult<ScanApplyResult> apply_scan_for_plan(SyncDb& conn, std::span<const SyncFileInputView> files,
                                                int64_t scan_time_ms, const KnownFiles* known) {
  ScanApplyResult out;
  TAVO_TRY_VOID(write_scan_rows(conn, files, scan_time_ms, &out, known));
  return out;
}

SyncResult<bool> record_sparse_scan_rows(SyncDb& conn, std::span<const SyncFileInputView> files, int64_t scan_time_ms,
                                         const KnownFiles& known, size_t kept_rows) {
  bool undecided = false;
  TAVO_TRY_VOID(write_scan_rows(conn, files, scan_time_ms, nullptr, &known, kept_rows, &undecided));
  return !undecided;
}

SyncResult<std::optional<ScanApplyResult>> apply_sparse_scan_for_plan(SyncDb& conn,
                                                                      std::span<const SyncFileInputView> files,
                                                                      int64_t scan_time_ms, const KnownFiles& known,
                                                                      size_t kept_rows) {
  ScanApplyResult out;
  bool undecided = false;
  TAVO_TRY_VOID(write_scan_rows(conn, files, scan_time_ms, &out, &known, kept_rows, &undecided));
  if (undecided) return std::nullopt;
  return out;
}

SyncResult<std::optional<SyncVaultRecord>> get_vault(SyncDb& conn, std::string_view vault_id) {
  sqlite3* db = conn.handle();
  constexpr std::string_view msg = "failed to read sync vault: {}";
  Stmt s(db,
         "SELECT vault_id, root_path, remote_workspace_id, remote_head_commit_id, local_head_commit_id, device_id, "
         "next_device_seq, enabled, created_at_ms, updated_at_ms FROM sync_vaults WHERE vault_id = ?1");
  if (!s.ok()) return std::unexpected(storage(msg, db));
  s.bind(1, vault_id);
  int rc = s.step();
  if (rc == SQLITE_DONE) return std::optional<SyncVaultRecord>{};
  if (rc != SQLITE_ROW) return std::unexpected(storage(msg, db));
  return SyncVaultRecord{s.text(0),    s.text(1),       s.text(2),  s.opt_text(3), s.opt_text(4),
                         s.text(5),    s.i64(6),        s.i64(7) != 0, s.i64(8),  s.i64(9)};
}

SyncResult<void> upsert_vault(SyncDb& conn, const SyncVaultRecord& v) {
  sqlite3* db = conn.handle();
  Stmt s(db,
         "INSERT INTO sync_vaults (vault_id, root_path, remote_workspace_id, remote_head_commit_id, "
         "local_head_commit_id, device_id, next_device_seq, enabled, created_at_ms, updated_at_ms) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(vault_id) DO UPDATE SET "
         "root_path = excluded.root_path, remote_workspace_id = excluded.remote_workspace_id, "
         "remote_head_commit_id = excluded.remote_head_commit_id, local_head_commit_id = "
         "excluded.local_head_commit_id, device_id = excluded.device_id, next_device_seq = "
         "excluded.next_device_seq, enabled = excluded.enabled, updated_at_ms = excluded.updated_at_ms");
  if (s.ok())
    s.bind(1, std::string_view(v.vault_id))
        .bind(2, std::string_view(v.root_path))
        .bind(3, std::string_view(v.remote_workspace_id))
        .bind(4, v.remote_head_commit_id)
        .bind(5, v.local_head_commit_id)
        .bind(6, std::string_view(v.device_id))
        .bind(7, v.next_device_seq)
        .bind(8, int64_t{v.enabled ? 1 : 0})
        .bind(9, v.created_at_ms)
        .bind(10, v.updated_at_ms);
  return run(s, db, "failed to upsert sync vault: {}");
}

SyncResult<void> write_vault_binding(SyncDb& conn, const SyncVaultBinding& b) {
  sqlite3* db = conn.handle();
  // ?7: whether the remote head is written at all; ?4 the head to write (NULL for "").
  Stmt s(db,
         "INSERT INTO sync_vaults (vault_id, root_path, remote_workspace_id, remote_head_commit_id, "
         "local_head_commit_id, device_id, next_device_seq, enabled, created_at_ms, updated_at_ms) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?8, ?9, ?9) ON CONFLICT(vault_id) DO UPDATE SET "
         "root_path = excluded.root_path, remote_workspace_id = excluded.remote_workspace_id, "
         "remote_head_commit_id = CASE WHEN ?7 THEN excluded.remote_head_commit_id ELSE remote_head_commit_id END, "
         "device_id = excluded.device_id, next_device_seq = MAX(next_device_seq, 1), enabled = excluded.enabled, "
         "updated_at_ms = excluded.updated_at_ms "
         "WHERE root_path IS NOT excluded.root_path OR remote_workspace_id IS NOT excluded.remote_workspace_id "
         "OR (?7 AND remote_head_commit_id IS NOT excluded.remote_head_commit_id) "
         "OR device_id IS NOT excluded.device_id OR enabled IS NOT excluded.enabled OR next_device_seq < 1");
  std::optional<std::string> head;
  if (b.remote_head && !b.remote_head->empty()) head = b.remote_head;
  if (s.ok())
    s.bind(1, std::string_view(b.vault_id))
        .bind(2, std::string_view(b.root_path))
        .bind(3, std::string_view(b.remote_workspace_id))
        .bind(4, head)
        .bind(5, b.new_local_head)
        .bind(6, std::string_view(b.device_id))
        .bind(7, int64_t{b.remote_head ? 1 : 0})
        .bind(8, int64_t{b.enabled ? 1 : 0})
        .bind(9, b.now_ms);
  return run(s, db, "failed to upsert sync vault: {}");
}

std::string vault_root_text(const std::filesystem::path& root) { return lossy_utf8(root.native()); }

SyncResult<void> raise_next_device_seq(SyncDb& conn, std::string_view vault_id, int64_t at_least) {
  sqlite3* db = conn.handle();
  Stmt s(db, "UPDATE sync_vaults SET next_device_seq = ?2 WHERE vault_id = ?1 AND next_device_seq < ?2");
  if (s.ok()) s.bind(1, vault_id).bind(2, at_least);
  return run(s, db, "failed to update sync vault head: {}");
}

SyncResult<void> update_vault_after_pull(SyncDb& conn, std::string_view vault_id, std::string_view commit_id,
                                         int64_t updated_at_ms) {
  sqlite3* db = conn.handle();
  Stmt s(db,
         "UPDATE sync_vaults SET remote_head_commit_id = ?2, local_head_commit_id = ?2, updated_at_ms = ?3 "
         "WHERE vault_id = ?1");
  if (s.ok()) s.bind(1, vault_id).bind(2, commit_id).bind(3, updated_at_ms);
  return run(s, db, "failed to update sync vault head: {}");
}

SyncResult<void> update_vault_after_publish(SyncDb& conn, std::string_view vault_id, std::string_view commit_id,
                                            int64_t next_device_seq, int64_t updated_at_ms) {
  sqlite3* db = conn.handle();
  Stmt s(db,
         "UPDATE sync_vaults SET remote_head_commit_id = ?2, local_head_commit_id = ?2, next_device_seq = ?3, "
         "updated_at_ms = ?4 WHERE vault_id = ?1");
  if (s.ok()) s.bind(1, vault_id).bind(2, commit_id).bind(3, next_device_seq).bind(4, updated_at_ms);
  return run(s, db, "failed to update sync vault head: {}");
}

SyncResult<std::vector<SyncFileRecord>> list_dirty_files(SyncDb& conn) {
  sqlite3* db = conn.handle();
  Stmt s(db, fmt::format("SELECT {} FROM sync_files WHERE dirty = 1 ORDER BY normalized_path", kFileColumns).c_str());
  if (!s.ok()) return std::unexpected(storage("failed to prepare dirty file list: {}", db));
  std::vector<SyncFileRecord> out;
  for (;;) {
    int rc = s.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query dirty files: {}", db));
    out.push_back(read_file_row(s));
  }
  return out;
}

namespace {

// The connection's triggers switched off for one statement that does what they would do itself:
// each row it updates then costs no trigger program. Statements prepared meanwhile are prepared
// again on their next step.
class TriggersOff {
 public:
  explicit TriggersOff(sqlite3* db) : db_(db) {
    // The flag comes back as it is after the call: asked first (-1 changes nothing).
    int on = 0;
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &on) != SQLITE_OK || !on) return;
    on_before_ = sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) == SQLITE_OK;
  }
  ~TriggersOff() {
    if (on_before_) sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
  }
  TriggersOff(const TriggersOff&) = delete;
  TriggersOff& operator=(const TriggersOff&) = delete;

 private:
  sqlite3* db_;
  bool on_before_ = false;
};

// What sync_files_stat_outdated does to a row whose update sets only its sync state (dirty and
// the commit), as a SET clause: of the fields row_change compares only a deletion can count as
// a change there, so a deleted row's stat goes (when it has an inode, as the trigger asks); any
// other row keeps it.
constexpr const char* kStatOfDeletedDropped =
    "inode = CASE WHEN deleted <> 0 AND inode IS NOT NULL THEN NULL ELSE inode END, "
    "mtime_ns = CASE WHEN deleted <> 0 AND inode IS NOT NULL THEN NULL ELSE mtime_ns END, "
    "ctime_ns = CASE WHEN deleted <> 0 AND inode IS NOT NULL THEN NULL ELSE ctime_ns END";

constexpr const char* kMarkedFunction = "tavo_marked_file";

// tavo_marked_file(file_id): whether the id is in the set given as the function's data.
void marked_file(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* ids = static_cast<const std::unordered_set<std::string_view>*>(sqlite3_user_data(ctx));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const bool in = text && ids->contains(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_int(ctx, in ? 1 : 0);
}

// The set is asked once per row while the table is read in order: for many ids that is cheaper
// than finding each id through the index.
SyncResult<void> mark_by_scan(sqlite3* db, std::string_view commit_id, std::span<const std::string> file_ids) {
  std::unordered_set<std::string_view> ids(file_ids.begin(), file_ids.end());
  if (sqlite3_create_function_v2(db, kMarkedFunction, 1, SQLITE_UTF8, &ids, marked_file, nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return std::unexpected(storage("failed to mark sync file clean: {}", db));
  SyncResult<void> out;
  {
    const TriggersOff plain(db);
    static const std::string sql =
        fmt::format("UPDATE sync_files SET dirty = 0, last_synced_commit_id = ?1, {} WHERE tavo_marked_file(file_id)",
                    kStatOfDeletedDropped);
    Stmt s(db, sql.c_str());
    if (!s.ok() || (s.bind(1, commit_id), s.step()) != SQLITE_DONE)
      out = std::unexpected(storage("failed to mark sync file clean: {}", db));
  }
  sqlite3_create_function_v2(db, kMarkedFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  return out;
}

SyncResult<void> mark_by_ids(sqlite3* db, std::string_view commit_id, std::span<const std::string> file_ids) {
  // One statement over the ids as a JSON array, its rows visited in table order.
  std::string ids = "[";
  for (size_t i = 0; i < file_ids.size(); ++i) {
    if (i) ids += ',';
    append_json_string(ids, file_ids[i]);
  }
  ids += ']';
  const TriggersOff plain(db);
  static const std::string sql = fmt::format(
      "UPDATE sync_files SET dirty = 0, last_synced_commit_id = ?2, {} WHERE rowid IN "
      "(SELECT rowid FROM sync_files WHERE file_id IN (SELECT value FROM json_each(?1)))",
      kStatOfDeletedDropped);
  Stmt s(db, sql.c_str());
  if (!s.ok()) return std::unexpected(storage("failed to mark sync file clean: {}", db));
  s.bind_static(1, std::string_view(ids)).bind(2, commit_id);
  if (s.step() != SQLITE_DONE) return std::unexpected(storage("failed to mark sync file clean: {}", db));
  return {};
}

}  // namespace

SyncResult<void> mark_files_synced(SyncDb& conn, std::string_view commit_id, std::span<const std::string> file_ids) {
  return mark_files_synced(conn, commit_id, file_ids, {});
}

SyncResult<void> mark_files_synced(SyncDb& conn, std::string_view commit_id, std::span<const std::string> file_ids,
                                   std::span<const PublishedFile> published_as_read) {
  sqlite3* db = conn.handle();
  Txn txn(db);
  if (auto r = txn.begin("failed to start synced file transaction: {}"); !r) return r;
  if (!published_as_read.empty()) {
    Stmt s(db,
           "UPDATE sync_files SET plaintext_hash = ?2, size_bytes = ?3, inode = NULL, mtime_ns = NULL, "
           "ctime_ns = NULL WHERE file_id = ?1");
    for (const auto& f : published_as_read) {
      if (!s.ok()) return std::unexpected(storage("failed to mark sync file clean: {}", db));
      s.reset();
      s.bind(1, std::string_view(f.file_id)).bind(2, std::string_view(f.plaintext_hash)).bind(3, f.size_bytes);
      if (s.step() != SQLITE_DONE) return std::unexpected(storage("failed to mark sync file clean: {}", db));
    }
  }
  // The ids read through the table when they are a good part of it (the largest row id bounds
  // the rows from above).
  bool scan = false;
  if (file_ids.size() >= 1024) {
    Stmt s(db, "SELECT max(rowid) FROM sync_files");
    if (!s.ok() || s.step() != SQLITE_ROW) return std::unexpected(storage("failed to mark sync file clean: {}", db));
    scan = static_cast<int64_t>(file_ids.size()) * 4 >= s.i64(0);
  }
  auto marked = scan ? mark_by_scan(db, commit_id, file_ids) : mark_by_ids(db, commit_id, file_ids);
  if (!marked) return marked;
  return txn.commit("failed to commit synced file transaction: {}");
}

namespace {

constexpr const char* kWrittenFunction = "tavo_written_file";

using WrittenSet = std::unordered_map<std::string_view, const std::optional<std::string>*>;

// tavo_written_file(file_id, deleted, plaintext_hash): whether the row holds what the pull left.
void written_file(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* files = static_cast<const WrittenSet*>(sqlite3_user_data(ctx));
  const auto* id = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  bool in = false;
  if (id) {
    auto it = files->find(std::string_view(id, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
    if (it != files->end()) {
      const std::optional<std::string>& hash = *it->second;
      const bool deleted = sqlite3_value_int64(argv[1]) != 0;
      const auto* row = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
      if (!hash) in = deleted;
      else in = !deleted && row &&
                std::string_view(row, static_cast<size_t>(sqlite3_value_bytes(argv[2]))) == *hash;
    }
  }
  sqlite3_result_int(ctx, in ? 1 : 0);
}

}  // namespace

SyncResult<void> mark_files_synced_as_written(SyncDb& conn, std::string_view commit_id,
                                              std::span<const WrittenFile> files) {
  const CommitWrittenFiles one{commit_id, files};
  return mark_files_synced_as_written(conn, std::span(&one, 1));
}

SyncResult<void> mark_files_synced_as_written(SyncDb& conn, std::span<const CommitWrittenFiles> commits) {
  sqlite3* db = conn.handle();
  Txn txn(db);
  if (auto r = txn.begin("failed to start synced file transaction: {}"); !r) return r;
  // The function is made once, over the set of the commit being marked, and so are the two
  // statements: (re)making either for each commit costs more than marking its files.
  WrittenSet set;
  if (sqlite3_create_function_v2(db, kWrittenFunction, 3, SQLITE_UTF8, &set, written_file, nullptr, nullptr,
                                 nullptr) != SQLITE_OK)
    return std::unexpected(storage("failed to mark sync file clean: {}", db));
  SyncResult<void> out;
  {
    const TriggersOff plain(db);
    // Few files are found through the key, many by one pass over the table.
    std::optional<Stmt> by_key, by_scan;
    std::string ids;
    for (const auto& [commit_id, files] : commits) {
      set.clear();
      set.reserve(files.size());
      for (const auto& f : files) set[f.file_id] = &f.plaintext_hash;
      const bool scan = files.size() >= 1024;
      std::optional<Stmt>& s = scan ? by_scan : by_key;
      // Without the stat trigger, whose one effect here the SET clause has (see kStatOfDeletedDropped).
      static const std::string scan_sql = fmt::format(
          "UPDATE sync_files SET dirty = 0, last_synced_commit_id = ?1, {} "
          "WHERE tavo_written_file(file_id, deleted, plaintext_hash)",
          kStatOfDeletedDropped);
      static const std::string key_sql = fmt::format(
          "UPDATE sync_files SET dirty = 0, last_synced_commit_id = ?1, {} WHERE rowid IN "
          "(SELECT rowid FROM sync_files WHERE file_id IN (SELECT value FROM json_each(?2))) "
          "AND tavo_written_file(file_id, deleted, plaintext_hash)",
          kStatOfDeletedDropped);
      if (!s) s.emplace(db, scan ? scan_sql.c_str() : key_sql.c_str());
      if (!s->ok()) {
        out = std::unexpected(storage("failed to mark sync file clean: {}", db));
        break;
      }
      s->reset();
      s->bind_static(1, commit_id);
      if (!scan) {
        ids = "[";
        for (size_t i = 0; i < files.size(); ++i) {
          if (i) ids += ',';
          append_json_string(ids, files[i].file_id);
        }
        ids += ']';
        s->bind_static(2, std::string_view(ids));
      }
      if (s->step() != SQLITE_DONE) {
        out = std::unexpected(storage("failed to mark sync file clean: {}", db));
        break;
      }
      s->reset();
    }
  }
  sqlite3_create_function_v2(db, kWrittenFunction, 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!out) return out;
  return txn.commit("failed to commit synced file transaction: {}");
}

SyncResult<void> record_pulled_files(SyncDb& conn, std::span<const PulledFileRow> files, int64_t now_ms) {
  if (files.empty()) return {};
  sqlite3* db = conn.handle();
  Txn txn(db);
  if (auto r = txn.begin("failed to start scan transaction: {}"); !r) return r;
  // The change test of a scan (row_change), made by the statement against the stored row.
  static const std::string pulled_upsert = fmt::format(
      "INSERT INTO sync_files (file_id, path, normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, "
      "dirty, deleted) VALUES (?1, ?2, ?3, 'markdown', ?4, ?5, ?6, 1, 0) "
      "ON CONFLICT(normalized_path) DO UPDATE SET "
      "dirty = CASE WHEN sync_files.dirty = 1 OR {} THEN 1 ELSE 0 END, "
      "path = excluded.path, kind = excluded.kind, plaintext_hash = excluded.plaintext_hash, "
      "size_bytes = excluded.size_bytes, mtime_ms = excluded.mtime_ms, deleted = 0",
      row_changed_sql("sync_files", "excluded"));
  Stmt upsert(db, pulled_upsert.c_str());
  Stmt mark(db,
            "UPDATE sync_files SET deleted = 1, dirty = 1, mtime_ms = ?2 WHERE normalized_path = ?1 AND deleted = 0");
  for (const auto& f : files) {
    if (blank(f.path) || blank(f.normalized_path))
      return std::unexpected(SyncError::invalid_argument("sync file path is required"));
    if (f.plaintext_hash) {
      if (!upsert.ok()) return std::unexpected(storage("failed to upsert sync file: {}", db));
      const std::string file_id = file_id_for_normalized_path(f.normalized_path);
      upsert.reset();
      upsert.bind(1, std::string_view(file_id))
          .bind(2, std::string_view(f.path))
          .bind(3, std::string_view(f.normalized_path))
          .bind(4, f.plaintext_hash)
          .bind(5, f.size_bytes)
          .bind(6, f.mtime_ms);
      if (upsert.step() != SQLITE_DONE) return std::unexpected(storage("failed to upsert sync file: {}", db));
    } else {
      if (!mark.ok()) return std::unexpected(storage("failed to mark deleted sync file: {}", db));
      mark.reset();
      mark.bind(1, std::string_view(f.normalized_path)).bind(2, now_ms);
      if (mark.step() != SQLITE_DONE) return std::unexpected(storage("failed to mark deleted sync file: {}", db));
    }
  }
  return txn.commit("failed to commit scan transaction: {}");
}

namespace {

SyncResult<std::vector<SyncTreeEntryRecord>> select_tree_entries(SyncDb& conn, std::string_view commit_id,
                                                                 const char* sql) {
  sqlite3* db = conn.handle();
  Stmt s(db, sql);
  if (!s.ok()) return std::unexpected(storage("failed to prepare tree entries: {}", db));
  s.bind(1, commit_id);
  std::vector<SyncTreeEntryRecord> out;
  for (;;) {
    int rc = s.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query tree entries: {}", db));
    out.push_back({s.text(0), s.text(1), s.text(2), s.opt_text(3), s.opt_text(4), s.opt_text(5), s.text(6)});
  }
  return out;
}

constexpr const char* kTreeEntrySelect =
    "SELECT COALESCE(content_commit_id, commit_id) AS commit_id, file_id, normalized_path, plaintext_hash, "
    "content_object_id, pack_entry_id, kind FROM sync_tree_entries WHERE commit_id = ?1 ";

// Trees written as changes. A large tree that differs little from the tree of the vault's local
// head is stored in sync_tree_changes and sync_tree_change_entries as the entries that differ from
// that base (removed ones marked), the base being a whole tree or another such tree, at most
// kMaxTreeChangeDepth links from a whole one. A build that knows only the whole trees finds no
// cached tree for such a commit and rebuilds it from the history; a tree whose chain lost a link
// counts as not cached here too.
constexpr int64_t kMaxTreeChangeDepth = 32;
// From this depth on, the local head's tree is written whole after a run (compact_tree_cache),
// so that the runs' own writes stay trees of changes.
constexpr int64_t kCompactTreeChangeDepth = kMaxTreeChangeDepth - 8;
// Trees smaller than this are written whole; so is one that differs from its base in more than a
// quarter of its entries.
constexpr size_t kMinChangedTreeEntries = 128;

struct TreeLink {
  std::string commit_id;
  bool whole = false;
  std::string base;  // of a tree of changes
  int64_t depth = 0;
  std::string tree_id;
  int64_t created_at_ms = 0;
};

// The link of one cached tree; none when the commit has no cached tree.
SyncResult<std::optional<TreeLink>> tree_link(sqlite3* db, std::string_view commit_id) {
  {
    Stmt s(db, "SELECT tree_id, created_at_ms FROM sync_commit_trees WHERE commit_id = ?1");
    if (!s.ok()) return std::unexpected(storage("failed to prepare tree cache lookup: {}", db));
    s.bind(1, commit_id);
    int rc = s.step();
    if (rc == SQLITE_ROW) return TreeLink{std::string(commit_id), true, {}, 0, s.text(0), s.i64(1)};
    if (rc != SQLITE_DONE) return std::unexpected(storage("failed to query tree cache: {}", db));
  }
  Stmt s(db, "SELECT base_commit_id, depth, tree_id, created_at_ms FROM sync_tree_changes WHERE commit_id = ?1");
  if (!s.ok()) return std::unexpected(storage("failed to prepare tree cache lookup: {}", db));
  s.bind(1, commit_id);
  int rc = s.step();
  if (rc == SQLITE_ROW) return TreeLink{std::string(commit_id), false, s.text(0), s.i64(1), s.text(2), s.i64(3)};
  if (rc != SQLITE_DONE) return std::unexpected(storage("failed to query tree cache: {}", db));
  return std::nullopt;
}

// The entries of the tree last read or written per database file, ordered by file id, kept across
// connections: a run reads its head's tree from memory instead of from the rows. An entry serves
// only while the database still holds a cached tree of that commit with the same tree id and
// write time, so a tree removed, rewritten or reset is read from the rows again.
using SharedTree = std::shared_ptr<const std::vector<SyncTreeEntryRecord>>;
constexpr size_t kMaxRememberedTreeEntries = 50'000;  // larger trees are always read from the rows
constexpr size_t kRememberedTrees = 2;                // database files

// What is kept in memory of one cached tree per database file (the last one kept), found by
// the tree's link: its commit, tree id and write time.
template <class Value>
class KeptPerFile {
 public:
  KeptPerFile(KeptPiece piece, bool (*keeps)(const Value&)) : piece_(piece), keeps_(keeps) {}
  Value find(sqlite3* db, const TreeLink& link) {
    if (!kept_on(piece_)) return Value{};
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file) return Value{};
    std::lock_guard lock(mu_);
    for (const auto& t : kept_)
      if (t.file == file && t.commit_id == link.commit_id && t.tree_id == link.tree_id &&
          t.created_at_ms == link.created_at_ms)
        return t.value;
    return Value{};
  }
  void keep(sqlite3* db, std::string_view commit_id, std::string_view tree_id, int64_t created_at_ms, Value value) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file || !value || !keeps_(value) || !kept_on(piece_)) return;
    std::vector<Kept> dropped;  // let go of outside the lock: a large value takes a while to free
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end();)
      if (it->file == file) {
        dropped.push_back(std::move(*it));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    if (kept_.size() >= kRememberedTrees) {
      dropped.push_back(std::move(kept_.front()));
      kept_.erase(kept_.begin());
    }
    kept_.push_back({file, std::string(commit_id), std::string(tree_id), created_at_ms, std::move(value)});
  }
  void keep(sqlite3* db, const TreeLink& link, Value value) {
    keep(db, link.commit_id, link.tree_id, link.created_at_ms, std::move(value));
  }

 private:
  struct Kept {
    std::string file, commit_id, tree_id;
    int64_t created_at_ms = 0;
    Value value;
  };
  KeptPiece piece_;
  bool (*keeps_)(const Value&);
  std::mutex mu_;
  std::vector<Kept> kept_;
};

// Never destroyed, like the kept connections: a run's thread left working at exit may still ask.
KeptPerFile<SharedTree>& remembered_trees() {
  static auto* trees =
      new KeptPerFile<SharedTree>(KeptPiece::RememberedTrees,
                                  [](const SharedTree& entries) { return entries->size() <= kMaxRememberedTreeEntries; });
  return *trees;
}

}  // namespace

bool tree_text_is_kept(size_t entries) {
  return entries >= kMinChangedTreeEntries && entries <= kMaxRememberedTreeEntries;
}

namespace {

// A kept tree text, made or still being made; a text that turns out too small or large is none.
struct KeptTreeText {
  std::shared_future<SharedTreeText> text;
  explicit operator bool() const { return text.valid(); }
  SharedTreeText get() const {
    if (!text.valid()) return nullptr;
    try {
      SharedTreeText made = text.get();
      return made && tree_text_is_kept(made->entries.size()) ? made : nullptr;
    } catch (const std::exception&) {  // never made
      return nullptr;
    }
  }
};

// Never destroyed, as above.
KeptPerFile<KeptTreeText>& kept_tree_texts() {
  static auto* texts = new KeptPerFile<KeptTreeText>(KeptPiece::TreeTexts, [](const KeptTreeText&) { return true; });
  return *texts;
}

bool file_id_less(const SyncTreeEntryRecord& a, const SyncTreeEntryRecord& b) { return a.file_id < b.file_id; }
bool path_less(const SyncTreeEntryRecord& a, const SyncTreeEntryRecord& b) {
  return std::tie(a.normalized_path, a.file_id) < std::tie(b.normalized_path, b.file_id);
}

// The links that make up the tree of `commit_id`, the whole tree first; empty when it is not
// cached or its chain is broken.
SyncResult<std::vector<TreeLink>> tree_chain(sqlite3* db, std::string_view commit_id) {
  std::vector<TreeLink> chain;
  std::string at(commit_id);
  for (int64_t steps = 0; steps <= kMaxTreeChangeDepth + 1; ++steps) {
    auto link = tree_link(db, at);
    if (!link) return std::unexpected(link.error());
    if (!*link) return std::vector<TreeLink>{};
    const bool whole = (*link)->whole;
    at = (*link)->base;
    chain.push_back(std::move(**link));
    if (whole) {
      std::reverse(chain.begin(), chain.end());
      return chain;
    }
  }
  return std::vector<TreeLink>{};  // a loop, or longer than any chain written here
}

// The entries of a cached tree as its rows hold them (`chain` as tree_chain gives it), ordered by file id.
SyncResult<std::vector<SyncTreeEntryRecord>> read_tree(SyncDb& conn, const std::vector<TreeLink>& chain) {
  sqlite3* db = conn.handle();
  static const std::string by_id_sql = std::string(kTreeEntrySelect) + "ORDER BY file_id";
  TAVO_TRY(auto entries, select_tree_entries(conn, chain.front().commit_id, by_id_sql.c_str()));
  if (chain.size() == 1) return entries;
  std::unordered_map<std::string, size_t> at;
  at.reserve(entries.size() + 64);
  for (size_t i = 0; i < entries.size(); ++i) at.emplace(entries[i].file_id, i);
  std::vector<char> removed(entries.size(), 0);
  Stmt s(db,
         "SELECT COALESCE(content_commit_id, commit_id), file_id, normalized_path, plaintext_hash, "
         "content_object_id, pack_entry_id, kind, removed FROM sync_tree_change_entries WHERE commit_id = ?1");
  if (!s.ok()) return std::unexpected(storage("failed to prepare tree entries: {}", db));
  for (size_t k = 1; k < chain.size(); ++k) {
    s.reset();
    s.bind(1, std::string_view(chain[k].commit_id));
    for (;;) {
      int rc = s.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query tree entries: {}", db));
      SyncTreeEntryRecord e{s.text(0), s.text(1), s.text(2), s.opt_text(3), s.opt_text(4), s.opt_text(5), s.text(6)};
      const bool gone = s.i64(7) != 0;
      auto it = at.find(e.file_id);
      if (it != at.end()) {
        removed[it->second] = gone;
        if (!gone) entries[it->second] = std::move(e);
      } else if (!gone) {
        at.emplace(e.file_id, entries.size());
        entries.push_back(std::move(e));
        removed.push_back(0);
      }
    }
  }
  std::vector<SyncTreeEntryRecord> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (!removed[i]) out.push_back(std::move(entries[i]));
  std::sort(out.begin(), out.end(), file_id_less);
  return out;
}

// The entries of a cached tree ordered by file id, from memory when they were read or written
// before; none when it is not cached.
SyncResult<SharedTree> shared_tree(SyncDb& conn, std::string_view commit_id) {
  sqlite3* db = conn.handle();
  TAVO_TRY(auto chain, tree_chain(db, commit_id));
  if (chain.empty()) return nullptr;
  if (auto kept = remembered_trees().find(db, chain.back())) return kept;
  // A tree whose text was kept is taken from it.
  if (auto text = kept_tree_texts().find(db, chain.back()).get()) {
    std::vector<SyncTreeEntryRecord> by_id;
    by_id.reserve(text->by_file_id.size());
    for (uint32_t i : text->by_file_id) by_id.push_back(text->entries[i]);
    auto tree = std::make_shared<const std::vector<SyncTreeEntryRecord>>(std::move(by_id));
    remembered_trees().keep(db, chain.back(), tree);
    return tree;
  }
  TAVO_TRY(auto read, read_tree(conn, chain));
  auto tree = std::make_shared<const std::vector<SyncTreeEntryRecord>>(std::move(read));
  remembered_trees().keep(db, chain.back(), tree);
  return tree;
}

// The entries of a cached tree, ordered by normalized path or by file id; none when it is not cached.
SyncResult<std::optional<std::vector<SyncTreeEntryRecord>>> resolved_tree(SyncDb& conn, std::string_view commit_id,
                                                                          bool by_path = false) {
  TAVO_TRY(SharedTree tree, shared_tree(conn, commit_id));
  if (!tree) return std::nullopt;
  if (!by_path) return *tree;
  std::vector<const SyncTreeEntryRecord*> order;
  order.reserve(tree->size());
  for (const auto& e : *tree) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return path_less(*a, *b); });
  std::vector<SyncTreeEntryRecord> out;
  out.reserve(order.size());
  for (const auto* e : order) out.push_back(*e);
  return out;
}

}  // namespace

SyncResult<std::vector<SyncTreeEntryRecord>> list_tree_entries(SyncDb& conn, std::string_view commit_id) {
  TAVO_TRY(auto tree, resolved_tree(conn, commit_id, true));
  if (!tree) return std::vector<SyncTreeEntryRecord>{};
  return std::move(*tree);
}

SyncResult<SharedTreeText> kept_tree_text(SyncDb& conn, std::string_view commit_id) {
  TAVO_TRY(auto link, tree_link(conn.handle(), commit_id));
  if (!link) return nullptr;
  return kept_tree_texts().find(conn.handle(), *link).get();
}

void keep_tree_text(SyncDb& conn, std::string_view commit_id, std::string_view tree_id, int64_t created_at_ms,
                    SharedTreeText text) {
  if (!text || !tree_text_is_kept(text->entries.size())) return;
  std::promise<SharedTreeText> made;
  made.set_value(std::move(text));
  kept_tree_texts().keep(conn.handle(), commit_id, tree_id, created_at_ms, {made.get_future().share()});
}

void keep_tree_text_later(SyncDb& conn, std::string_view commit_id, std::string_view tree_id, int64_t created_at_ms,
                          std::shared_future<SharedTreeText> text) {
  kept_tree_texts().keep(conn.handle(), commit_id, tree_id, created_at_ms, {std::move(text)});
}

SyncResult<SharedTreeEntries> shared_tree_entries(SyncDb& conn, std::string_view commit_id) {
  return shared_tree(conn, commit_id);
}

SyncResult<std::unordered_set<std::string>> list_recorded_commit_ids(SyncDb& conn) {
  sqlite3* db = conn.handle();
  Stmt s(db, "SELECT commit_id FROM sync_commits");
  if (!s.ok()) return std::unexpected(storage("failed to prepare commit lookup: {}", db));
  std::unordered_set<std::string> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), 0)),
                static_cast<size_t>(sqlite3_column_bytes(s.raw(), 0)));
  if (rc != SQLITE_DONE) return std::unexpected(storage("failed to query commits: {}", db));
  return out;
}

SyncResult<ListingCursor> listing_cursor(SyncDb& conn, std::string_view commit_id) {
  sqlite3* db = conn.handle();
  Stmt s(db, "SELECT parent_commit_ids_json, server_seq FROM sync_commits WHERE commit_id = ?1");
  if (!s.ok()) return std::unexpected(storage("failed to prepare commit lookup: {}", db));
  std::string at(commit_id);
  std::unordered_set<std::string> seen;
  for (bool first = true; !at.empty() && seen.insert(at).second; first = false) {
    s.reset();
    s.bind(1, std::string_view(at));
    const int rc = s.step();
    if (rc == SQLITE_DONE) break;  // not recorded here: nothing to count from
    if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query commits: {}", db));
    if (auto seq = s.opt_i64(1)) return ListingCursor{*seq, first};
    auto parents = nlohmann::json::parse(s.text(0), nullptr, false);
    if (!parents.is_array() || parents.empty() || !parents[0].is_string()) break;
    at = parents[0].get<std::string>();
  }
  return ListingCursor{};
}

SyncResult<void> record_server_seqs(SyncDb& conn, std::span<const std::pair<std::string_view, int64_t>> seqs) {
  if (seqs.empty()) return {};
  sqlite3* db = conn.handle();
  Txn txn(db);
  if (auto r = txn.begin("failed to start commit sequence transaction: {}"); !r) return r;
  Stmt s(db, "UPDATE sync_commits SET server_seq = ?2 WHERE commit_id = ?1 AND server_seq IS NULL");
  for (const auto& [id, seq] : seqs) {
    s.reset();
    s.bind(1, id).bind(2, seq);
    if (auto r = run(s, db, "failed to record commit sequence number: {}"); !r) return r;
  }
  return txn.commit("failed to commit commit sequence transaction: {}");
}

SyncResult<bool> tree_cache_exists(SyncDb& conn, std::string_view commit_id) {
  TAVO_TRY(auto chain, tree_chain(conn.handle(), commit_id));
  return !chain.empty();
}

SyncResult<void> persist_tree_cache(SyncDb& conn, std::string_view commit_id, std::string_view tree_id,
                                    std::string_view tree_json, std::string_view source, int64_t created_at_ms,
                                    std::span<const SyncTreeEntryRecord> entries) {
  std::vector<const SyncTreeEntryRecord*> refs;
  refs.reserve(entries.size());
  for (const auto& e : entries) refs.push_back(&e);
  return persist_tree_cache_refs(conn, commit_id, tree_id, tree_json, source, created_at_ms, refs);
}

namespace {

// Removes the rows of one cached tree, whole or of changes.
SyncResult<void> remove_tree_rows(sqlite3* db, std::string_view commit_id, std::string_view message) {
  for (const char* sql : {"DELETE FROM sync_tree_entries WHERE commit_id = ?1",
                          "DELETE FROM sync_commit_trees WHERE commit_id = ?1",
                          "DELETE FROM sync_tree_change_entries WHERE commit_id = ?1",
                          "DELETE FROM sync_tree_changes WHERE commit_id = ?1"}) {
    Stmt s(db, sql);
    if (s.ok()) s.bind(1, commit_id);
    if (auto r = run(s, db, message); !r) return r;
  }
  return {};
}

// Writes a whole tree; the caller holds the transaction and has removed the commit's old rows.
SyncResult<void> write_whole_tree(sqlite3* db, std::string_view commit_id, std::string_view tree_id,
                                  std::string_view tree_json, std::string_view source, int64_t created_at_ms,
                                  std::span<const SyncTreeEntryRecord* const> entries) {
  {
    Stmt s(db,
           "INSERT INTO sync_commit_trees (commit_id, tree_id, tree_json, source, created_at_ms) "
           "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(commit_id) DO UPDATE SET tree_id = excluded.tree_id, "
           "tree_json = excluded.tree_json, source = excluded.source, created_at_ms = excluded.created_at_ms");
    // The tree's text, megabytes for a large vault, outlives the step: bound without a copy.
    if (s.ok()) s.bind(1, commit_id).bind(2, tree_id).bind_static(3, tree_json).bind(4, source).bind(5, created_at_ms);
    if (auto r = run(s, db, "failed to persist tree cache: {}"); !r) return r;
  }
  Stmt ins(db,
           "INSERT INTO sync_tree_entries (commit_id, content_commit_id, file_id, normalized_path, plaintext_hash, "
           "content_object_id, pack_entry_id, kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  // In key order, so the table's key index grows at its end instead of at random places.
  std::vector<const SyncTreeEntryRecord*> by_key(entries.begin(), entries.end());
  std::sort(by_key.begin(), by_key.end(), [](const auto* a, const auto* b) { return a->file_id < b->file_id; });
  for (const auto* ep : by_key) {
    const auto& e = *ep;
    if (!ins.ok()) return std::unexpected(storage("failed to persist tree entry: {}", db));
    ins.reset();
    ins.bind_static(1, commit_id)
        .bind_static(2, std::string_view(e.commit_id))
        .bind_static(3, std::string_view(e.file_id))
        .bind_static(4, std::string_view(e.normalized_path))
        .bind_static(5, e.plaintext_hash)
        .bind_static(6, e.content_object_id)
        .bind_static(7, e.pack_entry_id)
        .bind_static(8, std::string_view(e.kind));
    if (ins.step() != SQLITE_DONE) return std::unexpected(storage("failed to persist tree entry: {}", db));
  }
  return {};
}

// The base a new tree is written against: the local head's cached tree, when there is one that a
// further link may build on.
SyncResult<std::optional<TreeLink>> change_base(sqlite3* db, std::string_view commit_id) {
  std::optional<std::string> head;
  {
    Stmt s(db, "SELECT local_head_commit_id FROM sync_vaults WHERE local_head_commit_id IS NOT NULL LIMIT 1");
    if (!s.ok()) return std::unexpected(storage("failed to read sync vault: {}", db));
    int rc = s.step();
    if (rc == SQLITE_ROW) head = s.text(0);
    else if (rc != SQLITE_DONE) return std::unexpected(storage("failed to read sync vault: {}", db));
  }
  if (!head || *head == commit_id) return std::nullopt;
  TAVO_TRY(auto chain, tree_chain(db, *head));
  if (chain.empty() || chain.back().depth >= kMaxTreeChangeDepth) return std::nullopt;
  return std::move(chain.back());
}

// One row per changed entry and per removed one of a tree of changes, through `ins`
// (kInsertChangeEntry, made once by the caller).
constexpr const char* kInsertChangeEntry =
    "INSERT INTO sync_tree_change_entries (commit_id, file_id, removed, content_commit_id, normalized_path, "
    "plaintext_hash, content_object_id, pack_entry_id, kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

SyncResult<void> insert_change_entries(sqlite3* db, Stmt& ins, std::string_view commit_id,
                                       std::span<const SyncTreeEntryRecord* const> changed,
                                       std::span<const SyncTreeEntryRecord* const> removed) {
  for (const auto& [list, gone] : {std::pair{changed, false}, std::pair{removed, true}})
    for (const auto* e : list) {
      if (!ins.ok()) return std::unexpected(storage("failed to persist tree entry: {}", db));
      ins.reset();
      ins.bind_static(1, commit_id)
          .bind_static(2, std::string_view(e->file_id))
          .bind(3, int64_t{gone ? 1 : 0})
          .bind_static(4, std::string_view(e->commit_id))
          .bind_static(5, std::string_view(e->normalized_path))
          .bind_static(6, e->plaintext_hash)
          .bind_static(7, e->content_object_id)
          .bind_static(8, e->pack_entry_id)
          .bind_static(9, std::string_view(e->kind));
      if (ins.step() != SQLITE_DONE) return std::unexpected(storage("failed to persist tree entry: {}", db));
    }
  return {};
}

// Writes the rows of a tree of changes against `base`; the caller holds the transaction.
SyncResult<void> write_change_rows(sqlite3* db, std::string_view commit_id, std::string_view tree_id,
                                   std::string_view source, int64_t created_at_ms, const TreeLink& base,
                                   std::span<const SyncTreeEntryRecord* const> changed,
                                   std::span<const SyncTreeEntryRecord* const> removed) {
  {
    Stmt s(db,
           "INSERT INTO sync_tree_changes (commit_id, base_commit_id, tree_id, source, created_at_ms, depth) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (s.ok())
      s.bind(1, commit_id)
          .bind(2, std::string_view(base.commit_id))
          .bind(3, tree_id)
          .bind(4, source)
          .bind(5, created_at_ms)
          .bind(6, base.depth + 1);
    if (auto r = run(s, db, "failed to persist tree cache: {}"); !r) return r;
  }
  Stmt ins(db, kInsertChangeEntry);
  return insert_change_entries(db, ins, commit_id, changed, removed);
}

// Writes the tree as its changes against `base` when they are few; false when it should be
// written whole. The caller holds the transaction and has removed the commit's old rows. With
// `built`, the written tree in file id order, made from the base and the changes.
SyncResult<bool> write_tree_changes(SyncDb& conn, std::string_view commit_id, std::string_view tree_id,
                                    std::string_view source, int64_t created_at_ms,
                                    std::span<const SyncTreeEntryRecord* const> entries, const TreeLink& base,
                                    SharedTree* built, const TreeDelta* delta) {
  sqlite3* db = conn.handle();
  if (delta && delta->base_commit_id == base.commit_id) {
    if (delta->changed.size() + delta->removed.size() > entries.size() / 4) return false;
    TAVO_TRY_VOID(write_change_rows(db, commit_id, tree_id, source, created_at_ms, base, delta->changed, delta->removed));
    return true;
  }
  TAVO_TRY(auto base_tree, shared_tree(conn, base.commit_id));
  if (!base_tree) return false;
  // Both sides in file id order, walked side by side.
  std::vector<const SyncTreeEntryRecord*> mine(entries.begin(), entries.end());
  std::sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) { return a->file_id < b->file_id; });
  std::vector<const SyncTreeEntryRecord*> changed, removed;
  const size_t most = entries.size() / 4;
  const auto& before = *base_tree;
  size_t b = 0;
  for (size_t i = 0; i < mine.size(); ++i) {
    const auto* e = mine[i];
    if (i > 0 && mine[i - 1]->file_id == e->file_id) return false;  // written whole, failing as that fails
    for (; b < before.size() && before[b].file_id < e->file_id; ++b) removed.push_back(&before[b]);
    if (b < before.size() && before[b].file_id == e->file_id) {
      if (!(before[b] == *e)) changed.push_back(e);
      ++b;
    } else {
      changed.push_back(e);
    }
    if (changed.size() > most) return false;
  }
  for (; b < before.size(); ++b) removed.push_back(&before[b]);
  if (changed.size() + removed.size() > most) return false;
  TAVO_TRY_VOID(write_change_rows(db, commit_id, tree_id, source, created_at_ms, base, changed, removed));
  if (built && entries.size() <= kMaxRememberedTreeEntries) {
    try {
      std::vector<SyncTreeEntryRecord> tree;
      tree.reserve(entries.size());
      size_t c = 0, r = 0;
      for (const auto& e : before) {
        for (; c < changed.size() && changed[c]->file_id < e.file_id; ++c) tree.push_back(*changed[c]);
        if (c < changed.size() && changed[c]->file_id == e.file_id) {
          tree.push_back(*changed[c++]);
        } else if (r < removed.size() && removed[r] == &e) {
          ++r;
        } else {
          tree.push_back(e);
        }
      }
      for (; c < changed.size(); ++c) tree.push_back(*changed[c]);
      *built = std::make_shared<const std::vector<SyncTreeEntryRecord>>(std::move(tree));
    } catch (const std::bad_alloc&) {
      // read from the rows next time
    }
  }
  return true;
}

// Writes every tree of changes built directly on `commit_id` whole, so that removing it breaks no chain.
// Writes a resolved tree whole with its canonical text (the one its tree id is derived from, in
// path order); the caller holds the transaction and has removed the commit's rows of changes.
SyncResult<void> write_resolved_tree_whole(sqlite3* db, std::string_view commit_id, std::string_view tree_id,
                                           std::string_view source, int64_t created_at_ms,
                                           const std::vector<SyncTreeEntryRecord>& tree) {
  std::vector<const SyncTreeEntryRecord*> refs;
  refs.reserve(tree.size());
  for (const auto& e : tree) refs.push_back(&e);
  auto ordered = refs;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->normalized_path < b->normalized_path; });
  return write_whole_tree(db, commit_id, tree_id, tree_entries_json(ordered), source, created_at_ms, refs);
}

SyncResult<void> detach_dependent_trees(SyncDb& conn, std::string_view commit_id, std::string_view message) {
  sqlite3* db = conn.handle();
  struct Dependent {
    std::string commit_id, tree_id, source;
    int64_t created_at_ms;
  };
  std::vector<Dependent> dependents;
  {
    Stmt s(db, "SELECT commit_id, tree_id, source, created_at_ms FROM sync_tree_changes WHERE base_commit_id = ?1");
    if (!s.ok()) return std::unexpected(storage(message, db));
    s.bind(1, commit_id);
    for (;;) {
      int rc = s.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(storage(message, db));
      dependents.push_back({s.text(0), s.text(1), s.text(2), s.i64(3)});
    }
  }
  for (const auto& d : dependents) {
    TAVO_TRY(auto tree, resolved_tree(conn, d.commit_id));
    if (!tree) continue;
    // Its own dependents build on it by id, whole or not: they stay as they are.
    for (const char* sql : {"DELETE FROM sync_tree_change_entries WHERE commit_id = ?1",
                            "DELETE FROM sync_tree_changes WHERE commit_id = ?1"}) {
      Stmt s(db, sql);
      if (s.ok()) s.bind(1, std::string_view(d.commit_id));
      if (auto r = run(s, db, message); !r) return r;
    }
    if (auto r = write_resolved_tree_whole(db, d.commit_id, d.tree_id, d.source, d.created_at_ms, *tree); !r) return r;
  }
  return {};
}

// Keeps a large tree just written, so that the next run reads its head's tree from memory.
void remember_written_tree(sqlite3* db, std::string_view commit_id, std::string_view tree_id, int64_t created_at_ms,
                           std::span<const SyncTreeEntryRecord* const> entries) {
  if (entries.size() < kMinChangedTreeEntries || entries.size() > kMaxRememberedTreeEntries) return;
  try {
    std::vector<SyncTreeEntryRecord> copy;
    copy.reserve(entries.size());
    for (const auto* e : entries) copy.push_back(*e);
    std::sort(copy.begin(), copy.end(), file_id_less);
    TreeLink link{std::string(commit_id), false, {}, 0, std::string(tree_id), created_at_ms};
    remembered_trees().keep(db, link, std::make_shared<const std::vector<SyncTreeEntryRecord>>(std::move(copy)));
  } catch (const std::bad_alloc&) {
    // read from the rows next time
  }
}

}  // namespace

SyncResult<void> persist_tree_cache_refs(SyncDb& conn, std::string_view commit_id, std::string_view tree_id,
                                         std::string_view tree_json, std::string_view source, int64_t created_at_ms,
                                         std::span<const SyncTreeEntryRecord* const> entries, const TreeDelta* delta) {
  sqlite3* db = conn.handle();
  Txn txn(db);
  if (auto r = txn.begin("failed to start tree cache transaction: {}"); !r) return r;
  if (entries.size() >= kMinChangedTreeEntries && kept_on(KeptPiece::TreeChanges)) {
    TAVO_TRY(auto base, change_base(db, commit_id));
    if (base) {
      if (auto r = remove_tree_rows(db, commit_id, "failed to clear tree entries: {}"); !r) return r;
      SharedTree built;
      TAVO_TRY(bool written,
               write_tree_changes(conn, commit_id, tree_id, source, created_at_ms, entries, *base, &built, delta));
      if (written) {
        TAVO_TRY_VOID(txn.commit("failed to commit tree cache transaction: {}"));
        remembered_trees().keep(db, {std::string(commit_id), false, {}, 0, std::string(tree_id), created_at_ms},
                                std::move(built));
        return {};
      }
    }
  }
  if (auto r = remove_tree_rows(db, commit_id, "failed to clear tree entries: {}"); !r) return r;
  if (auto r = write_whole_tree(db, commit_id, tree_id, tree_json, source, created_at_ms, entries); !r) return r;
  TAVO_TRY_VOID(txn.commit("failed to commit tree cache transaction: {}"));
  remember_written_tree(db, commit_id, tree_id, created_at_ms, entries);
  return {};
}

SyncResult<std::optional<int64_t>> cached_tree_depth(SyncDb& conn, std::string_view commit_id) {
  TAVO_TRY(auto chain, tree_chain(conn.handle(), commit_id));
  if (chain.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(chain.back().depth);
}

bool tree_written_as_changes(size_t entries, int64_t base_depth, size_t changes) {
  return entries >= kMinChangedTreeEntries && kept_on(KeptPiece::TreeChanges) && base_depth < kMaxTreeChangeDepth &&
         changes <= entries / 4;
}

SyncResult<void> persist_tree_changes(SyncDb& conn, std::span<const TreeChangesToWrite> trees, std::string_view source,
                                      int64_t created_at_ms) {
  if (trees.empty()) return {};
  sqlite3* db = conn.handle();
  Txn txn(db);
  if (auto r = txn.begin("failed to start tree cache transaction: {}"); !r) return r;
  // The statements of remove_tree_rows and write_change_rows, made once for every tree.
  Stmt clear[] = {{db, "DELETE FROM sync_tree_entries WHERE commit_id = ?1"},
                  {db, "DELETE FROM sync_commit_trees WHERE commit_id = ?1"},
                  {db, "DELETE FROM sync_tree_change_entries WHERE commit_id = ?1"},
                  {db, "DELETE FROM sync_tree_changes WHERE commit_id = ?1"}};
  Stmt link(db,
            "INSERT INTO sync_tree_changes (commit_id, base_commit_id, tree_id, source, created_at_ms, depth) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  Stmt ins(db, kInsertChangeEntry);
  for (const auto& t : trees) {
    for (auto& s : clear) {
      if (!s.ok()) return std::unexpected(storage("failed to clear tree entries: {}", db));
      s.reset();
      s.bind(1, t.commit_id);
      if (auto r = run(s, db, "failed to clear tree entries: {}"); !r) return r;
    }
    if (!link.ok()) return std::unexpected(storage("failed to persist tree cache: {}", db));
    link.reset();
    link.bind(1, t.commit_id)
        .bind(2, t.base_commit_id)
        .bind(3, t.tree_id)
        .bind(4, source)
        .bind(5, created_at_ms)
        .bind(6, t.base_depth + 1);
    if (auto r = run(link, db, "failed to persist tree cache: {}"); !r) return r;
    if (auto r = insert_change_entries(db, ins, t.commit_id, t.changed, t.removed); !r) return r;
  }
  return txn.commit("failed to commit tree cache transaction: {}");
}

SyncResult<void> persist_tree_whole(SyncDb& conn, std::string_view commit_id, std::string_view tree_id,
                                    std::string_view tree_json, std::string_view source, int64_t created_at_ms,
                                    std::span<const SyncTreeEntryRecord* const> entries) {
  sqlite3* db = conn.handle();
  Txn txn(db);
  if (auto r = txn.begin("failed to start tree cache transaction: {}"); !r) return r;
  if (auto r = remove_tree_rows(db, commit_id, "failed to clear tree entries: {}"); !r) return r;
  if (auto r = write_whole_tree(db, commit_id, tree_id, tree_json, source, created_at_ms, entries); !r) return r;
  TAVO_TRY_VOID(txn.commit("failed to commit tree cache transaction: {}"));
  remember_written_tree(db, commit_id, tree_id, created_at_ms, entries);
  return {};
}

SyncDbCacheBound::SyncDbCacheBound(SyncDb& db, int64_t kib) : db_(db.handle()) {
  {
    Stmt s(db_, "PRAGMA cache_size");
    if (!s.ok() || s.step() != SQLITE_ROW) return;
    before_ = s.i64(0);
  }
  bound_ = sqlite3_exec(db_, fmt::format("PRAGMA cache_size = {}", -kib).c_str(), nullptr, nullptr, nullptr) ==
           SQLITE_OK;
}

SyncDbCacheBound::~SyncDbCacheBound() {
  if (!bound_) return;
  sqlite3_exec(db_, fmt::format("PRAGMA cache_size = {}", before_).c_str(), nullptr, nullptr, nullptr);
  sqlite3_db_release_memory(db_);
}

SyncResult<void> compact_tree_cache(SyncDb& conn, std::string_view vault_id) {
  sqlite3* db = conn.handle();
  constexpr std::string_view msg = "failed to compact tree cache: {}";
  // The local head's tree, when it is one of changes far from a whole one.
  struct Deep {
    std::string commit_id, source, tree_id;
    int64_t created_at_ms = 0;
  };
  auto deep_head = [&]() -> SyncResult<std::optional<Deep>> {
    Stmt s(db,
           "SELECT c.commit_id, c.source, c.tree_id, c.created_at_ms FROM sync_vaults v JOIN sync_tree_changes c "
           "ON c.commit_id = v.local_head_commit_id WHERE v.vault_id = ?1 AND c.depth >= ?2");
    if (!s.ok()) return std::unexpected(storage(msg, db));
    s.bind(1, vault_id).bind(2, kCompactTreeChangeDepth);
    int rc = s.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(storage(msg, db));
    return Deep{s.text(0), s.text(1), s.text(2), s.i64(3)};
  };
  // Most runs leave nothing to write: looked for before the write lock is taken, and again under it.
  TAVO_TRY(auto found, deep_head());
  if (!found) return {};
  Txn txn(db);
  if (auto r = txn.begin("failed to start tree cache transaction: {}"); !r) return r;
  auto done = [&] { return txn.commit("failed to commit tree cache transaction: {}"); };
  TAVO_TRY(found, deep_head());
  if (!found) return done();
  const Deep& head = *found;
  TAVO_TRY(SharedTree tree, shared_tree(conn, head.commit_id));
  if (!tree) return done();  // a chain that lost a link is not cached
  // Trees built on the head keep it as their base, whole now.
  if (auto r = remove_tree_rows(db, head.commit_id, msg); !r) return r;
  TAVO_TRY_VOID(write_resolved_tree_whole(db, head.commit_id, head.tree_id, head.source, head.created_at_ms, *tree));
  return done();
}

SyncResult<void> prune_tree_cache(SyncDb& conn, std::string_view vault_id) {
  sqlite3* db = conn.handle();
  constexpr std::string_view msg = "failed to prune tree cache: {}";
  Txn txn(db);
  if (auto r = txn.begin("failed to start tree cache transaction: {}"); !r) return r;
  std::optional<std::string> local, remote;
  {
    Stmt s(db, "SELECT local_head_commit_id, remote_head_commit_id FROM sync_vaults WHERE vault_id = ?1");
    if (!s.ok()) return std::unexpected(storage(msg, db));
    s.bind(1, vault_id);
    int rc = s.step();
    if (rc == SQLITE_DONE) return txn.commit("failed to commit tree cache transaction: {}");
    if (rc != SQLITE_ROW) return std::unexpected(storage(msg, db));
    local = s.opt_text(0);
    remote = s.opt_text(1);
  }
  struct Tree {
    int64_t created_at_ms;
    std::optional<std::string> base;
    bool recorded;  // its commit is one this device applied or published
  };
  std::unordered_map<std::string, Tree> trees;
  {
    Stmt s(db,
           "SELECT t.commit_id, t.created_at_ms, NULL, c.commit_id IS NOT NULL FROM sync_commit_trees t "
           "LEFT JOIN sync_commits c ON c.commit_id = t.commit_id UNION ALL "
           "SELECT t.commit_id, t.created_at_ms, t.base_commit_id, c.commit_id IS NOT NULL FROM sync_tree_changes t "
           "LEFT JOIN sync_commits c ON c.commit_id = t.commit_id");
    if (!s.ok()) return std::unexpected(storage(msg, db));
    for (;;) {
      int rc = s.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(storage(msg, db));
      trees.insert_or_assign(s.text(0), Tree{s.i64(1), s.opt_text(2), s.i64(3) != 0});
    }
  }
  auto head = local ? trees.find(*local) : trees.end();
  if (head == trees.end()) return txn.commit("failed to commit tree cache transaction: {}");
  // A tree goes by its place in the history: one of a commit this device has recorded (applied or
  // published) that neither head names lies behind the heads, however close its write time. A tree
  // of a commit not recorded (one being published) goes once it is older than the local head's.
  // A tree that stays keeps the trees it is built on.
  const int64_t head_time = head->second.created_at_ms;
  std::unordered_set<std::string_view> old;
  for (const auto& [id, t] : trees)
    if (id != local && id != remote && (t.recorded || t.created_at_ms < head_time)) old.insert(id);
  for (const auto& [id, t] : trees) {
    if (old.contains(id)) continue;
    const Tree* at = &t;
    for (int64_t steps = 0; at->base && steps <= kMaxTreeChangeDepth + 1; ++steps) {
      old.erase(*at->base);
      auto next = trees.find(*at->base);
      if (next == trees.end()) break;
      at = &next->second;
    }
  }
  std::vector<std::string_view> gone(old.begin(), old.end());
  std::sort(gone.begin(), gone.end());
  for (std::string_view id : gone)
    if (auto r = remove_tree_rows(db, id, msg); !r) return r;
  return txn.commit("failed to commit tree cache transaction: {}");
}

// Trees cached beyond those of the local head's chain before pruning is due.
constexpr int64_t kSpareCachedTrees = 8;

SyncResult<bool> sync_db_housekeeping_due(SyncDb& conn, std::string_view vault_id) {
  sqlite3* db = conn.handle();
  Stmt s(db,
         "SELECT (SELECT count(*) FROM sync_commit_trees) + (SELECT count(*) FROM sync_tree_changes), "
         "COALESCE((SELECT c.depth FROM sync_vaults v JOIN sync_tree_changes c "
         "ON c.commit_id = v.local_head_commit_id WHERE v.vault_id = ?1), 0)");
  if (!s.ok()) return std::unexpected(storage("failed to prepare tree cache count: {}", db));
  s.bind(1, vault_id);
  if (s.step() != SQLITE_ROW) return std::unexpected(storage("failed to count cached trees: {}", db));
  const int64_t trees = s.i64(0), depth = s.i64(1);
  if (depth >= kCompactTreeChangeDepth || trees > depth + 1 + kSpareCachedTrees) return true;
  const char* file = sqlite3_db_filename(db, "main");
  struct stat st {};
  return file && *file && ::stat((std::string(file) + "-wal").c_str(), &st) == 0 && st.st_size > kKeptLogBytes;
}

void run_sync_db_housekeeping(SyncDb& db, std::string_view vault_id) {
  (void)compact_tree_cache(db, vault_id);
  (void)prune_tree_cache(db, vault_id);
  checkpoint_sync_db(db);
}

SyncResult<void> delete_tree_cache(SyncDb& conn, std::string_view commit_id) {
  sqlite3* db = conn.handle();
  Txn txn(db);
  if (auto r = txn.begin("failed to start tree cache transaction: {}"); !r) return r;
  if (auto r = detach_dependent_trees(conn, commit_id, "failed to remove tree cache: {}"); !r) return r;
  if (auto r = remove_tree_rows(db, commit_id, "failed to remove tree cache: {}"); !r) return r;
  return txn.commit("failed to commit tree cache transaction: {}");
}

SyncWriteTxn::SyncWriteTxn(SyncDb& db) : db_(db.handle()) {}

SyncWriteTxn::~SyncWriteTxn() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

SyncResult<void> SyncWriteTxn::begin() {
  auto r = exec(db_, "BEGIN IMMEDIATE", "failed to start sync write transaction: {}");
  if (r) open_ = true;
  return r;
}

SyncResult<void> SyncWriteTxn::commit() {
  auto r = exec(db_, "COMMIT", "failed to commit sync write transaction: {}");
  if (r) open_ = false;
  return r;
}

SyncResult<void> upsert_local_commit(SyncDb& conn, const SyncCommitRecord& c) {
  return upsert_local_commits(conn, std::span(&c, 1));
}

SyncResult<void> upsert_local_commits(SyncDb& conn, std::span<const SyncCommitRecord> records) {
  sqlite3* db = conn.handle();
  Stmt s(db,
         "INSERT INTO sync_commits (commit_id, parent_commit_ids_json, commit_kind, direction, status, "
         "created_at_ms, applied_at_ms, error, server_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
         "ON CONFLICT(commit_id) DO UPDATE SET parent_commit_ids_json = excluded.parent_commit_ids_json, "
         "commit_kind = excluded.commit_kind, direction = excluded.direction, status = excluded.status, "
         "applied_at_ms = excluded.applied_at_ms, error = excluded.error, "
         "server_seq = COALESCE(excluded.server_seq, server_seq)");
  for (size_t i = 0; i < records.size(); ++i) {
    const SyncCommitRecord& c = records[i];
    if (i) s.reset();
    if (s.ok())
      s.bind_static(1, std::string_view(c.commit_id))
          .bind_static(2, std::string_view(c.parent_commit_ids_json))
          .bind_static(3, std::string_view(c.commit_kind))
          .bind_static(4, std::string_view(c.direction))
          .bind_static(5, std::string_view(c.status))
          .bind(6, c.created_at_ms)
          .bind(7, c.applied_at_ms)
          .bind(8, c.error)
          .bind(9, c.server_seq);
    if (auto r = run(s, db, "failed to upsert sync commit: {}"); !r) return r;
  }
  return {};
}

SyncResult<void> upsert_conflict(SyncDb& conn, const SyncConflictRecord& c) {
  sqlite3* db = conn.handle();
  Stmt s(db,
         "INSERT INTO sync_conflicts (conflict_id, path, conflict_path, base_commit_id, local_commit_id, "
         "remote_commit_id, status, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
         "ON CONFLICT(conflict_id) DO UPDATE SET path = excluded.path, conflict_path = excluded.conflict_path, "
         "base_commit_id = excluded.base_commit_id, local_commit_id = excluded.local_commit_id, "
         "remote_commit_id = excluded.remote_commit_id, status = excluded.status");
  if (s.ok())
    s.bind(1, std::string_view(c.conflict_id))
        .bind(2, std::string_view(c.path))
        .bind(3, std::string_view(c.conflict_path))
        .bind(4, c.base_commit_id)
        .bind(5, c.local_commit_id)
        .bind(6, c.remote_commit_id)
        .bind(7, std::string_view(c.status))
        .bind(8, c.created_at_ms);
  return run(s, db, "failed to upsert sync conflict: {}");
}

SyncResult<std::vector<SyncConflictRecord>> list_open_conflicts(SyncDb& conn) {
  sqlite3* db = conn.handle();
  Stmt s(db,
         "SELECT conflict_id, path, conflict_path, base_commit_id, local_commit_id, remote_commit_id, status, "
         "created_at_ms FROM sync_conflicts WHERE status = 'open' ORDER BY created_at_ms, conflict_path");
  if (!s.ok()) return std::unexpected(storage("failed to prepare conflict list: {}", db));
  std::vector<SyncConflictRecord> out;
  for (;;) {
    int rc = s.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(storage("failed to query sync conflicts: {}", db));
    out.push_back({s.text(0), s.text(1), s.text(2), s.opt_text(3), s.opt_text(4), s.opt_text(5), s.text(6), s.i64(7)});
  }
  return out;
}

SyncResult<void> resolve_missing_conflict_copy(SyncDb& conn, std::string_view conflict_id,
                                               std::string_view normalized_copy_path, int64_t now_ms) {
  sqlite3* db = conn.handle();
  {
    Stmt s(db, "UPDATE sync_conflicts SET status = 'resolved' WHERE conflict_id = ?1 AND status = 'open'");
    if (s.ok()) s.bind(1, conflict_id);
    if (auto r = run(s, db, "failed to resolve sync conflict: {}"); !r) return r;
  }
  Stmt s(db,
         "UPDATE sync_files SET deleted = 1, dirty = 0, mtime_ms = ?2 WHERE normalized_path = ?1 AND "
         "last_synced_commit_id IS NULL");
  if (s.ok()) s.bind(1, normalized_copy_path).bind(2, now_ms);
  return run(s, db, "failed to mark unsynced file deleted clean: {}");
}

SyncResult<void> clear_stale_dirty(SyncDb& conn, std::string_view local_head) {
  sqlite3* db = conn.handle();
  constexpr std::string_view msg = "failed to clear stale dirty sync files: {}";
  Txn txn(db);
  if (auto r = txn.begin(msg); !r) return r;
  // A head without a cached tree counts as an empty tree.
  TAVO_TRY(auto tree, resolved_tree(conn, local_head));
  std::unordered_map<std::string_view, const SyncTreeEntryRecord*> in_tree;
  if (tree) {
    in_tree.reserve(tree->size());
    for (const auto& e : *tree) in_tree.emplace(e.file_id, &e);
  }
  std::vector<std::string> stale;
  {
    Stmt s(db, "SELECT file_id, normalized_path, kind, plaintext_hash, deleted FROM sync_files WHERE dirty = 1");
    if (!s.ok()) return std::unexpected(storage(msg, db));
    for (;;) {
      int rc = s.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(storage(msg, db));
      auto it = in_tree.find(s.text(0));
      const bool same =
          s.i64(4) != 0
              ? it == in_tree.end()
              : it != in_tree.end() && it->second->normalized_path == s.text(1) && it->second->kind == s.text(2) &&
                    it->second->plaintext_hash.value_or("") == s.opt_text(3).value_or("");
      if (same) stale.push_back(s.text(0));
    }
  }
  Stmt clean(db, "UPDATE sync_files SET dirty = 0, last_synced_commit_id = ?1 WHERE file_id = ?2");
  for (const auto& id : stale) {
    if (!clean.ok()) return std::unexpected(storage(msg, db));
    clean.reset();
    clean.bind(1, local_head).bind(2, std::string_view(id));
    if (clean.step() != SQLITE_DONE) return std::unexpected(storage(msg, db));
  }
  return txn.commit(msg);
}

SyncResult<void> delete_vault_row(SyncDb& conn, std::string_view vault_id) {
  sqlite3* db = conn.handle();
  Stmt s(db, "DELETE FROM sync_vaults WHERE vault_id = ?1");
  if (s.ok()) s.bind(1, vault_id);
  return run(s, db, "failed to delete sync vault: {}");
}

SyncResult<void> mark_vault_files_for_merge(SyncDb& conn) {
  auto r = exec(conn.handle(),
                "BEGIN IMMEDIATE;"
                "DELETE FROM sync_tree_entries; DELETE FROM sync_commit_trees;"
                "DELETE FROM sync_tree_change_entries; DELETE FROM sync_tree_changes;"
                "UPDATE sync_files SET dirty = 1, last_synced_commit_id = NULL WHERE deleted = 0;"
                "UPDATE sync_files SET dirty = 0, last_synced_commit_id = NULL WHERE deleted = 1;"
                "COMMIT;",
                "failed to mark vault files for merge: {}");
  if (!r) sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  return r;
}

namespace {
constexpr std::string_view kLastRunErrorKey = "last_run_error";
}

SyncResult<std::optional<StoredRunError>> read_last_run_error(SyncDb& db) {
  Stmt s(db.handle(), "SELECT value FROM sync_metadata WHERE key = ?1");
  if (!s.ok()) return std::unexpected(storage("failed to read sync metadata: {}", db.handle()));
  s.bind(1, kLastRunErrorKey);
  const int rc = s.step();
  if (rc == SQLITE_DONE) return std::optional<StoredRunError>{};
  if (rc != SQLITE_ROW) return std::unexpected(storage("failed to read sync metadata: {}", db.handle()));
  // A value this build cannot read counts as none.
  const Json v = Json::parse(s.text(0), nullptr, false);
  if (!v.is_object() || !v.contains("category") || !v["category"].is_string() || !v.contains("message") ||
      !v["message"].is_string())
    return std::optional<StoredRunError>{};
  return std::optional<StoredRunError>(StoredRunError{v["category"].get<std::string>(), v["message"].get<std::string>()});
}

SyncResult<void> write_last_run_error(SyncDb& db, const std::optional<StoredRunError>& error) {
  if (!error) {
    Stmt s(db.handle(), "DELETE FROM sync_metadata WHERE key = ?1");
    if (s.ok()) s.bind(1, kLastRunErrorKey);
    return run(s, db.handle(), "failed to clear the last sync error: {}");
  }
  Json v = Json::object();
  v["category"] = error->category;
  v["message"] = error->message;
  Stmt s(db.handle(),
         "INSERT INTO sync_metadata (key, value) VALUES (?1, ?2) "
         "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  const std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (s.ok()) s.bind(1, kLastRunErrorKey).bind(2, std::string_view(text));
  return run(s, db.handle(), "failed to persist the last sync error: {}");
}

}  // namespace tavo::sync
