// Lock files: an empty file made by exclusive creation, held while it exists. A lock older than
// 1800 seconds is taken over once, under an advisory lock on its directory so that two
// processes cannot both take over the same stale file.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "knowledge/apply/env.hpp"
#include "knowledge/apply/errors.hpp"

namespace tavo::knowledge::apply {

inline constexpr std::string_view kApplyLockDir = ".tavo/knowledge/apply-lock";
inline constexpr std::string_view kDocumentWriteLockDir = ".tavo/knowledge/document-write-lock";
inline constexpr std::string_view kApplyLockBusy = "Decision document apply is already in progress";
inline constexpr std::string_view kDocumentWriteLockBusy = "Decision document write is already in progress";
inline constexpr std::chrono::seconds kStaleLockAge{1800};

// Owns its lock file; destruction removes it (errors ignored).
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  ~LockFile();
  const fs::path& path() const { return path_; }

 protected:
  LockFile(FileSystem& fs, fs::path path) : fs_(&fs), path_(std::move(path)) {}

 private:
  FileSystem* fs_;
  fs::path path_;
};

class ApplyLock : public LockFile {
 public:
  // root/.tavo/knowledge/apply-lock/{doc_id}.lock
  static std::expected<ApplyLock, ApplyServiceError> acquire(const ApplyEnv& env, const fs::path& root,
                                                             std::string_view doc_id);

 private:
  using LockFile::LockFile;
};

class DocumentWriteLock : public LockFile {
 public:
  // root/.tavo/knowledge/document-write-lock/{sha256 hex of the normalised path}.lock
  static std::expected<DocumentWriteLock, ApplyServiceError> acquire(const ApplyEnv& env, const fs::path& root,
                                                                     std::string_view normalized_path);

 private:
  using LockFile::LockFile;
};

// Exclusive creation; "ALREADY_EXISTS" "Lock already exists" when any file has the name.
std::expected<void, ApplyServiceError> create_lock_file(const ApplyEnv& env, const fs::path& path);

// Takes the lock file, with one takeover of a stale lock; a held lock answers
// "APPLY_IN_PROGRESS" with `busy_message` at once.
std::expected<void, ApplyServiceError> acquire_lock_file(const ApplyEnv& env, const fs::path& path,
                                                         std::string_view busy_message);

// "{stem}.stale-{yyyymmddThhmmssZ}" beside the lock.
fs::path stale_aside_path(const fs::path& lock, std::chrono::system_clock::time_point now);

}  // namespace tavo::knowledge::apply
