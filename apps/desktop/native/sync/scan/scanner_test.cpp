#include "sync/scan/scanner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "sync/base/test_tools.hpp"
#include "sync/base/types.hpp"
#include "test_time.hpp"

namespace tavo::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> paths(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST(Scanner, FixtureTree) {
  TempDir vault;
  const fs::path& r = vault.path();
  put(r / "notes/a.md", "");
  put(r / "B.md", "bee\n");
  put(r / "a/z.md", "zed\n");
  put(r / "x.MD", "upper\n");
  put(r / "Mixed.mD", "mixed\n");
  for (auto skipped : {"x.markdown", "x.mdx", "md", ".md", "note.md~", "note.md.tmp", ".tavo/c.md", ".trash/t.md",
                       "dir/.hidden.md", "dir/sub/.n.md", "dir/.sub/n.md", "dir/x.tmp/n.md", "dir/y~/n.md"})
    put(r / skipped, "skip\n");
  put(r / "outside/linked.md", "linked\n");
  fs::create_symlink(r / "outside/linked.md", r / "link.md");
  fs::create_directory(r / "linkdir-target");
  put(r / "linkdir-target/in.md", "in\n");
  fs::create_directory_symlink(r / "linkdir-target", r / "linkdir");
  ASSERT_EQ(::mkfifo((r / "fifo.md").c_str(), 0600), 0);  // opening it would block the scan
  put(r / "old.md", "old\n");
  struct timeval times[2] = {{-86400 * 400, 0}, {-86400 * 400, 0}};
  ASSERT_EQ(::utimes((r / "old.md").c_str(), times), 0);
  put(r / "bad\xff.md", "latin\n");

  put(r / "dir\xfe/in.md", "in a folder whose name is not UTF-8\n");

  // A name that is not UTF-8 has no faithful form elsewhere: left out, and reported.
  std::vector<SyncFileIssue> issues;
  auto scan = scan_vault(r, ScanMode::Contents, &issues);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"a/z.md", "B.md", "linkdir-target/in.md", "Mixed.mD",
                                                    "notes/a.md", "old.md", "outside/linked.md", "x.MD"}));
  std::sort(issues.begin(), issues.end(), [](const auto& a, const auto& b) { return a.paths < b.paths; });
  EXPECT_EQ(issues, (std::vector<SyncFileIssue>{{"invalidName", {"bad\xEF\xBF\xBD.md"}, {}, {}},
                                               {"invalidName", {"dir\xEF\xBF\xBD/in.md"}, {}, {}}}));
  const ScannedFile* note = nullptr;
  for (const auto& f : *scan) {
    if (f.path == "notes/a.md") note = &f;
    EXPECT_EQ(f.size_bytes, static_cast<int64_t>(f.content.size()));
    // The oracle hashes the same bytes.
    if (f.path == "B.md") {
      EXPECT_EQ(f.plaintext_hash + "  " + (r / "B.md").string(), testing::run("b3sum " + (r / "B.md").string()));
    }
    if (f.path == "old.md") { EXPECT_EQ(f.mtime_ms, 0); }
  }
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->file_id, "file_f998e7b392286f2a66ba41d9ad700229");
  EXPECT_EQ(note->plaintext_hash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(note->file_input().kind, "markdown");

  auto hashed = scan_vault(r, ScanMode::HashOnly);
  ASSERT_TRUE(hashed);
  ASSERT_EQ(hashed->size(), scan->size());
  for (size_t i = 0; i < hashed->size(); ++i) {
    EXPECT_TRUE((*hashed)[i].content.empty());
    EXPECT_EQ((*hashed)[i].plaintext_hash, (*scan)[i].plaintext_hash);
    EXPECT_EQ((*hashed)[i].size_bytes, (*scan)[i].size_bytes);
  }
}

// Folders long unchanged are listed once and walked again from their kept listings, nested ones
// among them, until a name changes in them; a name that is not UTF-8 is still left out and told.
TEST(Scanner, KeptListingsWalkAsTheFoldersStand) {
  TempDir vault;
  const fs::path& r = vault.path();
  for (auto name : {"a.md", "d/b.md", "d/e/c.md", "d/e/g/h.md", "k/l.md", "bad\xff.md", "dir\xfe/in.md",
                    "d/.hidden.md", "d/e/skip.txt"})
    put(r / name, name);
  std::this_thread::sleep_for(std::chrono::milliseconds(kRacyMarginNs / 1'000'000 + 100));
  auto walk = [&] {
    std::vector<SyncFileIssue> issues;
    auto scan = scan_vault(r, ScanMode::HashOnly, &issues);
    EXPECT_TRUE(scan) << scan.error().message();
    std::vector<std::string> out = scan ? paths(*scan) : std::vector<std::string>{};
    std::sort(issues.begin(), issues.end(), [](const auto& a, const auto& b) { return a.paths < b.paths; });
    for (const auto& i : issues) out.push_back(i.reason + " " + i.paths.at(0));
    return out;
  };
  const std::vector<std::string> bad{"invalidName bad\xEF\xBF\xBD.md", "invalidName dir\xEF\xBF\xBD/in.md"};
  auto with_bad = [&](std::vector<std::string> v) {
    v.insert(v.end(), bad.begin(), bad.end());
    return v;
  };
  const auto first = walk();
  EXPECT_EQ(first, with_bad({"a.md", "d/b.md", "d/e/c.md", "d/e/g/h.md", "k/l.md"}));
  EXPECT_EQ(walk(), first);  // from the kept listings
  put(r / "d/e/g/new.md", "new");
  EXPECT_EQ(walk(), with_bad({"a.md", "d/b.md", "d/e/c.md", "d/e/g/h.md", "d/e/g/new.md", "k/l.md"}));
  fs::remove(r / "d/b.md");
  fs::rename(r / "d/e", r / "d/f");
  EXPECT_EQ(walk(), with_bad({"a.md", "d/f/c.md", "d/f/g/h.md", "d/f/g/new.md", "k/l.md"}));
  // A folder made again under the old name is listed as it is now.
  fs::remove_all(r / "k");
  put(r / "k/m.md", "m");
  put(r / "dir\xfe/in.md", "still not UTF-8");
  EXPECT_EQ(walk(), with_bad({"a.md", "d/f/c.md", "d/f/g/h.md", "d/f/g/new.md", "k/m.md"}));
}

TEST(Scanner, CollisionsAndRoots) {
  {
    TempDir vault;
    put(vault.path() / "notes/A.md", "1");
    put(vault.path() / "notes/a.MD", "2");
    put(vault.path() / "Notes.md", "3");
    put(vault.path() / "NOTES.md", "4");
    put(vault.path() / "notes.md", "5");
    auto r = scan_vault(vault.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::invalid_argument("duplicate normalized sync path: notes.md"));
    // Every group is reported with its names as on disk, also when the scan fails.
    std::vector<SyncFileIssue> issues;
    ASSERT_FALSE(scan_vault(vault.path(), ScanMode::HashOnly, &issues));
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0], (SyncFileIssue{"caseConflict", {"NOTES.md", "Notes.md", "notes.md"}, {}, {}}));
    EXPECT_EQ(issues[1], (SyncFileIssue{"caseConflict", {"notes/A.md", "notes/a.MD"}, {}, {}}));
  }
  {
    TempDir vault;
    put(vault.path() / "a\\b.md", "1");
    put(vault.path() / "a/b.md", "2");
    auto r = scan_vault(vault.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::invalid_argument("duplicate normalized sync path: a/b.md"));
  }
  TempDir vault;
  EXPECT_TRUE(scan_vault(vault.path())->empty());
  auto file = vault.write("f.md", "x");
  auto not_dir = scan_vault(file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), SyncError::invalid_argument("vault root is not a directory: " + file.string()));
  auto missing = scan_vault(vault.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("failed to read vault root: ")) << missing.error().text();
}

// A temporary that a killed write left (older than the process) goes as the scan passes; a
// fresh one, and names of other patterns, stay.
TEST(Scanner, StaleWriteTemporaries) {
  TempDir vault;
  const fs::path& r = vault.path();
  const std::vector<std::string> stale = {".a.md.tavo-0123456789abcdef.tmp", "sub/.b.md.tavo-fedcba9876543210.tmp"};
  const std::vector<std::string> kept = {".a.md.tavo-0123456789ABCDEF.tmp", ".a.md.0123456789abcdef.tmp",
                                         "a.md.tavo-0123456789abcdef.tmp",  ".tavo-0123456789abcdef.tmp",
                                         ".a.md.tavo-0123456789abcde.tmp",  ".hidden/.c.md.tavo-0123456789abcdef.tmp",
                                         ".d.md.tavo-held-0123456789abcdef.tmp"};
  const std::string fresh = ".fresh.md.tavo-0123456789abcdef.tmp";
  put(r / "a.md", "a\n");
  struct timeval past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  for (const auto& name : stale) {
    put(r / name, "half a note");
    ASSERT_EQ(::utimes((r / name).c_str(), past), 0);
  }
  for (const auto& name : kept) {
    put(r / name, "not ours");
    ASSERT_EQ(::utimes((r / name).c_str(), past), 0);
  }
  put(r / fresh, "a write of this process, still under way");
  auto scan = scan_vault(r);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(paths(*scan), std::vector<std::string>{"a.md"});
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(r / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(r / name)) << name;
  EXPECT_TRUE(fs::exists(r / fresh));
}

TEST(Scanner, Normalisation) {
  struct Case {
    std::string in, out;
  } ok[] = {
      {"Notes\\Daily/./2024-01-01.MD", "notes/daily/2024-01-01.md"},
      {"a//b/", "a/b"},
      {"\xC4\xB0stanbul.md", "i\xCC\x87stanbul.md"},         // İ: i and a combining dot above
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/a.md", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/a.md"},  // ΟΔΟΣ: final ς
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.md", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.md"},  // a letter follows the dot: σ
      {"\xCE\xA3\xCE\x91.md", "\xCF\x83\xCE\xB1.md"},         // ΣΑ: a leading Σ stays σ
      {"Stra\xC3\x9F" "e.md", "stra\xC3\x9F" "e.md"},          // ß is already lower case
      {"\xE2\x84\xAA" "elvin.md", "kelvin.md"},                // the Kelvin sign
      {"a\\b.md", "a/b.md"},
      {"Ab/\xC3\x84" "B/CD.md", "ab/\xC3\xA4" "b/cd.md"},  // ASCII names beside one that is not
      {"!#$%&'()*+,-0123456789:;<=>?@AZ[]^_`az{|}~.MD", "!#$%&'()*+,-0123456789:;<=>?@az[]^_`az{|}~.md"},
  };
  for (const auto& c : ok) {
    auto r = normalize_vault_relative_path(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  struct Bad {
    std::string in, message;
  } bad[] = {
      {"", "sync path must be vault-relative"},
      {"/a.md", "sync path must be vault-relative"},
      {"\\a.md", "sync path must be vault-relative"},
      {"a/../b.md", "sync path traversal is not allowed"},
      {"./", "sync path must include a file name"},
  };
  for (const auto& c : bad) {
    auto r = normalize_vault_relative_path(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), SyncError::invalid_argument(c.message)) << c.in;
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat stat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

int64_t ns_of(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// A moment of the file system's own clock later than `ns`: the change time of a probe written
// once the clock has moved on (polled; file times move in coarse ticks). A scan that begins the
// racy margin after it records the stat of files changed up to `ns`.
int64_t fs_clock_after(const fs::path& dir, int64_t ns) {
  const fs::path probe = dir / ".clock-probe";
  const auto give_up = std::chrono::steady_clock::now() + tavo_test::scaled(std::chrono::seconds(30));
  for (;;) {
    put(probe, "x");
    const int64_t now = ns_of(stat_of(probe).st_ctim);
    if (now > ns || std::chrono::steady_clock::now() > give_up) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void set_mtime(const fs::path& p, const struct timespec& mtime) {
  struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::map<std::string, const ScannedFile*> by_path(const std::vector<ScannedFile>& files) {
  std::map<std::string, const ScannedFile*> out;
  for (const auto& f : files) out[f.path] = &f;
  return out;
}

// A file whose bytes changed is read again however the change was made; only a file showing the
// recorded size, inode, modification and change times is taken from its row.
TEST(Scanner, RecordedStatSkipsOnlyUnchangedFiles) {
  TempDir vault, data;
  const fs::path& r = vault.path();
  auto db = open_sync_db(data.path() / "s.sqlite");
  ASSERT_TRUE(db) << db.error().message();

  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    bool read_again, dirty;
  };
  const Case cases[] = {
      {"unchanged.md", [](const fs::path&) {}, false, false},
      {"touched.md",
       [](const fs::path& p) {
         auto st = stat_of(p);
         set_mtime(p, {st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec});
       },
       true, false},
      {"restored-mtime.md",
       [](const fs::path& p) {
         auto st = stat_of(p);
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).write("X", 1);
         set_mtime(p, st.st_mtim);
       },
       true, true},
      {"same-size.md", [](const fs::path& p) { put(p, fmt::format("later: {:>16}\n", p.filename().string())); }, true, true},
      {"replaced.md",
       [](const fs::path& p) {
         auto st = stat_of(p);
         const fs::path tmp = p.parent_path() / ".replaced.tmp";
         put(tmp, fmt::format("moved: {:>16}\n", p.filename().string()));
         set_mtime(tmp, st.st_mtim);
         fs::rename(tmp, p);
       },
       true, true},
  };
  for (const auto& c : cases) put(r / "d" / c.name, fmt::format("first: {:>16}\n", c.name));
  int64_t newest = 0;
  for (const auto& c : cases) newest = std::max(newest, ns_of(stat_of(r / "d" / c.name).st_ctim));

  // First scan: every file read, its stat recorded (all changed before the moment given).
  auto first = scan_vault_trusting(r, ScanMode::HashOnly, nullptr, nullptr,
                                   fs_clock_after(r, newest) + kRacyMarginNs);
  ASSERT_TRUE(first) << first.error().message();
  std::vector<SyncFileInput> inputs;
  std::vector<std::string> ids;
  for (const auto& f : *first) {
    EXPECT_FALSE(f.hash_reused);
    EXPECT_TRUE(f.stat) << f.path;
    inputs.push_back(f.file_input());
    ids.push_back(f.file_id);
  }
  ASSERT_TRUE(apply_scan(*db, inputs, 1));
  ASSERT_TRUE(mark_files_synced(*db, "commit_one", ids));

  for (const auto& c : cases) c.change(r / "d" / c.name);
  for (const auto& c : cases) newest = std::max(newest, ns_of(stat_of(r / "d" / c.name).st_ctim));
  const int64_t after_changes = fs_clock_after(r, newest) + kRacyMarginNs;
  auto known = list_known_files(*db);
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ(known->size(), std::size(cases));
  auto second = scan_vault_trusting(r, ScanMode::HashOnly, nullptr, &*known, after_changes);
  ASSERT_TRUE(second) << second.error().message();
  inputs.clear();
  for (const auto& f : *second) inputs.push_back(f.file_input());
  auto applied = apply_scan(*db, inputs, 2);
  ASSERT_TRUE(applied) << applied.error().message();
  auto found = by_path(*second);
  for (const Case& c : cases) {
    const std::string path = std::string("d/") + c.name;
    ASSERT_TRUE(found.contains(path)) << path;
    const ScannedFile& f = *found[path];
    EXPECT_EQ(f.hash_reused, !c.read_again) << c.name;
    EXPECT_EQ(f.plaintext_hash, blake3_hex(slurp(r / path))) << c.name;
    EXPECT_EQ(f.mtime_ms, mtime_ms_of(stat_of(r / path).st_mtim.tv_sec, stat_of(r / path).st_mtim.tv_nsec)) << c.name;
    auto row = std::find_if(applied->files.begin(), applied->files.end(),
                            [&](const SyncFileRecord& r) { return r.path == path; });
    ASSERT_NE(row, applied->files.end()) << path;
    EXPECT_EQ(row->dirty, c.dirty) << c.name;
  }

  // A Contents scan reads a dirty file even when it shows its recorded stat (its bytes get packed);
  // a clean unchanged one stays unread.
  known = list_known_files(*db);
  ASSERT_TRUE(known);
  auto contents = scan_vault_trusting(r, ScanMode::Contents, nullptr, &*known, after_changes);
  ASSERT_TRUE(contents) << contents.error().message();
  for (const auto& f : *contents) {
    const bool clean = f.path == "d/unchanged.md" || f.path == "d/touched.md";
    EXPECT_EQ(f.hash_reused, clean) << f.path;
    EXPECT_EQ(f.content.empty(), clean) << f.path;
  }
}

// A file changed within the margin before the scan (begun at its marker's time) gets no stat:
// rewritten with the same size within the same second, even with its modification time put
// back, it shows every other field as recorded, so the next scan reads the file again.
TEST(Scanner, RecentChangesAreReadAgain) {
  TempDir vault, data;
  const fs::path& r = vault.path();
  const fs::path db_path = data.path() / "s.sqlite";
  auto db = open_sync_db(db_path);
  ASSERT_TRUE(db);
  put(r / "fresh.md", "one\n");
  const struct timespec written = stat_of(r / "fresh.md").st_mtim;
  auto first = scan_vault(r, ScanMode::HashOnly, nullptr, nullptr, scan_start_marker(*db));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_FALSE(first->front().stat);
  EXPECT_TRUE(fs::exists(data.path() / "s.scan-start"));
  ASSERT_TRUE(record_scan_rows(*db, std::vector{first->front().file_input()}, 1));
  put(r / "fresh.md", "two\n");
  set_mtime(r / "fresh.md", written);
  auto known = list_known_files(*db);
  ASSERT_TRUE(known);
  ASSERT_TRUE(known->find("fresh.md"));
  EXPECT_FALSE(known->find("fresh.md")->stat);
  auto second = scan_vault(r, ScanMode::HashOnly, nullptr, &*known, scan_start_marker(db_path));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->front().hash_reused);
  EXPECT_EQ(second->front().plaintext_hash, blake3_hex("two\n"));
}

// A clock stepped back after a scan that recorded a file's stat (its start taken while the clock
// was ahead) makes a rewrite of the same size, stamped with the old modification time, no less a
// change: the change time moved, and the file is read again.
TEST(Scanner, AClockSteppedBackVouchesForNoChangedFile) {
  TempDir vault, data;
  const fs::path& r = vault.path();
  auto db = open_sync_db(data.path() / "s.sqlite");
  ASSERT_TRUE(db);
  put(r / "a.md", "one\n");
  const struct timespec written = stat_of(r / "a.md").st_mtim;
  const int64_t ahead = fs_clock_after(r, ns_of(stat_of(r / "a.md").st_ctim)) + int64_t{3600} * 1'000'000'000;
  auto first = scan_vault_trusting(r, ScanMode::HashOnly, nullptr, nullptr, ahead);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->front().stat);
  ASSERT_TRUE(record_scan_rows(*db, std::vector{first->front().file_input()}, 1));
  put(r / "a.md", "two\n");
  set_mtime(r / "a.md", written);
  auto known = list_known_files(*db);
  ASSERT_TRUE(known);
  auto second = scan_vault(r, ScanMode::HashOnly, nullptr, &*known, scan_start_marker(*db));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->front().hash_reused);
  EXPECT_EQ(second->front().plaintext_hash, blake3_hex("two\n"));
}

// The test that lets a run skip writing a scan's rows answers yes exactly when writing them
// would change no row.
TEST(Scanner, ScanKeepsRowsOnlyWhenWritingChangesNothing) {
  auto file = [](std::string path, std::string hash, std::optional<SyncFileStat> stat = std::nullopt) {
    ScannedFile f;
    f.path = path;
    for (auto& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    f.normalized_path = path;
    f.plaintext_hash = std::move(hash);
    f.size_bytes = 4;
    f.mtime_ms = 10;
    f.stat = stat;
    return f;
  };
  const std::vector<ScannedFile> base{file("a.md", "ha", SyncFileStat{1, 2, 3}), file("b.md", "hb"),
                                      file("c.md", "hc", SyncFileStat{4, 5, 6})};
  using Change = std::function<void(std::vector<ScannedFile>&)>;
  struct Case {
    const char* name;
    Change change;
    const char* sql;  // run on the rows before the scan
  };
  const Case cases[] = {
      {"as recorded", [](auto&) {}, nullptr},
      {"deleted row besides", [](auto&) {}, "INSERT INTO sync_files (file_id, path, normalized_path, kind, deleted) "
                                            "VALUES ('x', 'x.md', 'x.md', 'markdown', 1)"},
      {"dirty row", [](auto&) {}, "UPDATE sync_files SET dirty = 1 WHERE path = 'b.md'"},
      {"touched", [](auto& v) { v[0].stat->ctime_ns += 1; }, nullptr},
      {"stat gained", [](auto& v) { v[1].stat = SyncFileStat{7, 8, 9}; }, nullptr},
      {"stat lost", [](auto& v) { v[2].stat.reset(); }, nullptr},
      {"other hash", [](auto& v) { v[1].plaintext_hash = "hx"; }, nullptr},
      {"other size", [](auto& v) { v[1].size_bytes = 5; }, nullptr},
      {"other mtime", [](auto& v) { v[1].mtime_ms = 11; }, nullptr},
      {"other case", [](auto& v) { v[1].path = "B.md"; }, nullptr},
      {"gone", [](auto& v) { v.pop_back(); }, nullptr},
      {"new", [&](auto& v) { v.push_back(file("d.md", "hd")); }, nullptr},
      {"row deleted", [](auto&) {}, "UPDATE sync_files SET deleted = 1 WHERE path = 'c.md'"},
      {"row without hash", [](auto&) {}, "UPDATE sync_files SET plaintext_hash = NULL WHERE path = 'c.md'"},
      {"row of another kind", [](auto&) {}, "UPDATE sync_files SET kind = 'canvas' WHERE path = 'c.md'"},
      {"live row of another kind besides", [](auto&) {},
       "INSERT INTO sync_files (file_id, path, normalized_path, kind) VALUES ('y', 'y.png', 'y.png', 'attachment')"},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto db = open_sync_db(data.path() / "s.sqlite");
    ASSERT_TRUE(db);
    std::vector<SyncFileInputView> views;
    for (const auto& f : base) views.push_back(f.file_input_view());
    ASSERT_TRUE(record_scan_rows(*db, views, 1));
    if (c.sql) {
      ASSERT_EQ(sqlite3_exec(db->handle(), c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
    }
    std::vector<ScannedFile> scan = base;
    c.change(scan);
    auto known = list_known_files(*db);
    ASSERT_TRUE(known) << c.name;
    const bool keeps = scan_keeps_rows(*known, scan);
    views.clear();
    for (const auto& f : scan) views.push_back(f.file_input_view());
    const int before = sqlite3_total_changes(db->handle());
    ASSERT_TRUE(record_scan_rows(*db, views, 2)) << c.name;
    EXPECT_EQ(keeps, sqlite3_total_changes(db->handle()) == before) << c.name;
    EXPECT_EQ(keeps, std::string_view(c.name) == "as recorded" || std::string_view(c.name) == "dirty row" ||
                         std::string_view(c.name) == "deleted row besides")
        << c.name;
  }
}

// A real scan with the rows it was given: files taken from their rows unread keep their rows
// without a second look, and a row whose modification time differs from the file's still counts.
TEST(Scanner, ScanKeepsRowsOfFilesTakenFromTheirRows) {
  TempDir vault, data;
  const fs::path& r = vault.path();
  auto db = open_sync_db(data.path() / "s.sqlite");
  ASSERT_TRUE(db);
  for (auto name : {"a.md", "d/b.md", "d/c.md"}) put(r / name, name);
  int64_t newest = 0;
  for (auto name : {"a.md", "d/b.md", "d/c.md"}) newest = std::max(newest, ns_of(stat_of(r / name).st_ctim));
  const int64_t trust = fs_clock_after(r, newest) + kRacyMarginNs;
  auto first = scan_vault_trusting(r, ScanMode::HashOnly, nullptr, nullptr, trust);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(record_scan_rows(*db, file_input_views(*first), 1));
  auto rescan = [&](bool expect_keeps, bool expect_kept_b) {
    auto known = list_known_files(*db);
    ASSERT_TRUE(known);
    auto again = scan_vault_trusting(r, ScanMode::HashOnly, nullptr, &*known, trust);
    ASSERT_TRUE(again) << again.error().message();
    for (const auto& f : *again) {
      EXPECT_TRUE(f.hash_reused) << f.path;
      EXPECT_EQ(f.row_kept, f.path != "d/b.md" || expect_kept_b) << f.path;
    }
    EXPECT_EQ(scan_keeps_rows(*known, *again), expect_keeps);
  };
  rescan(true, true);
  ASSERT_EQ(sqlite3_exec(db->handle(), "UPDATE sync_files SET mtime_ms = mtime_ms + 1 WHERE path = 'd/b.md'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  rescan(false, false);
}

// A scan asked to note an unchanged vault says so, listing no files, exactly when recording its
// files would change no row and none is dirty: with files taken from their rows unread (changed
// long enough ago) as with files read again (changed just now).
TEST(Scanner, AnUnchangedVaultIsNotedWithoutItsFiles) {
  TempDir vault, data;
  const fs::path& r = vault.path();
  auto db = open_sync_db(data.path() / "s.sqlite");
  ASSERT_TRUE(db);
  for (auto name : {"a.md", "d/b.md", "d/c.md"}) put(r / name, name);
  // Old enough for their stats to be recorded, and to be trusted by the next scans.
  std::this_thread::sleep_for(std::chrono::milliseconds(kRacyMarginNs / 1'000'000 + 100));
  put(r / "d/fresh.md", "fresh");  // read again by every scan here
  // Recorded, and published: no row dirty.
  auto record = [&](int64_t at) {
    auto files = scan_vault(r, ScanMode::HashOnly);
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_TRUE(record_scan_rows(*db, file_input_views(*files), at));
    std::vector<std::string> ids;
    for (const auto& f : *files) ids.push_back(f.file_id);
    ASSERT_TRUE(mark_files_synced(*db, fmt::format("commit_{}", at), ids));
  };
  record(1);
  auto scan = [&] {
    auto s = scan_vault_with_known(r, ScanMode::HashOnly, *db, true);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : KnownScan{};
  };
  auto same = scan();
  EXPECT_TRUE(same.unchanged);
  EXPECT_TRUE(same.files.empty());
  size_t unread = 0;
  auto listed = scan_vault_with_known(r, ScanMode::HashOnly, *db);
  ASSERT_TRUE(listed);
  for (const auto& f : listed->files) unread += f.hash_reused ? 1 : 0;
  EXPECT_EQ(unread, 3u);

  struct Case {
    const char* name;
    std::function<void()> change, undo;
  };
  auto sql = [&](const char* text) {
    return [&db, text] { ASSERT_EQ(sqlite3_exec(db->handle(), text, nullptr, nullptr, nullptr), SQLITE_OK); };
  };
  const std::string b = slurp(r / "d/b.md");
  const std::vector<Case> cases{
      {"content changed", [&] { put(r / "d/b.md", "other"); }, [&] { put(r / "d/b.md", b); }},
      {"fresh file changed", [&] { put(r / "d/fresh.md", "FRESH"); }, [&] { put(r / "d/fresh.md", "fresh"); }},
      {"file added", [&] { put(r / "new.md", "new"); }, [&] { fs::remove(r / "new.md"); }},
      {"file removed", [&] { fs::remove(r / "a.md"); }, [&] { put(r / "a.md", "a.md"); }},
      // Folders listed by an earlier scan, long unchanged, are listed again once a name changes in them.
      {"file added in a folder", [&] { put(r / "d/new.md", "new"); }, [&] { fs::remove(r / "d/new.md"); }},
      {"file renamed in a folder", [&] { fs::rename(r / "d/c.md", r / "d/c2.md"); },
       [&] { fs::rename(r / "d/c2.md", r / "d/c.md"); }},
      {"folder added", [&] { put(r / "d/e/new.md", "new"); }, [&] { fs::remove_all(r / "d/e"); }},
      {"dirty row", sql("UPDATE sync_files SET dirty = 1 WHERE path = 'a.md'"),
       sql("UPDATE sync_files SET dirty = 0 WHERE path = 'a.md'")},
      {"row time differs", sql("UPDATE sync_files SET mtime_ms = mtime_ms + 1 WHERE path = 'd/c.md'"),
       sql("UPDATE sync_files SET mtime_ms = mtime_ms - 1 WHERE path = 'd/c.md'")},
  };
  using Seen = std::tuple<std::string, std::string, std::string, std::string, int64_t, int64_t,
                          std::optional<SyncFileStat>>;
  auto seen = [](const std::vector<ScannedFile>& files) {
    std::vector<Seen> out;
    for (const auto& f : files)
      out.emplace_back(f.file_id, f.path, f.normalized_path, f.plaintext_hash, f.size_bytes, f.mtime_ms, f.stat);
    return out;
  };
  for (const Case& c : cases) {
    const std::string_view name = c.name;
    c.change();
    auto changed = scan();
    EXPECT_FALSE(changed.unchanged) << c.name;
    EXPECT_FALSE(changed.files.empty()) << c.name;
    if (name != "dirty row") {
      EXPECT_FALSE(scan_keeps_rows(*changed.known, changed.files)) << c.name;
      EXPECT_FALSE(scan_keeps_rows(changed)) << c.name;
    }
    // The rows of files kept as recorded are left out while every live row is seen and none is
    // dirty; with their records put back, the scan is the one that lists every file.
    if (name == "dirty row" || name == "file removed") { EXPECT_TRUE(changed.kept.empty()) << c.name; }
    if (name == "content changed") { EXPECT_EQ(changed.kept.size(), 2u); }  // a.md and d/c.md
    ASSERT_TRUE(add_kept_records(changed)) << c.name;
    auto whole = scan_vault_with_known(r, ScanMode::HashOnly, *db);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(seen(changed.files), seen(whole->files)) << c.name;
    std::vector<std::string> on_disk, scanned;
    for (const auto& e : fs::recursive_directory_iterator(r))
      if (e.path().extension() == ".md") on_disk.push_back(fs::relative(e.path(), r).generic_string());
    for (const auto& f : whole->files) scanned.push_back(f.path);
    std::sort(on_disk.begin(), on_disk.end());
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, on_disk) << c.name;
    c.undo();
    // A file written again is new to its row (its times): recorded, then unchanged once more.
    record(2);
    EXPECT_TRUE(scan().unchanged) << c.name;
  }
  // A new file sharing its normalized path with a file kept as recorded fails the scan as a scan
  // that lists every file fails.
  put(r / "A.md", "other a");
  auto twice = scan_vault_with_known(r, ScanMode::HashOnly, *db, true);
  auto whole = scan_vault_with_known(r, ScanMode::HashOnly, *db);
  ASSERT_FALSE(twice);
  ASSERT_FALSE(whole);
  EXPECT_EQ(twice.error().message(), whole.error().message());
}

// A scan started ahead of its use counts only while the rows it was given are the database's.
TEST(Scanner, AScanAheadCountsWhileItsRowsAreCurrent) {
  TempDir vault, data;
  const fs::path& r = vault.path();
  auto db = open_sync_db(data.path() / "s.sqlite");
  ASSERT_TRUE(db);
  for (auto name : {"a.md", "d/b.md"}) put(r / name, name);
  auto first = scan_vault(r, ScanMode::HashOnly);
  ASSERT_TRUE(first);
  ASSERT_TRUE(record_scan_rows(*db, file_input_views(*first), 1));
  auto ahead = [&] {
    auto known = known_files(*db);
    EXPECT_TRUE(known);
    ScanAheadOfRows scan(r, ScanMode::HashOnly);
    scan.give_rows(*known);
    return scan;
  };
  auto kept = ahead();
  auto got = std::move(kept).take_if_current(*db);
  ASSERT_TRUE(got && *got) << (got ? (*got).error().message() : "none");
  EXPECT_EQ((*got)->files.size(), 2u);
  EXPECT_FALSE(kept) << "taken once";
  // A row changed by this connection, then by another one: the scan does not count.
  kept = ahead();
  ASSERT_TRUE(record_scan_rows(*db, std::vector{SyncFileInput{"c.md", "c.md", "markdown", "h", 1, 1}}, 2));
  EXPECT_FALSE(std::move(kept).take_if_current(*db));
  kept = ahead();
  auto other = open_sync_db(data.path() / "s.sqlite");
  ASSERT_TRUE(other);
  ASSERT_EQ(sqlite3_exec(other->handle(), "UPDATE sync_files SET dirty = 0", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(std::move(kept).take_if_current(*db));
  EXPECT_FALSE(kept) << "taken once, also when stale";
}

TEST(Scanner, ModificationTimeMilliseconds) {
  EXPECT_EQ(mtime_ms_of(1, 999'999'999), 1999);
  EXPECT_EQ(mtime_ms_of(-1, 500'000'000), 0);
  EXPECT_EQ(mtime_ms_of(INT64_MAX / 100, 0), INT64_MAX);
}

}  // namespace
}  // namespace tavo::sync
