/*
 * Turns inotify's per-directory notifications into path events for a whole tree. open watches the
 * root and walks down from it; each wait then polls, reports move sources that found no partner,
 * reads the queue until it is empty and passes every record to Impl::handle. handle translates the
 * record and keeps the two watch maps in step with the tree, as later events are named through
 * them. Held moves and scan results live in the same Impl without a lock, so calls on one watcher
 * must not overlap.
 */
#include "platform/watcher.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "common/os_error.hpp"

namespace tavo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Without IN_MODIFY, a long write is reported once, when the file is closed. IN_EXCL_UNLINK ends
// events for files that are unlinked but still open.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The check for '/' keeps "/v/ab" from counting as below "/v/a".
bool is_under(const std::string& path, const std::string& base) {
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

}  // namespace

struct TreeWatcher::Impl {
  // The source half of a move, held until a destination with the same cookie arrives or the window
  // runs out.
  struct Pending {
    uint32_t cookie;
    std::string path;
    bool is_dir;
    Clock::time_point at;
  };

  int fd = -1;
  std::string root;  // as given, trailing '/' removed (except for "/")
  Exclude exclude;
  std::chrono::milliseconds window;
  // The kernel reports a watch number and an entry name; this map supplies the directory for the
  // full path.
  std::unordered_map<int, std::string> wd_path;
  // The reverse map, searched for the watches of a subtree. It holds the newest watch of a path,
  // so an older one can stay in wd_path until its IN_IGNORED arrives.
  std::unordered_map<std::string, int> path_wd;
  std::vector<Pending> pending;
  // Entries the scans of new directories reported during this wait: the kernel may report
  // them once more, when they appeared between a watch and its scan.
  std::unordered_set<std::string> scanned;
  // A directory below the root was left without a watch since this was last cleared.
  bool unwatched = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // The root is exempt, whatever the callback says about it.
  bool excluded(const std::string& path) const { return path != root && exclude && exclude(path); }

  // Adds a watch for one directory; ENOSPC and other hard failures are answered, a directory
  // that vanished or cannot be read is skipped.
  std::expected<bool, int> add_one(const std::string& dir) {
    // The root may itself be a link to the directory; links below it are never followed.
    const uint32_t mask = dir == root ? kMask & ~IN_DONT_FOLLOW : kMask;
    const int wd = ::inotify_add_watch(fd, dir.c_str(), mask);
    if (wd < 0) {
      const int e = errno;
      // Gone, replaced by something else, or a link: there is no directory here to watch.
      if (e == ENOENT || e == ENOTDIR || e == ELOOP) return false;
    if (e == EACCES) {  // skipped; nothing below it is seen
      unwatched = true;
      return false;
    }
      return std::unexpected(e);
    }
    // inotify answers with the existing number when the same directory is already watched, so a
    // directory now found at another path must lose its old entry.
    if (auto it = wd_path.find(wd); it != wd_path.end() && it->second != dir) path_wd.erase(it->second);
    wd_path[wd] = dir;
    path_wd[dir] = wd;
    return true;
  }

  // Watches `dir` and every non-excluded directory below it. With `found`, every non-excluded
  // entry below `dir` is appended in walk order (parents before children).
  std::expected<void, int> add_tree(const std::string& dir, std::vector<WatchEvent>* found) {
    // The watch comes before the listing. An entry created in between is then seen twice, which
    // `scanned` sorts out; in the other order it could be missed.
    auto added = add_one(dir);
    if (!added) return std::unexpected(added.error());
    if (!*added) return {};
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = join(dir, name);
      if (excluded(path)) continue;
      bool is_dir = false;
      if (e->d_type == DT_DIR) {
        // Some file systems leave the type out. lstat does not follow a link, so a link to a
        // directory does not count as one.
        is_dir = true;
      } else if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::move(path), is_dir);
    }
    ::closedir(d);
    // Descending after closedir keeps one directory stream open at a time, however deep the tree
    // is.
    for (auto& [path, is_dir] : entries) {
      if (found) {
        found->push_back({WatchEvent::Kind::Create, path, {}, is_dir});
        scanned.insert(path);
      }
      if (is_dir) {
        if (auto r = add_tree(path, found); !r) return r;
      }
    }
    return {};
  }

  void drop_tree(const std::string& base) {
    // Paths are collected first because erasing from the map while looping over it would
    // invalidate the iterator.
    std::vector<std::string> gone;
    for (const auto& [path, wd] : path_wd)
      if (is_under(path, base)) gone.push_back(path);
    for (const auto& path : gone) {
      const int wd = path_wd[path];
      ::inotify_rm_watch(fd, wd);
      wd_path.erase(wd);
      path_wd.erase(path);
    }
  }

  // A watch stays with its directory when that is renamed, so the numbers remain valid and just
  // the paths change: moving /v/a to /v/b turns /v/a/x into "/v/b" + "/x".
  void move_tree(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    for (const auto& [path, wd] : path_wd)
      if (is_under(path, from)) moved.emplace_back(path, wd);
    for (auto& [path, wd] : moved) {
      path_wd.erase(path);
      std::string next = to + path.substr(from.size());
      wd_path[wd] = next;
      path_wd[std::move(next)] = wd;
    }
  }

  // A directory that appeared at `path`: watch it and report what it already holds.
  void adopt_dir(const std::string& path, std::vector<WatchEvent>& out) {
    if (excluded(path)) return;
    // Watch limits reached: the directory stays unwatched; the rest of the tree goes on.
    if (auto r = add_tree(path, &out); !r) {
      std::fprintf(stderr, "vault watcher cannot watch %s: %s\n", path.c_str(), os_error_text(r.error()).c_str());
      out.push_back({WatchEvent::Kind::Lost, path, {}, true});
    }
  }

  void expire(Clock::time_point now, std::vector<WatchEvent>& out) {
    for (auto it = pending.begin(); it != pending.end();) {
      // Until this point a moved directory keeps its watches, since a late partner would need them
      // for move_tree.
      if (now - it->at > window) {
        if (it->is_dir) drop_tree(it->path);
        out.push_back({WatchEvent::Kind::MovedOut, std::move(it->path), {}, it->is_dir});
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Rebuilds the maps from the disk after lost events. Held moves are dropped because their
  // partners may be among the losses, and entries are not reported one by one: the Overflow event
  // stands for all of them.
  void resync(std::vector<WatchEvent>& out) {
    pending.clear();
    auto old = path_wd;
    path_wd.clear();
    wd_path.clear();
    if (!add_tree(root, nullptr)) unwatched = true;
    // Directories that are still there got their old number back from the walk, so what the new
    // map lacks belongs to directories no longer reached.
    for (const auto& [path, wd] : old)
      if (!wd_path.contains(wd)) ::inotify_rm_watch(fd, wd);
    out.push_back({WatchEvent::Kind::Overflow, root, {}, true});
  }

  void handle(const inotify_event& ev, std::vector<WatchEvent>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      resync(out);
      return;
    }
    auto it = wd_path.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (it != wd_path.end()) {
        // Another directory may have taken over the path by now; its newer watch must stay in the
        // map.
        if (auto p = path_wd.find(it->second); p != path_wd.end() && p->second == ev.wd) path_wd.erase(p);
        wd_path.erase(it);
      }
      return;
    }
    // The number is also unknown for records that were queued before drop_tree removed the watch.
    if (it == wd_path.end() || ev.len == 0 || ev.name[0] == '\0') return;  // events about a watched directory itself come from its parent
    const std::string path = join(it->second, ev.name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    // Once the scanned entry is gone, a later one of the same name is new and must be reported.
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) scanned.erase(path);
    if (ev.mask & IN_CREATE) {
      // Returning here also skips adopt_dir, as the scan that found the entry has already dealt
      // with its subtree.
      if (scanned.erase(path)) return;  // already reported by a scan
      out.push_back({WatchEvent::Kind::Create, path, {}, is_dir});
      if (is_dir) adopt_dir(path, out);
    } else if (ev.mask & IN_CLOSE_WRITE) {
      out.push_back({WatchEvent::Kind::Modify, path, {}, is_dir});
    } else if (ev.mask & IN_ATTRIB) {
      out.push_back({WatchEvent::Kind::Attrib, path, {}, is_dir});
      // A directory that could not be watched (not readable then) may be readable now.
      if (is_dir && !path_wd.contains(path)) adopt_dir(path, out);
    } else if (ev.mask & IN_DELETE) {
      // The kernel ends the watch of a deleted directory by itself; this clears the map entries.
      if (is_dir) drop_tree(path);
      out.push_back({WatchEvent::Kind::Remove, path, {}, is_dir});
    } else if (ev.mask & IN_MOVED_FROM) {
      pending.push_back({ev.cookie, path, is_dir, Clock::now()});
    } else if (ev.mask & IN_MOVED_TO) {
      // Both halves of one rename carry the same cookie.
      auto src = std::find_if(pending.begin(), pending.end(),
                              [&](const Pending& p) { return p.cookie == ev.cookie; });
      if (src == pending.end()) {
        if (scanned.erase(path)) return;
        out.push_back({WatchEvent::Kind::MovedIn, path, {}, is_dir});
        if (is_dir) adopt_dir(path, out);
        return;
      }
      std::string from = std::move(src->path);
      pending.erase(src);
      // False when the old path was excluded or unreadable. Such a directory is adopted below, so
      // its entries are reported as created after the Rename.
      const bool was_watched = is_dir && path_wd.contains(from);
      out.push_back({WatchEvent::Kind::Rename, path, from, is_dir});
      if (!is_dir) return;
      if (excluded(path)) {
        // The new name is excluded, so the watches that came along from the old one are removed.
        drop_tree(from);
      } else if (was_watched) {
        move_tree(from, path);
      } else {
        adopt_dir(path, out);
      }
    }
  }
};

TreeWatcher::TreeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TreeWatcher::~TreeWatcher() = default;

std::expected<std::unique_ptr<TreeWatcher>, std::string> TreeWatcher::open(
    std::string root, Exclude exclude, std::chrono::milliseconds pair_window) {
  auto impl = std::make_unique<Impl>();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  impl->root = std::move(root);
  impl->exclude = std::move(exclude);
  impl->window = pair_window;
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return std::unexpected("Failed to create watcher: " + last_os_error_text());
  // add_one treats a missing or unreadable directory as skipped, which would let a bad root pass
  // as success. Watching the root here first makes that an error; add_tree then gets the same
  // number again and records it.
  const int wd = ::inotify_add_watch(impl->fd, impl->root.c_str(), kMask & ~IN_DONT_FOLLOW);
  if (wd < 0) return std::unexpected("Failed to watch vault: " + last_os_error_text());
  if (auto r = impl->add_tree(impl->root, nullptr); !r)
    return std::unexpected("Failed to watch vault: " + os_error_text(r.error()));
  return std::unique_ptr<TreeWatcher>(new TreeWatcher(std::move(impl)));
}

size_t TreeWatcher::watch_count() const { return impl_->wd_path.size(); }

std::vector<WatchEvent> TreeWatcher::wait(std::chrono::milliseconds timeout, int wake_fd) {
  std::vector<WatchEvent> out;
  // wake_fd is polled but not read, so the caller must drain it or the next wait returns at once.
  pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  // Runs on a timeout too, so a held move is reported on a quiet tree as long as wait keeps being
  // called.
  impl_->expire(Clock::now(), out);
  impl_->scanned.clear();
  if (n <= 0 || !(fds[0].revents & POLLIN)) return out;
  // Records are used in place, hence the alignment. The buffer must hold at least one record with
  // the longest name, or read fails.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t len = ::read(impl_->fd, buf, sizeof buf);
    if (len < 0 && errno == EINTR) continue;
    if (len < 0 && errno != EAGAIN) impl_->unwatched = true;
    if (len <= 0) break;  // EAGAIN: drained
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      impl_->handle(*ev, out);
      // Records vary in length: the header is followed by ev->len bytes of padded name, so a
      // 16-byte header with 16 name bytes moves on by 32.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  // One Lost event for the root covers however many directories were skipped, and the flag starts
  // afresh.
  if (std::exchange(impl_->unwatched, false)) out.push_back({WatchEvent::Kind::Lost, impl_->root, {}, true});
  return out;
}

// Copies taken in order of arrival; looking at the held moves neither expires nor pairs them.
std::vector<std::pair<std::string, bool>> TreeWatcher::held_moves() const {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& p : impl_->pending) out.emplace_back(p.path, p.is_dir);
  return out;
}

}  // namespace tavo::platform
