#include "sync/scanner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "sync/test_tools.hpp"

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
                       "dir/.hidden.md"})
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

  auto scan = scan_vault(r);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"a/z.md", "B.md", "bad\xEF\xBF\xBD.md", "linkdir-target/in.md",
                                                    "Mixed.mD", "notes/a.md", "old.md", "outside/linked.md", "x.MD"}));
  const ScannedFile* note = nullptr;
  for (const auto& f : *scan) {
    if (f.path == "notes/a.md") note = &f;
    EXPECT_EQ(f.size_bytes, static_cast<int64_t>(f.content.size()));
    // The oracle hashes the same bytes.
    if (f.path == "B.md")
      EXPECT_EQ(f.plaintext_hash + "  " + (r / "B.md").string(), testing::run("b3sum " + (r / "B.md").string()));
    if (f.path == "old.md") EXPECT_EQ(f.mtime_ms, 0);
    if (f.path == "bad\xEF\xBF\xBD.md") EXPECT_EQ(f.content, "latin\n");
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

TEST(Scanner, CollisionsAndRoots) {
  {
    TempDir vault;
    put(vault.path() / "notes/A.md", "1");
    put(vault.path() / "notes/a.MD", "2");
    auto r = scan_vault(vault.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::invalid_argument("duplicate normalized sync path: notes/a.md"));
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
  EXPECT_EQ(mtime_ms_of(1, 999'999'999), 1999);
  EXPECT_EQ(mtime_ms_of(-1, 500'000'000), 0);
  EXPECT_EQ(mtime_ms_of(INT64_MAX / 100, 0), INT64_MAX);
}

}  // namespace
}  // namespace tavo::sync
