#pragma once
// New files written as a batch with one durability point: each file goes to a temporary beside
// its target (on a few threads), the file system is flushed once, every temporary is renamed
// onto its target without replacing anything, and each touched folder is flushed once. A kill at
// any moment leaves each target absent or whole; a temporary left behind carries the vault's
// write-temporary name, which the next scan removes. The stamps it takes: sync/DESIGN.md, 5.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sync/store/file_row.hpp"

namespace tavo::sync {

// What stat told of a file: enough to see whether it changed since.
struct FileStamp {
  dev_t dev = 0;  // beside the look: rows record no device
  FileLook look;
  bool operator==(const FileStamp&) const = default;
};

struct BatchFile {
  std::string target;      // absolute path, resolved and checked by the caller
  std::string_view bytes;  // needed until its temporary is written
  std::string temporary;   // once written: beside the target, under the vault's write-temporary name
  enum class Outcome { Pending, Written, Exists, Failed } outcome = Outcome::Pending;
  std::error_code error;   // of a failed file
  FileStamp written;       // of the temporary as its bytes were written
  FileStamp stamp;         // of the written file, taken once its folder was flushed
  // The stamp cannot vouch for the bytes written (stat_to_record gives none for it, the time of
  // its taking being the file system's), or the file is no longer the temporary as written: its
  // bytes are to be read again.
  bool racy = true;
};

// Writes each pending file's temporary (closed, not flushed) on a few threads. A file whose
// temporary cannot be written fails alone.
void write_temporaries(std::span<BatchFile> files, size_t threads);

// Makes the written temporaries the files: one flush of the file system, each temporary renamed
// onto its target without replacing anything, then one flush of each touched folder.
// `before_rename` is called for each file just before its temporary takes the target's name
// (its ledger entry), `after_rename` once it has (whatever the outcome). A file found at a
// target is left alone (Exists) and keeps its temporary, for the caller to read and remove; any
// other failure of one file fails it alone, but a failed flush of the file system fails them all
// (their temporaries removed, nothing renamed) and is answered. The stamps are taken at the time
// the file system gives `marker` (file_system_time_ns) once the folders are flushed.
std::error_code commit_temporaries(int root_fd, std::span<BatchFile> files, size_t threads,
                                   const std::function<void(size_t)>& before_rename,
                                   const std::function<void(size_t)>& after_rename,
                                   const std::filesystem::path& marker);

// Makes the temporaries' bytes durable (an empty one is skipped): one flush of the root's file
// system, with each temporary on another file system flushed on its own; with `each`, every
// temporary flushed on its own instead (cheaper for a few: a flush of the whole file system also
// waits for every other writer's data). Answers the first failure; `failed_at` is then the
// temporary's index, or none for the file system's flush.
std::error_code flush_temporaries(int root_fd, std::span<const std::string_view> temporaries, size_t threads,
                                  bool each, size_t* failed_at = nullptr);

// Flushes each folder once, on a few threads: a new name is durable once its folder is. The
// error of each folder, in order (none where it was flushed).
std::vector<std::error_code> flush_folders(std::span<const std::string> folders, size_t threads);

// lstat as a stamp; none (size -1) when the path is not a regular file.
FileStamp stamp_of(const std::string& path);

// Threads that write a batch.
inline constexpr size_t kBatchWriteThreads = 8;

}  // namespace tavo::sync
