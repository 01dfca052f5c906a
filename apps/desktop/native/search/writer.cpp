// The index writer. Work done ahead of its caller: a rebuild reads and extracts its notes ahead
// of the writer (ReadAhead). A note read ahead is valid for the rebuild that read it and goes with
// it; a file changed after it was read is written again by the job its notification queues behind
// the rebuild.
#include "search/writer.hpp"

#include <dirent.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "tavo_indexer/extract.hpp"
#include "vault/checksum.hpp"
#include "vault/paths.hpp"

namespace tavo::search::writer {

namespace fs = std::filesystem;
using db::Result;
using db::Status;

namespace {

std::atomic<size_t> g_running{0};

std::string failure(std::string_view phrase, std::string_view detail) { return fmt::format("{}: {}", phrase, detail); }

// One "BEGIN IMMEDIATE" ... "COMMIT"; rolled back when dropped uncommitted. The write lock is
// taken at the start, so a transaction that reads before it writes waits for another writer (the
// busy timeout) instead of failing at once with "database is locked".
class Transaction {
 public:
  static Result<Transaction> begin(const db::Connection& c, std::string_view open_phrase) {
    if (auto r = c.exec("BEGIN IMMEDIATE", open_phrase); !r) return std::unexpected(std::move(r.error()));
    return Transaction(c);
  }
  Transaction(Transaction&& o) noexcept : c_(o.c_), open_(std::exchange(o.open_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  Status commit(std::string_view commit_phrase) {
    auto r = c_.exec("COMMIT", commit_phrase);
    if (!r) {
      rollback();
      return r;
    }
    open_ = false;
    return {};
  }

 private:
  explicit Transaction(const db::Connection& c) : c_(c), open_(true) {}
  void rollback() {
    // Only while still inside the transaction (a failed COMMIT may already have ended it).
    if (open_ && sqlite3_get_autocommit(c_.get()) == 0) (void)c_.exec("ROLLBACK", "rollback");
    open_ = false;
  }
  const db::Connection& c_;
  bool open_;
};

int64_t to_ms(const struct timespec& ts) {
  if (ts.tv_sec < 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t mtime_of(const struct stat& st) {
  const int64_t ms = to_ms(st.st_mtim);
  return ms < 0 ? now_unix_ms() : ms;
}

std::string basename_of(std::string_view normalized) { return wikilink::basename_from_normalized(normalized); }

// Whether every component of `relative` exists below `root` under exactly that name (a
// case-folding file system answers stat for other spellings too).
bool exists_with_exact_name(const std::string& root, std::string_view relative) {
  std::string dir = root;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view name = relative.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
      if (name == e->d_name) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (!found) return false;
    dir = vault::join_path(dir, name);
  }
  return true;
}

// Whether the real path of `full` lies inside `root` (canonical). False when it cannot be
// resolved (a missing file).
bool resolves_inside(const std::string& root, const std::string& full) {
  char* real = ::realpath(full.c_str(), nullptr);
  if (!real) return false;
  const std::string_view r(real);
  const bool inside = r == root || (r.starts_with(root) && (root.ends_with('/') || r[root.size()] == '/'));
  ::free(real);
  return inside;
}

struct Loaded {
  std::optional<db::IndexedDocument> doc;  // none: not Markdown or gone
};

// Reads and extracts one file; touches no database. `confined`: the caller already knows the path
// resolves inside the root.
Result<Loaded> load_document(const std::string& root, std::string_view path, bool confined) {
  if (!is_markdown_path(path)) return Loaded{};
  const std::string full = vault::join_path(root, path);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return Loaded{};
  if (!confined && !resolves_inside(root, full)) return Loaded{};
  auto bytes = read_file(full);
  if (!bytes) return std::unexpected(failure("Failed to read markdown file", os_error_text(bytes.error())));

  db::IndexedDocument doc;
  doc.doc_id = std::string(path);
  doc.mtime_ms = mtime_of(st);
  doc.content_checksum = vault::checksum::compute_checksum(*bytes);
  if (!is_valid_utf8(*bytes))
    return std::unexpected(failure("Failed to read markdown file", "stream did not contain valid UTF-8"));
  auto extraction = tavo_indexer::extract::extract_document(*bytes);
  doc.title = std::move(extraction.title);
  try {
    nlohmann::json meta = nlohmann::json::object();
    for (auto& e : extraction.frontmatter) meta[e.key] = std::move(e.value);
    doc.meta_json = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(failure("Failed to serialize frontmatter", e.what()));
  }
  for (const auto& section : extraction.sections) {
    std::string section_path;
    try {
      section_path = nlohmann::json(section.heading_path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return std::unexpected(failure("Failed to encode section path", e.what()));
    }
    for (const auto& ch : section.chunks) {
      doc.chunks.push_back(db::IndexedChunkRow{section_path, std::string(tavo_indexer::extract::chunk_kind_name(ch.kind)),
                                               ch.text, ch.raw_text, static_cast<int64_t>(ch.global_start),
                                               static_cast<int64_t>(ch.global_end)});
    }
  }
  for (auto& link : extraction.wikilinks) {
    std::string normalized = wikilink::normalize_link_target(link.raw_target);
    std::string base = basename_of(normalized);
    doc.wikilinks.push_back(db::IndexedWikilinkRow{std::move(link.raw_target), std::move(normalized), std::move(base),
                                                   std::move(link.alias), static_cast<int64_t>(link.ordinal)});
  }
  return Loaded{std::move(doc)};
}

// The exact doc id's uid, else the unique case-insensitive match's when that row's file is gone.
Status assign_note_uid(const db::Connection& conn, const std::string& root, db::IndexedDocument& doc) {
  auto exact = db::find_note_uid_by_doc_id(conn, doc.doc_id);
  if (!exact) return std::unexpected(std::move(exact.error()));
  auto folded = db::find_note_by_doc_id_nocase(conn, doc.doc_id);
  if (!folded) return std::unexpected(std::move(folded.error()));
  if (*exact) {
    doc.note_uid = *exact;
  } else if (*folded && (*folded)->doc_id != doc.doc_id && !exists_with_exact_name(root, (*folded)->doc_id)) {
    doc.note_uid = (*folded)->note_uid;
  }
  return {};
}

// Runs fn(i) for every i below n on a few threads.
template <class F>
void on_threads(size_t n, F&& fn) {
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  if (threads == 1 || n < 4) {
    work();
    return;
  }
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < std::min(threads, n); ++t) pool.emplace_back(work);
  work();
}

size_t text_bytes(const db::IndexedDocument& d) {
  size_t n = d.meta_json.size();
  for (const auto& c : d.chunks) n += c.text.size() + c.raw_text.size() + c.section_path.size();
  return n;
}

// Reads and extracts the documents of a rebuild on a few threads, ahead of the writer, which
// takes them in path order. What is read ahead is bounded by count and by text size, so the
// readers keep working while the writer commits without holding the vault in memory.
class ReadAhead {
 public:
  ReadAhead(const std::string& root, std::span<const std::string> paths)
      : root_(root), paths_(paths), slots_(kWindow) {
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    for (size_t t = 0; t < std::min(threads, paths.size()); ++t)
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
  ~ReadAhead() {
    for (auto& w : workers_) w.request_stop();
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  // The document of paths[i]; called once for each i, in increasing order.
  Result<Loaded> take(size_t i) {
    std::unique_lock lk(mu_);
    Slot& slot = slots_[i % kWindow];
    cv_.wait(lk, [&] { return slot.result.has_value(); });
    Result<Loaded> out = std::move(*slot.result);
    slot.result.reset();
    ahead_bytes_ -= slot.bytes;
    taken_ = i + 1;
    lk.unlock();
    cv_.notify_all();
    return out;
  }

 private:
  static constexpr size_t kWindow = 1024;
  static constexpr size_t kAheadBytes = size_t(32) << 20;

  struct Slot {
    std::optional<Result<Loaded>> result;
    size_t bytes = 0;
  };

  void work(const std::stop_token& stop) {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lk(mu_);
        // The next document the writer waits for is always read.
        cv_.wait(lk, [&] {
          return stopping_ || next_ >= paths_.size() ||
                 (next_ < taken_ + kWindow && (ahead_bytes_ < kAheadBytes || next_ == taken_));
        });
        if (stopping_ || stop.stop_requested() || next_ >= paths_.size()) return;
        i = next_++;
      }
      Result<Loaded> r = load_document(root_, paths_[i], true);
      const size_t bytes = r && r->doc ? text_bytes(*r->doc) : 0;
      {
        std::lock_guard lk(mu_);
        slots_[i % kWindow] = Slot{std::move(r), bytes};
        ahead_bytes_ += bytes;
      }
      cv_.notify_all();
    }
  }

  const std::string& root_;
  std::span<const std::string> paths_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  size_t next_ = 0;   // the next path a reader takes
  size_t taken_ = 0;  // paths the writer has taken
  size_t ahead_bytes_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// What a rebuild does with a file whose row was made from the bytes it still holds (the same
// checksum, and so the same size).
enum class Kept {
  No,         // anything else: the file is read, extracted and written as usual
  Unchanged,  // the same modification time too: its rows stay as they are
  Refresh,    // another modification time: only the row's time is written
};

struct Check {
  Kept kept = Kept::No;
  int64_t mtime_ms = 0;
};

Check check_stored(const std::string& root, const std::string& path, const db::StoredFreshness& stored) {
  if (!stored.content_checksum) return {};
  const std::string full = vault::join_path(root, path);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return {};
  auto bytes = read_file(full);
  if (!bytes || vault::checksum::compute_checksum(*bytes) != *stored.content_checksum) return {};
  const int64_t mtime = mtime_of(st);
  return Check{mtime == stored.mtime_ms ? Kept::Unchanged : Kept::Refresh, mtime};
}

// Collected paths, and the directories on the current walk (device, inode) to stop cycles.
struct Walk {
  const std::string& root;
  std::vector<std::string>& out;
  std::set<std::pair<dev_t, ino_t>> active;
};

Status collect(Walk& w, const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(failure("Failed to read vault directory", os_error_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(failure("Failed to read vault entry", os_error_text(ec)));
    const fs::directory_entry& entry = *it;
    const std::string entry_path = entry.path().string();
    const std::string relative = to_relative_path(w.root, entry_path);
    if (vault::should_ignore_path(relative)) continue;
    std::error_code tec;
    const bool is_link = entry.is_symlink(tec);
    if (is_link && !resolves_inside(w.root, entry_path)) continue;  // dangling, or leads out of the vault
    if (entry.is_directory(tec)) {
      struct stat st {};
      if (::stat(entry_path.c_str(), &st) != 0) continue;
      const auto key = std::make_pair(st.st_dev, st.st_ino);
      if (!w.active.insert(key).second) continue;  // a link back to a directory being walked
      auto r = collect(w, entry_path);
      w.active.erase(key);
      if (!r) return r;
    } else if (is_markdown_path(relative)) {
      w.out.push_back(relative);
    }
  }
  return {};
}

template <class T>
std::vector<T> to_vector(const std::unordered_set<T>& s) {
  return std::vector<T>(s.begin(), s.end());
}

// The status text for files a rebuild had to leave as they were.
std::string skipped_message(const std::vector<std::pair<std::string, std::string>>& skipped) {
  constexpr size_t kShown = 10;
  std::string out = fmt::format("Skipped {} unreadable file{}: ", skipped.size(), skipped.size() == 1 ? "" : "s");
  for (size_t i = 0; i < skipped.size() && i < kShown; ++i)
    out += fmt::format("{}{} ({})", i ? "; " : "", skipped[i].first, skipped[i].second);
  if (skipped.size() > kShown) out += fmt::format("; and {} more", skipped.size() - kShown);
  return out;
}

}  // namespace

// ---- sender, thread, rebuild requests ----

std::expected<void, std::string> WriterSender::send(WriterJob job) const {
  if (!channel_) return std::unexpected(std::string(kClosedChannel));
  ++channel_->sent;
  if (!channel_->jobs.send(std::move(job))) {
    --channel_->sent;
    return std::unexpected(std::string(kClosedChannel));
  }
  return {};
}

void WriterSender::cancel_and_shut_down() const {
  if (channel_) channel_->cancel = true;
  (void)send(Shutdown{});
}

bool WriterSender::cancelled() const { return channel_ && channel_->cancel.load(); }

bool WriterSender::drained() const {
  return !channel_ || channel_->jobs.closed() ||
         (channel_->opened.load() && channel_->done.load() >= channel_->sent.load());
}

size_t running_writers() { return g_running.load(); }

WriterSender start_writer_thread(std::string root, fs::path db_path, RuntimeShared shared) {
  auto channel = std::make_shared<WriterChannel>();
  WriterSender sender(channel);
  ++g_running;
  try {
  std::thread([root = std::move(root), db_path = std::move(db_path), shared, channel, sender] {
    {
      auto opened = db::open_connection_with_outcome(db_path);
      if (opened) {
        if (auto r = db::configure_writer(opened->connection); !r) opened = std::unexpected(std::move(r.error()));
      }
      if (!opened) {
        {
          std::lock_guard lk(shared.status->mu);
          shared.status->value.state = "error";
          shared.status->value.error = opened.error();
        }
      } else {
        Writer w(opened->connection, root, shared, sender);
        channel->opened = true;
        while (auto job = channel->jobs.recv()) {
          if (std::holds_alternative<Shutdown>(*job)) break;
          w.run(*job);
          ++channel->done;
        }
      }
      channel->jobs.close();
    }
    --g_running;
  }).detach();
  } catch (const std::system_error& e) {
    // No thread: the channel is closed, so every send reports the failure.
    {
      std::lock_guard lk(shared.status->mu);
      shared.status->value.state = "error";
      shared.status->value.error = std::string("Failed to start index writer: ") + e.what();
    }
    channel->jobs.close();
    --g_running;
  }
  return sender;
}

void queue_rebuild(const RuntimeShared& shared, const WriterSender& sender, std::string_view reason) {
  {
    std::lock_guard flags(shared.flags->mu);
    auto& f = shared.flags->value;
    if (f.running || f.queued) {
      if (f.running) f.rerun = true;
      std::lock_guard debug(shared.debug->mu);
      shared.debug->value.coalesced_rebuild_count += 1;
      shared.debug->value.queued_rebuild_reason = std::string(reason);
      return;
    }
    f.queued = true;
    std::lock_guard debug(shared.debug->mu);
    shared.debug->value.queued_rebuild_reason = std::string(reason);
  }
  (void)sender.send(FullRebuild{std::string(reason)});
}

// ---- steps ----

void ReResolutionPlan::add_path(std::string_view path) {
  std::string normalized = wikilink::normalize_link_target(path);
  target_basenames.insert(basename_of(normalized));
  normalized_targets.insert(std::move(normalized));
}

bool ReResolutionPlan::empty() const {
  return upserted_note_uids.empty() && normalized_targets.empty() && target_basenames.empty() &&
         removed_note_uids.empty();
}

Result<std::optional<db::IndexedDocument>> build_document(const db::Connection& conn, const std::string& root,
                                                          std::string_view path) {
  auto loaded = load_document(root, path, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!loaded->doc) return std::optional<db::IndexedDocument>{};
  if (auto r = assign_note_uid(conn, root, *loaded->doc); !r) return std::unexpected(std::move(r.error()));
  return std::move(loaded->doc);
}

Result<std::vector<std::string>> collect_markdown_files(const std::string& root) {
  std::vector<std::string> out;
  Walk w{root, out, {}};
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) w.active.insert({st.st_dev, st.st_ino});
  if (auto r = collect(w, root); !r) return std::unexpected(std::move(r.error()));
  return out;
}

int64_t mtime_ms(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return now_unix_ms();
  return mtime_of(st);
}

// ---- identities ----

IdentityIndex::IdentityIndex(std::span<const wikilink::DocIdentity> identities) : index_(identities) {
  for (const auto& id : identities) {
    uid_by_doc_[id.doc_id] = id.note_uid;
    doc_by_uid_[id.note_uid] = id.doc_id;
  }
}

void IdentityIndex::remove(const std::string& doc_id) {
  auto it = uid_by_doc_.find(doc_id);
  if (it == uid_by_doc_.end()) return;
  doc_by_uid_.erase(it->second);
  uid_by_doc_.erase(it);
  const wikilink::DocIdentity gone = wikilink::to_doc_identity(0, doc_id);
  bool others = false;  // other documents share the basename
  if (auto list = index_.by_basename.find(gone.basename); list != index_.by_basename.end()) {
    std::erase_if(list->second, [&](const wikilink::DocIdentity& d) { return d.doc_id == doc_id; });
    if (list->second.empty()) index_.by_basename.erase(list);
    else others = true;
  }
  auto path = index_.by_path.find(gone.normalized_path);
  if (path == index_.by_path.end() || path->second.doc_id != doc_id) return;
  // The greatest remaining doc id with the same normalised path takes the entry, as a fresh
  // index built in doc id order would hold it.
  index_.by_path.erase(path);
  if (!others) return;
  const wikilink::DocIdentity* best = nullptr;
  for (const auto& d : index_.by_basename[gone.basename])
    if (d.normalized_path == gone.normalized_path && (!best || d.doc_id > best->doc_id)) best = &d;
  if (best) index_.by_path.emplace(gone.normalized_path, *best);
}

void IdentityIndex::remove_uid(int64_t uid) {
  auto it = doc_by_uid_.find(uid);
  if (it != doc_by_uid_.end()) remove(std::string(it->second));
}

void IdentityIndex::put(const std::string& doc_id, int64_t uid) {
  remove(doc_id);
  remove_uid(uid);
  wikilink::DocIdentity id = wikilink::to_doc_identity(uid, doc_id);
  uid_by_doc_[doc_id] = uid;
  doc_by_uid_[uid] = doc_id;
  auto path = index_.by_path.find(id.normalized_path);
  if (path == index_.by_path.end()) index_.by_path.emplace(id.normalized_path, id);
  else if (path->second.doc_id < doc_id) path->second = id;
  index_.by_basename[id.basename].push_back(std::move(id));
}

// ---- the writer ----

void Writer::run(const WriterJob& job) {
  Status r;
  bool rebuild = false;
  if (const auto* j = std::get_if<FullRebuild>(&job)) {
    rebuild = true;
    r = handle_full_rebuild(j->reason);
  } else if (const auto* j = std::get_if<IndexFile>(&job)) {
    {
      std::lock_guard lk(shared_.pending->mu);
      shared_.pending->value.erase(j->path);
    }
    r = handle_index_file(j->path, j->source);
  } else if (const auto* j = std::get_if<RemoveFile>(&job)) {
    r = handle_remove_file(j->path, j->is_dir, j->source);
  } else if (const auto* j = std::get_if<RenameFile>(&job)) {
    r = handle_rename_file(j->from, j->to, j->is_dir, j->source);
  }
  if (!r) {
    forget();  // what is held may no longer match the database
    if (rebuild) {
      std::lock_guard lk(shared_.flags->mu);
      shared_.flags->value = RebuildFlags{};
    }
    set_error(std::move(r.error()));
  }
}

Status Writer::reload() {
  forget();
  auto identities = db::load_doc_identities(conn_);
  if (!identities) return std::unexpected(std::move(identities.error()));
  auto links = db::count_links(conn_);
  if (!links) return std::unexpected(std::move(links.error()));
  identities_.emplace(*identities);
  links_ = *links;
  return {};
}

Status Writer::ensure_loaded() {
  if (identities_ && links_) return {};
  return reload();
}

Status Writer::handle_index_file(const std::string& path, const std::string& source) {
  if (!is_markdown_path(path)) return {};
  {
    const IndexerStatus s = shared_.status->copy();
    set_indexing_status(s.total_docs, s.indexed_docs);
  }
  if (auto r = ensure_loaded(); !r) return r;
  auto built = build_document(conn_, root_, path);
  if (!built) return std::unexpected(std::move(built.error()));

  ReResolutionPlan plan;
  db::LinkCounts delta;
  if (!*built) {
    auto tx = Transaction::begin(conn_, "Failed to open index transaction");
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto removed = db::remove_document(conn_, path, &delta);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (auto r = tx->commit("Failed to commit index transaction"); !r) return r;
    identities_->remove(path);
    *links_ += delta;
    if (*removed) {
      plan.add_path(path);
      plan.removed_note_uids.insert(**removed);
    }
  } else {
    const db::IndexedDocument& doc = **built;
    auto fresh = db::load_document_freshness(conn_, path);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (*fresh && (*fresh)->content_checksum && *(*fresh)->content_checksum == doc.content_checksum) {
      auto tx = Transaction::begin(conn_, "Failed to open freshness refresh transaction");
      if (!tx) return std::unexpected(std::move(tx.error()));
      if (auto r = db::update_document_freshness(conn_, doc.doc_id, doc.mtime_ms, doc.content_checksum); !r) return r;
      if (auto r = tx->commit("Failed to commit freshness refresh transaction"); !r) return r;
      if (auto r = refresh_idle_status(); !r) return r;
      record_last_job(kJobIndexFileSkip, path, source);
      return {};
    }
    auto tx = Transaction::begin(conn_, "Failed to open index transaction");
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto uid = db::replace_document(conn_, doc, &delta);
    if (!uid) return std::unexpected(std::move(uid.error()));
    if (auto r = tx->commit("Failed to commit index transaction"); !r) return r;
    identities_->put(doc.doc_id, *uid);
    *links_ += delta;
    plan.upserted_note_uids.insert(*uid);
    plan.add_path(path);
  }
  if (auto r = rereresolve_wikilinks(plan); !r) return r;
  if (auto r = refresh_idle_status(); !r) return r;
  record_last_job(kJobIndexFile, path, source);
  return {};
}

Status Writer::handle_remove_file(const std::string& path, bool is_dir, const std::string& source) {
  if (is_dir) {
    queue_rebuild(shared_, self_, kReasonDirectoryMutation);
    return {};
  }
  if (!is_markdown_path(path)) return {};
  if (auto r = ensure_loaded(); !r) return r;
  ReResolutionPlan plan;
  {
    db::LinkCounts delta;
    auto tx = Transaction::begin(conn_, "Failed to open remove transaction");
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto removed = db::remove_document(conn_, path, &delta);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (auto r = tx->commit("Failed to commit remove transaction"); !r) return r;
    identities_->remove(path);
    *links_ += delta;
    if (*removed) plan.removed_note_uids.insert(**removed);
  }
  plan.add_path(path);
  if (auto r = rereresolve_wikilinks(plan); !r) return r;
  if (auto r = refresh_idle_status(); !r) return r;
  record_last_job(kJobRemoveFile, path, source);
  return {};
}

Status Writer::handle_rename_file(const std::string& from, const std::string& to, bool is_dir,
                                  const std::string& source) {
  if (is_dir) {
    queue_rebuild(shared_, self_, kReasonDirectoryMutation);
    return {};
  }
  if (!is_markdown_path(from) && !is_markdown_path(to)) return {};
  if (auto r = ensure_loaded(); !r) return r;
  auto old_uid = db::find_note_uid_by_doc_id(conn_, from);
  if (!old_uid) return std::unexpected(std::move(old_uid.error()));
  std::optional<db::IndexedDocument> doc;
  if (is_markdown_path(to)) {
    auto built = build_document(conn_, root_, to);
    if (!built) return std::unexpected(std::move(built.error()));
    doc = std::move(*built);
  }
  ReResolutionPlan plan;
  {
    db::LinkCounts delta;
    std::optional<int64_t> written;
    auto tx = Transaction::begin(conn_, "Failed to open rename transaction");
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (is_markdown_path(from)) {
      auto removed = db::remove_document(conn_, from, &delta);
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
    if (doc) {
      // The moved note keeps its identity; a file moved over a note without one (a save through
      // a temporary file) keeps the identity of the note it replaces.
      if (*old_uid) doc->note_uid = *old_uid;
      auto uid = db::replace_document(conn_, *doc, &delta);
      if (!uid) return std::unexpected(std::move(uid.error()));
      written = *uid;
      plan.upserted_note_uids.insert(*uid);
      plan.removed_note_uids.insert(*uid);
    }
    if (auto r = tx->commit("Failed to commit rename transaction"); !r) return r;
    if (is_markdown_path(from)) identities_->remove(from);
    if (written) identities_->put(doc->doc_id, *written);
    *links_ += delta;
  }
  plan.add_path(from);
  plan.add_path(to);
  if (*old_uid) plan.removed_note_uids.insert(**old_uid);
  if (auto r = rereresolve_wikilinks(plan); !r) return r;
  if (auto r = refresh_idle_status(); !r) return r;
  record_last_job(kJobRenameFile, to, source);
  return {};
}

namespace {

// A rebuild commits when this much text is written or this much time has passed, whichever
// comes first; progress is reported per batch all the same.
constexpr size_t kRebuildCommitBytes = size_t(32) << 20;
constexpr auto kRebuildCommitInterval = std::chrono::seconds(2);

bool same_resolution(const db::StoredWikilinkRefRow& row, const wikilink::LinkResolution& r) {
  if (row.resolved_target_uid != r.resolved_target_uid || row.resolution_kind != r.resolution_kind) return false;
  if (row.folder_distance.has_value() != r.folder_distance.has_value()) return false;
  return !row.folder_distance || *row.folder_distance == static_cast<int64_t>(*r.folder_distance);
}

// Automatic checkpoints are held back during a rebuild; one runs at its end. Readers that began
// before the last commit keep the checkpoint from copying the frames after their snapshot, so it
// is retried for a short while: what it leaves would be copied by the next save's commit.
class CheckpointHold {
 public:
  CheckpointHold(const db::Connection& c, std::function<bool()> stop) : c_(c), stop_(std::move(stop)) {
    (void)c_.exec("PRAGMA wal_autocheckpoint = 0", "checkpoint");
  }
  ~CheckpointHold() {
    (void)c_.exec("PRAGMA wal_autocheckpoint = 1000", "checkpoint");
    for (int attempt = 0; attempt < 50 && !stop_(); ++attempt) {
      int log = 0, copied = 0;
      if (sqlite3_wal_checkpoint_v2(c_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK ||
          copied >= log)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  const db::Connection& c_;
  std::function<bool()> stop_;
};

// The rebuild's merge policy: more segments per level while it writes; the usual policy again
// when it ends, however it ends.
class MergeHold {
 public:
  explicit MergeHold(const db::Connection& c) : c_(c) { (void)db::set_fts_automerge(c_, db::kRebuildAutomerge); }
  ~MergeHold() { (void)release(); }
  db::Status release() {
    if (released_) return {};
    released_ = true;
    return db::set_fts_automerge(c_, db::kDefaultAutomerge);
  }

 private:
  const db::Connection& c_;
  bool released_ = false;
};

}  // namespace

Status Writer::handle_full_rebuild(const std::string& reason) {
  {
    std::lock_guard lk(shared_.flags->mu);
    shared_.flags->value.queued = false;
    shared_.flags->value.running = true;
  }
  {
    std::lock_guard lk(shared_.debug->mu);
    shared_.debug->value.queued_rebuild_reason.reset();
    shared_.debug->value.last_rebuild_reason = reason;
  }
  auto files = collect_markdown_files(root_);
  if (!files) return std::unexpected(std::move(files.error()));
  std::stable_sort(files->begin(), files->end());
  const uint64_t total = files->size();
  set_indexing_status(total, 0);
  forget();
  std::unordered_set<int64_t> used_uids;  // a uid goes to one document per rebuild

  // Notes whose bytes are those their rows were made from keep their rows, found in one pass on
  // a few threads; only the others are read, extracted and written in batches. A rebuild the
  // user asks for writes every note.
  std::vector<std::string> to_build;
  std::vector<db::IndexedDocument> refreshed;
  if (reason != kReasonManualRebuild) {
    auto fresh = db::load_all_document_freshness(conn_);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    const std::vector<std::string>& all = *files;
    std::vector<Check> checks(all.size());
    on_threads(all.size(), [&](size_t i) {
      if (auto it = fresh->find(all[i]); it != fresh->end()) checks[i] = check_stored(root_, all[i], it->second);
    });
    for (size_t i = 0; i < all.size(); ++i) {
      if (checks[i].kept == Kept::No) {
        to_build.push_back(all[i]);
        continue;
      }
      const db::StoredFreshness& row = fresh->at(all[i]);
      used_uids.insert(row.note_uid);
      if (checks[i].kept == Kept::Refresh) {
        db::IndexedDocument doc;
        doc.doc_id = all[i];
        doc.mtime_ms = checks[i].mtime_ms;
        doc.content_checksum = *row.content_checksum;
        refreshed.push_back(std::move(doc));
      }
    }
  } else {
    to_build = *files;
  }
  if (!refreshed.empty()) {
    auto tx = Transaction::begin(conn_, "Failed to open rebuild transaction");
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (const auto& doc : refreshed)
      if (auto r = db::update_document_freshness(conn_, doc.doc_id, doc.mtime_ms, doc.content_checksum); !r) return r;
    if (auto r = tx->commit("Failed to commit rebuild batch"); !r) return r;
  }
  size_t done = files->size() - to_build.size();
  if (done) set_indexing_status(total, done);

  const std::vector<std::string>& paths = to_build;
  auto batch_at = [&](size_t start) {
    return std::span<const std::string>(paths.data() + start, std::min(kRebuildBatch, paths.size() - start));
  };

  CheckpointHold hold(conn_, [this] { return self_.cancelled(); });
  std::optional<MergeHold> merge;  // from the first write on
  bool fts_written = false;
  bool rows_replaced = false;  // a write of this rebuild may have deleted full-text entries
  std::vector<std::pair<std::string, std::string>> skipped;
  std::optional<Transaction> tx;
  std::vector<db::IndexedDocument> tx_docs;  // the documents of the open transaction, chunks not yet written
  size_t tx_bytes = 0;
  auto tx_started = std::chrono::steady_clock::now();
  // Whether no row holds the id of a document this rebuild writes without a note uid: the index
  // held no document and no chunk when the rebuild's first transaction began, and no other
  // connection has committed since (the paths of one rebuild are distinct).
  std::optional<bool> ids_absent;
  int64_t data_version = 0;
  std::optional<ReadAhead> reader;
  if (!paths.empty()) reader.emplace(root_, paths);
  std::vector<Result<Loaded>> loaded;
  for (size_t start = 0; start < paths.size(); start += kRebuildBatch) {
    const std::span<const std::string> batch = batch_at(start);
    loaded.clear();
    for (size_t i = 0; i < batch.size(); ++i) loaded.push_back(reader->take(start + i));
    if (self_.cancelled()) {
      // Shutting down: keep what is written; the next open rebuilds.
      if (!tx) return {};
      if (auto r = db::flush_staged_chunks(conn_, tx_docs); !r) return r;
      return tx->commit("Failed to commit rebuild batch");
    }
    const size_t first = tx_docs.size();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!loaded[i]) {
        skipped.emplace_back(batch[i], std::move(loaded[i].error()));
        continue;
      }
      if (!loaded[i]->doc) continue;
      db::IndexedDocument& doc = *loaded[i]->doc;
      if (auto r = assign_note_uid(conn_, root_, doc); !r) return r;
      if (doc.note_uid && !used_uids.insert(*doc.note_uid).second) doc.note_uid.reset();
      tx_bytes += text_bytes(doc);
      tx_docs.push_back(std::move(doc));
    }
    const std::span<const db::IndexedDocument> docs(tx_docs.data() + first, tx_docs.size() - first);
    if (!tx && !docs.empty()) {
      if (!merge) merge.emplace(conn_);
      auto begun = Transaction::begin(conn_, "Failed to open rebuild transaction");
      if (!begun) return std::unexpected(std::move(begun.error()));
      tx.emplace(std::move(*begun));
      tx_started = std::chrono::steady_clock::now();
      if (auto r = db::begin_staging(conn_); !r) return r;
      auto version = db::read_data_version(conn_);
      if (!version) return std::unexpected(std::move(version.error()));
      if (!ids_absent) {
        auto empty = db::index_is_empty(conn_);
        if (!empty) return std::unexpected(std::move(empty.error()));
        ids_absent = *empty;
      } else if (*version != data_version) {
        ids_absent = false;
      }
      data_version = *version;
    }
    if (!docs.empty()) {
      const bool absent = ids_absent.value_or(false);
      auto uids = db::stage_documents(conn_, docs, nullptr, absent);
      if (!uids) return std::unexpected(std::move(uids.error()));
      used_uids.insert(uids->begin(), uids->end());
      fts_written = true;
      if (!absent || std::ranges::any_of(docs, [](const db::IndexedDocument& d) { return d.note_uid.has_value(); }))
        rows_replaced = true;
    }
    const bool last = start + kRebuildBatch >= paths.size();
    if (tx && (last || tx_bytes >= kRebuildCommitBytes ||
               std::chrono::steady_clock::now() - tx_started >= kRebuildCommitInterval)) {
      // The chunks of every batch of this transaction go to the full-text index in one statement.
      if (auto r = db::flush_staged_chunks(conn_, tx_docs); !r) return r;
      if (auto r = tx->commit("Failed to commit rebuild batch"); !r) return r;
      tx.reset();
      tx_docs.clear();
      tx_bytes = 0;
    }
    done += batch.size();
    set_indexing_status(total, std::min<uint64_t>(total, done));
  }

  {
    const std::unordered_set<std::string> seen(files->begin(), files->end());
    auto ids = db::list_indexed_doc_ids(conn_);
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto stale_tx = Transaction::begin(conn_, "Failed to open stale cleanup transaction");
    if (!stale_tx) return std::unexpected(std::move(stale_tx.error()));
    for (const auto& id : *ids) {
      if (seen.contains(id)) continue;
      if (auto r = db::remove_document(conn_, id); !r) return std::unexpected(std::move(r.error()));
      fts_written = rows_replaced = true;
    }
    if (auto r = db::purge_orphan_wikilinks(conn_); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stale_tx->commit("Failed to commit stale cleanup transaction"); !r) return r;
  }
  // Every row is written. A rebuild that replaced rows merges the index into one segment, which
  // drops the entries of the rows it deleted (queries over them took a tenth longer). A build into
  // an empty index has no such entries and its segments answer queries as fast as one does, so
  // it only puts them on one level under a merge that later writes carry on: the full merge cost
  // a sixth of such a build. A failed merge leaves the segments as they were, which still serve
  // every query.
  if (merge) (void)merge->release();
  if (fts_written && !self_.cancelled()) {
    if (rows_replaced) (void)db::optimize_fts(conn_, [this] { return self_.cancelled(); });
    else (void)db::start_fts_merge(conn_, db::kRebuildMergePages);
  }

  {
    auto identities = db::load_doc_identities(conn_);
    if (!identities) return std::unexpected(std::move(identities.error()));
    auto rows = db::load_wikilink_rows(conn_);
    if (!rows) return std::unexpected(std::move(rows.error()));
    IdentityIndex held(*identities);
    db::LinkCounts counts;
    auto resolve_tx = Transaction::begin(conn_, "Failed to open resolve-all transaction");
    if (!resolve_tx) return std::unexpected(std::move(resolve_tx.error()));
    auto writer = db::ResolutionWriter::prepare(conn_);
    if (!writer) return std::unexpected(std::move(writer.error()));
    for (const auto& row : *rows) {
      auto res = wikilink::resolve_wikilink(row.source_doc_id, row.raw_target, held.index());
      counts.count(res.resolution_kind, res.resolved_target_uid.has_value(), 1);
      if (same_resolution(row, res)) continue;
      if (auto r = writer->write(row.rowid, res); !r) return r;
    }
    if (auto r = resolve_tx->commit("Failed to commit resolve-all transaction"); !r) return r;
    identities_.emplace(std::move(held));
    links_ = counts;
  }

  if (auto r = refresh_idle_status(); !r) return r;
  if (!skipped.empty()) set_error(skipped_message(skipped));
  record_last_job(kJobFullRebuild, std::nullopt, reason);

  bool rerun = false;
  {
    std::lock_guard lk(shared_.flags->mu);
    auto& f = shared_.flags->value;
    f.running = false;
    if (f.rerun) {
      f.rerun = false;
      f.queued = true;
      rerun = true;
    }
  }
  if (rerun) (void)self_.send(FullRebuild{std::string(kReasonRebuildRerun)});
  return {};
}

Status Writer::rereresolve_wikilinks(const ReResolutionPlan& plan) {
  if (plan.empty()) return {};
  if (auto r = ensure_loaded(); !r) return r;
  auto rows = db::load_wikilink_rows_matching(conn_, to_vector(plan.upserted_note_uids),
                                              to_vector(plan.normalized_targets), to_vector(plan.target_basenames),
                                              to_vector(plan.removed_note_uids));
  if (!rows) return std::unexpected(std::move(rows.error()));
  const wikilink::DocIndex& index = identities_->index();
  db::LinkCounts delta;
  auto tx = Transaction::begin(conn_, "Failed to open selective resolve transaction");
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto writer = db::ResolutionWriter::prepare(conn_);
  if (!writer) return std::unexpected(std::move(writer.error()));
  for (const auto& row : *rows) {
    auto res = wikilink::resolve_wikilink(row.source_doc_id, row.raw_target, index);
    if (same_resolution(row, res)) continue;
    if (auto r = writer->write(row.rowid, res); !r) return r;
    delta.count(row.resolution_kind, row.resolved_target_uid.has_value(), -1);
    delta.count(res.resolution_kind, res.resolved_target_uid.has_value(), 1);
  }
  if (auto r = tx->commit("Failed to commit selective resolve transaction"); !r) return r;
  *links_ += delta;
  return {};
}

Status Writer::refresh_idle_status() {
  if (auto r = ensure_loaded(); !r) return r;
  const auto count = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(0, v)); };
  {
    std::lock_guard lk(shared_.status->mu);
    auto& s = shared_.status->value;
    s.state = "idle";
    s.total_docs = s.indexed_docs = identities_->size();
    s.last_indexed_at = static_cast<uint64_t>(now_unix_ms());
    s.resolved_links = count(links_->resolved);
    s.unresolved_links = count(links_->unresolved);
    s.ambiguous_links = count(links_->ambiguous);
    s.error.reset();
  }
  notify_status();
  return {};
}

void Writer::set_indexing_status(uint64_t total, uint64_t indexed) {
  {
    std::lock_guard lk(shared_.status->mu);
    auto& s = shared_.status->value;
    s.state = "indexing";
    s.total_docs = total;
    s.indexed_docs = indexed;
    s.error.reset();
  }
  notify_status();
}

void Writer::set_error(std::string message) {
  {
    std::lock_guard lk(shared_.status->mu);
    shared_.status->value.state = "error";
    shared_.status->value.error = std::move(message);
  }
  notify_status();
}

void Writer::record_last_job(std::string_view kind, std::optional<std::string> path, std::string_view source) {
  std::lock_guard lk(shared_.debug->mu);
  auto& d = shared_.debug->value;
  d.last_job_kind = std::string(kind);
  d.last_job_path = std::move(path);
  d.last_job_source = std::string(source);
}

void Writer::notify_status() {
  if (on_status) on_status(shared_.status->copy());
}

}  // namespace tavo::search::writer
