// Native tool figures on a generated 10,000-note vault (watcher and search index running):
// list_files of the root with its directory checksum, and one approved replaceFile through the
// host (guard, check, apply, ledger, notice); each beside the bare vault calls it is made of.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "ai_host/desktop_host.hpp"
#include "ai_tools/ai_tools.hpp"
#include "common/time.hpp"
#include "platform/app.hpp"
#include "search/mod.hpp"
#include "sync/base/state.hpp"
#include "tavo_ai/commands.hpp"
#include "tavo_ai/state.hpp"
#include "vault/checksum.hpp"
#include "vault/file_ops.hpp"
#include "vault/listing.hpp"
#include "vault/vault.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Fractional milliseconds since t0 on the steady clock, which is not moved by changes to the
// system time.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sorts its own copy, so the caller's samples keep their order. The input must not be empty. With
// an even count it returns the upper of the two middle values: 50 samples give index 25.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes 100 areas of 100 notes each. The topic number is f % 7, so area 42 has the folder
// area-042/topic-0, on which the edited note's path in main depends.
void make_vault(const std::string& root) {
  // The fixed seed gives the same sizes and text on every run, which keeps figures comparable.
  std::mt19937 rng(42);
  for (int f = 0; f < 100; ++f) {
    const std::string dir = fmt::format("{}/area-{:03}/topic-{}", root, f, f % 7);
    fs::create_directories(dir);
    for (int n = 0; n < 100; ++n) {
      std::string body = fmt::format("# Note {} {}\n\n", f, n);
      // A target of 500 to 6499 bytes; the loop adds whole lines, so a note may end slightly past
      // it.
      const size_t size = 500 + rng() % 6000;
      while (body.size() < size) body += fmt::format("Line {} with [[link-{}]] and text.\n", rng() % 1000, rng() % 10000);
      std::ofstream(fmt::format("{}/note-{:03}.md", dir, n), std::ios::binary) << body;
    }
  }
}

// Turns the asynchronous invoke into a blocking call. The lambda holds a reference to the local
// promise, which works because get() keeps this frame alive until the reply has been set.
tavo::platform::Reply call(tavo::platform::App& app, const std::string& name, tavo::Json args) {
  std::promise<tavo::platform::Reply> done;
  auto f = done.get_future();
  app.invoke("main", name, std::move(args), [&](tavo::platform::Reply r) { done.set_value(std::move(r)); });
  return f.get();
}

// Prints the figure, its peer, their quotient and the goal. A peer time of zero prints a ratio of
// 0, and a missed goal changes only the text, not the exit code.
void ratio(const char* name, double ours, double peer, const char* peer_name, double goal_ms) {
  fmt::print("{}: {:.2f} ms\n", name, ours);
  fmt::print("{}_peer_{}: {:.2f} ms\n", name, peer_name, peer);
  fmt::print("{}_ratio_to_peer: {:.2f} x\n", name, peer > 0 ? ours / peer : 0.0);
  fmt::print("{}_goal: {} ({:.0f} ms)\n", name, ours < goal_ms ? "met" : "MISSED", goal_ms);
}

}  // namespace

int main() {
  std::string vault_tmpl = (fs::temp_directory_path() / "tavo-tools-bench-XXXXXX").string();
  std::string data_tmpl = (fs::temp_directory_path() / "tavo-tools-data-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so both strings hold the real directory names only
  // after this line.
  if (!::mkdtemp(vault_tmpl.data()) || !::mkdtemp(data_tmpl.data())) return 1;
  const std::string root = vault_tmpl;
  make_vault(root);

  int rc = 0;
  {
    // The app lives in an inner block so that it is destroyed before its directories are removed
    // below.
    tavo::platform::App app;
    app.manage(std::make_shared<tavo::vault::VaultState>());
    auto search = std::make_shared<tavo::search::SearchState>([d = data_tmpl]() -> std::optional<fs::path> { return d; });
    app.manage(search);
    app.state<tavo::vault::VaultState>().set_search(search);
    app.manage(std::make_shared<tavo::sync::SyncState>(tavo::now_unix_ms()));
    tavo::vault::register_commands(app);
    // The factory yields an empty backend pointer, as the bench calls the tool and the host
    // directly and asks for no completion.
    tavo_ai::init([](const tavo_ai::types::AiConfig&)
                      -> std::expected<std::shared_ptr<tavo_ai::provider::CompletionBackend>, tavo_ai::AiError> {
      return std::shared_ptr<tavo_ai::provider::CompletionBackend>{};
    }).install(app);
    auto host = std::make_shared<tavo::ai_host::desktop_host::DesktopAiHost>(app, nullptr);
    tavo_ai::register_host(app, host);
    tavo::ai_tools::register_all(app);
    tavo::search::IndexerConfig quiet;
    // Set before vault_open, so that a full index run at opening does not compete with the timed
    // calls.
    quiet.reindex_on_vault_open = false;
    (void)search->set_config(quiet);
    if (!call(app, "vault_open", {{"path", root}})) return 1;

    auto& ai = app.state<tavo_ai::state::AiState>();
    const std::string sid = ai.create_session(tavo_ai::types::ChatMode::Agent)->id();
    auto list = ai.tools().get_native("list_files");
    std::vector<double> ours, peer;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      // The editor context is empty and the path is "", so the tool lists the vault root.
      auto r = list->call({app, sid, {}, tavo_ai::types::ChatMode::Agent}, {{"path", ""}});
      ours.push_back(ms_since(t0));
      if (!r) rc = 1;
      t0 = Clock::now();
      // The same two vault calls that the tool makes; what the tool adds is argument handling,
      // path resolution, the snapshot and the JSON text.
      auto entries = tavo::vault::read_directory_recursive(root, root, {"md"});
      auto sum = tavo::vault::checksum::compute_directory_checksum(root);
      peer.push_back(ms_since(t0));
      if (!entries || !sum) rc = 1;
    }
    ratio("list_files_root_10000_notes", median(ours), median(peer), "listing_and_checksum", 500);

    // One note edited again and again: the host's whole path against the bare guarded write.
    const std::string rel = "area-042/topic-0/note-007.md";
    const std::string abs = root + "/" + rel;
    ours.clear();
    peer.clear();
    for (int i = 0; i < 50; ++i) {
      // Reading the note and computing its checksum stay outside both timed spans.
      auto current = tavo::vault::read_text(abs);
      if (!current) return 1;
      tavo_ai::mutation::MutationPlan plan{
          "Edit", {tavo_ai::mutation::ReplaceFile{rel, *current + "x", tavo::vault::checksum::compute_checksum(*current), {}}}};
      auto t0 = Clock::now();
      auto r = host->apply_mutation(std::move(plan));
      ours.push_back(ms_since(t0));
      // A reply that holds anything but Applied also counts as a failed run.
      if (!r || !std::holds_alternative<tavo_ai::mutation::Applied>(*r)) rc = 1;
      // The host has just changed the note, so the bare write needs the new text and its checksum.
      current = tavo::vault::read_text(abs);
      const std::string sum = tavo::vault::checksum::compute_checksum(*current);
      t0 = Clock::now();
      // A result that tests true here means failure.
      if (tavo::vault::checksum::guarded_write(abs, *current + "y", sum)) rc = 1;
      peer.push_back(ms_since(t0));
    }
    ratio("approved_replace_file", median(ours), median(peer), "guarded_write", 20);
    (void)call(app, "vault_close", tavo::Json::object());
  }
  fs::remove_all(root);
  fs::remove_all(data_tmpl);
  return rc;
}
