// Restart and disconnect with the real credential store: run by the keyring wrapper script inside
// a private D-Bus session with gnome-keyring; items are checked with secret-tool.
#include <gtest/gtest.h>

#include "sync/run/service_test_support.hpp"
#include <cstdio>

namespace tavo::sync {
namespace {

using namespace command_testing;
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new Environment());

// The item's secret, empty when there is none.
std::string lookup(const std::string& account) {
  const std::string cmd = "secret-tool lookup service " + keys::service_name() + " account " + account + " 2>/dev/null";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(SyncKeyringCommands, RestartRestoresTheBindingAndDisconnectRemovesTheVaultItems) {
  if (!std::getenv("TAVO_KEYRING_SESSION")) GTEST_SKIP() << "needs the D-Bus session of the wrapper script";
  Device a("keyring-user", platform::make_secret_service_store());
  const std::string phrase = a.ok("sync_generate_recovery_phrase").get<std::string>();
  const std::string ws = a.ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}})["workspaceId"];
  a.write("note.md", "hello\n");
  a.open();
  auto configured = a.ok("sync_configure_vault", {{"config", a.config("vault-k", ws)}});
  a.ok("sync_set_enabled", {{"enabled", true}});
  EXPECT_EQ(a.ok("sync_run_once")["phase"], "idle");
  const std::string account = configured["accountKeyId"];

  // A restart over the same keyring: the status comes back, the remembered key needs no phrase.
  a.restart();
  a.open();
  auto restored = a.ok("sync_get_status");
  EXPECT_EQ(restored["configured"], true);
  EXPECT_EQ(restored["enabled"], true);
  EXPECT_TRUE(restored["lastSyncedAtMs"].is_number());
  EXPECT_EQ(a.ok("sync_run_once")["phase"], "idle");
  EXPECT_FALSE(lookup(keys::workspace_key_account("vault-k")).empty());
  EXPECT_FALSE(lookup(keys::device_signing_key_account("vault-k")).empty());

  a.ok("sync_disconnect_vault");
  EXPECT_EQ(lookup(keys::workspace_key_account("vault-k")), "");
  EXPECT_EQ(lookup(keys::passphrase_account("vault-k")), "");
  EXPECT_EQ(lookup(keys::device_signing_key_account("vault-k")), "");
  EXPECT_FALSE(lookup(keys::root_key_account(account)).empty());
  EXPECT_FALSE(lookup(keys::recovery_phrase_account(account)).empty());
  EXPECT_FALSE(std::filesystem::exists(sync_config_path(a.vault())));
  auto db = open_sync_db_for_vault("vault-k");
  ASSERT_TRUE(db);
  EXPECT_FALSE(*get_vault(*db, "vault-k"));
}

}  // namespace
}  // namespace tavo::sync
