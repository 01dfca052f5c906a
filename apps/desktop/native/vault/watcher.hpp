#pragma once
// The vault's file watcher: one thread per open vault turns the platform's notifications into
// FileChangeEvents, matches them against the ledger, passes external changes to search (with
// a guard against storms of changes) and emits "vault:file-changed" for every change.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "models.hpp"
#include "platform/watcher.hpp"
#include "vault/ledger.hpp"
#include "vault/services.hpp"

namespace tavo::platform {
class App;
}

namespace tavo::vault::watcher {

inline constexpr std::chrono::milliseconds kReceiveTimeout{50};
inline constexpr std::chrono::milliseconds kRenamePairingWindow{600};
inline constexpr std::chrono::milliseconds kStormWindow{1000};
inline constexpr int kStormThreshold = 100;
inline constexpr const char* kFileChangedEvent = "vault:file-changed";

// The sending end of a running watcher's stop channel. Dropping a handle that was not stopped
// stops its watcher too.
class WatcherHandle {
 public:
  struct Control;
  explicit WatcherHandle(std::shared_ptr<Control> control);
  WatcherHandle(WatcherHandle&&) noexcept;
  WatcherHandle& operator=(WatcherHandle&&) noexcept;
  ~WatcherHandle();

  // Sends the stop message. Fails when the watcher thread has already ended.
  std::expected<void, std::string> stop();
  // The watcher thread has not ended.
  bool running() const;

 private:
  std::shared_ptr<Control> control_;
};

// The paths the running watcher of a vault reported, for readers that look only at what changed
// since they last looked instead of at every file (the sync scan). A handle: copies share one
// report. Each reader, named by a key of its own, keeps the paths it has yet to settle.
//
// Validity: a reader's paths name every change below the root only while one watcher has run
// without losing a notification since that reader's last whole look. Its next look is whole when
// no watcher runs on the root, when the watcher is not the one of its last look, after an overflow
// of the notification queue, a folder that could not be watched or a failed read of the
// notifications, when its paths grew past kMaxReportedPaths, and kWholeLookInterval after its last
// whole look (a change no notification tells of: a write through a hard link from outside the
// vault, a file system that sends none). A look first waits until the watcher has taken in every
// notification of a change made before it (a move out of the vault still held for pairing is
// reported as its path); one that cannot be sure of that within kCatchUpWait is whole.
class ChangeReport {
 public:
  using Clock = std::chrono::steady_clock;

  ChangeReport();

  // The watcher's side: started answers the watcher's run, which the other calls name (a watcher
  // stopped before the next one started may still be ending).
  uint64_t started(const std::string& root, std::weak_ptr<WatcherHandle::Control> control);
  void note(uint64_t run, const FileChangeEvent& event);
  void note_path(uint64_t run, const std::string& path, bool is_dir);  // a path that may have changed
  void lost(uint64_t run);                                             // notifications were lost
  void caught_up(uint64_t run, Clock::time_point through);  // every change made before `through` is in
  void stopped(uint64_t run);

  // One look of a reader: whole, or the paths to look at.
  struct Look {
    bool whole = true;
    std::vector<std::string> files, folders;  // vault-relative, when not whole
    uint64_t mark = 0, run = 0, losses = 0, drops = 0;  // for settle
    Clock::time_point at{};
  };
  // None when no watcher runs on `root`.
  std::optional<Look> look(const std::string& root, const std::string& reader);
  // After a look that served a complete scan: its paths are settled except those the scan found
  // still differing from what the reader records; a whole look starts the reader's run of partial
  // looks. A look made before a loss settles nothing.
  void settle(const std::string& reader, const Look& look, std::span<const std::string> unsettled_files,
              std::span<const std::string> unsettled_folders);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::chrono::minutes kWholeLookInterval{10};
inline constexpr size_t kMaxReportedPaths = 4096;
inline constexpr std::chrono::seconds kCatchUpWait{2};

// Starts the watcher thread on `root`. `search` may be null: changes are then mapped, matched
// and emitted only. With `report`, every change is also noted there.
std::expected<WatcherHandle, std::string> start_watching_with_search(
    platform::App& app, const std::string& root, ExpectedMutationLedger ledger,
    std::shared_ptr<SearchService> search, std::optional<ChangeReport> report = std::nullopt);

std::expected<void, std::string> stop_watching(WatcherHandle handle);

// Watcher threads of this process that have not ended yet.
size_t running_watchers();

// Maps platform notifications to change records and keeps the cache of known paths (absolute
// path -> is a directory) that describes items after they are gone.
class ChangeMapper {
 public:
  explicit ChangeMapper(std::string root);

  // Fills the cache with every non-ignored entry below the root (symbolic links as files, not
  // followed).
  std::expected<void, std::string> scan();
  std::vector<FileChangeEvent> map(const platform::WatchEvent& event);
  // After lost notifications: rescans and reports what appeared and what went away.
  std::vector<FileChangeEvent> resync();

  bool is_ignored(const std::string& path) const;
  const std::string& root() const { return root_; }
  const std::unordered_map<std::string, bool>& cache() const { return cache_; }

 private:
  std::expected<void, std::string> collect(const std::string& dir, std::unordered_map<std::string, bool>& into) const;
  FileChangeEvent event(ChangeKind kind, const std::string& path, bool is_dir) const;
  void remove_cached(const std::string& path, bool is_dir);
  void rename_cached(const std::string& from, const std::string& to, bool is_dir);

  std::string root_;
  std::unordered_map<std::string, bool> cache_;
};

// Drops each modification of a file created earlier in the same batch of notifications (the
// close after writing a new file): the create already stands for the whole new file.
void fold_created_writes(std::vector<FileChangeEvent>& events);

// The storm rule for changes the ledger did not match.
class StormGuard {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StormGuard(Clock::time_point start) : start_(start) {}
  // True when the change goes to search as a notice; false when it becomes a rebuild request.
  bool admit(const FileChangeEvent& event, Clock::time_point now);

 private:
  Clock::time_point start_;
  int count_ = 0;
};

}  // namespace tavo::vault::watcher
