#pragma once
// The vault's file watcher: one thread per open vault turns the platform's notifications into
// FileChangeEvents, matches them against the ledger, passes external changes to search (with
// a guard against storms of changes) and emits "vault:file-changed" for every change.
#include <chrono>
#include <expected>
#include <memory>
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

// Starts the watcher thread on `root`. `search` may be null: changes are then mapped, matched
// and emitted only.
std::expected<WatcherHandle, std::string> start_watching_with_search(
    platform::App& app, const std::string& root, ExpectedMutationLedger ledger,
    std::shared_ptr<SearchService> search);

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
