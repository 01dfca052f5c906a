// Memory of the application side across re-opens: the 10,000-note real-text vault opened through
// vault_open with the search index behind it, its resident size after the first open has indexed,
// after re-opens of the same vault, and after closing and opening it again. Prints "name: value unit".
#include <fmt/core.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "common/memory.hpp"
#include "common/time.hpp"
#include "corpus.hpp"
#include "platform/app.hpp"
#include "search/commands.hpp"
#include "search/mod.hpp"
#include "sync/base/state.hpp"
#include "vault/vault.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also the document count that wait_indexed expects, so the vault must hold exactly this many
// notes.
constexpr size_t kNotes = 10000;
constexpr int kReopens = 8;

// Resident sizes from /proc/self/status in MiB: total, anonymous, file pages (the mapped index).
struct Rss {
  double total = 0, anon = 0, file = 0;
};

// Each size starts at 0 and stays so if the kernel prints no such line, as when a field is
// unsupported.
Rss rss() {
  Rss out;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The rest of the line after the key is blanks, a number and "kB"; stod skips the blanks and
    // stops at the unit, so "VmRSS:  204800 kB" gives 204800 / 1024 = 200 MiB.
    auto kib = [&](const char* key) { return std::stod(line.substr(std::string(key).size())) / 1024.0; };
    if (line.starts_with("VmRSS:")) out.total = kib("VmRSS:");
    else if (line.starts_with("RssAnon:")) out.anon = kib("RssAnon:");
    else if (line.starts_with("RssFile:")) out.file = kib("RssFile:");
  }
  return out;
}

tavo::platform::Reply call(tavo::platform::App& app, const std::string& name, tavo::Json args = tavo::Json::object()) {
  std::promise<tavo::platform::Reply> done;
  auto f = done.get_future();
  app.invoke("main", name, std::move(args), [&](tavo::platform::Reply r) { done.set_value(std::move(r)); });
  // The callback refers to the promise in this frame, so the frame has to stay until the reply has
  // arrived; get() does that by blocking.
  return f.get();
}

// Until the index is idle with every note, or a minute has passed.
void wait_indexed(tavo::search::SearchState& s) {
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < deadline) {
    // An index error ends the wait early with a message instead of using up the minute; the caller
    // goes on and still prints its figures.
    const auto st = s.get_status();
    if (st.state == "error") {
      fmt::print(stderr, "index error: {}\n", st.error.value_or(""));
      return;
    }
    // The count alone is not enough: on a later open the rows of the previous run are already
    // there, so 10,000 notes can be reported before the rebuild over them has run. The two rebuild
    // flags keep the wait going until that work is over.
    if (st.state == "idle" && st.total_docs == kNotes && !s.get_debug_status().rebuild_running &&
        !s.get_debug_status().rebuild_queued)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fmt::print(stderr, "index did not settle\n");
}

void print(const char* name, const Rss& r) {
  fmt::print("{}: {:.0f} MiB (anonymous {:.0f}, file {:.0f})\n", name, r.total, r.anon, r.file);
}

}  // namespace

int main() {
  tavo::keep_freed_memory_for_reuse();  // as the application's processes run
  const fs::path source = tavo_indexer::testing::source_dir(TAVO_DEFAULT_SOURCE_DIR);
  auto pages = tavo_indexer::testing::debian_markdown_docs(source);
  if (!pages || pages->empty()) {
    std::puts("reopen_bench: skipped (nodejs-doc Markdown pages not found; scripts/setup installs them)");
    return 0;
  }
  // mkdtemp writes the directory's name over the X characters, which takes a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/tavo-reopen-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path work = fs::canonical(tmpl);
  const fs::path vault = work / "vault";
  const fs::path data = work / "data";
  // The fixed seed repeats the same draws in each run, so figures of two runs come from the same
  // cuts and links.
  std::mt19937 rng(7);
  for (size_t i = 0; i < kNotes; ++i) {
    const auto& page = (*pages)[i % pages->size()].text;
    // Cut at a line end, never inside a character.
    size_t cut = page.find('\n', std::min<size_t>(page.size(), 2000 + rng() % 6000));
    // The search for a line end starts between byte 2000 and 7999. A page of 1500 bytes starts it
    // at its own end, finds nothing and is taken whole.
    std::string text = page.substr(0, cut == std::string::npos ? page.size() : cut);
    text += fmt::format("\n\nSee also [[note{:05}]] and [[note{:05}]].\n", rng() % kNotes, rng() % kNotes);
    // Note 1234 becomes area4/topic3/note01234.md; the notes spread over 200 folders of 50 each.
    const fs::path p = vault / fmt::format("area{}/topic{}/note{:05}.md", i % 10, (i / 10) % 20, i);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The corpus is not part of the application, so it is freed and the heap trimmed before the
  // first reading; otherwise its pages would count in every figure below.
  pages.reset();
  (void)::malloc_trim(0);

  tavo::platform::App app;
  app.manage(std::make_shared<tavo::vault::VaultState>());
  auto search = std::make_shared<tavo::search::SearchState>([data] { return std::optional<fs::path>(data); });
  app.manage(search);
  // The vault state and the waits below share this one SearchState, so the index that vault_open
  // fills is the one wait_indexed watches.
  app.state<tavo::vault::VaultState>().set_search(search);
  app.manage(std::make_shared<tavo::sync::SyncState>(tavo::now_unix_ms()));
  tavo::vault::register_commands(app);
  tavo::search::register_commands(app);
  const tavo::Json open_args = {{"path", vault.string()}};
  print("rss_before_open", rss());

  // First start: the index is built.
  if (!call(app, "vault_open", open_args)) return 1;
  wait_indexed(*search);
  (void)call(app, "search_get_graph_snapshot");
  // Read after the graph command, as are the later readings, so that all of them include what a
  // graph request leaves in memory.
  const Rss first_build = rss();
  print("rss_after_first_index_build", first_build);

  // A later start: the index exists and the open's rebuild runs over it.
  (void)call(app, "vault_close");
  if (!call(app, "vault_open", open_args)) return 1;
  wait_indexed(*search);
  (void)call(app, "search_get_graph_snapshot");
  // The base of both growth figures. The reading after the first build would not do, since that
  // run also indexed all notes from nothing.
  const Rss one = rss();
  print("rss_after_1_open", one);

  auto t0 = Clock::now();
  for (int i = 0; i < kReopens; ++i) {
    // Opens the vault again without closing it, unlike the second loop, which puts a vault_close
    // before each open.
    if (!call(app, "vault_open", open_args)) return 1;
    wait_indexed(*search);
    (void)call(app, "search_get_graph_snapshot");
  }
  const Rss reopened = rss();
  fmt::print("reopen_same_vault_x{}: {:.1f} ms each\n", kReopens,
             std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kReopens);
  print(fmt::format("rss_after_{}_reopens", kReopens).c_str(), reopened);
  // The sign is printed too: 210 MiB after 200 MiB shows as "+10 MiB".
  fmt::print("rss_growth_after_reopens: {:+.0f} MiB (goal: none)\n", reopened.total - one.total);

  t0 = Clock::now();
  for (int i = 0; i < kReopens; ++i) {
    (void)call(app, "vault_close");
    if (!call(app, "vault_open", open_args)) return 1;
    wait_indexed(*search);
    (void)call(app, "search_get_graph_snapshot");
  }
  const Rss cycled = rss();
  fmt::print("close_and_open_x{}: {:.1f} ms each\n", kReopens,
             std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kReopens);
  print(fmt::format("rss_after_{}_close_and_open", kReopens).c_str(), cycled);
  fmt::print("rss_growth_after_close_and_open: {:+.0f} MiB\n", cycled.total - one.total);

  (void)call(app, "vault_close");
  while (tavo::search::writer::running_writers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Comes after the wait for the writers, which may still be using the database files below this
  // directory after vault_close has replied.
  fs::remove_all(work);
  return 0;
}
