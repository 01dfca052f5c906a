/*
 * Drives renaming, deleting and trash handling mostly through the application's commands, and
 * checks three results together: the files on disk, the entries left in the ledger and the notices
 * sent to search. Helper functions for case-only renames and for free names in the trash are
 * called directly, so their rules can be tested on any volume. Error texts are compared whole,
 * because callers receive them as they are.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "vault/commands.hpp"
#include "vault/test_support.hpp"

namespace tavo::vault {
namespace {

using test::TempDir;
using test::VaultApp;

// Gives each test its own directory, application and recording search. Members are destroyed in
// reverse order, so the application goes away before the directory it has open.
class RenameDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    search = std::make_shared<test::RecordingSearch>();
    vapp.state().set_search(search);
  }
  // Kept out of SetUp so that a test can lay out its files before the vault is opened.
  void open() { vapp.ok("vault_open", {{"path", v.path()}}); }

  TempDir v;
  VaultApp vapp;
  std::shared_ptr<test::RecordingSearch> search;
};

// Needs a volume that tells Note.md from note.md, as both must exist at once. A refused rename has
// to leave both files as they were, send no notice and leave no entry that could swallow a later,
// genuine event.
TEST_F(RenameDelete, RenameNeverOverwrites) {
  v.write("Note.md", "upper");
  v.write("note.md", "lower");
  v.write("a.md", "a");
  v.write("b.txt", "b");
  open();
  EXPECT_EQ(vapp.err("vault_rename", {{"from", "Note.md"}, {"to", "note.md"}}), "File exists (os error 17)");
  EXPECT_EQ(vapp.err("vault_rename", {{"from", "a.md"}, {"to", "b.txt"}}), "File exists (os error 17)");
  EXPECT_EQ(v.read("Note.md"), "upper");
  EXPECT_EQ(v.read("note.md"), "lower");
  EXPECT_EQ(v.read("a.md"), "a");
  EXPECT_EQ(v.read("b.txt"), "b");
  EXPECT_TRUE(vapp.state().ledger().entries().empty());  // cancelled
  EXPECT_TRUE(search->calls("renamed").empty());
}

TEST_F(RenameDelete, RenameRecordsAndNotifies) {
  v.write("a.md", "a");
  v.write("dir/x.md", "x");
  open();
  // The folders new/place do not exist beforehand; the command creates them.
  vapp.ok("vault_rename", {{"from", "a.md"}, {"to", "new/place/b.md"}});
  EXPECT_EQ(v.read("new/place/b.md"), "a");
  vapp.ok("vault_rename", {{"from", "dir"}, {"to", "moved"}});
  EXPECT_EQ(v.read("moved/x.md"), "x");
  vapp.ok("vault_rename", {{"from", "moved"}, {"to", "moved"}});  // onto itself: unchanged, still notified
  EXPECT_EQ(v.read("moved/x.md"), "x");

  const auto calls = search->calls("renamed");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].other, "a.md");
  EXPECT_EQ(calls[0].path, "new/place/b.md");
  EXPECT_EQ(calls[0].source, "app-rename");
  // The flag says whether the item is a directory: false for a.md, true for dir.
  EXPECT_FALSE(calls[0].flag);
  EXPECT_TRUE(calls[1].flag);

  EXPECT_EQ(vapp.err("vault_rename", {{"from", "gone.md"}, {"to", "x.md"}}), "No such file or directory (os error 2)");
  EXPECT_EQ(vapp.err("vault_rename", {{"from", ""}, {"to", "x"}}), "Cannot rename the vault root");
  // "." resolves to the root just as the empty path does, so it gets the same refusal, here as a
  // destination.
  EXPECT_EQ(vapp.err("vault_rename", {{"from", "moved"}, {"to", "."}}), "Cannot rename the vault root");
}

// A case-only rename needs a folding volume and paths that differ in ASCII case alone. "/v//a.md"
// is the same path as "/v/a.md", not a rename, while Ä against ä differs outside ASCII.
TEST(CaseOnlyRename, DetectedOnlyOnFoldingVolumes) {
  struct Case {
    const char* from;
    const char* to;
    bool fold;
    bool want;
  } cases[] = {
      {"/v/Note.md", "/v/note.md", true, true},
      {"/v/Dir/a.md", "/v/dir/a.md", true, true},
      {"/v/Note.md", "/v/note.md", false, false},
      {"/v/a.md", "/v/a.md", true, false},
      {"/v/a.md", "/v//a.md", true, false},
      {"/v/\xc3\x84.md", "/v/\xc3\xa4.md", true, false},
      {"/v/a.md", "/v/b.md", true, false},
      {"/v/\xff.md", "/v/\xff.MD", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_case_only_rename(c.from, c.to, c.fold), c.want) << c.from << " " << c.to;
}

// Moves the item to a temporary name and from there to its final one. The listings use ls -A,
// which shows dot names too, so a leftover from the first hop would be noticed.
TEST(CaseOnlyRename, TwoHopsAndRollback) {
  TempDir v;
  v.write("Note.md", "n");
  ASSERT_TRUE(rename_via_intermediate(v / "Note.md", v / "note.md"));
  EXPECT_EQ(test::sh_output("ls -A '" + v.path() + "'"), "note.md\n");

  // The second hop refuses an existing destination; the item returns to its old name.
  v.write("Other.md", "o");
  v.write("other.md", "taken");
  EXPECT_EQ(rename_via_intermediate(v / "Other.md", v / "other.md").error(), "File exists (os error 17)");
  EXPECT_EQ(v.read("Other.md"), "o");
  EXPECT_EQ(v.read("other.md"), "taken");
  EXPECT_EQ(test::sh_output("ls -A '" + v.path() + "'"), "Other.md\nnote.md\nother.md\n");
}

TEST_F(RenameDelete, DeleteModes) {
  v.write("notes/a.md", "1");
  v.write("Projects/p.md", "p");
  v.write("gone/x.md", "x");
  open();
  // Deleting something that is already gone succeeds in all three modes. No ledger entry may
  // remain, as no file event will come to consume it, yet search is told each time, which gives
  // the three notices.
  for (const char* mode : {"trash", "tavo-trash", "permanent"})
    EXPECT_EQ(vapp.ok("vault_delete", {{"path", "missing.md"}, {"mode", mode}}), Json(nullptr)) << mode;
  EXPECT_TRUE(vapp.state().ledger().entries().empty());
  EXPECT_EQ(search->calls("removed").size(), 3u);

  vapp.ok("vault_delete", {{"path", "notes/a.md"}, {"mode", "tavo-trash"}});
  // The same path is created and deleted again to force a clash in the trash. The trash mirrors
  // the vault's folders, and the second copy gets a number before its extension.
  v.write("notes/a.md", "2");
  vapp.ok("vault_delete", {{"path", "notes/a.md"}, {"mode", "tavo-trash"}});
  EXPECT_EQ(v.read(".trash/notes/a.md"), "1");
  EXPECT_EQ(v.read(".trash/notes/a 1.md"), "2");

  vapp.ok("vault_delete", {{"path", "Projects"}, {"mode", "tavo-trash"}});
  // A directory clash numbers the whole directory as "Projects 1" and does not merge q.md into the
  // earlier one.
  v.write("Projects/q.md", "q");
  vapp.ok("vault_delete", {{"path", "Projects"}, {"mode", "tavo-trash"}});
  EXPECT_EQ(v.read(".trash/Projects/p.md"), "p");
  EXPECT_EQ(v.read(".trash/Projects 1/q.md"), "q");

  // Forgets the earlier notices so that the count below belongs to vault_remove alone.
  search->clear();
  vapp.ok("vault_remove", {{"path", "gone"}});
  EXPECT_FALSE(v.exists("gone"));
  ASSERT_EQ(search->calls("removed").size(), 1u);
  EXPECT_TRUE(search->calls("removed")[0].flag);
  EXPECT_EQ(search->calls("removed")[0].source, "app-delete");

  EXPECT_EQ(vapp.err("vault_delete", {{"path", ""}, {"mode", "permanent"}}), "Cannot delete the vault root");
  // Mode names are matched with their case, so "Trash" is rejected before any path is looked at.
  EXPECT_EQ(vapp.err("vault_delete", {{"path", "x"}, {"mode", "Trash"}}),
            "invalid args `mode` for command `vault_delete`: unknown variant `Trash`, expected one of `trash`, `tavo-trash` or `permanent`");
  EXPECT_EQ(vapp.err("vault_delete", {{"path", "x"}}),
            "invalid args `mode` for command `vault_delete`: command vault_delete missing required key mode");
}

// The number goes before the last extension. ".env" has no stem before its dot, so the number goes
// at the end. For "x.tar.gz" the stem is "x.tar"; 1 is already taken by "x.tar 1.gz", which leaves
// 2.
TEST(NextAvailablePath, NumbersTheStem) {
  TempDir v;
  for (const char* f : {"a.md", ".env", "Projects", "x.tar.gz", "x.tar 1.gz"}) v.write(f, "");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"free.md", "free.md"}, {"a.md", "a 1.md"}, {".env", ".env 1"}, {"Projects", "Projects 1"},
               {"x.tar.gz", "x.tar 2.gz"}};
  for (const auto& c : cases) EXPECT_EQ(next_available_path(v / c.name).value(), v / c.want) << c.name;
}

// Asking for the path with ensureExists false must not create the folder, whereas emptying the
// trash does. Emptying removes nested content but keeps the folder itself.
TEST_F(RenameDelete, VaultTrashFolder) {
  open();
  EXPECT_EQ(vapp.ok("vault_get_trash_path", {{"ensureExists", false}}), Json(v / ".trash"));
  EXPECT_FALSE(v.exists(".trash"));
  vapp.ok("vault_empty_trash");
  EXPECT_TRUE(v.exists(".trash"));
  v.write(".trash/old/x.md", "x");
  vapp.ok("vault_empty_trash");
  EXPECT_EQ(test::sh_output("ls -A '" + (v / ".trash") + "'"), "");
  EXPECT_EQ(vapp.err("vault_get_trash_path", {}),
            "invalid args `ensureExists` for command `vault_get_trash_path`: command vault_get_trash_path missing required key ensureExists");
}

TEST_F(RenameDelete, SystemTrashListsTheItem) {
  // A private trash location for this test process and the gio tool it runs.
  TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  // The process id keeps the name apart from those of other test runs.
  const std::string name = "tavo-trash-probe-" + std::to_string(::getpid()) + ".md";
  v.write(name, "bye");
  open();
  vapp.ok("vault_delete", {{"path", name}, {"mode", "trash"}});
  EXPECT_FALSE(v.exists(name));
  // The removal has been checked by this point; only listing the trash needs a session bus, so
  // just that part is skipped without one.
  if (test::sh("command -v dbus-run-session >/dev/null") != 0) GTEST_SKIP() << "no session bus to list the trash with";
  const std::string listed =
      test::sh_output("XDG_DATA_HOME='" + data.path() + "' dbus-run-session -- gio trash --list 2>/dev/null");
  EXPECT_NE(listed.find(name), std::string::npos) << listed;
}

}  // namespace
}  // namespace tavo::vault
