#include "vault/watcher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "vault/checksum.hpp"
#include "vault/file_ops.hpp"
#include "vault/test_support.hpp"

namespace tavo::vault::watcher {
namespace {

using namespace std::chrono_literals;
using test::change;
using test::TempDir;
using test::VaultApp;

bool has(const std::vector<Json>& events, const Json& want) {
  return std::find(events.begin(), events.end(), want) != events.end();
}

std::string dump(const std::vector<Json>& events) {
  std::string out;
  for (const auto& e : events) out += e.dump() + "\n";
  return out;
}

// Changes settle once no move half can still be waiting for its partner.
void settle() { std::this_thread::sleep_for(kRenamePairingWindow + 300ms); }

class Watching : public ::testing::Test {
 protected:
  void SetUp() override {
    search = std::make_shared<test::RecordingSearch>();
    vapp.state().set_search(search);
  }
  void open() {
    vapp.ok("vault_open", {{"path", v.path()}});
    search->clear();
  }
  // Waits for a change payload to be emitted.
  bool saw(const Json& want) {
    return log.wait_for([&](const test::EventLog& l) { return has(l.changes(), want); });
  }
  void run(const std::string& cmd) { ASSERT_EQ(test::sh("cd '" + v.path() + "' && " + cmd), 0) << cmd; }

  TempDir v, outside;
  VaultApp vapp;
  test::EventLog log{vapp.app()};
  std::shared_ptr<test::RecordingSearch> search;
};

TEST_F(Watching, ExternalEditors) {
  v.write("note.md", "one\n");
  v.write("synced.md", "old\n");
  v.write("dir/a.md", "a");
  v.write("dir/sub/b.md", "b");
  outside.write("src.md", "from rsync\n");
  outside.write("incoming.md", "in\n");
  open();

  // sed -i writes a temporary file of its own naming and renames it over the note.
  run("sed -i 's/one/two/' note.md");
  ASSERT_TRUE(log.wait_for([](const test::EventLog& l) {
    for (const auto& e : l.changes())
      if (e["kind"] == "rename" && e["path"] == "note.md") return true;
    return false;
  })) << dump(log.changes());
  EXPECT_TRUE(search->wait_for([](const auto& calls) {
    return std::any_of(calls.begin(), calls.end(),
                       [](const auto& c) { return c.op == "watcher" && c.path == "note.md" && c.source == "rename"; });
  }));

  // rsync's temporary name is hidden: the target is reported as modified.
  ASSERT_EQ(test::sh("rsync --checksum '" + (outside / "src.md") + "' '" + (v / "synced.md") + "'"), 0);
  ASSERT_TRUE(saw(change("modify", "synced.md"))) << dump(log.changes());

  run("mv note.md moved.md");
  ASSERT_TRUE(saw(change("rename", "moved.md", false, "note.md")));
  run("mv moved.md '" + (outside / "moved.md") + "'");
  ASSERT_TRUE(saw(change("delete", "moved.md")));
  run("mv '" + (outside / "incoming.md") + "' incoming.md");
  ASSERT_TRUE(saw(change("create", "incoming.md")));
  run("rm -r dir");
  ASSERT_TRUE(saw(change("delete", "dir", true)));
  for (const char* p : {"dir/a.md", "dir/sub/b.md"}) EXPECT_TRUE(has(log.changes(), change("delete", p)));
  EXPECT_TRUE(has(log.changes(), change("delete", "dir/sub", true)));

  // Every one of them reached search as an external change.
  settle();
  for (const auto& c : search->calls("note")) {
    EXPECT_EQ(c.source, "external-watch") << c.path;
    EXPECT_FALSE(c.flag);
  }
  EXPECT_EQ(search->calls("note").size(), log.changes().size());
  EXPECT_EQ(search->calls("watcher").size(), log.changes().size());
}

TEST_F(Watching, OwnChangesAreNotNotifiedTwice) {
  v.write("kept.md", "k");
  v.write("trash-me.md", "t");
  open();
  vapp.ok("vault_write_text", {{"path", "new.md"}, {"content", "n"}});
  vapp.ok("vault_write_text", {{"path", "kept.md"}, {"content", "changed"}});
  vapp.ok("vault_rename", {{"from", "new.md"}, {"to", "renamed.md"}});
  vapp.ok("vault_delete", {{"path", "trash-me.md"}, {"mode", "tavo-trash"}});
  ASSERT_TRUE(saw(change("delete", "trash-me.md"))) << dump(log.changes());
  settle();
  EXPECT_EQ(log.changes(), (std::vector<Json>{change("create", "new.md"), change("modify", "kept.md"),
                                             change("rename", "renamed.md", false, "new.md"),
                                             change("delete", "trash-me.md")}))
      << dump(log.changes());
  // Search heard of each change once, from the command; the watcher only noted them.
  EXPECT_TRUE(search->calls("watcher").empty());
  for (const auto& c : search->calls("note")) {
    EXPECT_EQ(c.source, "deduped-app-mutation");
    EXPECT_TRUE(c.flag);
  }
  EXPECT_EQ(search->calls("written").size(), 2u);
  EXPECT_TRUE(vapp.state().ledger().entries().empty());

  // A binary write records nothing: search learns of it from the watcher.
  search->clear();
  vapp.ok("vault_write_binary", {{"path", "b.md"}, {"data", Json::parse("[65]")}});
  ASSERT_TRUE(search->wait_for([](const auto& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.op == "watcher" && c.path == "b.md"; });
  }));
  EXPECT_EQ(search->calls("note")[0].source, "external-watch");
}

TEST_F(Watching, FoldersACommandCreatesAreItsOwn) {
  v.write("x.md", "x");
  open();
  vapp.ok("vault_write_text", {{"path", "a/b/c.md"}, {"content", "c"}});
  vapp.ok("vault_rename", {{"from", "x.md"}, {"to", "r/./s//x.md"}});
  // A guarded create as the AI host applies it: its own entry first, the folders by the operation.
  auto ledger = vapp.state().ledger();
  ledger.record(MutationKind::Write, "g/h/n.md", std::nullopt, false);
  const FolderLedger folders{v.path(), ledger};
  ASSERT_EQ(checksum::guarded_create(v / "g/h/n.md", "n", &folders), std::nullopt);
  ASSERT_TRUE(saw(change("create", "g/h/n.md"))) << dump(log.changes());
  settle();
  // The front end hears of every folder and file; search of none of them from the watcher.
  for (const Json& want : {change("create", "a", true), change("create", "a/b", true), change("create", "a/b/c.md"),
                           change("create", "r", true), change("create", "r/s", true), change("create", "g", true),
                           change("create", "g/h", true)})
    EXPECT_TRUE(has(log.changes(), want)) << want.dump() << "\n" << dump(log.changes());
  // The move into a folder made for it: one rename, or its two halves when the folder was not
  // watched yet.
  EXPECT_TRUE(has(log.changes(), change("rename", "r/s/x.md", false, "x.md")) ||
              (has(log.changes(), change("create", "r/s/x.md")) && has(log.changes(), change("delete", "x.md"))))
      << dump(log.changes());
  EXPECT_TRUE(search->calls("watcher").empty());
  for (const auto& c : search->calls("note")) {
    EXPECT_EQ(c.source, "deduped-app-mutation") << c.path;
    EXPECT_TRUE(c.flag) << c.path;
  }
  EXPECT_TRUE(ledger.entries().empty());

  // Folders that cannot be made leave no entry behind.
  v.write("blocker", "");
  EXPECT_EQ(vapp.err("vault_write_text", {{"path", "blocker/d/e.md"}, {"content", "e"}}),
            "Not a directory (os error 20)");
  EXPECT_TRUE(ledger.entries().empty());
}

TEST_F(Watching, IgnoredPathsAndMovesAcrossTheIgnoreRule) {
  v.write("a.md", "a");
  v.write("b.md", "b");
  v.write("c.md", "c");
  v.mkdir(".trash");
  open();
  run("mkdir -p .tavo .hidden/dir && echo x > .tavo/s.json && echo x > .hidden/dir/z.md && echo x > .DS_Store"
      " && echo x > x.tmp && echo x > y.md~ && echo x > .trash/t.md");
  run("echo 2 > .b.md.tmp && mv .b.md.tmp b.md");  // a save through a hidden temporary
  run("mv a.md .trash/a.md");                       // into the vault trash
  run("mv c.md .c.md");                             // renamed to a hidden name
  run("echo v > visible.md");
  ASSERT_TRUE(saw(change("delete", "a.md")));
  settle();
  auto changes = log.changes();
  // The close after writing the new file folds into its create when both come in one read.
  std::erase(changes, change("modify", "visible.md"));
  EXPECT_EQ(changes, (std::vector<Json>{change("modify", "b.md"), change("delete", "c.md"),
                                        change("create", "visible.md"), change("delete", "a.md")}))
      << dump(log.changes());
}

// A write by atomic exchange with a hidden temporary is a change of the note, which never left.
TEST_F(Watching, AnExchangeWithAHiddenTemporaryModifiesTheNote) {
  v.write("n.md", "old");
  open();
  auto displaced = write_file_exchange(v / "n.md", "new");
  ASSERT_TRUE(displaced);
  ASSERT_EQ(::unlink(displaced->c_str()), 0);
  run("echo v > visible.md");
  ASSERT_TRUE(saw(change("create", "visible.md")));
  settle();
  auto changes = log.changes();
  std::erase(changes, change("modify", "visible.md"));
  EXPECT_EQ(changes, (std::vector<Json>{change("modify", "n.md"), change("create", "visible.md")}))
      << dump(log.changes());
}

TEST_F(Watching, NewAndMovedDirectoriesAreFollowed) {
  v.mkdir("top");
  open();
  run("mkdir -p new/deep && echo 1 > new/deep/n.md");
  ASSERT_TRUE(saw(change("create", "new/deep", true)));
  ASSERT_TRUE(log.wait_for([](const test::EventLog& l) {
    for (const auto& e : l.changes())
      if (e["path"] == "new/deep/n.md") return true;
    return false;
  }));
  run("mv new top/new");
  ASSERT_TRUE(saw(change("rename", "top/new", true, "new")));
  run("echo 2 >> top/new/deep/n.md");
  ASSERT_TRUE(saw(change("modify", "top/new/deep/n.md")));
  run("chmod 600 top/new/deep/n.md");
  log.clear();
  run("touch -d 2001-01-01 top/new/deep/n.md");
  ASSERT_TRUE(saw(change("modify", "top/new/deep/n.md")));
  // Moved out, then back under another name: its contents are seen again.
  run("mv top/new '" + (outside / "gone") + "'");
  ASSERT_TRUE(saw(change("delete", "top/new", true)));
  run("mv '" + (outside / "gone") + "' back");
  ASSERT_TRUE(saw(change("create", "back/deep/n.md")));
  run("echo 3 >> back/deep/n.md");
  ASSERT_TRUE(saw(change("modify", "back/deep/n.md")));
}

TEST_F(Watching, StormOfMarkdownWritesBecomesRebuildRequests) {
  for (int i = 0; i < 150; ++i) {
    v.write("n" + std::to_string(i) + ".md", "x");
    v.write("t" + std::to_string(i) + ".txt", "x");
  }
  open();
  std::this_thread::sleep_for(kStormWindow + 100ms);  // the next window starts with the burst
  run("for i in $(seq 0 149); do echo y > n$i.md; done");
  ASSERT_TRUE(log.wait_for([](const test::EventLog& l) { return l.changes().size() >= 150; }));
  ASSERT_TRUE(search->wait_for([](const auto& calls) { return calls.size() >= 300; }));
  EXPECT_EQ(search->calls("watcher").size(), 100u);
  const auto rebuilds = search->calls("rebuild");
  EXPECT_EQ(rebuilds.size(), 50u);
  for (const auto& r : rebuilds) EXPECT_EQ(r.path, "watcher-storm");

  std::this_thread::sleep_for(kStormWindow + 100ms);
  search->clear();
  log.clear();
  run("for i in $(seq 0 149); do echo y > t$i.txt; done");
  ASSERT_TRUE(search->wait_for([](const auto& calls) { return calls.size() >= 300; }));
  EXPECT_EQ(search->calls("watcher").size(), 150u);
  EXPECT_TRUE(search->calls("rebuild").empty());
}

TEST_F(Watching, EveryUnpairedMoveBecomesADeletion) {
  v.write("a.md", "a");
  v.write("b.md", "b");
  open();
  run("mv a.md b.md '" + outside.path() + "'");
  ASSERT_TRUE(saw(change("delete", "a.md")));
  ASSERT_TRUE(saw(change("delete", "b.md")));
}

TEST_F(Watching, ClosingDropsAHeldMoveSilently) {
  v.write("a.md", "a");
  open();
  run("mv a.md '" + (outside / "a.md") + "'");
  vapp.ok("vault_close");
  settle();
  EXPECT_TRUE(log.changes().empty()) << dump(log.changes());
}

// A look waits for the watcher to take in what changed before it, so no test needs to wait here.
TEST_F(Watching, TheReportNamesChangedPathsUntilAScanSettlesThem) {
  v.write("a.md", "a");
  v.write("dir/b.md", "b");
  auto report = vapp.state().change_report();
  EXPECT_FALSE(report.look(v.path(), "rows"));  // no watcher runs
  open();
  EXPECT_FALSE(report.look(v.path() + "/dir", "rows"));
  auto first = report.look(v.path(), "rows");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->whole);  // nothing was reported before the watcher ran
  v.write("c.md", "made while the whole scan ran");
  report.settle("rows", *first, {}, {});

  v.write("a.md", "a2");
  run("mv dir moved");
  auto second = report.look(v.path(), "rows");
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->whole);
  std::sort(second->files.begin(), second->files.end());
  std::sort(second->folders.begin(), second->folders.end());
  EXPECT_EQ(second->files, (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_EQ(second->folders, (std::vector<std::string>{"dir", "moved"}));

  // What the scan found still differing stays; so does what changed after the look.
  v.write("d.md", "d");
  report.settle("rows", *second, std::vector<std::string>{"a.md"}, {});
  auto third = report.look(v.path(), "rows");
  ASSERT_TRUE(third);
  std::sort(third->files.begin(), third->files.end());
  EXPECT_EQ(third->files, (std::vector<std::string>{"a.md", "d.md"}));
  EXPECT_TRUE(third->folders.empty());

  // Another reader starts whole; a reopened vault's watcher too.
  EXPECT_TRUE(report.look(v.path(), "other rows")->whole);
  vapp.ok("vault_close");
  EXPECT_FALSE(report.look(v.path(), "rows"));
  open();
  EXPECT_TRUE(report.look(v.path(), "rows")->whole);
}

TEST(StormGuard, CountsMarkdownFileWritesPerWindow) {
  const auto t0 = StormGuard::Clock::now();
  StormGuard guard(t0);
  const FileChangeEvent md{ChangeKind::Modify, "a.MD", false, {}};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(guard.admit(md, t0 + 10ms));
  EXPECT_FALSE(guard.admit(md, t0 + 20ms));
  // Never counted: deletions, renames, directories, other files.
  for (const FileChangeEvent& e : {FileChangeEvent{ChangeKind::Delete, "a.md", false, {}},
                                   FileChangeEvent{ChangeKind::Rename, "b.md", false, "a.md"},
                                   FileChangeEvent{ChangeKind::Create, "d.md", true, {}},
                                   FileChangeEvent{ChangeKind::Modify, "x.png", false, {}}})
    EXPECT_TRUE(guard.admit(e, t0 + 30ms));
  EXPECT_TRUE(guard.admit(md, t0 + 1s));  // a new window
}

TEST(FoldCreatedWrites, ANewFileCountsOnceForTheStormRule) {
  std::vector<FileChangeEvent> batch;
  for (int i = 0; i < 150; ++i) {
    batch.push_back({ChangeKind::Create, "n" + std::to_string(i) + ".md", false, {}});
    batch.push_back({ChangeKind::Modify, "n" + std::to_string(i) + ".md", false, {}});
  }
  // Kept: a write of a file not created in this batch, one after the new file went away or
  // moved, and changes of a new directory.
  batch.push_back({ChangeKind::Modify, "old.md", false, {}});
  batch.push_back({ChangeKind::Create, "gone.md", false, {}});
  batch.push_back({ChangeKind::Delete, "gone.md", false, {}});
  batch.push_back({ChangeKind::Modify, "gone.md", false, {}});
  batch.push_back({ChangeKind::Create, "moved.md", false, {}});
  batch.push_back({ChangeKind::Rename, "other.md", false, "moved.md"});
  batch.push_back({ChangeKind::Modify, "moved.md", false, {}});
  batch.push_back({ChangeKind::Create, "dir", true, {}});
  batch.push_back({ChangeKind::Modify, "dir", true, {}});
  fold_created_writes(batch);
  ASSERT_EQ(batch.size(), 150u + 9u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(batch[i].kind, ChangeKind::Create);

  const auto t0 = StormGuard::Clock::now();
  StormGuard guard(t0);
  int refused = 0;
  for (int i = 0; i < 150; ++i) refused += guard.admit(batch[i], t0) ? 0 : 1;
  EXPECT_EQ(refused, 50);
}

TEST(ChangeMapper, ResyncReportsWhatChangedUnseen) {
  TempDir v;
  v.write("keep.md", "k");
  v.write("old/x.md", "x");
  v.write("old/y.md", "y");
  ChangeMapper mapper(v.path());
  ASSERT_TRUE(mapper.scan());
  EXPECT_EQ(mapper.cache().size(), 4u);
  test::sh("rm -r '" + (v / "old") + "'");
  v.write("fresh/z.md", "z");
  v.write(".hidden.md", "h");
  std::vector<Json> got;
  for (const auto& e : mapper.resync()) got.push_back(Json(e));
  EXPECT_EQ(got, (std::vector<Json>{change("delete", "old", true), change("create", "fresh", true),
                                   change("create", "fresh/z.md")}));
  EXPECT_TRUE(mapper.resync().empty());
}

TEST(FileChangeEventJson, OldPathOnlyOnRenames) {
  EXPECT_EQ(change("modify", "a.md").dump(), R"({"kind":"modify","path":"a.md","is_dir":false})");
  EXPECT_EQ(change("rename", "b", true, "a").dump(), R"({"kind":"rename","path":"b","is_dir":true,"old_path":"a"})");
}

}  // namespace
}  // namespace tavo::vault::watcher
