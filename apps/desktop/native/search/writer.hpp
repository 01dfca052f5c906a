#pragma once
// The index writer: one thread per runtime that owns the only writing connection and runs
// jobs in arrival order (index, remove or rename one file, rebuild everything, stop).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "search/db.hpp"
#include "search/models.hpp"

namespace tavo::search::writer {

struct FullRebuild {
  std::string reason;
};
struct IndexFile {
  std::string path;
  std::string source;
};
struct RemoveFile {
  std::string path;
  bool is_dir = false;
  std::string source;
};
struct RenameFile {
  std::string from;
  std::string to;
  bool is_dir = false;
  std::string source;
};
struct Shutdown {};

using WriterJob = std::variant<FullRebuild, IndexFile, RemoveFile, RenameFile, Shutdown>;

inline constexpr std::string_view kClosedChannel = "sending on a closed channel";

// A writer's queue with counts of the jobs accepted and finished.
struct WriterChannel {
  Channel<WriterJob> jobs;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> opened{false};  // the writer's connection is open
  std::atomic<bool> cancel{false};  // a shutdown is waiting: a running rebuild stops early
};

// A sending end of a writer's channel; copies share the channel. Sends fail once the writer
// thread has ended.
class WriterSender {
 public:
  WriterSender() = default;
  explicit WriterSender(std::shared_ptr<WriterChannel> channel) : channel_(std::move(channel)) {}
  std::expected<void, std::string> send(WriterJob job) const;
  // Asks a running rebuild to stop at its next batch (what it committed stays) and sends
  // Shutdown.
  void cancel_and_shut_down() const;
  bool cancelled() const;
  // The writer has opened its connection and handled every job sent so far (or has ended).
  bool drained() const;

 private:
  std::shared_ptr<WriterChannel> channel_;
};

// Job kinds recorded in the debug counters.
inline constexpr std::string_view kJobIndexFile = "index-file";
inline constexpr std::string_view kJobIndexFileSkip = "index-file-skip";
inline constexpr std::string_view kJobRemoveFile = "remove-file";
inline constexpr std::string_view kJobRenameFile = "rename-file";
inline constexpr std::string_view kJobFullRebuild = "full-rebuild";

// Documents per rebuild transaction.
inline constexpr size_t kRebuildBatch = 50;

// Starts the writer thread for `root` (canonical) on the database at `db_path`; returns the
// sender. The thread is not joined: it ends after a Shutdown job or when its connection fails.
WriterSender start_writer_thread(std::string root, std::filesystem::path db_path, RuntimeShared shared);

// Asks for a full rebuild, absorbing the request into a queued or running one. Never fails.
void queue_rebuild(const RuntimeShared& shared, const WriterSender& sender, std::string_view reason);

// Writer threads of this process that have not ended yet.
size_t running_writers();

// What an incremental job changed, for selective re-resolution.
struct ReResolutionPlan {
  std::unordered_set<int64_t> upserted_note_uids;
  std::unordered_set<std::string> normalized_targets;
  std::unordered_set<std::string> target_basenames;
  std::unordered_set<int64_t> removed_note_uids;

  // Adds the normalised form of a changed path and its basename.
  void add_path(std::string_view path);
  bool empty() const;
};

// The rows of the Markdown file `path` below `root`, or none when the path is not Markdown, the
// file is gone or it resolves outside the root. The note uid is the exact doc id's, else that
// of the unique case-insensitive match whose own file no longer exists.
db::Result<std::optional<db::IndexedDocument>> build_document(const db::Connection& conn, const std::string& root,
                                                              std::string_view path);

// Every non-ignored Markdown path below `root` (vault-relative), in directory order. Symbolic
// links are followed only to targets inside the root, and a directory already on the walk's
// path is not entered again.
db::Result<std::vector<std::string>> collect_markdown_files(const std::string& root);

// Modification time in milliseconds (following links); the current time when unreadable or
// before the epoch.
int64_t mtime_ms(const std::string& path);

// The indexed documents as the resolver sees them, kept by the writer in step with its own
// writes so that a job needs no reload of every identity.
class IdentityIndex {
 public:
  explicit IdentityIndex(std::span<const wikilink::DocIdentity> identities);
  // The document `doc_id` now has the note `uid` (replacing whatever held either).
  void put(const std::string& doc_id, int64_t uid);
  void remove(const std::string& doc_id);
  const wikilink::DocIndex& index() const { return index_; }
  size_t size() const { return uid_by_doc_.size(); }

 private:
  void remove_uid(int64_t uid);
  wikilink::DocIndex index_;
  std::unordered_map<std::string, int64_t> uid_by_doc_;
  std::unordered_map<int64_t, std::string> doc_by_uid_;
};

// The job handlers on one connection; the writer thread runs one of these.
class Writer {
 public:
  Writer(const db::Connection& conn, std::string root, RuntimeShared shared, WriterSender self)
      : conn_(conn), root_(std::move(root)), shared_(std::move(shared)), self_(std::move(self)) {}

  // Runs one job (not Shutdown); an error also goes into the status.
  void run(const WriterJob& job);

  db::Status handle_index_file(const std::string& path, const std::string& source);
  db::Status handle_remove_file(const std::string& path, bool is_dir, const std::string& source);
  db::Status handle_rename_file(const std::string& from, const std::string& to, bool is_dir,
                                const std::string& source);
  db::Status handle_full_rebuild(const std::string& reason);

  // Called after every status change (tests watch a rebuild's progress with it).
  std::function<void(const IndexerStatus&)> on_status;

 private:
  db::Status rereresolve_wikilinks(const ReResolutionPlan& plan);
  // Loads the identities and link counts when they are not held (first job, after a failure).
  db::Status ensure_loaded();
  db::Status reload();
  void forget() {
    identities_.reset();
    links_.reset();
  }
  db::Status refresh_idle_status();
  void set_indexing_status(uint64_t total, uint64_t indexed);
  void set_error(std::string message);
  void record_last_job(std::string_view kind, std::optional<std::string> path, std::string_view source);
  void notify_status();

  const db::Connection& conn_;
  std::string root_;
  RuntimeShared shared_;
  WriterSender self_;
  std::optional<IdentityIndex> identities_;
  std::optional<db::LinkCounts> links_;
};

}  // namespace tavo::search::writer
