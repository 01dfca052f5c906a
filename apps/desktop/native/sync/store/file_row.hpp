#pragma once
// Whether a file's row still describes the file: the one rule that the scanner, every writer of
// file rows (and the trigger that guards them in SQL) and the pull's write stamps follow.
//
// A row holds a file's hash with what a look at the file showed then (size, inode, modification
// and change times). A later look that shows all of it again vouches for the hash without reading
// the bytes; anything else is read and hashed again. A look vouches only when the file's last
// change lies at least kRacyMarginNs before the look began, measured on a time the file system
// itself wrote (file_system_time_ns), not on the local clock: a write in the same timestamp tick
// as the look, on a file system whose times are rounded to 1 s or 2 s, leaves every field as it
// was; and the clock the file system stamps with is the one that counts. A change time only ever
// moves with a change (no call sets it), so a clock stepped either way makes a file be read again,
// never trusted.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::sync {

// What a look at a file recorded with its row besides its size (the row's stat columns).
struct SyncFileStat {
  int64_t inode = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const SyncFileStat&) const = default;
};

// A look at a file: its size (-1: not a regular file) and the fields a row records.
struct FileLook {
  int64_t size = -1;
  SyncFileStat stat;
  bool operator==(const FileLook&) const = default;
};
FileLook look_of(const struct stat& st);

// How long before a look began a file must have last changed for the look to vouch for its bytes
// later: a file system's coarsest timestamp tick (2 s), wherever the time of the look is taken.
inline constexpr int64_t kRacyMarginNs = 2'000'000'000;

// The stat to record with `bytes` read (or written) from a file seen as `seen`, when the look began
// at `began_ns` (file_system_time_ns): none when the file's last change lies less than the margin
// before that (or after it), when the bytes are not the size seen, or when the file system keeps
// no change time.
std::optional<SyncFileStat> stat_to_record(const FileLook& seen, int64_t bytes, int64_t began_ns);

// Whether a row that holds `row_size` bytes with `row_stat` (from stat_to_record) still describes
// the file seen now as `now`: its hash is then the file's, unread.
bool row_describes_file(std::optional<int64_t> row_size, const std::optional<SyncFileStat>& row_stat,
                        const FileLook& now);

// The time the file system writes now, in nanoseconds since the epoch: the modification time it
// gives `marker` (made when missing) as it is touched. Without a marker, or when it cannot be
// touched, the local clock's time.
int64_t file_system_time_ns(const std::filesystem::path& marker);

// A file row's fields: as stored, or as a scan (or a pull) would write them.
struct FileRowFields {
  std::string_view path, kind;
  std::optional<std::string_view> plaintext_hash;
  std::optional<int64_t> size_bytes, mtime_ms;
  std::optional<SyncFileStat> stat;
  bool deleted = false;
};
// What writing `file` over the stored `row` does to it.
enum class RowChange {
  Same,     // every field as stored: nothing to write
  Touched,  // the same file with other times (or another look): written, not dirty
  Changed,  // the row no longer describes the file's content: written, dirty
};
RowChange row_change(const FileRowFields& row, const FileRowFields& file);

// Changed of row_change as an SQL condition over the columns of the stored row (`row`, e.g. OLD or
// sync_files) and the row written (`file`, e.g. NEW or excluded).
std::string row_changed_sql(std::string_view row, std::string_view file);

}  // namespace tavo::sync
