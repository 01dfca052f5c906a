#pragma once
// Two-step atomic replace: prepare() writes and flushes the new content to a temporary file
// beside the target; commit() renames it over the target and flushes the directory. A staged
// file dropped without commit() is removed and the target stays as it was. Used where other
// work must succeed between writing the content and making it visible.
#include <cerrno>
#include <cstdio>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "common/fs.hpp"

namespace tavo {

class StagedFile {
 public:
  static std::expected<StagedFile, std::error_code> prepare(const std::filesystem::path& target,
                                                            std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    StagedFile f;
    f.target_ = target;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
      f.temp_ = target.parent_path() / ("." + target.filename().string() + suffix);
      fd = ::open(f.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   static_cast<mode_t>(new_file_mode(target)));
      if (fd < 0 && errno != EEXIST) return std::unexpected(errno_code());
    }
    if (fd < 0) return std::unexpected(std::error_code(EEXIST, std::system_category()));
    f.live_ = true;  // from here the destructor removes the temporary file
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const auto ec = errno_code();
        ::close(fd);
        return std::unexpected(ec);
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
      const auto ec = errno_code();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (::close(fd) != 0) return std::unexpected(errno_code());
    return f;
  }

  std::expected<void, std::error_code> commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(errno_code());
    live_ = false;
    return sync_directory(target_.parent_path());
  }

  StagedFile(StagedFile&& o) noexcept
      : target_(std::move(o.target_)), temp_(std::move(o.temp_)), live_(std::exchange(o.live_, false)) {}
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile() {
    if (live_) ::unlink(temp_.c_str());
  }

 private:
  StagedFile() = default;
  static std::error_code errno_code() { return {errno, std::system_category()}; }

  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool live_ = false;
};

}  // namespace tavo
