/*
 * Reads and writes whole files, lists and syncs directories and copies extended attributes through
 * POSIX calls, handing failures back mostly as error codes taken from errno. The one piece of
 * shared state is the private root: once it is set, new files and folders below it get owner-only
 * modes, so it has to be named before anything is created there. Both atomic writers go through
 * write_file_atomic_mode, which builds on write_all and sync_directory. The tree walk of
 * make_private_tree uses read_dir_names and reports trouble on standard error.
 */
#include "common/fs.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tavo {
namespace {

// Reads errno at the moment of the call, so it has to run before any other call, close() included,
// can overwrite it.
std::error_code errno_code() { return {errno, std::system_category()}; }

// The one error of read_file that the system has no number for.
class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavo.fs"; }
  std::string message(int) const override { return "Not a regular file"; }
};

std::mutex g_private_mu;
// Empty until set_private_root is called, which means that no path counts as private.
std::filesystem::path g_private_root;

}  // namespace

unsigned new_file_mode(const std::filesystem::path& path) { return under_private_root(path) ? 0600 : 0644; }

void set_private_root(const std::filesystem::path& root) {
  // Normalised as text only: links are not resolved and a relative path stays relative, so root
  // and tested paths must be given in the same form.
  std::lock_guard lk(g_private_mu);
  g_private_root = root.lexically_normal();
}

// Compares whole path components, not characters: with root /a/b, both /a/b and /a/b/c match but
// /a/bc does not.
bool under_private_root(const std::filesystem::path& path) {
  std::filesystem::path root;
  {
    // Copied out under the lock, so the comparison runs without holding it.
    std::lock_guard lk(g_private_mu);
    root = g_private_root;
  }
  // Without this an empty root would match every path, as the loop below would have nothing to
  // compare.
  if (root.empty()) return false;
  // Folds ".." first, so /a/b/../c is not taken to lie below /a/b.
  const std::filesystem::path p = path.lexically_normal();
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // A root written as /a/b/ ends in an empty component, which /a/b/c does not have at that
    // place.
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

void make_directories(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  if (!under_private_root(path)) {
    std::filesystem::create_directories(path, ec);
    return;
  }
  std::filesystem::path at;
  // Creates the chain from the top down, one mkdir per component. Folders that exist keep their
  // mode; missing ones, also those above the private root, are made 0700.
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    ec = errno_code();
    return;
  }
  // EEXIST above is also what mkdir gives for a plain file of that name, so the end result is
  // checked to be a directory.
  if (!std::filesystem::is_directory(path, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

void make_private_tree(const std::filesystem::path& root) {
  // mkdir makes only the last component; when parents are missing, create_directories builds the
  // chain and the chmod below narrows the root.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "application folder %s is not a folder\n", root.c_str());
    return;
  }
  // The root is set to exactly 0700, special bits included, while entries below only lose bits:
  // 0644 becomes 0600 and 0755 becomes 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0)
    std::fprintf(stderr, "cannot make %s private: %s\n", root.c_str(), std::strerror(errno));
  // Iterative walk; links are neither followed nor changed.
  std::vector<std::string> dirs{root.string()};
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    auto names = read_dir_names(dir);
    // A folder that cannot be listed is passed over and the walk goes on with the rest.
    if (!names) continue;
    for (const auto& name : *names) {
      const std::string p = dir + "/" + name;
      struct stat e {};
      if (::lstat(p.c_str(), &e) != 0 || S_ISLNK(e.st_mode)) continue;
      if (S_ISDIR(e.st_mode)) dirs.push_back(p);
      if ((e.st_mode & 077) != 0 && ::chmod(p.c_str(), e.st_mode & 07700) != 0)
        std::fprintf(stderr, "cannot make %s private: %s\n", p.c_str(), std::strerror(errno));
    }
  }
}

// A short write moves the window on: of 10 bytes with 4 written, 6 remain from offset 4. After a
// failure, part of the bytes may already be in the file; the descriptor stays the caller's to
// close.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::expected<std::vector<std::string>, DirReadFailure> read_dir_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(DirReadFailure{true, errno_code()});
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        const std::error_code code = errno_code();
        ::closedir(d);
        return std::unexpected(DirReadFailure{false, code});
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

const std::error_category& not_regular_category() {
  // Error categories are compared by address, so there must be a single instance.
  static const NotRegularCategory category;
  return category;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Opened without blocking, so a named pipe or a device gives no wait for a writer; then read
  // only when it is a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_code());
  std::string out;
  struct stat st {};
  // Asks the open descriptor and not the path, so the type checked is that of the very file read
  // below.
  if (::fstat(fd, &st) != 0) {
    auto ec = errno_code();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::error_code(EISDIR, std::system_category()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // The number must not be 0, as an error_code of value 0 tests as no error.
    return std::unexpected(std::error_code(1, not_regular_category()));
  }
  // The size is only a hint for the buffer. The loop reads to the end of the file, so one that
  // grows or reports size 0 is still read in full.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = errno_code();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::error_code> write_file_in_place(const std::filesystem::path& path,
                                                         std::string_view bytes) {
  // The mode counts only when the file is created, less the umask. O_TRUNC empties an existing
  // file at once, so a later failure leaves it short.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(new_file_mode(path)));
  if (fd < 0) return std::unexpected(errno_code());
  auto r = write_all(fd, bytes);
  // A write error takes precedence; the close error is returned only when the writes succeeded.
  if (::close(fd) != 0 && r) return std::unexpected(errno_code());
  return r;
}

std::expected<void, std::error_code> check_replace_allowed(const std::filesystem::path& target) {
  // AT_EACCESS tests with the effective user and group, the ones an actual open would use. A
  // missing target fails as well.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return std::unexpected(errno_code());
  return {};
}

void copy_extended_attributes(const std::filesystem::path& from, int fd) {
  std::string names;
  // The size is asked first, then the list fetched. If the list grew in between, the fetch gives
  // ERANGE and both steps run again, four times at most; after that nothing is copied.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
    if (size <= 0) return;
    names.resize(static_cast<size_t>(size));
    const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return;
    names.clear();
  }
  std::string value;
  // The list is a run of NUL-terminated names: for "user.a" and "user.b" the offset goes 0, 7, 14
  // and stops.
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name.empty()) continue;
    const ssize_t size = ::getxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<size_t>(size));
    const ssize_t got = ::getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) continue;
    (void)::fsetxattr(fd, name.c_str(), value.data(), static_cast<size_t>(got), 0);
  }
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  // The parent path of a bare file name is empty and stands for the current directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  const int rc = ::fsync(fd);
  // Taken before close() can change errno; it has a meaning only when rc is not 0.
  auto ec = errno_code();
  ::close(fd);
  if (rc != 0) return std::unexpected(ec);
  return {};
}

namespace {
std::expected<void, std::error_code> write_file_atomic_mode(const std::filesystem::path& path,
                                                            std::string_view bytes, std::optional<mode_t> mode);
}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  return write_file_atomic_mode(path, bytes, std::nullopt);
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes, unsigned mode) {
  return write_file_atomic_mode(path, bytes, static_cast<mode_t>(mode));
}

namespace {
std::expected<void, std::error_code> write_file_atomic_mode(const std::filesystem::path& path,
                                                            std::string_view bytes, std::optional<mode_t> mode) {
  const auto dir = path.parent_path();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path tmp;
  int fd = -1;
  // O_EXCL refuses a name that is already taken, so no existing file is opened; only that clash
  // draws another name. For cfg/a.json the name has the form cfg/.a.json.<16 hex digits>.tmp, in
  // the target's folder because rename cannot cross file systems.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
    tmp = dir / ("." + path.filename().string() + suffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : static_cast<mode_t>(new_file_mode(path)));
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_code());
  }
  if (fd < 0) return std::unexpected(std::error_code(EEXIST, std::system_category()));
  // The error code is built before the call, so close and unlink in here cannot spoil it. An fd of
  // -1 marks the descriptor as already closed.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // open() reduces its mode by the umask, 0666 under umask 022 giving 0644; fchmod sets the
  // requested bits exactly.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno_code());
  if (auto r = write_all(fd, bytes); !r) return fail(r.error());
  // The data has to reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(errno_code());
  if (::close(fd) != 0) {
    fd = -1;
    return fail(errno_code());
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_code());
  // If this fails an error is returned although the new content is already in place under the
  // target's name.
  return sync_directory(dir);
}

}  // namespace

}  // namespace tavo
