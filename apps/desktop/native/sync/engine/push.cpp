#include "sync/engine/push.hpp"
#include "sync/base/switches.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/result.hpp"
#include "common/utf8.hpp"
#include "sync/format/packer.hpp"
#include "sync/base/parallel.hpp"
#include "sync/scan/scanner.hpp"
#include "sync/base/types.hpp"

namespace tavo::sync {

namespace {

using client::SyncCommitKind;
using client::SyncObjectKind;

constexpr std::string_view kCommitBodyRef = "commit-body";
// Packs compressed or sealed at once.
constexpr size_t kMaxSealThreads = 8;

using PackTargets = std::vector<std::pair<std::string, client::SyncObjectKind>>;

// The stage times of one push (PushStageTimes), noted from whichever thread runs a stage.
class StageTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Stage = PushStageSpan PushStageTimes::*;

  // A stage that ran from `from` to `to`; `busy` is its time on this thread when less than that.
  void add(Stage stage, Clock::time_point from, Clock::time_point to, std::optional<Clock::duration> busy = {}) {
    const double b = seconds(from - start_), e = seconds(to - start_), d = busy ? seconds(*busy) : e - b;
    std::lock_guard lock(mutex_);
    PushStageSpan& s = times_.*stage;
    if (s.end_s == 0 || b < s.begin_s) s.begin_s = b;
    s.end_s = std::max(s.end_s, e);
    s.busy_s += d;
  }
  // The times noted so far, the push's total as of now.
  PushStageTimes times() const {
    std::lock_guard lock(mutex_);
    PushStageTimes out = times_;
    out.total_s = seconds(Clock::now() - start_);
    return out;
  }

  // Notes the stage from its construction to its end.
  class Scope {
   public:
    Scope(StageTimer& timer, Stage stage) : timer_(timer), stage_(stage) {}
    ~Scope() { timer_.add(stage_, from_, Clock::now()); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StageTimer& timer_;
    Stage stage_;
    Clock::time_point from_ = Clock::now();
  };

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  const Clock::time_point start_ = Clock::now();
  mutable std::mutex mutex_;
  PushStageTimes times_;
};

// Seals pack i as `seal(i)` for every target on a few threads. The results keep target order, the
// first failure in that order decides, and no pack is started after a failure.
template <class Seal>
SyncResult<std::vector<ReservedEncryptedUploadObject>> seal_in_order(const PackTargets& targets, Seal seal) {
  std::vector<std::optional<SyncResult<EncryptedPack>>> sealed(targets.size());
  std::atomic<bool> failed{false};
  parallel_for(targets.size(), kMaxSealThreads, [&](size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    SyncResult<EncryptedPack> pack = std::unexpected(SyncError::storage("pack sealing failed"));
    try {
      pack = seal(i);
    } catch (const std::exception& e) {  // out of memory on a worker thread
      pack = std::unexpected(SyncError::storage(fmt::format("pack sealing failed: {}", e.what())));
    }
    if (!pack) failed = true;
    sealed[i] = std::move(pack);
  });
  std::vector<ReservedEncryptedUploadObject> out;
  out.reserve(targets.size() + 1);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!sealed[i]) continue;  // not started after a failure, which is met below or above
    if (!*sealed[i]) return std::unexpected(std::move(sealed[i]->error()));
    out.push_back(ReservedEncryptedUploadObject{targets[i].first, std::move((*sealed[i])->ciphertext),
                                                targets[i].second, std::move((*sealed[i])->ciphertext_sha256)});
  }
  if (out.size() != targets.size()) return std::unexpected(SyncError::transport("pack sealing stopped early"));
  return out;
}

SyncResult<void> require(std::string_view value, std::string_view name) {
  if (client::is_blank(value)) return std::unexpected(SyncError::invalid_argument(fmt::format("{} is required", name)));
  return {};
}

void append_texts(std::string& out, std::span<const std::string> values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, values[i]);
  }
  out += ']';
}

std::string parents_json(const std::vector<std::string>& parents) {
  std::string out;
  append_texts(out, parents);
  return out;
}

SyncError missing_pack(std::string_view ref) {
  return SyncError::transport(fmt::format("missing reserved pack object for {}", ref));
}

// Step 3 of the vault row: a new row with both heads at the service's head, or the bound fields
// of the stored one refreshed (and, for a merge commit, its remote head), written without
// touching what another writer may have recorded since; answered as it stands afterwards.
SyncResult<SyncVaultRecord> write_vault_row(const PushLocalChangesInput& input, std::string_view head_id, bool merge) {
  std::optional<std::string> head = head_id.empty() ? std::nullopt : std::optional<std::string>(head_id);
  SyncVaultBinding binding{.vault_id = input.vault_id,
                           .root_path = vault_root_text(input.root),
                           .remote_workspace_id = input.workspace_id,
                           .device_id = input.device_id,
                           .enabled = true,
                           .remote_head = std::nullopt,
                           .new_local_head = head,
                           .now_ms = input.now_ms};
  TAVO_TRY(auto existing, get_vault(input.db, input.vault_id));
  if (merge || !existing) binding.remote_head = std::string(head_id);
  TAVO_TRY_VOID(write_vault_binding(input.db, binding));
  TAVO_TRY(auto row, get_vault(input.db, input.vault_id));
  if (!row) return std::unexpected(SyncError::storage("failed to read sync vault: the row is gone"));
  return std::move(*row);
}

SyncResult<void> require_local_head(const SyncVaultRecord& row, std::string_view head_id) {
  if (!head_id.empty() && (!row.local_head_commit_id || *row.local_head_commit_id != head_id))
    return std::unexpected(SyncError::transport(
        fmt::format("remote head {} is not present locally; pull is required before push", head_id)));
  return {};
}

// A scan keeps no contents: the packs read their files again.
struct Scanned {
  std::vector<ScannedFile> files;  // every file, or (no row dirty) those left out only keep their rows
  ScanApplyResult applied;  // the rows left live and dirty, and those marked deleted
  bool unchanged = false;  // no row written and none dirty: nothing to publish
  std::optional<std::vector<SyncFileIssue>> unreadable;  // what the scan could not read, when it scanned
};

SyncResult<void> seal_commit_body(std::vector<ReservedEncryptedUploadObject>& out, const Key32& workspace_key,
                                  std::string_view workspace_id, std::string_view commit_id,
                                  std::string_view commit_kind, const std::vector<std::string>& parents,
                                  std::string_view device_id, int64_t device_seq,
                                  const ReservedCommitObjects& reserved, const CommitBody& body,
                                  std::string_view changes_json);
// The file ids a commit of the plan marks synced, each once, in ascending order.
std::vector<std::string> published_file_ids(const SyncPlan& plan);
// The publish record less the tree cache: the files, the commit and the vault row.
SyncResult<void> record_published_rows(SyncDb& db, std::string_view vault_id, std::string_view commit_id,
                                       CommitKind kind, const std::vector<std::string>& parents,
                                       std::span<const std::string> file_ids, std::span<const PublishedFile> as_read,
                                       int64_t device_seq, int64_t now_ms);

// apply_scan on its own thread, for a checkpoint: nothing before its publish reads the rows, and the
// publish waits for them. The database is not touched by anyone else until wait() or destruction.
// The rows are written from views of the scan's records, which the caller hands over once it no
// longer needs them (adopt): they go with the rows.
class DeferredApply {
 public:
  DeferredApply(SyncDb& db, const std::vector<ScannedFile>& files, int64_t now_ms, StageTimer& timer)
      : db_(db), now_ms_(now_ms), timer_(timer), inputs_(file_input_views(files)) {
    try {
      if (kept_on(KeptPiece::DatabaseAhead)) {
        thread_ = std::thread([this] { run(); });
        db_.lend_ahead();
        return;
      }
    } catch (const std::system_error&) {
      // no thread: done here
    }
    run();
  }
  ~DeferredApply() { join(); }
  DeferredApply(const DeferredApply&) = delete;
  DeferredApply& operator=(const DeferredApply&) = delete;

  SyncResult<void> wait() {
    join();
    return result_;
  }
  // The records the views point into; kept until the rows are written, then let go.
  void adopt(std::vector<ScannedFile> files) {
    std::unique_lock lock(mutex_);
    if (!done_) {
      files_ = std::move(files);
      return;
    }
    lock.unlock();
    std::vector<ScannedFile>().swap(files);
  }

 private:
  void run() {
    try {
      StageTimer::Scope timed(timer_, &PushStageTimes::rows);
      result_ = record_scan_rows(db_, inputs_, now_ms_);
    } catch (const std::exception& e) {  // out of memory on the worker thread
      result_ = std::unexpected(SyncError::storage(fmt::format("failed to record the scan: {}", e.what())));
    }
    std::vector<SyncFileInputView>().swap(inputs_);
    std::vector<ScannedFile> files;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      files.swap(files_);
    }
  }

  void join() {
    if (!thread_.joinable()) return;
    thread_.join();
    db_.take_back();
  }

  SyncDb& db_;
  int64_t now_ms_;
  StageTimer& timer_;
  std::vector<SyncFileInputView> inputs_;
  SyncResult<void> result_;
  std::mutex mutex_;
  bool done_ = false;
  std::vector<ScannedFile> files_;
  std::thread thread_;
};

// The new commit's tree cache, written on its own thread while the objects seal, upload and the
// commit is published; the scan's rows of a checkpoint are written first on the same thread, and
// `on_rows_failed` is called there when they fail (the caller stops the uploads with it). The
// cache is removed again unless kept: when the commit is not published, or under another id.
class SpeculativeTree {
 public:
  SpeculativeTree(SyncDb& db, DeferredApply* applying, std::string commit_id, std::string tree_id,
                  std::string_view base_commit_id, MaterializedTree tree, int64_t now_ms, StageTimer& timer,
                  std::function<void()> on_rows_failed = {})
      : db_(db), applying_(applying), commit_id_(std::move(commit_id)), tree_id_(std::move(tree_id)),
        base_commit_id_(base_commit_id), tree_(std::move(tree)), now_ms_(now_ms), timer_(timer),
        on_rows_failed_(std::move(on_rows_failed)) {
    scan_rows_ = scan_rows_promise_.get_future();
    try {
      if (kept_on(KeptPiece::DatabaseAhead)) {
        thread_ = std::thread([this] { run(); });
        db_.lend_ahead();
        return;
      }
    } catch (const std::system_error&) {
      // no thread: done here
    }
    run();
  }
  ~SpeculativeTree() {
    join();
    if (persisted_ && !kept_) (void)delete_tree_cache(db_, commit_id_);
  }
  SpeculativeTree(const SpeculativeTree&) = delete;
  SpeculativeTree& operator=(const SpeculativeTree&) = delete;

  // The outcome of the scan's rows (none to write is success); the publish waits for it.
  SyncResult<void> scan_rows() { return scan_rows_.get(); }
  // The tree as it was given, before keep_for (for writing the cache under another id). Once
  // written, it is read back from the cache.
  SyncResult<std::vector<SyncTreeEntryRecord>> take_tree() {
    join();
    if (persisted_) {
      TAVO_TRY(auto tree, list_tree_entries(db_, commit_id_));
      for (auto& e : tree)
        if (e.commit_id == commit_id_) e.commit_id.clear();
      (void)delete_tree_cache(db_, commit_id_);
      persisted_ = false;
      return tree;
    }
    try {
      tree_.own_entries();
    } catch (const std::exception& e) {
      return std::unexpected(SyncError::storage(fmt::format("failed to copy the commit's tree: {}", e.what())));
    }
    auto& entries = tree_.entries;
    for (size_t i : filled_) entries[i].commit_id.clear();
    filled_.clear();
    return std::move(entries);
  }
  // Waits for the cache; true when it was written under `published_id`, and then it stays.
  bool keep_for(std::string_view published_id) {
    join();
    kept_ = persisted_ && published_id == commit_id_;
    return kept_;
  }

 private:
  void join() {
    if (!thread_.joinable()) return;
    thread_.join();
    db_.take_back();
  }
  void run() {
    SyncResult<void> rows;
    try {
      if (applying_) rows = applying_->wait();
    } catch (const std::exception& e) {
      rows = std::unexpected(SyncError::storage(fmt::format("failed to record the scan: {}", e.what())));
    }
    const bool ok = rows.has_value();
    scan_rows_promise_.set_value(std::move(rows));
    if (!ok) {
      if (on_rows_failed_) on_rows_failed_();
      return;
    }
    auto& entries = tree_.entries;
    std::optional<StageTimer::Scope> caching(std::in_place, timer_, &PushStageTimes::cache);
    try {
      // A spliced tree's entries are copied here, off the publishing thread; the text they view stays.
      tree_.own_entries();
      for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].commit_id.empty()) {
          entries[i].commit_id = commit_id_;
          filled_.push_back(i);
        }
      // The commit ids are not part of the entries' canonical form: the text of the tree id stays.
      std::vector<const SyncTreeEntryRecord*> refs, changed;
      refs.reserve(entries.size());
      for (const auto& e : entries) refs.push_back(&e);
      for (size_t i : tree_.changed) changed.push_back(&entries[i]);
      const TreeDelta delta{base_commit_id_, changed, tree_.removed};
      persisted_ = persist_tree_cache_refs(db_, commit_id_, tree_id_, tree_.json, "local", now_ms_, refs,
                                           tree_.base ? &delta : nullptr)
                       .has_value();
    } catch (const std::exception&) {
      persisted_ = false;  // written after the publish instead
    }
    caching.reset();
    // Once written, the cache holds the tree, and its text is kept for the next commit on it.
    if (persisted_) {
      try {
        if (tree_text_is_kept(entries.size()))
          if (auto text = tree_text_of(std::move(entries), std::move(tree_.json), std::move(tree_.ends)))
            keep_tree_text(db_, commit_id_, tree_id_, now_ms_, share_tree_text(std::move(*text)));
      } catch (const std::exception&) {
        // out of memory: the next commit writes its text whole
      }
      std::vector<SyncTreeEntryRecord>().swap(entries);
      std::vector<size_t>().swap(filled_);
    }
    std::string().swap(tree_.json);
    std::vector<size_t>().swap(tree_.ends);
    tree_.base.reset();
  }

  SyncDb& db_;
  DeferredApply* applying_;
  std::string commit_id_, tree_id_, base_commit_id_;
  MaterializedTree tree_;
  std::vector<size_t> filled_;  // entries given this commit's id for the cache
  int64_t now_ms_;
  StageTimer& timer_;
  std::function<void()> on_rows_failed_;
  std::promise<SyncResult<void>> scan_rows_promise_;
  std::future<SyncResult<void>> scan_rows_;
  bool persisted_ = false, kept_ = false;
  std::thread thread_;
};

// A pack's file as it is now: read into `bytes` (false: none) when it is a regular file of at most
// `room` bytes; none when it went, was replaced by something else or outgrew the room. `size_hint`
// is the size expected. The buffer keeps its room from file to file.
SyncResult<bool> read_file_into(const std::filesystem::path& file, int64_t size_hint, int64_t room,
                                std::string& bytes) {
  bytes.clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return false;
    return std::unexpected(SyncError::storage(fmt::format("failed to read sync file {}: {}", file.native(), std::strerror(err))));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || room < 0 || st.st_size > room) {
    ::close(fd);
    return false;
  }
  const size_t limit = static_cast<size_t>(room);
  int read_errno = 0;
  // One byte more than the file holds is asked for, so that a file that grows meanwhile reads on.
  size_t want = static_cast<size_t>(std::max<int64_t>({st.st_size, size_hint, 0})) + 1;
  for (;;) {
    want = std::min(want, limit + 1);
    const size_t have = bytes.size();
    bytes.resize_and_overwrite(want, [&](char* p, size_t n) {
      size_t got = have;
      while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) read_errno = errno;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      return got;
    });
    if (read_errno != 0 || bytes.size() < want || bytes.size() > limit) break;
    want *= 2;
  }
  ::close(fd);
  if (read_errno != 0)
    return std::unexpected(
        SyncError::storage(fmt::format("failed to read sync file {}: {}", file.native(), std::strerror(read_errno))));
  return bytes.size() <= limit;
}

// read_file_into a string of its own.
SyncResult<std::optional<std::string>> read_file_now(const std::filesystem::path& file, int64_t size_hint,
                                                     int64_t room) {
  std::string bytes;
  TAVO_TRY(bool read, read_file_into(file, size_hint, room, bytes));
  if (!read) return std::nullopt;
  return bytes;
}

// A file of a pack read before the commit's identity is fixed whose bytes are not the planned
// ones: it is published as read.
struct ReadAtPacking {
  PublishedFile file;
  std::string entry_id;
};

// The progress of a push's uploads, which go one batch per object, shown as one transfer of all
// of them: one start, every object's completion and failure, and one end after the last batch. A
// batch that starts over starts the whole transfer over at the objects already done.
class UploadProgress final : public TransferProgressSink {
 public:
  UploadProgress(std::shared_ptr<TransferProgressSink> sink, uint64_t batches) : sink_(std::move(sink)), batches_(batches) {}
  void on_transfer_progress(TransferProgressEvent event) override {
    using Ev = TransferProgressEvent;
    std::lock_guard lock(mutex_);
    if (auto* started = std::get_if<Ev::Started>(&event.value)) {
      if (started->attempt <= 1 && begun_) return;
      begun_ = true;
      started->total_objects = batches_;
      sink_->on_transfer_progress(std::move(event));
      for (uint64_t i = 0; i < completed_; ++i) sink_->on_transfer_progress({Ev::ObjectCompleted{TransferDirection::Upload}});
      return;
    }
    if (std::holds_alternative<Ev::ObjectCompleted>(event.value)) ++completed_;
    if (std::holds_alternative<Ev::Finished>(event.value) && ++finished_ < batches_) return;
    sink_->on_transfer_progress(std::move(event));
  }

 private:
  std::shared_ptr<TransferProgressSink> sink_;
  const uint64_t batches_;
  std::mutex mutex_;
  bool begun_ = false;
  uint64_t completed_ = 0, finished_ = 0;
};

ObjectTransferQueue with_upload_progress(const ObjectTransferQueue& queue, uint64_t batches) {
  ObjectTransferQueue out = queue;
  if (queue.progress_sink()) out.set_progress_sink(std::make_shared<UploadProgress>(queue.progress_sink(), batches));
  return out;
}

SyncError changed_while_packed(std::string_view path) {
  return SyncError::storage(fmt::format("sync file changed while it was packed: {}", path));
}

// Reads, compresses and seals the plan's packs one by one on a few threads, and uploads them on
// threads of their own, one per upload the queue allows at once: a pack thread hands its sealed
// pack over and goes on to the next. Each pack thread holds one pack at a time, and at most one
// sealed pack per upload thread is handed over and not yet uploaded beside those uploading, so no
// more packs than the pack threads and twice the upload threads are in memory at once. The first pack of
// each thread is read before the commit's identity is fixed (read_early): a file saved since the
// scan is packed as read, and the commit publishes those bytes. Later packs are read once the
// identity is fixed and must still hold the bytes the plan hashed: a file saved since the scan
// stops the stream (changed()), and no pack with other bytes than the planned ones is sealed. So
// do a file that went or outgrew its pack's room in a first pack. The archives are compressed as
// soon as the object ids are known; sealing waits for the commit id (seal_under), uploading for
// open_uploads; the commit body goes up beside them (finish).
class PackStream {
 public:
  PackStream(const ObjectTransferQueue& queue, const PushLocalChangesInput& input, std::span<PackShardPlan> shards,
             const ReservedCommitObjects& reserved, int64_t max_pack_plaintext_bytes, StageTimer& timer)
      : queue_(with_upload_progress(queue, shards.size() + 1)), root_(input.root), workspace_id_(input.workspace_id), device_id_(input.device_id),
        key_(input.workspace_key), shards_(shards), room_(max_pack_plaintext_bytes), timer_(timer),
        upload_permits_(std::max<uint64_t>(1, queue.config().max_upload_concurrency)) {
    results_.resize(shards.size() + 1);  // the packs', then the body's
    targets_.reserve(shards.size());
    for (const auto& shard : shards) {
      auto it = reserved.pack_objects.find(shard.id);
      auto kind = pack_object_kind(shard.pack_kind);
      if (it == reserved.pack_objects.end() || !kind) {
        missing_ = it == reserved.pack_objects.end() ? std::optional(missing_pack(shard.id)) : std::optional(kind.error());
        return;  // met again, in its place, by the callers' own checks
      }
      targets_.emplace_back(it->second, *kind);
    }
    const size_t workers = push_pack_threads(shards.size());
    // A thread's first pack is read early: no thread takes a second one before the identity is
    // fixed, so the packs below the number of threads started are the early ones.
    early_ = workers;
    read_early_.resize(workers);
    for (size_t w = 0; w < workers; ++w) {
      try {
        pool_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; finish() packs what is left
      }
    }
    for (uint64_t u = 0; u < upload_permits_ && !pool_.empty(); ++u) {
      try {
        uploaders_.emplace_back([this] { upload_handed(); });
      } catch (const std::system_error&) {
        break;  // fewer upload threads; with none, the pack threads upload their own packs
      }
    }
    std::lock_guard lock(mutex_);
    early_ = pool_.size();
    gate_.notify_all();
  }
  ~PackStream() {
    stop();
    join();
    join_uploaders();
  }
  PackStream(const PackStream&) = delete;
  PackStream& operator=(const PackStream&) = delete;

  void seal_under(std::string_view commit_id) {
    std::lock_guard lock(mutex_);
    commit_id_ = commit_id;
    attempt_id_ = fmt::format("upload_{}", commit_id);
    sealing_ = true;
    gate_.notify_all();
  }
  void open_uploads() {
    std::lock_guard lock(mutex_);
    uploads_open_ = true;
    gate_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    gate_.notify_all();
  }
  bool changed() const { return changed_.load(); }

  // Waits until the early packs are read: their files whose bytes differ from the plan's, in
  // shard order; none when the stream stopped (finish gives the failure).
  std::optional<std::vector<ReadAtPacking>> read_early() {
    std::unique_lock lock(mutex_);
    gate_.wait(lock, [&] { return stop_ || early_done_ >= early_; });
    if (stop_) return std::nullopt;
    std::vector<ReadAtPacking> out;
    for (size_t i = 0; i < early_; ++i)
      out.insert(out.end(), std::make_move_iterator(read_early_[i].begin()),
                 std::make_move_iterator(read_early_[i].end()));
    return out;
  }

  // Uploads the commit body beside the packs still on their way and waits for every pack: the
  // metadata of the uploaded packs in shard order and the body's, or the first failure in that
  // order (a pack's before the body's).
  SyncResult<std::vector<client::UploadedObjectMetadata>> finish(std::vector<ReservedEncryptedUploadObject> body) {
    if (missing_) return std::unexpected(*missing_);
    if (pool_.empty()) work();
    const size_t body_at = shards_.size();
    const bool has_body = !body.empty();
    if (has_body) {
      std::string attempt_id;
      {
        std::lock_guard lock(mutex_);
        attempt_id = attempt_id_;
      }
      hand_over(body_at, std::move(attempt_id), std::move(body));
    }
    join();
    {
      std::lock_guard lock(mutex_);
      packing_done_ = true;
      gate_.notify_all();
    }
    join_uploaders();
    std::vector<client::UploadedObjectMetadata> out;
    out.reserve(shards_.size() + 1);
    for (size_t i = 0; i < body_at; ++i) {
      auto& r = results_[i];
      if (!r) continue;  // not packed after a failure, which is met below or above
      if (!*r) return std::unexpected(std::move(r->error()));
      out.insert(out.end(), std::make_move_iterator((*r)->begin()), std::make_move_iterator((*r)->end()));
    }
    if (out.size() < shards_.size()) return std::unexpected(SyncError::transport("pack upload stopped early"));
    if (!has_body) return out;
    auto& body_uploaded = results_[body_at];
    if (!body_uploaded) return std::unexpected(SyncError::transport("pack upload stopped early"));
    if (!*body_uploaded) return std::unexpected(std::move(body_uploaded->error()));
    out.insert(out.end(), std::make_move_iterator((*body_uploaded)->begin()),
               std::make_move_iterator((*body_uploaded)->end()));
    return out;
  }

 private:
  using Uploaded = SyncResult<std::vector<client::UploadedObjectMetadata>>;

  // What a pack thread keeps from one pack to the next: the compressor and its output, and the
  // buffer its files are read into.
  struct PackBuffers {
    PackCompressor compressor;
    std::string file;
  };

  void work() {
    std::optional<PackBuffers> buffers;
    for (size_t i; !stopping() && (i = next_.fetch_add(1)) < shards_.size();) {
      std::optional<SyncError> failed;
      try {
        if (!buffers) buffers.emplace();
        failed = pack(i, *buffers);
      } catch (const std::exception& e) {  // out of memory on a worker thread
        failed = SyncError::storage(fmt::format("pack sealing failed: {}", e.what()));
      }
      if (failed) {
        results_[i] = std::unexpected(std::move(*failed));
        stop();
      }
    }
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  // The pack's archive compressed, each file read as it is due and let go once compressed, as long
  // as every file holds the planned bytes; none when one does not (`differs` is its path).
  SyncResult<std::optional<std::string_view>> compress_as_planned(size_t i, PackBuffers& buffers,
                                                                  const std::string*& differs) {
    const auto& shard = shards_[i];
    std::vector<PackEntrySource> sources;
    sources.reserve(shard.entries.size());
    for (const auto& e : shard.entries) sources.push_back({e.entry_id, e.plaintext_hash, e.size_bytes});
    const auto from = StageTimer::Clock::now();
    StageTimer::Clock::duration reading{};
    auto out = buffers.compressor.compress_streamed(
        targets_[i].first, sources, [&](size_t k) -> SyncResult<std::optional<std::string_view>> {
          differs = &shard.entries[k].path;
          const auto t = StageTimer::Clock::now();
          const auto& e = shard.entries[k];
          auto read = read_file_into(root_ / e.path, e.size_bytes, e.size_bytes, buffers.file);
          reading += StageTimer::Clock::now() - t;
          if (!read) return std::unexpected(std::move(read.error()));
          if (!*read) return std::nullopt;
          return std::optional<std::string_view>(buffers.file);
        });
    const auto to = StageTimer::Clock::now();
    timer_.add(&PushStageTimes::read, from, to, reading);
    timer_.add(&PushStageTimes::compress, from, to, to - from - reading);
    return out;
  }

  // The pack's archive compressed from its files as they are now, held whole, within the pack's
  // room; the files whose bytes are not the planned ones go to `read`.
  SyncResult<std::string> compress_as_read(size_t i, std::vector<ReadAtPacking>& read) {
    const auto& shard = shards_[i];
    std::vector<PackEntryInput> entries;
    entries.reserve(shard.entries.size());
    int64_t room = room_;
    for (const auto& e : shard.entries) {
      auto bytes = read_file_now(root_ / e.path, e.size_bytes, room);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (!*bytes) {
        changed_ = true;
        return std::unexpected(changed_while_packed(e.path));
      }
      std::string hash = blake3_hex(**bytes);
      const int64_t size = static_cast<int64_t>((*bytes)->size());
      room -= size;
      const bool planned = size == e.size_bytes && hash == e.plaintext_hash;
      std::string entry_id = planned ? e.entry_id : entry_id_for(e.file_id, hash);
      if (!planned) read.push_back({{e.file_id, hash, size}, entry_id});
      entries.push_back({std::move(entry_id), std::move(**bytes), std::move(hash)});
    }
    return compress_pack_entries(targets_[i].first, std::move(entries));
  }

  // Packs, seals and hands over pack i; its failure, none when it was handed over or the stream
  // stopped first.
  std::optional<SyncError> pack(size_t i, PackBuffers& buffers) {
    const auto& shard = shards_[i];
    bool early = false;
    {
      std::lock_guard lock(mutex_);
      early = i < early_;
    }
    // Streamed while the files hold the planned bytes; an early pack whose files do not is made
    // again from its files as they are then.
    const std::string* differs = nullptr;
    auto streamed = compress_as_planned(i, buffers, differs);
    if (!streamed) return std::move(streamed.error());
    std::vector<ReadAtPacking> read;
    // The frame lies in the thread's compressor, or, made again as read, in a string of its own.
    std::string_view compressed;
    SyncResult<std::string> as_read = std::string();
    if (*streamed) {
      compressed = **streamed;
    } else if (early) {
      as_read = compress_as_read(i, read);
      if (as_read) compressed = *as_read;
    } else {
      changed_ = true;
      return changed_while_packed(differs ? *differs : shard.id);
    }
    // A failure stops the stream, which wakes read_early.
    if (!as_read) return std::move(as_read.error());
    if (early) {
      std::lock_guard lock(mutex_);
      read_early_[i] = std::move(read);
      ++early_done_;
      gate_.notify_all();
    }
    std::string commit_id, attempt_id;
    {
      std::unique_lock lock(mutex_);
      gate_.wait(lock, [&] { return stop_ || sealing_; });
      if (stop_) return std::nullopt;
      commit_id = commit_id_;
      attempt_id = attempt_id_;
    }
    // The plan and the commit body are made by now: nothing reads the pack's entries again.
    std::vector<PackEntryPlan>().swap(shards_[i].entries);
    std::optional<StageTimer::Scope> sealing(std::in_place, timer_, &PushStageTimes::seal);
    auto sealed =
        seal_compressed_pack(key_, workspace_id_, targets_[i].first, shard.pack_kind, commit_id, compressed);
    std::string().swap(*as_read);
    sealing.reset();
    if (!sealed) return std::move(sealed.error());
    std::vector<ReservedEncryptedUploadObject> object;
    object.push_back({targets_[i].first, std::move(sealed->ciphertext), targets_[i].second,
                      std::move(sealed->ciphertext_sha256)});
    hand_over(i, std::move(attempt_id), std::move(object));
    return std::nullopt;
  }

  // Object i (a pack, or the body after the packs) to the upload threads, once there is room
  // among those handed over; uploaded here when there are none. Its outcome lands in results_[i],
  // none when the stream stopped first.
  void hand_over(size_t i, std::string attempt_id, std::vector<ReservedEncryptedUploadObject> objects) {
    if (uploaders_.empty()) {
      if (auto r = upload(attempt_id, std::move(objects))) {
        if (!*r) stop();
        results_[i] = std::move(r);
      }
      return;
    }
    std::unique_lock lock(mutex_);
    gate_.wait(lock, [&] { return stop_ || handed_.size() < uploaders_.size(); });
    if (stop_) return;
    handed_.push_back({i, std::move(attempt_id), std::move(objects)});
    gate_.notify_all();
  }

  // An upload thread: the objects handed over, one at a time, once uploads are open, until the
  // packing is done and none is left, or the stream stops.
  void upload_handed() {
    for (;;) {
      Handed next;
      {
        std::unique_lock lock(mutex_);
        gate_.wait(lock, [&] { return stop_ || (uploads_open_ && !handed_.empty()) || (packing_done_ && handed_.empty()); });
        if (stop_ || handed_.empty()) return;
        next = std::move(handed_.front());
        handed_.pop_front();
        gate_.notify_all();  // room for the next one handed over
      }
      std::optional<Uploaded> r;
      try {
        r = upload(next.attempt_id, std::move(next.objects));
      } catch (const std::exception& e) {  // out of memory on an upload thread
        r = std::unexpected(SyncError::transport(fmt::format("pack upload failed: {}", e.what())));
      }
      if (!r) return;  // stopped
      if (!*r) stop();
      results_[next.index] = std::move(r);
    }
  }
  void join_uploaders() {
    for (auto& t : uploaders_)
      if (t.joinable()) t.join();
  }

  // Uploads `objects` as one batch once uploads are open and a permit is free; none when the
  // stream stopped first.
  std::optional<Uploaded> upload(const std::string& attempt_id, std::vector<ReservedEncryptedUploadObject> objects) {
    {
      std::unique_lock lock(mutex_);
      gate_.wait(lock, [&] { return stop_ || (uploads_open_ && upload_permits_ > 0); });
      if (stop_) return std::nullopt;
      --upload_permits_;
    }
    const auto from = StageTimer::Clock::now();
    auto uploaded = queue_.upload_reserved_objects(workspace_id_, device_id_, attempt_id, std::move(objects));
    timer_.add(&PushStageTimes::upload, from, StageTimer::Clock::now());
    {
      std::lock_guard lock(mutex_);
      ++upload_permits_;
      gate_.notify_all();
    }
    return uploaded;
  }
  void join() {
    for (auto& t : pool_)
      if (t.joinable()) t.join();
  }

  const ObjectTransferQueue queue_;
  const std::filesystem::path& root_;
  const std::string& workspace_id_;
  const std::string& device_id_;
  const Key32& key_;
  std::span<PackShardPlan> shards_;  // a pack's entries go once it is sealed
  const int64_t room_;
  StageTimer& timer_;
  PackTargets targets_;
  std::optional<SyncError> missing_;
  std::vector<std::optional<Uploaded>> results_;  // by object: the packs, then the body
  struct Handed {
    size_t index = 0;
    std::string attempt_id;
    std::vector<ReservedEncryptedUploadObject> objects;
  };
  std::deque<Handed> handed_;  // sealed and not yet taken by an upload thread
  bool packing_done_ = false;  // no more objects are handed over
  std::mutex mutex_;
  std::condition_variable gate_;
  std::string commit_id_, attempt_id_;
  bool sealing_ = false, uploads_open_ = false, stop_ = false;
  size_t early_ = 0, early_done_ = 0;
  std::vector<std::vector<ReadAtPacking>> read_early_;  // by early pack
  uint64_t upload_permits_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> changed_{false};
  std::vector<std::thread> pool_;
  std::vector<std::thread> uploaders_;
};

// `ahead`: the vault scanned ahead of the push, when it is this attempt's to take.
SyncResult<Scanned> rescan(const PushLocalChangesInput& input, ScanAheadOfRows ahead, StageTimer& timer) {
  // Files still showing the stat recorded with their rows keep their hashes unread; packing reads
  // every file it publishes again and checks it against the plan.
  if (input.rows_from_pull) {
    TAVO_TRY(auto known, known_files(input.db));
    if (known->dirty_rows() == 0) return Scanned{{}, {}, true};
  }
  std::optional<StageTimer::Scope> scanning(std::in_place, timer, &PushStageTimes::scan);
  std::optional<SyncResult<KnownScan>> taken;
  if (ahead) taken = std::move(ahead).take_if_current(input.db);
  TAVO_TRY(auto scan, taken ? std::move(*taken) : scan_vault_with_known(input.root, ScanMode::HashOnly, input.db, true));
  scanning.reset();
  StageTimer::Scope rows(timer, &PushStageTimes::rows);
  // No row to write and none dirty: the plan would be empty.
  if (scan.unchanged || (scan.known->dirty_rows() == 0 && scan_keeps_rows(scan)))
    return Scanned{{}, {}, true, std::move(scan.unreadable)};
  // The rows the scan kept as recorded stay out of the plan's inputs: no row of them is dirty, so
  // the plan takes only files among the others. When the rows cannot be told unchanged without
  // them, every file goes in.
  if (!scan.kept.empty()) {
    TAVO_TRY(auto applied, apply_sparse_scan_for_plan(input.db, file_input_views(scan.files), input.now_ms,
                                                      *scan.known, scan.kept.size()));
    if (applied) return Scanned{std::move(scan.files), std::move(*applied), false, std::move(scan.unreadable)};
    TAVO_TRY_VOID(add_kept_records(scan));
  }
  TAVO_TRY(auto applied, apply_scan_for_plan(input.db, file_input_views(scan.files), input.now_ms, scan.known.get()));
  return Scanned{std::move(scan.files), std::move(applied), false, std::move(scan.unreadable)};
}

// An incremental plan on `head`'s tree: its deletions include every dirty deleted row the tree
// still holds (a deletion an earlier, refused push had already scanned).
SyncResult<SyncPlan> incremental_plan(const SyncPushPipeline& pipeline, const PushLocalChangesInput& input,
                                      const Scanned& scanned, std::string_view head_id) {
  // The base tree only settles dirty deletions; a cached one is read when there is such a row.
  bool cached = head_id.empty();
  if (!cached) {
    TAVO_TRY(cached, tree_cache_exists(input.db, head_id));
  }
  std::vector<SyncTreeEntryRecord> base;
  if (!cached) {
    TAVO_TRY(base, base_tree_entries(input.db, head_id, pipeline.rebuild_tree, input.now_ms));
  }
  TAVO_TRY(auto dirty, list_dirty_files(input.db));
  const bool deletions = std::any_of(dirty.begin(), dirty.end(), [](const auto& r) { return r.deleted && r.dirty; });
  if (cached && deletions) {
    TAVO_TRY(base, list_tree_entries(input.db, head_id));
  }
  return plan_incremental(scanned.applied, scanned.files, pipeline.max_pack_plaintext_bytes,
                          IncrementalBase{dirty, base});
}

// The plan's upserts and the new tree's entries of files read at packing with other bytes than
// planned: the hash, size and entry id of the bytes read.
void publish_as_read(SyncPlan& plan, std::vector<SyncTreeEntryRecord>& tree, std::span<const ReadAtPacking> read) {
  std::unordered_map<std::string_view, const ReadAtPacking*> by_id;
  by_id.reserve(read.size());
  for (const auto& r : read) by_id.emplace(r.file.file_id, &r);
  for (auto& op : plan.file_ops)
    if (auto* up = std::get_if<PlanUpsert>(&op))
      if (auto it = by_id.find(up->file_id); it != by_id.end()) {
        up->plaintext_hash = it->second->file.plaintext_hash;
        up->size_bytes = it->second->file.size_bytes;
        up->pack_entry_id = it->second->entry_id;
      }
  for (auto& e : tree)
    if (auto it = by_id.find(e.file_id); it != by_id.end() && e.commit_id.empty()) {
      e.plaintext_hash = it->second->file.plaintext_hash;
      e.pack_entry_id = it->second->entry_id;
    }
}

}  // namespace

// Shards whose part of a checkpoint's tree is made at once.
constexpr size_t kTreeThreads = 4;

// Each shard's entries and texts are made on their own, a few shards at once, and the texts
// joined.
std::optional<CheckpointTree> checkpoint_tree(std::span<const PackShardPlan> shards,
                                              const ReservedCommitObjects& reserved) {
  try {
    std::vector<size_t> first(shards.size() + 1, 0);  // each shard's first entry in the tree
    const std::string* last = nullptr;
    for (size_t k = 0; k < shards.size(); ++k) {
      if (!reserved.pack_objects.contains(shards[k].id)) return std::nullopt;
      for (const auto& e : shards[k].entries) {
        if (last && !(*last < e.normalized_path)) return std::nullopt;
        last = &e.normalized_path;
      }
      first[k + 1] = first[k] + shards[k].entries.size();
    }
    CheckpointTree out;
    auto& entries = out.tree.entries;
    entries.resize(first.back());
    // Per shard: its entries' tree text and change list, each without the brackets, and the ends
    // of its tree objects within its text.
    struct Part {
      std::string tree, changes;
      std::vector<size_t> ends;
    };
    std::vector<Part> parts(shards.size());
    std::atomic<bool> failed{false};
    parallel_for(shards.size(), kTreeThreads, [&](size_t k) {
      try {
        const auto& shard = shards[k];
        const std::string& object_id = reserved.pack_objects.at(shard.id);
        Part& part = parts[k];
        part.changes.reserve(shard.entries.size() * 320);
        CommitBodyFileOp op{CommitBodyUpsert{}};
        auto& up = std::get<CommitBodyUpsert>(op);
        up.content_ref.object_id = object_id;
        for (size_t i = 0; i < shard.entries.size(); ++i) {
          const auto& e = shard.entries[i];
          entries[first[k] + i] =
              SyncTreeEntryRecord{"", e.file_id, e.normalized_path, e.plaintext_hash, object_id, e.entry_id, "markdown"};
          up.file_id = e.file_id;
          up.path = e.path;
          up.normalized_path = e.normalized_path;
          up.plaintext_hash = e.plaintext_hash;
          up.size_bytes = e.size_bytes;
          up.content_ref.entry_id = e.entry_id;
          if (i) part.changes += ',';
          append_commit_body_file_op(part.changes, op);
        }
        part.tree = tree_entries_json(std::span(entries).subspan(first[k], shard.entries.size()), &part.ends);
      } catch (const std::exception&) {  // out of memory on a helper thread
        failed = true;
      }
    });
    if (failed) return std::nullopt;
    // The parts joined: the tree's text with its ends moved to their places, and the change list.
    size_t tree_size = 2, changes_size = 2;
    for (const auto& p : parts) {
      tree_size += p.tree.size();  // its brackets make room for a comma
      changes_size += p.changes.size() + 1;
    }
    std::string& tree = out.tree.json;
    std::string& changes = out.changes_json;
    tree.reserve(tree_size);
    changes.reserve(changes_size);
    out.tree.ends.reserve(entries.size());
    tree += '[';
    changes += '[';
    for (auto& p : parts) {
      if (p.ends.empty()) continue;
      if (tree.size() > 1) {
        tree += ',';
        changes += ',';
      }
      const size_t at = tree.size() - 1;  // the part's text begins past its own bracket
      tree.append(p.tree, 1, p.tree.size() - 2);
      for (size_t end : p.ends) out.tree.ends.push_back(at + end);
      changes += p.changes;
      std::string().swap(p.tree);
      std::string().swap(p.changes);
    }
    tree += ']';
    changes += ']';
    return out;
  } catch (const std::exception&) {  // out of memory on the reserving thread
    return std::nullopt;
  }
}

namespace {

// Steps 9 to 22 of the push, shared with the merge commit.
SyncResult<PushLocalChangesResult> publish_plan(const SyncPushPipeline& pipeline, const PushLocalChangesInput& input,
                                                const SyncVaultRecord& row, std::string_view head_id,
                                                std::vector<std::string> parents, CommitKind kind,
                                                SyncPlan& plan, bool& changed_at_packing, StageTimer& timer,
                                                DeferredApply* applying = nullptr,
                                                std::optional<SyncResult<ReservedCommitObjects>> reserved_early = {},
                                                PackStream* streaming = nullptr,
                                                std::optional<CheckpointTree> made_ahead = {}) {
  const std::string_view kind_text = commit_kind_text(kind);
  const int64_t device_seq = row.next_device_seq;
  TAVO_TRY(auto reserved, reserved_early ? std::move(*reserved_early)
                                         : reserve_commit_objects(pipeline, input.workspace_id, input.device_id, plan));
  std::optional<PackStream> own_stream;
  PackStream& stream = streaming ? *streaming
                                 : own_stream.emplace(pipeline.queue, input, plan.pack_shards, reserved,
                                                      pipeline.max_pack_plaintext_bytes, timer);
  std::optional<StageTimer::Scope> treeing(std::in_place, timer, &PushStageTimes::tree);

  std::vector<std::string> referenced;
  referenced.reserve(reserved.pack_objects.size());
  for (const auto& [ref, id] : reserved.pack_objects) referenced.push_back(id);
  std::sort(referenced.begin(), referenced.end());

  // The change list is built on another thread while the tree is built here. It is written once,
  // for the identity (its changes in text only) and for the body, and only its text is kept.
  auto changes_text = [&]() -> SyncResult<std::string> {
    TAVO_TRY(auto changes, commit_changes(plan, reserved));
    return commit_body_changes_json(changes);
  };
  // A checkpoint's were made while it was planned.
  std::future<SyncResult<std::string>> changes_future;
  if (!made_ahead) {
    try {
      changes_future = std::async(std::launch::async, changes_text);
    } catch (const std::system_error&) {
      // built below on this thread
    }
  }
  TAVO_TRY(auto made, made_ahead ? SyncResult<MaterializedTree>(std::move(made_ahead->tree))
                                 : materialize_tree(input.db, head_id, plan, reserved));
  std::string& tree_json = made.json;
  TAVO_TRY(auto changes_json, made_ahead        ? SyncResult<std::string>(std::move(made_ahead->changes_json))
                              : changes_future.valid() ? changes_future.get()
                                                       : changes_text());
  treeing.reset();
  // The files of the early packs saved since the scan go into the tree and the changes as read.
  auto read = stream.read_early();
  treeing.emplace(timer, &PushStageTimes::tree);
  if (!read) {
    auto stopped = stream.finish({});
    changed_at_packing = stream.changed();
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return std::unexpected(SyncError::transport("pack upload stopped early"));
  }
  if (!read->empty()) {
    made.own_entries();
    publish_as_read(plan, made.entries, *read);
    tree_json = tree_entries_json(made.entries, &made.ends);
    TAVO_TRY(changes_json, changes_text());
  }
  // The file operations are in the tree and the changes now; what is left of them is their ids.
  const size_t change_count = plan.file_ops.size();
  const std::vector<std::string> file_ids = published_file_ids(plan);
  std::vector<PlanFileOp>().swap(plan.file_ops);

  CommitIdentity identity{input.workspace_id, input.device_id, device_seq, std::string(kind_text),
                          std::string(head_id), parents, reserved.body_object_id, referenced, {}, {}};
  identity.tree_id = tree_id_for_json(tree_json);
  const std::string& tree_id = identity.tree_id;
  const std::string commit_id = commit_id_for(identity, changes_json);
  treeing.reset();

  CommitBody body;
  body.commit_id = commit_id;
  body.commit_kind = kind_text;
  body.parent_commit_ids = parents;
  body.tree_id = tree_id;
  for (const auto& shard : plan.pack_shards) {
    auto it = reserved.pack_objects.find(shard.id);
    if (it == reserved.pack_objects.end()) return std::unexpected(missing_pack(shard.id));
    body.packs.push_back({shard.id, it->second, shard.pack_kind, shard.shard_index, shard.entries.size()});
  }

  // A checkpoint's scan rows are still being written: the uploads do not wait for them, as nothing
  // they send depends on the rows, and nothing is recorded before the publish. Their failure stops
  // the uploads and is answered before any other; the objects already uploaded stay unreferenced
  // on the service, as after any failure between the reservation and the publish.
  SpeculativeTree cache(input.db, applying, commit_id, tree_id, head_id, std::move(made), input.now_ms, timer,
                        [&stream] { stream.stop(); });
  // The packs seal and upload one by one; the body is sealed on another thread meanwhile, and
  // uploads beside them once sealed: the packs' uploads do not wait for it.
  stream.seal_under(commit_id);
  auto seal_body = [&]() -> SyncResult<std::vector<ReservedEncryptedUploadObject>> {
    std::vector<ReservedEncryptedUploadObject> out;
    TAVO_TRY_VOID(seal_commit_body(out, input.workspace_key, input.workspace_id, commit_id, kind_text, parents,
                                   input.device_id, device_seq, reserved, body, changes_json));
    return out;
  };
  std::future<SyncResult<std::vector<ReservedEncryptedUploadObject>>> sealing_body;
  try {
    sealing_body = std::async(std::launch::async, seal_body);
  } catch (const std::system_error&) {
    // sealed below on this thread
  }
  stream.open_uploads();
  auto body_object = sealing_body.valid() ? sealing_body.get() : seal_body();
  std::string().swap(changes_json);  // in the sealed body now
  if (!body_object) return std::unexpected(body_object.error());
  auto objects = stream.finish(std::move(*body_object));
  // The scan's rows are joined before the publish, and their failure comes first: the push ends
  // with it, not started over for a file saved meanwhile.
  if (auto rows = cache.scan_rows(); !rows) return std::unexpected(rows.error());
  changed_at_packing = stream.changed();
  if (!objects) return std::unexpected(std::move(objects.error()));
  const auto& uploaded = *objects;
  auto body_meta = std::find_if(uploaded.begin(), uploaded.end(),
                                [&](const auto& m) { return m.object_id == reserved.body_object_id; });
  if (body_meta == uploaded.end())
    return std::unexpected(SyncError::transport("commit body upload metadata missing"));

  auto payload = CommitSignaturePayload::make(input.workspace_id, commit_id, std::string(kind_text),
                                              std::string(head_id), parents, input.device_id, device_seq,
                                              reserved.body_object_id, body_meta->ciphertext_sha256,
                                              body_meta->size_bytes, referenced);
  TAVO_TRY(auto signature, sign_commit_payload(input.signing_key, payload));

  client::PublishCommitInput publish;
  publish.workspace_id = input.workspace_id;
  publish.commit_id = commit_id;
  publish.commit_kind = commit_kind_number(kind);
  publish.expected_head_commit_id = std::string(head_id);
  publish.parent_commit_ids = parents;
  publish.author_device_id = input.device_id;
  publish.device_seq = device_seq;
  publish.body_object_id = reserved.body_object_id;
  publish.body_ciphertext_sha256 = body_meta->ciphertext_sha256;
  publish.body_size_bytes = body_meta->size_bytes;
  publish.referenced_object_ids = referenced;
  publish.signature.assign(signature.begin(), signature.end());
  std::optional<StageTimer::Scope> publishing(std::in_place, timer, &PushStageTimes::publish);
  TAVO_TRY(auto published, pipeline.commits->publish_commit(std::move(publish)));
  publishing.reset();
  StageTimer::Scope recording(timer, &PushStageTimes::record);

  std::vector<PublishedFile> as_read;
  as_read.reserve(read->size());
  for (auto& r : *read) as_read.push_back(std::move(r.file));
  if (!cache.keep_for(published.commit_id)) {
    TAVO_TRY(auto tree_cache, cache.take_tree());
    for (auto& e : tree_cache)
      if (e.commit_id.empty()) e.commit_id = published.commit_id;
    TAVO_TRY_VOID(persist_tree_cache(input.db, published.commit_id, tree_id, tree_entries_json(tree_cache), "local",
                                     input.now_ms, tree_cache));
  }
  TAVO_TRY_VOID(record_published_rows(input.db, input.vault_id, published.commit_id, kind, parents, file_ids, as_read,
                                      device_seq, input.now_ms));

  PushLocalChangesResult result;
  result.published = true;
  result.commit_id = commit_id;
  result.commit_kind = kind;
  result.change_count = change_count;
  for (const auto& m : uploaded) result.uploaded_object_ids.push_back(m.object_id);
  result.idempotent = published.idempotent;
  return result;
}

}  // namespace

SyncResult<client::SyncObjectKind> pack_object_kind(std::string_view pack_kind) {
  if (pack_kind == "checkpoint_pack") return SyncObjectKind::SYNC_OBJECT_KIND_CHECKPOINT_PACK;
  if (pack_kind == "content_pack") return SyncObjectKind::SYNC_OBJECT_KIND_CONTENT_PACK;
  return std::unexpected(SyncError::invalid_argument(fmt::format("unsupported sync pack kind: {}", pack_kind)));
}

SyncResult<void> validate_push_input(const PushLocalChangesInput& input) {
  TAVO_TRY_VOID(require(input.vault_id, "vault_id"));
  TAVO_TRY_VOID(require(input.workspace_id, "workspace_id"));
  return require(input.device_id, "device_id");
}

SyncResult<SyncVaultRecord> ensure_vault_record(const PushLocalChangesInput& input, std::string_view head_id) {
  return write_vault_row(input, head_id, false);
}

std::vector<std::string> parent_ids(std::string_view head_id) {
  if (head_id.empty()) return {};
  return {std::string(head_id)};
}

SyncResult<ReservedCommitObjects> reserved_commit_objects(const std::vector<client::ReservedObject>& granted) {
  ReservedCommitObjects out;
  bool body = false;
  for (const auto& g : granted) {
    if (g.client_object_ref == kCommitBodyRef) {
      out.body_object_id = g.object_id;
      body = true;
    } else {
      out.pack_objects[g.client_object_ref] = g.object_id;
    }
  }
  if (!body) return std::unexpected(SyncError::transport("missing reserved commit body object"));
  return out;
}

SyncResult<ReservedCommitObjects> reserve_commit_objects(const SyncPushPipeline& pipeline,
                                                         std::string_view workspace_id, std::string_view device_id,
                                                         const SyncPlan& plan) {
  std::vector<client::ObjectReservationInput> wanted;
  wanted.reserve(plan.pack_shards.size() + 1);
  for (const auto& shard : plan.pack_shards) {
    TAVO_TRY(auto kind, pack_object_kind(shard.pack_kind));
    wanted.push_back({shard.id, kind});
  }
  wanted.push_back({std::string(kCommitBodyRef), SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY});
  TAVO_TRY(auto granted, pipeline.transfer->reserve_object_ids(workspace_id, device_id, std::move(wanted)));
  return reserved_commit_objects(granted);
}

SyncResult<std::vector<SyncTreeEntryRecord>> base_tree_entries(SyncDb& db, std::string_view base_commit_id,
                                                               const TreeRebuild& rebuild, int64_t now_ms) {
  if (base_commit_id.empty()) return std::vector<SyncTreeEntryRecord>{};
  TAVO_TRY(bool cached, tree_cache_exists(db, base_commit_id));
  if (cached) return list_tree_entries(db, base_commit_id);
  if (!rebuild)
    return std::unexpected(SyncError::transport(
        fmt::format("tree of commit {} is not cached locally; it must be rebuilt before push", base_commit_id)));
  TAVO_TRY(auto entries, rebuild(db, base_commit_id));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.normalized_path < b.normalized_path; });
  TAVO_TRY_VOID(persist_tree_cache(db, base_commit_id, tree_id_for_entries(entries), tree_entries_json(entries),
                                   "rebuilt", now_ms, entries));
  return entries;
}

SyncResult<std::vector<SyncTreeEntryRecord>> materialize_tree_entries(SyncDb& db, std::string_view base_commit_id,
                                                                      const SyncPlan& plan,
                                                                      const ReservedCommitObjects& reserved) {
  // One record per file id, the latest winning; ordered by path, then by file id. The index holds
  // views of the records' own ids: the records never move (reserved at once), and a later record
  // of a file replaces every field but its id, which is the same.
  std::vector<SyncTreeEntryRecord> base;
  if (!base_commit_id.empty()) {
    TAVO_TRY(base, list_tree_entries(db, base_commit_id));
  }
  std::vector<SyncTreeEntryRecord> recs;
  recs.reserve(base.size() + plan.file_ops.size());
  std::vector<bool> alive;
  alive.reserve(recs.capacity());
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(recs.capacity());
  auto put = [&](SyncTreeEntryRecord&& e) {
    if (auto it = at.find(e.file_id); it != at.end()) {
      auto& r = recs[it->second];
      r.commit_id = std::move(e.commit_id);
      r.normalized_path = std::move(e.normalized_path);
      r.plaintext_hash = std::move(e.plaintext_hash);
      r.content_object_id = std::move(e.content_object_id);
      r.pack_entry_id = std::move(e.pack_entry_id);
      r.kind = std::move(e.kind);
      alive[it->second] = true;
      return;
    }
    recs.push_back(std::move(e));
    alive.push_back(true);
    at.emplace(recs.back().file_id, recs.size() - 1);
  };
  for (auto& e : base) put(std::move(e));
  std::vector<SyncTreeEntryRecord>().swap(base);
  // Upserts of one pack come in a row: its object id is looked up once per run of them.
  const std::string* last_ref = nullptr;
  const std::string* object_id = nullptr;
  for (const auto& op : plan.file_ops) {
    if (const auto* del = std::get_if<PlanDelete>(&op)) {
      if (auto it = at.find(del->file_id); it != at.end()) alive[it->second] = false;
      continue;
    }
    const auto& up = std::get<PlanUpsert>(op);
    if (!last_ref || *last_ref != up.pack_ref) {
      auto it = reserved.pack_objects.find(up.pack_ref);
      if (it == reserved.pack_objects.end()) return std::unexpected(missing_pack(up.pack_ref));
      last_ref = &up.pack_ref;
      object_id = &it->second;
    }
    put(SyncTreeEntryRecord{"", up.file_id, up.normalized_path, up.plaintext_hash, *object_id, up.pack_entry_id,
                            "markdown"});
  }
  std::vector<size_t> order;
  order.reserve(recs.size());
  for (size_t i = 0; i < recs.size(); ++i)
    if (alive[i]) order.push_back(i);
  auto before = [&](size_t a, size_t b) {
    const auto& x = recs[a];
    const auto& y = recs[b];
    if (int c = x.normalized_path.compare(y.normalized_path); c != 0) return c < 0;
    return x.file_id < y.file_id;
  };
  // A checkpoint's upserts and a cached base already come in path order.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  std::vector<SyncTreeEntryRecord> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(recs[i]));
  return out;
}

namespace {

// The new tree from the base's kept text and the plan's changes; none when the text was not kept
// or the changes make two entries alike.
SyncResult<std::optional<MaterializedTree>> spliced_tree(SyncDb& db, std::string_view base_commit_id,
                                                         const SyncPlan& plan, const ReservedCommitObjects& reserved) {
  if (base_commit_id.empty()) return std::nullopt;
  TAVO_TRY(SharedTreeText base, kept_tree_text(db, base_commit_id));
  if (!base) return std::nullopt;
  // The last operation of each file decides, as in materialize_tree_entries. The entries added
  // never move: room for all of them is made at once.
  std::vector<SyncTreeEntryRecord> added;
  added.reserve(plan.file_ops.size());
  std::unordered_map<std::string_view, size_t> last;  // file id -> index into `by_id`
  std::vector<TreeChange> by_id;
  for (const auto& op : plan.file_ops) {
    TreeChange change;
    if (const auto* del = std::get_if<PlanDelete>(&op)) {
      change = {del->file_id, nullptr};
    } else {
      const auto& up = std::get<PlanUpsert>(op);
      auto it = reserved.pack_objects.find(up.pack_ref);
      if (it == reserved.pack_objects.end()) return std::unexpected(missing_pack(up.pack_ref));
      added.push_back(SyncTreeEntryRecord{"", up.file_id, up.normalized_path, up.plaintext_hash, it->second,
                                          up.pack_entry_id, "markdown"});
      change = {up.file_id, &added.back()};
    }
    if (auto [at, fresh] = last.emplace(change.first, by_id.size()); !fresh) by_id[at->second] = change;
    else by_id.push_back(change);
  }
  std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto spliced = splice_tree_text(*base, by_id);
  if (!spliced) return std::nullopt;
  MaterializedTree out;
  // The entries stay views until they are copied, off the publishing thread; the added ones keep
  // their place as their vector moves.
  const SyncTreeEntryRecord* own = added.data();
  for (size_t i = 0; i < spliced->entries.size(); ++i)
    if (spliced->entries[i] >= own && spliced->entries[i] < own + added.size()) out.changed.push_back(i);
  out.spliced = std::move(spliced->entries);
  out.added = std::move(added);
  out.json = std::move(spliced->json);
  out.ends = std::move(spliced->ends);
  out.removed = std::move(spliced->removed);
  out.base = std::move(base);
  return out;
}

}  // namespace

void MaterializedTree::own_entries() {
  if (spliced.empty()) return;
  entries.reserve(spliced.size());
  for (const auto* e : spliced) entries.push_back(*e);
  std::vector<const SyncTreeEntryRecord*>().swap(spliced);
  std::vector<SyncTreeEntryRecord>().swap(added);
}

SyncResult<MaterializedTree> materialize_tree(SyncDb& db, std::string_view base_commit_id, const SyncPlan& plan,
                                              const ReservedCommitObjects& reserved) {
  TAVO_TRY(auto spliced, spliced_tree(db, base_commit_id, plan, reserved));
  if (spliced) return std::move(*spliced);
  MaterializedTree out;
  TAVO_TRY(out.entries, materialize_tree_entries(db, base_commit_id, plan, reserved));
  out.json = tree_entries_json(out.entries, &out.ends);
  return out;
}

namespace {

// The identity's text up to its change list, which follows it, and a closing brace.
std::string identity_head_json(const CommitIdentity& c) {
  std::string out;
  out.reserve(512);
  out += "{\"workspaceId\":";
  append_json_string(out, c.workspace_id);
  out += ",\"authorDeviceId\":";
  append_json_string(out, c.author_device_id);
  out += fmt::format(",\"deviceSeq\":{},\"commitKind\":", c.device_seq);
  append_json_string(out, c.commit_kind);
  out += ",\"expectedHeadCommitId\":";
  append_json_string(out, c.expected_head_commit_id);
  out += ",\"parentCommitIds\":";
  append_texts(out, c.parent_commit_ids);
  out += ",\"bodyObjectId\":";
  append_json_string(out, c.body_object_id);
  out += ",\"referencedObjectIds\":";
  append_texts(out, c.referenced_object_ids);
  out += ",\"treeId\":";
  append_json_string(out, c.tree_id);
  out += ",\"changes\":";
  return out;
}

}  // namespace

std::string commit_identity_json(const CommitIdentity& c) {
  std::string out = identity_head_json(c);
  out += commit_body_changes_json(c.changes);
  out += '}';
  return out;
}

std::string commit_id_for(const CommitIdentity& identity) {
  return commit_id_for(identity, commit_body_changes_json(identity.changes));
}

std::string commit_id_for(const CommitIdentity& identity, std::string_view changes_json) {
  // A large commit's change list is hashed where it lies.
  return "commit_" + blake3_hex_of_parts({identity_head_json(identity), changes_json, "}"}).substr(0, 32);
}

SyncResult<std::vector<CommitBodyFileOp>> commit_changes(const SyncPlan& plan, const ReservedCommitObjects& reserved) {
  std::vector<CommitBodyFileOp> out;
  out.reserve(plan.file_ops.size());
  for (const auto& op : plan.file_ops) {
    if (const auto* del = std::get_if<PlanDelete>(&op)) {
      out.push_back(CommitBodyDelete{del->file_id, del->path, del->normalized_path});
      continue;
    }
    const auto& up = std::get<PlanUpsert>(op);
    auto it = reserved.pack_objects.find(up.pack_ref);
    if (it == reserved.pack_objects.end()) return std::unexpected(missing_pack(up.pack_ref));
    out.push_back(CommitBodyUpsert{up.file_id, up.path, up.normalized_path, up.plaintext_hash, up.size_bytes,
                                   CommitBodyContentRef{it->second, up.pack_entry_id}});
  }
  return out;
}

namespace {

// Seals the plan's packs on a few threads; `entries_of(i)` gives shard i's entries. The results
// keep shard order, and the first failure in that order decides.
template <class EntriesOf>
SyncResult<std::vector<ReservedEncryptedUploadObject>> seal_packs(const Key32& workspace_key,
                                                                  std::string_view workspace_id,
                                                                  std::string_view commit_id,
                                                                  const ReservedCommitObjects& reserved,
                                                                  const SyncPlan& plan, EntriesOf entries_of) {
  const auto& shards = plan.pack_shards;
  PackTargets targets;
  targets.reserve(shards.size());
  for (const auto& shard : shards) {
    auto it = reserved.pack_objects.find(shard.id);
    if (it == reserved.pack_objects.end()) return std::unexpected(missing_pack(shard.id));
    TAVO_TRY(auto kind, pack_object_kind(shard.pack_kind));
    targets.emplace_back(it->second, kind);
  }
  return seal_in_order(targets, [&](size_t i) {
    return encrypt_pack(workspace_key, workspace_id, targets[i].first, shards[i].pack_kind, commit_id, entries_of(i));
  });
}

SyncResult<void> seal_commit_body(std::vector<ReservedEncryptedUploadObject>& out, const Key32& workspace_key,
                                  std::string_view workspace_id, std::string_view commit_id,
                                  std::string_view commit_kind, const std::vector<std::string>& parents,
                                  std::string_view device_id, int64_t device_seq,
                                  const ReservedCommitObjects& reserved, const CommitBody& body,
                                  std::string_view changes_json) {
  Key32 body_key = derive_subkey(workspace_key, kCommitBodyLabel, workspace_id);
  auto aad = CommitBodyAad::make(std::string(workspace_id), std::string(commit_id), std::string(commit_kind), parents,
                                 std::string(device_id), device_seq, reserved.body_object_id);
  TAVO_TRY(auto sealed_body, encrypt_commit_body(body_key, aad, write_commit_body(body, changes_json)));
  out.push_back({reserved.body_object_id, std::move(sealed_body), SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY});
  return {};
}

}  // namespace

SyncResult<std::vector<ReservedEncryptedUploadObject>> encrypted_uploads(
    const Key32& workspace_key, std::string_view workspace_id, std::string_view commit_id,
    std::string_view commit_kind, const std::vector<std::string>& parents, std::string_view device_id,
    int64_t device_seq, const ReservedCommitObjects& reserved, const SyncPlan& plan, const CommitBody& body) {
  TAVO_TRY(auto out, seal_packs(workspace_key, workspace_id, commit_id, reserved, plan, [&](size_t i) {
             std::vector<PackEntryInput> entries;
             entries.reserve(plan.pack_shards[i].entries.size());
             for (const auto& e : plan.pack_shards[i].entries) entries.push_back({e.entry_id, e.bytes, e.plaintext_hash});
             return entries;
           }));
  TAVO_TRY_VOID(seal_commit_body(out, workspace_key, workspace_id, commit_id, commit_kind, parents, device_id,
                                 device_seq, reserved, body, commit_body_changes_json(body.changes)));
  return out;
}

SyncResult<void> apply_publish_success(SyncDb& db, std::string_view vault_id, std::string_view commit_id,
                                       CommitKind kind, const std::vector<std::string>& parents,
                                       std::string_view tree_id, std::vector<SyncTreeEntryRecord> tree,
                                       const SyncPlan& plan, int64_t device_seq, int64_t now_ms) {
  for (auto& e : tree)
    if (e.commit_id.empty()) e.commit_id = commit_id;
  TAVO_TRY_VOID(persist_tree_cache(db, commit_id, tree_id, tree_entries_json(tree), "local", now_ms, tree));
  return record_published_rows(db, vault_id, commit_id, kind, parents, published_file_ids(plan), {}, device_seq,
                               now_ms);
}

namespace {
std::vector<std::string> published_file_ids(const SyncPlan& plan) {
  std::vector<std::string> file_ids;
  file_ids.reserve(plan.file_ops.size() + plan.settled_file_ids.size());
  for (const auto& op : plan.file_ops)
    file_ids.push_back(std::visit([](const auto& o) { return o.file_id; }, op));
  // Rows deleted before they were ever published are settled by this commit too.
  file_ids.insert(file_ids.end(), plan.settled_file_ids.begin(), plan.settled_file_ids.end());
  std::sort(file_ids.begin(), file_ids.end());
  file_ids.erase(std::unique(file_ids.begin(), file_ids.end()), file_ids.end());
  return file_ids;
}

SyncResult<void> record_published_rows(SyncDb& db, std::string_view vault_id, std::string_view commit_id,
                                       CommitKind kind, const std::vector<std::string>& parents,
                                       std::span<const std::string> file_ids, std::span<const PublishedFile> as_read,
                                       int64_t device_seq, int64_t now_ms) {
  TAVO_TRY_VOID(mark_files_synced(db, commit_id, file_ids, as_read));

  SyncCommitRecord record{std::string(commit_id), parents_json(parents), std::string(commit_kind_text(kind)),
                          "local", "published", now_ms, now_ms, std::nullopt};
  TAVO_TRY_VOID(upsert_local_commit(db, record));
  return update_vault_after_publish(db, vault_id, commit_id, device_seq + 1, now_ms);
}
}  // namespace

namespace {

// A push whose packs met a file saved since the scan starts over from the scan this many times in
// all; after the last, the error stands and the file stays dirty for the next run.
constexpr int kPackAttempts = 3;
// One pack and the commit's body.
constexpr size_t kSmallPushObjects = 2;

template <class Once>
SyncResult<PushLocalChangesResult> repacking_changed_files(Once once) {
  for (int attempt = 1;; ++attempt) {
    bool changed = false;
    auto r = once(changed);
    // What an attempt that packed more than one pack, or failed, held (its records, trees and
    // packs, much of it freed on the pack threads, whose free lists would keep it) goes back to
    // the system. A small push keeps its pages for the next run, which would otherwise fault
    // every one of them in again.
    if (!r || r->uploaded_object_ids.size() > kSmallPushObjects) ::malloc_trim(0);
    if (r || !changed || attempt == kPackAttempts) return r;
  }
}

// The scan ahead the input hands over, moved out of its holder (which is left empty); none when
// it gives none.
ScanAheadOfRows taken_scan_ahead(const PushLocalChangesInput& input) {
  if (!input.scanned_ahead) return {};
  return std::move(*input.scanned_ahead);
}

// Steps 5 to 22 of a checkpoint: it plans from the scan alone, and the scan's rows are written
// meanwhile; the packs are read and compressed as soon as their object ids are back.
SyncResult<PushLocalChangesResult> push_checkpoint(const SyncPushPipeline& pipeline, const PushLocalChangesInput& input,
                                                   const SyncVaultRecord& row, bool& changed, StageTimer& timer) {
  std::vector<SyncFileIssue> issues;
  std::optional<StageTimer::Scope> scanning(std::in_place, timer, &PushStageTimes::scan);
  TAVO_TRY(auto files, scan_vault(input.root, ScanMode::HashOnly, &issues, nullptr, scan_start_marker(input.db)));
  scanning.reset();
  std::erase_if(issues, [](const SyncFileIssue& i) { return i.reason != "unreadable" && i.reason != "unlistable"; });
  Scanned scanned{std::move(files), {}};
  // Declared after the scan: it stops before the records its views point into go.
  DeferredApply applying(input.db, scanned.files, input.now_ms, timer);
  // A failure of the scan's rows comes first, as when they are written before planning.
  std::optional<StageTimer::Scope> planning(std::in_place, timer, &PushStageTimes::plan);
  auto shards = checkpoint_shards(scanned.files, pipeline.max_pack_plaintext_bytes);
  if (!shards || shards->empty()) {
    TAVO_TRY_VOID(applying.wait());
    if (!shards) return std::unexpected(shards.error());
    PushLocalChangesResult none;
    none.unreadable_files = std::move(issues);
    return none;
  }
  SyncPlan wanted;
  for (const auto& shard : *shards) wanted.pack_shards.push_back({shard.id, shard.pack_kind, {}, shard.shard_index, 0});
  // The stream is stopped before the shards go, whether the plan took them or not.
  SyncResult<SyncPlan> plan = std::unexpected(SyncError::storage("checkpoint not planned"));
  std::optional<PackStream> stream;
  std::optional<SyncResult<ReservedCommitObjects>> reserved;
  std::optional<CheckpointTree> tree;
  // Once the object ids are back, the packs start and the tree and change list are made, while
  // the plan is made here; like the stream, the tree only reads the shards.
  auto reserve = [&, packs = std::span<PackShardPlan>(*shards)] {
    std::optional<StageTimer::Scope> reserving(std::in_place, timer, &PushStageTimes::reserve);
    auto r = reserve_commit_objects(pipeline, input.workspace_id, input.device_id, wanted);
    reserving.reset();
    if (r) {
      stream.emplace(pipeline.queue, input, packs, *r, pipeline.max_pack_plaintext_bytes, timer);
      StageTimer::Scope treeing(timer, &PushStageTimes::tree);
      tree = checkpoint_tree(packs, *r);
    }
    return r;
  };
  std::future<SyncResult<ReservedCommitObjects>> reserving;
  try {
    reserving = std::async(std::launch::async, reserve);
  } catch (const std::system_error&) {
    // no thread: reserved after planning
  }
  // Planning only reads the shards, as the stream does until the commit id is known.
  plan = plan_checkpoint_from(scanned.files, std::move(*shards), false);
  planning.reset();
  reserved = reserving.valid() ? reserving.get() : reserve();
  applying.adopt(std::move(scanned.files));
  if (!plan) {
    TAVO_TRY_VOID(applying.wait());
    return std::unexpected(plan.error());
  }
  auto published = publish_plan(pipeline, input, row, "", {}, CommitKind::Checkpoint, *plan, changed, timer,
                                &applying, std::move(reserved), stream ? &*stream : nullptr, std::move(tree));
  if (!published) TAVO_TRY_VOID(applying.wait());
  if (published) published->unreadable_files = std::move(issues);
  return published;
}

// Steps 5 to 22 of an incremental or merge commit on `head`.
SyncResult<PushLocalChangesResult> push_incremental(const SyncPushPipeline& pipeline,
                                                    const PushLocalChangesInput& input, const SyncVaultRecord& row,
                                                    std::string_view head, std::vector<std::string> parents,
                                                    CommitKind kind, bool& changed, ScanAheadOfRows ahead,
                                                    StageTimer& timer) {
  TAVO_TRY(auto scanned, rescan(input, std::move(ahead), timer));
  PushLocalChangesResult none;
  none.unreadable_files = scanned.unreadable;
  if (scanned.unchanged) return none;
  std::optional<StageTimer::Scope> planning(std::in_place, timer, &PushStageTimes::plan);
  TAVO_TRY(auto plan, incremental_plan(pipeline, input, scanned, head));
  planning.reset();
  if (plan.empty()) return none;
  free_later(std::move(scanned.files));  // the records of a large vault take a while to free
  auto published = publish_plan(pipeline, input, row, head, std::move(parents), kind, plan, changed, timer);
  if (published) published->unreadable_files = std::move(scanned.unreadable);
  return published;
}

}  // namespace

SyncResult<PushLocalChangesResult> push_local_changes(const SyncPushPipeline& pipeline,
                                                      const PushLocalChangesInput& input) {
  StageTimer timer;
  TAVO_TRY_VOID(validate_push_input(input));
  std::string h;
  if (input.seen_head) {
    h = *input.seen_head;
  } else {
    TAVO_TRY(auto head, pipeline.commits->get_head(input.workspace_id));
    h = head.current_head_commit_id;
  }
  // The scan ahead is the first attempt's: one that starts over scans the vault as it is then.
  ScanAheadOfRows ahead = taken_scan_ahead(input);
  TAVO_TRY(auto row, ensure_vault_record(input, h));
  TAVO_TRY_VOID(require_local_head(row, h));
  auto pushed = repacking_changed_files([&](bool& changed) {
    if (h.empty()) return push_checkpoint(pipeline, input, row, changed, timer);
    return push_incremental(pipeline, input, row, h, parent_ids(h), CommitKind::Incremental, changed,
                            std::exchange(ahead, ScanAheadOfRows{}), timer);
  });
  if (pushed) pushed->stages = timer.times();
  return pushed;
}

size_t push_pack_threads(size_t packs) {
  // Two cores stay for the tree and commit id on the pushing thread and for the scan's rows.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<size_t>({cores > 2 ? cores - 2 : 1, kMaxSealThreads, packs});
}

SyncResult<void> validate_push_merge_input(const PushMergeCommitInput& input) {
  TAVO_TRY_VOID(validate_push_input(input));
  return require(input.local_parent_commit_id, "local_parent_commit_id");
}

SyncResult<SyncVaultRecord> ensure_merge_vault_record(const PushMergeCommitInput& input, std::string_view head_id) {
  return write_vault_row(input, head_id, true);
}

SyncResult<void> ensure_merge_parent_can_push(const SyncVaultRecord& row, std::string_view head_id,
                                              std::string_view local_parent_id) {
  if (head_id.empty()) return std::unexpected(SyncError::invalid_argument("merge commit requires a remote head"));
  if (head_id == local_parent_id)
    return std::unexpected(SyncError::invalid_argument("merge commit requires a distinct local parent"));
  return require_local_head(row, head_id);
}

SyncResult<PushLocalChangesResult> push_merge_commit(const SyncPushPipeline& pipeline,
                                                     const PushMergeCommitInput& input) {
  StageTimer timer;
  TAVO_TRY_VOID(validate_push_merge_input(input));
  TAVO_TRY(auto head, pipeline.commits->get_head(input.workspace_id));
  const std::string h = head.current_head_commit_id;
  ScanAheadOfRows ahead = taken_scan_ahead(input);
  TAVO_TRY(auto row, ensure_merge_vault_record(input, h));
  TAVO_TRY_VOID(ensure_merge_parent_can_push(row, h, input.local_parent_commit_id));
  auto pushed = repacking_changed_files([&](bool& changed) {
    return push_incremental(pipeline, input, row, h, {h, input.local_parent_commit_id}, CommitKind::Merge, changed,
                            std::exchange(ahead, ScanAheadOfRows{}), timer);
  });
  if (pushed) pushed->stages = timer.times();
  return pushed;
}

}  // namespace tavo::sync
