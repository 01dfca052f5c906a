// The sync commands through the command table of real applications ("devices"), each with its
// own credential store and vault, against the loopback stand-in over HTTP.
#include "sync/service.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "auth.hpp"
#include "common/fs.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "standin/standin.hpp"
#include "sync/commands.hpp"
#include "sync/keys.hpp"
#include "vault/vault.hpp"

namespace tavo::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// mkdtemp() replaces the X's in place, so it needs the writable buffer of a std::string. The
// pointer it returns is into that buffer, and the returned path copies the text before the string
// goes away.
fs::path make_temp(const char* what) {
  std::string tmpl = std::string("/tmp/tavo-") + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

tavo::testing::Standin* g_standin = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = make_temp("synchome");
    ::setenv("HOME", home_.c_str(), 1);
    standin_ = std::make_unique<tavo::testing::Standin>();
    ASSERT_TRUE(standin_->ok()) << standin_->error();
    g_standin = standin_.get();
    ::setenv("TAVO_API_URL_OVERRIDE", standin_->origin().c_str(), 1);
    ASSERT_TRUE(auth::set_plugin_authorized(kSyncPluginId, true));
  }
  void TearDown() override {
    g_standin = nullptr;
    standin_.reset();
    fs::remove_all(home_);
  }

 private:
  fs::path home_;
  std::unique_ptr<tavo::testing::Standin> standin_;
};
// Registered while statics are initialized, ahead of the test run. googletest takes ownership of
// the object and deletes it; the variable exists just to make the call happen.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new Environment());

tavo::testing::Standin& standin() { return *g_standin; }

// One installation: its application, credential store, vault folder and the events it sent.
class Device {
 public:
  // A device signed in as `user` (a fresh token of the stand-in), or signed out.
  explicit Device(std::optional<std::string> user, std::shared_ptr<platform::MemoryCredentialStore> store = nullptr,
                  fs::path vault = {})
      : store_(store ? std::move(store) : std::make_shared<platform::MemoryCredentialStore>()),
        vault_(vault.empty() ? make_temp("vault") : std::move(vault)) {
    // The application starts before the tokens are written. It shares the store object, so it
    // finds them there when a command asks later.
    start();
    if (user) {
      static int n = 0;
      const std::string token = "tok-" + *user + "-" + std::to_string(++n);
      standin().add_token(token, *user);
      // The token is valid for 86400 seconds, a day ahead, so it does not expire while a test
      // runs.
      auth::StoredTokens t{token, "refresh", auth::rfc3339_after(std::chrono::system_clock::now(), 86400)};
      EXPECT_TRUE(auth::write_tokens(*store_, t));
    }
  }
  ~Device() {
    (void)call("vault_close");
    // Explicit because of the member order: mu_ and events_ are declared after app_ and would be
    // destroyed before it, while the application's listener still uses both through `this`.
    app_.reset();
  }

  // A restart: a new application over the same credential store and folders.
  void restart() {
    (void)call("vault_close");
    // The old application must be gone first. Assigning in start() alone would build the new one
    // while the old one still existed over the same store and vault.
    app_.reset();
    start();
  }

  // Makes an asynchronous command synchronous: the reply callback fulfils a promise and get()
  // waits for it. The callback may capture `done` by reference because this function does not
  // return before the reply is in. A command that never replies blocks the test, and a second
  // reply would throw in set_value(). Arguments cross into the application's Json type as text.
  platform::Reply call(const std::string& name, json args = json::object()) {
    std::promise<platform::Reply> done;
    auto f = done.get_future();
    app_->invoke("main", name, Json::parse(args.dump()), [&](platform::Reply r) { done.set_value(std::move(r)); });
    return f.get();
  }
  // For commands that must succeed. The check is not fatal: on an error the failure is recorded
  // with name and arguments, and the test goes on with a null value.
  json ok(const std::string& name, json args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << " " << args.dump() << ": " << (r ? "" : r.error().dump());
    return r ? json::parse(r->dump()) : json();
  }
  // The error as {"category", "message"}, or the plain text of an argument error.
  json err(const std::string& name, json args = json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " " << args.dump() << " succeeded: " << (r ? r->dump() : "");
    return r ? json() : json::parse(r.error().dump());
  }

  void open() { ok("vault_open", {{"path", vault_.string()}}); }
  // The device id is left empty, so the command has to choose between registering a device and
  // reusing one. The root path is this device's own vault folder.
  json config(std::string vault_id, std::string workspace_id, bool remember = true) const {
    return {{"vaultId", std::move(vault_id)},       {"rootPath", vault_.string()},
            {"remoteWorkspaceId", std::move(workspace_id)}, {"deviceId", ""},
            {"rememberWorkspaceKey", remember}};
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((vault_ / rel).parent_path());
    std::ofstream(vault_ / rel, std::ios::binary) << text;
  }

  platform::MemoryCredentialStore& store() { return *store_; }
  std::shared_ptr<platform::MemoryCredentialStore> store_handle() { return store_; }
  // Direct access to the application's state, which lets a test mark a run as active without doing
  // one.
  SyncState& state() { return app_->state<SyncState>(); }
  const fs::path& vault() const { return vault_; }
  // Returns a copy made under the lock, as the listener may append from another thread while the
  // test looks at the list.
  std::vector<json> status_events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  // Builds the application in dependency order: the managed states come first, then the commands
  // and the sync service that use them. The store is the device's own shared object, which is why
  // credentials outlive a restart. The listener comes last and keeps just the "status" part of a
  // payload.
  void start() {
    app_ = std::make_unique<platform::App>();
    app_->manage(std::make_shared<vault::VaultState>());
    app_->manage(std::make_shared<SyncState>(now_ms()));
    app_->manage<platform::CredentialStore>(store_);
    app_->manage(std::make_shared<SyncPlatform>());
    vault::register_commands(*app_);
    register_commands(*app_);
    register_engine_commands(*app_);
    // Connects the vault commands to sync. Through this, opening a vault folder can bring back a
    // binding from its sync.json, with no sync command in between.
    app_->state<vault::VaultState>().set_sync(make_sync_service(*app_));
    app_->events().listen("sync:status-changed", [this](const Json& payload) {
      std::lock_guard lk(mu_);
      events_.push_back(json::parse(payload.dump())["status"]);
    });
  }

  std::shared_ptr<platform::MemoryCredentialStore> store_;
  fs::path vault_;
  std::unique_ptr<platform::App> app_;
  std::mutex mu_;
  std::vector<json> events_;
};

// Spoils a phrase the way a user might type it: "ab cd" becomes two spaces, "AB", three spaces,
// "CD", a space and a tab. The words and their order stay the same.
std::string capitalised_with_spaces(const std::string& phrase) {
  std::string out = "  ";
  for (char c : phrase) out += c == ' ' ? std::string("   ") : std::string(1, static_cast<char>(std::toupper(c)));
  return out + " \t";
}

// Gives a null value when the id is not listed. Its "current" member is then null too, which
// equals neither true nor false, so a missing workspace fails the caller's check.
json find_workspace(const json& list, const std::string& id) {
  for (const auto& w : list)
    if (w["workspaceId"] == id) return w;
  return nullptr;
}

// ---------------------------------------------------------------- set-up and workspaces

class SyncCommands : public ::testing::Test {
 protected:
  void SetUp() override { standin().clear_rules(); }
  // Process id plus counter, for example user-4711-1 and then user-4711-2. A test thus begins with
  // an account that has no key and no workspaces.
  static std::string user() {
    static int n = 0;
    return "user-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
};

// Follows one account through its life on two devices. A creates the account key and the
// workspaces and binds its vault; B unlocks the same account by phrase, binds, renames and finally
// deletes. The steps build on each other: versions, workspace counts and stored keys come from the
// calls before.
TEST_F(SyncCommands, AccountKeyWorkspacesAndBindingOnTwoDevices) {
  const std::string u = user();
  Device a(u);
  const std::string phrase = a.ok("sync_generate_recovery_phrase").get<std::string>();
  EXPECT_EQ(a.ok("sync_list_workspaces"), json::array());  // no account key yet

  // Without a phrase on an account without a key: the configure text, category passphraseFailed.
  auto e = a.err("sync_create_workspace", {{"request", json::object()}});
  EXPECT_EQ(e["category"], "passphraseFailed");
  EXPECT_EQ(e["message"], "sync crypto error: passphrase is required to configure sync");

  // The first creation sets up the account key from the phrase. The two that follow pass no
  // phrase, so they work only if A has kept the key.
  auto w1 = a.ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}});
  EXPECT_EQ(w1["name"], "Workspace 1");
  EXPECT_EQ(w1["current"], false);
  EXPECT_EQ(w1["metadataVersion"], 1);
  auto notes = a.ok("sync_create_workspace", {{"request", {{"name", "  Notes  "}}}});
  EXPECT_EQ(notes["name"], "Notes");
  // A null name counts as no name. This is the third workspace but gets number 2, since "Notes"
  // does not use up a default name.
  EXPECT_EQ(a.ok("sync_create_workspace", {{"request", {{"name", nullptr}}}})["name"], "Workspace 2");

  // Names: 120 scalar values of several bytes pass, 121 and blanks do not; nothing is created.
  std::string long_name;
  // é takes two bytes in UTF-8, so the name is 240 bytes long and passes. A limit counted in bytes
  // would refuse it.
  for (int i = 0; i < 120; ++i) long_name += "\xC3\xA9";
  EXPECT_EQ(a.ok("sync_create_workspace", {{"request", {{"name", long_name}}}})["name"], long_name);
  EXPECT_EQ(a.err("sync_create_workspace", {{"request", {{"name", long_name + "x"}}}})["message"],
            "invalid sync argument: workspace name is too long");
  EXPECT_EQ(a.err("sync_create_workspace", {{"request", {{"name", "   "}}}})["message"],
            "invalid sync argument: workspace name is required");
  // Workspace 1, Notes, Workspace 2 and the long name; the two refused names left nothing behind.
  EXPECT_EQ(a.ok("sync_list_workspaces").size(), 4u);

  // Bind A's vault to the first workspace: a new device, keys stored, sync left off.
  a.open();
  // Opening the vault can send a status of its own. Clearing after it makes the count below stand
  // for the configure command alone.
  a.clear_events();
  auto status = a.ok("sync_configure_vault", {{"config", a.config("vault-a-" + u, w1["workspaceId"])}});
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["workspaceName"], "Workspace 1");
  EXPECT_FALSE(status["deviceId"].get<std::string>().empty());
  ASSERT_EQ(a.status_events().size(), 1u);
  EXPECT_EQ(a.status_events()[0], status);
  auto file = read_sync_config(a.vault());
  ASSERT_TRUE(file && *file);
  EXPECT_FALSE((*file)->enabled);
  // The read gives a result that holds an optional. The star unwraps the result, and the check is
  // whether a key is present.
  EXPECT_TRUE(*keys::read_remembered_workspace_key(a.store(), "vault-a-" + u));
  EXPECT_TRUE(*keys::read_remembered_passphrase(a.store(), "vault-a-" + u) == std::nullopt);  // root key was remembered
  EXPECT_EQ(a.ok("sync_set_enabled", {{"enabled", true}})["enabled"], true);
  EXPECT_TRUE((*read_sync_config(a.vault()))->enabled);
  EXPECT_EQ(find_workspace(a.ok("sync_list_workspaces"), w1["workspaceId"])["current"], true);

  // B: the phrase typed in capitals with extra spaces unlocks the account; then no phrase is needed.
  Device b(u);
  auto listed = b.ok("sync_list_workspaces", {{"passphrase", capitalised_with_spaces(phrase)}});
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(find_workspace(listed, w1["workspaceId"])["current"], false);
  // Both devices belong to one account, so the key id in A's sync.json also finds the entry in B's
  // store. That entry must equal the generated phrase, not the capitals and spaces that were
  // typed.
  const std::string account = (*file)->account_key_id.value();
  EXPECT_EQ((*keys::read_account_recovery_phrase(b.store(), account))->str(), phrase);
  EXPECT_EQ(b.ok("sync_list_workspaces", {{"passphrase", "wrong, and ignored"}}).size(), 4u);

  b.open();
  auto bs = b.ok("sync_configure_vault", {{"config", b.config("vault-b-" + u, w1["workspaceId"])}});
  // Same user and same workspace, yet a second installation gets a device id of its own.
  EXPECT_NE(bs["deviceId"], status["deviceId"]);
  // Configuring again reuses the device: no registration.
  standin().clear_log();
  auto again = b.ok("sync_configure_vault", {{"config", b.config("vault-b-" + u, w1["workspaceId"])}});
  EXPECT_EQ(again["deviceId"], bs["deviceId"]);
  // Looks at every request since the log was cleared. An equal device id alone would not show that
  // no second registration was sent.
  for (const auto& entry : standin().log())
    EXPECT_EQ(entry["path"].get<std::string>().find("RegisterDevice"), std::string::npos);

  // Rename: a stale expected version is the service's refusal; the right one renames the bound one.
  const std::string id = w1["workspaceId"];
  // The workspace is at version 1, so 0 is out of date. The client passes the number on and the
  // service refuses it, hence the category "unknown" with the name of the failed call in the text.
  auto stale = b.err("sync_rename_workspace", {{"request", {{"workspaceId", id}, {"name", "Renamed"},
                                                            {"expectedMetadataVersion", 0}}}});
  EXPECT_EQ(stale["category"], "unknown");
  EXPECT_NE(stale["message"].get<std::string>().find("UpdateWorkspaceMetadata failed: aborted"), std::string::npos)
      << stale;
  b.clear_events();
  // The spaces around the id are trimmed before the lookup. Version 1 matches and becomes 2, and
  // because B is bound to this workspace the new name also reaches its sync.json and a status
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
  a.ok("sync_rename_workspace", {{"request", {{"workspaceId", notes["workspaceId"]}, {"name", "N2"},
                                              {"expectedMetadataVersion", 1}}}});
  EXPECT_TRUE(a.status_events().empty());  // not A's bound workspace

  // Argument errors of the rename request.
  EXPECT_EQ(b.err("sync_rename_workspace", {{"request", {{"name", "x"}}}}),
            "invalid args `request` for command `sync_rename_workspace`: missing field `workspaceId`");
  // A fraction is not a version number. The request fails while its arguments are read, so the
  // error is plain text without a category.
  EXPECT_NE(b.err("sync_rename_workspace",
                  {{"request", {{"workspaceId", id}, {"name", "x"}, {"expectedMetadataVersion", 1.5}}}})
                .get<std::string>()
                .find("invalid args `request`"),
            std::string::npos);
  // One more than the int64 maximum, written with the ull suffix as no signed type holds it. It
  // too fails while the arguments are read.
  EXPECT_NE(b.err("sync_rename_workspace", {{"request", {{"workspaceId", id}, {"name", "x"},
                                                         {"expectedMetadataVersion", 9223372036854775808ull}}}})
                .get<std::string>()
                .find("invalid args `request`"),
            std::string::npos);
  // INT64_MAX itself can be read as an int64, but the version after it cannot be represented. The
  // refusal therefore comes from the command and carries a message member.
  EXPECT_EQ(b.err("sync_rename_workspace", {{"request", {{"workspaceId", id}, {"name", "x"},
                                                         {"expectedMetadataVersion", INT64_MAX}}}})["message"],
            "invalid sync argument: workspace metadata version overflow");
  EXPECT_EQ(b.err("sync_rename_workspace", {{"request", "x"}}),
            "invalid args `request` for command `sync_rename_workspace`: invalid type: string \"x\", expected struct "
            "SyncRenameWorkspaceRequest");
  // The field is present, so reading the arguments succeeds; trimming then leaves an empty id,
  // which the command refuses.
  EXPECT_EQ(b.err("sync_rename_workspace", {{"request", {{"workspaceId", "  "}, {"name", "x"},
                                                         {"expectedMetadataVersion", 1}}}})["message"],
            "invalid sync argument: workspace id is required");

  // Remote status: an empty head has no remote changes; the snapshot is cached in sync.json.
  auto remote = b.ok("sync_get_remote_status");
  EXPECT_EQ(remote["workspaceId"], id);
  EXPECT_EQ(remote["hasRemoteChanges"], false);
  // The cached answer has to equal the fetched one in full, so the cache keeps the whole snapshot
  // and not just the flag.
  EXPECT_EQ(b.ok("sync_get_cached_remote_status"), remote);

  // Deleting the bound workspace is refused during a run, then leaves B not configured.
  b.ok("sync_set_enabled", {{"enabled", true}});
  // Marks a run as active without syncing anything. The value it returns is needed to end that
  // run, and until then deleting the bound workspace and disconnecting are refused.
  auto run = b.state().begin_sync_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(b.err("sync_delete_workspace", {{"workspaceId", id}})["message"],
            "invalid sync argument: sync is already running");
  EXPECT_EQ(b.err("sync_disconnect_vault")["message"], "invalid sync argument: sync is already running");
  b.ok("sync_delete_workspace", {{"workspaceId", notes["workspaceId"]}});  // another one: allowed
  b.state().end_sync_run(*run);
  // The same request as the one refused above. It now passes because the run has ended, and it
  // removes B's sync.json along with the binding.
  auto gone = b.ok("sync_delete_workspace", {{"workspaceId", id}});
  EXPECT_EQ(gone["configured"], false);
  EXPECT_EQ(gone["phase"], "notConfigured");
  EXPECT_FALSE(fs::exists(sync_config_path(b.vault())));

  // A, still bound to it, notices on its next remote-status query: the binding is cleared.
  a.clear_events();
  EXPECT_EQ(a.err("sync_get_remote_status"), (json{{"category", "notConfigured"}, {"message", "sync is not configured"}}));
  EXPECT_EQ(a.ok("sync_get_status")["configured"], false);
  EXPECT_FALSE(fs::exists(sync_config_path(a.vault())));
  // Clearing a binding removes what belongs to the vault, here the workspace key. The account's
  // root key stays, since other workspaces of the account depend on it.
  EXPECT_TRUE(*keys::read_account_root_key(a.store(), account));
  EXPECT_FALSE(*keys::read_remembered_workspace_key(a.store(), "vault-a-" + u));
}

// Two kinds of error are told apart here. A missing field fails while the arguments are read and
// gives plain text; a field with a bad value reaches the command and gives an object with a
// message.
TEST_F(SyncCommands, ConfigureArgumentErrors) {
  Device a(user());
  a.open();
  auto cfg = a.config("v1", "");
  // Two fields are erased, but the message names remoteWorkspaceId alone.
  json missing = cfg;
  missing.erase("remoteWorkspaceId");
  missing.erase("deviceId");
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", missing}}),
            "invalid args `config` for command `sync_configure_vault`: missing field `remoteWorkspaceId`");
  EXPECT_EQ(a.err("sync_configure_vault", json::object()),
            "invalid args `config` for command `sync_configure_vault`: command sync_configure_vault missing required "
            "key config");
  const std::pair<std::string, std::string> cases[] = {
      {"vaultId", "invalid sync argument: invalid vault_id"},
      {"rootPath", "invalid sync argument: root_path is required"},
  };
  json bad = cfg;
  bad["vaultId"] = "a/b";
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", bad}})["message"], cases[0].second);
  // The explicit length keeps the NUL inside the string. Without it the literal would end at "a",
  // which is not the value to be tested.
  bad["vaultId"] = std::string("a\0b", 3);
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", bad}})["message"], cases[0].second);
  // Starts again from the good configuration, so that the vault id broken above does not hide the
  // error of the root path.
  bad = cfg;
  bad["rootPath"] = " \t";
  EXPECT_EQ(a.err("sync_configure_vault", {{"config", bad}})["message"], cases[1].second);
  // Seven characters with the NUL in the middle: five up to and including it, then "/x". Cut at
  // the NUL it would be /tmp, an ordinary path.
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
  // Configuring leaves sync switched off, so a run is refused until it is enabled.
  EXPECT_EQ(a.err("sync_run_once")["message"], "invalid sync argument: sync must be enabled before running sync now");
  a.ok("sync_set_enabled", {{"enabled", true}});

  // Not authorised; then not signed in.
  ASSERT_TRUE(auth::set_plugin_authorized(kSyncPluginId, false));
  EXPECT_EQ(a.err("sync_run_once"),
            (json{{"category", "permissionRequired"}, {"message", "sync account permission is required"}}));
  // The permission is shared by all devices, so it must be back before the next ones run. Granting
  // it does not undo the failed run: the status still shows the error.
  ASSERT_TRUE(auth::set_plugin_authorized(kSyncPluginId, true));
  EXPECT_EQ(a.ok("sync_get_status")["phase"], "error");
  {
    // Gets an empty store and A's folder: the binding is found in the folder, but there is no
    // token to run with. The inner scope closes this device before the next one opens the same
    // vault.
    Device signed_out(std::nullopt, std::make_shared<platform::MemoryCredentialStore>(), a.vault());
    signed_out.open();
    EXPECT_EQ(signed_out.ok("sync_get_status")["configured"], true);  // restored from sync.json
    EXPECT_EQ(signed_out.err("sync_run_once")["category"], "loginRequired");
    EXPECT_EQ(signed_out.ok("sync_get_status")["lastErrorCategory"], "loginRequired");
  }

  // The account key forgotten on this device: no phrase, a wrong phrase, then the deleted workspace.
  Device c(u, std::make_shared<platform::MemoryCredentialStore>(), a.vault());
  c.open();
  // Rebuilding the vault state must keep the binding, as the runs below need a configured vault to
  // get as far as the phrase.
  c.ok("sync_rebuild_vault_state");
  ASSERT_TRUE(c.ok("sync_get_status")["configured"]);
  EXPECT_EQ(c.err("sync_run_once"),
            (json{{"category", "passphraseFailed"},
                  {"message", "sync crypto error: passphrase is required to unlock workspace key"}}));
  EXPECT_EQ(c.err("sync_run_once", {{"passphrase", "abandon abandon abandon"}})["category"], "passphraseFailed");
  EXPECT_EQ(c.ok("sync_get_status")["phase"], "error");

  // The workspace deleted from another device: the run's lookup fails and the binding is cleared.
  a.ok("sync_delete_workspace", {{"workspaceId", w["workspaceId"]}});
  c.clear_events();
  // Uses the right phrase, so the key errors from above no longer apply and the missing workspace
  // decides the outcome.
  EXPECT_EQ(c.err("sync_run_once", {{"passphrase", phrase}}),
            (json{{"category", "notConfigured"}, {"message", "sync is not configured"}}));
  EXPECT_EQ(c.ok("sync_get_status")["phase"], "notConfigured");
  EXPECT_FALSE(fs::exists(sync_config_path(c.vault())));
}

// ---------------------------------------------------------------- restart, disconnect, faults

TEST_F(SyncCommands, RestartDisconnectAndRebinding) {
  // Checks what survives when a binding changes. Binding to another workspace or disconnecting has
  // to forget the sync history but keep the notes as unsynced work, whereas a restart has to keep
  // the binding and its remembered key. The database is opened directly, both to fake a synced
  // state and to look at the rows.
  const std::string u = user();
  Device a(u);
  const std::string phrase = a.ok("sync_generate_recovery_phrase").get<std::string>();
  auto w1 = a.ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}});
  auto w2 = a.ok("sync_create_workspace", {{"request", json::object()}});
  const std::string vault_id = "vault-d-" + u;
  a.write("note.md", "hello\n");
  a.open();
  a.ok("sync_configure_vault", {{"config", a.config(vault_id, w1["workspaceId"])}});
  a.ok("sync_set_enabled", {{"enabled", true}});

  // A local scan counts the new note as a pending upload; without the flag nothing is scanned.
  EXPECT_EQ(a.ok("sync_get_status", {{"scanLocal", nullptr}})["pendingUploads"], 0);
  // Comes after the call without a scan, since scanning records the note in the database. The
  // updates below change the row made here.
  EXPECT_EQ(a.ok("sync_get_status", {{"scanLocal", true}})["pendingUploads"], 1);

  // Pretend the note was synced, then bind to another workspace: it must be merged, not replaced.
  auto db = open_sync_db_for_vault(vault_id);
  ASSERT_TRUE(db);
  // Sets each value away from its starting state: the file clean with a commit, both heads set,
  // the sequence at 7. Without that, the checks after the next binding would hold even if nothing
  // had been reset.
  ASSERT_EQ(sqlite3_exec(db->handle(),
                         "UPDATE sync_files SET dirty = 0, last_synced_commit_id = 'c1';"
                         "UPDATE sync_vaults SET remote_head_commit_id = 'c1', local_head_commit_id = 'c1', "
                         "next_device_seq = 7;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  a.ok("sync_configure_vault", {{"config", a.config(vault_id, w2["workspaceId"])}});
  auto row = get_vault(*db, vault_id);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->remote_head_commit_id);
  EXPECT_FALSE((*row)->local_head_commit_id);
  // Back from 7 to 1: the sequence belongs to the binding and starts over with the new workspace.
  EXPECT_EQ((*row)->next_device_seq, 1);
  auto dirty = list_dirty_files(*db);
  ASSERT_TRUE(dirty);
  ASSERT_EQ(dirty->size(), 1u);
  // Dirty and without a last synced commit, the note looks like one that was never uploaded.
  // Keeping 'c1' would tie it to the history of the old workspace.
  EXPECT_FALSE(dirty->front().last_synced_commit_id);

  // Restart: the status comes back from sync.json; the remembered key needs no passphrase.
  a.restart();
  // A new application has no open vault, so the status can be restored only after this call has
  // pointed it at the folder.
  a.open();
  auto restored = a.ok("sync_get_status");
  EXPECT_EQ(restored["configured"], true);
  EXPECT_EQ(restored["enabled"], false);  // a new binding starts switched off
  EXPECT_EQ(restored["remoteWorkspaceId"], w2["workspaceId"]);
  a.ok("sync_set_enabled", {{"enabled", true}});
  auto after = a.call("sync_run_once");
  // Whether the run succeeds is left open. What counts is that a failure is not about the
  // passphrase, which shows that the remembered key was found after the restart.
  if (!after) {
    EXPECT_NE(after.error()["category"], "passphraseFailed") << after.error().dump();
  }

  // Disconnect: the three vault items, sync.json and the row go; the account items stay.
  ASSERT_TRUE(sqlite3_exec(db->handle(), "UPDATE sync_files SET dirty = 0, last_synced_commit_id = 'c9';", nullptr,
                           nullptr, nullptr) == SQLITE_OK);
  a.clear_events();
  auto out = a.ok("sync_disconnect_vault");
  EXPECT_EQ(out["configured"], false);
  ASSERT_EQ(a.status_events().size(), 1u);
  EXPECT_FALSE(*keys::read_remembered_workspace_key(a.store(), vault_id));
  EXPECT_FALSE(*keys::read_remembered_passphrase(a.store(), vault_id));
  EXPECT_FALSE(*keys::read_device_signing_key(a.store(), vault_id));
  EXPECT_FALSE(fs::exists(sync_config_path(a.vault())));
  EXPECT_FALSE(*get_vault(*db, vault_id));
  const std::string account = restored["accountKeyId"];
  EXPECT_TRUE(*keys::read_account_root_key(a.store(), account));
  EXPECT_TRUE(*keys::read_account_recovery_phrase(a.store(), account));
  EXPECT_EQ(list_dirty_files(*db)->size(), 1u);  // marked for merge on the next binding
  EXPECT_EQ(a.ok("sync_disconnect_vault")["configured"], false);  // nothing left: answers the status
}

// The two versions lie on either side of 2. Version 3 leaves the vault unconfigured but keeps the
// file and the remembered key; version 1 leads to both being removed. A status event is expected
// in either case.
TEST_F(SyncCommands, NewerSyncFileIsLeftAloneOlderOneIsReset) {
  Device a(user());
  Key32 k;
  // Random bytes are enough, since the test asks whether the key is still stored and does not use
  // it.
  random_fill(k.data(), k.size());
  for (int version : {3, 1}) {
    const std::string text = "{\"schemaVersion\":" + std::to_string(version) +
                             R"(,"vaultId":"vv","remoteWorkspaceId":"w","deviceId":"d","enabled":true,)"
                             R"("rememberWorkspaceKey":true,"secure":{"workspaceKeyAccount":"a",)"
                             R"("passphraseAccount":"b","deviceSigningKeyAccount":"c"},"updatedAtMs":1})";
    fs::create_directories(a.vault() / ".tavo");
    // Overwrites the file that the version 3 round left in place. The key is stored again as well,
    // so the second round does not depend on the first.
    std::ofstream(sync_config_path(a.vault())) << text;
    ASSERT_TRUE(keys::remember_workspace_key(a.store(), "vv", k));
    a.clear_events();
    a.open();
    EXPECT_EQ(a.ok("sync_get_status")["configured"], false);
    ASSERT_FALSE(a.status_events().empty());
    const bool newer = version > 2;
    EXPECT_EQ(fs::exists(sync_config_path(a.vault())), newer) << version;
    EXPECT_EQ(keys::read_remembered_workspace_key(a.store(), "vv")->has_value(), newer) << version;
    // The file is read when the vault is opened, so it has to be closed before the next version
    // can be tried.
    a.ok("vault_close");
  }
}

TEST(SyncHelpers, RemoteChangesCompareTheServiceHeadWithTheLocalHead) {
  client::SyncHead head{"c3", "", 3};
  SyncVaultRecord row;
  // The recorded remote head equals the service's head, so comparing those two would report no
  // changes although c3 is not applied locally. The local head, c2, gives the right answer.
  row.remote_head_commit_id = "c3";  // a pull recorded the head, then failed before applying it
  row.local_head_commit_id = "c2";
  EXPECT_TRUE(remote_status_from_head("w", row, head, 1).has_remote_changes);
  row.local_head_commit_id = "c3";
  EXPECT_FALSE(remote_status_from_head("w", row, head, 1).has_remote_changes);
  // With no local record, a head that has a commit counts as a change; an empty head does not, as
  // there is nothing to fetch.
  EXPECT_TRUE(remote_status_from_head("w", std::nullopt, head, 1).has_remote_changes);
  EXPECT_FALSE(remote_status_from_head("w", std::nullopt, client::SyncHead{}, 1).has_remote_changes);
}

// Checks the order in which a device name is looked for: the configured name, COMPUTERNAME,
// HOSTNAME, the system's host name and finally "This device".
TEST(SyncHelpers, DeviceNames) {
  struct Case {
    const char* computername;
    const char* hostname;
    std::optional<std::string> want;  // none: the system's host name
  };
  // Zero-filled, and gethostname() is told one byte less than the size, so the text stays
  // terminated even when a long name is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // A blank COMPUTERNAME ends the search with "This device" and does not fall through to HOSTNAME.
  // A HOSTNAME that is not UTF-8 is passed over in favour of the system's name.
  const Case cases[] = {
      {" \t", "ignored", "This device"},
      {nullptr, "  box  ", "box"},
      {nullptr, "\xff\xfe", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"pc", "box", "pc"},
  };
  for (const auto& c : cases) {
    // An absent value is unset rather than skipped; otherwise the machine's own variable, or that
    // of the previous case, would decide the result.
    c.computername ? ::setenv("COMPUTERNAME", c.computername, 1) : ::unsetenv("COMPUTERNAME");
    c.hostname ? ::setenv("HOSTNAME", c.hostname, 1) : ::unsetenv("HOSTNAME");
    SyncVaultConfig config;
    EXPECT_EQ(device_display_name(config), c.want.value_or(host[0] ? std::string(host) : "This device"));
    // The environment of the case is still in place, so this shows that the configured name,
    // trimmed, comes before all of it.
    config.device_name = " Mine ";
    EXPECT_EQ(device_display_name(config), "Mine");
  }
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
}

TEST(SyncHelpers, WorkspaceNames) {
  SyncVaultConfig c;
  // The trailing slash must not yield an empty name: the last real folder is taken. The root below
  // has no folder name, so it falls back to "Workspace".
  c.root_path = "/Users/x/My Notes/";
  EXPECT_EQ(workspace_display_name(c), "My Notes");
  c.root_path = "/";
  EXPECT_EQ(workspace_display_name(c), "Workspace");
  c.workspace_name = " Mine ";
  EXPECT_EQ(workspace_display_name(c), "Mine");
  EXPECT_EQ(*normalized_workspace_name("  Notes  "), "Notes");
  // With no database record to contradict it, the device id of the configuration is reused,
  // trimmed from " d " to "d".
  EXPECT_EQ(reusable_device_id_for_workspace("w", " d ", std::nullopt), "d");
  SyncVaultRecord row;
  // The record belongs to workspace "other" while "w" is asked for, so neither "x" nor the
  // configured "d" may be reused.
  row.remote_workspace_id = "other";
  row.device_id = "x";
  EXPECT_EQ(reusable_device_id_for_workspace("w", "d", row), std::nullopt);
}

}  // namespace
}  // namespace tavo::sync
