#pragma once
// The set-up the sync benchmarks share. For the pipeline benchmarks: the loopback stand-in with
// a signed-in client, keys and fresh workspaces. For the command benchmarks and the soak: HOME in
// a temporary folder, the stand-in, and devices that each run the vault and sync commands in an
// application of their own.
#include <fmt/core.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "standin/standin.hpp"
#include "sync/client/client.hpp"
#include "sync/run/commands.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/run/service.hpp"
#include "vault/vault.hpp"

namespace tavo::sync::bench {

namespace fs = std::filesystem;

// The stand-in (object bodies left out of its log) with a client signed in to it, a workspace
// key and a device signing key.
struct PipelineFixture {
  struct Workspace {
    std::string workspace_id, device_id;
  };

  testing::Standin standin{{.no_object_bodies = true}};
  std::shared_ptr<client::ConnectSyncClient> client;
  Key32 key;
  SigningKey signing = SigningKey::generate();

  PipelineFixture() {
    randombytes_buf(key.data(), key.size());
    if (!standin.ok()) return;
    ::setenv("TAVO_API_URL_OVERRIDE", standin.origin().c_str(), 1);
    standin.add_token("tok-bench", "bench-user");
    client = std::make_shared<client::ConnectSyncClient>(std::string("Bearer tok-bench"));
  }

  // Whether the stand-in runs; its failure is printed.
  bool ready() const {
    if (!standin.ok()) fmt::print(stderr, "{}\n", standin.error());
    return standin.ok();
  }

  // A fresh workspace with this device registered in it; a failure is printed.
  std::optional<Workspace> new_workspace() const {
    auto ws = client->create_workspace("tavo-sync-v1");
    auto dev = ws ? client->register_device(ws->workspace_id,
                                            client::Bytes(signing.public_key().begin(), signing.public_key().end()),
                                            {}, {})
                  : std::unexpected(ws.error());
    if (!dev) {
      fmt::print(stderr, "setup failed: {}\n", dev.error().message());
      return std::nullopt;
    }
    return Workspace{ws->workspace_id, dev->device_id};
  }
};

// A fresh folder "/tmp/tavo-{prefix}-{what}-XXXXXX".
inline fs::path make_temp(const std::string& prefix, const std::string& what) {
  std::string tmpl = "/tmp/tavo-" + prefix + "-" + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// HOME in a fresh temporary folder (removed at the end), the stand-in, and the sync plug-in
// authorised. `prefix` names the temporary folders, the devices' vaults and their user.
struct CommandsFixture {
  std::string prefix;
  fs::path home;
  testing::Standin standin;

  explicit CommandsFixture(std::string p) : prefix(std::move(p)), home(fresh_home(prefix)) {
    if (!standin.ok()) return;
    ::setenv("TAVO_API_URL_OVERRIDE", standin.origin().c_str(), 1);
    (void)auth::set_plugin_authorized(kSyncPluginId, true);
  }
  ~CommandsFixture() { fs::remove_all(home); }

  bool ready() const {
    if (!standin.ok()) fmt::print(stderr, "{}\n", standin.error());
    return standin.ok();
  }

 private:
  static fs::path fresh_home(const std::string& prefix) {
    fs::path home = make_temp(prefix, "home");
    ::setenv("HOME", home.c_str(), 1);
    return home;
  }
};

// One device: an application with the vault and sync commands over its own vault folder and
// credential store, signed in to the stand-in as the fixture's user with "tok-{prefix}-{name}".
struct CommandDevice {
  std::string name, token, vault_id;
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  fs::path vault;
  std::unique_ptr<platform::App> app;

  CommandDevice(CommandsFixture& fx, std::string n)
      : name(std::move(n)), token(fmt::format("tok-{}-{}", fx.prefix, name)), vault_id(fx.prefix + "-" + name),
        vault(make_temp(fx.prefix, "vault")) {
    fx.standin.add_token(token, fx.prefix);
    (void)auth::write_tokens(*store, {token, "r", auth::rfc3339_after(std::chrono::system_clock::now(), 86400 * 7)});
    start();
  }
  ~CommandDevice() {
    stop();
    fs::remove_all(vault);
  }
  CommandDevice(const CommandDevice&) = delete;
  CommandDevice& operator=(const CommandDevice&) = delete;

  void start() {
    app = std::make_unique<platform::App>();
    app->manage(std::make_shared<vault::VaultState>());
    app->manage(std::make_shared<SyncState>(now_ms()));
    app->manage<platform::CredentialStore>(store);
    app->manage(std::make_shared<SyncPlatform>());
    vault::register_commands(*app);
    register_commands(*app);
    register_engine_commands(*app);
    app->state<vault::VaultState>().set_sync(make_sync_service(*app));
  }
  // Closes the vault and ends the application.
  void stop() {
    if (!app) return;
    (void)reply("vault_close");
    app.reset();
  }

  platform::Reply reply(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    std::promise<platform::Reply> done;
    auto f = done.get_future();
    app->invoke("main", command, Json::parse(args.dump()), [&](platform::Reply r) { done.set_value(std::move(r)); });
    return f.get();
  }
  // The command's value; a failure throws "{name}: {command} failed: {error}".
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = reply(command, args);
    if (!r) throw std::runtime_error(name + ": " + command + " failed: " + r.error().dump());
    return nlohmann::json::parse(r->dump());
  }
};

// A workspace made by the first device and joined by the others with its recovery phrase; each
// device opens its vault, configures it for the workspace and enables sync. Answers its id.
inline std::string share_workspace(std::initializer_list<CommandDevice*> devices) {
  CommandDevice& first = **devices.begin();
  const std::string phrase = first.call("sync_generate_recovery_phrase");
  const std::string ws = first.call("sync_create_workspace", {{"request", {{"passphrase", phrase}}}})["workspaceId"];
  for (CommandDevice* d : devices) {
    if (d != &first) d->call("sync_list_workspaces", {{"passphrase", phrase}});
    d->call("vault_open", {{"path", d->vault.string()}});
    d->call("sync_configure_vault", {{"config", {{"vaultId", d->vault_id}, {"rootPath", d->vault.string()},
                                                 {"remoteWorkspaceId", ws}, {"deviceId", ""},
                                                 {"rememberWorkspaceKey", true}}}});
    d->call("sync_set_enabled", {{"enabled", true}});
  }
  return ws;
}

}  // namespace tavo::sync::bench
