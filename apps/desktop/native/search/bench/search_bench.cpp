// Figures of the search index over a 10,000-note vault cut from real Markdown (Debian's nodejs-doc
// pages, split at their headings, with wikilinks between the notes). Prints "name: value unit".
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "corpus.hpp"
#include "platform/app.hpp"
#include "search/commands.hpp"
#include "search/mod.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavo::search::SearchState;

constexpr size_t kNotes = 10000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Nearest rank, on a copy that can be sorted without disturbing the caller's order. With 60
// values, 0.5 gives index 30 and 0.95 gives 0.95 * 59 + 0.5 = 56.55, so index 56; 1.0 gives the
// largest. The vector must not be empty, as size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Pieces of real text: each page cut before every "## " heading.
std::vector<std::string> pieces_of(const std::vector<tavo_indexer::testing::Note>& pages) {
  std::vector<std::string> out;
  for (const auto& page : pages) {
    size_t start = 0;
    while (start < page.text.size()) {
      // A piece after the first begins with the line break of its own heading, so the search
      // starts one byte later; from start itself it would find the same heading again and never
      // advance. Without a further heading the rest of the page is the last piece.
      size_t next = page.text.find("\n## ", start + 1);
      if (next == std::string::npos) next = page.text.size();
      out.push_back(page.text.substr(start, next - start));
      start = next;
    }
  }
  return out;
}

// Gives the same path for the same number each time, which lets the later steps find a note again:
// 370 is area0/topic17/note00370.md.
std::string note_path(size_t i) { return fmt::format("area{}/topic{}/note{:05}.md", i % 10, (i / 10) % 20, i); }

void wait_drained(SearchState& s) {
  // The runtime is fetched once, so this waits for the queue of the vault open at the time of the
  // call, with no time limit. Call it after the switch or the notification whose work is to be
  // awaited.
  auto snap = s.runtime_snapshot();
  while (!snap->sender.drained()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

int run(const std::string& cmd) {
  // system() returns a wait status, not the exit code. A command the shell can't find comes back
  // as 127, and one that ended without a normal exit as -1.
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

int main() {
  const fs::path source = tavo_indexer::testing::source_dir(TAVO_DEFAULT_SOURCE_DIR);
  auto pages = tavo_indexer::testing::debian_markdown_docs(source);
  if (!pages || pages->empty()) {
    std::puts("search_bench: skipped (nodejs-doc Markdown pages not found; scripts/setup installs them)");
    return 0;
  }
  const auto pieces = pieces_of(*pages);

  char tmpl[] = "/tmp/tavo-search-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  // Resolves links in the temporary path, so the vault is opened under its real name.
  const fs::path work = fs::canonical(tmpl);
  const fs::path vault = work / "vault";
  const fs::path data = work / "data";

  // The same seed in each run keeps the links, and with them the work of resolving them,
  // comparable between runs.
  std::mt19937 rng(7);
  size_t bytes = 0;
  for (size_t i = 0; i < kNotes; ++i) {
    // Starts over at the first piece when there are fewer pieces than notes; such notes share
    // their text but get links of their own.
    std::string text = pieces[i % pieces.size()];
    text += "\n\nSee also";
    // Bare names between note00000 and note09999, so each of them is the name of a note that the
    // loop writes.
    for (int k = 0; k < 3; ++k) text += fmt::format(" [[note{:05}]]", rng() % kNotes);
    // Area, topic and number are drawn separately, while a note's number fixes its folder. About
    // one in 200 of these links therefore gives the path the note really has.
    text += fmt::format(" and [[area{}/topic{}/note{:05}]].\n", rng() % 10, rng() % 20, rng() % kNotes);
    const fs::path p = vault / note_path(i);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    bytes += text.size();
  }
  fmt::print("vault_notes: {} notes\nvault_size: {:.1f} MB\n", kNotes, static_cast<double>(bytes) / 1e6);

  // Full index: the vault opened on an empty index until the writer is idle, against a plain
  // SQL script loading the same rows into the same schema with one INSERT ... SELECT per table.
  auto state = std::make_shared<SearchState>([data] { return std::optional<fs::path>(data); });
  // The clock covers the switch and everything the writer does until its queue is empty, reading
  // the notes included.
  auto t = Clock::now();
  if (auto r = state->switch_vault_internal(vault.string(), true); !r) {
    fmt::print(stderr, "switch failed: {}\n", r.error());
    return 1;
  }
  wait_drained(*state);
  const double rebuild_ms = ms_since(t);
  const auto status = state->get_status();
  fmt::print("full_index_10k: {:.0f} ms ({} docs, {} resolved links{})\n", rebuild_ms, status.total_docs,
             status.resolved_links, status.error ? ", error: " + *status.error : "");
  // The finished index is the source of the peer's rows, so the script can run no earlier than
  // this.
  const fs::path db = state->runtime_snapshot()->db_path;

  const fs::path peer = work / "peer.sqlite3";
  const fs::path script = work / "peer.sql";
  {
    // The braces around the stream close it, and so flush the script, before sqlite3 reads the
    // file.
    std::ofstream sql(script);
    // The indexes and the trigger exist before the rows are loaded, so the peer pays for keeping
    // them up to date row by row, full text included. "WHERE 0" copies the columns of
    // wikilink_refs without rows. The loads run in one transaction, and their SELECT * needs the
    // columns declared here to stand in the order of the index's own tables.
    sql << "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"
        << "ATTACH '" << db.string() << "' AS src;\n"
        << "CREATE TABLE chunk_rows (rowid INTEGER PRIMARY KEY, doc_id TEXT NOT NULL, section_path TEXT NOT NULL, "
           "kind TEXT NOT NULL, text TEXT NOT NULL, raw_text TEXT NOT NULL, global_start INTEGER NOT NULL, "
           "global_end INTEGER NOT NULL);\n"
        << "CREATE INDEX idx_chunk_doc ON chunk_rows(doc_id);\n"
        << "CREATE VIRTUAL TABLE chunks_fts USING fts5(doc_id UNINDEXED, section_path, kind UNINDEXED, text, "
           "content = 'chunk_rows', content_rowid = 'rowid', tokenize = 'unicode61', prefix = '2 3 4');\n"
        << "CREATE TRIGGER chunk_rows_ai AFTER INSERT ON chunk_rows BEGIN INSERT INTO chunks_fts(rowid, doc_id, "
           "section_path, kind, text) VALUES (new.rowid, new.doc_id, new.section_path, new.kind, new.text); END;\n"
        << "CREATE TABLE documents (note_uid INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL UNIQUE, "
           "title TEXT, mtime_ms INTEGER NOT NULL, content_checksum TEXT, meta_json TEXT NOT NULL);\n"
        << "CREATE TABLE wikilink_refs AS SELECT * FROM src.wikilink_refs WHERE 0;\n"
        << "CREATE INDEX idx_wikilink_source_uid ON wikilink_refs(source_note_uid);\n"
        << "CREATE INDEX idx_wikilink_normalized_target ON wikilink_refs(normalized_target);\n"
        << "CREATE INDEX idx_wikilink_target_basename ON wikilink_refs(target_basename);\n"
        << "CREATE INDEX idx_wikilink_resolved_target_uid ON wikilink_refs(resolved_target_uid);\n"
        << "BEGIN;\nINSERT INTO documents SELECT * FROM src.documents;\n"
        << "INSERT INTO chunk_rows SELECT * FROM src.chunk_rows;\n"
        << "INSERT INTO wikilink_refs SELECT * FROM src.wikilink_refs;\nCOMMIT;\n";
  }
  t = Clock::now();
  // Stays 0 when the script fails, which tells the later figures that there is nothing to compare
  // with.
  double peer_ms = 0;
  if (run(fmt::format("sqlite3 '{}' < '{}' > /dev/null", peer.string(), script.string())) != 0) {
    std::puts("peer_same_rows_load_10k: failed (sqlite3 CLI missing?)");
  } else {
    // Includes the start of the sqlite3 process and its reading of the rows from the attached
    // index.
    peer_ms = ms_since(t);
    fmt::print("peer_same_rows_load_10k: {:.0f} ms\nfull_index_ratio: {:.2f} x peer (goal <= 1.2)\n", peer_ms,
               rebuild_ms / peer_ms);
  }
  fs::remove(peer);

  // A later start: a new state opens the vault over its existing, current index; the open's
  // rebuild keeps the rows of every unchanged note. Beside it, a rebuild that writes every note
  // again over the same index.
  {
    // The old writer has to be gone before a second state opens the same database, or the two
    // would overlap and the timing would include the old one's shutdown.
    state->close_runtime();
    while (tavo::search::writer::running_writers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A new object on the same data directory: nothing is left in memory from the first run, but
    // the index on disk is found again.
    state = std::make_shared<SearchState>([data] { return std::optional<fs::path>(data); });
    t = Clock::now();
    if (auto r = state->switch_vault_internal(vault.string(), true); !r) {
      fmt::print(stderr, "switch failed: {}\n", r.error());
      return 1;
    }
    wait_drained(*state);
    const double reopen_ms = ms_since(t);
    const auto st = state->get_status();
    fmt::print("open_rebuild_unchanged_10k: {:.0f} ms ({} docs, {} resolved links{})\n", reopen_ms, st.total_docs,
               st.resolved_links, st.error ? ", error: " + *st.error : "");
    t = Clock::now();
    // Runs on the state just opened, so the rewrite starts from a complete index and not from an
    // empty one.
    state->request_rebuild_with_reason("manual-rebuild");
    wait_drained(*state);
    const double rewrite_ms = ms_since(t);
    fmt::print("full_rebuild_existing_10k: {:.0f} ms\n", rewrite_ms);
    if (peer_ms > 0)
      fmt::print("open_rebuild_unchanged_ratio: {:.2f} x peer (goal <= 0.3)\nfull_rebuild_existing_ratio: {:.2f} x peer\n",
                 reopen_ms / peer_ms, rewrite_ms / peer_ms);
  }

  // Queries while a rebuild runs: latency and failures of readers beside the writer.
  {
    // The one variable both threads use at the same time. The latencies, the count and the first
    // error belong to the reader until get() has returned, and need no lock for that reason.
    std::atomic<bool> done{false};
    std::vector<double> lat;
    size_t failures = 0;
    std::string first_failure;
    // Requested before the reader starts, so that its queries fall into the rebuild.
    state->request_rebuild_with_reason("manual-rebuild");
    auto reader = std::async(std::launch::async, [&] {
      const char* qs[] = {"stream", "buffer alloc", "event emitter", "http request"};
      for (size_t i = 0; !done.load(); ++i) {
        const auto q0 = Clock::now();
        auto r = state->query_simple(qs[i % 4], 20);
        lat.push_back(ms_since(q0));
        // The counter is raised for each failure, but the message is kept for the first alone.
        // Failed queries count in the latencies as well.
        if (!r && failures++ == 0) first_failure = r.error();
      }
    });
    wait_drained(*state);
    // The reader sees this after the query it is in, so its last query may end a little after the
    // rebuild.
    done = true;
    reader.get();
    fmt::print("query_during_rebuild_p50: {:.2f} ms\nquery_during_rebuild_max: {:.2f} ms ({} queries, {} failed{})\n",
               percentile(lat, 0.5), percentile(lat, 1.0), lat.size(), failures,
               failures ? ": " + first_failure : "");
  }

  // Save to idle: one note changed, until the writer has handled the job.
  std::vector<double> saves;
  for (int i = 0; i < 60; ++i) {
    // Steps of 37 reach 59 * 37 = 2183 at most, so the 60 saves change 60 different notes.
    const std::string rel = note_path(static_cast<size_t>(i) * 37 % kNotes);
    // The temporary stream closes at the end of this statement. The append is on the file before
    // the clock starts and is not part of the figure.
    std::ofstream(vault / rel, std::ios::app) << "\nEdited " << i << " [[note00001]]\n";
    t = Clock::now();
    (void)state->notify_written_with_source(rel, "app-save");
    wait_drained(*state);
    // The wait looks every 200 microseconds, so a figure can be too long by about one such step.
    saves.push_back(ms_since(t));
  }
  fmt::print("save_to_idle_p50: {:.2f} ms (goal < 20)\nsave_to_idle_p95: {:.2f} ms (goal < 50)\n",
             percentile(saves, 0.5), percentile(saves, 0.95));

  // Simple queries.
  const char* queries[] = {"stream", "buffer alloc", "event emitter", "http request", "readable", "child process",
                           "crypto hash", "promise", "timeout", "module exports", "url", "worker thread"};
  std::vector<double> times;
  // 20 rounds of 12 queries make 240 samples. The words rotate within a round, so a repeated query
  // always has the eleven others between it and its last run.
  for (int round = 0; round < 20; ++round)
    for (const char* q : queries) {
      t = Clock::now();
      auto r = state->query_simple(q, 20);
      times.push_back(ms_since(t));
      if (!r) fmt::print(stderr, "query failed: {}\n", r.error());
    }
  fmt::print("simple_query_p50: {:.2f} ms\nsimple_query_p95: {:.2f} ms\n", percentile(times, 0.5),
             percentile(times, 0.95));

  // Regular expressions over the whole vault, against rg on the same files: one with a literal
  // prefix, one without any literal.
  auto regex_figure = [&](const std::string& name, const std::string& rg_name, const std::string& pattern,
                          const char* goal) {
    // Both sides run five times and report the median, index 2 of the sorted times, so that one
    // slow run, such as the first over files not yet cached, does not decide the ratio.
    std::vector<double> regex_times;
    size_t hits = 0;
    for (int i = 0; i < 5; ++i) {
      t = Clock::now();
      auto r = state->query_advanced({pattern, false, std::numeric_limits<uint64_t>::max()});
      regex_times.push_back(ms_since(t));
      // A failed query leaves the count as it was; if all five fail, 0 hits are printed.
      if (r) hits = r->items.size();
    }
    const double regex_ms = percentile(regex_times, 0.5);
    fmt::print("{}_query_vault: {:.0f} ms ({} hits)\n", name, regex_ms, hits);
    std::vector<double> rg_times;
    for (int i = 0; i < 5; ++i) {
      t = Clock::now();
      // rg exits with 0 for matches, 1 for none and 2 for an error, and the shell gives 127 if it
      // is missing. Anything above 1 therefore empties the list, which prints the figure as
      // skipped. The single quotes hand the pattern's backslash to rg unchanged.
      if (run(fmt::format("rg -i -c '{}' '{}' > /dev/null", pattern, vault.string())) > 1) {
        rg_times.clear();
        break;
      }
      rg_times.push_back(ms_since(t));
    }
    if (rg_times.empty()) {
      fmt::print("{}: skipped (rg not installed)\n", rg_name);
    } else {
      const double rg_ms = percentile(rg_times, 0.5);
      fmt::print("{}: {:.0f} ms\n{}_query_ratio: {:.2f} x rg{}\n", rg_name, rg_ms, name, regex_ms / rg_ms, goal);
    }
  };
  // The goal is passed as text and printed as it is; the second pattern has none.
  regex_figure("regex", "rg_vault", "createServer\\([a-z]+", " (goal <= 1.5)");
  regex_figure("regex_no_literal", "rg_no_literal_vault", "[a-z]+[0-9]{3}[a-z]", "");

  // Graph snapshot through the command, to its reply holding the JSON text: once after a save
  // (the text written from the rows) and once more with the index unchanged (the kept text),
  // beside the record built and written through a tree into one text (the command's and the
  // transports' work before the command wrote its text straight from the rows).
  {
    tavo::platform::App app;
    // The app shares the state that already has the vault open, so the command answers from the
    // same index as the direct calls below.
    app.manage(state);
    tavo::search::register_commands(app);
    std::vector<double> built_times, kept_times, tree_times;
    size_t bytes_out = 0, nodes = 0;
    // Blocks until the reply is there, as the callback writes into a promise of this frame.
    auto command = [&]() {
      std::promise<tavo::platform::Reply> reply;
      auto f = reply.get_future();
      app.invoke("main", "search_get_graph_snapshot", tavo::Json::object(),
                 [&](tavo::platform::Reply r) { reply.set_value(std::move(r)); });
      return f.get();
    };
    for (int i = 0; i < 7; ++i) {
      const std::string rel = note_path(static_cast<size_t>(i) * 53 % kNotes);
      // The number has one digit, as i stays below 7, so the link names note00000 to note00006.
      // The changed note makes the kept graph text out of date, without which the first command
      // would not measure a new one.
      std::ofstream(vault / rel, std::ios::app) << "\nLinked " << i << " [[note0000" << i << "]]\n";
      (void)state->notify_written_with_source(rel, "app-save");
      wait_drained(*state);
      t = Clock::now();
      auto built = command();
      built_times.push_back(ms_since(t));  // the reply holds its text: transports write it as it is
      t = Clock::now();
      // Nothing was saved since the first command, so this one can answer with the text that one
      // left.
      auto r = command();
      kept_times.push_back(ms_since(t));
      auto text_of = [](const tavo::platform::Reply& x) {
        // Takes the text of a reply that carries one and otherwise writes out its value or error,
        // so the comparison works for each kind of reply. It copies, and runs outside the timed
        // parts for that reason.
        return x && x.text() ? std::string(x.text()->begin(), x.text()->end()) : tavo::to_compact_text(x ? *x : x.error());
      };
      const std::string text = text_of(r);
      bytes_out = text.size();
      if (!built || text_of(built) != text) {
        fmt::print("graph snapshot: the kept text differs from the one just written\n");
        return 1;
      }
      // Parses the text to count the nodes and uses up the reply, so it has to follow text_of.
      if (r) nodes = tavo::platform::expand_text(std::move(r))->at("nodes").size();

      t = Clock::now();
      // The slower way to the same result: the record, then a JSON tree, then its text. The text
      // must match the command's byte for byte, or the two times would not be for equal work.
      auto g = state->get_graph_snapshot();
      const std::string tree_text = g ? tavo::to_compact_text(tavo::search::graph_json(std::move(*g))) : g.error();
      tree_times.push_back(ms_since(t));
      if (tree_text != text) {
        fmt::print("graph snapshot texts differ\n");
        return 1;
      }
    }
    const double built_ms = percentile(built_times, 0.5);
    const double kept_ms = percentile(kept_times, 0.5);
    const double tree_ms = percentile(tree_times, 0.5);
    fmt::print("graph_snapshot_command_after_save: {:.1f} ms (goal < 100; {} nodes, {:.2f} MB of JSON)\n", built_ms,
               nodes, static_cast<double>(bytes_out) / 1e6);
    fmt::print("graph_snapshot_command_unchanged: {:.1f} ms (the kept text)\n", kept_ms);
    fmt::print("graph_snapshot_tree_built: {:.1f} ms (record, tree and text)\ngraph_snapshot_command_ratio: {:.2f} x tree built\n",
               tree_ms, built_ms / tree_ms);
  }

  // Closing comes first, then the wait for the writers, and the files go last, so that no writer
  // still has the database open when it is deleted.
  state->close_runtime();
  while (tavo::search::writer::running_writers() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fs::remove_all(work);
  return 0;
}
