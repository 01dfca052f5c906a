#include "sync/store/file_row.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/base/test_tools.hpp"

namespace tavo::sync {
namespace {

constexpr int64_t kSec = 1'000'000'000;

FileLook look(int64_t size, int64_t inode, int64_t mtime_ns, int64_t ctime_ns) {
  return {size, SyncFileStat{inode, mtime_ns, ctime_ns}};
}

// A scan sees a file as `seen` (reading `bytes`) in a scan begun at `began` (a time the file
// system wrote); a later scan sees it as `now`. Its row vouches for the hash only when the
// recorded stat cannot hide a change made after the first look.
TEST(FileRow, RowStillDescribesTheFile) {
  struct Case {
    const char* name;
    FileLook seen;
    int64_t bytes, began;
    FileLook now;
    bool trusted;
  };
  const FileLook old = look(10, 7, 100 * kSec, 100 * kSec);
  const Case cases[] = {
      {"unchanged, changed well before the scan", old, 10, 105 * kSec, old, true},
      {"size changed", old, 10, 105 * kSec, look(11, 7, 100 * kSec, 100 * kSec), false},
      {"inode changed (replaced by a rename)", old, 10, 105 * kSec, look(10, 8, 100 * kSec, 100 * kSec), false},
      {"modification time moved", old, 10, 105 * kSec, look(10, 7, 110 * kSec, 110 * kSec), false},
      {"modification time put back, change time moved", old, 10, 105 * kSec, look(10, 7, 100 * kSec, 110 * kSec),
       false},
      {"not a regular file any more", old, 10, 105 * kSec, FileLook{}, false},
      {"read saw another size than the stat", old, 9, 105 * kSec, old, false},
      {"no change time kept", look(10, 7, 100 * kSec, 0), 10, 105 * kSec, look(10, 7, 100 * kSec, 0), false},
      // The margin, from the scan's start.
      {"changed inside the margin", look(10, 7, 103 * kSec + 500, 103 * kSec + 500), 10, 105 * kSec,
       look(10, 7, 103 * kSec + 500, 103 * kSec + 500), false},
      {"changed exactly the margin before", look(10, 7, 103 * kSec, 103 * kSec), 10, 105 * kSec,
       look(10, 7, 103 * kSec, 103 * kSec), false},
      {"changed just outside the margin", look(10, 7, 103 * kSec - 1, 103 * kSec - 1), 10, 105 * kSec,
       look(10, 7, 103 * kSec - 1, 103 * kSec - 1), true},
      // Times rounded to whole seconds, or to even seconds, by the vault's file system, while the
      // scan's start comes from a file system with finer times: a write later in the recorded
      // tick would show the same times.
      {"1 s times, change in the tick before the margin's end", look(10, 7, 103 * kSec, 103 * kSec), 10,
       104 * kSec + 900'000'000, look(10, 7, 103 * kSec, 103 * kSec), false},
      {"1 s times, change a tick further back", look(10, 7, 102 * kSec, 102 * kSec), 10, 104 * kSec + 900'000'000,
       look(10, 7, 102 * kSec, 102 * kSec), true},
      {"1 s times, rewritten after the scan began", look(10, 7, 102 * kSec, 102 * kSec), 10,
       104 * kSec + 900'000'000, look(10, 7, 104 * kSec, 104 * kSec), false},
      {"2 s times, change in the tick before the margin's end", look(10, 7, 102 * kSec, 102 * kSec), 10,
       103 * kSec + 900'000'000, look(10, 7, 102 * kSec, 102 * kSec), false},
      {"2 s times, change a tick further back", look(10, 7, 100 * kSec, 100 * kSec), 10, 103 * kSec + 900'000'000,
       look(10, 7, 100 * kSec, 100 * kSec), true},
      {"2 s times, rewritten after the scan began", look(10, 7, 100 * kSec, 100 * kSec), 10,
       103 * kSec + 900'000'000, look(10, 7, 102 * kSec, 102 * kSec), false},
      {"2 s times on both, the scan's start rounded too", look(10, 7, 102 * kSec, 102 * kSec), 10, 104 * kSec,
       look(10, 7, 102 * kSec, 102 * kSec), false},
      // A clock stepped back: before the scan, the file's change time lies after the scan's start;
      // after it, a rewrite is stamped earlier than the recorded time, but not with it.
      {"clock stepped back before the scan", look(10, 7, 200 * kSec, 200 * kSec), 10, 150 * kSec,
       look(10, 7, 200 * kSec, 200 * kSec), false},
      {"clock stepped back after the scan, file rewritten", old, 10, 105 * kSec, look(10, 7, 90 * kSec, 90 * kSec),
       false},
      {"clock stepped back after the scan, rewritten with its old modification time", old, 10, 105 * kSec,
       look(10, 7, 100 * kSec, 90 * kSec), false},
      {"clock stepped forward after the scan, file untouched", old, 10, 105 * kSec, old, true},
  };
  for (const Case& c : cases) {
    const auto recorded = stat_to_record(c.seen, c.bytes, c.began);
    EXPECT_EQ(row_describes_file(c.seen.size, recorded, c.now), c.trusted) << c.name;
  }
  // A row without a recorded size or stat never vouches.
  EXPECT_FALSE(row_describes_file(std::nullopt, old.stat, old));
  EXPECT_FALSE(row_describes_file(10, std::nullopt, old));
}

// The time a file system writes is its own: touching the marker moves it on, and a marker that
// cannot be made gives the local clock's time instead of failing.
TEST(FileRow, FileSystemTimeFromTheMarker) {
  testing::TempDir temp;
  const std::string dir = temp.path().string();
  const std::string marker = dir + "/v.scan-start";
  const int64_t first = file_system_time_ns(marker);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(first, look_of(st).stat.mtime_ns);
  struct timespec past[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), past, 0), 0);
  EXPECT_GE(file_system_time_ns(marker), first);
  EXPECT_GT(file_system_time_ns(dir + "/missing/v.scan-start"), 0);
  EXPECT_GT(file_system_time_ns({}), 0);
}

// What writing a file over its row does, and the same test as the SQL of the trigger and the
// pull's upsert states it, over the same cases.
TEST(FileRow, RowChangeAndItsSqlAgree) {
  const FileRowFields row{"a.md", "markdown", "h1", 3, 10, SyncFileStat{1, 2, 3}, false};
  struct Case {
    const char* name;
    FileRowFields stored, file;
    RowChange change;
  };
  auto with = [&](void (*f)(FileRowFields&)) {
    FileRowFields r = row;
    f(r);
    return r;
  };
  const Case cases[] = {
      {"same", row, row, RowChange::Same},
      {"other modification time", row, with([](FileRowFields& r) { r.mtime_ms = 11; }), RowChange::Touched},
      {"other stat", row, with([](FileRowFields& r) { r.stat = SyncFileStat{1, 2, 4}; }), RowChange::Touched},
      {"stat lost", row, with([](FileRowFields& r) { r.stat.reset(); }), RowChange::Touched},
      {"other hash", row, with([](FileRowFields& r) { r.plaintext_hash = "h2"; }), RowChange::Changed},
      {"hash lost", row, with([](FileRowFields& r) { r.plaintext_hash.reset(); }), RowChange::Changed},
      {"hash gained", with([](FileRowFields& r) { r.plaintext_hash.reset(); }), row, RowChange::Changed},
      {"other size", row, with([](FileRowFields& r) { r.size_bytes = 4; }), RowChange::Changed},
      {"size gained", with([](FileRowFields& r) { r.size_bytes.reset(); }), row, RowChange::Changed},
      {"letter case of the path", row, with([](FileRowFields& r) { r.path = "A.md"; }), RowChange::Changed},
      {"other kind", row, with([](FileRowFields& r) { r.kind = "other"; }), RowChange::Changed},
      {"row deleted", with([](FileRowFields& r) { r.deleted = true; }), row, RowChange::Changed},
      {"file deleted", row, with([](FileRowFields& r) { r.deleted = true; }), RowChange::Changed},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE r (path text, kind text, plaintext_hash text, size_bytes integer, deleted integer);"
                         "CREATE TABLE f (path text, kind text, plaintext_hash text, size_bytes integer, deleted integer);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string select = fmt::format("SELECT {} FROM r AS OLD, f AS NEW", row_changed_sql("OLD", "NEW"));
  auto put = [&](const char* table, const FileRowFields& v) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, fmt::format("INSERT INTO {} VALUES (?1, ?2, ?3, ?4, ?5)", table).c_str(), -1, &s,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_text(s, 1, v.path.data(), static_cast<int>(v.path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, v.kind.data(), static_cast<int>(v.kind.size()), SQLITE_TRANSIENT);
    if (v.plaintext_hash)
      sqlite3_bind_text(s, 3, v.plaintext_hash->data(), static_cast<int>(v.plaintext_hash->size()), SQLITE_TRANSIENT);
    if (v.size_bytes) sqlite3_bind_int64(s, 4, *v.size_bytes);
    sqlite3_bind_int64(s, 5, v.deleted ? 1 : 0);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row_change(c.stored, c.file), c.change) << c.name;
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM r; DELETE FROM f;", nullptr, nullptr, nullptr), SQLITE_OK);
    put("r", c.stored);
    put("f", c.file);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, select.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0) != 0, c.change == RowChange::Changed) << c.name;
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace tavo::sync
