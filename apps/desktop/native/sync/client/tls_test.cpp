// The sync client over https to the stand-in, trusting the build tree's test CA: HTTP/2 on one
// reused connection.
#include <gtest/gtest.h>

#include "sync/client/test_support.hpp"

namespace tavo::sync::client::testing {
namespace {

[[maybe_unused]] auto* const env =
    ::testing::AddGlobalTestEnvironment(new StandinEnvironment({.tls = true, .state_dir = {}}));

TEST_F(StandinTest, ThousandCallsOnOneHttp2Connection) {
  auto client = signed_in();
  auto ws = client.create_workspace("tavo-sync-v1");
  ASSERT_TRUE(ws) << error_of(ws);
  standin().clear_log();
  int before = standin().dump()["handshakes"];
  for (int i = 0; i < 1000; ++i) {
    auto head = client.get_head(ws->workspace_id);
    ASSERT_TRUE(head) << error_of(head);
  }
  json dump = standin().dump();
  std::set<int> connections;
  std::size_t calls = 0;
  for (const auto& e : dump["log"]) {
    if (e["path"] != "/tavo.sync.v1.SyncService/GetHead") continue;
    ++calls;
    connections.insert(e["connection"].get<int>());
    EXPECT_EQ(e["httpVersion"], "2.0");
  }
  EXPECT_EQ(calls, 1000u);
  EXPECT_EQ(connections.size(), 1u);
  // One handshake for the calls (the connection was opened by the first call of this test),
  // one for the dump just taken.
  EXPECT_LE(dump["handshakes"].get<int>() - before, 2);
}

}  // namespace
}  // namespace tavo::sync::client::testing
