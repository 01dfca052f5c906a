// A shared client whose build failed: every call ends with that text, and nothing is sent.
// Its own process, since the shared client is built once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "sync/client/client.hpp"

namespace tavo::sync::client {
namespace {

TEST(SharedClientBuildFailure, EveryCallGetsTheBuildError) {
  ::setenv("TAVO_API_URL_OVERRIDE", "http://[::1", 1);
  ConnectSyncClient client(std::string("Bearer t"));
  std::vector<SyncResult<SyncHead>> concurrent(4, SyncHead{});
  {
    std::vector<std::jthread> threads;
    for (auto& r : concurrent) threads.emplace_back([&] { r = client.get_head("w"); });
  }
  std::string first;
  for (const auto& r : concurrent) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Transport);
    if (first.empty()) first = r.error().text();
    EXPECT_EQ(r.error().text(), first);
  }
  EXPECT_TRUE(first.starts_with("Invalid TAVO_API_URL 'http://[::1': ")) << first;
  auto later = client.list_workspaces();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "sync transport error: " + first);
  EXPECT_EQ(client.publish_commit({}).error().text(), first);
}

}  // namespace
}  // namespace tavo::sync::client
