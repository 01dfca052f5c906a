// Run by the keyring wrapper script inside a private D-Bus session with gnome-keyring; the
// items are checked with secret-tool, which sees the same store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/credential_store.hpp"
#include "sync/keys/keys.hpp"
#include "sync/base/test_tools.hpp"

namespace tavo::sync::keys {
namespace {

class SyncKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVO_KEYRING_SESSION")) GTEST_SKIP() << "needs the D-Bus session of the wrapper script";
    store_ = platform::make_secret_service_store();
  }
  std::shared_ptr<platform::CredentialStore> store_;
};

TEST_F(SyncKeyring, ItemsLiveUnderTheSyncKeysService) {
  Key32 wk;
  std::fill(wk.data(), wk.data() + 32, 0x41);
  ASSERT_TRUE(remember_workspace_key(*store_, "vault-a", wk));
  EXPECT_EQ(testing::run("secret-tool lookup service zoh.tavo.desktop.sync-keys account vault:vault-a:workspace-key:v1"),
            "tavo-secure:v1:QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=");
  EXPECT_EQ(**read_remembered_workspace_key(*store_, "vault-a"), wk);
  EXPECT_EQ(*read_remembered_workspace_key(*store_, "vault-b"), std::nullopt);

  // A value stored by hand without the prefix, with the wrong length.
  testing::run("printf %s short | secret-tool store --label=t service zoh.tavo.desktop.sync-keys account "
               "vault:vault-c:workspace-key:v1");
  EXPECT_EQ(read_remembered_workspace_key(*store_, "vault-c").error().text(),
            "remembered workspace key has invalid length");

  ASSERT_TRUE(remember_account_recovery_phrase(*store_, "account_1", "abandon  art"));
  EXPECT_EQ((*read_account_recovery_phrase(*store_, "account_1"))->str(), "abandon  art");
  ASSERT_TRUE(forget_workspace_key(*store_, "vault-a"));
  EXPECT_EQ(*read_remembered_workspace_key(*store_, "vault-a"), std::nullopt);
  EXPECT_TRUE(forget_workspace_key(*store_, "vault-a"));
}

}  // namespace
}  // namespace tavo::sync::keys
