// The sync client against the loopback stand-in: scripted answers mapped to records or exact
// errors, request bodies as the stand-in received them, error mapping by real answers,
// concurrency, stopping, the deadline, and the stand-in's own service rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "sync/client/client.hpp"
#include "sync/client/test_support.hpp"

namespace tavo::sync::client::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new StandinEnvironment());

// One scripted answer and what the call makes of it: a summary of the record, or the error.
struct Case {
  const char* name;
  const char* method;
  std::string answer;
  std::function<std::string(const ConnectSyncClient&)> call;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  auto client = signed_in();
  for (const auto& c : cases) {
    standin().clear_rules();
    script(c.method, c.answer);
    EXPECT_EQ(c.call(client), c.expected) << c.name;
  }
}

template <class T, class F>
std::string summary(const SyncResult<T>& r, F&& f) {
  return r ? f(*r) : r.error().message();
}

std::string commits_summary(const ListCommitsOutput& o) {
  std::string s = fmt::format("n={} more={} next={}", o.commits.size(), o.has_more, o.next_after_server_seq);
  for (const auto& c : o.commits)
    s += fmt::format(" [{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}]", c.commit_id, static_cast<int>(c.commit_kind),
                     c.expected_head_commit_id, fmt::join(c.parent_commit_ids, ","), c.author_device_id,
                     c.device_seq, c.body_object_id, c.body_ciphertext_sha256, c.body_size_bytes,
                     fmt::join(c.referenced_object_ids, ","), c.signature.size(), c.server_seq);
  return s;
}

const std::string kCommit =
    R"("authorDeviceId":"d","deviceSeq":"0","bodyObjectId":"b","bodyCiphertextSha256":"h","bodySizeBytes":"0","serverSeq":"7")";

TEST_F(StandinTest, CommitCalls) {
  auto head = [](const ConnectSyncClient& c) {
    return summary(c.get_head("ws"), [](const SyncHead& h) {
      return fmt::format("'{}' '{}' {}", h.current_head_commit_id, h.latest_checkpoint_commit_id, h.head_version);
    });
  };
  auto list = [](std::int64_t cursor) {
    return [cursor](const ConnectSyncClient& c) { return summary(c.list_commits("ws", cursor, 100), commits_summary); };
  };
  auto publish = [](const ConnectSyncClient& c) {
    return summary(c.publish_commit(PublishCommitInput{.commit_id = "sent"}), [](const PublishCommitOutput& o) {
      return fmt::format("'{}' {} {}", o.commit_id, o.head_version, o.idempotent);
    });
  };
  run_cases({
      {"empty head", "GetHead", "{}", head, "'' '' 0"},
      {"blank head kept", "GetHead", R"({"currentHeadCommitId":"  ","headVersion":-3})", head, "'  ' '' -3"},
      {"empty page keeps the cursor", "ListCommits", "{}", list(250), "n=0 more=false next=250"},
      {"minimal commit, unspecified kind", "ListCommits",
       R"({"commits":[{"commitId":"c1 ","commitKind":"SYNC_COMMIT_KIND_UNSPECIFIED",)" + kCommit +
           R"(}],"hasMore":true,"nextAfterServerSeq":"7"})",
       list(0), "n=1 more=true next=7 [c1 |0|||d|0|b|h|0||0|7]"},
      {"all fields", "ListCommits",
       R"({"commits":[{"commit_id":"c","commitKind":2,"expectedHeadCommitId":"p","parentCommitIds":["p","q"],)" +
           kCommit + R"(,"referencedObjectIds":["o1","o1"],"signature":"AAEC","createdAt":"2020-01-01T00:00:00Z"}]})",
       list(3), "n=1 more=false next=3 [c|2|p|p,q|d|0|b|h|0|o1,o1|3|7]"},
      {"kind number past the enumeration", "ListCommits",
       R"({"commits":[{"commitId":"c","commitKind":9,)" + kCommit + "}]}", list(0),
       "sync transport error: sync response missing commit.commit_kind"},
      {"first missing value decides", "ListCommits",
       R"({"commits":[{"commitId":"c","commitKind":1,"bodyObjectId":"b"}]})", list(0),
       "sync transport error: sync response missing commit.author_device_id"},
      {"second of three has a blank body id", "ListCommits",
       R"({"commits":[{"commitId":"a","commitKind":1,)" + kCommit + R"(},{"commitId":"b","commitKind":1,)" +
           R"("authorDeviceId":"d","deviceSeq":"1","bodyObjectId":" \t","bodyCiphertextSha256":"h","bodySizeBytes":"1","serverSeq":"8"},)" +
           R"({"commitId":"c","commitKind":1,)" + kCommit + "}]}",
       list(0), "sync transport error: sync response missing commit.body_object_id"},
      {"no server_seq", "ListCommits",
       R"({"commits":[{"commitId":"c","commitKind":1,"authorDeviceId":"d","deviceSeq":"1","bodyObjectId":"b","bodyCiphertextSha256":"h","bodySizeBytes":"-5"}]})",
       list(0), "sync transport error: sync response missing commit.server_seq"},
      {"publish without commit", "PublishCommit", R"({"headVersion":"4"})", publish,
       "sync transport error: sync response missing commit"},
      {"publish commit without id", "PublishCommit", R"({"commit":{}})", publish,
       "sync transport error: sync response missing commit.commit_id"},
      {"publish answer's own id", "PublishCommit", R"({"commit":{"commitId":"other "}})", publish, "'other ' 0 false"},
      {"publish with all", "PublishCommit", R"({"commit":{"commitId":"x"},"headVersion":"9","idempotent":true})",
       publish, "'x' 9 true"},
  });
}

// The undecodable answer is a server error whose text comes from the decoder.
TEST_F(StandinTest, UndecodableAnswersAreServerErrors) {
  auto client = signed_in();
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {R"({"commits":[{"commitId":"c","commitKind":"NOPE"}]})", "application/json"},
      {"[1,2]", "application/json"},
      {"{\"commits\":[{\"commitId\":\"\xff\"}]}", "application/json"},
      {"\x0a\x02\x08\x01", "application/proto"},
  };
  for (const auto& [body, type] : bodies) {
    standin().clear_rules();
    standin().rule({{"method", "ListCommits"},
                    {"times", 1},
                    {"action", {{"status", 200}, {"headers", {{"content-type", type}}}, {"bodyBase64", base64(body)}}}});
    auto r = client.list_commits("ws", 0, 1);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Server) << body << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("sync server error: ListCommits failed: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace tavo::sync::client::testing
