// A program with only the public roots (as every shipped program) refuses the stand-in's
// test certificate.
#include <gtest/gtest.h>

#include "sync/client/test_support.hpp"

namespace tavo::sync::client::testing {
namespace {

[[maybe_unused]] auto* const env =
    ::testing::AddGlobalTestEnvironment(new StandinEnvironment({.tls = true, .state_dir = {}}));

TEST_F(StandinTest, TestCertificateIsNotTrusted) {
  auto r = signed_in().get_head("w");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Connection);
  EXPECT_TRUE(r.error().message().starts_with("sync connection error: GetHead failed: unavailable: request failed: "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_TRUE(standin().log().empty());
}

}  // namespace
}  // namespace tavo::sync::client::testing
