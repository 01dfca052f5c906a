#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "sync/base/switches.hpp"
#include "sync/engine/pack_cache.hpp"
#include "vault/file_ops.hpp"

#include "sync/engine/pull_fixture.hpp"
#include "sync/engine/test_driver.hpp"
#include "vault/test_support.hpp"
#include "test_time.hpp"

namespace tavo::sync::pulltest {
namespace {

using ::testing::HasSubstr;
using client::testing::StandinEnvironment;
using nlohmann::json;
using vault::watcher::MutationKind;

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new StandinEnvironment());

constexpr const char* kStamp = "conflict-20250102-030405";

client::SyncCommitHeader listed(std::string id, int64_t seq) {
  client::SyncCommitHeader h;
  h.commit_id = std::move(id);
  h.server_seq = seq;
  return h;
}

// Notes "{dir}/{i:02}.md" holding "{word} {i}\n", for i below n.
std::vector<Edit> numbered_notes(std::string_view dir, std::string_view word, int n) {
  std::vector<Edit> notes;
  for (int i = 0; i < n; ++i) notes.push_back({fmt::format("{}/{:02}.md", dir, i), fmt::format("{} {}\n", word, i)});
  return notes;
}

// The files the edits leave, by path.
std::map<std::string, std::string> files_of(const std::vector<Edit>& edits) {
  std::map<std::string, std::string> out;
  for (const auto& e : edits) out[e.path] = *e.content;
  return out;
}

// How often each object was downloaded, by its path, in the stand-in's log.
std::map<std::string, size_t> object_gets(const json& log) {
  std::map<std::string, size_t> gets;
  for (const auto& e : log)
    if (e["method"] == "GET" && e["path"].get<std::string>().starts_with("/__objects/")) ++gets[e["path"]];
  return gets;
}

TEST(ReplaySelection, ChoosesTheCommitsAfterTheLocalHeadOrFromTheCheckpoint) {
  const std::vector<client::SyncCommitHeader> all = {listed("c1", 3), listed("c2", 7), listed("c3", 8)};
  struct Case {
    std::string local, head, checkpoint;
    std::vector<std::string> want;
    bool from_checkpoint = false;
    std::string error;
  } cases[] = {
      {"c3", "c3", "", {}},
      {"c1", "c3", "c2", {"c2", "c3"}},
      {"", "c3", "", {"c1", "c2", "c3"}},
      {"", "c3", "c2", {"c2", "c3"}, true},
      {"c9", "c3", "", {}, false, "local head c9 is not present in remote history"},
      {"", "c3", "c9", {}, false, "latest checkpoint c9 is missing from remote history"},
      {"c1", "c4", "", {}, false, "remote history does not include head c4"},
      {"c3", "c2", "", {}, false, "remote history does not include head c2"},
  };
  for (const auto& c : cases) {
    SyncVaultRecord row;
    if (!c.local.empty()) row.local_head_commit_id = c.local;
    auto r = select_replay_commits(row, {c.head, c.checkpoint, 1}, all);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.local << " " << c.head;
      EXPECT_EQ(r.error(), SyncError::transport(c.error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> got;
    for (const auto& h : r->commits) got.push_back(h.commit_id);
    EXPECT_EQ(got, c.want) << c.local << " " << c.head << " " << c.checkpoint;
    EXPECT_EQ(r->started_from_checkpoint, c.from_checkpoint);
  }
}

// The files a scan kept as recorded are found as the records made of them would be; what the
// pull leaves since (a file written, one deleted) wins over them.
TEST(ScannedState, KeptRowsServeAsTheirRecords) {
  testing::TempDir data;
  auto db = open_sync_db(data.path() / "s.sqlite");
  ASSERT_TRUE(db);
  std::vector<SyncFileInput> rows;
  for (auto path : {"a.md", "Dir/B.md", "c.md", "e.md"}) {
    auto normalized = normalize_vault_relative_path(path);
    ASSERT_TRUE(normalized);
    rows.push_back({path, *normalized, "markdown", fmt::format("hash {}", path), 10, 20, SyncFileStat{1, 2, 3}});
  }
  ASSERT_TRUE(record_scan_rows(*db, rows, 1));
  auto known = known_files(*db);
  ASSERT_TRUE(known);
  std::vector<const KnownFile*> kept{(*known)->find("a.md"), (*known)->find("Dir/B.md")};
  SyncFileRecord c{file_id_for_normalized_path("c.md"), "c.md", "c.md", "markdown", std::string("read again"), 11, 21};
  ScannedMap scanned({{c.file_id, c}}, *known, kept);
  auto id = [](std::string_view normalized) { return file_id_for_normalized_path(normalized); };

  auto b = scanned.find(id("dir/b.md"), "dir/b.md");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (SyncFileRecord{id("dir/b.md"), "Dir/B.md", "dir/b.md", "markdown", std::string("hash Dir/B.md"), 10,
                                20}));
  EXPECT_EQ(scanned.find(c.file_id, "c.md"), c);
  EXPECT_FALSE(scanned.contains(id("d.md"), "d.md"));
  // A path on disk finds the kept row, or the row that is not kept; one of another letter case or
  // of another row leaves it to the normalized path.
  for (auto hint : {"Dir/B.md", "dir/b.md", "DIR/B.MD", "a.md", "d.md"}) {
    SCOPED_TRACE(hint);
    EXPECT_EQ(scanned.find(id("dir/b.md"), "dir/b.md", hint), b);
  }
  EXPECT_FALSE(scanned.contains(id("e.md"), "e.md", "e.md"));  // a row the scan did not keep
  EXPECT_FALSE(scanned.contains(id("e.md"), "e.md"));

  scanned.erase(id("a.md"), "a.md");
  EXPECT_FALSE(scanned.contains(id("a.md"), "a.md"));
  SyncFileRecord a{id("a.md"), "A.md", "a.md", "markdown", std::string("written"), std::nullopt, std::nullopt};
  scanned.set(a);
  EXPECT_EQ(scanned.find(id("a.md"), "a.md"), a);
  scanned.erase(c.file_id, "c.md");
  EXPECT_FALSE(scanned.find(c.file_id, "c.md"));
}

TEST(ConflictId, IsReproducibleAndAnAbsentBaseKeepsItsSeparator) {
  const auto a = conflict_id_for("a.md", "a.conflict.md", std::nullopt, "c2", -5);
  EXPECT_EQ(a, "conflict_" + blake3_hex(std::string("a.md\0a.conflict.md\0\0c2\0-5", 25)).substr(0, 32));
  EXPECT_NE(a, conflict_id_for("a.md", "a.conflict.md", std::string(""), "c2", 5));
}

TEST_F(PullTest, EmptyWorkspaceWritesTheVaultRowAndListsNothing) {
  Vault v(workspace, "dev-b");
  auto r = v.pull(*pipeline, 1000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->applied_commit_ids.empty());
  auto row = v.row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->remote_workspace_id, workspace);
  EXPECT_EQ(row->next_device_seq, 1);
  EXPECT_TRUE(row->enabled);
  EXPECT_FALSE(row->remote_head_commit_id);
  EXPECT_EQ(client::testing::last_request("ListCommits"), nullptr);
}

TEST_F(PullTest, StartsAtTheLatestCheckpointAcrossPagesWithGaps) {
  // A second workspace takes server sequence numbers in between.
  auto other = client->create_workspace("tavo-sync-v1");
  ASSERT_TRUE(other);
  Author elsewhere(client, queue, other->workspace_id, "dev-x");
  ASSERT_TRUE(author->publish({{"old.md", "old\n"}}));
  ASSERT_TRUE(elsewhere.publish({{"x.md", "x\n"}}));
  auto cp = author->publish({{"notes/plan.md", "plan\n"}}, SyncCommitKind::SYNC_COMMIT_KIND_CHECKPOINT);
  ASSERT_TRUE(cp) << cp.error().message();
  ASSERT_TRUE(elsewhere.publish({{"y.md", "y\n"}}));
  auto last = author->publish({{"old.md", std::nullopt}, {"Top.md", "top\n"}});
  ASSERT_TRUE(last) << last.error().message();

  Vault v(workspace, "dev-b");
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->started_from_checkpoint);
  EXPECT_EQ(r->applied_commit_ids, (std::vector<std::string>{*cp, *last}));
  EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"notes/plan.md", "plan\n"}, {"Top.md", "top\n"}}));
  EXPECT_EQ(v.row()->local_head_commit_id, *last);
  EXPECT_EQ(v.row()->remote_head_commit_id, *last);
  EXPECT_TRUE(v.dirty().empty());
  auto commits = list_tree_entries(v.db(), *last);
  ASSERT_TRUE(commits);
  EXPECT_EQ(commits->size(), 2u);

  // Nothing new: an empty result that touches no file.
  standin().clear_log();
  auto again = v.pull(*pipeline);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->applied_commit_ids.empty());
  EXPECT_EQ(client::testing::last_request("CreateObjectDownloadBatch"), nullptr);
}

// A pull with nothing new asks the service for its head and nothing more, and one commit behind
// it lists only what follows the vault's head: its requests do not grow with the history.
TEST_F(PullTest, RequestsDoNotGrowWithTheHistory) {
  // The Connect methods and object transfers of one pull (sorted: downloads overlap).
  auto pull_requests = [&](Vault& v) {
    standin().clear_log();
    auto r = v.pull(*pipeline);
    EXPECT_TRUE(r) << message_of(r);
    std::vector<std::string> out;
    for (const auto& e : standin().log()) {
      const std::string path = e["path"];
      out.push_back(path.starts_with("/__objects/") ? e["method"].get<std::string>() + " object"
                                                    : path.substr(path.rfind('/') + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto requests_at = [&](int commits) {
    const std::string ws = client->create_workspace("tavo-sync-v1")->workspace_id;
    Author a(client, queue, ws, "dev-a");
    for (int i = 0; i < commits; ++i) EXPECT_TRUE(a.publish({{"note.md", "version " + std::to_string(i) + "\n"}}));
    Vault v(ws, "dev-b");
    EXPECT_TRUE(v.pull(*pipeline));
    auto idle = pull_requests(v);
    EXPECT_TRUE(a.publish({{"note.md", "one more\n"}}));
    auto behind = pull_requests(v);
    EXPECT_EQ(v.read("note.md"), "one more\n");
    return std::pair{idle, behind};
  };
  // More commits than two listing pages hold.
  const auto few = requests_at(10), many = requests_at(210);
  EXPECT_EQ(few.first, std::vector<std::string>{"GetHead"});
  EXPECT_EQ(many.first, few.first);
  EXPECT_EQ(std::count(few.second.begin(), few.second.end(), "ListCommits"), 1);
  EXPECT_EQ(many.second, few.second);
}

// A commit published between the head's read and the listing makes the listing go on past the
// head: the pull applies it too, ends at it, and tells the push so.
TEST_F(PullTest, ACommitPublishedWhileTheListingIsHeldIsAppliedToo) {
  ASSERT_TRUE(author->publish({{"a.md", "a\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  auto seen = author->publish({{"a.md", "a2\n"}});
  ASSERT_TRUE(seen);
  standin().clear_log();
  standin().rule({{"method", "ListCommits"}, {"times", 1}, {"action", {{"hold", true}}}});
  auto pulling = std::async(std::launch::async, [&] { return v.pull(*pipeline); });
  for (int i = 0; i < 3000 && !client::testing::last_request("ListCommits").is_object(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(client::testing::last_request("ListCommits").is_object());
  Author other(client, queue, workspace, "dev-c");
  other.head = author->head;
  other.tree = author->tree;
  auto later = other.publish({{"c.md", "c\n"}});
  ASSERT_TRUE(later) << later.error().message();
  standin().clear_rules();
  auto r = pulling.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->applied_commit_ids, (std::vector<std::string>{*seen, *later}));
  EXPECT_EQ(r->head_commit_id, *later);
  EXPECT_EQ(v.row()->local_head_commit_id, *later);
  EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"a.md", "a2\n"}, {"c.md", "c\n"}}));
}

TEST_F(PullTest, ListingPagesMustAdvance) {
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(author->publish({{"a.md", "a\n"}}));
  auto page = [](std::vector<int> seqs, bool more, int next) {
    json commits = json::array();
    for (int s : seqs)
      commits.push_back({{"commitId", "commit_" + std::to_string(s)}, {"commitKind", "SYNC_COMMIT_KIND_INCREMENTAL"},
                         {"authorDeviceId", "d"}, {"deviceSeq", "1"}, {"bodyObjectId", "o"}, {"bodyCiphertextSha256", "s"}, {"bodySizeBytes", "1"},
                         {"serverSeq", std::to_string(s)}});
    return json{{"commits", commits}, {"hasMore", more}, {"nextAfterServerSeq", std::to_string(next)}}.dump();
  };
  struct Case {
    std::vector<std::string> pages;
    std::string error;
  } cases[] = {
      {{page({1, 2}, true, 2), page({2}, false, 2)}, "ListCommits returned non-increasing server_seq"},
      {{page({1, 1}, false, 1)}, "ListCommits returned non-increasing server_seq"},
      {{page({}, true, 0)}, "ListCommits did not advance pagination cursor"},
  };
  for (const auto& c : cases) {
    standin().clear_rules();
    for (const auto& p : c.pages) client::testing::script("ListCommits", p);
    auto r = v.pull(*pipeline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::transport(c.error)) << r.error().message();
  }
  EXPECT_TRUE(v.files().empty());
}

TEST_F(PullTest, RebuildsTheTreeOfTheLocalHeadFromTheHistory) {
  ASSERT_TRUE(author->publish({{"a.md", "a\n"}, {"b.md", "b\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  v.sql("DELETE FROM sync_tree_entries; DELETE FROM sync_commit_trees;");
  auto next = author->publish({{"b.md", "b2\n"}});
  ASSERT_TRUE(next);
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.read("b.md"), "b2\n");
  EXPECT_EQ(list_tree_entries(v.db(), *next)->size(), 2u);

  // A local head the history does not hold cannot be rebuilt.
  v.sql("DELETE FROM sync_tree_entries; UPDATE sync_vaults SET local_head_commit_id = 'commit_gone';");
  ASSERT_TRUE(author->publish({{"c.md", "c\n"}}));
  auto bad = v.pull(*pipeline);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SyncError::transport("local head commit_gone is not present in remote history"));
}

// Each spoiled commit is refused with its own message before anything reaches the vault.
TEST_F(PullTest, SpoiledCommitsAreRefusedBeforeAnyWrite) {
  struct Case {
    std::string name;
    Spoil spoil;
    SyncError want;  // its kind, and a text the message starts with
    SyncCommitKind kind = SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL;
  };
  const auto upsert = [](CommitBody& b) -> CommitBodyUpsert& {
    for (auto& op : b.changes)
      if (auto* u = std::get_if<CommitBodyUpsert>(&op)) return *u;
    throw std::logic_error("no upsert");
  };
  const auto flip_body = [](std::string& t) { t[t.find("tavo.sync")] = 'T'; };
  std::vector<Case> cases;
  cases.push_back({"format", {.body_plaintext = flip_body}, SyncError::serialization("unsupported sync commit body format")});
  cases.push_back({"version", {.body = [](CommitBody& b) { b.version = 2; }}, SyncError::unsupported_version(2)});
  cases.push_back({"id", {.body = [](CommitBody& b) { b.commit_id += "x"; }}, SyncError::integrity("commit body id mismatch")});
  cases.push_back({"kind", {.body = [](CommitBody& b) { b.commit_kind = "merge"; }}, SyncError::integrity("commit body kind mismatch")});
  cases.push_back({"parents", {.body = [](CommitBody& b) { std::reverse(b.parent_commit_ids.begin(), b.parent_commit_ids.end()); b.parent_commit_ids.push_back("commit_x"); }},
                   SyncError::integrity("commit body parents mismatch")});
  cases.push_back({"referenced", {.header = [](client::PublishCommitInput& in) { in.referenced_object_ids.clear(); }},
                   SyncError::integrity("commit body referenced objects mismatch")});
  cases.push_back({"referenced another object",
                   {.header = [](client::PublishCommitInput& in) { in.referenced_object_ids = {in.body_object_id}; }},
                   SyncError::integrity("commit body referenced objects mismatch")});
  cases.push_back({"duplicate pack",
                   {.body = [](CommitBody& b) { b.packs.push_back(b.packs[0]); },
                    .header = [](client::PublishCommitInput& in) { in.referenced_object_ids.push_back(in.referenced_object_ids[0]); }},
                   SyncError::integrity("duplicate pack object in commit body: ")});
  cases.push_back({"pack kind", {.body = [](CommitBody& b) { b.packs[0].pack_kind = "large"; }},
                   SyncError::invalid_argument("unsupported sync pack kind: large")});
  cases.push_back({"entry count", {.body = [](CommitBody& b) { b.packs[0].entry_count = 5; }}, SyncError::integrity("pack obj_")});
  cases.push_back({"pack object kind", {.body = [](CommitBody& b) { b.packs[0].pack_kind = "checkpoint_pack"; }},
                   SyncError::integrity("pack object kind mismatch")});
  cases.push_back({"size", {.body = [&](CommitBody& b) { upsert(b).size_bytes += 1; }},
                   SyncError::integrity("remote file size mismatch: n.md")});
  cases.push_back({"hash", {.entries = [](std::vector<PackEntryInput>& e) { e[0].bytes = "other\n"; }},
                   SyncError::integrity("remote file size mismatch: n.md")});
  cases.push_back({"same size hash", {.entries = [](std::vector<PackEntryInput>& e) { e[0].bytes = "NEW\n"; }},
                   SyncError::integrity("remote file plaintext hash mismatch: n.md")});
  cases.push_back({"missing entry", {.entries = [](std::vector<PackEntryInput>& e) { e[0].entry_id = "zz"; }},
                   SyncError::integrity("content pack entry e0 missing from ")});
  cases.push_back({"file id", {.body = [&](CommitBody& b) { upsert(b).file_id = "file_x"; }},
                   SyncError::integrity("remote file id mismatch for n.md")});
  cases.push_back({"normalized", {.body = [&](CommitBody& b) { upsert(b).normalized_path = "m.md"; }},
                   SyncError::integrity("remote file normalized path mismatch for n.md")});
  cases.push_back({"tree id", {.body = [](CommitBody& b) { b.tree_id = "tree_x"; }}, SyncError::integrity("commit tree id mismatch: expected tree_x, got ")});
  cases.push_back({"kind unspecified", {.header = [](client::PublishCommitInput& in) { in.commit_kind = SyncCommitKind::SYNC_COMMIT_KIND_UNSPECIFIED; }},
                   SyncError::invalid_argument("unsupported sync commit kind")});
  cases.push_back({"body hash", {.header = [](client::PublishCommitInput& in) { in.body_ciphertext_sha256[0] ^= 1; }},
                   SyncError::integrity("commit body ciphertext hash mismatch")});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = client->create_workspace("tavo-sync-v1");
    ASSERT_TRUE(ws);
    Author a(client, queue, ws->workspace_id, "dev-a");
    ASSERT_TRUE(a.publish({{"base.md", "base\n"}}));
    Vault v(ws->workspace_id, "dev-b");
    ASSERT_TRUE(v.pull(*pipeline));
    auto bad = a.publish({{"n.md", "new\n"}, {"base.md", std::nullopt}}, c.kind, c.spoil);
    if (!bad) {
      // The stand-in itself refuses a few spoiled headers; the point is that nothing lands.
      ASSERT_TRUE(c.name == "body hash" || c.name == "kind unspecified") << bad.error().message();
      continue;
    }
    auto r = v.pull(*pipeline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.want.kind()) << r.error().message();
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want.message()));
    EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"base.md", "base\n"}}));
  }
}

// The vault is read while the commit is fetched and checked; a failed scan still comes first and
// writes no row.
TEST_F(PullTest, AFailedScanComesBeforeASpoiledCommit) {
  ASSERT_TRUE(author->publish({{"base.md", "base\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  ASSERT_TRUE(author->publish({{"n.md", "new\n"}}, SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL,
                              {.body = [](CommitBody& b) { b.tree_id = "tree_x"; }}));
  v.write("a.md", "one\n");
  v.write("A.MD", "two\n");
  auto rows = [&] {
    std::vector<std::string> out;
    sqlite3_exec(
        v.db().handle(), "SELECT path || '|' || dirty || '|' || deleted FROM sync_files ORDER BY path",
        [](void* u, int, char** col, char**) {
          static_cast<std::vector<std::string>*>(u)->push_back(col[0]);
          return 0;
        },
        &out, nullptr);
    return out;
  };
  const auto before = rows();
  auto r = v.pull(*pipeline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::invalid_argument("duplicate normalized sync path: a.md"));
  EXPECT_EQ(rows(), before);
  // Without the clash the spoiled commit is what fails.
  fs::remove(v.root() / "A.MD");
  r = v.pull(*pipeline);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("commit tree id mismatch: expected tree_x"));
}

// Objects of the right size with one flipped byte, as the service hands them out.
TEST_F(PullTest, TamperedObjectsFromTheServiceAreRefused) {
  ASSERT_TRUE(author->publish({{"a.md", "a\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  ASSERT_TRUE(author->publish({{"a.md", "changed\n"}, {"b.md", "b\n"}}));
  for (const std::string& object : {author->last_body_id, author->last_pack_id}) {
    SCOPED_TRACE(object);
    auto got = queue->download_objects(workspace, "reader", {object});
    ASSERT_TRUE(got) << got.error().message();
    std::string bytes = (*got)[0].bytes;
    bytes[bytes.size() / 2] ^= 0x01;
    standin().clear_rules();
    standin().rule({{"path", "/__objects/" + workspace + "/" + object},
                    {"action", {{"status", 200}, {"bodyBase64", client::testing::base64(bytes)}}}});
    auto r = v.pull(*pipeline);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("hash mismatch"));
    EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"a.md", "a\n"}}));
  }
  standin().clear_rules();
  EXPECT_TRUE(v.pull(*pipeline));
  EXPECT_EQ(v.read("a.md"), "changed\n");
}

TEST_F(PullTest, RefusedRemotePathsLeaveTheVaultAlone) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {".tavo/x.md", "remote path is ignored by the vault: .tavo/x.md"},
      {".trash/x.md", "remote path is ignored by the vault: .trash/x.md"},
      {"a/.git/x.md", "remote path is ignored by the vault: a/.git/x.md"},
      {"linked/x.md", "Symlinks are not allowed in the vault"},
      {"notes.txt", "remote file is not markdown: notes.txt"},
      {"notes.markdown", "remote file is not markdown: notes.markdown"},
      {"README", "remote file is not markdown: README"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto ws = client->create_workspace("tavo-sync-v1");
    ASSERT_TRUE(ws);
    Author a(client, queue, ws->workspace_id, "dev-a");
    ASSERT_TRUE(a.publish({{"ok.md", "ok\n"}, {path, "x\n"}}));
    Vault v(ws->workspace_id, "dev-b");
    testing::TempDir outside;
    fs::create_directory_symlink(outside.path(), v.root() / "linked");
    auto r = v.pull(*pipeline);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(want));
    EXPECT_FALSE(v.read("ok.md"));
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
  // Traversal is refused by the path rules before it gets near the vault.
  EXPECT_FALSE(normalize_vault_relative_path("../x.md"));
  Vault v(workspace, "dev-b");
  auto in = v.input();
  EXPECT_FALSE(apply_remote_write(v.root(), "../x.md", "x", std::nullopt, nullptr));
}

// The decision tables on real files: one base commit, local changes, one remote commit.
TEST_F(PullTest, DecisionTablesOfRemoteUpsertAndDelete) {
  enum class Local { None, Delete, Edit };
  struct Case {
    std::string file;
    std::optional<std::string> base;    // content in the base commit
    Local local = Local::None;
    std::string local_text;             // an edit, or a file created locally without base
    std::optional<std::string> remote;  // none: a remote delete
    bool break_base = false;
    std::optional<std::string> after;   // the file afterwards
    std::optional<std::string> copy;    // the conflict copy's content
    bool row_has_base = false;
    bool dirty_after = false;
  } cases[] = {
      {"new.md", {}, Local::None, "", "R\n", false, "R\n", {}, false, false},
      {"clean.md", "a\nb\n", Local::None, "", "a\nB\n", false, "a\nB\n", {}, false, false},
      {"deleted.md", "a\n", Local::Delete, "", "x\n", false, {}, "x\n", true, true},
      {"created.md", {}, Local::Edit, "L\n", "R\n", false, "L\n", "R\n", false, true},
      {"equal.md", {}, Local::Edit, "same\n", "same\n", false, "same\n", {}, false, false},
      {"unusable.md", "a\nb\n", Local::Edit, "a\nL\n", "R\nb\n", true, "a\nL\n", "R\nb\n", true, true},
      {"merged.md", "a\nb\nc\n", Local::Edit, "a\nB\nc\n", "a\nb\nC\n", false, "a\nB\nC\n", {}, false, true},
      {"merged-equal.md", "a\nb\n", Local::Edit, "a\nB\n", "a\nB\n", false, "a\nB\n", {}, false, false},
      {"conflict.md", "a\nb\n", Local::Edit, "a\nx\n", "a\ny\n", false, "a\nx\n", "a\ny\n", true, true},
      {"del-clean.md", "a\n", Local::None, "", {}, false, {}, {}, false, false},
      {"del-deleted.md", "a\n", Local::Delete, "", {}, false, {}, {}, false, false},
      {"del-edited.md", "a\n", Local::Edit, "edited\n", {}, false, {}, "edited\n", false, false},
      {"del-missing.md", {}, Local::None, "", {}, false, {}, {}, false, false},
  };
  std::vector<Edit> base_edits, remote_edits;
  for (const auto& c : cases) {
    if (c.base) base_edits.push_back({"d/" + c.file, c.base});
    remote_edits.push_back({"d/" + c.file, c.remote});
  }
  auto base = author->publish(base_edits);
  ASSERT_TRUE(base) << base.error().message();
  Vault v(workspace, "dev-b");
  auto search = std::make_shared<vault::test::RecordingSearch>();
  v.search = search;
  v.ledger.emplace();
  ASSERT_TRUE(v.pull(*pipeline));
  for (const auto& c : cases) {
    if (c.local == Local::Delete) fs::remove(v.root() / "d" / c.file);
    if (c.local == Local::Edit) v.write("d/" + c.file, c.local_text);
    if (c.break_base)
      v.sql("UPDATE sync_tree_entries SET pack_entry_id = 'gone' WHERE file_id = '" +
            file_id_for_normalized_path("d/" + c.file) + "'");
  }
  search->clear();
  auto remote = author->publish(remote_edits);
  ASSERT_TRUE(remote) << remote.error().message();
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();

  std::map<std::string, SyncConflictRecord> rows;
  for (const auto& row : v.conflicts()) rows[row.path] = row;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = "d/" + c.file;
    EXPECT_EQ(v.read(path), c.after);
    const std::string stem = c.file.substr(0, c.file.size() - 3);
    const std::string copy_path = "d/" + stem + "." + kStamp + ".md";
    EXPECT_EQ(v.read(copy_path), c.copy);
    EXPECT_EQ(rows.contains(path), c.copy.has_value());
    if (c.copy && rows.contains(path)) {
      const auto& row = rows[path];
      EXPECT_EQ(row.conflict_path, copy_path);
      EXPECT_EQ(row.remote_commit_id, *remote);
      EXPECT_EQ(row.base_commit_id, c.row_has_base ? std::optional<std::string>(*base) : std::nullopt);
      EXPECT_EQ(row.conflict_id, conflict_id_for(path, copy_path, row.base_commit_id, *remote, 1'735'787'045'000));
      EXPECT_EQ(row.status, "open");
      // Every copy is announced and reported under its final name.
      auto calls = search->calls("written");
      EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& k) { return k.path == copy_path; }));
    }
    EXPECT_EQ(v.is_dirty(path), c.dirty_after);
  }
  for (const auto& call : search->calls()) EXPECT_EQ(call.source, "sync-remote-apply") << call.op << " " << call.path;
  auto removed = search->calls("removed");
  EXPECT_TRUE(std::any_of(removed.begin(), removed.end(), [](const auto& k) { return k.path == "d/del-missing.md"; }));
  // Ledger entries name final paths; a missing file's delete is not announced.
  bool merged_announced = false;
  for (const auto& e : v.ledger->entries()) {
    EXPECT_NE(e.path, "d/del-missing.md");
    EXPECT_EQ(e.path.find(".tmp"), std::string::npos);
    merged_announced |= e.path == "d/merged.md" && e.kind == MutationKind::Write;
  }
  EXPECT_TRUE(merged_announced);
  // No temp file is left beside the targets.
  for (const auto& [p, _] : v.files()) EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
}

TEST_F(PullTest, TwoCopiesOfOneFileInOneRunTakeTheNextName) {
  ASSERT_TRUE(author->publish({{"n.md", "a\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  v.write("n.md", "local\n");
  // A file appearing under the first free name is never replaced.
  v.write("n." + std::string(kStamp) + ".md", "someone else\n");
  ASSERT_TRUE(author->publish({{"n.md", "r1\n"}}));
  ASSERT_TRUE(author->publish({{"n.md", "r2\n"}}));
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.read("n.md"), "local\n");
  EXPECT_EQ(v.read("n." + std::string(kStamp) + ".md"), "someone else\n");
  EXPECT_EQ(v.read("n." + std::string(kStamp) + "-2.md"), "r1\n");
  EXPECT_EQ(v.read("n." + std::string(kStamp) + "-3.md"), "r2\n");
}

TEST_F(PullTest, LetterCaseOfTheRemotePathRenamesTheLocalFile) {
  ASSERT_TRUE(author->publish({{"Notes/Plan.md", "one\n"}}));
  Vault v(workspace, "dev-b");
  v.ledger.emplace();
  ASSERT_TRUE(v.pull(*pipeline));
  ASSERT_TRUE(author->publish({{"Notes/plan.md", "two\n"}}));
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"Notes/plan.md", "two\n"}}));
  bool renamed = false;
  for (const auto& e : v.ledger->entries())
    renamed |= e.kind == MutationKind::Rename && e.path == "Notes/plan.md" && e.other_path == "Notes/Plan.md";
  EXPECT_TRUE(renamed);
  // The next scan still works (one file per normalized path).
  EXPECT_TRUE(scan_vault(v.root()));
  // A folder of another letter case is created for the renamed file.
  ASSERT_TRUE(author->publish({{"notes/PLAN.md", "three\n"}}));
  auto again = v.pull(*pipeline);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"notes/PLAN.md", "three\n"}}));
  EXPECT_TRUE(scan_vault(v.root()));
}

TEST_F(PullTest, ReplayedOwnCommitRaisesTheNextDeviceSeq) {
  Author own(client, queue, workspace, "dev-b");
  own.seq = 6;
  ASSERT_TRUE(own.publish({{"mine.md", "mine\n"}}));  // its reply was lost: the row never heard of it
  Vault v(workspace, "dev-b");
  v.write("mine.md", "mine\n");
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.row()->next_device_seq, 8);
  // The equal local file is synced, with no copy.
  EXPECT_EQ(v.files().size(), 1u);
  EXPECT_TRUE(v.dirty().empty());
}

// The pull reads the vault row before the service has answered its listing and downloads, and
// another writer may record a publish meanwhile. The pull writes only its own part of the row:
// the local head and the device sequence number recorded meanwhile are not put back as read.
TEST_F(PullTest, APublishRecordedWhileThePullWaitsIsNotWrittenOver) {
  ASSERT_TRUE(author->publish({{"a.md", "a\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  ASSERT_TRUE(author->publish({{"b.md", "b\n"}}));
  standin().clear_log();
  standin().rule({{"method", "CreateObjectDownloadBatch"}, {"action", {{"hold", true}}}});
  auto pulling = std::async(std::launch::async, [&] { return v.pull(*pipeline); });
  for (int i = 0; i < 3000 && !client::testing::last_request("CreateObjectDownloadBatch").is_object(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(client::testing::last_request("CreateObjectDownloadBatch").is_object());
  {
    auto other = open_sync_db(v.db_path());
    ASSERT_TRUE(other);
    ASSERT_TRUE(update_vault_after_publish(*other, "vault-1", "commit_published_meanwhile", 9, 1));
  }
  standin().clear_rules();
  auto r = pulling.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.read("b.md"), "b\n");
  EXPECT_EQ(v.row()->next_device_seq, 9);
}

TEST_F(PullTest, AnEditMadeDuringThePullSurvives) {
  ASSERT_TRUE(author->publish({{"a.md", "a\nb\n"}, {"b.md", "keep\n"}, {"c.md", "c\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  ASSERT_TRUE(author->publish({{"a.md", "A\nb\n"}, {"b.md", "remote\n"}, {"c.md", std::nullopt}}));
  // The user edits each file just before the pull reaches it, after the pull's scan.
  v.before_change = [&](std::string_view path) {
    if (path == "a.md") v.write("a.md", "a\nB\n");
    if (path == "b.md") v.write("b.md", "user\n");
    if (path == "c.md") v.write("c.md", "user c\n");
  };
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.read("a.md"), "A\nB\n");  // merged
  EXPECT_EQ(v.read("b.md"), "user\n");
  EXPECT_EQ(v.read(std::string("b.") + kStamp + ".md"), "remote\n");
  EXPECT_FALSE(v.read("c.md"));
  EXPECT_EQ(v.read(std::string("c.") + kStamp + ".md"), "user c\n");
}

// Edits made during a pull survive the later commits of the same pull too.
TEST_F(PullTest, AnEditDuringThePullSurvivesLaterCommits) {
  ASSERT_TRUE(author->publish({{"a.md", "1\n2\n3\n"}, {"b.md", "b\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  ASSERT_TRUE(author->publish({{"a.md", "one\n2\n3\n"}}));
  ASSERT_TRUE(author->publish({{"a.md", "one\n2\nthree\n"}, {"b.md", "remote b\n"}}));
  bool edited = false;
  v.before_change = [&](std::string_view path) {
    if (path != "a.md" || edited) return;
    edited = true;
    v.write("a.md", "1\ntwo\n3\n");  // the user's line survives both merges
    v.write("b.md", "user b\n");       // changed while another file is being written
  };
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->applied_commit_ids.size(), 2u);
  EXPECT_EQ(v.read("a.md"), "one\ntwo\nthree\n");
  EXPECT_EQ(v.read("b.md"), "user b\n");
  EXPECT_EQ(v.read(std::string("b.") + kStamp + ".md"), "remote b\n");
  EXPECT_TRUE(v.is_dirty("a.md"));
  EXPECT_TRUE(v.is_dirty("b.md"));
}

// Files written in a batch by one commit are known as the pull's own to the later commits of the
// same pull: a change to one is written over it, a delete removes it, neither leaves a copy.
TEST_F(PullTest, FilesABatchWroteAreThePullsOwnInItsLaterCommits) {
  ASSERT_TRUE(author->publish({{"a.md", "one\n"}, {"b.md", "b\n"}, {"c.md", "c\n"}}));
  ASSERT_TRUE(author->publish({{"a.md", "two\n"}, {"b.md", std::nullopt}}));
  Vault v(workspace, "dev-b");
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->applied_commit_ids.size(), 2u);
  EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"a.md", "two\n"}, {"c.md", "c\n"}}));
  EXPECT_TRUE(v.conflicts().empty());
  EXPECT_TRUE(v.dirty().empty());
  EXPECT_EQ(v.row()->local_head_commit_id, author->head);
}

// A commit too large to open whole is applied as its packs arrive, a group at a time, whatever its
// size: the first
// file is written before the last packs are fetched, a local note among the new ones is weighed
// on its own, and a spoiled entry in a later pack is refused with nothing of the commit written.
// A commit that names a new file twice: the first is written in a batch, the second finds it in
// place and is weighed against it with the first as its base, so the second text wins cleanly.
TEST_F(PullTest, AFileNamedTwiceInACommitTakesItsSecondTextOverItsFirst) {
  const std::string norm = "d.md", fid = file_id_for_normalized_path(norm);
  Spoil twice;
  twice.entries = [](std::vector<PackEntryInput>& e) { e.push_back({"e1", "two\n"}); };
  twice.body = [&](CommitBody& b) {
    auto second = std::get<CommitBodyUpsert>(b.changes[0]);
    second.plaintext_hash = blake3_hex("two\n");
    second.content_ref.entry_id = "e1";
    b.changes.push_back(second);
    b.packs[0].entry_count = 2;
    WorkingTree t;
    t[fid] = {b.commit_id, fid, norm, second.plaintext_hash, second.content_ref.object_id, "e1", "markdown"};
    b.tree_id = remote_tree_identity(t).tree_id;
  };
  ASSERT_TRUE(author->publish({{"d.md", "one\n"}}, SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL, twice));
  Vault v(workspace, "dev-b");
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"d.md", "two\n"}}));
  EXPECT_TRUE(v.conflicts().empty());
  EXPECT_TRUE(v.dirty().empty());
  EXPECT_EQ(v.row()->local_head_commit_id, author->head);
}

// A commit of a few packs that is still too large to open whole fetches each pack once: the ones
// its listing named, downloaded beside its body, serve as it is applied.
TEST_F(PullTest, AStreamedCommitOfOneGroupFetchesEachPackOnce) {
  author->entries_per_pack = 5;
  const auto notes = numbered_notes("p", "note", 15);
  ASSERT_TRUE(author->publish(notes, SyncCommitKind::SYNC_COMMIT_KIND_CHECKPOINT));
  SyncPullPipeline streaming(client, queue, 256, 64);
  Vault v(workspace, "dev-b");
  standin().clear_log();
  auto r = streaming.pull_remote_changes(v.input());
  ASSERT_TRUE(r) << r.error().message();
  const auto gets = object_gets(standin().log());
  EXPECT_EQ(gets.size(), 4u);  // the body and three packs
  for (const auto& [path, n] : gets) EXPECT_EQ(n, 1u) << path;
  EXPECT_EQ(v.files(), files_of(notes));
  EXPECT_EQ(v.row()->local_head_commit_id, author->head);
}

TEST_F(PullTest, ALargeCommitIsAppliedAsItsPacksArrive) {
  author->entries_per_pack = 5;
  const auto notes = numbered_notes("p", "note", 40);
  ASSERT_TRUE(author->publish(notes, SyncCommitKind::SYNC_COMMIT_KIND_CHECKPOINT));
  // Its files declare more than a commit opened whole may (256 bytes here): applied as they arrive,
  // only the packs in flight count.
  SyncPullPipeline streaming(client, queue, 256, 64);
  Vault v(workspace, "dev-b");
  v.write("p/07.md", "note 7\n");  // already here, with the remote text
  standin().clear_log();
  size_t fetched_at_first_write = 0;
  PullRemoteChangesInput in = v.input();
  in.before_remote_write = [&](std::string_view) {
    if (fetched_at_first_write) return;
    for (const auto& [path, n] : object_gets(standin().log())) fetched_at_first_write += n;
  };
  auto r = streaming.pull_remote_changes(in);
  ASSERT_TRUE(r) << r.error().message();
  // The body and the packs being applied or fetched ahead: not yet all 8.
  EXPECT_GE(fetched_at_first_write, 2u);
  EXPECT_LE(fetched_at_first_write, 1u + 2 + kStreamedPacksAhead);
  const auto want = files_of(notes);
  EXPECT_EQ(v.files(), want);
  EXPECT_TRUE(v.dirty().empty());
  EXPECT_TRUE(v.conflicts().empty());
  EXPECT_EQ(v.row()->local_head_commit_id, author->head);

  author->entries_per_pack = 2;  // five packs: a group of four, then one
  Spoil late;
  late.entries = [](std::vector<PackEntryInput>& entries) { entries[8].bytes = "MORE 8\n"; };
  ASSERT_TRUE(author->publish(numbered_notes("q", "more", 10), SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL, late));
  const auto refused_from = v.row()->local_head_commit_id;
  auto refused = streaming.pull_remote_changes(v.input());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("remote file plaintext hash mismatch: q/08.md"));
  // The files of the groups before it were written to temporaries only: none took its name,
  // and none is left behind.
  EXPECT_EQ(v.files(), want);
  EXPECT_EQ(v.row()->local_head_commit_id, refused_from);
}

// A save that lands after the pull wrote the file, before the commit is recorded, stays dirty:
// the file counts as synced only while it holds the bytes the pull wrote.
TEST_F(PullTest, ASaveAfterThePullWroteTheFileStaysDirty) {
  ASSERT_TRUE(author->publish({{"a.md", "a\n"}, {"b.md", "b\n"}, {"c.md", "c\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  ASSERT_TRUE(author->publish({{"a.md", "remote a\n"}, {"b.md", "remote b\n"}, {"c.md", "remote c\n"}}));
  v.before_change = [&](std::string_view path) {
    if (path == "b.md") v.write("a.md", "remote a\nuser a\n");  // a.md was written a moment ago
  };
  PullRemoteChangesInput in = v.input();
  in.before_remote_change = v.before_change;
  in.before_commit_recorded = [&](std::string_view) { v.write("c.md", "remote c\nuser c\n"); };
  auto r = pipeline->pull_remote_changes(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.read("a.md"), "remote a\nuser a\n");
  EXPECT_EQ(v.read("c.md"), "remote c\nuser c\n");
  EXPECT_TRUE(v.is_dirty("a.md"));
  EXPECT_TRUE(v.is_dirty("c.md"));
  EXPECT_FALSE(v.is_dirty("b.md"));
  EXPECT_TRUE(v.conflicts().empty());
}

// The same for files new to the vault, written as a batch whose rows are written while the pull
// goes on: the files named first are old enough by the end of the renames for their stamps to be
// trusted. A save on one of them stays dirty whether it lands right after its rename (before the
// batch's folders are flushed, when the files' state is taken) or before the commit is recorded.
TEST_F(PullTest, ASaveAfterABatchWroteTheFileStaysDirty) {
  for (bool after_rename : {true, false}) {
    SCOPED_TRACE(after_rename ? "right after its rename" : "before the commit is recorded");
    auto ws = client->create_workspace("tavo-sync-v1");
    ASSERT_TRUE(ws);
    Author a(client, queue, ws->workspace_id, "dev-a");
    ASSERT_TRUE(a.publish({{"a.md", "a\n"}, {"b.md", "b\n"}, {"z.md", "z\n"}}, SyncCommitKind::SYNC_COMMIT_KIND_CHECKPOINT));
    Vault v(ws->workspace_id, "dev-b");
    PullRemoteChangesInput in = v.input();
    in.before_remote_write = [&](std::string_view path) {
      if (after_rename && path == "b.md") v.write("a.md", "a\nuser a\n");
      if (path == "z.md") std::this_thread::sleep_for(std::chrono::nanoseconds(kRacyMarginNs + 100'000'000));
    };
    if (!after_rename) in.before_commit_recorded = [&](std::string_view) { v.write("a.md", "a\nuser a\n"); };
    auto r = pipeline->pull_remote_changes(in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"a.md", "a\nuser a\n"}, {"b.md", "b\n"}, {"z.md", "z\n"}}));
    EXPECT_TRUE(v.is_dirty("a.md"));
    EXPECT_FALSE(v.is_dirty("b.md"));
    EXPECT_FALSE(v.is_dirty("z.md"));
    EXPECT_TRUE(v.conflicts().empty());
  }
}

// A save that lands after the decision and before the write stays in place, the remote text
// going to a copy: caught by the atomic exchange, or by the recheck where there is none. A save
// just before a remote deletion survives as a copy.
TEST_F(PullTest, ASaveBetweenTheDecisionAndTheWriteIsKept) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "recheck");
    auto ws = client->create_workspace("tavo-sync-v1");
    ASSERT_TRUE(ws);
    Author a(client, queue, ws->workspace_id, "dev-a");
    ASSERT_TRUE(a.publish({{"a.md", "a\n"}, {"b.md", "b\n"}, {"gone.md", "gone\n"}}));
    Vault v(ws->workspace_id, "dev-b");
    ASSERT_TRUE(v.pull(*pipeline));
    ASSERT_TRUE(a.publish(
        {{"a.md", "remote a\n"}, {"b.md", "remote b\n"}, {"new.md", "remote new\n"}, {"gone.md", std::nullopt}}));
    PullRemoteChangesInput in = v.input();
    in.exchange_unsupported_for_test = !exchange;
    in.before_remote_write = [&](std::string_view path) {
      if (path == "a.md") v.write("a.md", "user a\n");
      if (path == "new.md") v.write("new.md", "user new\n");
      if (path == "gone.md") v.write("gone.md", "user gone\n");
    };
    auto r = pipeline->pull_remote_changes(in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rechecked_writes, !exchange);
    EXPECT_EQ(v.files(), (std::map<std::string, std::string>{{"a.md", "user a\n"},
                                                             {std::string("a.") + kStamp + ".md", "remote a\n"},
                                                             {"b.md", "remote b\n"},
                                                             {std::string("gone.") + kStamp + ".md", "user gone\n"},
                                                             {"new.md", "user new\n"},
                                                             {std::string("new.") + kStamp + ".md", "remote new\n"}}));
    EXPECT_TRUE(v.is_dirty("a.md"));
    EXPECT_TRUE(v.is_dirty("new.md"));
    EXPECT_FALSE(v.is_dirty("b.md"));
    EXPECT_EQ(v.conflicts().size(), 3u);
    for (const auto& entry : fs::recursive_directory_iterator(v.root()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Commits carried out together check what each exchange displaced, on threads of their own or
// here: a save that landed just before its file's exchange is put back and kept beside a copy
// of the remote text, and every other file takes the remote text.
TEST_F(PullTest, ASaveBeforeAnExchangeOfSeveralCommitsIsKept) {
  for (bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "checked on threads" : "checked here");
    if (threads) set_kept_off({});
    else set_kept_off({KeptPiece::ExchangeChecks});
    auto ws = client->create_workspace("tavo-sync-v1");
    ASSERT_TRUE(ws);
    Author a(client, queue, ws->workspace_id, "dev-a");
    ASSERT_TRUE(a.publish(numbered_notes("n", "note", 6)));
    Vault v(ws->workspace_id, "dev-b");
    ASSERT_TRUE(v.pull(*pipeline));
    std::map<std::string, std::string> want;
    for (int i = 0; i < 6; ++i) {
      const std::string path = fmt::format("n/{:02}.md", i), text = fmt::format("remote {}\n", i);
      ASSERT_TRUE(a.publish({{path, text}}));
      want[path] = text;
    }
    PullRemoteChangesInput in = v.input();
    in.before_remote_write = [&](std::string_view path) {
      if (path == "n/03.md") v.write("n/03.md", "user 3\n");
    };
    auto r = pipeline->pull_remote_changes(in);
    set_kept_off({});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied_commit_ids.size(), 6u);
    want["n/03.md"] = "user 3\n";
    want[std::string("n/03.") + kStamp + ".md"] = "remote 3\n";
    EXPECT_EQ(v.files(), want);
    EXPECT_TRUE(v.is_dirty("n/03.md"));
    EXPECT_FALSE(v.is_dirty("n/02.md"));
    EXPECT_EQ(v.conflicts().size(), 1u);
    EXPECT_EQ(v.row()->local_head_commit_id, a.head);
  }
}

// A note whose texts cannot be merged line by line (not UTF-8) keeps the local text beside a
// copy of the remote one, and the rest of the pull goes on.
TEST_F(PullTest, ANoteThatCannotBeMergedBecomesAConflictCopy) {
  ASSERT_TRUE(author->publish({{"bin.md", "base \xff\n"}, {"ok.md", "ok\n"}}));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  const std::string base_commit = author->head;
  v.write("bin.md", "local \xfe\n");
  ASSERT_TRUE(author->publish({{"bin.md", "remote \xfd\n"}, {"ok.md", "ok remote\n"}}));
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.read("bin.md"), "local \xfe\n");
  EXPECT_EQ(v.read(std::string("bin.") + kStamp + ".md"), "remote \xfd\n");
  EXPECT_EQ(v.read("ok.md"), "ok remote\n");
  ASSERT_EQ(v.conflicts().size(), 1u);
  EXPECT_EQ(v.conflicts()[0].base_commit_id, base_commit);
  EXPECT_TRUE(v.is_dirty("bin.md"));
  EXPECT_EQ(v.row()->local_head_commit_id, author->head);
  // The next commit arrives as any other.
  ASSERT_TRUE(author->publish({{"ok.md", "ok again\n"}}));
  ASSERT_TRUE(v.pull(*pipeline));
  EXPECT_EQ(v.read("ok.md"), "ok again\n");
}

// Merges whose bases share one pack download that pack once, also when the pack came with a
// commit of the same pull.
TEST_F(PullTest, MergesOfNotesInOnePackDownloadItOnce) {
  constexpr int kNotes = 12;
  auto edits = [](const std::string& title, const std::string& body) {
    std::vector<Edit> out;
    for (int i = 0; i < kNotes; ++i)
      out.push_back({"n" + std::to_string(i) + ".md", title + "\nbody " + std::to_string(i) + body + "\n"});
    return out;
  };
  ASSERT_TRUE(author->publish(edits("title", "")));
  const std::string base_pack = "/__objects/" + workspace + "/" + author->last_pack_id;
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  for (int i = 0; i < kNotes; ++i) v.write("n" + std::to_string(i) + ".md", "title\nbody " + std::to_string(i) + "\nlocal\n");
  ASSERT_TRUE(author->publish(edits("title from a", "")));
  const std::string next_pack = "/__objects/" + workspace + "/" + author->last_pack_id;
  ASSERT_TRUE(author->publish(edits("title from a", " from a")));
  standin().clear_log();
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  int base_gets = 0, next_gets = 0;
  for (const auto& e : standin().log()) {
    if (e["method"] != "GET") continue;
    base_gets += e["path"].get<std::string>() == base_pack;
    next_gets += e["path"].get<std::string>() == next_pack;
  }
  EXPECT_EQ(base_gets, 1);
  EXPECT_EQ(next_gets, 1);
  for (int i = 0; i < kNotes; ++i)
    EXPECT_EQ(v.read("n" + std::to_string(i) + ".md"), "title from a\nbody " + std::to_string(i) + " from a\nlocal\n");
  EXPECT_TRUE(v.conflicts().empty());
}

// Download-batch calls in the stand-in's log.
size_t download_batches(const json& log) {
  size_t n = 0;
  for (const auto& e : log) n += e["path"].get<std::string>().ends_with("/CreateObjectDownloadBatch");
  return n;
}

// Catching up with many commits asks for their objects' addresses a couple of hundred at a time
// and downloads each object once, ahead of its commit; when the service refuses such a batch, the
// commits fetch their own objects.
TEST_F(PullTest, CatchingUpAsksForManyCommitsObjectsInFewBatches) {
  ASSERT_TRUE(author->publish(numbered_notes("n", "note", 5)));
  Vault v(workspace, "dev-b");
  ASSERT_TRUE(v.pull(*pipeline));
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      ASSERT_TRUE(author->publish({{fmt::format("n/{:02}.md", i % 5), fmt::format("edit {}\n", i)}}));
  };
  constexpr int kCommits = 250;
  publish(0, kCommits);
  standin().clear_log();
  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->applied_commit_ids.size(), size_t{kCommits});
  auto gets = object_gets(standin().log());
  EXPECT_EQ(gets.size(), 2u * kCommits);  // each commit's body and pack
  for (const auto& [path, n] : gets) EXPECT_EQ(n, 1u) << path;
  EXPECT_LE(download_batches(standin().log()), 4u);  // 500 objects, 200 at a time
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.read(fmt::format("n/{:02}.md", i)), fmt::format("edit {}\n", kCommits - 5 + i));
  EXPECT_EQ(v.row()->local_head_commit_id, author->head);

  publish(kCommits, kCommits + 10);
  standin().rule({{"method", "CreateObjectDownloadBatch"}, {"times", 1},
                  {"action", {{"connectError", {{"code", "unavailable"}, {"message", "busy"}}}}}});
  standin().clear_log();
  auto again = v.pull(*pipeline);
  standin().clear_rules();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->applied_commit_ids.size(), 10u);
  for (const auto& [path, n] : object_gets(standin().log())) EXPECT_EQ(n, 1u) << path;
  EXPECT_EQ(v.row()->local_head_commit_id, author->head);
  EXPECT_TRUE(v.dirty().empty());
}

// Commits applied in one run share one write time: the trees kept after the run are the heads'
// and those they are built on, however many commits it applied.
TEST_F(PullTest, TreesKeptAfterARunOfManyCommitsAreBounded) {
  struct Case {
    const char* name;
    int notes;
    size_t most_kept;
  };
  for (const Case& c : {Case{"small trees, each whole", 3, 1}, Case{"trees written as changes", 130, 33}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(author->publish(numbered_notes("n", "note", c.notes)));
    Vault v(workspace, "dev-b");
    ASSERT_TRUE(v.pull(*pipeline));
    constexpr int kCommits = 45;
    for (int i = 0; i < kCommits; ++i)
      ASSERT_TRUE(author->publish({{fmt::format("n/{:02}.md", i % c.notes), fmt::format("edit {}\n", i)}}));
    auto r = v.pull(*pipeline);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(prune_tree_cache(v.db(), "vault-1"));
    size_t kept = 0;
    sqlite3_exec(
        v.db().handle(),
        "SELECT (SELECT count(*) FROM sync_commit_trees) + (SELECT count(*) FROM sync_tree_changes)",
        [](void* out, int, char** cols, char**) {
          *static_cast<size_t*>(out) = std::stoul(cols[0]);
          return 0;
        },
        &kept, nullptr);
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, c.most_kept);
    EXPECT_EQ(list_tree_entries(v.db(), author->head)->size(), size_t(c.notes));
    // The next run builds on the kept tree.
    ASSERT_TRUE(author->publish({{"n/00.md", "last\n"}}));
    ASSERT_TRUE(v.pull(*pipeline));
    EXPECT_EQ(v.read("n/00.md"), "last\n");
  }
}

// The cached trees, by commit: the base of a tree of changes, "" for a whole one.
std::map<std::string, std::string> cached_trees(SyncDb& db) {
  std::map<std::string, std::string> out;
  sqlite3_exec(
      db.handle(),
      "SELECT commit_id, '' FROM sync_commit_trees UNION ALL SELECT commit_id, base_commit_id FROM sync_tree_changes",
      [](void* to, int, char** cols, char**) {
        (*static_cast<std::map<std::string, std::string>*>(to))[cols[0]] = cols[1];
        return 0;
      },
      &out, nullptr);
  return out;
}

// Commits carried out together record the tree of the last one only, against the tree before
// them (whole when that is small), and the next run builds on it.
TEST_F(PullTest, CommitsCarriedOutTogetherCacheTheTreeOfTheLastOne) {
  struct Case {
    const char* name;
    int notes, commits;
    bool changes;  // the last tree written as its changes against the one before the commits
  };
  for (const Case& c : {Case{"small trees, written whole", 3, 3, false}, Case{"a large tree", 130, 30, true},
                        Case{"more than a quarter of it changed, written whole", 130, 40, false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(author->publish(numbered_notes("n", "note", c.notes)));
    Vault v(workspace, "dev-b");
    ASSERT_TRUE(v.pull(*pipeline));
    const std::string start = author->head;
    ASSERT_EQ(cached_trees(v.db()), (std::map<std::string, std::string>{{start, ""}}));
    for (int i = 0; i < c.commits; ++i)  // each on a path of its own: one window
      ASSERT_TRUE(author->publish({{fmt::format("n/{:02}.md", i % c.notes), fmt::format("edit {}\n", i)}}));
    auto r = v.pull(*pipeline);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->applied_commit_ids.size(), size_t(c.commits));
    EXPECT_EQ(cached_trees(v.db()), (std::map<std::string, std::string>{{start, ""}, {author->head, c.changes ? start : ""}}));
    auto tree = list_tree_entries(v.db(), author->head);
    ASSERT_TRUE(tree);
    std::map<std::string, std::string> want, got;
    for (const auto& [id, e] : author->tree) want[e.normalized_path] = e.plaintext_hash.value_or("");
    for (const auto& e : *tree) got[e.normalized_path] = e.plaintext_hash.value_or("");
    EXPECT_EQ(got, want);
    ASSERT_TRUE(author->publish({{"n/00.md", "last\n"}, {"n/01.md", "last\n"}}));
    ASSERT_TRUE(v.pull(*pipeline));
    EXPECT_EQ(v.read("n/00.md"), "last\n");
    EXPECT_EQ(v.row()->local_head_commit_id, author->head);
  }
}

TEST(PackCache, KeepsPacksWithinItsBoundLeastRecentlyUsedFirst) {
  int loads = 0;
  auto pack_of = [&](size_t bytes) {
    return [&loads, bytes]() -> SyncResult<UnpackedPack> {
      ++loads;
      auto archive = std::make_shared<PackArchive>(bytes);
      std::fill_n(archive->data(), bytes, 'x');
      archive->set_size(bytes);
      UnpackedPack p;
      p.entries["e"].bytes = archive->view();
      p.archive = std::move(archive);
      return p;
    };
  };
  PackCache cache(300);  // two of the small packs (their bytes, entry id and hash)
  ASSERT_TRUE(cache.get("p1", "c", pack_of(60)));
  ASSERT_TRUE(cache.get("p2", "c", pack_of(60)));
  ASSERT_TRUE(cache.get("p1", "c", pack_of(60)));  // kept; now the most recent
  EXPECT_EQ(loads, 2);
  ASSERT_TRUE(cache.get("p3", "c", pack_of(60)));  // p2 leaves
  EXPECT_EQ(cache.size(), 2u);
  ASSERT_TRUE(cache.get("p1", "c", pack_of(60)));
  EXPECT_EQ(loads, 3);
  ASSERT_TRUE(cache.get("p2", "c", pack_of(60)));
  EXPECT_EQ(loads, 4);
  auto big = cache.get("big", "c", pack_of(500));  // answered, never kept
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->entries.at("e").bytes.size(), 500u);
  ASSERT_TRUE(cache.get("big", "c", pack_of(500)));
  EXPECT_EQ(loads, 6);
  EXPECT_LE(cache.bytes(), 300u);
  ASSERT_TRUE(cache.get("p2", "other commit", pack_of(60)));  // another sealing, another pack
  EXPECT_EQ(loads, 7);
  auto failed = cache.get("bad", "c", []() -> SyncResult<UnpackedPack> { return std::unexpected(SyncError::crypto("no")); });
  EXPECT_FALSE(failed);
}

// A failure at any stage of a pull loses nothing, and the next pull converges.
TEST_F(PullTest, FaultsOnThePullSideConverge) {
  struct Case {
    std::string name;
    std::function<void(Vault&)> arm;
    std::function<void(Vault&)> disarm;
  };
  Author* current = nullptr;
  std::string ws_id;
  // Every GET of one object fails: the transfer queue's attempts, and a fetch ahead of its commit.
  auto objects = [&](json action, const std::string& object) {
    standin().rule({{"path", "/__objects/" + ws_id + "/" + object}, {"action", action}});
  };
  std::vector<Case> cases = {
      {"listing", [](Vault&) { client::testing::script_error("ListCommits", "unavailable", "down"); }, nullptr},
      {"body get", [&](Vault&) { objects({{"close", "mid-body"}}, current->last_body_id); }, nullptr},
      {"pack get", [&](Vault&) { objects({{"status", 503}}, current->last_pack_id); }, nullptr},
      {"middle of an apply", [](Vault& v) { fs::create_directories(v.root() / "m2.md"); },
       [](Vault& v) { fs::remove(v.root() / "m2.md"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = client->create_workspace("tavo-sync-v1");
    ASSERT_TRUE(ws);
    Author a(client, queue, ws->workspace_id, "dev-a");
    current = &a;
    ws_id = ws->workspace_id;
    ASSERT_TRUE(a.publish({{"m1.md", "one\n"}, {"keep.md", "k\n"}}));
    Vault v(ws->workspace_id, "dev-b");
    ASSERT_TRUE(v.pull(*pipeline));
    v.write("keep.md", "local edit\n");
    ASSERT_TRUE(a.publish({{"m1.md", "one b\n"}, {"m2.md", "two\n"}, {"m3.md", "three\n"}}));
    standin().clear_rules();
    c.arm(v);
    v.ledger.emplace();
    auto failed = v.pull(*pipeline);
    EXPECT_FALSE(failed) << c.name;
    // A change that failed is not expected by the watcher.
    for (const auto& e : v.ledger->entries()) EXPECT_NE(e.path, "m2.md");
    v.ledger.reset();
    standin().clear_rules();
    if (c.disarm) c.disarm(v);
    auto r = v.pull(*pipeline);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(v.files(), (std::map<std::string, std::string>{
                             {"m1.md", "one b\n"}, {"m2.md", "two\n"}, {"m3.md", "three\n"}, {"keep.md", "local edit\n"}}));
    EXPECT_TRUE(v.conflicts().empty());
    EXPECT_EQ(v.row()->local_head_commit_id, a.head);
  }
}

}  // namespace
}  // namespace tavo::sync::pulltest

namespace tavo::sync::pulltest {
namespace {

using sync::testing::DriverVault;
using sync::testing::TwoVaultDriver;

// Waits out the watcher's pairing of moves, so that every event of the vault has arrived.
void settle_watchers() { std::this_thread::sleep_for(vault::watcher::kRenamePairingWindow + std::chrono::milliseconds(300)); }

bool same_trees(const DriverVault& x, const DriverVault& y) {
  return vault::test::sh("diff -r --exclude=.tavo '" + x.root().string() + "' '" + y.root().string() + "' >&2") == 0;
}

// Pulled files reach search once, from the pull; the watcher only notes them as the sync's own.
void expect_no_second_notice(const DriverVault& v) {
  for (const auto& c : v.search->calls("watcher")) ADD_FAILURE() << "watcher reported " << c.path << " again";
  for (const auto& c : v.search->calls("written")) EXPECT_EQ(c.source, "sync-remote-apply") << c.path;
}

TEST_F(PullTest, TwoVaultsConvergeThroughMergesAndAHeadConflict) {
  TwoVaultDriver d(client, workspace);
  d.a.dir.write("a.md", "one\ntwo\nthree\n");
  d.a.dir.write("b.md", "bumblebee\n");
  d.a.dir.write("notes/c.md", "sea\n");
  auto first = d.sync(d.a);
  ASSERT_TRUE(first && first->published) << message_of(first);

  d.b.search->clear();
  auto second = d.sync(d.b);
  ASSERT_TRUE(second) << message_of(second);
  EXPECT_FALSE(second->published);
  EXPECT_TRUE(same_trees(d.a, d.b));
  settle_watchers();
  expect_no_second_notice(d.b);
  EXPECT_EQ(d.b.search->calls("written").size(), 3u);
  EXPECT_TRUE(d.b.finds("bumblebee", "b.md"));

  // Edits of different lines on both sides merge; A's deletion reaches B.
  d.b.dir.write("a.md", "one\ntwo\nTHREE\n");
  d.a.dir.write("a.md", "ONE\ntwo\nthree\n");
  std::filesystem::remove(d.a.root() / "b.md");
  ASSERT_TRUE(d.sync(d.a));
  auto merged = d.sync(d.b);
  ASSERT_TRUE(merged && merged->published) << message_of(merged);
  d.a.search->clear();
  ASSERT_TRUE(d.sync(d.a));
  EXPECT_EQ(d.a.dir.read("a.md"), "ONE\ntwo\nTHREE\n");
  EXPECT_FALSE(d.b.dir.exists("b.md"));
  EXPECT_TRUE(same_trees(d.a, d.b));
  settle_watchers();
  expect_no_second_notice(d.a);

  // B's publish is held while A publishes: B gets a head conflict, pulls and merges.
  d.a.dir.write("notes/c.md", "sea from a\n");
  d.b.dir.write("d.md", "delta note from b\n");
  const std::string b_head = *(*get_vault(d.b.db, "vault-1"))->local_head_commit_id;
  standin().clear_log();
  int held = standin().rule({{"method", "PublishCommit"}, {"nth", 1}, {"action", {{"hold", true}}}});
  SyncResult<PushLocalChangesResult> rb = std::unexpected(SyncError::server("not run"));
  std::thread t([&] { rb = d.sync(d.b); });
  for (int i = 0; i < 500 && !client::testing::last_request("PublishCommit").is_object(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto ra = d.sync(d.a);
  standin().release(held);
  t.join();
  ASSERT_TRUE(ra && ra->published) << message_of(ra);
  ASSERT_TRUE(rb && rb->published) << message_of(rb);
  EXPECT_EQ(rb->commit_kind, CommitKind::Merge);
  json last = standin().dump()["state"]["sync"]["commits"][workspace].back();
  EXPECT_EQ(last["parentCommitIds"], json::array({*ra->commit_id, b_head}));
  ASSERT_TRUE(d.sync(d.a));
  EXPECT_TRUE(same_trees(d.a, d.b));
  EXPECT_EQ(d.a.dir.read("d.md"), "delta note from b\n");
  EXPECT_EQ(d.b.dir.read("notes/c.md"), "sea from a\n");
  EXPECT_TRUE(list_dirty_files(d.a.db)->empty());
  EXPECT_TRUE(list_dirty_files(d.b.db)->empty());
  // Pulled notes are found by search.
  EXPECT_TRUE(d.a.finds("delta", "d.md"));
}

// A run whose pull applies commits publishes what its scan found beside them; a note saved on
// another path while the pull writes is published by a later run, never lost.
TEST_F(PullTest, ARunThatPullsPublishesItsOwnChangesAndALaterRunWhatWasSavedDuringThePull) {
  TwoVaultDriver d(client, workspace);
  d.a.dir.write("x.md", "x\n");
  d.a.dir.write("y.md", "y\n");
  ASSERT_TRUE(d.sync(d.a));
  ASSERT_TRUE(d.sync(d.b));

  d.b.dir.write("x.md", "x from b\n");
  d.a.dir.write("y.md", "y from a\n");
  ASSERT_TRUE(d.sync(d.a));
  auto both = d.sync(d.b);
  ASSERT_TRUE(both && both->published) << message_of(both);
  EXPECT_EQ(d.b.dir.read("y.md"), "y from a\n");

  ASSERT_TRUE(d.sync(d.a));
  EXPECT_EQ(d.a.dir.read("x.md"), "x from b\n");
  d.a.dir.write("y.md", "y again from a\n");
  ASSERT_TRUE(d.sync(d.a));
  d.before_remote_write = [&](std::string_view path) {
    if (path == "y.md") d.b.dir.write("x.md", "x saved during the pull\n");
  };
  auto during = d.sync(d.b);
  d.before_remote_write = {};
  ASSERT_TRUE(during) << message_of(during);
  EXPECT_EQ(d.b.dir.read("y.md"), "y again from a\n");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(d.sync(d.b));
    ASSERT_TRUE(d.sync(d.a));
  }
  EXPECT_EQ(d.a.dir.read("x.md"), "x saved during the pull\n");
  EXPECT_TRUE(same_trees(d.a, d.b));
  EXPECT_TRUE(list_dirty_files(d.a.db)->empty());
  EXPECT_TRUE(list_dirty_files(d.b.db)->empty());
}

// A user saving notes throughout a pull of a few hundred files: after runs on both devices
// until nothing moves, every save is on both devices and the two vaults are equal.
TEST_F(PullTest, SavesDuringAPullReachBothDevices) {
  constexpr int kNotes = 200;
  TwoVaultDriver d(client, workspace);
  auto note = [](int i) { return "n" + std::to_string(i % 8) + "/" + std::to_string(i) + ".md"; };
  for (int i = 0; i < kNotes; ++i) d.a.dir.write(note(i), "title " + std::to_string(i) + "\nbody\n");
  ASSERT_TRUE(d.sync(d.a));
  ASSERT_TRUE(d.sync(d.b));
  for (int i = 0; i < kNotes; ++i) d.a.dir.write(note(i), "title " + std::to_string(i) + " from a\nbody\n");
  ASSERT_TRUE(d.sync(d.a));

  std::atomic<bool> stop = false;
  std::vector<std::string> saves;
  std::thread writer([&] {
    std::mt19937 rng(7);
    for (int n = 0; !stop && n < 3000; ++n) {
      const std::string path = (d.b.root() / note(static_cast<int>(rng() % kNotes))).string();
      auto text = read_file(path);
      if (!text) continue;
      std::string line = "save " + std::to_string(n) + " end\n";
      if (vault::write_file(path, *text + line)) saves.push_back(line);
    }
  });
  auto during = d.sync(d.b);
  stop = true;
  writer.join();
  // The run lands, its push included: a note saved after the scan is published as read.
  ASSERT_TRUE(during) << message_of(during);
  ASSERT_FALSE(saves.empty());
  bool quiet = false;
  for (int round = 0; round < 6 && !quiet; ++round) {
    auto ra = d.sync(d.a);
    auto rb = d.sync(d.b);
    ASSERT_TRUE(ra && rb) << message_of(ra) << " " << message_of(rb);
    quiet = !ra->published && !rb->published;
  }
  EXPECT_TRUE(quiet);
  EXPECT_TRUE(same_trees(d.a, d.b));
  auto all_text = [](const DriverVault& v) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(v.root()))
      if (e.is_regular_file() && e.path().string().find("/.tavo") == std::string::npos) out += *read_file(e.path());
    return out;
  };
  const std::string in_a = all_text(d.a), in_b = all_text(d.b);
  int lost_a = 0, lost_b = 0;
  for (const auto& line : saves) {
    lost_a += in_a.find(line) == std::string::npos;
    lost_b += in_b.find(line) == std::string::npos;
  }
  EXPECT_EQ(lost_a, 0) << "of " << saves.size() << " saves";
  EXPECT_EQ(lost_b, 0) << "of " << saves.size() << " saves";
}

}  // namespace
}  // namespace tavo::sync::pulltest

namespace tavo::sync::pulltest {
namespace {

// Waits (a while at most) until `query`, asked of the database at `path` through a connection of
// its own as another process would, answers 1.
void wait_for_database(const char* path, const char* query) {
  sqlite3* look = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path, &look, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(look, 5000);
  const auto until = std::chrono::steady_clock::now() + tavo_test::scaled(std::chrono::seconds(10));
  for (bool seen = false; !seen && std::chrono::steady_clock::now() < until;) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(look, query, -1, &s, nullptr);
    seen = s && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 1;
    sqlite3_finalize(s);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sqlite3_close(look);
}

// The pull of the crash test, in a child process that the test kills (skipped otherwise).
TEST(PullCrashChild, Pull) {
  const char* origin = std::getenv("TAVO_CRASH_ORIGIN");
  if (!origin) GTEST_SKIP() << "runs only as the crash test's child";
  ::setenv("TAVO_API_URL_OVERRIDE", origin, 1);
  auto c = std::make_shared<client::ConnectSyncClient>(std::string("Bearer tok-1"));
  auto q = ObjectTransferQueue::create(c, std::make_shared<PresignedObjectTransferHttp>(), {});
  ASSERT_TRUE(q);
  SyncPullPipeline p(c, std::make_shared<ObjectTransferQueue>(std::move(*q)));
  auto db = open_sync_db(std::getenv("TAVO_CRASH_DB"));
  ASSERT_TRUE(db);
  PullRemoteChangesInput in{.db = *db, .vault_id = "vault-1", .root = std::getenv("TAVO_CRASH_ROOT"),
                            .workspace_id = std::getenv("TAVO_CRASH_WS"), .device_id = "dev-b",
                            .workspace_key = test_key(), .ledger = std::nullopt, .search = nullptr,
                            .now_ms = 1'735'787'045'000, .before_remote_change = {}};
  // Where the child kills itself: at the n-th file taking its name ("write:n"), there once the
  // commit's tree is in the cache ("tree-write:n"), or once a commit's files are written and
  // before it is recorded ("record"), there once the rows of its batch are written ahead
  // ("rows-record": the last of the 120 files takes its name late, so the others' stamps are
  // trusted); "none" runs to the end.
  const std::string at = std::getenv("TAVO_CRASH_AT") ? std::getenv("TAVO_CRASH_AT") : "";
  const char* db_path = std::getenv("TAVO_CRASH_DB");
  int writes = 0;
  if (at.starts_with("write:") || at.starts_with("tree-write:"))
    in.before_remote_write = [&, n = std::stoi(at.substr(at.find(':') + 1))](std::string_view) {
      if (++writes != n) return;
      if (at.starts_with("tree-"))
        wait_for_database(db_path,
                          "SELECT EXISTS (SELECT 1 FROM sync_commit_trees UNION ALL SELECT 1 FROM sync_tree_changes)");
      ::raise(SIGKILL);
    };
  if (at == "rows-record")
    in.before_remote_write = [&](std::string_view) {
      if (++writes == 120) std::this_thread::sleep_for(std::chrono::nanoseconds(kRacyMarginNs + 100'000'000));
    };
  if (at == "record" || at == "rows-record")
    in.before_commit_recorded = [&](std::string_view) {
      if (at == "rows-record") wait_for_database(db_path, "SELECT count(*) >= 100 FROM sync_files");
      ::raise(SIGKILL);
    };
  if (at == "none") {
    // As a run in a new process does: held copies of known bytes go first, the others once the
    // pull has written their notes again.
    auto head = [&]() -> std::optional<std::string> {
      auto row = get_vault(*db, "vault-1");
      return row && *row ? (*row)->local_head_commit_id : std::nullopt;
    };
    auto left = settle_held_copies(in, find_held_copies(in.root), head(), false, nullptr);
    ASSERT_TRUE(left) << message_of(left);
    auto r = p.pull_remote_changes(in);
    EXPECT_TRUE(r) << message_of(r);
    auto rest = settle_held_copies(in, std::move(*left), head(), true, nullptr);
    EXPECT_TRUE(rest) << message_of(rest);
    return;
  }
  auto r = p.pull_remote_changes(in);
  ADD_FAILURE() << "the pull was not stopped: " << message_of(r);
}

// Runs the crash test's child pull on `v`; answers its wait status.
int run_pull_child(Vault& v, const std::string& workspace, const std::string& at) {
  const std::string root = v.root().string(), db = (v.root().parent_path() / "sync.sqlite").string();
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TAVO_CRASH_ORIGIN", standin().origin().c_str(), 1);
    ::setenv("TAVO_CRASH_ROOT", root.c_str(), 1);
    ::setenv("TAVO_CRASH_DB", db.c_str(), 1);
    ::setenv("TAVO_CRASH_WS", workspace.c_str(), 1);
    ::setenv("TAVO_CRASH_AT", at.c_str(), 1);
    ::execl("/proc/self/exe", "pull-child", "--gtest_filter=PullCrashChild.Pull", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return status;
}

// The run after a killed one (a new process, as after a crash): it ends well, the vault holds
// `want`, with no temporary left, no conflict and no dirty row, at the author's head.
void expect_next_run_converges(Vault& v, const std::string& workspace, const std::map<std::string, std::string>& want,
                               const std::string& head) {
  const int again = run_pull_child(v, workspace, "none");
  ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << "status " << again;
  EXPECT_EQ(v.files(), want);
  for (const auto& entry : fs::recursive_directory_iterator(v.root()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  EXPECT_TRUE(v.conflicts().empty());
  EXPECT_EQ(v.row()->local_head_commit_id, head);
  EXPECT_TRUE(v.dirty().empty());
}

// A pull killed while it writes a checkpoint's new files in batches (its tree cached or not), or
// after they are written and before the commit is recorded: no note is ever cut (each is absent
// or whole), no commit is recorded as applied and no clean row names a file that is not on disk
// as its row has it, and the next run (a new process, as after a crash) converges with no
// temporary left and no conflict.
TEST_F(PullTest, APullKilledWhileWritingABatchLeavesNoCutNoteAndConverges) {
  std::vector<Edit> notes;
  for (int i = 0; i < 120; ++i)
    notes.push_back({fmt::format("d{}/n{}.md", i % 3, i), std::string(3000 + 37 * i, static_cast<char>('a' + i % 26)) + "\n"});
  ASSERT_TRUE(author->publish(notes, SyncCommitKind::SYNC_COMMIT_KIND_CHECKPOINT));
  ASSERT_TRUE(author->publish({{"d0/n0.md", "second\n"}, {"late.md", "late\n"}}));
  std::map<std::string, std::string> want;
  for (const auto& e : notes) want[e.path] = *e.content;
  want["d0/n0.md"] = "second\n";
  want["late.md"] = "late\n";

  for (const std::string at : {"write:61", "tree-write:61", "record", "rows-record"}) {
    SCOPED_TRACE(at);
    Vault v(workspace, "dev-b");
    const int killed = run_pull_child(v, workspace, at);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "status " << killed;
    size_t whole = 0;
    for (const auto& [path, text] : v.files()) {
      if (!path.ends_with(".md")) continue;  // a temporary of the killed write
      EXPECT_EQ(text, want.contains(path) && path != "d0/n0.md" ? want[path] : std::string(3000, 'a') + "\n")
          << "cut or stray note " << path;
      ++whole;
    }
    if (at.ends_with("record")) {
      EXPECT_EQ(whole, notes.size());
    }
    EXPECT_FALSE(v.row() && v.row()->local_head_commit_id && !v.row()->local_head_commit_id->empty());
    {
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(v.db().handle(),
                                   "SELECT (SELECT count(*) FROM sync_commits WHERE status = 'applied'), "
                                   "(SELECT count(*) FROM sync_commit_trees) + (SELECT count(*) FROM sync_tree_changes), "
                                   "(SELECT count(*) FROM sync_files WHERE dirty = 1)",
                                   -1, &s, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(s, 0), 0) << "a commit recorded as applied";
      if (at == "tree-write:61") {
        EXPECT_EQ(sqlite3_column_int(s, 1), 1) << "the tree was not cached before the kill";
      }
      if (at == "rows-record") {
        EXPECT_GE(sqlite3_column_int(s, 2), 100) << "the rows were not written before the kill";
      }
      sqlite3_finalize(s);
      ASSERT_EQ(sqlite3_prepare_v2(v.db().handle(),
                                   "SELECT path, plaintext_hash FROM sync_files WHERE dirty = 0 AND deleted = 0", -1,
                                   &s, nullptr),
                SQLITE_OK);
      while (sqlite3_step(s) == SQLITE_ROW) {
        const std::string path = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        const auto* hash = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        const auto text = v.read(path);
        EXPECT_TRUE(text && hash && blake3_hex(*text) == hash) << "clean row of " << path;
      }
      sqlite3_finalize(s);
    }

    expect_next_run_converges(v, workspace, want, author->head);
  }
}

// A pull killed while it carries out a run of commits together (each changing one note and
// adding one), between two files taking their places or once all have and before any is
// recorded: every note is as it was or whole with a commit's text, nothing past the local head
// is recorded, and the next run (a new process) converges with no conflict and no temporary.
TEST_F(PullTest, APullKilledWhileCarryingOutSeveralCommitsConverges) {
  std::vector<Edit> notes;
  for (int i = 0; i < 150; ++i) notes.push_back({fmt::format("d{}/n{}.md", i % 3, i), fmt::format("note {}\n", i)});
  ASSERT_TRUE(author->publish(notes));
  std::map<std::string, std::string> before;
  for (const auto& e : notes) before[e.path] = *e.content;
  std::map<std::string, std::set<std::string>> allowed;  // what a killed run may leave at each path
  for (const auto& [path, text] : before) allowed[path] = {text};

  for (const std::string at : {"write:9", "record"}) {
    SCOPED_TRACE(at);
    Vault v(workspace, "dev-b");
    ASSERT_TRUE(v.pull(*pipeline));
    const auto base_head = v.row()->local_head_commit_id;
    std::map<std::string, std::string> want = v.files();
    auto may_leave = allowed;
    for (int k = 0; k < 12; ++k) {
      const std::string changed = fmt::format("d{}/n{}.md", k % 3, 10 * k);
      const std::string added = fmt::format("new/{}-{}.md", at.substr(0, 5), k);
      const std::string text = fmt::format("note {} changed by {}\n", 10 * k, at);
      ASSERT_TRUE(author->publish({{changed, text}, {added, "added " + added + "\n"}}));
      want[changed] = text;
      want[added] = "added " + added + "\n";
      may_leave[changed].insert(text);
      may_leave[added].insert("added " + added + "\n");
    }
    const int killed = run_pull_child(v, workspace, at);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "status " << killed;
    size_t moved = 0;
    for (const auto& [path, text] : v.files()) {
      if (!path.ends_with(".md")) continue;  // a temporary of the killed run
      ASSERT_TRUE(may_leave.contains(path)) << "stray note " << path;
      EXPECT_TRUE(may_leave[path].contains(text)) << "cut note " << path;
      moved += before.contains(path) ? text != before[path] : 1;
    }
    EXPECT_EQ(moved, at == "record" ? 24u : 8u) << "files in place at the kill";
    EXPECT_EQ(v.row()->local_head_commit_id, base_head) << "a commit of the run recorded";

    expect_next_run_converges(v, workspace, want, author->head);
    for (const auto& [path, text] : want) allowed[path] = {text};
    before = want;
  }
}

TEST_F(PullTest, AKilledPullConvergesOnTheNextRun) {
  std::vector<Edit> first, second;
  for (int i = 0; i < 20; ++i) first.push_back({"n/" + std::to_string(i) + ".md", std::string(4000 + i, 'a' + i % 26) + "\n"});
  for (int i = 0; i < 20; i += 2) second.push_back({"n/" + std::to_string(i) + ".md", "second " + std::to_string(i) + "\n"});
  ASSERT_TRUE(author->publish(first));
  ASSERT_TRUE(author->publish(second));
  ASSERT_TRUE(author->publish({{"n/1.md", std::nullopt}, {"last.md", "last\n"}}));
  const std::string stalled = "/__objects/" + workspace + "/" + author->last_body_id;
  int held = standin().rule({{"path", stalled}, {"action", {{"hold", true}}}});
  standin().clear_log();

  Vault v(workspace, "dev-b");
  const std::string root = v.root().string(), db = (v.root().parent_path() / "sync.sqlite").string();
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TAVO_CRASH_ORIGIN", standin().origin().c_str(), 1);
    ::setenv("TAVO_CRASH_ROOT", root.c_str(), 1);
    ::setenv("TAVO_CRASH_DB", db.c_str(), 1);
    ::setenv("TAVO_CRASH_WS", workspace.c_str(), 1);
    ::execl("/proc/self/exe", "pull-child", "--gtest_filter=PullCrashChild.Pull", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  bool reached = false;
  for (int i = 0; i < 1000 && !reached; ++i) {
    for (const auto& e : standin().log()) reached |= e["method"] == "GET" && e["path"].get<std::string>() == stalled;
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The body is fetched ahead of its commit: the kill comes once the two before it are recorded
  // and the third waits for its body.
  wait_for_database(db.c_str(), "SELECT count(*) >= 2 FROM sync_commits");
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  standin().release(held);
  standin().clear_rules();
  ASSERT_TRUE(reached) << "the child never reached the stalled download";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(v.read("n/0.md"));  // the first commits were applied before the kill

  auto r = v.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  std::map<std::string, std::string> want;
  for (const auto& [id, e] : author->tree) want[e.normalized_path] = "";
  for (const auto& e : first) want[e.path] = *e.content;
  for (const auto& e : second) want[e.path] = *e.content;
  want.erase("n/1.md");
  want["last.md"] = "last\n";
  EXPECT_EQ(v.files(), want);
  for (const auto& entry : fs::recursive_directory_iterator(v.root()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  EXPECT_TRUE(v.conflicts().empty());
  EXPECT_EQ(v.row()->local_head_commit_id, author->head);
}

// Commits taken together are carried out while a later commit's body is still on its way: what
// was taken is on disk and recorded before the transfer ends, and the run still ends where the
// author is.
TEST_F(PullTest, CommitsTakenSoFarAreCarriedOutWhileTheNextBodyIsFetched) {
  const auto first = numbered_notes("n", "note", 150);
  ASSERT_TRUE(author->publish(first));
  // New paths only, so that nothing but the held body ends the window.
  ASSERT_TRUE(author->publish({{"m/added.md", "added\n"}, {"m/other.md", "other\n"}}));
  ASSERT_TRUE(author->publish({{"last.md", "last\n"}}));
  const std::string stalled = "/__objects/" + workspace + "/" + author->last_body_id;
  const int held = standin().rule({{"path", stalled}, {"action", {{"hold", true}}}});

  Vault v(workspace, "dev-b");
  const std::string db = v.db_path().string();
  std::optional<SyncResult<PullRemoteChangesResult>> r;
  std::thread run([&] { r = v.pull(*pipeline); });
  wait_for_database(db.c_str(), "SELECT count(*) >= 1 FROM sync_commits");
  sqlite3* look = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &look, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(look, 5000);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(look, "SELECT count(*) FROM sync_commits", -1, &s, nullptr);
  const int recorded = s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(look);
  const bool first_in_place = v.read("n/149.md") == "note 149\n";
  standin().release(held);
  run.join();
  standin().clear_rules();
  EXPECT_GE(recorded, 1) << "nothing recorded while the last body was held";
  EXPECT_TRUE(first_in_place) << "the first commit's notes were not written while the last body was held";

  ASSERT_TRUE(r && *r) << (r ? r->error().message() : "no result");
  EXPECT_EQ((*r)->applied_commit_ids.size(), 3u);
  auto want = files_of(first);
  want["m/added.md"] = "added\n";
  want["m/other.md"] = "other\n";
  want["last.md"] = "last\n";
  EXPECT_EQ(v.files(), want);
  EXPECT_EQ(v.row()->local_head_commit_id, author->head);
}

}  // namespace
}  // namespace tavo::sync::pulltest
