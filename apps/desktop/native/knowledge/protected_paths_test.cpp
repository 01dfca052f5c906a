/*
 * Exercises path normalisation, the protected-path check and the guard built on them, from plain
 * strings up to real symbolic links in a temporary vault. The first two tests touch no files and
 * pin exact messages. The Guard fixture then builds a vault whose links lead into the protected
 * and state directories, and compares each answer as one string. The last test reaches the vault
 * root itself through a link.
 */
#include <gtest/gtest.h>

#include "knowledge/protected_paths.hpp"
#include "knowledge/services_test_support.hpp"

namespace tavo::knowledge::protected_paths {
namespace {

using test::TempVault;

// Refusals end with the normalised path as the request named it, not with the place a link leads
// to, so the tables append that spelling to these prefixes.
const std::string kRefused = "AI raw file mutation is not allowed for protected Knowledge path: ";
const std::string kAppState = "AI raw file mutation is not allowed for application state path: ";
const std::string kAncestor = "AI raw file mutation is not allowed for a path holding protected Knowledge directories: ";

struct Case {
  std::string raw;
  std::string expected;  // the normalised path, or the refusal
  // Chooses which side of the result the normalisation test compares with `expected`: the value or
  // the error.
  bool ok;
};

TEST(ProtectedPaths, Normalisation) {
  // Some rows depend on decoding: "a%252F" decodes to "a%2F", which still holds an escape and is
  // refused rather than decoded twice, and "%FF" becomes a byte that UTF-8 never contains. U+0085
  // is a control character stored as two bytes, so looking for single bytes below 0x20 would miss
  // it. The "cafe" row joins "e" and a combining accent into one character.
  const Case cases[] = {
      {"./notes//a.md", "notes/a.md", true},
      {"  notes\\sub\\a%20b.md ", "notes/sub/a b.md", true},
      {"cafe\u0301.md", "caf\u00E9.md", true},
      {"a/./b/.", "a/b", true},
      {"", "Path is empty", false},
      {"   ", "Path is empty", false},
      {".//./", "Path is empty", false},
      {"/etc/x", "Absolute paths are not allowed", false},
      {"\\x", "Absolute paths are not allowed", false},
      {"C:x", "Absolute paths are not allowed", false},
      {"a\tb", "Path contains NUL or control characters", false},
      {"a\u0085b", "Path contains NUL or control characters", false},
      {"a%00b", "Path contains NUL or control characters", false},
      {"notes/../x.md", "Path traversal is not allowed", false},
      {"%2E%2E/x.md", "Path traversal is not allowed", false},
      {"a%2Fb", "Percent-encoded separators are not allowed", false},
      {"a%5cb", "Percent-encoded separators are not allowed", false},
      {"a%252F", "Repeated percent encoding is not allowed", false},
      {"a%2", "Malformed percent encoding", false},
      {"a%zz", "Malformed percent encoding", false},
      {"%FF", "Invalid UTF-8", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_ai_raw_mutation_path(c.raw);
    // Stops before the next line on a mismatch, since reading the value of a failed result is
    // undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.raw;
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.raw;
  }
}

TEST(ProtectedPaths, RelativeCheck) {
  for (std::string p : {"Knowledge/Wiki", "knowledge/wiki/x.md", "KNOWLEDGE/DECISIONS/d.md", "Knowledge/memory"}) {
    EXPECT_TRUE(is_protected_relative_path(p)) << p;
  }
  // "Knowledge/wikipedia.md" begins with the text "Knowledge/wiki", so the match has to end at a
  // segment boundary. "notes/Knowledge/wiki" shows that it is also anchored at the vault root.
  for (std::string p : {"Knowledge", "Knowledge/wikipedia.md", "Knowledge/proposals/p.md", "notes/Knowledge/wiki"}) {
    EXPECT_FALSE(is_protected_relative_path(p)) << p;
  }
  EXPECT_EQ(path_key("/V/Knowledge\\Wiki"), "/v/knowledge/wiki");
}

// Links of each kind the guard must follow: absolute, relative, back to the vault root, and
// dangling.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"Knowledge/memory", "Knowledge/decisions", "Knowledge/wiki", "Knowledge/proposals", "notes", ".tavo"})
      vault.mkdir(d);
    vault.symlink(vault / ".tavo", "notes/state_link");
    vault.symlink(vault / "Knowledge/wiki", "notes/wiki_link");
    // A relative target is resolved from the link's own directory, "notes", so this leads to the
    // vault's "Knowledge".
    vault.symlink("../Knowledge", "notes/knowledge_link");
    vault.symlink(vault.root(), "notes/root_link");
    // Nothing creates "missing", so this link stays unresolvable.
    vault.symlink(vault / "missing", "notes/dead");
  }

  // Folds both outcomes into one string; the "ok " in front keeps an accepted path from being
  // mistaken for a refusal.
  std::string run(const std::string& raw, MutationReach reach = MutationReach::Entry) const {
    auto r = guard_ai_raw_mutation_path(vault.root(), raw, reach);
    return r ? "ok " + *r : r.error();
  }

  TempVault vault;
};

TEST_F(Guard, RefusesProtectedTargetsHoweverSpelled) {
  // "%77" is "w", so that row names the wiki once decoded. "notes/knowledge_link/WIKI/new.md"
  // needs both steps: the link gives "Knowledge", and the rest must then be compared without
  // regard to case even where no directory "WIKI" exists. The state directory counts only as the
  // first segment, so "notes/.tavo" passes.
  const Case cases[] = {
      {" Knowledge/Memory/x.md ", kRefused + "Knowledge/Memory/x.md", false},
      {"Knowledge\\wiki\\page.md", kRefused + "Knowledge/wiki/page.md", false},
      {"Knowledge/%77iki/page.md", kRefused + "Knowledge/wiki/page.md", false},
      {"knowledge/DECISIONS", kRefused + "knowledge/DECISIONS", false},
      {"notes/wiki_link/x.md", kRefused + "notes/wiki_link/x.md", false},
      {"notes/wiki_link", kRefused + "notes/wiki_link", false},
      {"notes/knowledge_link/memory/m.md", kRefused + "notes/knowledge_link/memory/m.md", false},
      {"notes/knowledge_link/WIKI/new.md", kRefused + "notes/knowledge_link/WIKI/new.md", false},
      {"notes/root_link/Knowledge/wiki/p.md", kRefused + "notes/root_link/Knowledge/wiki/p.md", false},
      {"Knowledge/proposals/p.md", "ok Knowledge/proposals/p.md", true},
      {"Knowledge/index.md", "ok Knowledge/index.md", true},
      {"Knowledge/wikipedia.md", "ok Knowledge/wikipedia.md", true},
      {"notes/knowledge_link/proposals/p.md", "ok notes/knowledge_link/proposals/p.md", true},
      {"new/dir/x.md", "ok new/dir/x.md", true},
      {"../x", "Path traversal is not allowed", false},
      // The application's own state, by name in any case or through a link.
      {".tavo/index.db", kAppState + ".tavo/index.db", false},
      {".TaVo", kAppState + ".TaVo", false},
      {"./%2Etavo/sync.json", kAppState + ".tavo/sync.json", false},
      {"notes/state_link/x", kAppState + "notes/state_link/x", false},
      {"notes/.tavo/x.md", "ok notes/.tavo/x.md", true},
      {".tavo-notes/x.md", "ok .tavo-notes/x.md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.raw), c.expected) << c.raw;
  // Only the start of the message is pinned. A dangling link is refused, not taken for a directory
  // still to be created.
  EXPECT_TRUE(run("notes/dead/x.md").starts_with("Symlink target cannot be resolved: ")) << run("notes/dead/x.md");
}

// A delete or a rename reaches everything below its path: an ancestor of a protected
// directory is refused too, by name or through a link.
TEST_F(Guard, SubtreeChangesRefuseAncestors) {
  // "Knowledge/wiki" is protected itself and keeps the ordinary refusal; the ancestor message is
  // for paths above it. "notes/root_link" resolves to the whole vault and so holds the protected
  // directories, while "Knowledge/memoryx" only shares leading letters with one.
  const Case cases[] = {
      {"Knowledge", kAncestor + "Knowledge", false},
      {"knowledge/", kAncestor + "knowledge", false},
      {"%4Bnowledge", kAncestor + "Knowledge", false},
      {"notes/knowledge_link", kAncestor + "notes/knowledge_link", false},
      {"notes/root_link", kAncestor + "notes/root_link", false},
      {"Knowledge/wiki", kRefused + "Knowledge/wiki", false},
      {"Knowledge/proposals", "ok Knowledge/proposals", true},
      {"Knowledge/memoryx", "ok Knowledge/memoryx", true},
      {"notes", "ok notes", true},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.raw, MutationReach::Subtree), c.expected) << c.raw;
  // Writing the entry itself is not a change below it.
  EXPECT_EQ(run("Knowledge"), "ok Knowledge");
  // The link resolves to "Knowledge", which is not protected as a single entry, so the same path
  // refused above passes here.
  EXPECT_EQ(run("notes/knowledge_link"), "ok notes/knowledge_link");
}

// The link "notes/m" resolves to a place under "real", while the root is given as "vault".
// Comparing the two as spelled would find no common prefix, so the root has to be resolved as
// well.
TEST(ProtectedPathsRoot, RootReachedThroughALink) {
  TempVault holder;
  holder.mkdir("real/Knowledge/memory");
  holder.mkdir("real/notes");
  holder.symlink(holder / "real", "vault");
  holder.symlink(holder / "real/Knowledge/memory", "real/notes/m");
  const auto root = holder / "vault";
  auto r = guard_ai_raw_mutation_path(root, "notes/m/x.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRefused + "notes/m/x.md");
  // A protected directory that does not exist yet, reached under the canonical root.
  holder.symlink(holder / "real/Knowledge", "real/notes/k");
  // Only "Knowledge/memory" was made in this vault. Resolution can follow "k" to "Knowledge" but
  // no further, and "wiki/new.md" must be carried over for the check to recognise it.
  auto missing = guard_ai_raw_mutation_path(root, "notes/k/wiki/new.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kRefused + "notes/k/wiki/new.md");
}

}  // namespace
}  // namespace tavo::knowledge::protected_paths
