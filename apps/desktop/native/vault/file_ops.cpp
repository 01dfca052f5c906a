#include "vault/file_ops.hpp"

#include <cerrno>
#include <fmt/core.h>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "vault/paths.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif
#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif
#ifndef EXFAT_SUPER_MAGIC
#define EXFAT_SUPER_MAGIC 0x2011BAB0
#endif

namespace tavo::vault {
namespace {

std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

namespace {

std::string dir_of_path(const std::string& path) {
  const std::string parent = parent_of(path);
  return parent.empty() ? std::string(1, '.') : parent;
}

}  // namespace

std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.size() > 1 ? "/" : "";
  return std::string(path.substr(0, slash));
}

std::expected<void, std::error_code> rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return std::unexpected(errno_code(e));
  // The file system cannot rename without replacing: a hard link refuses an existing name for
  // files; directories fall back to a check right before the rename.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(errno_code());
  if (!S_ISDIR(st.st_mode) && ::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) return std::unexpected(errno_code());
    return {};
  }
  if (errno == EEXIST) return std::unexpected(errno_code());
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(errno_code(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_code());
  return {};
}

namespace {

std::string temporary_name(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return join_path(dir_of_path(path), fmt::format(".{}.tavo-{:016x}.tmp", base_name(path), rng()));
}

// A name for a file that may hold a note's displaced bytes. Unlike a write temporary, a stale one
// is never removed on its own: after a kill it may be the only copy of a save.
std::string held_name(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return join_path(dir_of_path(path), fmt::format(".{}.tavo-held-{:016x}.tmp", base_name(path), rng()));
}

// The content in a new temporary file beside `path` (closed; fsynced unless `flush` is false),
// with the permission bits, owner and extended attributes of the file it is to replace when
// `old` is given.
std::expected<std::string, std::error_code> write_temporary(const std::string& path, std::string_view bytes,
                                                            const struct stat* old, bool flush = true) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temporary_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_code());
  }
  if (fd < 0) return std::unexpected(errno_code(EEXIST));
  auto fail = [&](std::error_code ec) -> std::expected<std::string, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (old) {
    // Owner first: changing it may clear set-id bits, which the mode then restores.
    (void)::fchown(fd, old->st_uid, old->st_gid);
    copy_extended_attributes(path, fd);
    if (::fchmod(fd, old->st_mode & 07777) != 0) return fail(errno_code());
  }
  if (auto r = write_all(fd, bytes); !r) return fail(r.error());
  if (flush && ::fsync(fd) != 0) return fail(errno_code());
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno_code());
  return tmp;
}

}  // namespace

std::expected<void, std::error_code> write_file(const std::string& path, std::string_view bytes,
                                                WriteMode mode) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  if (existed && mode == WriteMode::CreateNew) return std::unexpected(errno_code(EEXIST));
  if (existed && S_ISDIR(old.st_mode)) return std::unexpected(errno_code(EISDIR));
  if (!existed && errno != ENOENT) return std::unexpected(errno_code());
  if (existed) {
    if (auto allowed = check_replace_allowed(path); !allowed) return std::unexpected(allowed.error());
  }
  auto tmp = write_temporary(path, bytes, existed ? &old : nullptr);
  if (!tmp) return std::unexpected(tmp.error());
  if (mode == WriteMode::CreateNew) {
    if (auto r = rename_noreplace(*tmp, path); !r) {
      ::unlink(tmp->c_str());
      return std::unexpected(r.error());
    }
  } else if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const std::error_code ec = errno_code();
    ::unlink(tmp->c_str());
    return std::unexpected(ec);
  }
  (void)sync_directory(dir_of_path(path));
  return {};
}

std::expected<void, std::error_code> exchange_paths(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return std::unexpected(errno_code());
  return {};
}

namespace {

// The temporary beside an existing file that is to change places with it.
std::expected<std::string, std::error_code> exchange_temporary(const std::string& path, std::string_view bytes,
                                                               bool flush) {
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0) return std::unexpected(errno_code());
  if (S_ISDIR(old.st_mode)) return std::unexpected(errno_code(EISDIR));
  if (auto allowed = check_replace_allowed(path); !allowed) return std::unexpected(allowed.error());
  return write_temporary(path, bytes, &old, flush);
}

// The temporary `tmp` takes a held name and changes places with the file at `path`; answers the
// held name. On failure the temporary is removed.
std::expected<std::string, std::error_code> exchange_with(const std::string& tmp, const std::string& path) {
  // Renamed to a held name first: once exchanged, it holds the note's previous bytes.
  std::string held;
  for (int attempt = 0; attempt < 16 && held.empty(); ++attempt) {
    std::string name = held_name(path);
    auto r = rename_noreplace(tmp, name);
    if (r) held = std::move(name);
    else if (r.error() != std::errc::file_exists) {
      ::unlink(tmp.c_str());
      return std::unexpected(r.error());
    }
  }
  if (held.empty()) {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_code(EEXIST));
  }
  if (auto r = exchange_paths(held, path); !r) {
    ::unlink(held.c_str());
    return std::unexpected(r.error());
  }
  return held;
}

}  // namespace

std::expected<std::string, std::error_code> write_file_exchange(const std::string& path, std::string_view bytes) {
  auto tmp = exchange_temporary(path, bytes, true);
  if (!tmp) return std::unexpected(tmp.error());
  auto held = exchange_with(*tmp, path);
  if (!held) return std::unexpected(held.error());
  (void)sync_directory(dir_of_path(path));
  return held;
}

std::expected<std::string, std::error_code> write_exchange_temporary(const std::string& path, std::string_view bytes) {
  return exchange_temporary(path, bytes, false);
}

namespace {

// What came out of the exchange that put `bytes` at `path` (now in `held`) compared with `decided`,
// and put back when it differs.
std::expected<ReplaceOutcome, ReplaceFailure> settle_exchange(const std::string& path, const std::string* held,
                                                              std::string_view decided, std::string_view bytes,
                                                              const std::function<void()>& before_put_back) {
  using Step = ReplaceFailure::Step;
  auto displaced = read_file(*held);
  if (displaced && *displaced == decided) {
    ::unlink(held->c_str());
    return ReplaceOutcome{};
  }
  // Another save landed between the decision and the exchange (or the bytes that came out cannot
  // be read): they go back in place. Each exchange answers what stood at `path` just before it.
  std::string expect(bytes), back = displaced ? std::move(*displaced) : std::string();
  for (int round = 0; round < 8; ++round) {
    if (before_put_back) before_put_back();
    if (auto x = exchange_paths(*held, path); !x) return std::unexpected(ReplaceFailure{Step::PutBack, x.error(), *held});
    auto out = read_file(*held);
    if (!out || *out == expect) break;
    // Yet another save landed meanwhile: the newest bytes go back in place.
    expect = std::move(back);
    back = std::move(*out);
  }
  ::unlink(held->c_str());
  if (!displaced) return std::unexpected(ReplaceFailure{Step::ReadDisplaced, displaced.error(), {}});
  return ReplaceOutcome{std::move(back)};
}

}  // namespace

std::expected<ReplaceOutcome, ReplaceFailure> replace_unless_changed(const std::string& path, std::string_view decided,
                                                                     std::string_view bytes,
                                                                     const std::function<void()>& before_put_back) {
  auto held = write_file_exchange(path, bytes);
  if (!held) return std::unexpected(ReplaceFailure{ReplaceFailure::Step::Write, held.error(), {}});
  return settle_exchange(path, &*held, decided, bytes, before_put_back);
}

std::expected<ReplaceOutcome, ReplaceFailure> replace_staged_unless_changed(
    const std::string& temporary, const std::string& path, std::string_view decided, std::string_view bytes,
    const std::function<void()>& before_put_back) {
  auto held = exchange_with(temporary, path);
  if (!held) return std::unexpected(ReplaceFailure{ReplaceFailure::Step::Write, held.error(), {}});
  return settle_exchange(path, &*held, decided, bytes, before_put_back);
}

std::expected<std::string, std::error_code> exchange_staged(const std::string& temporary, const std::string& path) {
  return exchange_with(temporary, path);
}

std::expected<ReplaceOutcome, ReplaceFailure> settle_staged(const std::string& path, const std::string& held,
                                                            std::string_view decided, std::string_view bytes,
                                                            const std::function<void()>& before_put_back) {
  return settle_exchange(path, &held, decided, bytes, before_put_back);
}

std::expected<std::string, std::error_code> rename_to_temporary(const std::string& path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = held_name(path);
    auto r = rename_noreplace(path, tmp);
    if (r) {
      (void)sync_directory(dir_of_path(path));
      return tmp;
    }
    if (r.error() != std::errc::file_exists) return std::unexpected(r.error());
  }
  return std::unexpected(errno_code(EEXIST));
}

bool is_exchange_unsupported(const std::error_code& ec) {
  return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
         ec == std::errc::operation_not_supported;
}

std::expected<bool, std::error_code> path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errno_code());
}

std::expected<void, std::error_code> create_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

namespace {

// The folders from `path` up to (not including) `root` that do not exist yet, innermost first.
// The walk stops at the first item found; an item that cannot be looked up ends it too (the
// creation then answers its error).
std::vector<std::string> missing_below(const std::string& root, const std::string& path) {
  std::vector<std::string> missing;
  for (std::string dir = path; !dir.empty() && path_starts_with(dir, root) && !same_path(dir, root);
       dir = parent_of(dir)) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) break;
    missing.push_back(dir);
    if (errno != ENOENT) break;
  }
  return missing;
}

// Creates the missing folders, outermost first, one level at a time: the root itself is never
// made, so a root that went away fails the first one (ENOENT).
std::expected<void, std::error_code> make_missing(const std::vector<std::string>& missing) {
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
    return std::unexpected(errno_code(e));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> create_dirs_below(const std::string& root, const std::string& path) {
  if (!path_starts_with(path, root)) return create_dirs(path);
  return make_missing(missing_below(root, path));
}

std::expected<void, std::error_code> create_dirs(const std::string& path, const FolderLedger& folders) {
  if (!path_starts_with(path, folders.root)) return create_dirs(path);
  const std::vector<std::string> missing = missing_below(folders.root, path);
  watcher::ExpectedMutationLedger ledger = folders.ledger;
  std::vector<std::pair<std::string, uint64_t>> recorded;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const uint64_t id =
        ledger.record(watcher::MutationKind::Write, canonical_relative_path(folders.root, *it), std::nullopt, true);
    recorded.emplace_back(*it, id);
  }
  auto created = make_missing(missing);
  if (!created) {
    for (const auto& [dir, id] : recorded) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0) ledger.cancel(id);
    }
  }
  return created;
}

std::expected<std::string, std::string> read_text(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string(kInvalidUtf8));
  return std::move(*bytes);
}

bool is_case_insensitive_dir(const std::string& dir) {
  // An entry whose name has ASCII letters, looked up with their case swapped: the same inode
  // means the directory folds case.
  if (DIR* d = ::opendir(dir.c_str())) {
    std::optional<bool> answer;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      std::string swapped = name;
      bool letters = false;
      for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A'), letters = true;
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a'), letters = true;
      }
      if (!letters) continue;
      struct stat a {}, b {};
      if (::lstat(join_path(dir, name).c_str(), &a) != 0) continue;
      answer = ::lstat(join_path(dir, swapped).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
      break;
    }
    ::closedir(d);
    if (answer) return *answer;
  }
  // No entry to probe with: the directory's case-folding flag, or a folding file system.
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    int flags = 0;
    const bool folded = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL);
    ::close(fd);
    if (folded) return true;
  }
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) == 0) {
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == MSDOS_SUPER_MAGIC || type == EXFAT_SUPER_MAGIC;
  }
  return false;
}

}  // namespace tavo::vault
