/*
 * Drives the vault commands through the app's command interface, then the file operations beneath
 * them, against temporary directories. The command tests share a fixture that puts a recording
 * search service into the app state: a test lays out files, opens the vault, sends commands, and
 * compares the JSON answers, the disk, the recorded calls and the mutation ledger. Watcher reports
 * arrive after a command has returned, so checks on them wait or poll. The file operation tests
 * need no app or open vault; several list the directory afterwards to show that no temporary or
 * held file stayed behind. Cases that need root, an unprivileged user or extended attributes are
 * skipped where these are unavailable.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.hpp"
#include "platform/folder_picker.hpp"
#include "vault/checksum.hpp"
#include "vault/commands.hpp"
#include "vault/file_ops.hpp"
#include "vault/test_support.hpp"

namespace tavo::vault {
namespace {

using test::TempDir;
using test::VaultApp;

class VaultCommands : public ::testing::Test {
 protected:
  // The recorder goes in before the first command, so the first switch is already recorded. The
  // vault is left closed on purpose: tests can lay out files first, or check what happens with
  // none open.
  void SetUp() override {
    search = std::make_shared<test::RecordingSearch>();
    vapp.state().set_search(search);
  }
  void open() { vapp.ok("vault_open", {{"path", v.path()}}); }

  TempDir v;
  VaultApp vapp;
  // Shared with the app state, so a test reads here what the commands reported, and can make a
  // named operation fail.
  std::shared_ptr<test::RecordingSearch> search;
};

// Falls back to 65534, the usual number for this user on Linux, when the user database has no such
// entry.
uid_t nobody_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

TEST_F(VaultCommands, OpenTrimsAndRecordsThePathAsGiven) {
  EXPECT_EQ(vapp.ok("vault_get_current"), Json(nullptr));
  // The path is wrapped in a space, a tab, a newline and U+3000. The last takes three bytes in
  // UTF-8, so trimming only ASCII white space would leave it on the path.
  vapp.ok("vault_open", {{"path", " \t" + v.path() + "\u3000\n"}});
  EXPECT_EQ(vapp.ok("vault_get_current"), Json(v.path()));
  ASSERT_EQ(search->calls("switch").size(), 1u);
  EXPECT_EQ(search->calls("switch")[0].path, v.path());
  EXPECT_TRUE(search->calls("switch")[0].flag);

  // A root given as a link is kept as the link.
  TempDir other;
  // The link sits outside the vault folder, so making it does not change the vault's contents.
  const std::string link = other / "alias";
  ASSERT_EQ(::symlink(v.path().c_str(), link.c_str()), 0);
  vapp.ok("vault_open", {{"path", link}});
  EXPECT_EQ(vapp.ok("vault_get_current"), Json(link));
}

TEST_F(VaultCommands, OpenRefusals) {
  v.write("file.md", "x");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"  \n", "Vault path is empty"},
      {v / "missing", "Vault path must be an existing directory: No such file or directory (os error 2)"},
      {v / "file.md", "Vault path must be an existing directory"},
  };
  // The three cases are a path that is empty once trimmed, one that does not exist, and one that
  // is a file. Only the missing one carries the system's error text.
  for (const auto& c : cases) EXPECT_EQ(vapp.err("vault_open", {{"path", c.path}}), c.want);
  // None of the refusals may leave a vault half open.
  EXPECT_EQ(vapp.ok("vault_get_current"), Json(nullptr));
  EXPECT_EQ(vapp.err("vault_open", {}), "invalid args `path` for command `vault_open`: command vault_open missing required key path");
  // The explicit length of 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end after "a" and be a valid argument.
  EXPECT_EQ(vapp.err("vault_open", {{"path", std::string("a\0b", 3)}}),
            "invalid args `path` for command `vault_open`: contains a NUL byte");
}

// A foreign owner is refused both on the root and on its ".tavo" entry, and the message names
// whichever of the two failed.
TEST_F(VaultCommands, OwnerCheckOfRootAndConfigDirectory) {
  if (::getuid() != 0) GTEST_SKIP() << "changing owners needs root";
  v.mkdir("mine/.tavo");
  v.mkdir("theirs");
  v.mkdir("config/.tavo");
  // A group of -1 leaves the group as it is, so only the owner differs from the accepted folder.
  ASSERT_EQ(::chown((v / "theirs").c_str(), nobody_uid(), -1), 0);
  ASSERT_EQ(::chown((v / "config/.tavo").c_str(), nobody_uid(), -1), 0);
  // A vault that passes is opened first, so the last check can show that the two refusals left it
  // current.
  vapp.ok("vault_open", {{"path", v / "mine"}});
  EXPECT_EQ(vapp.err("vault_open", {{"path", v / "theirs"}}), "Vault path is owned by another OS user: " + (v / "theirs"));
  EXPECT_EQ(vapp.err("vault_open", {{"path", v / "config"}}),
            "Vault sync config directory is owned by another OS user: " + (v / "config/.tavo"));
  EXPECT_EQ(vapp.ok("vault_get_current"), Json(v / "mine"));
}

// The command answers the search error, yet the root is already recorded by then. Callers must
// therefore not take an error from open to mean that no vault is current.
TEST_F(VaultCommands, FailedSearchSwitchKeepsTheNewRootWithoutWatcher) {
  search->fail("switch", "Failed to canonicalize vault root: boom");
  EXPECT_EQ(vapp.err("vault_open", {{"path", v.path()}}), "Failed to canonicalize vault root: boom");
  EXPECT_EQ(vapp.ok("vault_get_current"), Json(v.path()));
  EXPECT_EQ(watcher::running_watchers(), 0u);
}

// Makes the restoring of the sync configuration fail, to show that this is logged and does not
// fail the open.
class FailingSync final : public SyncService {
 public:
  std::expected<void, std::string> restore_vault_config_for_root(const std::string&) override {
    return std::unexpected(std::string("invalid sync config"));
  }
};

TEST_F(VaultCommands, SyncIsResetAndEmittedOnOpenAndEveryClose) {
  test::EventLog log(vapp.app());
  vapp.state().set_sync(std::make_shared<FailingSync>());
  ::testing::internal::CaptureStderr();
  // Standard error is captured around the open alone, so the exact comparison below sees no output
  // from the closes.
  open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "failed to restore sync config for vault " + v.path() + ": invalid sync config\n");
  ASSERT_EQ(log.payloads("sync:status-changed").size(), 1u);
  EXPECT_EQ(log.payloads("sync:status-changed")[0]["status"]["phase"], "notConfigured");

  EXPECT_EQ(vapp.ok("vault_close"), Json(nullptr));
  EXPECT_EQ(vapp.ok("vault_close"), Json(nullptr));
  // One event from the open and one from each of the two closes: 1 + 2 = 3. The second close has
  // no vault to close and still emits.
  EXPECT_EQ(log.payloads("sync:status-changed").size(), 3u);
  EXPECT_EQ(search->calls("close").size(), 2u);
  EXPECT_EQ(vapp.ok("vault_get_current"), Json(nullptr));
}

// Opening the vault that is open leaves it as it is: its index, its sync state and its one
// watcher. After a close, or with another path, the open runs again.
TEST_F(VaultCommands, ReopeningLeavesTheOpenVaultAsItIs) {
  test::EventLog log(vapp.app());
  open();
  open();
  open();
  EXPECT_EQ(search->calls("switch").size(), 1u);
  EXPECT_EQ(log.payloads("sync:status-changed").size(), 1u);
  // Polls for up to 100 x 10 ms, about a second, so a surplus watcher that is on its way out does
  // not fail the count below.
  for (int i = 0; i < 100 && watcher::running_watchers() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(watcher::running_watchers(), 1u);
  // Still watching: a change on disk is reported.
  v.write("late.md", "x");
  // The report comes from the watcher some time after the write, hence the wait. It also proves
  // that the one watcher counted above is still working, not merely counted.
  EXPECT_TRUE(search->wait_for([](const std::vector<test::SearchCall>& calls) {
    for (const auto& c : calls)
      if (c.op == "watcher" && c.path == "late.md") return true;
    return false;
  }));

  vapp.ok("vault_close");
  open();
  EXPECT_EQ(search->calls("switch").size(), 2u);
  // The comparison with the open path is textual: a trailing slash names the same folder but
  // counts as another path, so the search switches a third time.
  vapp.ok("vault_open", {{"path", v.path() + "/"}});
  EXPECT_EQ(search->calls("switch").size(), 3u);
  EXPECT_EQ(vapp.ok("vault_get_current"), Json(v.path() + "/"));
  vapp.ok("vault_close");
  for (int i = 0; i < 100 && watcher::running_watchers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(watcher::running_watchers(), 0u);
}

// The arguments are complete, since a missing key would be answered with an "invalid args" error
// before the lack of a vault could show.
TEST_F(VaultCommands, EveryPathCommandNeedsAnOpenVault) {
  const std::pair<const char*, Json> calls[] = {
      {"vault_list_dir", {{"path", ""}}},
      {"vault_read_text", {{"path", "a.md"}}},
      {"vault_read_binary", {{"path", "a.md"}}},
      {"vault_read_with_checksum", {{"path", "a.md"}}},
      {"vault_exists", {{"path", "a.md"}}},
      {"vault_write_text", {{"path", "a.md"}, {"content", ""}}},
      {"vault_write_binary", {{"path", "a.md"}, {"data", Json::array()}}},
      {"vault_write_with_checksum", {{"path", "a.md"}, {"content", ""}, {"checksum", ""}}},
      {"vault_mkdir", {{"path", "d"}}},
      {"vault_rename", {{"from", "a.md"}, {"to", "b.md"}}},
      {"vault_delete", {{"path", "a.md"}, {"mode", "permanent"}}},
      {"vault_remove", {{"path", "a.md"}}},
      {"vault_get_trash_path", {{"ensureExists", false}}},
      {"vault_empty_trash", Json::object()},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(vapp.err(name, args), "No vault is currently open") << name;
  // The 14 commands in the table plus open, close, get current and choose directory make 18. A
  // newly registered command breaks this count, a reminder to add it to the table if it takes a
  // vault path.
  EXPECT_EQ(vapp.app().command_names().size(), 18u);
}

// The folder at the root path renamed away, or replaced by an empty one (the mount point an
// unmounted drive leaves): every command that changes the vault is refused, and none of them
// creates the old root or writes into the folder standing there. Reads go on. Opening the path
// again takes the folder now there.
TEST_F(VaultCommands, ChangesRefusedOnceTheRootIsMovedOrReplaced) {
  // The list includes writes that would have to create parent folders and trash commands that
  // would create their own, since those are the ones that could bring a vanished root back to
  // life.
  const std::pair<const char*, Json> changes[] = {
      {"vault_write_text", {{"path", "n.md"}, {"content", "x"}}},
      {"vault_write_text", {{"path", "new/deep/n.md"}, {"content", "x"}}},
      {"vault_write_binary", {{"path", "b/x.png"}, {"data", Json::parse("[1]")}}},
      {"vault_write_with_checksum", {{"path", "n.md"}, {"content", "x"}, {"checksum", checksum::compute_checksum("n")}}},
      {"vault_mkdir", {{"path", "d/e"}}},
      {"vault_rename", {{"from", "n.md"}, {"to", "m/n.md"}}},
      {"vault_delete", {{"path", "n.md"}, {"mode", "tavo-trash"}}},
      {"vault_remove", {{"path", "n.md"}}},
      {"vault_get_trash_path", {{"ensureExists", true}}},
      {"vault_empty_trash", Json::object()},
  };
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "renamed");
    TempDir parent;
    const std::string root = parent / "vault", aside = parent / "moved";
    parent.write("vault/n.md", "n");
    vapp.ok("vault_open", {{"path", root}});
    ASSERT_EQ(::rename(root.c_str(), aside.c_str()), 0);
    if (replaced) {
      // Writing below the old path makes a new folder of the same name. A check that only asked
      // whether the path exists would accept it.
      parent.write("vault/n.md", "another folder's note");
    }
    // The same refusal is expected whether the root is absent or replaced, even for the write
    // whose target "n.md" does exist in the new folder.
    for (const auto& [name, args] : changes) EXPECT_EQ(vapp.err(name, args), kVaultRootReplaced) << name;
    // The -A option lists hidden names too, so a stray ".trash", ".tavo" or temporary file would
    // show up here.
    EXPECT_EQ(test::sh_output("ls -A '" + aside + "'"), "n.md\n");
    EXPECT_EQ(parent.read("moved/n.md"), "n");
    if (replaced) {
      EXPECT_EQ(test::sh_output("ls -A '" + root + "'"), "n.md\n");
      EXPECT_EQ(vapp.ok("vault_read_text", {{"path", "n.md"}}), Json("another folder's note"));
      // Opened again, the vault is the folder that stands there now.
      vapp.ok("vault_open", {{"path", root}});
      vapp.ok("vault_write_text", {{"path", "n.md"}, {"content", "now here"}});
      EXPECT_EQ(parent.read("vault/n.md"), "now here");
    } else {
      EXPECT_FALSE(parent.exists("vault"));
      // Moved back, it is the vault that was opened.
      ASSERT_EQ(::rename(aside.c_str(), root.c_str()), 0);
      vapp.ok("vault_write_text", {{"path", "n.md"}, {"content", "back"}});
      EXPECT_EQ(parent.read("vault/n.md"), "back");
    }
    vapp.ok("vault_close");
  }
}

// Answers with a fixed result in place of a dialog. The type has three outcomes: a folder, an
// empty optional for no choice, and an error.
class FakePicker final : public platform::FolderPicker {
 public:
  explicit FakePicker(std::expected<std::optional<std::string>, std::string> answer) : answer_(std::move(answer)) {}
  std::expected<std::optional<std::string>, std::string> pick_folder() override { return answer_; }

 private:
  std::expected<std::optional<std::string>, std::string> answer_;
};

TEST_F(VaultCommands, ChooseDirectory) {
  EXPECT_EQ(vapp.ok("vault_choose_directory"), Json(nullptr));  // no picker in a headless build
  vapp.state().set_folder_picker(std::make_shared<FakePicker>(std::optional<std::string>()));
  EXPECT_EQ(vapp.ok("vault_choose_directory"), Json(nullptr));
  // The byte E9 on its own is not valid UTF-8. The answer must be JSON text, so it comes back as
  // the replacement character U+FFFD, which is EF BF BD in UTF-8.
  vapp.state().set_folder_picker(std::make_shared<FakePicker>(std::optional<std::string>("/home/u/caf\xe9")));
  EXPECT_EQ(vapp.ok("vault_choose_directory"), Json("/home/u/caf\xef\xbf\xbd"));
  vapp.state().set_folder_picker(std::make_shared<FakePicker>(std::unexpected(std::string("receiving on a closed channel"))));
  EXPECT_EQ(vapp.err("vault_choose_directory"), "receiving on a closed channel");
  // Choosing a folder only answers its path; opening it is a separate command.
  EXPECT_EQ(vapp.ok("vault_get_current"), Json(nullptr));
}

TEST_F(VaultCommands, Reads) {
  v.write(".tavo/sync.json", "{}");
  v.write("latin1.md", "caf\xe9");
  v.write("empty.md", "");
  // The length is given because the first byte is NUL and would otherwise end the string at once.
  v.write("bin", std::string("\x00\xff", 2));
  ASSERT_EQ(::symlink("empty.md", (v / "link.md").c_str()), 0);
  open();

  EXPECT_EQ(vapp.ok("vault_read_text", {{"path", ".tavo/sync.json"}}), Json("{}"));
  EXPECT_EQ(vapp.err("vault_read_text", {{"path", "latin1.md"}}), "stream did not contain valid UTF-8");
  EXPECT_EQ(vapp.err("vault_read_text", {{"path", "nope.md"}}), "No such file or directory (os error 2)");
  // The link points to a file inside the same vault and is refused all the same: the rule is about
  // links as such, not about where they lead.
  EXPECT_EQ(vapp.err("vault_read_text", {{"path", "link.md"}}), "Symlinks are not allowed in the vault: " + (v / "link.md"));
  EXPECT_EQ(vapp.ok("vault_read_binary", {{"path", "bin"}}), Json::parse("[0,255]"));

  const Json r = vapp.ok("vault_read_with_checksum", {{"path", "./empty.md"}});
  // The dumped text is compared, so the order of the keys counts as well: the content comes before
  // the checksum.
  EXPECT_EQ(r.dump(), R"({"content":"","checksum":"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"})");
  // The read itself triggers a reconcile of the note, which may be recorded after the command has
  // answered, hence the wait before looking at its path.
  ASSERT_TRUE(search->wait_for([](const auto& c) {
    return std::any_of(c.begin(), c.end(), [](const auto& x) { return x.op == "reconcile"; });
  }));
  EXPECT_EQ(search->calls("reconcile")[0].path, "empty.md");  // its canonical form

  EXPECT_EQ(vapp.ok("vault_exists", {{"path", "empty.md"}}), Json(true));
  EXPECT_EQ(vapp.ok("vault_exists", {{"path", "missing.md"}}), Json(false));
  // A path that leaves the root is an error and not a plain false, so a caller can tell a
  // forbidden path from an absent file.
  EXPECT_EQ(vapp.err("vault_exists", {{"path", "../x"}}), "Path traversal denied: '../x' escapes vault root");

  v.write("notes/a.md", "");
  v.mkdir("notes/sub");
  const Json list = vapp.ok("vault_list_dir", {{"path", "notes"}});
  ASSERT_EQ(list.size(), 2u);
  // A search from position 0 that answers 0 means "starts with". Listed paths are relative to the
  // vault root, not to the folder listed.
  for (const auto& e : list) EXPECT_EQ(e["path"].get<std::string>().rfind("notes/", 0), 0u);
}

TEST_F(VaultCommands, LedgerAndNoticesUseTheCanonicalPath) {
  open();
  // The watcher's report of each change is recognised by the ledger: it holds the same form.
  auto deduped = [&](const std::string& path) {
    // A "note" call with its flag set marks a change the ledger recognised. It is matched on the
    // canonical path, so an entry recorded under the spelling that was sent would let this time
    // out.
    return search->wait_for([&](const auto& calls) {
      return std::any_of(calls.begin(), calls.end(),
                         [&](const auto& x) { return x.op == "note" && x.flag && x.path == path; });
    });
  };
  struct Case {
    const char* sent;
    const char* canonical;
  };
  for (const Case& c : {Case{"./a.md", "a.md"}, Case{"x//c.md", "x/c.md"}, Case{"x/./c.md", "x/c.md"},
                        Case{"x/../b.md", "b.md"}}) {
    SCOPED_TRACE(c.sent);
    // Clearing before each step lets the counts of one below refer to that step alone.
    search->clear();
    vapp.ok("vault_write_text", {{"path", c.sent}, {"content", "x"}});
    ASSERT_EQ(search->calls("written").size(), 1u);
    EXPECT_EQ(search->calls("written")[0].path, c.canonical);
    EXPECT_TRUE(deduped(c.canonical));

    search->clear();
    // The target is misspelt too, so both ends must be normalised: "./r//r.md" becomes "r/r.md".
    // The notice holds the new path as its path and the old one as its other.
    vapp.ok("vault_rename", {{"from", c.sent}, {"to", "./r//r.md"}});
    ASSERT_EQ(search->calls("renamed").size(), 1u);
    EXPECT_EQ(search->calls("renamed")[0].path, "r/r.md");
    EXPECT_EQ(search->calls("renamed")[0].other, c.canonical);
    EXPECT_TRUE(deduped("r/r.md"));

    search->clear();
    // Removing the file also frees "r/r.md" for the rename in the next round.
    vapp.ok("vault_delete", {{"path", "r/./r.md"}, {"mode", "permanent"}});
    ASSERT_EQ(search->calls("removed").size(), 1u);
    EXPECT_EQ(search->calls("removed")[0].path, "r/r.md");
    EXPECT_TRUE(deduped("r/r.md"));
    // A change from outside arrives as a "watcher" call, as with "late.md" in the reopening test.
    // One here would mean the app had taken its own change for someone else's.
    EXPECT_TRUE(search->calls("watcher").empty());
  }
}

TEST_F(VaultCommands, GuardedSave) {
  v.write("n.md", "current");
  open();
  const std::string cur = checksum::compute_checksum("current");
  struct stat before {};
  ::stat((v / "n.md").c_str(), &before);
  // File times advance in coarse steps. Without the pause, a rewrite could carry the same time as
  // the original and go unnoticed by the comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Identical content never conflicts and touches nothing.
  EXPECT_EQ(vapp.ok("vault_write_with_checksum", {{"path", "n.md"}, {"content", "current"}, {"checksum", "wrong"}}),
            Json({{"status", "Written"}, {"checksum", cur}}));
  struct stat after {};
  ::stat((v / "n.md").c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // No write took place, so none may be announced: a leftover entry could hide a later real change
  // to this note.
  EXPECT_TRUE(vapp.state().ledger().entries().empty());

  std::string upper = cur;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Checksums are compared letter for letter. The right sum in upper case therefore conflicts just
  // like a wrong one, and is sent back as given.
  for (const std::string& stale : {std::string("0123"), upper}) {
    EXPECT_EQ(vapp.ok("vault_write_with_checksum", {{"path", "n.md"}, {"content", "mine"}, {"checksum", stale}}).dump(),
              Json({{"status", "Conflict"}, {"expected", stale}, {"actual", cur}}).dump());
  }
  EXPECT_EQ(v.read("n.md"), "current");
  EXPECT_TRUE(search->calls("written").empty());

  EXPECT_EQ(vapp.ok("vault_write_with_checksum", {{"path", "n.md"}, {"content", "mine"}, {"checksum", cur}}),
            Json({{"status", "Written"}, {"checksum", checksum::compute_checksum("mine")}}));
  EXPECT_EQ(v.read("n.md"), "mine");
  ASSERT_EQ(search->calls("written").size(), 1u);
  EXPECT_EQ(search->calls("written")[0].source, "app-save");

  // A guarded save never creates the note: with no current content there is nothing to compare the
  // checksum with, so the read error is answered.
  EXPECT_EQ(vapp.err("vault_write_with_checksum", {{"path", "new.md"}, {"content", "x"}, {"checksum", cur}}),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(v.exists("new.md"));
}

// Another program writes the note between the save's check and its replacement: its bytes stay
// and the save answers a conflict against them.
TEST_F(VaultCommands, GuardedSaveKeepsAnOutsideWriteMadeDuringIt) {
  v.write("n.md", "checked");
  const std::string cur = checksum::compute_checksum("checked");
  int hooked = 0;
  // The hook runs after the checksum has been accepted and before the file is replaced, the only
  // window in which an outside write could be lost.
  vapp.state().set_before_checked_replace_for_test([&](const std::string& full) {
    ++hooked;
    ASSERT_TRUE(write_file_in_place(full, "checked\nand a line from another program\n"));
  });
  open();
  EXPECT_EQ(
      vapp.ok("vault_write_with_checksum", {{"path", "n.md"}, {"content", "the editor's"}, {"checksum", cur}}).dump(),
      Json({{"status", "Conflict"},
            {"expected", cur},
            {"actual", checksum::compute_checksum("checked\nand a line from another program\n")}})
          .dump());
  // Shows that the save got past its first check, so the conflict was found at the replacement and
  // not before it.
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(v.read("n.md"), "checked\nand a line from another program\n");
  EXPECT_EQ(test::sh_output("ls -A '" + v.path() + "'"), "n.md\n");  // nothing held is left
  EXPECT_TRUE(search->calls("written").empty());
  for (const auto& e : vapp.state().ledger().entries()) EXPECT_NE(e.path, "n.md");  // theirs, for the watcher

  // Without an outside write the same save goes through.
  vapp.state().set_before_checked_replace_for_test({});
  // The note now holds the other program's bytes, so the save needs their checksum; the old one
  // would conflict at the first check.
  const std::string now = checksum::compute_checksum(v.read("n.md"));
  EXPECT_EQ(vapp.ok("vault_write_with_checksum", {{"path", "n.md"}, {"content", "the editor's"}, {"checksum", now}}),
            Json({{"status", "Written"}, {"checksum", checksum::compute_checksum("the editor's")}}));
  EXPECT_EQ(v.read("n.md"), "the editor's");
}

TEST_F(VaultCommands, TextAndBinaryWrites) {
  open();
  // Neither "a" nor "a/b" exists yet. They are made on the way, but only the note itself is
  // reported as written.
  vapp.ok("vault_write_text", {{"path", "a/b/c.md"}, {"content", "deep"}});
  EXPECT_EQ(v.read("a/b/c.md"), "deep");
  ASSERT_EQ(search->calls("written").size(), 1u);
  EXPECT_EQ(search->calls("written")[0].path, "a/b/c.md");

  v.write("keep.md", "long old content");
  ::chmod((v / "keep.md").c_str(), 0600);
  vapp.ok("vault_write_text", {{"path", "keep.md"}, {"content", ""}});
  EXPECT_EQ(v.read("keep.md"), "");
  struct stat st {};
  ::stat((v / "keep.md").c_str(), &st);
  // The content is replaced by a new file under the old name, so the 0600 survives only because
  // the temporary takes over the old mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  vapp.ok("vault_write_binary", {{"path", "img/x.png"}, {"data", Json::parse("[1,2,255]")}});
  EXPECT_EQ(v.read("img/x.png"), "\x01\x02\xff");
  EXPECT_EQ(vapp.err("vault_write_binary", {{"path", "y"}, {"data", Json::parse("[256]")}}),
            "invalid args `data` for command `vault_write_binary`: invalid value: integer `256`, expected u8");
  // This folder exists since the first write; making it again succeeds, as the next call does for
  // two missing levels.
  vapp.ok("vault_mkdir", {{"path", "a/b"}});
  vapp.ok("vault_mkdir", {{"path", "m/n"}});
  EXPECT_TRUE(v.exists("m/n"));

  // Refused paths record nothing.
  EXPECT_EQ(vapp.err("vault_write_text", {{"path", "../out.md"}, {"content", "x"}}),
            "Path traversal denied: '../out.md' escapes vault root");
  EXPECT_EQ(vapp.err("vault_write_text", {{"path", "/abs.md"}, {"content", "x"}}), "Absolute paths not allowed: '/abs.md'");
  for (const auto& e : vapp.state().ledger().entries()) EXPECT_TRUE(e.path != "../out.md" && e.path != "/abs.md");

  // A refused search notice cancels the entry; the file stays written.
  search->fail("written", "Failed to enqueue index job: closed");
  EXPECT_EQ(vapp.err("vault_write_text", {{"path", "s.md"}, {"content", "x"}}), "Failed to enqueue index job: closed");
  EXPECT_EQ(v.read("s.md"), "x");
  // A forgotten entry would make the next outside change to this note look like the app's own.
  for (const auto& e : vapp.state().ledger().entries()) EXPECT_NE(e.path, "s.md");
}

TEST(FileOps, FailedReplaceLeavesTheOldContent) {
  TempDir v;
  v.write("note.md", "hello");
  // A file size limit makes the write fail part-way, as a full disk would.
  const pid_t pid = ::fork();
  // Done in a child because the limit holds for the whole process and, once the hard limit is
  // lowered, an ordinary user cannot raise it again.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // At most 8 bytes fit in a file, so of the 4096 only the first few can be written. SIGXFSZ is
    // ignored so that the write fails with EFBIG instead of killing the child.
    rlimit lim{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_file(v / "note.md", std::string(4096, 'x'));
    ::_exit(!r && r.error().value() == EFBIG ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(v.read("note.md"), "hello");
  EXPECT_EQ(test::sh_output("ls -A '" + v.path() + "'"), "note.md\n");  // no temporary left

  // An existing name is refused before any temporary is written, so the old content is not
  // touched.
  EXPECT_EQ(write_file(v / "note.md", "x", WriteMode::CreateNew).error().value(), EEXIST);
  EXPECT_EQ(v.read("note.md"), "hello");
}

TEST(FileOps, ExchangeAnswersTheBytesItDisplaced) {
  TempDir v;
  v.write("note.md", "old");
  const std::string note = v / "note.md";
  ASSERT_EQ(::chmod(note.c_str(), 0640), 0);
  auto displaced = write_file_exchange(note, "new");
  ASSERT_TRUE(displaced) << displaced.error().message();
  EXPECT_EQ(v.read("note.md"), "new");
  // The answer is the path of the held file, not the bytes. After the exchange that file is the
  // note's former self.
  EXPECT_EQ(read_file(*displaced), "old");
  struct stat st {};
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(exchange_paths(*displaced, note));  // and back
  EXPECT_EQ(v.read("note.md"), "old");
  // On success the held file belongs to the caller, who has to remove it; the exchange never does
  // so itself.
  ASSERT_EQ(::unlink(displaced->c_str()), 0);
  EXPECT_EQ(test::sh_output("ls -A '" + v.path() + "'"), "note.md\n");
  // An exchange needs a file on both sides. The missing one is noticed before the temporary is
  // created, so the folder listing stays the same.
  EXPECT_EQ(write_file_exchange(v / "missing.md", "x").error().value(), ENOENT);
  EXPECT_EQ(test::sh_output("ls -A '" + v.path() + "'"), "note.md\n");
}

// The exchange that keeps outside writes, by when the other program writes: not at all, before
// the exchange, and once more between the exchange and the putting back.
TEST(FileOps, ReplaceUnlessChangedKeepsTheNewestOutsideWrite) {
  struct Case {
    const char* name;
    const char* on_disk;       // at the exchange
    const char* during_put;    // written in place just before the first putting back
    std::optional<std::string> kept;
  } cases[] = {
      {"unchanged", "decided", nullptr, std::nullopt},
      {"written before", "outside", nullptr, "outside"},
      {"written again while put back", "outside", "newer", "newer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir v;
    v.write("n.md", c.on_disk);
    const std::string note = v / "n.md";
    int puts = 0;
    // In the third case "mine" goes in and "outside" comes out. Before it is put back, "newer"
    // overwrites "mine", so the first exchange brings out "newer" instead of the expected "mine".
    // A second exchange puts "newer" in place and brings out "outside", as expected, and the loop
    // ends. In the second case the first exchange already brings out "mine".
    auto done = replace_unless_changed(note, "decided", "mine", [&] {
      // Only the first round writes; the second must find the file undisturbed in order to settle.
      if (puts++ == 0 && c.during_put) {
        ASSERT_TRUE(write_file_in_place(note, c.during_put));
      }
    });
    ASSERT_TRUE(done) << done.error().code.message();
    // An empty result means the new bytes stand. Otherwise it holds the outside bytes, which the
    // next line also expects in the note.
    EXPECT_EQ(done->kept, c.kept);
    EXPECT_EQ(v.read("n.md"), c.kept.value_or("mine"));
    EXPECT_EQ(test::sh_output("ls -A '" + v.path() + "'"), "n.md\n");
  }
  TempDir v;
  auto missing = replace_unless_changed(v / "missing.md", "", "x");
  ASSERT_FALSE(missing);
  // The step tells the caller how far it got: at Write, nothing has changed places and no held
  // file needs care.
  EXPECT_EQ(missing.error().step, ReplaceFailure::Step::Write);
  EXPECT_FALSE(v.exists("missing.md"));
}

// A folder made for a note is never the vault root itself: a root that went away stays away.
TEST(FileOps, FolderCreationNeverMakesTheRoot) {
  TempDir parent;
  const std::string root = parent / "vault";
  watcher::ExpectedMutationLedger ledger;
  const FolderLedger folders{root, ledger};
  // The missing folders are "a/b" and "a"; the root is left out of the list. Creation starts at
  // the outermost, and making "a" fails because its parent does not exist.
  EXPECT_EQ(create_dirs_below(root, root + "/a/b").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(create_dirs(root + "/a/b", folders).error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(parent.exists("vault"));
  // The second call had recorded "a" and "a/b" before trying to make them. Since neither exists
  // afterwards, both entries were cancelled.
  EXPECT_TRUE(ledger.entries().empty());

  parent.mkdir("vault/a");
  ASSERT_TRUE(create_dirs(root + "/a/b/c", folders));
  ASSERT_TRUE(create_dirs_below(root, root + "/x/y"));
  EXPECT_TRUE(parent.exists("vault/a/b/c") && parent.exists("vault/x/y"));
  std::vector<std::string> recorded;
  for (const auto& e : ledger.entries()) recorded.push_back(e.path);
  // "a" existed already, so only the two new levels are recorded, outermost first. "x" and "x/y"
  // are absent because the call that made them takes no ledger.
  EXPECT_EQ(recorded, (std::vector<std::string>{"a/b", "a/b/c"}));
}

// An access ACL granting "nobody" read access, in the kernel's extended-attribute form.
std::string acl_granting_nobody_read() {
  // The value is a four-byte header followed by five entries of 2 + 2 + 4 bytes, 44 bytes in all,
  // with the low byte of each number first. Only the second entry names a user.
  std::string acl;
  auto u16 = [&](uint16_t v) { acl.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); };
  auto u32 = [&](uint32_t v) {
    for (int shift : {0, 8, 16, 24}) acl.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  u32(2);
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, 0xffffffff}, {0x02, 4, nobody_uid()}, {0x04, 4, 0xffffffff},
                 {0x10, 4, 0xffffffff}, {0x20, 4, 0xffffffff}};
  for (const auto& e : entries) u16(e.tag), u16(e.perm), u32(e.id);
  return acl;
}

// A missing attribute answers a marker rather than an empty string, so a lost attribute cannot
// pass for an empty one.
std::string xattr(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
  return n < 0 ? "<none>" : value.substr(0, static_cast<size_t>(n));
}

TEST(FileOps, ReplaceKeepsModeExtendedAttributesAndAcl) {
  TempDir v;
  v.write("note.md", "old");
  const std::string note = v / "note.md";
  const std::string acl = acl_granting_nobody_read();
  if (::setxattr(note.c_str(), "user.origin", "web", 3, 0) != 0 ||
      ::setxattr(note.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the temporary file system keeps no extended attributes or ACLs";
  }
  ASSERT_EQ(::chmod(note.c_str(), 0640), 0);
  // Read after the chmod, because on a file with an ACL a mode change also alters the ACL. The
  // bytes set above need not be the ones to compare with.
  const std::string acl_before = xattr(note, "system.posix_acl_access");

  ASSERT_TRUE(write_file(note, "new"));
  EXPECT_EQ(v.read("note.md"), "new");
  EXPECT_EQ(xattr(note, "user.origin"), "web");
  EXPECT_EQ(xattr(note, "system.posix_acl_access"), acl_before);
  struct stat st {};
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A rename ignores the target's own permission bits: a note the user may not write is refused
// like an in-place write, by the plain and the checksum-guarded write alike.
TEST(FileOps, ReadOnlyNoteIsNotReplaced) {
  TempDir v;
  // Everyone may create and rename files in the folder, so a refusal can only come from the note's
  // own mode.
  ASSERT_EQ(::chmod(v.path().c_str(), 0777), 0);
  // Root ignores permission bits, so the steps run as an unprivileged user. Each step returns its
  // own number, which names the one that failed when the final check is not 0.
  const int rc = test::run_as_nobody([&] {
    v.write("ro.md", "old");
    v.write("rw.md", "old");
    if (::chmod((v / "ro.md").c_str(), 0444) != 0) return 10;
    auto plain = write_file(v / "ro.md", "new");
    if (plain || plain.error().value() != EACCES) return 1;
    // The checksum is the right one, so this refusal is about permission and not a conflict. It
    // comes as a reason inside a successful result, not as an error.
    auto guarded = checksum::guarded_write(v / "ro.md", "new", checksum::compute_checksum("old"));
    if (!guarded || guarded->reason != "Failed to write file: Permission denied (os error 13)") return 2;
    if (v.read("ro.md") != "old") return 3;
    // The counterpart: a writable note in the same folder is replaced, so the refusals above are
    // not due to the folder or the user.
    if (!write_file(v / "rw.md", "new") || v.read("rw.md") != "new") return 4;
    if (test::sh_output("ls -A '" + v.path() + "'") != "ro.md\nrw.md\n") return 5;  // no temporary left
    return 0;
  });
  if (rc == -1 || rc == 125) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tavo::vault
