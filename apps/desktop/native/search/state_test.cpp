/*
 * Follows the search state through opening, reopening, failed switches, config changes and
 * closing, and checks which jobs reach the background writer. A typical test changes files, sends
 * a notification, settles, and then reads the debug status or the document ids in the database.
 * The debug status names the last job and rebuild reason and counts merged requests, so it shows
 * decisions that the index alone would not. Where timing matters, a WriteLock stops the writer in
 * the middle of a job. That scope has to end before the test settles, because the writer cannot
 * finish while the lock is held.
 */
#include "search/mod.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "search/test_support.hpp"
#include "vault/checksum.hpp"

namespace tavo::search {
namespace {

using test::scalar;
using test::SearchFixture;
using test::wait_until;

// Holds the database's write lock, so the writer blocks at its next write.
class WriteLock {
 public:
  // BEGIN IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would take it only at the
  // first write, and nothing is written here.
  explicit WriteLock(const std::filesystem::path& db) : conn_(*db::open_connection(db)) {
    EXPECT_TRUE(conn_.exec("BEGIN IMMEDIATE", "lock"));
  }
  // Rolling back releases the lock and leaves the data as it was. A destructor has no way to
  // return the result, so it is dropped.
  ~WriteLock() { (void)conn_.exec("ROLLBACK", "unlock"); }

 private:
  // This must be a connection of its own, because SQLite's write lock works between connections.
  db::Connection conn_;
};

// `old` is the path before a rename. Left out, it stands for an event that carries no earlier
// path.
FileChangeEvent event(ChangeKind kind, std::string path, bool is_dir = false,
                      std::optional<std::string> old = std::nullopt) {
  return FileChangeEvent{kind, std::move(path), is_dir, std::move(old)};
}

TEST(SearchStateTest, WithoutRuntimeEverythingSucceedsWithoutEffect) {
  // The fixture is never opened, so there is no writer and no database behind any of these calls.
  SearchFixture f;
  SearchState& s = f.state();
  EXPECT_TRUE(s.notify_written_with_source("a.md", "app-save"));
  EXPECT_TRUE(s.notify_removed_with_source("a.md", false, "app-delete"));
  EXPECT_TRUE(s.notify_renamed_with_source("a.md", "b.md", false, "app-rename"));
  EXPECT_TRUE(s.reconcile_loaded_markdown("a.md"));
  EXPECT_TRUE(s.handle_watcher_event(event(ChangeKind::Modify, "a.md")));
  s.note_watcher_event(event(ChangeKind::Modify, "a.md"), "external-watch", false);
  s.request_rebuild_with_reason("manual-rebuild");
  s.close_runtime();
  EXPECT_EQ(Json(s.get_status()).dump(),
            R"({"state":"idle","totalDocs":0,"indexedDocs":0,"lastIndexedAt":null,"resolvedLinks":0,)"
            R"("unresolvedLinks":0,"ambiguousLinks":0})");
  EXPECT_EQ(Json(s.get_debug_status()).dump(),
            R"({"runtimeActive":false,"coalescedRebuildCount":0,"coalescedIndexCount":0,"rebuildQueued":false,)"
            R"("rebuildRunning":false,"rebuildRerun":false})");
  IndexerConfig c;
  c.storage_location = IndexerStorageLocation::VaultLocal;
  EXPECT_TRUE(s.set_config(c));
  // The config is kept even without a runtime.
  EXPECT_EQ(s.get_config(), c);
  EXPECT_FALSE(s.runtime_snapshot().has_value());
  EXPECT_EQ(s.query_simple("anything", 20)->items.size(), 0u);
  EXPECT_EQ(*s.resolve_wikilink("a.md", "b"), (ResolveWikilinkResult{std::nullopt, "unresolved"}));
  EXPECT_TRUE(s.get_graph_snapshot()->nodes.empty());
  // None of the calls above may create the directory for the databases.
  EXPECT_FALSE(std::filesystem::exists(f.data_root() / "search"));
}

TEST(SearchStateTest, OpeningIndexesAndReopeningStartsFresh) {
  SearchFixture f;
  f.write("a.md", "# A\n[[b]]");
  f.write("b.md", "# B");
  IndexerConfig c;  // reindex on open
  f.open(c);
  IndexerStatus st = f.state().get_status();
  EXPECT_EQ(st.state, "idle");
  EXPECT_EQ(st.total_docs, 2u);
  EXPECT_EQ(st.resolved_links, 1u);
  IndexerDebugStatus d = f.state().get_debug_status();
  EXPECT_TRUE(d.runtime_active);
  EXPECT_EQ(d.last_rebuild_reason, "vault-open");
  // The file name is the checksum of the vault's root path, so the same vault finds its index
  // again and two vaults do not share one.
  const std::string expected_db = (f.data_root() / "search" /
                                   (vault::checksum::compute_checksum(f.root()) + ".sqlite3")).string();
  EXPECT_EQ(d.db_path, expected_db);

  // The same vault again: a new runtime with fresh counters, and "vault-open" once more.
  f.state().request_rebuild_with_reason("manual-rebuild");
  f.settle();
  ASSERT_EQ(f.state().get_debug_status().last_rebuild_reason, "manual-rebuild");
  // Opening the same root again must replace the runtime; if the old one were kept, the reason
  // would still be "manual-rebuild".
  f.open(c);
  EXPECT_EQ(f.state().get_debug_status().last_rebuild_reason, "vault-open");
  EXPECT_EQ(f.state().get_debug_status().coalesced_rebuild_count, 0u);

  // No reindex on open with a current index file: the index stays as it is.
  f.write("c.md", "# C");
  // c.md is on disk but was never announced, so its absence below shows that the existing index
  // was reused without a scan.
  f.open(SearchFixture::quiet_config());
  EXPECT_FALSE(f.state().get_debug_status().last_rebuild_reason.has_value());
  EXPECT_EQ(test::doc_ids(f.db()), (std::vector<std::string>{"a.md", "b.md"}));
}

TEST(SearchStateTest, OutdatedIndexVersionRebuildsOnceWithItsReason) {
  SearchFixture f;
  f.write("a.md", "a");
  f.open();
  { ASSERT_TRUE(f.db().exec("UPDATE search_metadata SET value = '2'", "x")); }
  // Two causes for a rebuild meet here: the default config asks for one on open, and the stored
  // version is outdated. The version's reason wins, and a merge count of 0 shows that no second
  // request was made.
  f.open(IndexerConfig{});
  const IndexerDebugStatus d = f.state().get_debug_status();
  EXPECT_EQ(d.last_rebuild_reason, "index-version-mismatch");
  EXPECT_EQ(d.coalesced_rebuild_count, 0u);
  // The first open did not index a.md, so its row must come from this rebuild.
  EXPECT_EQ(test::doc_ids(f.db()), std::vector<std::string>{"a.md"});
}

// Both switches fail at different stages, the first on the path and the second on the database.
// Neither may take down the runtime that is already running.
TEST(SearchStateTest, FailedSwitchKeepsThePreviousRuntime) {
  SearchFixture f;
  f.open();
  const auto before = f.state().get_debug_status().db_path;
  auto missing = f.state().switch_vault_internal(f.root() + "/nope", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Failed to canonicalize vault root: ")) << missing.error();
  // A database that cannot be opened: a directory where the file should be.
  test::TempDir other;
  // The checksum is taken of the canonical path, as the state does it. With another spelling of
  // the path the directory would lie under a different name and block nothing.
  std::filesystem::create_directories(
      f.data_root() / "search" / (vault::checksum::compute_checksum(test::canonical(other.path())) + ".sqlite3"));
  auto bad = f.state().switch_vault_internal(other.path(), true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Failed to open search DB: ")) << bad.error();
  EXPECT_EQ(f.state().get_debug_status().db_path, before);
  // An unchanged path in the status is not enough: the old runtime must still accept a write and
  // index it.
  f.write("x.md", "x");
  EXPECT_TRUE(f.state().notify_written_with_source("x.md", "app-save"));
  f.settle();
  EXPECT_EQ(test::doc_ids(f.db()), std::vector<std::string>{"x.md"});
}

TEST(SearchStateTest, NoHomeDirectory) {
  test::TempDir vault;
  // The state gets its home directory from this function, so an empty answer reproduces the
  // failure without touching the environment.
  SearchState s([] { return std::optional<std::filesystem::path>{}; });
  auto r = s.switch_vault_internal(vault.path(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Cannot resolve home directory");
}

TEST(SearchStateTest, WritesCoalesce) {
  SearchFixture f;
  f.write("busy.md", "busy");
  f.write("a.md", "a");
  f.open();
  SearchState& s = f.state();
  {
    WriteLock lock(f.db_path());
    // The writer starts busy.md and blocks on the lock.
    ASSERT_TRUE(s.notify_written_with_source("busy.md", "app-save"));
    // Waiting until the writer is busy keeps the jobs sent next in the queue, where they can be
    // merged.
    ASSERT_TRUE(wait_until([&] { return s.get_status().state == "indexing"; }, std::chrono::seconds(2))) << Json(s.get_status()).dump() << Json(s.get_debug_status()).dump();
    ASSERT_TRUE(s.notify_written_with_source("a.md", "app-save"));
    // The first write of a.md is still pending, so this one is counted as merged and not sent.
    ASSERT_TRUE(s.notify_written_with_source("a.md", "app-save"));
    EXPECT_EQ(s.get_debug_status().coalesced_index_count, 1u);
    // A rebuild waits behind: writes are dropped while it is queued.
    s.request_rebuild_with_reason("manual-rebuild");
    // b.md is never created on disk. Its write is dropped in favour of the queued rebuild, which
    // does not find the file, so it is missing from the ids at the end.
    ASSERT_TRUE(s.notify_written_with_source("b.md", "app-save"));
    EXPECT_EQ(s.get_debug_status().coalesced_index_count, 2u);
    s.request_rebuild_with_reason("manual-rebuild");
    EXPECT_EQ(s.get_debug_status().coalesced_rebuild_count, 1u);
    // Not Markdown: nothing at all.
    ASSERT_TRUE(s.notify_written_with_source("notes/picture.png", "app-save"));
    EXPECT_EQ(s.get_debug_status().coalesced_index_count, 2u);
  }
  f.settle();
  const IndexerDebugStatus d = s.get_debug_status();
  // The rebuild was the last job, so none of the dropped writes was queued behind it.
  EXPECT_EQ(d.last_job_kind, "full-rebuild");
  EXPECT_FALSE(d.rebuild_queued);
  EXPECT_EQ(test::doc_ids(f.db()), (std::vector<std::string>{"a.md", "busy.md"}));
}

TEST(SearchStateTest, WriteDuringARunningRebuildIsSent) {
  SearchFixture f;
  f.write("a.md", "a");
  f.open();
  SearchState& s = f.state();
  {
    WriteLock lock(f.db_path());
    s.request_rebuild_with_reason("manual-rebuild");
    // The state must be "running", not just queued: a queued rebuild has yet to read the files and
    // so covers a new write, while a running one may already have passed the file.
    ASSERT_TRUE(wait_until([&] { return s.get_debug_status().rebuild_running; }));
    f.write("b.md", "b");
    ASSERT_TRUE(s.notify_written_with_source("b.md", "app-save"));
    // A count of 0 shows that the write became a job of its own.
    EXPECT_EQ(s.get_debug_status().coalesced_index_count, 0u);
  }
  f.settle();
  // The rebuild may already have collected b.md, in which case its own job finds it unchanged.
  const std::string kind = s.get_debug_status().last_job_kind.value_or("");
  EXPECT_TRUE(kind == "index-file" || kind == "index-file-skip") << kind;
  EXPECT_EQ(s.get_debug_status().last_job_path, "b.md");
}

TEST(SearchStateTest, IncrementalUpdatesOffAskForRebuilds) {
  SearchFixture f;
  IndexerConfig c = SearchFixture::quiet_config();
  c.incremental_updates = false;
  f.open(c);
  SearchState& s = f.state();
  // Even in this mode a write to a file that is not Markdown asks for nothing.
  ASSERT_TRUE(s.notify_written_with_source("picture.png", "app-save"));
  f.settle();
  EXPECT_FALSE(s.get_debug_status().last_rebuild_reason.has_value());
  ASSERT_TRUE(s.notify_written_with_source("a.md", "app-save"));
  f.settle();
  // The source of the write becomes the reason for the rebuild.
  EXPECT_EQ(s.get_debug_status().last_rebuild_reason, "app-save");
  // Removals are not filtered by extension as writes are: removing a picture still requests a
  // rebuild.
  ASSERT_TRUE(s.notify_removed_with_source("picture.png", false, "sync-remote-apply"));
  f.settle();
  EXPECT_EQ(s.get_debug_status().last_rebuild_reason, "sync-remote-apply");
  // Reconcile does nothing while incremental updates are off.
  f.write("r.md", "r");
  ASSERT_TRUE(s.reconcile_loaded_markdown("r.md"));
  f.settle();
  EXPECT_NE(s.get_debug_status().last_job_source, "load-stale-reconcile");
}

TEST(SearchStateTest, WatcherEvents) {
  SearchFixture f;
  f.write("a.md", "a");
  f.open();
  SearchState& s = f.state();
  // Noting an event only fills the status fields; the job is sent by handle_watcher_event further
  // down.
  s.note_watcher_event(event(ChangeKind::Create, "a.md"), "deduped-app-mutation", true);
  IndexerDebugStatus d = s.get_debug_status();
  EXPECT_EQ(d.last_watcher_event_kind, "create");
  EXPECT_EQ(d.last_watcher_event_path, "a.md");
  EXPECT_EQ(d.last_watcher_event_source, "deduped-app-mutation");
  EXPECT_EQ(d.last_watcher_event_skipped, true);
  EXPECT_GT(*d.last_watcher_event_at, 0u);

  ASSERT_TRUE(s.handle_watcher_event(event(ChangeKind::Create, "a.md")));
  f.settle();
  EXPECT_EQ(s.get_debug_status().last_job_source, "external-watch");
  EXPECT_EQ(s.get_debug_status().last_job_kind, "index-file");
  // The file is renamed on disk before the event goes out, because the writer reads the new path
  // when it runs the job.
  std::filesystem::rename(f.vault() / "a.md", f.vault() / "b.md");
  ASSERT_TRUE(s.handle_watcher_event(event(ChangeKind::Rename, "b.md", false, "a.md")));
  f.settle();
  // The row for the old path must be gone as well, not just the new one added.
  EXPECT_EQ(test::doc_ids(f.db()), std::vector<std::string>{"b.md"});
  // No old path: the rename goes out with an empty one, and b.md is indexed again.
  ASSERT_TRUE(s.handle_watcher_event(event(ChangeKind::Rename, "b.md")));
  f.settle();
  EXPECT_EQ(s.get_debug_status().last_job_kind, "rename-file");
  std::filesystem::remove(f.vault() / "b.md");
  ASSERT_TRUE(s.handle_watcher_event(event(ChangeKind::Delete, "b.md")));
  f.settle();
  EXPECT_EQ(s.get_debug_status().last_job_kind, "remove-file");
  EXPECT_TRUE(test::doc_ids(f.db()).empty());
}

TEST(SearchStateTest, ReconcileSendsOnlyForStaleOrMissingRows) {
  SearchFixture f;
  f.write("a.md", "a");
  f.open(IndexerConfig{});
  SearchState& s = f.state();
  // The time stored in the row is the baseline for the cases, which set the file's time relative
  // to it.
  const int64_t stored = scalar(f.db(), "SELECT mtime_ms FROM documents WHERE doc_id = 'a.md'");
  auto set_mtime = [&](int64_t ms) {
    // UTIME_OMIT leaves the access time alone. The milliseconds are split for timespec: 1500
    // becomes 1 second and 500000000 nanoseconds.
    struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.vault() / "a.md").c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string path;
    bool sends;
  };
  // The cases share one vault and run in this order. The equal time comes first, while the row
  // still holds `stored`; the next case has a.md indexed again with a newer time.
  const Case cases[] = {
      {"equal time", [&] { set_mtime(stored); }, "a.md", false},
      {"one millisecond newer", [&] { set_mtime(stored + 1); }, "a.md", true},
      {"missing file", [] {}, "gone.md", false},
      {"not yet indexed", [&] { f.write("new.md", "n"); }, "new.md", true},
      {"not Markdown", [&] { f.write("x.txt", "n"); }, "x.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // A job of another source first, so that a reconcile job shows as the last one.
    ASSERT_TRUE(s.notify_written_with_source("marker.md", "app-save"));
    f.settle();
    ASSERT_EQ(s.get_debug_status().last_job_source, "app-save");
    ASSERT_TRUE(s.reconcile_loaded_markdown(c.path));
    f.settle();
    const bool sent = s.get_debug_status().last_job_source == "load-stale-reconcile";
    EXPECT_EQ(sent, c.sends);
  }
}

TEST(SearchStateTest, ConfigChanges) {
  SearchFixture f;
  f.write("a.md", "a");
  f.open();
  SearchState& s = f.state();
  const std::string global_db = *s.get_debug_status().db_path;
  IndexerConfig c = s.get_config();
  // Setting an equal config must not request a rebuild, so the reason stays empty.
  ASSERT_TRUE(s.set_config(c));  // unchanged: nothing
  f.settle();
  EXPECT_FALSE(s.get_debug_status().last_rebuild_reason.has_value());

  c.resolution_policy = "other";
  ASSERT_TRUE(s.set_config(c));
  f.settle();
  EXPECT_EQ(s.get_debug_status().last_rebuild_reason, "config-resolution-policy");

  c.reindex_on_vault_open = true;  // a flag alone requests nothing
  ASSERT_TRUE(s.set_config(c));
  f.settle();
  // Had the flag queued a rebuild behind another, it would have been counted as merged.
  EXPECT_EQ(s.get_debug_status().coalesced_rebuild_count, 0u);

  // Location and policy at once: a switch and one location rebuild.
  c.storage_location = IndexerStorageLocation::VaultLocal;
  c.resolution_policy = "closest-folder";
  ASSERT_TRUE(s.set_config(c));
  f.settle();
  const IndexerDebugStatus d = s.get_debug_status();
  // With vault-local storage the database lies inside the vault, so the state has switched to
  // another file.
  EXPECT_EQ(d.db_path, f.root() + "/.tavo/search.sqlite3");
  EXPECT_EQ(d.last_rebuild_reason, "config-storage-location");
  // A separate request for the changed policy would have shown up as a merged rebuild; 0 means the
  // location's rebuild covers both changes.
  EXPECT_EQ(d.coalesced_rebuild_count, 0u);
  // The switch leaves the old database file in place.
  EXPECT_TRUE(std::filesystem::exists(global_db));
  EXPECT_EQ(test::doc_ids(f.db()), std::vector<std::string>{"a.md"});
  EXPECT_EQ(s.get_config(), c);
}

// Every read while another connection holds the write lock, and while a rebuild of large notes
// writes: none waits for the lock or fails with it.
TEST(SearchStateTest, ReadersNeverTakeTheWriteLock) {
  SearchFixture f;
  std::string big;
  // 1200 paragraphs in each of 30 notes make 36000, enough work for the reads below to overlap
  // with the rebuild.
  for (int i = 0; i < 1200; ++i) big += "Paragraph " + std::to_string(i) + " about streams and [[n1]] buffers.\n\n";
  for (int i = 0; i < 30; ++i) f.write("n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n\n" + big);
  f.open();
  f.state().request_rebuild_with_reason("manual-rebuild");
  f.settle();
  // Errors are collected instead of asserted, so one failing read does not hide the others, and
  // the same five calls serve both phases.
  auto read_all = [&](std::vector<std::string>& errors) {
    auto note = [&](const auto& r) {
      if (!r) errors.push_back(r.error());
    };
    note(f.state().query_simple("streams", 20));
    note(f.state().query_advanced({"buffers\\.", false, 5}));
    note(f.state().resolve_wikilink("n2.md", "n1"));
    note(f.state().get_graph_snapshot());
    // n3.md has not changed since it was indexed, so this call compares times and has no job to
    // send.
    note(f.state().reconcile_loaded_markdown("n3.md"));
  };
  {
    WriteLock lock(f.db_path());
    std::vector<std::string> errors;
    // The lock is held throughout: a reader that wanted it would wait out its busy timeout and
    // then fail with "database is locked".
    read_all(errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  EXPECT_EQ(f.state().query_simple("streams", 20)->items.front().doc_id.substr(0, 1), "n");

  f.state().request_rebuild_with_reason("manual-rebuild");
  ASSERT_TRUE(wait_until([&] { return f.state().get_status().state == "indexing"; }));
  std::vector<std::string> errors;
  int rounds = 0;
  // Both signs of activity are checked, so the loop goes on as long as either one still reports
  // the rebuild.
  while (f.state().get_status().state == "indexing" || f.state().get_debug_status().rebuild_running) {
    read_all(errors);
    ++rounds;
  }
  f.settle();
  EXPECT_GT(rounds, 0);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(f.state().get_status().state, "idle");
}

// Closing the vault stops a running rebuild at its next batch; what it wrote is a usable index.
TEST(SearchStateTest, ClosingCancelsARebuildAndLeavesAUsableIndex) {
  SearchFixture f;
  for (int i = 0; i < 1500; ++i) f.write("n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n\nalpha [[n1]]\n");
  f.open();
  f.state().request_rebuild_with_reason("manual-rebuild");
  // Waiting for 50 indexed notes ensures that something has been written before the close, with
  // most of the 1500 still to come.
  ASSERT_TRUE(wait_until([&] { return f.state().get_status().indexed_docs >= 50; }));
  f.state().close_runtime();
  // The closed writer may still be finishing its batch, so the test waits for it to end before a
  // new runtime opens the same database.
  test::wait_writers_ended();
  f.open();  // no rebuild on open
  auto c = f.db();
  // This insert is an FTS5 command, not a row: it fails if the full-text index is inconsistent.
  EXPECT_TRUE(c.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
  const int64_t docs = scalar(c, "SELECT COUNT(*) FROM documents");
  EXPECT_GT(docs, 0);
  // Fewer than 1500 rows proves that the rebuild was really cut short; a finished one would make
  // this test meaningless.
  EXPECT_LT(docs, 1500);
  auto r = f.state().query_simple("alpha", 5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->items.size(), 5u);
}

TEST(SearchStateTest, ClosedWriterFailsSends) {
  SearchFixture f;
  f.open();
  auto snap = f.state().runtime_snapshot();
  // The snapshot's sender reaches the same writer. Shutdown ends that writer while the state keeps
  // its runtime, so later sends meet a closed channel.
  ASSERT_TRUE(snap->sender.send(writer::Shutdown{}));
  ASSERT_TRUE(wait_until([] { return writer::running_writers() == 0; }));
  auto w = f.state().notify_written_with_source("a.md", "app-save");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "Failed to enqueue index job: sending on a closed channel");
  EXPECT_EQ(f.state().notify_removed_with_source("a.md", false, "x").error(),
            "Failed to enqueue remove job: sending on a closed channel");
  EXPECT_EQ(f.state().notify_renamed_with_source("a.md", "b.md", false, "x").error(),
            "Failed to enqueue rename job: sending on a closed channel");
  // The path left the pending set again: a later runtime is not blocked by it.
  f.state().request_rebuild_with_reason("manual-rebuild");
  f.open();
  f.write("a.md", "a");
  // If a.md were still marked as pending from the failed send, this write would be merged away and
  // the note would never be indexed.
  ASSERT_TRUE(f.state().notify_written_with_source("a.md", "app-save"));
  f.settle();
  EXPECT_EQ(test::doc_ids(f.db()), std::vector<std::string>{"a.md"});
}

}  // namespace
}  // namespace tavo::search
