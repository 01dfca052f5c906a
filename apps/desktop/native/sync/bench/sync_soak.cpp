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

#include "bench_fixture.hpp"
#include "common/fs.hpp"

namespace fs = std::filesystem;
using namespace tavo;
using nlohmann::json;

namespace {

using Device = sync::bench::CommandDevice;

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
    (void)d.reply("vault_open", {{"path", d.vault.string()}});
    (void)d.reply("sync_run_once");
    ::_exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  d.start();
  d.call("vault_open", {{"path", d.vault.string()}});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 15;
  const uint64_t seed = argc > 3 ? std::stoull(argv[3]) : std::random_device{}();
  sync::bench::CommandsFixture fx("soak");
  if (!fx.ready()) return 1;
  testing::Standin& standin = fx.standin;
  fmt::print("seed {}\n", seed);
  Soak soak{std::mt19937_64(seed)};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  int failures = 0, round = 0;
  try {
    Device a(fx, "a"), b(fx, "b");
    sync::bench::share_workspace({&a, &b});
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
        auto run = std::async(std::launch::async, [&] { return victim.reply("sync_run_once"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + soak.pick(300)));
        (void)other.reply("sync_run_once");
        standin.release(held);
        (void)run.get();
      } else if (fault == "kill") {
        killed_run(victim, std::chrono::milliseconds(20 + soak.pick(400)));
        (void)other.reply("sync_run_once");
      } else {
        (void)victim.reply("sync_run_once");
        standin.clear_rules();
        (void)other.reply("sync_run_once");
      }
      standin.clear_rules();
      // Without faults, each side once more: nothing may be lost whatever the fault did.
      (void)a.reply("sync_run_once");
      (void)b.reply("sync_run_once");
      auto lost = soak.lost(a, b);
      if (!lost.empty()) {
        ++failures;
        fmt::print("round {} ({} on {} {}): {} tokens lost, first {}\n", round, fault, victim.name, method, lost.size(),
                   lost.front());
      }
    }
    // A final clean round leaves both vaults equal.
    for (int i = 0; i < 2; ++i) {
      a.call("sync_run_once");
      b.call("sync_run_once");
    }
    a.call("sync_run_once");
    const bool equal = notes_of(a.vault) == notes_of(b.vault);
    fmt::print("rounds: {}, rounds losing tokens: {}, tokens: {}, vaults equal after a clean round: {}\n", round,
               failures, soak.tokens.size(), equal ? "yes" : "no");
    if (!equal) failures++;
  } catch (const std::exception& e) {
    fmt::print(stderr, "round {}: {}\n", round, e.what());
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
