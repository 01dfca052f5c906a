/*
 * Pins down the path rules that confinement to the vault depends on. The resolution tests use
 * made-up roots, since that step is pure text, while the strict tests need a temporary directory
 * with real links. The remaining tests fix the relative form and the ignore rule, including names
 * that look close to a match but must not be one.
 */
#include "vault/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vault/test_support.hpp"

namespace tavo::vault {
namespace {

// Tables the spellings that must collapse to one form. The backslash row stays a single name,
// because only "/" separates names here.
TEST(ResolveVaultPath, NormalisesInsideTheRoot) {
  struct Case {
    const char* rel;
    const char* want;
  } cases[] = {
      {"", "/v"},          {".", "/v"},           {"./a.md", "/v/a.md"},
      {"a//b.md/", "/v/a/b.md"}, {"a/./b.md", "/v/a/b.md"}, {"a/../b.md", "/v/b.md"},
      {"a\\b.md", "/v/a\\b.md"},
  };
  for (const auto& c : cases) {
    auto r = resolve_vault_path("/v", c.rel);
    ASSERT_TRUE(r) << c.rel << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.rel;
  }
  // A trailing "/" on the root is not doubled.
  EXPECT_EQ(resolve_vault_path("/v/", "a.md").value(), "/v/a.md");
}

// The root is two levels deep, so "a/../../a/b.md" would end up back inside it at /v/a/b.md. It is
// still refused, since the walk steps above the root on the way.
TEST(ResolveVaultPath, RefusesEscapesAndAbsolutePaths) {
  struct Case {
    const char* rel;
    const char* want;
  } cases[] = {
      {"../x.md", "Path traversal denied: '../x.md' escapes vault root"},
      {"a/../../x.md", "Path traversal denied: 'a/../../x.md' escapes vault root"},
      {"a/../../a/b.md", "Path traversal denied: 'a/../../a/b.md' escapes vault root"},
      {"/etc/hosts", "Absolute paths not allowed: '/etc/hosts'"},
      {"/", "Absolute paths not allowed: '/'"},
  };
  for (const auto& c : cases) {
    auto r = resolve_vault_path("/v/a", c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(ResolveVaultPathStrict, RefusesSymlinksBelowTheRootOnly) {
  test::TempDir dir;
  dir.mkdir("vault/real");
  dir.write("vault/real/a.md", "x");
  ASSERT_EQ(::symlink("real", (dir / "vault/link").c_str()), 0);
  // The target does not exist, so a check that followed links would see nothing here and let the
  // path through.
  ASSERT_EQ(::symlink("nowhere", (dir / "vault/dangling").c_str()), 0);
  const std::string root = dir / "vault";

  // None of these names exist yet. The path must still resolve, or new notes in new folders could
  // not be created.
  EXPECT_EQ(resolve_vault_path_strict(root, "new/dir/note.md").value(), root + "/new/dir/note.md");
  EXPECT_EQ(resolve_vault_path_strict(root, "real/a.md").value(), root + "/real/a.md");
  // The link is in the middle of the path, and the message names the link itself, not the file
  // asked for behind it.
  EXPECT_EQ(resolve_vault_path_strict(root, "link/a.md").error(),
            "Symlinks are not allowed in the vault: " + root + "/link");
  EXPECT_EQ(resolve_vault_path_strict(root, "dangling").error(),
            "Symlinks are not allowed in the vault: " + root + "/dangling");
  EXPECT_EQ(resolve_vault_path_strict(root, "../x").error(), "Path traversal denied: '../x' escapes vault root");

  // A root that is itself a link resolves normally.
  ASSERT_EQ(::symlink(root.c_str(), (dir / "alias").c_str()), 0);
  EXPECT_EQ(resolve_vault_path_strict(dir / "alias", "real/a.md").value(), dir / "alias/real/a.md");
}

TEST(ToRelativePath, StripsTheRootComponentWise) {
  EXPECT_EQ(to_relative_path("/v", "/v"), "");
  EXPECT_EQ(to_relative_path("/v", "/v/a/b.md"), "a/b.md");
  EXPECT_EQ(to_relative_path("/v/", "/v//a/./b.md"), "a/b.md");
  // "/v/ab" shares its leading text with "/v/a" but not a whole name, so the path counts as
  // outside and comes back unchanged.
  EXPECT_EQ(to_relative_path("/v/a", "/v/ab/c.md"), "/v/ab/c.md");
  EXPECT_EQ(to_relative_path("/v", "/other/x.md"), "/other/x.md");
  EXPECT_EQ(to_relative_path("/v", "/v/a\\b"), "a/b");
  // A lone 0xE9 byte is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(to_relative_path("/v", "/v/caf\xe9.md"), "caf\xef\xbf\xbd.md");
}

TEST(ShouldIgnorePath, HidesHousekeepingNames) {
  for (const char* p : {".DS_Store", "a/.hidden/b.md", ".trash/x.md", ".tavo/search.sqlite3", "notes/old.md~",
                        "notes/x.tmp", ".tavo-case-rename-1-a.md"})
    EXPECT_TRUE(should_ignore_path(p)) << p;
  // The suffixes count only on the last name, so notes inside scratch.tmp or a~ stay visible, and
  // upper-case .TMP does not match.
  for (const char* p : {"notes/X.TMP", "notes/x.tmp.md", "scratch.tmp/a.md", "", "..", "a~/b.md"})
    EXPECT_FALSE(should_ignore_path(p)) << p;
}

}  // namespace
}  // namespace tavo::vault
