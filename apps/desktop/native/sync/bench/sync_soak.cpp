// Random-fault soak of two devices syncing one workspace through the commands, against the
// loopback stand-in. Each round both devices make random edits (each adds a unique token line),
// creations, deletions and moves, then run under one drawn fault: a dropped connection, a 5xx,
// a stall, a truncated upload, a held publish, or a run killed mid-way (a forked copy of the
// device runs and is sent SIGKILL). After each round every token must be in a note or conflict
// copy on A or B, unless a device that held it deleted its file. A final clean round must
// leave both vaults equal.
//
//   sync_soak [rounds (200)] [minutes (15)] [seed]
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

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
  std::string tmpl = std::string("/tmp/tavo-soak-") + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

struct Device {
  std::string name, token;
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  fs::path vault = make_temp("vault");
  std::unique_ptr<platform::App> app;

  Device(testing::Standin& standin, std::string n, const std::string& user) : name(std::move(n)) {
    token = "tok-soak-" + name;
    standin.add_token(token, user);
    (void)auth::write_tokens(*store, {token, "r", auth::rfc3339_after(std::chrono::system_clock::now(), 86400 * 7)});
    start();
  }
  void start() {
    app = std::make_unique<platform::App>();
    app->manage(std::make_shared<vault::VaultState>());
    app->manage(std::make_shared<sync::SyncState>(sync::now_ms()));
    app->manage<platform::CredentialStore>(store);
    app->manage(std::make_shared<sync::SyncPlatform>());
    vault::register_commands(*app);
    sync::register_commands(*app);
    sync::register_engine_commands(*app);
    app->state<vault::VaultState>().set_sync(sync::make_sync_service(*app));
  }
  void stop() {
    (void)call("vault_close");
    app.reset();
  }
  platform::Reply call(const std::string& name_, json args = json::object()) {
    std::promise<platform::Reply> done;
    auto f = done.get_future();
    app->invoke("main", name_, Json::parse(args.dump()), [&](platform::Reply r) { done.set_value(std::move(r)); });
    return f.get();
  }
  json ok(const std::string& n, json args = json::object()) {
    auto r = call(n, args);
    if (!r) throw std::runtime_error(name + ": " + n + " failed: " + r.error().dump());
    return json::parse(r->dump());
  }
};

std::map<std::string, std::string> notes_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = *read_file(it->path());
  }
  return out;
}

struct Soak {
  std::mt19937_64 rng;
  std::map<std::string, std::string> tokens;  // token -> "device:file" where it was written
  std::set<std::string> excused;              // tokens a deletion took away
  int next_token = 0, next_file = 0;

  int pick(int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }

  // Random changes on one device: edits add a token line; creations, deletions, moves.
  void mutate(Device& d) {
    auto notes = notes_of(d.vault);
    const int changes = 1 + pick(3);
    for (int i = 0; i < changes; ++i) {
      std::vector<std::string> paths;
      for (const auto& [p, t] : notes) paths.push_back(p);
      const int what = paths.empty() ? 0 : pick(10);
      const std::string token = fmt::format("token-{}-{}", d.name, ++next_token);
      if (what <= 1) {  // create
        const std::string p = fmt::format("d{}/n{}-{}.md", pick(3), d.name, ++next_file);
        fs::create_directories((d.vault / p).parent_path());
        std::ofstream(d.vault / p) << token << "\n";
        tokens[token] = d.name + ":" + p;
        notes[p] = token + "\n";
      } else if (what <= 6) {  // edit: one more token line
        const std::string& p = paths[pick(static_cast<int>(paths.size()))];
        std::ofstream(d.vault / p, std::ios::app) << token << "\n";
        tokens[token] = d.name + ":" + p;
        notes[p] += token + "\n";
      } else if (what == 7) {  // delete: its tokens are excused
        const std::string p = paths[pick(static_cast<int>(paths.size()))];
        for (const auto& [t, where] : tokens)
          if (notes[p].find(t + "\n") != std::string::npos) excused.insert(t);
        fs::remove(d.vault / p);
        notes.erase(p);
      } else {  // move
        const std::string p = paths[pick(static_cast<int>(paths.size()))];
        const std::string q = fmt::format("d{}/m{}-{}.md", pick(3), d.name, ++next_file);
        fs::create_directories((d.vault / q).parent_path());
        fs::rename(d.vault / p, d.vault / q);
        notes[q] = notes[p];
        notes.erase(p);
      }
    }
  }

  // Tokens that are neither in a note of A or B nor excused.
  std::vector<std::string> lost(const Device& a, const Device& b) const {
    std::string all;
    for (const Device* d : {&a, &b})
      for (const auto& [p, t] : notes_of(d->vault)) all += t;
    std::vector<std::string> out;
    for (const auto& [t, where] : tokens)
      if (!excused.contains(t) && all.find(t + "\n") == std::string::npos) out.push_back(t + " (" + where + ")");
    return out;
  }
};

// A run of `d` in a forked copy of its process, killed after `delay`. The copy writes to the
// same vault, database and service; its credential store is a copy.
void killed_run(Device& d, std::chrono::milliseconds delay) {
  d.stop();
  const pid_t pid = ::fork();
  if (pid == 0) {
    d.start();
    (void)d.call("vault_open", {{"path", d.vault.string()}});
    (void)d.call("sync_run_once");
    ::_exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  d.start();
  d.ok("vault_open", {{"path", d.vault.string()}});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 15;
  const uint64_t seed = argc > 3 ? std::stoull(argv[3]) : std::random_device{}();
  const fs::path home = make_temp("home");
  ::setenv("HOME", home.c_str(), 1);
  testing::Standin standin;
  if (!standin.ok()) {
    fmt::print(stderr, "{}\n", standin.error());
    return 1;
  }
  ::setenv("TAVO_API_URL_OVERRIDE", standin.origin().c_str(), 1);
  (void)auth::set_plugin_authorized(sync::kSyncPluginId, true);
  fmt::print("seed {}\n", seed);
  Soak soak{std::mt19937_64(seed)};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  int failures = 0, round = 0;
  try {
    Device a(standin, "a", "soak"), b(standin, "b", "soak");
    const std::string phrase = a.ok("sync_generate_recovery_phrase");
    const std::string ws = a.ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}})["workspaceId"];
    for (Device* d : {&a, &b}) {
      if (d == &b) d->ok("sync_list_workspaces", {{"passphrase", phrase}});
      d->ok("vault_open", {{"path", d->vault.string()}});
      d->ok("sync_configure_vault", {{"config", {{"vaultId", "soak-" + d->name}, {"rootPath", d->vault.string()},
                                                 {"remoteWorkspaceId", ws}, {"deviceId", ""},
                                                 {"rememberWorkspaceKey", true}}}});
      d->ok("sync_set_enabled", {{"enabled", true}});
    }
    const char* faults[] = {"none", "drop", "5xx", "stall", "truncate", "held", "kill"};
    for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
      soak.mutate(a);
      soak.mutate(b);
      const std::string fault = faults[soak.pick(7)];
      Device& victim = soak.pick(2) ? a : b;
      Device& other = &victim == &a ? b : a;
      const std::string methods[] = {"ListCommits", "CreateObjectUploadBatch", "CompleteObjectUploadBatch",
                                     "PublishCommit", "CreateObjectDownloadBatch", "GetHead"};
      const std::string method = methods[soak.pick(6)];
      standin.clear_rules();
      if (fault == "drop") {
        standin.rule({{"method", method}, {"bearer", victim.token}, {"times", 1}, {"action", {{"close", "before-status"}}}});
      } else if (fault == "5xx") {
        standin.rule({{"method", method}, {"bearer", victim.token}, {"times", 1},
                      {"action", {{"status", 503}, {"body", "unavailable"}}}});
      } else if (fault == "stall") {
        standin.rule({{"method", method}, {"bearer", victim.token}, {"times", 1}, {"action", {{"stallMs", 300}}}});
      } else if (fault == "truncate") {
        standin.rule({{"path", "/__objects/"}, {"times", 1}, {"action", {{"truncateUpload", 10}}}});
      }
      if (fault == "held") {
        const int held = standin.rule({{"method", "PublishCommit"}, {"bearer", victim.token}, {"times", 1},
                                       {"action", {{"hold", true}}}});
        auto run = std::async(std::launch::async, [&] { return victim.call("sync_run_once"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + soak.pick(300)));
        (void)other.call("sync_run_once");
        standin.release(held);
        (void)run.get();
      } else if (fault == "kill") {
        killed_run(victim, std::chrono::milliseconds(20 + soak.pick(400)));
        (void)other.call("sync_run_once");
      } else {
        (void)victim.call("sync_run_once");
        standin.clear_rules();
        (void)other.call("sync_run_once");
      }
      standin.clear_rules();
      // Without faults, each side once more: nothing may be lost whatever the fault did.
      (void)a.call("sync_run_once");
      (void)b.call("sync_run_once");
      auto lost = soak.lost(a, b);
      if (!lost.empty()) {
        ++failures;
        fmt::print("round {} ({} on {} {}): {} tokens lost, first {}\n", round, fault, victim.name, method, lost.size(),
                   lost.front());
      }
    }
    // A final clean round leaves both vaults equal.
    for (int i = 0; i < 2; ++i) {
      a.ok("sync_run_once");
      b.ok("sync_run_once");
    }
    a.ok("sync_run_once");
    const bool equal = notes_of(a.vault) == notes_of(b.vault);
    fmt::print("rounds: {}, rounds losing tokens: {}, tokens: {}, vaults equal after a clean round: {}\n", round,
               failures, soak.tokens.size(), equal ? "yes" : "no");
    a.stop();
    b.stop();
    fs::remove_all(a.vault);
    fs::remove_all(b.vault);
    if (!equal) failures++;
  } catch (const std::exception& e) {
    fmt::print(stderr, "round {}: {}\n", round, e.what());
    return 1;
  }
  fs::remove_all(home);
  return failures == 0 ? 0 : 1;
}
