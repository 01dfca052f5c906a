#pragma once
// Recursive directory watcher over inotify: one watch per directory that the caller does not
// exclude, added as directories appear or move in and dropped as they go or move out. Move
// halves are paired by their cookie; a source half that finds no partner within the pairing
// window is reported as moved out, a destination half without a source as moved in. A new or
// moved-in directory is scanned at once and its entries are reported as created, so nothing
// that lands in it before its watch exists is missed.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavo::platform {

struct WatchEvent {
  enum class Kind {
    Create,    // path created (also entries found in a new directory)
    Modify,    // file closed after writing
    Attrib,    // metadata changed
    Remove,    // path deleted
    Rename,    // old_path moved to path, both inside the tree
    MovedOut,  // path moved away (no destination half arrived in time)
    MovedIn,   // path moved in from elsewhere (no source half)
    Overflow,  // the kernel queue overflowed: events were lost, watches were resynchronised
    Lost,      // a directory could not be watched (path) or notifications could not be read: events may be missing
  };
  Kind kind;
  std::string path;      // absolute: the root as given joined with entry names
  std::string old_path;  // Rename only
  bool is_dir = false;
};

class TreeWatcher {
 public:
  // Whether an absolute path below the root is excluded: excluded directories get no watch
  // (their events are not seen); events about excluded names in watched directories are still
  // delivered.
  using Exclude = std::function<bool(const std::string& path)>;

  // Watches the root and every directory below it that is not excluded. Failures:
  // "Failed to create watcher: {error}", "Failed to watch vault: {error}".
  static std::expected<std::unique_ptr<TreeWatcher>, std::string> open(
      std::string root, Exclude exclude, std::chrono::milliseconds pair_window);

  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Waits at most `timeout` for notifications, or until `wake_fd` (when >= 0) becomes readable,
  // and answers what arrived in order, preceded by the source halves whose window ran out.
  std::vector<WatchEvent> wait(std::chrono::milliseconds timeout, int wake_fd = -1);

  size_t watch_count() const;
  // The source halves of moves still waiting for their partner (absolute path, is a directory).
  std::vector<std::pair<std::string, bool>> held_moves() const;

 private:
  struct Impl;
  explicit TreeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::platform
