/*
 * Builds small vaults in temporary folders, scans them and compares the results with literal
 * expectations. put() lays out the files, scan_vault() reads them back, and paths() reduces the
 * result to names in scan order, so one list comparison checks both the filter and the sorting.
 * The trees hold names that differ only in case, a name with a backslash and names that are not
 * UTF-8, so they need a case-sensitive file system that takes arbitrary bytes. Path normalization
 * and time conversion are also called directly, without files.
 */
#include "sync/scanner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sync/test_tools.hpp"

namespace tavo::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The stream is a temporary that closes at the end of its statement, so the bytes are on disk
// before a following utimes() or scan. Binary mode keeps "\n" as written, which the size and hash
// checks rely on.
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
                       "dir/.hidden.md"})
    put(r / skipped, "skip\n");
  put(r / "outside/linked.md", "linked\n");
  // Both links point at targets inside the vault. Following them would list the same notes a
  // second time, as link.md and linkdir/in.md.
  fs::create_symlink(r / "outside/linked.md", r / "link.md");
  fs::create_directory(r / "linkdir-target");
  put(r / "linkdir-target/in.md", "in\n");
  fs::create_directory_symlink(r / "linkdir-target", r / "linkdir");
  ASSERT_EQ(::mkfifo((r / "fifo.md").c_str(), 0600), 0);  // opening it would block the scan
  put(r / "old.md", "old\n");
  // 400 days before the epoch, a negative time that the scan has to report as 0.
  struct timeval times[2] = {{-86400 * 400, 0}, {-86400 * 400, 0}};
  ASSERT_EQ(::utimes((r / "old.md").c_str(), times), 0);
  // The byte 0xFF cannot occur in UTF-8, nor can the 0xFE in the folder name below. The second
  // case shows that a bad folder name rules out a file whose own name is fine.
  put(r / "bad\xff.md", "latin\n");

  put(r / "dir\xfe/in.md", "in a folder whose name is not UTF-8\n");

  // A name that is not UTF-8 has no faithful form elsewhere: left out, and reported.
  std::vector<SyncFileIssue> issues;
  auto scan = scan_vault(r, ScanMode::Contents, &issues);
  ASSERT_TRUE(scan) << scan.error().message();
  // The order follows the normalized paths: B.md sorts as b.md, after a/z.md. Sorting the names as
  // on disk would put B.md and Mixed.mD first, since capitals precede small letters.
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"a/z.md", "B.md", "linkdir-target/in.md", "Mixed.mD",
                                                    "notes/a.md", "old.md", "outside/linked.md", "x.MD"}));
  std::sort(issues.begin(), issues.end(), [](const auto& a, const auto& b) { return a.paths < b.paths; });
  // In the report the invalid byte is replaced by U+FFFD (EF BF BD), so the issue itself is valid
  // UTF-8.
  EXPECT_EQ(issues, (std::vector<SyncFileIssue>{{"invalidName", {"bad\xEF\xBF\xBD.md"}, {}, {}},
                                               {"invalidName", {"dir\xEF\xBF\xBD/in.md"}, {}, {}}}));
  const ScannedFile* note = nullptr;
  for (const auto& f : *scan) {
    if (f.path == "notes/a.md") note = &f;
    EXPECT_EQ(f.size_bytes, static_cast<int64_t>(f.content.size()));
    // The oracle hashes the same bytes.
    if (f.path == "B.md")
      EXPECT_EQ(f.plaintext_hash + "  " + (r / "B.md").string(), testing::run("b3sum " + (r / "B.md").string()));
    if (f.path == "old.md") EXPECT_EQ(f.mtime_ms, 0);
  }
  ASSERT_NE(note, nullptr);
  // The id is a literal although the folder is temporary and the file was just written, so it
  // cannot depend on the vault's location or on the modification time.
  EXPECT_EQ(note->file_id, "file_f998e7b392286f2a66ba41d9ad700229");
  // The BLAKE3 hash of empty input: an empty note is listed and hashed like the others.
  EXPECT_EQ(note->plaintext_hash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(note->file_input().kind, "markdown");

  auto hashed = scan_vault(r, ScanMode::HashOnly);
  ASSERT_TRUE(hashed);
  // Fatal on purpose, as the loop below uses one index for both lists.
  ASSERT_EQ(hashed->size(), scan->size());
  for (size_t i = 0; i < hashed->size(); ++i) {
    EXPECT_TRUE((*hashed)[i].content.empty());
    EXPECT_EQ((*hashed)[i].plaintext_hash, (*scan)[i].plaintext_hash);
    EXPECT_EQ((*hashed)[i].size_bytes, (*scan)[i].size_bytes);
  }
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
    // Two groups collide, but the error names one: notes.md sorts before notes/a.md because "."
    // (0x2E) is less than "/" (0x2F).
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
    // On a POSIX system this is a single file whose name contains a backslash. Normalizing turns
    // it into a/b.md, the path of the real file in folder a.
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
  // Each name misses the pattern in one way: capital hex digits, no "tavo-" marker, no leading
  // dot, no note name, 15 digits instead of 16, a hidden folder, and an extra "held-".
  const std::vector<std::string> kept = {".a.md.tavo-0123456789ABCDEF.tmp", ".a.md.0123456789abcdef.tmp",
                                         "a.md.tavo-0123456789abcdef.tmp",  ".tavo-0123456789abcdef.tmp",
                                         ".a.md.tavo-0123456789abcde.tmp",  ".hidden/.c.md.tavo-0123456789abcdef.tmp",
                                         ".d.md.tavo-held-0123456789abcdef.tmp"};
  const std::string fresh = ".fresh.md.tavo-0123456789abcdef.tmp";
  put(r / "a.md", "a\n");
  // A time in 2001, before this process started. The kept names get the same age, so their names
  // alone must protect them, while the fresh file is protected by its age alone.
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

// Lower-casing can change the length in bytes: İ grows from two to three, and the Kelvin sign
// shrinks from three to one. Output therefore cannot be written over the input byte for byte.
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
  };
  for (const auto& c : ok) {
    auto r = normalize_vault_relative_path(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // A leading "\" counts as a leading "/", ".." is refused rather than resolved to b.md, and "./"
  // fails with its own message because dropping its segment leaves nothing.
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

TEST(Scanner, ModificationTimeMilliseconds) {
  // 1 s and 999,999,999 ns are 1999.999999 ms, cut to 1999 and not rounded up.
  EXPECT_EQ(mtime_ms_of(1, 999'999'999), 1999);
  // -1 s plus half a second is -500 ms, still before the epoch, so 0.
  EXPECT_EQ(mtime_ms_of(-1, 500'000'000), 0);
  // Multiplied by 1000 this would be about ten times the int64 maximum, so the limit has to be
  // applied without overflowing first.
  EXPECT_EQ(mtime_ms_of(INT64_MAX / 100, 0), INT64_MAX);
}

}  // namespace
}  // namespace tavo::sync
