#pragma once
// Shared by the sync command tests: the loopback stand-in with a throw-away home, and "devices":
// applications with their own credential store and vault folder, signed in as a stand-in user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "auth.hpp"
#include "common/fs.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "standin/standin.hpp"
#include "sync/run/commands.hpp"
#include "sync/keys/keys.hpp"
#include "sync/run/service.hpp"
#include "vault/vault.hpp"

namespace tavo::sync::command_testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline fs::path make_temp(const char* what) {
  // mkdtemp fills in the X's in place, so the template must be a writable string; the returned
  // pointer aims into it and is copied into the path before it goes out of scope.
  std::string tmpl = std::string("/tmp/tavo-") + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Borrowed from the environment, which owns the object. It is null before SetUp and after
// TearDown, so standin() may be called only in between.
inline tavo::testing::Standin* g_standin = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = make_temp("synchome");
    ::setenv("HOME", home_.c_str(), 1);
    standin_ = std::make_unique<tavo::testing::Standin>();
    // A failed assertion returns from SetUp, so the global stays null if the server did not start.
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

inline tavo::testing::Standin& standin() { return *g_standin; }

// One installation: its application, credential store, vault folder and the events it sent.
class Device {
 public:
  // A device signed in as `user` (a fresh token of the stand-in), or signed out.
  explicit Device(std::optional<std::string> user, std::shared_ptr<platform::CredentialStore> store = nullptr,
                  fs::path vault = {})
      : store_(store ? std::move(store) : std::shared_ptr<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>())),
        vault_(vault.empty() ? make_temp("vault") : std::move(vault)) {
    start();
    if (user) {
      static int n = 0;
      // The counter is shared by all users, so no two devices get the same token: "ann" and then
      // "bob" give "tok-ann-1" and "tok-bob-2".
      const std::string token = "tok-" + *user + "-" + std::to_string(++n);
      token_ = token;
      standin().add_token(token, *user);
      auth::StoredTokens t{token, "refresh", auth::rfc3339_after(std::chrono::system_clock::now(), 86400)};
      EXPECT_TRUE(auth::write_tokens(*store_, t));
    }
  }
  ~Device() {
    (void)call("vault_close");
    // Members are destroyed in reverse order, so events_ and mu_ would go before app_. Resetting
    // here ends the application while the listener's targets still exist.
    app_.reset();
  }

  // A restart: a new application over the same credential store and folders.
  void restart() {
    (void)call("vault_close");
    // Dropped before start(), which would otherwise build the new application while the old one is
    // still alive.
    app_.reset();
    start();
  }

  // Turns the callback into a blocking call. The callback refers to the local promise, which lives
  // until get() returns; a reply that never comes would hang the test.
  platform::Reply call(const std::string& name, json args = json::object()) {
    std::promise<platform::Reply> done;
    auto f = done.get_future();
    app_->invoke("main", name, Json::parse(args.dump()), [&](platform::Reply r) { done.set_value(std::move(r)); });
    return f.get();
  }
  // A failure is recorded without ending the test, and the caller goes on with a null value.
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
  json config(std::string vault_id, std::string workspace_id, bool remember = true) const {
    return {{"vaultId", std::move(vault_id)},       {"rootPath", vault_.string()},
            {"remoteWorkspaceId", std::move(workspace_id)}, {"deviceId", ""},
            {"rememberWorkspaceKey", remember}};
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((vault_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(vault_ / rel, std::ios::binary) << text;
  }

  platform::App& app() { return *app_; }
  platform::CredentialStore& store() { return *store_; }
  const std::string& token() const { return token_; }
  std::shared_ptr<platform::CredentialStore> store_handle() { return store_; }
  SyncState& state() { return app_->state<SyncState>(); }
  const fs::path& vault() const { return vault_; }
  std::vector<json> status_events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  // The states are new on each start while store_ is reused, so a restart loses what was in memory
  // and keeps the credentials. They are managed before the service is made and attached to the
  // vault state.
  void start() {
    app_ = std::make_unique<platform::App>();
    app_->manage(std::make_shared<vault::VaultState>());
    app_->manage(std::make_shared<SyncState>(now_ms()));
    app_->manage<platform::CredentialStore>(store_);
    app_->manage(std::make_shared<SyncPlatform>());
    vault::register_commands(*app_);
    register_commands(*app_);
    register_engine_commands(*app_);
    app_->state<vault::VaultState>().set_sync(make_sync_service(*app_));
    app_->events().listen("sync:status-changed", [this](const Json& payload) {
      std::lock_guard lk(mu_);
      events_.push_back(json::parse(payload.dump())["status"]);
    });
  }

  std::shared_ptr<platform::CredentialStore> store_;
  std::string token_;
  fs::path vault_;
  std::unique_ptr<platform::App> app_;
  std::mutex mu_;
  std::vector<json> events_;
};

// Upper-cases the phrase, triples its spaces and pads both ends: "ab cd" becomes two spaces, "AB",
// three spaces, "CD", a space and a tab.
inline std::string capitalised_with_spaces(const std::string& phrase) {
  std::string out = "  ";
  for (char c : phrase) out += c == ' ' ? std::string("   ") : std::string(1, static_cast<char>(std::toupper(c)));
  return out + " \t";
}

inline json find_workspace(const json& list, const std::string& id) {
  for (const auto& w : list)
    if (w["workspaceId"] == id) return w;
  // Becomes a null JSON value when no entry has the id.
  return nullptr;
}



// Every visible file of a vault (".tavo" and other hidden names left out) with its content.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      // Skipping the entry alone would not stop the walk from entering the folder, and "sync.json"
      // inside ".tavo" has no leading dot.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Keys are relative to the root, so the trees of two vaults can be compared directly. Empty
    // folders leave no trace.
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = *read_file(it->path());
  }
  return out;
}

}  // namespace tavo::sync::command_testing
