// Agent turns that read a note, propose edits and, once approved, change it on disk and in the
// index; and a rejected edit that leaves the note untouched.
#include <gtest/gtest.h>

#include "ai_tools/test_support.hpp"
#include "search/mod.hpp"
#include "vault/test_support.hpp"

namespace tavo::ai_tools {
namespace {

using tavo_ai::testing::call_round;
using tavo_ai::testing::text_round;
using tavo_ai::testing::tool_call;

struct Turn {
  test::AiVault a;
  vault::test::EventLog log{a.vapp.app()};
  std::string sid;

  Turn() {
    EXPECT_TRUE(a.call("plugin:tavo-ai|ai_set_config",
                       {{"config", {{"provider", "gemini"}, {"apiKey", "k"}, {"model", "m"}, {"roundLimit", 12},
                                    {"proxyToolTimeoutMs", 15000}}}}));
  }
  void start(const std::string& content) {
    sid = (*a.call("plugin:tavo-ai|ai_new_session", {{"mode", "agent"}}))["sessionId"];
    EXPECT_TRUE(a.call("plugin:tavo-ai|ai_send_message", {{"sessionId", sid}, {"mode", "agent"}, {"content", content}}));
  }
  size_t count(const std::string& event) const {
    size_t n = 0;
    for (const auto& p : log.payloads(event)) n += p.value("sessionId", "") == sid;
    return n;
  }
  // Waits for the n-th approval request and answers it.
  void decide(size_t n, bool approved) {
    ASSERT_TRUE(log.wait_for([&](const auto&) { return count("ai:pending-approval") >= n; }, std::chrono::seconds(20)));
    const auto p = log.payloads("ai:pending-approval")[n - 1];
    EXPECT_TRUE(a.call("plugin:tavo-ai|ai_resolve_approval",
                       {{"sessionId", sid}, {"callId", p["callId"]}, {"approved", approved}}));
  }
  void wait_done() {
    ASSERT_TRUE(log.wait_for([&](const auto&) { return count("ai:done") >= 1; }, std::chrono::seconds(20)));
  }
  std::vector<std::string> outputs() const {
    std::vector<std::string> out;
    for (const auto& p : log.payloads("ai:tool-call-end")) out.push_back(p["output"]);
    return out;
  }
};

TEST(AgentTurn, ReadEditApproveAndEditAgain) {
  Turn t;
  t.a.v().write("notes/n.md", "# N\n\nold words\n");
  t.a.open();
  t.a.backend->push(call_round({tool_call("c1", "read_file", {{"path", "notes/n.md"}})}));
  t.a.backend->push(call_round({tool_call("c2", "edit_file", {{"path", "notes/n.md"}, {"content", "# N\n\nfresh quokka\n"}})}));
  // The second edit needs no new read: the applied plan updated the session's checksum.
  t.a.backend->push(
      call_round({tool_call("c3", "edit_file", {{"path", "notes/n.md"}, {"content", "# N\n\nfresh quokka, twice\n"}})}));
  t.a.backend->push(text_round({"Done"}));
  t.start("Improve my note");
  t.decide(1, true);
  t.decide(2, true);
  t.wait_done();
  EXPECT_EQ(t.outputs(), (std::vector<std::string>{"# N\n\nold words\n", "Applied: Edit notes/n.md", "Applied: Edit notes/n.md"}));
  EXPECT_EQ(t.a.v().read("notes/n.md"), "# N\n\nfresh quokka, twice\n");

  // In the index right after the turn, from the host's notice; the watcher's event for the same
  // change was recognised as the application's own.
  t.a.f.settle();
  auto hits = t.a.call("search_query_simple", {{"query", "twice"}});
  ASSERT_TRUE(hits);
  ASSERT_EQ((*hits)["items"].size(), 1u) << hits->dump();
  EXPECT_EQ((*hits)["items"][0]["docId"], "notes/n.md");
  ASSERT_TRUE(search::test::wait_until([&] {
    auto d = t.a.f.state().get_debug_status();
    return d.last_watcher_event_path == "notes/n.md";
  }));
  t.a.f.settle();
  auto debug = *t.a.call("search_get_debug_status");
  EXPECT_EQ(debug["lastJobSource"], "ai-mutation") << debug.dump();
  EXPECT_EQ(debug["lastWatcherEventSource"], "deduped-app-mutation") << debug.dump();
  EXPECT_EQ(debug["lastWatcherEventSkipped"], true) << debug.dump();
}

TEST(AgentTurn, RejectedEditLeavesTheNote) {
  Turn t;
  const std::string bytes = "keep\r\nthese \xc3\xa9 bytes\n\n";
  t.a.v().write("k.md", bytes);
  t.a.open();
  t.a.backend->push(call_round({tool_call("c1", "read_file", {{"path", "k.md"}})}));
  t.a.backend->push(call_round({tool_call("c2", "edit_file", {{"path", "k.md"}, {"content", "gone"}})}));
  t.a.backend->push(text_round({"Ok"}));
  t.start("Rewrite k");
  t.decide(1, false);
  t.wait_done();
  EXPECT_EQ(t.a.v().read("k.md"), bytes);
  ASSERT_EQ(t.outputs().size(), 2u);
  EXPECT_EQ(t.outputs()[1], "Rejected by user");
}

}  // namespace
}  // namespace tavo::ai_tools
