/*
 * Takes and releases exclusive lock files for applying a decision document and for writing one.
 * Both acquire methods make their directory, derive the file name and go through
 * acquire_lock_file, which tries plain exclusive creation first and judges the existing file's age
 * only when that finds the name taken. A stale or vanished file leads on to replace_stale_lock,
 * which judges again under a directory guard before it moves the file aside and creates a new one.
 * The caller must keep the returned object for as long as it needs the lock.
 */
#include "knowledge/apply/locks.hpp"

#include "knowledge/apply/crash_point.hpp"
#include "knowledge/checksums.hpp"
#include "knowledge/timestamps.hpp"

namespace tavo::knowledge::apply {
namespace {

bool is_enoent(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Gone means the file vanished between the failed creation and the stat; it is handled as a
// takeover with nothing to move.
enum class Staleness { Held, Stale, Gone };

// For Gone the stat is left at its defaults, so it may be compared only when a file was found.
struct Judged {
  Staleness staleness = Staleness::Held;
  FileStat stat;
};

std::expected<Judged, ApplyServiceError> judge(const ApplyEnv& env, const fs::path& path) {
  auto st = env.fs.stat(path);
  if (!st) {
    if (is_enoent(st.error())) return Judged{Staleness::Gone, {}};
    return std::unexpected(ApplyServiceError::io(st.error()));
  }
  // With the file modified at 12:00:00, a clock at 12:30:00 gives Held and one at 12:30:01 gives
  // Stale.
  const auto now = env.clock.now();
  // A modification time in the future is never stale; exactly 1800 seconds is not stale.
  const bool stale = st->modified <= now && now - st->modified > kStaleLockAge;
  return Judged{stale ? Staleness::Stale : Staleness::Held, *st};
}

// The modification time is compared as well because an inode number can be reused once its file is
// deleted, so a new lock could otherwise pass for the old one.
bool same_file(const FileStat& a, const FileStat& b) {
  return a.device == b.device && a.inode == b.inode && a.modified == b.modified;
}

// Moves the stale file aside and creates the lock again. Runs under the directory guard, and
// moves aside only the very file that was judged stale.
std::expected<void, ApplyServiceError> replace_stale_lock(const ApplyEnv& env, const fs::path& path,
                                                          std::string_view busy, const Judged& first) {
  auto guard = env.fs.try_lock_directory(path.parent_path());
  if (!guard) {
    if (guard.error() == std::errc::operation_would_block) {
      return std::unexpected(ApplyServiceError::apply_in_progress(std::string(busy)));
    }
    return std::unexpected(ApplyServiceError::io(guard.error()));
  }
  // The first judgement was made without the guard, so another process may have finished its own
  // takeover since; its fresh lock now reads as Held and must stay.
  auto again = judge(env, path);
  if (!again) return std::unexpected(again.error());
  if (again->staleness == Staleness::Held) return std::unexpected(ApplyServiceError::apply_in_progress(std::string(busy)));
  if (again->staleness == Staleness::Stale && first.staleness == Staleness::Stale && !same_file(again->stat, first.stat)) {
    return std::unexpected(ApplyServiceError::apply_in_progress(std::string(busy)));
  }
  const fs::path aside = stale_aside_path(path, env.clock.now());
  bool moved = false;
  if (again->staleness == Staleness::Stale) {
    if (auto r = env.fs.rename(path, aside); !r) {
      if (!is_enoent(r.error())) return std::unexpected(ApplyServiceError::io(r.error()));
    } else {
      moved = true;
      // Between the judgement and the rename an unguarded release and re-creation could have
      // put a fresh lock at the path: give it back untouched.
      auto moved_stat = env.fs.stat(aside);
      if (!moved_stat || !same_file(*moved_stat, again->stat)) {
        (void)env.fs.rename_noreplace(aside, path);
        return std::unexpected(ApplyServiceError::apply_in_progress(std::string(busy)));
      }
    }
  }
  crash_point("lock.moved_aside");
  // Creation is still exclusive here because acquire_lock_file makes its first attempt without the
  // directory guard, so another caller can win the free name.
  auto created = create_lock_file(env, path);
  // The aside file is the stale lock judged above; it is of no use whether or not the new
  // creation won, so it goes either way.
  if (moved) (void)env.fs.remove_file(aside);
  if (!created) {
    if (created.error().code == KnowledgeErrorCode::AlreadyExists) {
      return std::unexpected(ApplyServiceError::apply_in_progress(std::string(busy)));
    }
    return std::unexpected(created.error());
  }
  return {};
}

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept : fs_(other.fs_), path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value; clearing it keeps the source's destructor from
  // removing the file that the new object now owns.
  other.path_.clear();
}

LockFile::~LockFile() {
  if (!path_.empty()) (void)fs_->remove_file(path_);
}

fs::path stale_aside_path(const fs::path& lock, std::chrono::system_clock::time_point now) {
  std::string stamp;
  // 2026-12-14T07:03:21Z becomes 20261214T070321Z, so doc_abc.lock is moved to
  // doc_abc.stale-20261214T070321Z.
  for (char c : markdown::format_utc_timestamp(now)) {
    if (c != '-' && c != ':') stamp += c;
  }
  return lock.parent_path() / (lock.stem().string() + ".stale-" + stamp);
}

std::expected<void, ApplyServiceError> create_lock_file(const ApplyEnv& env, const fs::path& path) {
  auto r = env.fs.create_exclusive(path);
  if (r) return {};
  if (r.error() == std::errc::file_exists) {
    return std::unexpected(ApplyServiceError::make(KnowledgeErrorCode::AlreadyExists, "Lock already exists"));
  }
  return std::unexpected(ApplyServiceError::io(r.error()));
}

std::expected<void, ApplyServiceError> acquire_lock_file(const ApplyEnv& env, const fs::path& path,
                                                         std::string_view busy) {
  auto created = create_lock_file(env, path);
  if (created) return {};
  if (created.error().code != KnowledgeErrorCode::AlreadyExists) return std::unexpected(created.error());
  auto judged = judge(env, path);
  if (!judged) return std::unexpected(judged.error());
  if (judged->staleness == Staleness::Held) {
    return std::unexpected(ApplyServiceError::apply_in_progress(std::string(busy)));
  }
  return replace_stale_lock(env, path, busy, *judged);
}

std::expected<ApplyLock, ApplyServiceError> ApplyLock::acquire(const ApplyEnv& env, const fs::path& root,
                                                               std::string_view doc_id) {
  const fs::path dir = root / std::string(kApplyLockDir);
  if (auto d = env.fs.create_directories(dir); !d) return std::unexpected(ApplyServiceError::io(d.error()));
  fs::path path = dir / (std::string(doc_id) + ".lock");
  if (auto r = acquire_lock_file(env, path, kApplyLockBusy); !r) return std::unexpected(r.error());
  // The owner is built only after the file was taken, so a refused acquire does not delete the
  // holder's lock.
  return ApplyLock(env.fs, std::move(path));
}

std::expected<DocumentWriteLock, ApplyServiceError> DocumentWriteLock::acquire(const ApplyEnv& env,
                                                                               const fs::path& root,
                                                                               std::string_view normalized_path) {
  const fs::path dir = root / std::string(kDocumentWriteLockDir);
  if (auto d = env.fs.create_directories(dir); !d) return std::unexpected(ApplyServiceError::io(d.error()));
  // Hashing gives a fixed-length name without separators, so a nested document path still maps to
  // one file directly in the lock directory.
  fs::path path = dir / (markdown::sha256_hex(normalized_path) + ".lock");
  if (auto r = acquire_lock_file(env, path, kDocumentWriteLockBusy); !r) return std::unexpected(r.error());
  return DocumentWriteLock(env.fs, std::move(path));
}

}  // namespace tavo::knowledge::apply
