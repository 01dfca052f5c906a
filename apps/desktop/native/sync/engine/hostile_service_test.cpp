// A device pulling from a service that lies: the stand-in made hostile (replayed commits,
// endless listings, addresses and headers of its choosing) and commits crafted by a holder of
// the workspace key. Each refusal is clear, answers in time and changes nothing; the next pull
// from the honest service converges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "sync/engine/pull_fixture.hpp"
#include "test_time.hpp"

namespace tavo::sync::pulltest {
namespace {

using ::testing::HasSubstr;
using client::testing::StandinEnvironment;
using nlohmann::json;

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new StandinEnvironment());

// What a pull may open per commit in these tests.
constexpr uint64_t kTestCommitBound = 4u << 20;

// Every row of the tables a pull writes, as text.
std::string db_snapshot(SyncDb& db) {
  std::string out;
  for (const char* table : {"sync_vaults", "sync_files", "sync_commits", "sync_commit_trees", "sync_tree_entries",
                            "sync_conflicts"}) {
    out += std::string("# ") + table + "\n";
    const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1, 2";
    sqlite3_exec(
        db.handle(), sql.c_str(),
        [](void* to, int n, char** values, char**) {
          auto& s = *static_cast<std::string*>(to);
          for (int i = 0; i < n; ++i) (s += values[i] ? values[i] : "NULL") += '|';
          s += '\n';
          return 0;
        },
        &out, nullptr);
  }
  return out;
}

// Every entry below the vault root (folders too) with the bytes of each file.
std::map<std::string, std::string> vault_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The pull, which must answer within the time-out; a pull that never answers ends the test binary.
SyncResult<PullRemoteChangesResult> pull_in_time(Vault& vault, const SyncPullPipeline& pipeline) {
  auto future = std::async(std::launch::async, [&] { return vault.pull(pipeline); });
  if (future.wait_for(tavo_test::scaled(std::chrono::seconds(90))) != std::future_status::ready) {
    ADD_FAILURE() << "the pull did not answer within 90 s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return future.get();
}

// The cursor of the first ListCommits request logged, -1 when none was.
int64_t first_listing_cursor() {
  for (const auto& e : standin().log()) {
    if (!e["path"].get<std::string>().ends_with("/ListCommits")) continue;
    const json body = json::parse(e["body"].get<std::string>(), nullptr, false);
    const json after = body.is_object() ? body.value("afterServerSeq", json("0")) : json("0");
    return after.is_string() ? std::stoll(after.get<std::string>()) : after.get<int64_t>();
  }
  return -1;
}

class HostileServiceTest : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    bounded = std::make_shared<SyncPullPipeline>(client, queue, kTestCommitBound);
  }
  void TearDown() override {
    standin().control({{"op", "sync.listing"}, {"mode", nullptr}});
    standin().control({{"op", "sync.downloadTarget"}, {"url", nullptr}});
  }
  std::shared_ptr<SyncPullPipeline> bounded;
};

// What a lie is told with: the author, the pulling vault, the workspace and its first commit.
struct Scene {
  Author& author;
  Vault& vault;
  std::string workspace, first;
};

struct Hostile {
  std::string name;
  std::function<void(Scene&)> act;  // makes the service lie
  std::string error;                // a part of the refusal's message
};

TEST_F(HostileServiceTest, EachLieIsRefusedInTimeChangesNothingAndTheHonestServiceConverges) {
  const std::string origin = standin().origin();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  auto crafted = [](std::vector<Edit> edits, Spoil spoil = {}) {
    return [edits, spoil](Scene& s) {
      auto r = s.author.publish(edits, SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL, spoil);
      ASSERT_TRUE(r) << r.error().message();
    };
  };
  // A body's "workspaceId" and a "commitId" of "first" name this scene's workspace and commit;
  // with `fetch`, an honest commit is published first, so that the pull has objects to fetch.
  auto control = [](json body, bool fetch = false) {
    return [body, fetch](Scene& s) {
      if (fetch) {
        ASSERT_TRUE(s.author.publish({{"fetched.md", "fetched\n"}}));
      }
      json b = body;
      if (b.contains("workspaceId")) b["workspaceId"] = s.workspace;
      if (b.value("commitId", "") == "first") b["commitId"] = s.first;
      standin().control(b);
    };
  };
  const std::string long_name = std::string(300, 'n') + ".md";
  const std::vector<Hostile> cases = {
      // Control bytes in remote names (a NUL would cut the path at every system call).
      {"nul beside a file", crafted({{std::string("image.png\0.md", 13), "x"}}),
       "remote path contains a control character: 'image.png\\x00.md'"},
      {"nul naming a script", crafted({{std::string("evil.sh\0.md", 11), "#!/bin/sh\n"}}),
       "remote path contains a control character: 'evil.sh\\x00.md'"},
      {"newline", crafted({{"two\nlines.md", "x"}}), "remote path contains a control character: 'two\\x0Alines.md'"},
      {"escape", crafted({{"\x1b[31mred.md", "x"}}), "remote path contains a control character: '\\x1B[31mred.md'"},
      {"del", crafted({{"del\x7f.md", "x"}}), "remote path contains a control character: 'del\\x7F.md'"},
      {"2 MiB name", crafted({{std::string(2 << 20, 'a') + "\n.md", "x"}}), "(2097156 bytes)"},
      // Rollbacks: old history listed again after the head.
      {"checkpoint listed again", control({{"op", "sync.replayCommit"}, {"workspaceId", ""}, {"commitId", "first"}}),
       "is already applied on this device"},
      {"checkpoint listed twice after the head",
       [control](Scene& s) {
         for (int i = 0; i < 2; ++i)
           control({{"op", "sync.replayCommit"}, {"workspaceId", ""}, {"commitId", "first"}})(s);
       },
       "remote history lists commit"},
      {"applied commit moved after the head",
       control({{"op", "sync.replayCommit"}, {"workspaceId", ""}, {"commitId", "first"}, {"move", true}}),
       "is already applied on this device"},
      {"commit forking from an old head",
       [](Scene& s) {
         const std::string head = s.author.head;
         s.author.head = s.first;
         Spoil spoil;
         spoil.header = [head](client::PublishCommitInput& in) { in.expected_head_commit_id = head; };
         auto r = s.author.publish({{"plan.md", "version 1\n"}}, SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL, spoil);
         ASSERT_TRUE(r) << r.error().message();
       },
       "does not follow"},
      // Listings that never end (of a workspace with a new commit: an unchanged head lists nothing).
      {"empty pages claiming more", control({{"op", "sync.listing"}, {"mode", "emptyHasMore"}}, true),
       "ListCommits returned an empty page that claims more"},
      {"endless made-up headers", control({{"op", "sync.listing"}, {"mode", "madeUp"}}, true),
       "ListCommits listed more than"},
      // A commit that names more than one commit may open.
      {"declared sizes past the bound", crafted({{"big.md", std::string(kTestCommitBound + 1, 'b')}}),
       "declares more than 4194304 bytes of files"},
      {"packs opening past the bound", crafted({{"small.md", "s"}}, [] {
         Spoil s;
         s.extra_packs = {1536u << 10, 1536u << 10, 1536u << 10};
         return s;
       }()),
       "opens more than 4194304 bytes of packs"},
      // Commits that cannot be carried out on this vault: checked before the first write.
      {"file and folder at one path", crafted({{"ok.md", "a"}, {"ok.md/x.md", "b"}}),
       "needs a folder where a file is: 'ok.md' (for 'ok.md/x.md')"},
      {"name past the file system's limit", crafted({{"early.md", "e"}, {long_name, "x"}}), "name longer than"},
      {"one file under two letter cases", crafted({{"Note.md", "one note\n"}}, [] {
         Spoil s;
         s.body = [](CommitBody& b) {
           auto twin = std::get<CommitBodyUpsert>(b.changes.front());
           twin.path = "note.md";
           b.changes.push_back(twin);
         };
         return s;
       }()),
       "remote commit writes one file under two names: 'Note.md' and 'note.md'"},
      {"file onto a local folder",
       [crafted](Scene& s) {
         fs::create_directories(s.vault.root() / "folder.md");
         crafted({{"a-first.md", "a"}, {"folder.md", "x"}})(s);
       },
       "needs a file where a folder is: 'folder.md'"},
      {"folder onto a local file",
       [crafted](Scene& s) {
         s.vault.write("local.md", "mine\n");
         crafted({{"a-first.md", "a"}, {"local.md/x.md", "x"}})(s);
       },
       "needs a folder where a file is: 'local.md'"},
      // Object addresses of the service's choosing.
      {"another loopback port",
       control({{"op", "sync.downloadTarget"},
                {"url", "http://127.0.0.1:" + std::to_string(std::stoi(port) + 1) + "/v1.41/containers/create?name=x"},
                {"headers", json::array({{{"name", "Host"}, {"value", "internal.admin"}}})}},
               true),
       "presigned address refused"},
      {"this machine by another name",
       control({{"op", "sync.downloadTarget"}, {"url", "http://localhost:" + port + "/v1.41/containers/create?name=x"}},
               true),
       "presigned address refused"},
  };

  // One row; a failed assertion ends the row, not the table.
  auto run = [&](const Hostile& c) {
    auto ws = client->create_workspace("tavo-sync-v1");
    ASSERT_TRUE(ws) << ws.error().message();
    Author author(client, queue, ws->workspace_id, "dev-a");
    Vault vault(ws->workspace_id, "dev-b");
    vault.write("image.png", "not a note");
    vault.write("evil.sh", "local script\n");
    auto first = author.publish({{"plan.md", "version 1\n"}, {"keep.md", "keep\n"}},
                                SyncCommitKind::SYNC_COMMIT_KIND_CHECKPOINT);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(author.publish({{"plan.md", "version 2\n"}}));
    ASSERT_TRUE(vault.pull(*bounded)) << c.name;
    ASSERT_EQ(vault.read("plan.md"), "version 2\n");
    const Author honest = author;
    // The service's place of the vault's head: every listing below starts after it.
    int64_t head_seq = -1;
    const json state = standin().dump()["state"]["sync"];
    for (const auto& commit : state["commits"][ws->workspace_id])
      if (commit["commitId"] == author.head) head_seq = commit["serverSeq"].get<int64_t>();
    ASSERT_GT(head_seq, 0);

    Scene scene{author, vault, ws->workspace_id, *first};
    c.act(scene);
    const auto files_before = vault_snapshot(vault.root());
    const auto db_before = db_snapshot(vault.db());
    standin().clear_log();

    auto r = pull_in_time(vault, *bounded);
    ASSERT_FALSE(r) << "accepted";
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    EXPECT_EQ(first_listing_cursor(), head_seq);
    EXPECT_LT(r.error().message().size(), 1200u) << "the refused value is quoted whole";
    EXPECT_EQ(vault_snapshot(vault.root()), files_before);
    EXPECT_EQ(db_snapshot(vault.db()), db_before);
    for (const auto& e : standin().log())
      EXPECT_EQ(e["path"].get<std::string>().find("/v1.41/"), std::string::npos) << "a steered request was sent";

    // The honest service again: the lie undone, a new commit on the honest head.
    standin().control({{"op", "sync.listing"}, {"mode", nullptr}});
    standin().control({{"op", "sync.downloadTarget"}, {"url", nullptr}});
    standin().control({{"op", "sync.resetHead"}, {"workspaceId", ws->workspace_id}, {"commitId", honest.head}});
    author = honest;
    ASSERT_TRUE(author.publish({{"plan.md", "version 3\n"}}));
    auto again = pull_in_time(vault, *bounded);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(vault.read("plan.md"), "version 3\n");
    EXPECT_EQ(vault.read("keep.md"), "keep\n");
    EXPECT_EQ(vault.row()->local_head_commit_id, author.head);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

TEST_F(HostileServiceTest, HeadersTheServiceMayNotChooseAreNotSent) {
  Vault vault(workspace, "dev-b");
  ASSERT_TRUE(author->publish({{"plan.md", "version 1\n"}}));
  standin().control({{"op", "sync.downloadTarget"},
                     {"url", "{real}"},
                     {"headers", json::array({{{"name", "Host"}, {"value", "internal.admin"}},
                                              {{"name", "Authorization"}, {"value", "Bearer stolen"}},
                                              {{"name", "Proxy-Authorization"}, {"value", "x"}},
                                              {{"name", "Connection"}, {"value", "close, x-api-key"}},
                                              {{"name", "Transfer-Encoding"}, {"value", "chunked"}},
                                              {{"name", "X-Api-Key"}, {"value", "chosen-by-service"}}})}});
  auto r = vault.pull(*pipeline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(vault.read("plan.md"), "version 1\n");
  int gets = 0;
  for (const auto& e : standin().log()) {
    if (e["method"] != "GET" || !e["path"].get<std::string>().starts_with("/__objects/")) continue;
    ++gets;
    EXPECT_EQ(client::testing::header(e, "host"), standin().origin().substr(7));
    EXPECT_EQ(client::testing::header(e, "authorization"), std::nullopt);
    EXPECT_EQ(client::testing::header(e, "proxy-authorization"), std::nullopt);
    EXPECT_EQ(client::testing::header(e, "transfer-encoding"), std::nullopt);
    EXPECT_EQ(client::testing::header(e, "x-api-key"), "chosen-by-service");
  }
  EXPECT_GT(gets, 0);
}

// The commit bound counts what is opened, whatever the number of packs: within the bound every
// pack is opened and counted; past it the commit is refused at the pack that passes it.
TEST_F(HostileServiceTest, OpenedBytesOfACommitStayWithinItsBound) {
  Spoil three;
  three.extra_packs = {1u << 20, 1u << 20, 1u << 20};
  auto id = author->publish({{"a.md", "a"}}, SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL, three);
  ASSERT_TRUE(id) << id.error().message();
  auto listed = pipeline->list_all_commits(workspace);
  ASSERT_TRUE(listed);
  const auto& header = listed->back();
  auto open = SyncPullPipeline(client, queue, kTestCommitBound).decrypt_commit(header, workspace, "dev-b", test_key());
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->packs.size(), 4u);
  EXPECT_GT(open->opened_bytes, 3u << 20);
  EXPECT_LE(open->opened_bytes, kTestCommitBound);
  auto refused = SyncPullPipeline(client, queue, 2u << 20).decrypt_commit(header, workspace, "dev-b", test_key());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("opens more than 2097152 bytes of packs"));
}

}  // namespace
}  // namespace tavo::sync::pulltest
