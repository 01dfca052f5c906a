// The sync file: its exact layout, the strict reader's refusals, the atomic writer and the reset.
#include "sync/run/vault_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/fs.hpp"
#include "platform/credential_store.hpp"
#include "sync/keys/keys.hpp"

namespace tavo::sync {
namespace {

namespace fs = std::filesystem;

// Each instance owns a fresh directory and deletes the whole tree when it goes out of scope, so a
// test can hold several at once (a vault and an "outside") without their files meeting.
struct TempVault {
  fs::path root;
  TempVault() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tavo-syncfile-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~TempVault() { fs::remove_all(root); }
  // Plants raw bytes without going through the writer, which lets a test store text the writer
  // would never produce. The folder is made first because ofstream does not create directories.
  void put(std::string_view text) {
    fs::create_directories(root / ".tavo");
    std::ofstream(sync_config_path(root), std::ios::binary) << text;
  }
  // Dereferences the read without checking it, so call this only once the file exists.
  std::string text() const { return *read_file(sync_config_path(root)); }
};

// The values exercise normalisation: " vault-1 " is stored as "vault-1", "  Notes " as "Notes",
// and the blank device name is left out. The passphrase has no field in the file record at all.
SyncVaultConfig config(std::string workspace = "ws-1") {
  SyncVaultConfig c;
  c.vault_id = " vault-1 ";
  c.root_path = "/ignored";
  c.account_key_id = "account_x";
  c.remote_workspace_id = std::move(workspace);
  c.workspace_name = "  Notes ";
  c.device_id = "dev-1";
  c.device_name = "   ";
  c.remember_workspace_key = true;
  c.passphrase = "never written";
  return c;
}

// Only the workspace varies, since comparing it with the config's workspace decides whether a
// status may stay.
SyncRemoteStatus remote(std::string workspace) {
  SyncRemoteStatus r;
  r.workspace_id = std::move(workspace);
  r.remote_head_commit_id = "c1";
  r.remote_head_version = 3;
  r.has_remote_changes = true;
  r.checked_at_ms = 9;
  return r;
}

TEST(SyncFile, WrittenInTheExactLayoutAndReadBack) {
  TempVault v;
  auto w = write_sync_config_with_status(v.root, config(), true, 42, {7, std::nullopt});
  ASSERT_TRUE(w) << w.error().message();
  // Compared byte for byte, so key order, indentation and the missing final newline all count. The
  // credential names are built from the trimmed vault id, and "remote" is absent because the
  // status passed in has none.
  EXPECT_EQ(v.text(), R"({
  "schemaVersion": 2,
  "vaultId": "vault-1",
  "accountKeyId": "account_x",
  "remoteWorkspaceId": "ws-1",
  "workspaceName": "Notes",
  "deviceId": "dev-1",
  "enabled": true,
  "rememberWorkspaceKey": true,
  "secure": {
    "accountRootKeyAccount": "sync-account:account_x:root-key:v1",
    "accountRecoveryPhraseAccount": "sync-account:account_x:recovery-phrase:v1",
    "workspaceKeyAccount": "vault:vault-1:workspace-key:v1",
    "passphraseAccount": "vault:vault-1:passphrase:v1",
    "deviceSigningKeyAccount": "vault:vault-1:device-signing-key:v1"
  },
  "status": {
    "lastSyncedAtMs": 7
  },
  "updatedAtMs": 42
})");
  auto back = read_sync_config(v.root);
  ASSERT_TRUE(back && *back);
  // The writer returns the record as stored, already trimmed, not an echo of the config it was
  // given.
  EXPECT_EQ(**back, *w);
  auto runtime = runtime_config_from_file(v.root, **back);
  // The root comes from the argument; "/ignored" in the config was never stored.
  EXPECT_EQ(runtime.root_path, v.root.string());
  EXPECT_EQ(runtime.workspace_name, "Notes");
  EXPECT_FALSE(runtime.passphrase);

  // A status for another workspace is dropped; write_sync_config keeps it only for the same one.
  ASSERT_TRUE(write_sync_config_with_status(v.root, config(), true, 43, {7, remote("ws-1")}));
  // No status is passed here, so the remote found afterwards was carried over from the file
  // already on disk.
  ASSERT_TRUE(write_sync_config(v.root, config(), false, 44));
  EXPECT_EQ((*read_sync_config(v.root))->status.remote, remote("ws-1"));
  // The stored remote names ws-1 and the config now names ws-2, so the whole status goes,
  // including the last sync time of 7.
  ASSERT_TRUE(write_sync_config(v.root, config("ws-2"), false, 45));
  EXPECT_EQ(v.text().find("\"status\""), std::string::npos);
  ASSERT_TRUE(write_sync_config_with_status(v.root, config("ws-2"), false, 46, {1, remote("ws-1")}));
  EXPECT_EQ(v.text().find("\"status\""), std::string::npos);
}

TEST(SyncFile, HandEditedFilesAreRefused) {
  const std::string secure =
      R"("secure":{"workspaceKeyAccount":"a","passphraseAccount":"b","deviceSigningKeyAccount":"c"})";
  // The extra text lands after the last key, so it must begin with a comma. The version is spliced
  // in unquoted, which lets a case pass a JSON string instead of a number.
  auto file = [&](std::string extra, std::string version = "2") {
    return "{\"schemaVersion\":" + version +
           R"(,"vaultId":"v","remoteWorkspaceId":"w","deviceId":"d","enabled":false,"rememberWorkspaceKey":true,)" +
           secure + R"(,"updatedAtMs":1)" + extra + "}";
  };
  struct Case {
    std::string text, error;
  };
  // The cases also pin the order of checks. Version 300 is reported as 255, so the number is
  // capped rather than wrapped (300 modulo 256 would give 44). In the last case the blank vault id
  // goes unreported because the missing field is met first: parsing finishes before values are
  // checked.
  const Case cases[] = {
      {file(R"(,"vaultId":"v2")"), "sync serialization error: duplicate field `vaultId`"},
      {file(R"(,"status":{"lastSyncedAtMs":1,"lastSyncedAtMs":2})"),
       "sync serialization error: duplicate field `lastSyncedAtMs`"},
      {file("", "1"), "unsupported sync version: 1"},
      {file("", "3"), "unsupported sync version: 3"},
      {file("", "300"), "unsupported sync version: 255"},
      {file("", "\"2\""), "sync serialization error: invalid type: string \"2\", expected u32"},
      {R"({"vaultId":"v"})", "sync serialization error: missing field `schemaVersion`"},
      {file(R"(,"status":null)"), "sync serialization error: invalid type: null, expected struct SyncVaultStatusFile"},
      {file(R"(,"accountKeyId":"  ")"), "invalid sync argument: vault sync config has empty account_key_id"},
      {file(R"(,"status":{"remote":{"workspaceId":"other","remoteHeadCommitId":"","remoteHeadVersion":0,)"
            R"("latestCheckpointCommitId":"","hasRemoteChanges":false,"checkedAtMs":0}})"),
       "invalid sync argument: vault sync status remote workspace does not match config"},
      {"{\"schemaVersion\":2,\"vaultId\":\" \"}", "sync serialization error: missing field `remoteWorkspaceId`"},
  };
  for (const auto& c : cases) {
    TempVault v;
    v.put(c.text);
    auto r = read_sync_config(v.root);
    ASSERT_FALSE(r) << c.text;
    // Only the expected prefix is compared, as a parser message may go on with further detail.
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.text;
    // A failed read stops write_sync_config too; nothing is written.
    EXPECT_FALSE(write_sync_config(v.root, config(), false, 1));
    EXPECT_EQ(v.text(), c.text);
  }
  // Unknown keys and nulls for optional values are accepted, and not written back.
  TempVault v;
  v.put(file(R"(,"extra":[1,{"a":1}],"deviceName":null)"));
  auto r = read_sync_config(v.root);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
  EXPECT_FALSE((*r)->device_name);
  // The runtime configuration carries known fields only, so the unknown key is lost on this round
  // trip.
  ASSERT_TRUE(write_sync_config(v.root, runtime_config_from_file(v.root, **r), false, 1));
  EXPECT_EQ(v.text().find("extra"), std::string::npos);
}

TEST(SyncFile, ALinkAtThePathIsReplacedNotWrittenThrough) {
  TempVault v;
  TempVault outside;
  const fs::path target = outside.root / "target.json";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // writer runs.
  std::ofstream(target) << "keep";
  fs::create_directories(v.root / ".tavo");
  fs::create_symlink(target, sync_config_path(v.root));
  // Renaming over the path replaces the directory entry itself, so the link goes and its target is
  // left alone.
  ASSERT_TRUE(write_sync_config_with_status(v.root, config(), false, 1, {}));
  EXPECT_EQ(*read_file(target), "keep");
  EXPECT_FALSE(fs::is_symlink(sync_config_path(v.root)));

  TempVault d;
  // A directory in the file's place is an error for the reader, not an absent file, and a file
  // cannot be renamed over it.
  fs::create_directories(sync_config_path(d.root));
  EXPECT_FALSE(read_sync_config(d.root));
  auto w = write_sync_config_with_status(d.root, config(), false, 1, {});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("sync storage error: failed to write vault sync config")) << w.error().message();
}

TEST(SyncFile, ResetForgetsTheVaultItemsAndKeepsTheAccountOnes) {
  platform::MemoryCredentialStore store;
  Key32 k;
  random_fill(k.data(), k.size());
  // The id must be the trimmed form, because reset finds the items by the names stored in the
  // file.
  ASSERT_TRUE(keys::remember_workspace_key(store, "vault-1", k));
  ASSERT_TRUE(keys::remember_passphrase(store, "vault-1", "pw"));
  ASSERT_TRUE(keys::remember_device_signing_key(store, "vault-1", keys::random_device_signing_key()));
  ASSERT_TRUE(keys::remember_account_root_key(store, "account_x", k));
  TempVault v;
  ASSERT_TRUE(reset_sync_config(store, v.root));  // no file: nothing forgotten
  // The star unwraps the result; the optional inside then tells whether the item is present.
  EXPECT_TRUE(*keys::read_remembered_workspace_key(store, "vault-1"));
  ASSERT_TRUE(write_sync_config_with_status(v.root, config(), false, 1, {}));
  ASSERT_TRUE(reset_sync_config(store, v.root));
  EXPECT_FALSE(fs::exists(sync_config_path(v.root)));
  EXPECT_FALSE(*keys::read_remembered_workspace_key(store, "vault-1"));
  EXPECT_FALSE(*keys::read_remembered_passphrase(store, "vault-1"));
  EXPECT_FALSE(*keys::read_device_signing_key(store, "vault-1"));
  // The file names this item too, yet reset leaves it, since it belongs to the account and not to
  // this vault.
  EXPECT_TRUE(*keys::read_account_root_key(store, "account_x"));
  // A broken file is removed without touching the store.
  v.put("{not json");
  ASSERT_TRUE(reset_sync_config(store, v.root));
  EXPECT_FALSE(fs::exists(sync_config_path(v.root)));
}

}  // namespace
}  // namespace tavo::sync
