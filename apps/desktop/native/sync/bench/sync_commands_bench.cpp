// One changed note in a 10,000-note vault through the commands, against the loopback stand-in:
// sync_run_once on A (push), then on B (pull), and sync_get_status {"scanLocal": true} on A.
// Each is printed beside its goal, with a plain read of every note as the peer of the scan.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "auth.hpp"
#include "common/fs.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "standin/standin.hpp"
#include "sync/commands.hpp"
#include "sync/service.hpp"
#include "vault/vault.hpp"

namespace fs = std::filesystem;
using namespace tavo;
using nlohmann::json;

namespace {

fs::path make_temp(const char* what) {
  std::string tmpl = std::string("/tmp/tavo-bench-") + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

struct Device {
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  fs::path vault = make_temp("vault");
  std::unique_ptr<platform::App> app = std::make_unique<platform::App>();

  Device(testing::Standin& standin, const std::string& user, const std::string& token) {
    app->manage(std::make_shared<vault::VaultState>());
    app->manage(std::make_shared<sync::SyncState>(sync::now_ms()));
    app->manage<platform::CredentialStore>(store);
    app->manage(std::make_shared<sync::SyncPlatform>());
    vault::register_commands(*app);
    sync::register_commands(*app);
    sync::register_engine_commands(*app);
    app->state<vault::VaultState>().set_sync(sync::make_sync_service(*app));
    standin.add_token(token, user);
    (void)auth::write_tokens(*store, {token, "r", auth::rfc3339_after(std::chrono::system_clock::now(), 86400)});
  }
  ~Device() {
    (void)call("vault_close");
    app.reset();
    fs::remove_all(vault);
  }
  json call(const std::string& name, json args = json::object()) {
    std::promise<platform::Reply> done;
    auto f = done.get_future();
    app->invoke("main", name, Json::parse(args.dump()), [&](platform::Reply r) { done.set_value(std::move(r)); });
    auto r = f.get();
    if (!r) throw std::runtime_error(name + " failed: " + r.error().dump());
    return json::parse(r->dump());
  }
  json config(const std::string& id, const std::string& workspace) const {
    return {{"vaultId", id}, {"rootPath", vault.string()}, {"remoteWorkspaceId", workspace}, {"deviceId", ""},
            {"rememberWorkspaceKey", true}};
  }
};

double ms_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median3(const std::function<double()>& f) {
  double v[3] = {f(), f(), f()};
  std::sort(v, v + 3);
  return v[1];
}

}  // namespace

int main() {
  const fs::path home = make_temp("home");
  ::setenv("HOME", home.c_str(), 1);
  testing::Standin standin;
  if (!standin.ok()) {
    fmt::print(stderr, "{}\n", standin.error());
    return 1;
  }
  ::setenv("TAVO_API_URL_OVERRIDE", standin.origin().c_str(), 1);
  (void)auth::set_plugin_authorized(sync::kSyncPluginId, true);
  constexpr int kNotes = 10'000;
  try {
    Device a(standin, "bench", "tok-a"), b(standin, "bench", "tok-b");
    for (int i = 0; i < kNotes; ++i) {
      const fs::path p = a.vault / fmt::format("dir{:02}/note{:05}.md", i % 50, i);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << fmt::format("# Note {}\n\nSome text of note {} with a few words.\n", i, i);
    }
    const std::string phrase = a.call("sync_generate_recovery_phrase");
    const std::string ws = a.call("sync_create_workspace", {{"request", {{"passphrase", phrase}}}})["workspaceId"];
    for (Device* d : {&a, &b}) {
      if (d == &b) d->call("sync_list_workspaces", {{"passphrase", phrase}});
      d->call("vault_open", {{"path", d->vault.string()}});
      d->call("sync_configure_vault", {{"config", d->config(d == &a ? "bench-a" : "bench-b", ws)}});
      d->call("sync_set_enabled", {{"enabled", true}});
    }
    const double first_push = ms_of([&] { a.call("sync_run_once"); });
    const double first_pull = ms_of([&] { b.call("sync_run_once"); });
    fmt::print("sync_first_push_{}_notes: {:.0f} ms\n", kNotes, first_push);
    fmt::print("sync_first_pull_{}_notes: {:.0f} ms\n", kNotes, first_pull);

    int round = 0;
    const double push = median3([&] {
      std::ofstream(a.vault / "dir00/note00000.md") << "# Note 0\n\nchanged " << ++round << "\n";
      const double t = ms_of([&] { a.call("sync_run_once"); });
      b.call("sync_run_once");
      return t;
    });
    std::vector<double> pulls;
    for (int i = 0; i < 3; ++i) {
      std::ofstream(a.vault / "dir01/note00001.md") << "# Note 1\n\nchanged " << ++round << "\n";
      a.call("sync_run_once");
      pulls.push_back(ms_of([&] { b.call("sync_run_once"); }));
    }
    std::sort(pulls.begin(), pulls.end());
    const double pull = pulls[1];
    fmt::print("sync_run_once_push_one_change: {:.1f} ms (goal 200 ms, ratio {:.2f})\n", push, push / 200);
    fmt::print("sync_run_once_pull_one_change: {:.1f} ms (goal 200 ms, ratio {:.2f})\n", pull, pull / 200);

    const double scan = median3([&] { return ms_of([&] { a.call("sync_get_status", {{"scanLocal", true}}); }); });
    const double read_all = median3([&] {
      return ms_of([&] {
        size_t bytes = 0;
        for (const auto& e : fs::recursive_directory_iterator(a.vault))
          if (e.is_regular_file() && e.path().extension() == ".md") bytes += read_file(e.path())->size();
        if (bytes == 0) throw std::runtime_error("nothing read");
      });
    });
    fmt::print("sync_get_status_scan_local_{}_notes: {:.1f} ms (goal 250 ms, ratio {:.2f}; plain read {:.1f} ms, "
               "ratio {:.2f})\n",
               kNotes, scan, scan / 250, read_all, scan / read_all);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  fs::remove_all(home);
  return 0;
}
