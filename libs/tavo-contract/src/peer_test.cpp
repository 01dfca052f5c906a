// Unary and streaming calls against an independent Connect server built from the stock
// Connect and Protobuf npm packages (tests/contract_peer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tavo_contract/ai_v1.hpp"
#include "tavo_contract/auth_v1.hpp"
#include "tavo_contract/sync_v1.hpp"

namespace tc = tavo_contract;
namespace fs = std::filesystem;
using namespace tavo_contract;

namespace {

// Runs the peer; it exits when its standard input closes.
class Peer {
 public:
  // Starts node with pipes on its standard input and output, then blocks until the child prints
  // one line. That line becomes the end of url_; a startup problem found here leaves its text in
  // missing_, which the tests assert to be empty before any call.
  Peer() {
    const char* src = std::getenv("TAVO_SOURCE_DIR");
    fs::path dir = fs::path(src ? src : ".") / "tests" / "contract_peer";
    if (!fs::exists(dir / "node_modules" / "@connectrpc" / "connect-node")) {
      missing_ = "npm packages of tests/contract_peer are not installed (run scripts/setup)";
      return;
    }
    // Index 0 is the read end and 1 the write end: `in` runs from test to child, `out` from child
    // to test.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // If exec fails, _exit(127) closes the pipe with nothing written, so the parent reads an
      // empty line and reports that the peer did not start.
      std::string script = (dir / "server.mjs").string();
      ::execlp("node", "node", script.c_str(), TAVO_CONTRACT_DESCRIPTORS, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Nothing is ever written here. The end is held open only because closing it tells the child
    // to stop.
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) {
      missing_ = "peer did not start";
      return;
    }
    url_ = "http://127.0.0.1:" + line;
  }
  // The close must come before waitpid: the child exits on end of input, so waiting first would
  // block forever.
  ~Peer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& missing() const { return missing_; }
  // Needs url_, so callers check missing() first.
  ServiceClient client(std::chrono::milliseconds timeout = kDefaultTimeout) const {
    return *make_service_client(url_, timeout, "Invalid TAVO_API_URL");
  }

 private:
  std::string missing_;
  std::string url_;
  // -1 here and in stdin_ means no child or pipe, and the destructor skips that step.
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace

TEST(Peer, UnaryCalls) {
  Peer peer;
  ASSERT_TRUE(peer.missing().empty()) << peer.missing();
  sync_v1::SyncServiceClient sync(peer.client());

  sync_v1::GetHeadRequest head;
  head.workspace_id = "w";
  auto h = sync.get_head_with_options(head);
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->to_owned_message().current_head_commit_id, "w-head");
  EXPECT_EQ(h->to_owned_message().head_version, 5);

  sync_v1::ListCommitsRequest list;
  list.workspace_id = "w";
  // The -7 and 100 sent here are expected back as device_seq and server_seq of the first commit,
  // which takes a negative value through both directions.
  list.after_server_seq = -7;
  list.page_size = 100;
  auto l = sync.list_commits_with_options(list);
  ASSERT_TRUE(l) << l.error().display();
  auto commits = l->to_owned_message();
  ASSERT_EQ(commits.commits.size(), 2u);
  EXPECT_EQ(commits.commits[0].commit_kind, sync_v1::SyncCommitKind::SYNC_COMMIT_KIND_CHECKPOINT);
  EXPECT_EQ(commits.commits[0].device_seq, -7);
  EXPECT_EQ(commits.commits[0].server_seq, 100);
  EXPECT_EQ(commits.commits[0].signature, (tc::Bytes{0xFB, 0xFF}));
  EXPECT_EQ(commits.commits[0].parent_commit_ids, (std::vector<std::string>{"p1", ""}));
  EXPECT_EQ(commits.commits[0].created_at->nanos, 5);
  // Compared as a number, since an enum field can carry a value without a declared name.
  EXPECT_EQ(static_cast<int>(*commits.commits[1].commit_kind), 9);

  sync_v1::PublishCommitRequest pub;
  pub.commit_id = "commit_1";
  pub.commit_kind = sync_v1::SyncCommitKind::SYNC_COMMIT_KIND_MERGE;
  // Set but empty. It must come back as "" and not as absent, like the zero body_size_bytes below;
  // body_object_id is left unset and must stay so.
  pub.expected_head_commit_id = "";
  pub.parent_commit_ids = {"a", "b"};
  // Too large for a JavaScript number to hold exactly, so a peer that went through a double would
  // change it.
  pub.device_seq = INT64_MAX;
  pub.body_size_bytes = 0;
  pub.signature = tc::Bytes{0, 1, 2, 0xFF};
  auto p = sync.publish_commit_with_options(pub);
  ASSERT_TRUE(p) << p.error().display();
  auto commit = *p->to_owned_message().commit;
  EXPECT_EQ(commit.commit_id, pub.commit_id);
  EXPECT_EQ(commit.commit_kind, pub.commit_kind);
  EXPECT_EQ(commit.expected_head_commit_id, "");
  EXPECT_EQ(commit.parent_commit_ids, pub.parent_commit_ids);
  EXPECT_EQ(commit.device_seq, INT64_MAX);
  EXPECT_EQ(commit.body_size_bytes, 0);
  EXPECT_FALSE(commit.body_object_id);
  EXPECT_EQ(commit.signature, pub.signature);
  EXPECT_EQ(p->to_owned_message().idempotent, false);

  sync_v1::DeleteWorkspaceRequest del;
  del.workspace_id = "missing";
  auto d = sync.delete_workspace_with_options(del);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "not_found: no such workspace");

  auth_v1::AuthServiceClient auth(peer.client());
  // Without the header the call is refused; the same call with the bearer header returns the user.
  EXPECT_EQ(auth.profile_with_options({}).error().code, Code::unauthenticated);
  CallOptions bearer;
  bearer.insert_header("authorization", "Bearer ada");
  auto prof = auth.profile_with_options({}, bearer);
  ASSERT_TRUE(prof) << prof.error().display();
  EXPECT_EQ(prof->to_owned_message().user->email, "ada@example.invalid");
}

TEST(Peer, ServerStream) {
  Peer peer;
  ASSERT_TRUE(peer.missing().empty()) << peer.missing();
  ai_v1::AIServiceClient ai(peer.client(kAiTimeout));
  ai_v1::CompleteRequest req;
  req.message = "hello there";
  req.model = "m";
  ai_v1::ToolDescriptor tool;
  tool.name = "t";
  // emplace() creates the optional struct; the next line adds to that same struct.
  tool.parameters.emplace().fields["type"].kind = std::string("object");
  tool.parameters->fields["n"].kind = 2.0;
  req.tools = {tool};

  auto s = ai.complete_with_options(req);
  ASSERT_TRUE(s) << s.error().display();
  std::vector<ai_v1::CompleteResponse> got;
  while (true) {
    auto n = s->next();
    ASSERT_TRUE(n) << n.error().display();
    // Two layers: a failed result is a stream error, a good result holding nothing is the normal
    // end.
    if (!*n) break;
    got.push_back((*n)->to_owned_message());
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text_delta()->text, "hello");
  EXPECT_EQ(got[1].text_delta()->text, "there");
  // The tool's parameters return as the call's arguments, so a nested string and a double survive
  // both encodings.
  EXPECT_EQ(got[2].tool_calls()->tool_calls[0].arguments, tool.parameters);
  EXPECT_EQ(got[3].finished()->finish_reason, ai_v1::FinishReason::FINISH_REASON_TOOL_CALLS);
  EXPECT_EQ(got[3].finished()->usage->input_tokens, 12u);

  req.model = "fail";
  auto f = ai.complete_with_options(req);
  // Opening the stream succeeds even for a failing call; the error arrives through next().
  ASSERT_TRUE(f);
  std::optional<ConnectError> err;
  // Bounded so that a stream which never reports an error fails the test instead of hanging it.
  for (int i = 0; i < 5 && !err; ++i) {
    auto n = f->next();
    if (!n) err = n.error();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(), "resource_exhausted: quota");
}
