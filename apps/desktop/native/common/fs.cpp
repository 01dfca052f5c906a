#include "common/fs.hpp"

#include <dirent.h>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tavo {
namespace {

std::error_code errno_code() { return {errno, std::system_category()}; }

}  // namespace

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

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::error_code(EISDIR, std::system_category()));
  }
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_code());
  auto r = write_all(fd, bytes);
  if (::close(fd) != 0 && r) return std::unexpected(errno_code());
  return r;
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  const int rc = ::fsync(fd);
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
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
    tmp = dir / ("." + path.filename().string() + suffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0644);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_code());
  }
  if (fd < 0) return std::unexpected(std::error_code(EEXIST, std::system_category()));
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno_code());
  if (auto r = write_all(fd, bytes); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(errno_code());
  if (::close(fd) != 0) {
    fd = -1;
    return fail(errno_code());
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_code());
  return sync_directory(dir);
}

}  // namespace

}  // namespace tavo
