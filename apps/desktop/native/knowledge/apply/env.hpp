// What the engine asks of the operating system, behind two small interfaces so that tests can
// make any step fail or move the clock: the file-system calls it makes and the wall clock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavo::knowledge::apply {

namespace fs = std::filesystem;

template <class T>
using IoResult = std::expected<T, std::error_code>;

struct FileStat {
  std::chrono::system_clock::time_point modified;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

// Held while a stale lock is taken over; releases on destruction.
class DirectoryGuard {
 public:
  virtual ~DirectoryGuard() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual IoResult<std::string> read(const fs::path& path) = 0;
  // stat(); a missing path is false, not an error.
  virtual IoResult<bool> exists(const fs::path& path) = 0;
  // Entry names of a directory, raw bytes, without "." and "..".
  virtual IoResult<std::vector<std::string>> list_names(const fs::path& dir) = 0;
  virtual IoResult<void> create_directories(const fs::path& path) = 0;
  // Open for writing (create or truncate, 0666 before the umask), write every byte, fsync, close.
  // A symbolic link at the name is never followed (ELOOP).
  virtual IoResult<void> write_synced(const fs::path& path, std::string_view bytes) = 0;
  // EACCES when the process could not write `target` in place: a rename over it would ignore
  // its permission bits.
  virtual IoResult<void> check_replace_allowed(const fs::path& target) = 0;
  // Gives the file `to` the permission bits, extended attributes and ACL of `from`, then
  // flushes it.
  virtual IoResult<void> carry_attributes(const fs::path& from, const fs::path& to) = 0;
  // Exclusive creation of an empty file (0666 before the umask).
  virtual IoResult<void> create_exclusive(const fs::path& path) = 0;
  virtual IoResult<void> rename(const fs::path& from, const fs::path& to) = 0;
  // Fails with EEXIST when `to` exists.
  virtual IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) = 0;
  // A new name `link` for the file `existing`.
  virtual IoResult<void> hard_link(const fs::path& existing, const fs::path& link) = 0;
  virtual IoResult<void> remove_file(const fs::path& path) = 0;
  // A directory and everything below it; ENOENT when nothing is there, ENOTDIR for a file.
  virtual IoResult<void> remove_tree(const fs::path& path) = 0;
  // Metadata, following symbolic links.
  virtual IoResult<FileStat> stat(const fs::path& path) = 0;
  // Exclusive advisory lock on a directory without waiting; EWOULDBLOCK when another holds it.
  virtual IoResult<std::unique_ptr<DirectoryGuard>> try_lock_directory(const fs::path& dir) = 0;
};

// The POSIX calls themselves.
class RealFileSystem : public FileSystem {
 public:
  IoResult<std::string> read(const fs::path& path) override;
  IoResult<bool> exists(const fs::path& path) override;
  IoResult<std::vector<std::string>> list_names(const fs::path& dir) override;
  IoResult<void> create_directories(const fs::path& path) override;
  IoResult<void> write_synced(const fs::path& path, std::string_view bytes) override;
  IoResult<void> check_replace_allowed(const fs::path& target) override;
  IoResult<void> carry_attributes(const fs::path& from, const fs::path& to) override;
  IoResult<void> create_exclusive(const fs::path& path) override;
  IoResult<void> rename(const fs::path& from, const fs::path& to) override;
  IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override;
  IoResult<void> hard_link(const fs::path& existing, const fs::path& link) override;
  IoResult<void> remove_file(const fs::path& path) override;
  IoResult<void> remove_tree(const fs::path& path) override;
  IoResult<FileStat> stat(const fs::path& path) override;
  IoResult<std::unique_ptr<DirectoryGuard>> try_lock_directory(const fs::path& dir) override;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

struct ApplyEnv {
  FileSystem& fs;
  const Clock& clock;
  // UTC RFC 3339, whole seconds, "Z".
  std::string timestamp() const;
};

// The real file system and the system clock.
ApplyEnv default_env();

}  // namespace tavo::knowledge::apply
