/*
 * Turns stat results into looks, decides which look may be stored beside a hash, and later
 * compares the stored one with a fresh look. The start time from file_system_time_ns has to be
 * taken before the look, because stat_to_record measures the change time against it. row_change
 * and row_changed_sql state the same Changed test, so edit them together.
 */
#include "sync/store/file_row.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

namespace tavo::sync {

namespace {
int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

FileLook look_of(const struct stat& st) {
  // Directories get a real look too; anything else keeps size -1, which both functions below
  // refuse.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return {};
  return {static_cast<int64_t>(st.st_size),
          SyncFileStat{static_cast<int64_t>(st.st_ino), ns_of(st.st_mtim), ns_of(st.st_ctim)}};
}

std::optional<SyncFileStat> stat_to_record(const FileLook& seen, int64_t bytes, int64_t began_ns) {
  const int64_t ctime = seen.stat.ctime_ns;
  // Equality is refused: with a start of 105 s, a change at 103 s records nothing, one a
  // nanosecond earlier does.
  if (seen.size < 0 || bytes != seen.size || ctime <= 0 || began_ns - kRacyMarginNs <= ctime) return std::nullopt;
  return seen.stat;
}

bool row_describes_file(std::optional<int64_t> row_size, const std::optional<SyncFileStat>& row_stat,
                        const FileLook& now) {
  return row_stat && row_size && now.size >= 0 && *row_size == now.size && *row_stat == now.stat;
}

int64_t file_system_time_ns(const std::filesystem::path& marker) {
  if (!marker.empty()) {
    // A symlink at the marker's path fails to open, so the local clock answers.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      struct stat st {};
      const bool touched = ::futimens(fd, nullptr) == 0 && ::fstat(fd, &st) == 0;
      ::close(fd);
      if (touched && ns_of(st.st_mtim) > 0) return ns_of(st.st_mtim);
    }
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

RowChange row_change(const FileRowFields& row, const FileRowFields& file) {
  // Two deleted sides still count as Changed, even with equal fields.
  if (row.deleted || file.deleted || row.path != file.path || row.kind != file.kind ||
      row.plaintext_hash != file.plaintext_hash || row.size_bytes != file.size_bytes)
    return RowChange::Changed;
  if (row.mtime_ms != file.mtime_ms || row.stat != file.stat) return RowChange::Touched;
  return RowChange::Same;
}

std::string row_changed_sql(std::string_view row, std::string_view file) {
  // IS NOT treats two NULLs as equal, like the optionals above; <> would yield NULL for a hash
  // gained or lost.
  return fmt::format(
      "({0}.deleted <> 0 OR {1}.deleted <> 0 OR {0}.path IS NOT {1}.path OR {0}.kind IS NOT {1}.kind OR "
      "{0}.plaintext_hash IS NOT {1}.plaintext_hash OR {0}.size_bytes IS NOT {1}.size_bytes)",
      row, file);
}

}  // namespace tavo::sync
