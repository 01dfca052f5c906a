/*
 * Carries out the apply's file operations with POSIX calls and hands failures back as error codes
 * instead of throwing. Apart from carry_attributes, the methods that change the disk announce
 * themselves to crash_point first, so a kill there leaves the disk as it was before that
 * operation. In a test build the same function also counts, traces and holds steps.
 */
#include "knowledge/apply/env.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.hpp"
#include "knowledge/apply/crash_point.hpp"
#include "knowledge/timestamps.hpp"

namespace tavo::knowledge::apply {
namespace {

// Reads errno, so it must run before any other call that may change it; that is why the error
// paths below save its result before closing the descriptor.
std::error_code last_error() { return {errno, std::system_category()}; }

IoResult<void> check(int rc) {
  if (rc != 0) return std::unexpected(last_error());
  return {};
}

// Owns the descriptor and, with it, the lock: the directory stays locked for as long as the guard
// lives.
class FlockGuard : public DirectoryGuard {
 public:
  explicit FlockGuard(int fd) : fd_(fd) {}
  ~FlockGuard() override {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

IoResult<std::string> RealFileSystem::read(const fs::path& path) { return read_file(path); }

IoResult<bool> RealFileSystem::exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only a missing entry, or a parent that is not a directory, means "no". Other failures, such as
  // denied permission, are returned as errors so that they aren't taken for absence. A link whose
  // target is gone counts as missing, since stat follows links.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(last_error());
}

IoResult<std::vector<std::string>> RealFileSystem::list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(last_error());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(std::error_code(err, std::system_category()));
      return names;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

IoResult<void> RealFileSystem::create_directories(const fs::path& path) {
  crash_point("fs.create_directories");
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

IoResult<void> RealFileSystem::write_synced(const fs::path& path, std::string_view bytes) {
  crash_point("fs.write_synced");
  // Existing content is cut to nothing first, and a path whose last part is a symbolic link is
  // refused instead of written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(last_error());
  for (std::size_t done = 0; done < bytes.size();) {
    // A write may take only part of the data: if 4096 of 10000 bytes are taken, the next turn
    // starts at offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it gets an error of its own; going on could loop
    // forever.
    if (n <= 0) {
      const auto ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return check(::close(fd));
}

IoResult<void> RealFileSystem::check_replace_allowed(const fs::path& target) {
  return tavo::check_replace_allowed(target);
}

IoResult<void> RealFileSystem::carry_attributes(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return std::unexpected(last_error());
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(last_error());
  copy_extended_attributes(from, fd);
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. The sync
  // comes last so that it covers the mode and the attributes.
  if (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return check(::close(fd));
}

IoResult<void> RealFileSystem::create_exclusive(const fs::path& path) {
  crash_point("fs.create_exclusive");
  // O_EXCL makes the call fail if the name exists, so of several processes creating one path only
  // one succeeds.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return check(::close(fd));
}

IoResult<void> RealFileSystem::rename(const fs::path& from, const fs::path& to) {
  crash_point("fs.rename");
  return check(::rename(from.c_str(), to.c_str()));
}

IoResult<void> RealFileSystem::rename_noreplace(const fs::path& from, const fs::path& to) {
  crash_point("fs.rename");
  // Fails if the target exists, where rename() above would replace it. Both share the step name
  // "fs.rename", so their arrivals are counted together.
  return check(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

IoResult<void> RealFileSystem::hard_link(const fs::path& existing, const fs::path& link) {
  crash_point("fs.hard_link");
  return check(::link(existing.c_str(), link.c_str()));
}

IoResult<void> RealFileSystem::remove_file(const fs::path& path) {
  crash_point("fs.remove_file");
  return check(::unlink(path.c_str()));
}

IoResult<void> RealFileSystem::remove_tree(const fs::path& path) {
  crash_point("fs.remove_tree");
  struct stat st {};
  // lstat doesn't follow links, so a link to a directory is refused here and the tree behind it is
  // left alone.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

IoResult<FileStat> RealFileSystem::stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  FileStat out;
  out.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  out.device = st.st_dev;
  out.inode = st.st_ino;
  return out;
}

IoResult<std::unique_ptr<DirectoryGuard>> RealFileSystem::try_lock_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // Doesn't wait: a lock held elsewhere is returned as an error at once. The kernel drops the lock
  // when the process dies, so a killed run leaves none behind.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return std::unique_ptr<DirectoryGuard>(std::make_unique<FlockGuard>(fd));
}

std::string ApplyEnv::timestamp() const { return markdown::format_utc_timestamp(clock.now()); }

ApplyEnv default_env() {
  // One instance of each serves every caller and lasts until the process ends.
  static RealFileSystem real;
  static const SystemClock system_clock;
  return ApplyEnv{real, system_clock};
}

#ifdef TAVO_APPLY_CRASHPOINTS
void crash_point(std::string_view step) {
  static std::mutex mu;
  static std::map<std::string, int, std::less<>> arrivals;
  std::lock_guard lock(mu);
  // Arrivals are counted per name within one process, so the third "fs.rename" is labelled
  // "fs.rename#3" whatever other steps came between.
  const int k = ++arrivals[std::string(step)];
  const std::string label = std::string(step) + "#" + std::to_string(k);
  if (const char* trace = std::getenv("TAVO_APPLY_CRASH_TRACE"); trace && *trace) {
    if (std::FILE* f = std::fopen(trace, "a")) {
      std::fprintf(f, "%s\n", label.c_str());
      // Closing the file after each line gets it out of the process before a kill further down can
      // lose it.
      std::fclose(f);
    }
  }
  if (const char* hold = std::getenv("TAVO_APPLY_HOLD_AT"); hold && step == hold) {
    const char* until = std::getenv("TAVO_APPLY_HOLD_UNTIL");
    // 6000 turns of 10 ms make the one-minute limit. The mutex stays held, so other threads
    // reaching a step wait too.
    for (int i = 0; until && i < 6000 && ::access(until, F_OK) != 0; ++i) ::usleep(10'000);
  }
  const char* at = std::getenv("TAVO_APPLY_CRASH_AT");
  if (!at || !*at) return;
  const std::string_view target = at;
  // "fs.rename#3" matches the third arrival only, a bare "fs.rename" the first. SIGKILL runs no
  // destructors, so nothing is tidied up on the way out.
  if (target == label || (target == step && k == 1)) ::kill(::getpid(), SIGKILL);
}
#endif

}  // namespace tavo::knowledge::apply
