/*
 * Runs a directory watcher on a detached thread and feeds the search service, the app's event
 * stream and a change report that scans can query. start_watching_with_search opens the platform
 * watches, fills the ChangeMapper's cache and starts the Loop; a pass waits, maps notifications to
 * events, notes them in the report, folds redundant writes and processes the rest. The mapper and
 * storm guard belong to the loop thread and need no lock. Control, with atomic flags and an
 * eventfd, and ChangeReport::Shared, guarded by its mutex, cross threads. Readers pair look, which
 * hands out pending paths without clearing them, with settle, which clears them.
 */
#include "vault/watcher.hpp"

#include <dirent.h>
#include <fmt/core.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <thread>
#include <unordered_set>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "platform/app.hpp"
#include "vault/paths.hpp"

namespace tavo::vault::watcher {
namespace {

std::atomic<size_t> g_running{0};

// True for the base itself as well. The separator test keeps "/v/ab" from counting as under
// "/v/a".
bool is_under(const std::string& path, const std::string& base) {
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

}  // namespace

// The window is fixed, not sliding: it restarts at the first event that comes kStormWindow or more
// after its start. Within a window the 100th counted change still passes and the 101st is refused,
// while uncounted changes pass even then.
bool StormGuard::admit(const FileChangeEvent& e, Clock::time_point now) {
  if (now - start_ >= kStormWindow) {
    start_ = now;
    count_ = 0;
  }
  const bool counted = (e.kind == ChangeKind::Create || e.kind == ChangeKind::Modify) && !e.is_dir &&
                       is_markdown_path(e.path);
  if (!counted) return true;
  return ++count_ <= kStormThreshold;
}

// The set is captured by reference and so carries over from one event to the next. A delete or
// rename takes the path out again: after create, delete, modify of one path, the last event speaks
// of something else and is kept.
void fold_created_writes(std::vector<FileChangeEvent>& events) {
  std::unordered_set<std::string> created;
  std::erase_if(events, [&](const FileChangeEvent& e) {
    switch (e.kind) {
      case ChangeKind::Create:
        if (!e.is_dir) created.insert(e.path);
        return false;
      case ChangeKind::Modify:
        return !e.is_dir && created.contains(e.path);
      case ChangeKind::Delete:
        created.erase(e.path);
        return false;
      case ChangeKind::Rename:
        // The renamed item now stands at this path, so an earlier create of the same path no
        // longer covers later writes to it.
        created.erase(e.path);
        if (e.old_path) created.erase(*e.old_path);
        return false;
    }
    return false;
  });
}

// ---- ChangeMapper ----

ChangeMapper::ChangeMapper(std::string root) : root_(std::move(root)) {}

// The rules see the root-relative path, so hidden directories above the root have no influence. A
// path not under the root counts as not ignored.
bool ChangeMapper::is_ignored(const std::string& path) const {
  if (!path_starts_with(path, root_)) return false;
  return should_ignore_path(to_relative_path(root_, path));
}

FileChangeEvent ChangeMapper::event(ChangeKind kind, const std::string& path, bool is_dir) const {
  return {kind, to_relative_path(root_, path), is_dir, std::nullopt};
}

// Walks depth first and does not descend into ignored directories. The first failure ends the
// whole walk and leaves the entries found so far in `into`, which is why resync collects into a
// map of its own.
std::expected<void, std::string> ChangeMapper::collect(const std::string& dir,
                                                       std::unordered_map<std::string, bool>& into) const {
  auto listed = read_dir_names(dir);
  if (!listed) {
    return std::unexpected(fmt::format("{} {}: {}",
                                       listed.error().opening ? "Failed to read watcher directory"
                                                              : "Failed to read watcher entry",
                                       dir, os_error_text(listed.error().code)));
  }
  const std::vector<std::string>& names = *listed;
  for (const auto& name : names) {
    const std::string path = join_path(dir, name);
    if (is_ignored(path)) continue;
    struct stat st {};
    // lstat reports a symbolic link as itself, so a link to a directory is stored as a file and
    // cannot lead the recursion out of the root or round in circles.
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(fmt::format("Failed to stat watcher path {}: {}", path, last_os_error_text()));
    const bool is_dir = S_ISDIR(st.st_mode);
    into[path] = is_dir;
    if (is_dir) {
      if (auto r = collect(path, into); !r) return r;
    }
  }
  return {};
}

std::expected<void, std::string> ChangeMapper::scan() {
  cache_.clear();
  return collect(root_, cache_);
}

void ChangeMapper::remove_cached(const std::string& path, bool is_dir) {
  if (!is_dir) {
    cache_.erase(path);
    return;
  }
  // is_under matches the directory too, so this drops its own entry along with its contents.
  std::erase_if(cache_, [&](const auto& kv) { return is_under(kv.first, path); });
}

void ChangeMapper::rename_cached(const std::string& from, const std::string& to, bool is_dir) {
  if (!is_dir) {
    cache_.erase(from);
    cache_[to] = false;
    return;
  }
  // The entries are gathered first because inserting into the map while iterating over it may
  // rehash and invalidate the iterators. Moving "/v/a" to "/v/b" turns "/v/a/x.md" into "/v/b"
  // plus "/x.md".
  std::vector<std::pair<std::string, bool>> moved;
  for (const auto& [path, flag] : cache_)
    if (is_under(path, from)) moved.emplace_back(path, flag);
  for (auto& [path, flag] : moved) {
    cache_.erase(path);
    cache_[to + path.substr(from.size())] = flag;
  }
  // Covers a directory that had no entry under its old path; one that was just moved keeps its
  // entry.
  cache_.try_emplace(to, true);
}

// Gives at most one event per notification, except for an overflow, which may give many. The cache
// is brought up to date in the same step, since later notifications are judged against it.
std::vector<FileChangeEvent> ChangeMapper::map(const platform::WatchEvent& w) {
  using K = platform::WatchEvent::Kind;
  std::vector<FileChangeEvent> out;
  switch (w.kind) {
    case K::Create:
      if (is_ignored(w.path)) break;
      cache_[w.path] = w.is_dir;
      out.push_back(event(ChangeKind::Create, w.path, w.is_dir));
      break;
    case K::Modify:
    case K::Attrib:
      if (is_ignored(w.path)) break;
      cache_[w.path] = w.is_dir;
      out.push_back(event(ChangeKind::Modify, w.path, w.is_dir));
      break;
    case K::Remove:
    case K::MovedOut:
      if (is_ignored(w.path)) break;
      remove_cached(w.path, w.is_dir);
      out.push_back(event(ChangeKind::Delete, w.path, w.is_dir));
      break;
    case K::MovedIn: {
      if (is_ignored(w.path)) break;
      auto known = cache_.find(w.path);
      // Looked up before the next line records the path; afterwards any target would look known.
      const bool replaced = !w.is_dir && known != cache_.end() && !known->second;
      cache_[w.path] = w.is_dir;
      out.push_back(event(replaced ? ChangeKind::Modify : ChangeKind::Create, w.path, w.is_dir));
      break;
    }
    case K::Rename: {
      const bool from_ignored = is_ignored(w.old_path);
      const bool to_ignored = is_ignored(w.path);
      if (from_ignored && to_ignored) break;
      if (from_ignored) {
        // A temporary file renamed onto its target (atomic saves, rsync): a change of the
        // target, a modification when the target was a known file.
        auto known = cache_.find(w.path);
        const bool replaced = !w.is_dir && known != cache_.end() && !known->second;
        cache_[w.path] = w.is_dir;
        out.push_back(event(replaced ? ChangeKind::Modify : ChangeKind::Create, w.path, w.is_dir));
      } else if (to_ignored) {
        // The other half of an atomic exchange with a temporary: the file is still there, and
        // the move of the temporary onto it reports the change.
        struct stat st {};
        if (!w.is_dir && ::lstat(w.old_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) break;
        // Moved into an ignored place (".trash", a hidden name): gone from the vault.
        remove_cached(w.old_path, w.is_dir);
        out.push_back(event(ChangeKind::Delete, w.old_path, w.is_dir));
      } else {
        rename_cached(w.old_path, w.path, w.is_dir);
        FileChangeEvent e = event(ChangeKind::Rename, w.path, w.is_dir);
        e.old_path = to_relative_path(root_, w.old_path);
        out.push_back(std::move(e));
      }
      break;
    }
    case K::Overflow:
      return resync();
    case K::Lost:
      break;
  }
  return out;
}

// Compares presence and type only, so a file rewritten in place while notifications were lost is
// not reported here. If the walk fails, the old cache stays and no events result.
std::vector<FileChangeEvent> ChangeMapper::resync() {
  std::unordered_map<std::string, bool> now;
  if (auto r = collect(root_, now); !r) {
    std::fprintf(stderr, "vault watcher rescan failed: %s\n", r.error().c_str());
    return {};
  }
  std::vector<std::pair<std::string, bool>> gone, added;
  for (const auto& [path, is_dir] : cache_) {
    auto it = now.find(path);
    // An item that changed type lands in both lists: a file replaced by a directory gives a delete
    // of the file and a create of the directory.
    if (it == now.end() || it->second != is_dir) gone.emplace_back(path, is_dir);
  }
  for (const auto& [path, is_dir] : now) {
    auto it = cache_.find(path);
    if (it == cache_.end() || it->second != is_dir) added.emplace_back(path, is_dir);
  }
  // A directory's path is a prefix of the paths below it and so sorts before them. With "old",
  // "old/x.md" and "old/y.md" gone, one delete for "old" results; a new directory is reported
  // before its contents.
  std::sort(gone.begin(), gone.end());
  std::sort(added.begin(), added.end());
  std::vector<FileChangeEvent> out;
  std::string last_gone_dir;
  for (const auto& [path, is_dir] : gone) {
    // Entries below a vanished directory go with it.
    if (!last_gone_dir.empty() && is_under(path, last_gone_dir) && path != last_gone_dir) continue;
    out.push_back(event(ChangeKind::Delete, path, is_dir));
    last_gone_dir = is_dir ? path : std::string();
  }
  for (const auto& [path, is_dir] : added) out.push_back(event(ChangeKind::Create, path, is_dir));
  cache_ = std::move(now);
  return out;
}

// ---- Thread and handle ----

struct WatcherHandle::Control {
  // Checked by the loop between passes, so a pass under way is finished first.
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  int wake_fd = -1;
  // Runs when the last owner lets go, so neither the handle nor the thread can write to or read
  // from a closed descriptor while it holds its reference.
  ~Control() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

WatcherHandle::WatcherHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
WatcherHandle::WatcherHandle(WatcherHandle&&) noexcept = default;
WatcherHandle& WatcherHandle::operator=(WatcherHandle&& other) noexcept {
  if (this != &other) {
    // The thread is detached, so replacing its control without a stop would leave it running with
    // no handle to end it.
    if (control_) (void)stop();
    control_ = std::move(other.control_);
  }
  return *this;
}
WatcherHandle::~WatcherHandle() {
  if (control_) (void)stop();
}

// Signals and returns without waiting for the thread. control_ is moved out first, so a second
// call succeeds without effect and the destructor has nothing left to do.
std::expected<void, std::string> WatcherHandle::stop() {
  auto control = std::move(control_);
  if (!control) return {};
  if (control->ended.load()) return std::unexpected(std::string("Failed to stop watcher: sending on a closed channel"));
  // Set before the wake-up, so that a loop woken by the write finds the flag.
  control->stop.store(true);
  const uint64_t one = 1;
  (void)!::write(control->wake_fd, &one, sizeof one);
  return {};
}

// Also false right after stop, while the thread may still be finishing; running_watchers counts it
// until its loop is destroyed.
bool WatcherHandle::running() const { return control_ && !control_->ended.load(); }

size_t running_watchers() { return g_running.load(); }

// ---- Change report ----

struct ChangeReport::Shared {
  struct Pending {
    // Value of seq at the latest note of this path; settle compares it with a look's mark.
    uint64_t gen = 0;
    bool folder = false;
  };
  struct Reader {
    uint64_t run = 0;
    bool whole = true;  // the next look is whole
    Clock::time_point last_whole{};
    uint64_t drops = 0;  // times its paths grew past the bound and were dropped
    std::unordered_map<std::string, Pending> pending;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::string root;
  uint64_t run = 0;  // 0: no watcher runs
  // Counts up and is not reset when run returns to 0, so a late call from an earlier watcher
  // cannot match a newer run.
  uint64_t runs = 0;
  uint64_t seq = 0;
  uint64_t losses = 0;
  Clock::time_point through{};  // every change made before this is noted
  // Weak, so the report does not keep the eventfd open after the watcher and its handle are gone.
  std::weak_ptr<WatcherHandle::Control> control;
  std::unordered_map<std::string, Reader> readers;

  void add(Reader& r, const std::string& path, bool folder, uint64_t gen) {
    auto& p = r.pending[path];
    // settle puts paths back with the older mark of its look; the maximum keeps that from hiding a
    // newer change. A path noted at 12 and put back with mark 9 stays at 12.
    p.gen = std::max(p.gen, gen);
    p.folder = p.folder || folder;
    if (r.pending.size() > kMaxReportedPaths) {  // a whole look costs no more than these
      r.pending.clear();
      r.whole = true;
      ++r.drops;
    }
  }
  // Also for a reader whose next look is whole: its whole look may be under way.
  void note(const std::string& path, bool folder) {
    ++seq;
    for (auto& [key, r] : readers) add(r, path, folder, seq);
  }
};

ChangeReport::ChangeReport() : shared_(std::make_shared<Shared>()) {}

uint64_t ChangeReport::started(const std::string& root, std::weak_ptr<WatcherHandle::Control> control) {
  std::lock_guard lk(shared_->mu);
  shared_->root = root;
  shared_->run = ++shared_->runs;
  shared_->control = std::move(control);
  shared_->through = {};
  shared_->readers.clear();
  return shared_->run;
}

void ChangeReport::note(uint64_t run, const FileChangeEvent& e) {
  std::lock_guard lk(shared_->mu);
  if (run != shared_->run) return;
  // A folder's change (made, gone, renamed, its permissions) covers everything below it.
  shared_->note(e.path, e.is_dir);
  // A rename changes both ends: moving "dir" to "moved" leaves both names pending as folders.
  if (e.old_path) shared_->note(*e.old_path, e.is_dir);
}

void ChangeReport::note_path(uint64_t run, const std::string& path, bool is_dir) {
  std::lock_guard lk(shared_->mu);
  if (run == shared_->run) shared_->note(path, is_dir);
}

void ChangeReport::lost(uint64_t run) {
  std::lock_guard lk(shared_->mu);
  if (run != shared_->run) return;
  // Makes settle reject looks handed out before the loss, which could otherwise clear the whole
  // flag set below.
  ++shared_->losses;
  for (auto& [key, r] : shared_->readers) {
    r.whole = true;
    r.pending.clear();
  }
}

void ChangeReport::caught_up(uint64_t run, Clock::time_point through) {
  {
    std::lock_guard lk(shared_->mu);
    if (run != shared_->run) return;
    shared_->through = std::max(shared_->through, through);
  }
  shared_->cv.notify_all();
}

void ChangeReport::stopped(uint64_t run) {
  {
    std::lock_guard lk(shared_->mu);
    if (run != shared_->run) return;
    // Ends the wait of a look in progress at once instead of letting it run into its timeout.
    shared_->run = 0;
    shared_->readers.clear();
  }
  shared_->cv.notify_all();
}

std::optional<ChangeReport::Look> ChangeReport::look(const std::string& root, const std::string& reader) {
  Shared& s = *shared_;
  // Taken before the wake-up: the watcher has caught up once it reports a `through` no earlier
  // than this. The wait below releases the mutex, which the watcher needs to note its changes.
  const Clock::time_point at = Clock::now();
  std::unique_lock lk(s.mu);
  if (s.run == 0 || s.root != root) return std::nullopt;
  const uint64_t run = s.run;
  // The watcher is woken to take in what is queued, and waited for.
  if (auto control = s.control.lock()) {
    const uint64_t one = 1;
    (void)!::write(control->wake_fd, &one, sizeof one);
  }
  const bool current =
      s.cv.wait_for(lk, kCatchUpWait, [&] { return s.run != run || s.through >= at; }) && s.run == run;
  if (s.run == 0) return std::nullopt;
  Look out;
  out.run = s.run;
  out.losses = s.losses;
  out.mark = s.seq;
  out.at = at;
  auto [it, added] = s.readers.try_emplace(reader);
  Shared::Reader& r = it->second;
  if (added || r.run != s.run) r = Shared::Reader{s.run};
  out.drops = r.drops;
  // A timeout also gives a whole look. The pending paths stay in place, so a reader whose scan
  // fails and does not settle gets them again.
  out.whole = !current || r.whole || at - r.last_whole >= kWholeLookInterval;
  if (!out.whole) {
    for (const auto& [path, p] : r.pending) (p.folder ? out.folders : out.files).push_back(path);
  }
  return out;
}

void ChangeReport::settle(const std::string& reader, const Look& look, std::span<const std::string> unsettled_files,
                          std::span<const std::string> unsettled_folders) {
  Shared& s = *shared_;
  std::lock_guard lk(s.mu);
  auto it = s.readers.find(reader);
  if (it == s.readers.end() || s.run != look.run || it->second.run != look.run || s.losses != look.losses) return;
  Shared::Reader& r = it->second;
  if (r.drops != look.drops) return;  // paths were dropped meanwhile
  if (look.whole) {
    r.whole = false;
    // The interval runs from the start of the look, not from the end of the scan it served.
    r.last_whole = look.at;
  }
  // Changes noted after the look have a higher gen and survive. If "a.md" and "c.md" were in the
  // look, "d.md" came later and "a.md" is unsettled, then "a.md" and "d.md" remain.
  std::erase_if(r.pending, [&](const auto& kv) { return kv.second.gen <= look.mark; });
  for (const auto& p : unsettled_files) s.add(r, p, false, look.mark);
  for (const auto& p : unsettled_folders) s.add(r, p, true, look.mark);
}

namespace {

// Everything the thread works with. `app` is a reference, so it must outlive the thread, which
// nobody joins.
struct Loop {
  platform::App& app;
  std::unique_ptr<platform::TreeWatcher> tree;
  ChangeMapper mapper;
  ExpectedMutationLedger ledger;
  std::shared_ptr<SearchService> search;
  std::shared_ptr<WatcherHandle::Control> control;
  std::optional<ChangeReport> report;
  uint64_t report_run = 0;
  StormGuard storm{StormGuard::Clock::now()};

  void process(const FileChangeEvent& e) {
    // Asked for every event, with or without search, and before the storm guard, so the app's own
    // changes do not use up the storm limit.
    const bool matched = ledger.consume_matching(e);
    if (search) {
      if (matched) {
        search->note_watcher_event(e, kSourceDedupedAppMutation, true);
      } else {
        search->note_watcher_event(e, kSourceExternalWatch, false);
        if (storm.admit(e, StormGuard::Clock::now())) (void)search->handle_watcher_event(e);
        else search->request_rebuild(kReasonWatcherStorm);
      }
    }
    app.events().emit(kFileChangedEvent, Json(e));
  }

  void run() {
    bool looked = false;
    while (!control->stop.load()) {
      // Every change made before this instant is queued by the time the wait reads the queue. A
      // look woke the loop: the next pass takes what is queued at once, without waiting.
      const auto through = ChangeReport::Clock::now();
      // A pass interrupted by a look began before that look, so its `through` is too early. If the
      // pass began at 10 and the look came at 30, the wait ends only with the next pass, whose
      // `through` is past 30.
      const auto raw = tree->wait(looked ? std::chrono::milliseconds(0) : kReceiveTimeout, control->wake_fd);
      uint64_t woken = 0;
      // Reading resets the eventfd's counter, so several wake-ups merge into one. The descriptor
      // is nonblocking: with no wake-up the read fails and `looked` becomes false.
      looked = ::read(control->wake_fd, &woken, sizeof woken) == sizeof woken;  // a stop is its flag
      bool overflow = false, lost = false;
      std::vector<FileChangeEvent> batch;
      for (const auto& w : raw) {
        if (w.kind == platform::WatchEvent::Kind::Overflow) overflow = true;
        if (w.kind == platform::WatchEvent::Kind::Lost) lost = true;
        for (auto& e : mapper.map(w)) batch.push_back(std::move(e));
      }
      if (report) {
        // Comes before the notes, because lost clears the pending paths and would wipe out this
        // batch.
        if (overflow || lost) report->lost(report_run);
        for (const auto& e : batch) report->note(report_run, e);
        // A move out still held for its partner is not an event yet.
        for (const auto& [path, is_dir] : tree->held_moves())
          if (!mapper.is_ignored(path)) report->note_path(report_run, to_relative_path(mapper.root(), path), is_dir);
        // Must follow the notes above; otherwise a waiting look could return without these paths.
        report->caught_up(report_run, through);
      }
      // Done before process, so a new file's create and closing write count once towards the storm
      // limit. The report has already taken the unfolded batch, where repeats merge by path.
      fold_created_writes(batch);
      for (const auto& e : batch) process(e);
      // The rescan cannot see files rewritten in place, so search is asked to rebuild as well.
      if (overflow && search) search->request_rebuild(kReasonWatcherOverflow);
    }
    if (report) report->stopped(report_run);
  }
};

}  // namespace

std::expected<WatcherHandle, std::string> start_watching_with_search(
    platform::App& app, const std::string& root, ExpectedMutationLedger ledger,
    std::shared_ptr<SearchService> search, std::optional<ChangeReport> report) {
  // This mapper moves into the loop. The ignore callback below carries one of its own, whose cache
  // can stay empty because is_ignored reads only the root.
  ChangeMapper mapper(root);
  // Watches first, then the cache: a change made in between is seen twice at worst, never lost.
  auto tree = platform::TreeWatcher::open(
      root, [probe = ChangeMapper(root)](const std::string& path) { return probe.is_ignored(path); },
      kRenamePairingWindow);
  if (!tree) return std::unexpected(tree.error());
  if (auto r = mapper.scan(); !r) return std::unexpected(r.error());

  auto control = std::make_shared<WatcherHandle::Control>();
  control->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control->wake_fd < 0) return std::unexpected("Failed to create watcher: " + last_os_error_text());

  // Readers look whole first: what changed before the watcher ran was never reported.
  const uint64_t report_run = report ? report->started(root, control) : 0;
  auto loop = std::make_unique<Loop>(Loop{app, std::move(*tree), std::move(mapper), std::move(ledger),
                                          std::move(search), control, report, report_run});
  // Raised before the thread exists, since a quick thread could otherwise lower the unsigned count
  // below zero. The catch block takes it back when no thread starts.
  ++g_running;
  try {
    std::thread([loop = std::move(loop)]() mutable {
      loop->run();
      // Reached through the loop, so it has to come before the reset. The count drops last, so a
      // watcher no longer counted has already released its watches.
      loop->control->ended.store(true);
      loop.reset();
      --g_running;
    }).detach();
  } catch (const std::system_error& e) {
    --g_running;
    if (report) report->stopped(report_run);
    return std::unexpected(fmt::format("Failed to create watcher: {}", e.what()));
  }
  return WatcherHandle(std::move(control));
}

std::expected<void, std::string> stop_watching(WatcherHandle handle) { return handle.stop(); }

}  // namespace tavo::vault::watcher
