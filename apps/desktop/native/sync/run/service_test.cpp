// The sync commands through the command table of real applications ("devices"), each with its
// own credential store and vault, against the loopback stand-in over HTTP.
#include "sync/run/service.hpp"
#include "sync/run/service_test_support.hpp"
#include <sstream>
#include "secure_storage.hpp"
#include "sync/keys/crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "auth.hpp"
#include "common/fs.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "standin/standin.hpp"
#include "sync/run/commands.hpp"
#include "sync/keys/keys.hpp"
#include "test_time.hpp"
#include "vault/vault.hpp"

namespace tavo::sync {
namespace {

using namespace command_testing;

// Waits (at most five seconds) until the stand-in has seen a call of `method`.
void wait_until_logged(std::string_view method) {
  // The leading slash makes the match cover the whole last segment of the path, so a method whose
  // name merely ends in `method` does not count.
  const std::string suffix = "/" + std::string(method);
  // 500 rounds of 10 ms give the five seconds. Running out of time is not reported: the function
  // simply returns, and the caller's next expectations have to show it. A call logged before the
  // wait also matches, so tests clear the log first.
  for (int i = 0; i < 500; ++i) {
    const json log = standin().log();
    if (std::any_of(log.begin(), log.end(),
                    [&](const json& e) { return e["path"].get<std::string>().ends_with(suffix); }))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new Environment());

// ---------------------------------------------------------------- set-up and workspaces

class SyncCommands : public ::testing::Test {
 protected:
  void SetUp() override { standin().clear_rules(); }
  // The process id keeps test processes that run side by side apart, and the counter keeps the
  // tests of one process apart. Each call gives a new account, so a test that needs two devices of
  // one account must keep the result.
  static std::string user() {
    static int n = 0;
    return "user-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
};

// One long story whose steps build on each other: A creates the account key and four workspaces, A
// and B bind to the first, B renames and then deletes it, and A finds out afterwards. Metadata
// versions, workspace counts and the ids reused later depend on this order.
TEST_F(SyncCommands, AccountKeyWorkspacesAndBindingOnTwoDevices) {
  const std::string u = user();
  Device a(u);
  // Generating a phrase does not set up the account. The list stays empty, and creating a
  // workspace without passing the phrase is still refused below.
  const std::string phrase = a.ok("sync_generate_recovery_phrase").get<std::string>();
  EXPECT_EQ(a.ok("sync_list_workspaces"), json::array());  // no account key yet

  // Without a phrase on an account without a key: the configure text, category passphraseFailed.
  auto e = a.err("sync_create_workspace", {{"request", json::object()}});
  EXPECT_EQ(e["category"], "passphraseFailed");
  EXPECT_EQ(e["message"], "sync crypto error: passphrase is required to configure sync");

  // This is the call that gives the account its key, so the later creations on A pass no phrase.
  // The new workspace starts at metadata version 1, which the rename further down relies on.
  auto w1 = a.ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}});
  EXPECT_EQ(w1["name"], "Workspace 1");
  EXPECT_EQ(w1["current"], false);
  EXPECT_EQ(w1["metadataVersion"], 1);
  auto notes = a.ok("sync_create_workspace", {{"request", {{"name", "  Notes  "}}}});
  EXPECT_EQ(notes["name"], "Notes");
  // A null name counts as no name. The default takes the next free number and not the count of
  // workspaces: with "Workspace 1" and "Notes" present it becomes "Workspace 2", not 3.
  EXPECT_EQ(a.ok("sync_create_workspace", {{"request", {{"name", nullptr}}}})["name"], "Workspace 2");

  // Names: 120 scalar values of several bytes pass, 121 and blanks do not; nothing is created.
  std::string long_name;
  // Each round adds one two-byte character, so the name has 120 characters in 240 bytes. It
  // passes, which shows that the limit of 120 does not count bytes; the added "x" makes it 121
  // characters.
  for (int i = 0; i < 120; ++i) long_name += "\xC3\xA9";
  EXPECT_EQ(a.ok("sync_create_workspace", {{"request", {{"name", long_name}}}})["name"], long_name);
  EXPECT_EQ(a.err("sync_create_workspace", {{"request", {{"name", long_name + "x"}}}})["message"],
            "invalid sync argument: workspace name is too long");
  EXPECT_EQ(a.err("sync_create_workspace", {{"request", {{"name", "   "}}}})["message"],
            "invalid sync argument: workspace name is required");
  // Four are "Workspace 1", "Notes", "Workspace 2" and the long name; the refused requests left
  // nothing behind.
  EXPECT_EQ(a.ok("sync_list_workspaces").size(), 4u);

  // Bind A's vault to the first workspace: a new device, keys stored, sync left off.
  a.open();
  // Events from opening the vault are dropped here, so that the one event expected below can be
  // put down to the configure command.
  a.clear_events();
  auto status = a.ok("sync_configure_vault", {{"config", a.config("vault-a-" + u, w1["workspaceId"])}});
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["workspaceName"], "Workspace 1");
  EXPECT_FALSE(status["deviceId"].get<std::string>().empty());
  // Configuring sends exactly one status event, and it carries the same JSON as the answer. The
  // size is asserted rather than expected because the next line reads the first element.
  ASSERT_EQ(a.status_events().size(), 1u);
  EXPECT_EQ(a.status_events()[0], status);
  // The result has two layers: the outer one tells whether reading worked, the inner one whether
  // there is a configuration. Both are checked before the double dereference. The value is kept
  // because the account key id is taken from it later.
  auto file = read_sync_config(a.vault());
  ASSERT_TRUE(file && *file);
  EXPECT_FALSE((*file)->enabled);
  EXPECT_TRUE(*keys::read_remembered_workspace_key(a.store(), "vault-a-" + u));
  EXPECT_TRUE(*keys::read_remembered_passphrase(a.store(), "vault-a-" + u) == std::nullopt);  // root key was remembered
  EXPECT_EQ(a.ok("sync_set_enabled", {{"enabled", true}})["enabled"], true);
  EXPECT_TRUE((*read_sync_config(a.vault()))->enabled);
  EXPECT_EQ(find_workspace(a.ok("sync_list_workspaces"), w1["workspaceId"])["current"], true);

  // B: the phrase typed in capitals with extra spaces unlocks the account; then no phrase is needed.
  Device b(u);
  // Listing with a phrase does more than list: it unlocks the account on this device and stores
  // the phrase. What is stored is the normalised form, as the comparison with the original
  // `phrase` below shows.
  auto listed = b.ok("sync_list_workspaces", {{"passphrase", capitalised_with_spaces(phrase)}});
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(find_workspace(listed, w1["workspaceId"])["current"], false);
  const std::string account = (*file)->account_key_id.value();
  EXPECT_EQ((*keys::read_account_recovery_phrase(b.store(), account))->str(), phrase);
  // The account key is already in B's store, so the passphrase argument is not consulted and a
  // wrong one does no harm.
  EXPECT_EQ(b.ok("sync_list_workspaces", {{"passphrase", "wrong, and ignored"}}).size(), 4u);

  b.open();
  // B binds a vault id of its own to the same workspace and is registered as a second device,
  // hence the different device id.
  auto bs = b.ok("sync_configure_vault", {{"config", b.config("vault-b-" + u, w1["workspaceId"])}});
  EXPECT_NE(bs["deviceId"], status["deviceId"]);
  // Configuring again reuses the device: no registration.
  standin().clear_log();
  auto again = b.ok("sync_configure_vault", {{"config", b.config("vault-b-" + u, w1["workspaceId"])}});
  EXPECT_EQ(again["deviceId"], bs["deviceId"]);
  // Configuring may make other calls to the service; just a registration would mean that the
  // device id had been replaced instead of reused.
  for (const auto& entry : standin().log())
    EXPECT_EQ(entry["path"].get<std::string>().find("RegisterDevice"), std::string::npos);

  // Rename: a stale expected version is the service's refusal; the right one renames the bound one.
  const std::string id = w1["workspaceId"];
  // The workspace is still at version 1, so an expected version of 0 is out of date. The refusal
  // comes from the service as "aborted" and is reported under category "unknown", with the name of
  // the failed call in the message.
  auto stale = b.err("sync_rename_workspace", {{"request", {{"workspaceId", id}, {"name", "Renamed"},
                                                            {"expectedMetadataVersion", 0}}}});
  EXPECT_EQ(stale["category"], "unknown");
  EXPECT_NE(stale["message"].get<std::string>().find("UpdateWorkspaceMetadata failed: aborted"), std::string::npos)
      << stale;
  b.clear_events();
  // The padded id shows that ids are trimmed before use. The version goes from 1 to 2, and since
  // this is the workspace B is bound to, the new name must also reach sync.json and one status
  // event.
  auto renamed = b.ok("sync_rename_workspace", {{"request", {{"workspaceId", " " + id + " "}, {"name", "Renamed"},
                                                             {"expectedMetadataVersion", 1}}}});
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(renamed["metadataVersion"], 2);
  EXPECT_EQ(renamed["current"], true);
  ASSERT_EQ(b.status_events().size(), 1u);
  EXPECT_EQ(b.status_events()[0]["workspaceName"], "Renamed");
  EXPECT_EQ((*read_sync_config(b.vault()))->workspace_name, "Renamed");
  a.clear_events();
  // A renames a workspace it is not bound to. This succeeds, but A's own status has not changed,
  // so no event may be sent.
  a.ok("sync_rename_workspace", {{"request", {{"workspaceId", notes["workspaceId"]}, {"name", "N2"},
                                              {"expectedMetadataVersion", 1}}}});
  EXPECT_TRUE(a.status_events().empty());  // not A's bound workspace

  // Argument errors of the rename request.
  EXPECT_EQ(b.err("sync_rename_workspace", {{"request", {{"name", "x"}}}}),
            "invalid args `request` for command `sync_rename_workspace`: missing field `workspaceId`");
  // Arguments that cannot be decoded answer with a plain string, while errors raised after
  // decoding are objects with a category and a message. That is why this check reads the error as
  // a string and the overflow check below reads its "message".
  EXPECT_NE(b.err("sync_rename_workspace",
                  {{"request", {{"workspaceId", id}, {"name", "x"}, {"expectedMetadataVersion", 1.5}}}})
                .get<std::string>()
                .find("invalid args `request`"),
            std::string::npos);
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. It therefore
  // fails while the arguments are decoded, like the fraction above.
  EXPECT_NE(b.err("sync_rename_workspace", {{"request", {{"workspaceId", id}, {"name", "x"},
                                                         {"expectedMetadataVersion", 9223372036854775808ull}}}})
                .get<std::string>()
                .find("invalid args `request`"),
            std::string::npos);
  // INT64_MAX fits the type and passes decoding, but a rename moves the version up by one and
  // there is no next value. It is refused as an argument error instead of wrapping round.
  EXPECT_EQ(b.err("sync_rename_workspace", {{"request", {{"workspaceId", id}, {"name", "x"},
                                                         {"expectedMetadataVersion", INT64_MAX}}}})["message"],
            "invalid sync argument: workspace metadata version overflow");
  EXPECT_EQ(b.err("sync_rename_workspace", {{"request", "x"}}),
            "invalid args `request` for command `sync_rename_workspace`: invalid type: string \"x\", expected struct "
            "SyncRenameWorkspaceRequest");
  // The id is trimmed first, so two spaces count as a missing id.
  EXPECT_EQ(b.err("sync_rename_workspace", {{"request", {{"workspaceId", "  "}, {"name", "x"},
                                                         {"expectedMetadataVersion", 1}}}})["message"],
            "invalid sync argument: workspace id is required");

  // Remote status: an empty head has no remote changes; the snapshot is cached in sync.json.
  auto remote = b.ok("sync_get_remote_status");
  EXPECT_EQ(remote["workspaceId"], id);
  EXPECT_EQ(remote["hasRemoteChanges"], false);
  EXPECT_EQ(b.ok("sync_get_cached_remote_status"), remote);

  // Deleting the bound workspace is refused during a run, then leaves B not configured.
  b.ok("sync_set_enabled", {{"enabled", true}});
  // Takes the run slot by hand, so the commands see a run in progress without one really working.
  // The returned token is needed to give the slot back, and the deletion further down succeeds
  // only after that.
  auto run = b.state().begin_sync_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(b.err("sync_delete_workspace", {{"workspaceId", id}})["message"],
            "invalid sync argument: sync is already running");
  EXPECT_EQ(b.err("sync_disconnect_vault")["message"], "invalid sync argument: sync is already running");
  b.ok("sync_delete_workspace", {{"workspaceId", notes["workspaceId"]}});  // another one: allowed
  b.state().end_sync_run(*run);
  // With the slot free, deleting the bound workspace also undoes the binding on this device: the
  // answer is the new, unconfigured status and sync.json is gone.
  auto gone = b.ok("sync_delete_workspace", {{"workspaceId", id}});
  EXPECT_EQ(gone["configured"], false);
  EXPECT_EQ(gone["phase"], "notConfigured");
  EXPECT_FALSE(fs::exists(sync_config_path(b.vault())));

  // A, still bound to it, notices on its next remote-status query: the binding is cleared.
  a.clear_events();
  // A was not told about the deletion. The query finds the workspace missing, clears the local
  // binding and answers as if sync had not been set up, rather than passing on the service's
  // error.
  EXPECT_EQ(a.err("sync_get_remote_status"), (json{{"category", "notConfigured"}, {"message", "sync is not configured"}}));
  EXPECT_EQ(a.ok("sync_get_status")["configured"], false);
  EXPECT_FALSE(fs::exists(sync_config_path(a.vault())));
  // Clearing a binding removes what belongs to the vault, such as its workspace key, but keeps the
  // account's root key, so this device can bind again without the phrase.
  EXPECT_TRUE(*keys::read_account_root_key(a.store(), account));
  EXPECT_FALSE(*keys::read_remembered_workspace_key(a.store(), "vault-a-" + u));
}

TEST_F(SyncCommands, ConfigureArgumentErrors) {
  Device a(user());
  a.open();
  auto cfg = a.config("v1", "");
  json missing = cfg;
  // Two fields are missing, and the message names `remoteWorkspaceId`. Decoding stops there,
  // before the values of the other fields are looked at.
  missing.erase("remoteWorkspaceId");
  missing.erase("deviceId");
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", missing}}),
            "invalid args `config` for command `sync_configure_vault`: missing field `remoteWorkspaceId`");
  EXPECT_EQ(a.err("sync_configure_vault", json::object()),
            "invalid args `config` for command `sync_configure_vault`: command sync_configure_vault missing required "
            "key config");
  // The messages the checks below share: entry 0 for a vault id with a forbidden character, entry
  // 1 for a blank root path.
  const std::pair<std::string, std::string> cases[] = {
      {"vaultId", "invalid sync argument: invalid vault_id"},
      {"rootPath", "invalid sync argument: root_path is required"},
  };
  json bad = cfg;
  bad["vaultId"] = "a/b";
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", bad}})["message"], cases[0].second);
  // The explicit length keeps the NUL inside the string. Built from the literal alone, it would
  // end at the NUL and be the valid looking id "a".
  bad["vaultId"] = std::string("a\0b", 3);
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", bad}})["message"], cases[0].second);
  // Start again from the good configuration: the vault id spoilt above would otherwise be reported
  // in place of the root path.
  bad = cfg;
  bad["rootPath"] = " \t";
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", bad}})["message"], cases[1].second);
  // Seven bytes: "/tmp" is four, the NUL one and "/x" two. Cut at the NUL, the path would be
  // "/tmp", an existing directory, and the check would test nothing.
  bad["rootPath"] = std::string("/tmp\0/x", 7);
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", bad}})["message"],
            "invalid sync argument: root_path must not contain NUL");
  bad = cfg;
  bad["vaultId"] = "  ";
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", bad}})["message"], "invalid sync argument: vault_id is required");
}

TEST_F(SyncCommands, FailedRunsAndRestart) {
  const std::string u = user();
  Device a(u);
  const std::string phrase = a.ok("sync_generate_recovery_phrase").get<std::string>();
  auto w = a.ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}});
  const std::string vault_id = "vault-r-" + u;
  a.open();
  a.ok("sync_configure_vault", {{"config", a.config(vault_id, w["workspaceId"], false)}});
  // A fresh binding is switched off, and a run asked for by hand does not switch it on.
  EXPECT_EQ(a.err("sync_run_once")["message"], "invalid sync argument: sync must be enabled before running sync now");
  a.ok("sync_set_enabled", {{"enabled", true}});

  // Not authorised; then not signed in.
  ASSERT_TRUE(auth::set_plugin_authorized(kSyncPluginId, false));
  EXPECT_EQ(a.err("sync_run_once"),
            (json{{"category", "permissionRequired"}, {"message", "sync account permission is required"}}));
  // The permission is set without naming a device, so it has to be granted again before the later
  // steps run sync. The phase stays "error" all the same, because a failed run leaves its result
  // in the status.
  ASSERT_TRUE(auth::set_plugin_authorized(kSyncPluginId, true));
  EXPECT_EQ(a.ok("sync_get_status")["phase"], "error");
  {
    // This device opens A's vault folder with no user and an empty store. The binding is therefore
    // known from sync.json alone, while a run still needs a login. The block ends its life before
    // the next device opens the same folder.
    Device signed_out(std::nullopt, std::make_shared<platform::MemoryCredentialStore>(), a.vault());
    signed_out.open();
    EXPECT_EQ(signed_out.ok("sync_get_status")["configured"], true);  // restored from sync.json
    EXPECT_EQ(signed_out.err("sync_run_once")["category"], "loginRequired");
    EXPECT_EQ(signed_out.ok("sync_get_status")["lastErrorCategory"], "loginRequired");
  }

  // The account key forgotten on this device: no phrase, a wrong phrase, then the deleted workspace.
  Device c(u, std::make_shared<platform::MemoryCredentialStore>(), a.vault());
  c.open();
  // The binding has to survive the rebuild: the runs below are meant to fail for want of a key,
  // not because the vault is not configured.
  c.ok("sync_rebuild_vault_state");
  ASSERT_TRUE(c.ok("sync_get_status")["configured"]);
  // C shares A's account and folder but has an empty store. Neither a workspace key nor an account
  // key is at hand, so the run stops and asks for the passphrase. The wrong phrase that follows
  // ends in the same category.
  EXPECT_EQ(c.err("sync_run_once"),
            (json{{"category", "passphraseFailed"},
                  {"message", "sync crypto error: passphrase is required to unlock workspace key"}}));
  EXPECT_EQ(c.err("sync_run_once", {{"passphrase", "abandon abandon abandon"}})["category"], "passphraseFailed");
  EXPECT_EQ(c.ok("sync_get_status")["phase"], "error");

  // The workspace deleted from another device: the run's lookup fails and the binding is cleared.
  a.ok("sync_delete_workspace", {{"workspaceId", w["workspaceId"]}});
  c.clear_events();
  // The right phrase is passed on purpose, so a passphrase error cannot hide what is tested here:
  // the workspace no longer exists.
  EXPECT_EQ(c.err("sync_run_once", {{"passphrase", phrase}}),
            (json{{"category", "notConfigured"}, {"message", "sync is not configured"}}));
  EXPECT_EQ(c.ok("sync_get_status")["phase"], "notConfigured");
  EXPECT_FALSE(fs::exists(sync_config_path(c.vault())));
}

// ---------------------------------------------------------------- restart, disconnect, faults

TEST_F(SyncCommands, RestartDisconnectAndRebinding) {
  const std::string u = user();
  Device a(u);
  const std::string phrase = a.ok("sync_generate_recovery_phrase").get<std::string>();
  auto w1 = a.ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}});
  // No phrase is needed for the second workspace, since the first creation stored the account key.
  // It is the target of the later rebinding.
  auto w2 = a.ok("sync_create_workspace", {{"request", json::object()}});
  const std::string vault_id = "vault-d-" + u;
  a.write("note.md", "hello\n");
  a.open();
  a.ok("sync_configure_vault", {{"config", a.config(vault_id, w1["workspaceId"])}});
  a.ok("sync_set_enabled", {{"enabled", true}});

  // A local scan counts the new note as a pending upload; without the flag nothing is scanned.
  EXPECT_EQ(a.ok("sync_get_status", {{"scanLocal", nullptr}})["pendingUploads"], 0);
  // The flag has to be true; null counts as not given and left the count at 0 just before.
  EXPECT_EQ(a.ok("sync_get_status", {{"scanLocal", true}})["pendingUploads"], 1);

  // Pretend the note was synced, then bind to another workspace: it must be merged, not replaced.
  auto db = open_sync_db_for_vault(vault_id);
  ASSERT_TRUE(db);
  // Writes values straight into the database that a fresh binding cannot have: a clean file with
  // last commit "c1", both heads at "c1" and the device sequence at 7. Each one must be seen to
  // change after the rebinding.
  ASSERT_EQ(sqlite3_exec(db->handle(),
                         "UPDATE sync_files SET dirty = 0, last_synced_commit_id = 'c1';"
                         "UPDATE sync_vaults SET remote_head_commit_id = 'c1', local_head_commit_id = 'c1', "
                         "next_device_seq = 7;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Same vault id, other workspace. The old heads mean nothing there, so both are cleared and the
  // sequence falls from 7 to 1. The note is dirty again and has no last synced commit, so the next
  // run cannot mistake it for a file the new workspace already knows.
  a.ok("sync_configure_vault", {{"config", a.config(vault_id, w2["workspaceId"])}});
  auto row = get_vault(*db, vault_id);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->remote_head_commit_id);
  EXPECT_FALSE((*row)->local_head_commit_id);
  EXPECT_EQ((*row)->next_device_seq, 1);
  auto dirty = list_dirty_files(*db);
  ASSERT_TRUE(dirty);
  ASSERT_EQ(dirty->size(), 1u);
  EXPECT_FALSE(dirty->front().last_synced_commit_id);

  // Restart: the status comes back from sync.json; the remembered key needs no passphrase.
  a.restart();
  a.open();
  auto restored = a.ok("sync_get_status");
  EXPECT_EQ(restored["configured"], true);
  EXPECT_EQ(restored["enabled"], false);  // a new binding starts switched off
  EXPECT_EQ(restored["remoteWorkspaceId"], w2["workspaceId"]);
  a.ok("sync_set_enabled", {{"enabled", true}});
  // Uses `call` instead of `ok` because success is not required here. The one thing checked is
  // that a failure, if there is one, is not for want of a passphrase.
  auto after = a.call("sync_run_once");
  if (!after) {
    EXPECT_NE(after.error()["category"], "passphraseFailed") << after.error().dump();
  }

  // Disconnect: the three vault items, sync.json and the row go; the account items stay.
  ASSERT_TRUE(sqlite3_exec(db->handle(), "UPDATE sync_files SET dirty = 0, last_synced_commit_id = 'c9';", nullptr,
                           nullptr, nullptr) == SQLITE_OK);
  a.clear_events();
  auto out = a.ok("sync_disconnect_vault");
  EXPECT_EQ(out["configured"], false);
  // One event for the whole disconnect, although it touches the store, the file and the database.
  ASSERT_EQ(a.status_events().size(), 1u);
  EXPECT_FALSE(*keys::read_remembered_workspace_key(a.store(), vault_id));
  EXPECT_FALSE(*keys::read_remembered_passphrase(a.store(), vault_id));
  EXPECT_FALSE(*keys::read_device_signing_key(a.store(), vault_id));
  EXPECT_FALSE(fs::exists(sync_config_path(a.vault())));
  EXPECT_FALSE(*get_vault(*db, vault_id));
  // The account id comes from the status read before the disconnect. The items stored under it
  // belong to the account and not to the vault, so they must still be there.
  const std::string account = restored["accountKeyId"];
  EXPECT_TRUE(*keys::read_account_root_key(a.store(), account));
  EXPECT_TRUE(*keys::read_account_recovery_phrase(a.store(), account));
  // The file rows outlive the vault's row. The note was set to clean with commit "c9" just before
  // the disconnect, so a count of 1 shows that the disconnect itself marked it dirty.
  EXPECT_EQ(list_dirty_files(*db)->size(), 1u);  // marked for merge on the next binding
  // Disconnecting twice is not an error.
  EXPECT_EQ(a.ok("sync_disconnect_vault")["configured"], false);  // nothing left: answers the status
}

TEST_F(SyncCommands, NewerSyncFileIsLeftAloneOlderOneIsReset) {
  Device a(user());
  Key32 k;
  random_fill(k.data(), k.size());
  // Version 3 is newer than this code knows and version 1 is older. The newer file comes first and
  // stays in place, and the second pass overwrites it.
  for (int version : {3, 1}) {
    const std::string text = "{\"schemaVersion\":" + std::to_string(version) +
                             R"(,"vaultId":"vv","remoteWorkspaceId":"w","deviceId":"d","enabled":true,)"
                             R"("rememberWorkspaceKey":true,"secure":{"workspaceKeyAccount":"a",)"
                             R"("passphraseAccount":"b","deviceSigningKeyAccount":"c"},"updatedAtMs":1})";
    fs::create_directories(a.vault() / ".tavo");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the vault is opened.
    std::ofstream(sync_config_path(a.vault())) << text;
    // The key is stored under "vv", the vault id in the file. Its presence afterwards tells
    // whether the opening cleaned up the credentials too.
    ASSERT_TRUE(keys::remember_workspace_key(a.store(), "vv", k));
    a.clear_events();
    a.open();
    EXPECT_EQ(a.ok("sync_get_status")["configured"], false);
    ASSERT_FALSE(a.status_events().empty());
    // Both files leave the vault unconfigured, but what remains differs. For version 3, file and
    // key stay, so a newer application can still use them; for version 1, both are removed.
    const bool newer = version > 2;
    EXPECT_EQ(fs::exists(sync_config_path(a.vault())), newer) << version;
    EXPECT_EQ(keys::read_remembered_workspace_key(a.store(), "vv")->has_value(), newer) << version;
    // The vault must be closed so that the next pass opens it anew and reads the file just
    // written.
    a.ok("vault_close");
  }
}

TEST(SyncHelpers, RemoteChangesCompareTheServiceHeadWithTheLocalHead) {
  // The service's head is "c3". The comparison uses the head applied locally, not the one recorded
  // by the last pull: with recorded "c3" and local "c2" there are changes, and once local is "c3"
  // there are none.
  client::SyncHead head{"c3", "", 3};
  SyncVaultRecord row;
  row.remote_head_commit_id = "c3";  // a pull recorded the head, then failed before applying it
  row.local_head_commit_id = "c2";
  EXPECT_TRUE(remote_status_from_head("w", row, head, 1).has_remote_changes);
  row.local_head_commit_id = "c3";
  EXPECT_FALSE(remote_status_from_head("w", row, head, 1).has_remote_changes);
  // Without a row nothing has been applied, so an existing head counts as a change. An empty head
  // does not, as there is nothing to fetch.
  EXPECT_TRUE(remote_status_from_head("w", std::nullopt, head, 1).has_remote_changes);
  EXPECT_FALSE(remote_status_from_head("w", std::nullopt, client::SyncHead{}, 1).has_remote_changes);
}

TEST(SyncHelpers, DeviceNames) {
  struct Case {
    const char* computername;
    const char* hostname;
    std::optional<std::string> want;  // none: the system's host name
  };
  // gethostname need not end a truncated name with a NUL. The zeroed buffer and the size less one
  // make sure that the last byte stays zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // COMPUTERNAME wins whenever it is set: a blank one gives "This device" and does not fall
  // through to HOSTNAME. HOSTNAME is trimmed, and one that is not valid UTF-8 is passed over in
  // favour of the system's host name.
  const Case cases[] = {
      {" \t", "ignored", "This device"},
      {nullptr, "  box  ", "box"},
      {nullptr, "\xff\xfe", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"pc", "box", "pc"},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed in each round, so no value of the previous case can leak
    // into this one.
    c.computername ? ::setenv("COMPUTERNAME", c.computername, 1) : ::unsetenv("COMPUTERNAME");
    c.hostname ? ::setenv("HOSTNAME", c.hostname, 1) : ::unsetenv("HOSTNAME");
    SyncVaultConfig config;
    EXPECT_EQ(device_display_name(config), c.want.value_or(host[0] ? std::string(host) : "This device"));
    // A name in the configuration is trimmed and wins over the environment, whatever the case has
    // set.
    config.device_name = " Mine ";
    EXPECT_EQ(device_display_name(config), "Mine");
  }
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");

  // Two devices of one machine name register under names that tell them apart.
  ::setenv("COMPUTERNAME", "box", 1);
  // The seeds differ in one byte, which is enough for two different key pairs on what looks like
  // the same machine.
  Key32 seed_a{}, seed_b{};
  seed_b.data()[0] = 1;
  const SigningKey a(seed_a), b(seed_b);
  SyncVaultConfig config;
  const std::string name_a = device_name_for(config, a), name_b = device_name_for(config, b);
  EXPECT_NE(name_a, name_b);
  // The suffix is the first two bytes of the public key in hexadecimal: bytes 0x0a and 0xff would
  // give "box (0aff)". It depends on the key alone, so asking again gives the same name. A
  // configured name gets no suffix.
  EXPECT_EQ(name_a, fmt::format("box ({:02x}{:02x})", a.public_key()[0], a.public_key()[1]));
  EXPECT_EQ(device_name_for(config, a), name_a);
  config.device_name = " Mine ";
  EXPECT_EQ(device_name_for(config, a), "Mine");
  ::unsetenv("COMPUTERNAME");
}

// The command names and answer shapes through tavo-cli's JSON lines (signed out: a memory store).
TEST(SyncCli, CommandsAnswerThroughTheJsonLinesDriver) {
  const fs::path home = make_temp("clihome");
  const fs::path in = home / "in.jsonl";
  // The requests are written as raw text because the first one repeats the key `config`, which a
  // json object could not hold. The temporary stream closes the file before the program reads it.
  std::ofstream(in) << R"({"id":1,"cmd":"sync_configure_vault","args":{"config":{"vaultId":"a"},"config":{}}}
{"id":2,"cmd":"sync_configure_vault","args":{"config":{"vaultId":"v","rootPath":"/tmp","remoteWorkspaceId":"","deviceId":"","rememberWorkspaceKey":true}}}
{"id":3,"cmd":"sync_run_once","args":{}}
{"id":4,"cmd":"sync_get_status","args":{"scanLocal":true}}
{"id":5,"cmd":"sync_get_cached_remote_status","args":{}}
{"id":6,"cmd":"sync_list_conflicts","args":{}}
{"id":7,"cmd":"sync_disconnect_vault","args":{}}
{"id":8,"cmd":"sync_delete_workspace","args":{"workspaceId":" "}}
)";
  // HOME points into the temporary directory, so the program does not touch the data of the user
  // running the tests. TAVO_CLI is a string literal, joined to its neighbours by the compiler.
  const std::string cmd = "HOME='" + home.string() + "' TAVO_CREDENTIAL_STORE=memory '" TAVO_CLI "' < '" +
                          in.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit code is 0 although several commands fail: a command's error is an answer, not a
  // failure of the driver.
  EXPECT_EQ(pclose(p), 0);
  fs::remove_all(home);
  std::map<int, json> replies;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto j = json::parse(line);
    // Replies are filed by their id, so their order does not matter. Lines without an id are
    // skipped.
    if (j.contains("id")) replies[j["id"].get<int>()] = j;
  }
  // Decoding comes before the login check: this request fails on its duplicate key, while the
  // well-formed second one gets as far as `loginRequired`. Both are sent signed out.
  EXPECT_EQ(replies[1]["error"], "invalid args `config` for command `sync_configure_vault`: duplicate key `config`");
  EXPECT_EQ(replies[2]["error"], (json{{"category", "loginRequired"}, {"message", "sync login is required"}}));
  EXPECT_EQ(replies[3]["error"], (json{{"category", "notConfigured"}, {"message", "sync is not configured"}}));
  EXPECT_EQ(replies[4]["value"]["phase"], "notConfigured");
  EXPECT_EQ(replies[5]["value"], nullptr);
  EXPECT_EQ(replies[6]["value"], json::array());
  EXPECT_EQ(replies[7]["value"]["configured"], false);
  // The blank id is reported even though nobody is signed in, so the argument is checked before
  // the login.
  EXPECT_EQ(replies[8]["error"]["message"], "invalid sync argument: workspace id is required");
}

TEST(SyncHelpers, ConfiguredRootAgainstTheOpenVault) {
  const fs::path dir = make_temp("root");
  // The link sits beside the directory and not inside it, so removing the directory does not take
  // the link along.
  const fs::path link = dir.string() + "-link";
  fs::create_directory_symlink(dir, link);
  SyncRuntimeStatus status;
  vault::VaultState none;
  status.root_path = " " + dir.string() + " ";
  EXPECT_EQ(*status_vault_root(status, none), dir.string());  // no vault open: the configured root
  vault::VaultState open;
  open.begin_open(dir.string(), false);
  // Three spellings of the open folder: a trailing slash, a symbolic link and a doubled slash.
  // Each is accepted, and the answer is the path the vault was opened with, not the spelling in
  // the configuration.
  for (const std::string& same : {dir.string() + "/", link.string(), dir.string() + "//"}) {
    status.root_path = same;
    auto r = status_vault_root(status, open);
    ASSERT_TRUE(r) << same;
    EXPECT_EQ(*r, dir.string());
  }
  // An existing directory that is not the open vault is refused. Otherwise a run could sync the
  // files of one folder under the binding of another.
  status.root_path = "/tmp";
  EXPECT_EQ(status_vault_root(status, open).error().message(),
            "invalid sync argument: configured sync vault is not the currently open vault");
  status.root_path = "  ";
  EXPECT_EQ(status_vault_root(status, open).error().message(),
            "invalid sync argument: root_path is required before running sync");
  open.close();
  // Removes the link itself, not the folder it points to.
  fs::remove(link);
  fs::remove_all(dir);
}

TEST(SyncHelpers, WorkspaceNames) {
  SyncVaultConfig c;
  // The name comes from the last part of the path, with the trailing slash ignored. The root "/"
  // has no such part and falls back to "Workspace"; a configured name wins over both.
  c.root_path = "/Users/x/My Notes/";
  EXPECT_EQ(workspace_display_name(c), "My Notes");
  c.root_path = "/";
  EXPECT_EQ(workspace_display_name(c), "Workspace");
  c.workspace_name = " Mine ";
  EXPECT_EQ(workspace_display_name(c), "Mine");
  EXPECT_EQ(*normalized_workspace_name("  Notes  "), "Notes");
  EXPECT_EQ(*normalized_workspace_name("Caf\u00e9 \u2014 2024"), "Caf\u00e9 \u2014 2024");
  // The first entry needs its length, or it would end at the NUL. The last literal is split
  // because "e" is a hexadecimal digit and would become part of the escape before it. Its bytes C2
  // 85 are U+0085, a control character outside ASCII, so a check of bytes below 0x20 alone would
  // not catch it.
  for (std::string bad : {std::string("a\0b", 3), std::string("\x01\x1b[31mred"), std::string("two\nlines"),
                          std::string("del\x7f"), std::string("c1\xc2\x85" "end")}) {
    auto r = normalized_workspace_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid sync argument: workspace name must not contain control characters");
  }
  // With no row in the database, the configured device id is reused, trimmed.
  EXPECT_EQ(reusable_device_id_for_workspace("w", " d ", std::nullopt), "d");
  SyncVaultRecord row;
  row.remote_workspace_id = "other";
  row.device_id = "x";
  // The row belongs to another workspace, so neither its device id "x" nor the configured "d" may
  // be used.
  EXPECT_EQ(reusable_device_id_for_workspace("w", "d", row), std::nullopt);
}

// ---------------------------------------------------------------- runs to convergence

// Two devices of one account bound to one workspace, both enabled.
struct Pair {
  // Must stay declared before `a`: members are initialised in the order of declaration, and `a` is
  // built from this name.
  std::string u = "pair-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
  Device a{u};
  // Held by pointer because B is created only once the workspace exists, and because a test can
  // then end B alone with reset().
  std::unique_ptr<Device> b;
  std::string phrase, workspace;

  static int& counter() {
    static int n = 0;
    return n;
  }
  // The order matters: the phrase creates the account key, and the workspace must exist before
  // either vault is bound. B first lists with the phrase to unlock the account, so its configure
  // call needs none. Enabling comes last, since a binding starts switched off.
  Pair() {
    phrase = a.ok("sync_generate_recovery_phrase").get<std::string>();
    workspace = a.ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}})["workspaceId"];
    a.open();
    a.ok("sync_configure_vault", {{"config", a.config("va-" + u, workspace)}});
    a.ok("sync_set_enabled", {{"enabled", true}});
    b = std::make_unique<Device>(u);
    b->ok("sync_list_workspaces", {{"passphrase", capitalised_with_spaces(phrase)}});
    b->open();
    b->ok("sync_configure_vault", {{"config", b->config("vb-" + u, workspace)}});
    b->ok("sync_set_enabled", {{"enabled", true}});
  }
  // Three runs are needed for changes on both sides. A publishes, B takes A's changes and
  // publishes its own, and A's second run fetches those.
  void run_both() {
    a.ok("sync_run_once");
    b->ok("sync_run_once");
    a.ok("sync_run_once");
  }
};

TEST_F(SyncCommands, SetUpToConvergenceAndChangesBothWays) {
  Pair p;
  p.a.write("one.md", "first\n");
  p.a.write("dir/two.md", "second\n");
  p.a.write("Case.md", "case\n");
  p.a.clear_events();
  auto done = p.a.ok("sync_run_once");
  EXPECT_EQ(done["phase"], "idle");
  EXPECT_TRUE(done["lastSyncedAtMs"].is_number());
  std::vector<std::string> phases;
  bool uploads_counted = false;
  for (const auto& e : p.a.status_events()) {
    // Repeated events of one phase are folded into one entry, so the list holds the changes of
    // phase and not the number of progress reports.
    if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
    if (e["transfer"]["uploadCompletedObjects"].get<int64_t>() > 0) uploads_counted = true;
  }
  // "applying" comes first because a run pulls before it plans its own uploads.
  EXPECT_EQ(phases.front(), "applying");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "planning"), phases.end());
  EXPECT_NE(std::find(phases.begin(), phases.end(), "transferring"), phases.end());
  EXPECT_EQ(phases.back(), "idle");
  EXPECT_TRUE(uploads_counted);
  p.b->ok("sync_run_once");
  EXPECT_EQ(tree_of(p.a.vault()), tree_of(p.b->vault()));
  EXPECT_EQ(tree_of(p.b->vault()).size(), 3u);

  // Edits, a deletion, a move and a case-only rename on B reach A.
  p.b->write("one.md", "first\nmore\n");
  fs::remove(p.b->vault() / "dir/two.md");
  // On a file system that ignores case, both names mean the same file, so the check below looks
  // for the new spelling in A's tree.
  fs::rename(p.b->vault() / "Case.md", p.b->vault() / "case.md");
  p.b->write("moved/three.md", "third\n");
  p.b->ok("sync_run_once");
  p.a.ok("sync_run_once");
  EXPECT_EQ(tree_of(p.a.vault()), tree_of(p.b->vault()));
  EXPECT_TRUE(tree_of(p.a.vault()).contains("case.md"));

  // A deletion on A, counted by the page's status query, is gone on B after both run.
  fs::remove(p.a.vault() / "one.md");
  // A deletion is something to send, so it counts as one pending upload.
  EXPECT_EQ(p.a.ok("sync_get_status", {{"scanLocal", true}})["pendingUploads"], 1);
  p.run_both();
  EXPECT_FALSE(fs::exists(p.b->vault() / "one.md"));
  EXPECT_EQ(tree_of(p.a.vault()), tree_of(p.b->vault()));
  EXPECT_EQ(p.a.ok("sync_get_status", {{"scanLocal", true}})["pendingUploads"], 0);

  // A pull failing on its second commit still shows remote changes.
  p.a.write("x.md", "1\n");
  // Each of A's two runs makes a commit of its own, so B is two commits behind. The failure below
  // needs that, as it has to fall between them.
  p.a.ok("sync_run_once");
  p.a.write("y.md", "2\n");
  p.a.ok("sync_run_once");
  // The addresses asked ahead are refused, then those of the second commit's body (after the first
  // commit's body and pack).
  standin().rule({{"method", "CreateObjectDownloadBatch"}, {"bearer", p.b->token()}, {"nth", 1},
                  {"action", {{"connectError", {{"code", "unavailable"}}}}}});
  // Request 1, made ahead, may fail without harm. Request 2 is let through and serves the first
  // commit, and request 3 fails the second. The run then ends as "offline".
  standin().rule({{"method", "CreateObjectDownloadBatch"}, {"bearer", p.b->token()}, {"nth", 3},
                  {"action", {{"connectError", {{"code", "unavailable"}}}}}});
  EXPECT_EQ(p.b->err("sync_run_once")["category"], "offline");
  standin().clear_rules();
  // B has applied the commit with x.md but not the one with y.md. Its local head is behind the
  // service's, so changes are still shown although the failed pull had already seen the newer
  // head.
  EXPECT_EQ(p.b->ok("sync_get_remote_status")["hasRemoteChanges"], true);
  p.b->ok("sync_run_once");
  EXPECT_EQ(p.b->ok("sync_get_remote_status")["hasRemoteChanges"], false);
  EXPECT_EQ(tree_of(p.a.vault()), tree_of(p.b->vault()));

  // A snapshot read before a run that took its commits counts no download after the run.
  p.a.write("z.md", "3\n");
  p.a.ok("sync_run_once");
  EXPECT_EQ(p.b->ok("sync_get_remote_status")["hasRemoteChanges"], true);
  // The scan itself does not ask for anything to be downloaded; the 1 comes from the remote status
  // fetched just before. After the run the count must be 0 without a new remote query, so the old
  // snapshot may not be taken at its word.
  EXPECT_EQ(p.b->ok("sync_get_status", {{"scanLocal", true}})["pendingDownloads"], 1);
  p.b->ok("sync_run_once");
  EXPECT_EQ(p.b->ok("sync_get_status", {{"scanLocal", true}})["pendingDownloads"], 0);
  EXPECT_EQ(p.b->ok("sync_get_status")["pendingDownloads"], 0);
  EXPECT_EQ(p.b->ok("sync_get_remote_status")["hasRemoteChanges"], false);
}

TEST_F(SyncCommands, ConcurrentEditsMergeOrLeaveAConflictCopy) {
  Pair p;
  p.a.write("n.md", "a\nb\nc\nd\ne\n");
  // Gives both devices the same text to start from, the base that the merge below needs.
  p.run_both();
  p.a.write("n.md", "A\nb\nc\nd\ne\n");
  p.b->write("n.md", "a\nb\nc\nd\nE\n");
  p.run_both();
  // A changed the first line and B the last. The edits do not overlap, so both survive: "A" at the
  // top and "E" at the bottom.
  EXPECT_EQ(*read_file(p.a.vault() / "n.md"), "A\nb\nc\nd\nE\n");
  EXPECT_EQ(tree_of(p.a.vault()), tree_of(p.b->vault()));

  // Now both replace the whole text, so there is nothing to merge line by line. A runs first and
  // gets its version published; B then meets the conflict.
  p.a.write("n.md", "from a\n");
  p.b->write("n.md", "from b\n");
  p.a.ok("sync_run_once");
  auto status = p.b->ok("sync_run_once");
  EXPECT_EQ(status["conflictCount"], 1);
  auto conflicts = p.b->ok("sync_list_conflicts");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0]["path"], "n.md");
  EXPECT_EQ(conflicts[0]["status"], "open");
  // All texts are joined because this check is about loss: both versions must exist somewhere in
  // B's tree, whichever file holds which.
  std::string texts;
  for (const auto& [path, text] : tree_of(p.b->vault())) texts += text;
  EXPECT_NE(texts.find("from a"), std::string::npos);
  EXPECT_NE(texts.find("from b"), std::string::npos);
  EXPECT_FALSE(conflicts[0].contains("localCommitId"));

  // A, whose edit B set aside, gets B's text and the copy holding its own: it counts the conflict too.
  const std::string copy = conflicts[0]["conflictPath"];
  EXPECT_EQ(p.a.ok("sync_run_once")["conflictCount"], 1);
  // B's text keeps the path, and A's own edit lives on in the copy. The name of the copy is the
  // same on both devices.
  EXPECT_EQ(*read_file(p.a.vault() / "n.md"), "from b\n");
  EXPECT_EQ(*read_file(p.a.vault() / copy), "from a\n");
  auto on_a = p.a.ok("sync_list_conflicts");
  ASSERT_EQ(on_a.size(), 1u);
  EXPECT_EQ(on_a[0]["path"], "n.md");
  EXPECT_EQ(on_a[0]["conflictPath"], copy);
  EXPECT_TRUE(on_a[0].contains("localCommitId"));
  // B pulls nothing of it back; A removing its copy resolves A's conflict.
  EXPECT_EQ(p.b->ok("sync_run_once")["conflictCount"], 1);
  // No run is needed: the conflict is gone from the list as soon as its copy is gone from the
  // disk. B has a copy of its own, which is removed separately below.
  fs::remove(p.a.vault() / copy);
  EXPECT_EQ(p.a.ok("sync_list_conflicts"), json::array());

  fs::remove(p.b->vault() / copy);
  EXPECT_EQ(p.b->ok("sync_list_conflicts"), json::array());
  EXPECT_EQ(p.b->ok("sync_get_status")["conflictCount"], 0);
}

TEST_F(SyncCommands, HeadRaceEndsWithAMergeCommitAndASecondConflictFails) {
  Pair p;
  p.a.write("x.md", "x\n");
  p.run_both();
  // Read before the race: this head becomes one of the merge commit's two parents.
  const std::string b_head = p.b->ok("sync_get_remote_status")["remoteHeadCommitId"];

  // B's publish is held while A publishes; B's run then ends with a merge commit.
  auto race = [&](const std::string& a_file, const json& then_rule) {
    // Without this, the wait below could be satisfied by a publish from an earlier run, and A
    // would start before B is held.
    standin().clear_log();
    // The bearer limits the rule to B, so A can publish meanwhile. One use is enough: B's second
    // publish, with the merge commit, must not be held as well.
    const int held = standin().rule({{"method", "PublishCommit"}, {"bearer", p.b->token()}, {"times", 1},
                                     {"action", {{"hold", true}}}});
    // The launch policy is needed. A deferred task would not start until get(), and nothing would
    // reach the held publish.
    auto run_b = std::async(std::launch::async, [&] { return p.b->call("sync_run_once"); });
    wait_until_logged("PublishCommit");
    // Added only now because B's first publish has already been caught by the hold. The rule
    // therefore applies to the next one.
    if (!then_rule.is_null()) standin().rule(then_rule);  // for B's next publish
    // Other commands answer during the run.
    EXPECT_EQ(p.b->err("sync_run_once")["message"], "invalid sync argument: sync is already running");
    EXPECT_EQ(p.b->ok("sync_get_status")["configured"], true);
    p.a.write(a_file, "from a\n");
    p.a.ok("sync_run_once");
    // A's commit is the head by now, so B's publish, once released, is refused and B has to take
    // that commit and try again.
    standin().release(held);
    return run_b.get();
  };
  p.b->write("y.md", "from b\n");
  auto rb = race("z.md", nullptr);
  ASSERT_TRUE(rb) << rb.error().dump();
  // A has not run since the race, so its local head is still the commit it published while B was
  // held.
  const std::string a_head = p.a.ok("sync_get_remote_status")["localHeadCommitId"];
  json merge;
  const json commits = standin().dump()["state"]["sync"]["commits"][p.workspace];
  for (const auto& c : commits)
    if (c["commitKind"] == 2) merge = c;
  ASSERT_TRUE(merge.is_object()) << commits.dump();
  // The order is part of the check: the commit B had to take comes first, then the head B started
  // from.
  EXPECT_EQ(merge["parentCommitIds"], (json{a_head, b_head}));
  p.a.ok("sync_run_once");
  EXPECT_EQ(tree_of(p.a.vault()), tree_of(p.b->vault()));

  // The same race with the merge commit refused again: the second head conflict fails the run.
  p.b->write("y.md", "again\n");
  // B's first publish is refused because A was quicker, and its merge commit is then refused by
  // this rule. The run does not try a third time but passes on the error.
  auto failed = race("w.md", {{"method", "PublishCommit"}, {"bearer", p.b->token()}, {"times", 1},
                              {"action", {{"connectError", {{"code", "aborted"}, {"message", "head conflict: forced"}}}}}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error()["message"].get<std::string>().find("head conflict"), std::string::npos) << failed.error();
  standin().clear_rules();
  EXPECT_EQ(p.b->ok("sync_get_status")["phase"], "error");
}

// Another device publishing after a run's pull has looked at the head: the run's publish is
// refused, and the run takes the new commit and ends with a merge commit.
TEST_F(SyncCommands, AHeadMovedAfterThePullEndsWithAMergeCommit) {
  Pair p;
  p.a.write("x.md", "x\n");
  p.run_both();
  p.b->write("y.md", "from b\n");
  standin().clear_log();
  // B's pull finds nothing new; its push waits at the reservation while A publishes.
  const int held = standin().rule({{"method", "ReserveObjectIds"}, {"bearer", p.b->token()}, {"times", 1},
                                   {"action", {{"hold", true}}}});
  auto run_b = std::async(std::launch::async, [&] { return p.b->call("sync_run_once"); });
  // The reservation belongs to the push, so by the time it is logged B's pull is over and has not
  // seen A's commit. In the race test above it is the publish that is held, a later step.
  wait_until_logged("ReserveObjectIds");
  p.a.write("z.md", "from a\n");
  p.a.ok("sync_run_once");
  standin().release(held);
  auto rb = run_b.get();
  ASSERT_TRUE(rb) << rb.error().dump();
  const json commits = standin().dump()["state"]["sync"]["commits"][p.workspace];
  EXPECT_TRUE(std::any_of(commits.begin(), commits.end(), [](const json& c) { return c["commitKind"] == 2; }))
      << commits.dump();
  p.a.ok("sync_run_once");
  EXPECT_EQ(tree_of(p.a.vault()), tree_of(p.b->vault()));
  // One file from the common start and one from each device: x.md, y.md and z.md.
  EXPECT_EQ(tree_of(p.a.vault()).size(), 3u);
}

// A run lets go of the vault before it answers: the next run, of this process or another, finds
// the lock free; and the housekeeping it does when due keeps the cached trees few.
TEST_F(SyncCommands, ARunAnswersOnceItHasLetGoOfTheVault) {
  Pair p;
  auto path = sync_db_path_for_vault("va-" + p.u);
  ASSERT_TRUE(path);
  // 14 runs with a change each are more than the 10 cached entries allowed below, so a cache that
  // only grew would go over the limit.
  for (int i = 0; i < 14; ++i) {
    p.a.write("n.md", "change " + std::to_string(i) + "\n");
    p.a.ok("sync_run_once");
    // A wait of zero means that the lock must be free at this very moment; with any patience, a
    // run that let go just after answering would pass unnoticed. The lock is not kept, so the next
    // round's run can take it.
    EXPECT_TRUE(lock_sync_run(*path, std::chrono::milliseconds(0))) << "run " << i << " answered holding the lock";
    auto db = open_sync_db(*path);
    ASSERT_TRUE(db);
    sqlite3_stmt* s = nullptr;
    // Adds up the rows of both cache tables, so growth in either one counts towards the limit of
    // 10.
    ASSERT_EQ(sqlite3_prepare_v2(db->handle(),
                                 "SELECT (SELECT count(*) FROM sync_commit_trees) + "
                                 "(SELECT count(*) FROM sync_tree_changes)",
                                 -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_LE(sqlite3_column_int64(s, 0), 10) << "run " << i;
    sqlite3_finalize(s);
  }
}

TEST_F(SyncCommands, QuittingDoesNotWaitForARun) {
  Pair p;
  p.b->write("y.md", "y\n");
  standin().clear_log();
  // No limit on its use: a publish by B is held for as long as the rule stands.
  const int held = standin().rule({{"method", "PublishCommit"}, {"bearer", p.b->token()}, {"action", {{"hold", true}}}});
  auto run = std::async(std::launch::async, [&] { return p.b->call("sync_run_once"); });
  // B is destroyed only after the publish is logged, when the run's thread is already deep in its
  // call and has no more need to read the pointer `p.b`.
  wait_until_logged("PublishCommit");
  // The application quits while the publish is held: the quit ends without the publish's answer.
  auto quit = std::async(std::launch::async, [&] { p.b.reset(); });
  // The time limit turns a hanging quit into a failed expectation. In that case the publish is
  // released, because the get() below would otherwise wait for ever.
  const bool quit_alone = quit.wait_for(tavo_test::scaled(std::chrono::seconds(20))) == std::future_status::ready;
  if (!quit_alone) standin().release(held);
  EXPECT_TRUE(quit_alone) << "quitting waited for the held publish";
  quit.get();
  auto r = run.get();
  ASSERT_FALSE(r);
  // The interrupted run still gets an answer, an error, so its caller is not left waiting.
  EXPECT_EQ(r.error()["category"], "server");
  standin().release(held);
  standin().clear_rules();
}

TEST_F(SyncCommands, PassphraseEnvelopeRoute) {
  Pair p;
  p.a.write("x.md", "x\n");
  p.a.ok("sync_run_once");
  // The workspace key, wrapped under a workspace passphrase as another client makes it.
  auto key = *keys::read_remembered_workspace_key(p.a.store(), "va-" + p.u);
  ASSERT_TRUE(key);
  // The cost is set very low, 8 KiB and one pass, to keep the test quick. The parameters travel
  // with the envelope, so the reader derives the key with the same values.
  Argon2idKdfParams kdf;
  kdf.salt = secure_storage::base64_encode("0123456789abcdef");
  kdf.mem_kib = 8;
  kdf.iterations = 1;
  auto kek = *passphrase_kek("workspace words", kdf);
  // XChaCha20-Poly1305 takes a nonce of 24 bytes.
  const std::string nonce = random_bytes(24);
  auto ct = *aead_encrypt(kek, nonce, *canonical_json(KeyEnvelopeAad::passphrase(p.workspace, "pw:1")), key->view());
  const std::string wrapped =
      WrappedKey{"XChaCha20-Poly1305", secure_storage::base64_encode(nonce), secure_storage::base64_encode(ct)}.to_json();
  standin().control({{"op", "sync.seedEnvelope"},
                     {"workspaceId", p.workspace},
                     {"envelope",
                      {{"envelopeId", "pw:1"}, {"recipientType", 1}, {"keyVersion", 1}, {"kdfParamsJson", kdf.to_json()},
                       {"encryptedEnvelope", secure_storage::base64_encode(wrapped)}, {"createdByDeviceId", "other"}}}});

  // A binding without an account key and without a remembered workspace key.
  Device c(p.u, std::make_shared<platform::MemoryCredentialStore>(), p.b->vault());
  auto signing = keys::read_device_signing_key(p.b->store(), "vb-" + p.u);
  ASSERT_TRUE(signing && *signing);
  // C takes over B's vault folder and with it the device id in sync.json, so it also needs the
  // signing key of that device.
  ASSERT_TRUE(keys::remember_device_signing_key(c.store(), "vb-" + p.u, **signing));
  // B has to be gone before C opens the same folder.
  p.b.reset();
  auto file = **read_sync_config(c.vault());
  auto config = runtime_config_from_file(c.vault(), file);
  // Without an account key id, the run cannot reach the workspace key through the account. The
  // passphrase envelope is the way left. The file has to be written before the vault is opened,
  // since opening reads it.
  config.account_key_id.reset();
  ASSERT_TRUE(write_sync_config_with_status(c.vault(), config, true, 1, file.status));
  c.open();
  EXPECT_EQ(c.err("sync_run_once")["message"], "sync crypto error: passphrase is required to unlock workspace key");
  // Unlike the missing passphrase above, the wrong one is actually tried: it derives another key,
  // and the unwrapping fails.
  EXPECT_EQ(c.err("sync_run_once", {{"passphrase", "other words"}}),
            (json{{"category", "passphraseFailed"}, {"message", "sync crypto error: workspace key unwrap failed"}}));
  EXPECT_EQ(c.ok("sync_get_status")["lastErrorCategory"], "passphraseFailed");
  // The spaces around the passphrase are trimmed before the key is derived, and the trimmed words
  // are what the store then holds.
  EXPECT_EQ(c.ok("sync_run_once", {{"passphrase", "  workspace words "}})["phase"], "idle");
  EXPECT_EQ(*read_file(c.vault() / "x.md"), "x\n");
  EXPECT_EQ((*keys::read_remembered_passphrase(c.store(), "vb-" + p.u))->str(), "workspace words");
  EXPECT_EQ(c.ok("sync_run_once")["phase"], "idle");  // remembered now
}

TEST_F(SyncCommands, SyncDisabledAndQuota) {
  Pair p;
  p.a.write("x.md", "x\n");
  standin().control({{"op", "sync.disable"}, {"user", p.u}});
  // The file written before stays unsent through both failures, so the last run still has
  // something to publish.
  EXPECT_EQ(p.a.err("sync_run_once")["category"], "syncDisabled");
  standin().control({{"op", "sync.disable"}, {"user", p.u}, {"disabled", false}});
  // The service's "resource_exhausted" is shown as `quotaExceeded`. The rule applies once, so the
  // run after it succeeds without the rules being cleared.
  standin().rule({{"method", "ReserveObjectIds"}, {"bearer", p.a.token()}, {"times", 1},
                  {"action", {{"connectError", {{"code", "resource_exhausted"}, {"message", "quota"}}}}}});
  EXPECT_EQ(p.a.err("sync_run_once")["category"], "quotaExceeded");
  p.a.ok("sync_run_once");
}

}  // namespace
}  // namespace tavo::sync
