/*
 * Carries a batch of new files from bytes in memory to flushed names on disk. Each entry's outcome
 * steers it: write_temporaries must run first and leaves good entries Pending with a temporary,
 * and commit_temporaries then takes up the Pending ones and skips the rest. Writing, flushing and
 * stamping run in parallel, with each worker touching only the slot of its own index, so no lock
 * is taken. The renames run one after another on the calling thread, and so do the callbacks
 * around them.
 */
#include "sync/engine/batch_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <unordered_set>
#include <vector>

#include "sync/base/parallel.hpp"
#include "vault/file_ops.hpp"

namespace tavo::sync {
namespace {

std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

FileStamp stamp_from(const struct stat& st) {
  return {.dev = st.st_dev, .look = look_of(st)};
}

// "/v/n/a.md" gives "/v/n", "/a.md" gives "/" and a bare "a.md" gives ".", so the result can
// always be opened as a folder.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The vault's write-temporary name beside `target`.
std::string temporary_for(const std::string& target) {
  // One generator per thread lets the workers draw names without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const size_t slash = target.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(target) : std::string_view(target).substr(slash + 1);
  return fmt::format("{}/.{}.tavo-{:016x}.tmp", folder_of(target), name, rng());
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    // A write may take fewer bytes than asked; the loop goes on with the remainder until nothing
    // is left.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return stamp_from(st);
}

void write_temporaries(std::span<BatchFile> files, size_t threads) {
  using Outcome = BatchFile::Outcome;
  parallel_for(files.size(), threads, [&](size_t i) {
    BatchFile& f = files[i];
    // An entry that already has its temporary is skipped, so a second call neither writes it twice
    // nor loses track of the first one.
    if (f.outcome != Outcome::Pending || !f.temporary.empty()) return;
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      temp = temporary_for(f.target);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      // Only a name already taken is worth another random draw. Any other error ends the loop at
      // once, with errno still set for the failure recorded below.
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      f.outcome = Outcome::Failed;
      f.error = errno_code();
      return;
    }
    std::error_code ec = write_all(fd, f.bytes);
    struct stat st {};
    // Taken after the last byte is written, so the size and modification time are those of the
    // full content; commit_temporaries later compares the target with them.
    if (!ec && ::fstat(fd, &st) != 0) ec = errno_code();
    // Closing can report a late write error, which fails the file too, but it never hides an
    // earlier error.
    if (::close(fd) != 0 && !ec) ec = errno_code();
    if (ec) {
      ::unlink(temp.c_str());
      f.outcome = Outcome::Failed;
      f.error = ec;
      return;
    }
    f.temporary = std::move(temp);
    f.written = stamp_from(st);
    f.bytes = {};
  });
}

std::error_code flush_temporaries(int root_fd, std::span<const std::string_view> temporaries, size_t threads,
                                  bool each, size_t* failed_at) {
  if (failed_at) *failed_at = SIZE_MAX;
  struct stat root_st {};
  if (::fstat(root_fd, &root_st) != 0 || (!each && ::syncfs(root_fd) != 0)) return errno_code();
  std::vector<std::error_code> own(temporaries.size());
  parallel_for(temporaries.size(), threads, [&](size_t i) {
    if (temporaries[i].empty()) return;
    const std::string path(temporaries[i]);
    struct stat st {};
    // The syncfs above covered this one, as it is on the root's device. If lstat fails, the open
    // below fails as well or flushes the file on its own.
    if (!each && ::lstat(path.c_str(), &st) == 0 && st.st_dev == root_st.st_dev) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) own[i] = errno_code();
    if (fd >= 0) ::close(fd);
  });
  // Read in index order once all workers are done, so the answer is the lowest failing index,
  // whichever thread failed first.
  for (size_t i = 0; i < own.size(); ++i)
    if (own[i]) {
      if (failed_at) *failed_at = i;
      return own[i];
    }
  return {};
}

std::vector<std::error_code> flush_folders(std::span<const std::string> folders, size_t threads) {
  std::vector<std::error_code> errors(folders.size());
  parallel_for(folders.size(), threads, [&](size_t k) {
    const int fd = ::open(folders[k].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) errors[k] = errno_code();
    if (fd >= 0) ::close(fd);
  });
  return errors;
}

std::error_code commit_temporaries(int root_fd, std::span<BatchFile> files, size_t threads,
                                   const std::function<void(size_t)>& before_rename,
                                   const std::function<void(size_t)>& after_rename,
                                   const std::filesystem::path& marker) {
  using Outcome = BatchFile::Outcome;
  // One flush for the whole batch: every temporary's bytes are durable before any takes its name.
  std::vector<std::string_view> temporaries(files.size());
  // Entries that are not Pending keep an empty view, which the flush skips, so indices still match
  // those of files.
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].outcome == Outcome::Pending) temporaries[i] = files[i].temporary;
  if (const std::error_code failed = flush_temporaries(root_fd, temporaries, threads, false)) {
    for (auto& f : files) {
      if (f.outcome != Outcome::Pending) continue;
      if (!f.temporary.empty()) ::unlink(f.temporary.c_str());
      f.temporary.clear();
      f.outcome = Outcome::Failed;
      f.error = failed;
    }
    return failed;
  }
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < files.size(); ++i) {
    BatchFile& f = files[i];
    if (f.outcome != Outcome::Pending) continue;
    if (before_rename) before_rename(i);
    if (auto r = vault::rename_noreplace(f.temporary, f.target); r) {
      f.outcome = Outcome::Written;
      f.temporary.clear();
      // The set admits each folder once: 200 notes in 3 folders cost 3 folder flushes, not 200.
      if (std::string folder = folder_of(f.target); seen.insert(folder).second) folders.push_back(std::move(folder));
    } else if (r.error() == std::errc::file_exists) {
      f.outcome = Outcome::Exists;
    } else {
      ::unlink(f.temporary.c_str());
      f.temporary.clear();
      f.outcome = Outcome::Failed;
      f.error = r.error();
    }
    if (after_rename) after_rename(i);
  }
  // The new names are durable once their folders are.
  const std::vector<std::error_code> folder_errors = flush_folders(folders, threads);
  for (size_t k = 0; k < folders.size(); ++k) {
    if (!folder_errors[k]) continue;
    // These files keep their target names, and their temporaries are already gone; only the
    // outcome changes, since the new names may not survive a crash.
    for (auto& f : files)
      if (f.outcome == Outcome::Written && folder_of(f.target) == folders[k]) {
        f.outcome = Outcome::Failed;
        f.error = folder_errors[k];
      }
  }
  // Read before any stamp is taken, so a save landing between the two does not carry a time that
  // looks safely past.
  const int64_t taken = file_system_time_ns(marker);
  parallel_for(files.size(), threads, [&](size_t i) {
    BatchFile& f = files[i];
    if (f.outcome != Outcome::Written) return;
    f.stamp = stamp_of(f.target);
    // A save that replaced or rewrote the file since its rename shows in the file's identity,
    // size or modification time (a rename changes none of them).
    const FileLook &now = f.stamp.look, &then = f.written.look;
    // A target that has vanished or is no longer a regular file yields an empty stamp, whose size
    // of -1 matches no written file, so it counts as changed.
    const bool as_written = f.stamp.dev == f.written.dev && now.stat.inode == then.stat.inode &&
                            now.size == then.size && now.stat.mtime_ns == then.stat.mtime_ns;
    // Being unchanged is not enough: a file written just before the stamps were taken stays racy,
    // because a further save could leave the same modification time.
    f.racy = !as_written || !stat_to_record(now, then.size, taken);
  });
  return {};
}

}  // namespace tavo::sync
