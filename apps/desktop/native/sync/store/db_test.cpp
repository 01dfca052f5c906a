#include "sync/store/db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "sync/base/test_tools.hpp"

namespace tavo::sync {
namespace {

using testing::TempDir;

SyncFileInput input(std::string path, std::string hash, int64_t size = 1, int64_t mtime = 10) {
  std::string norm = path;
  for (auto& c : norm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {path, norm, "markdown", hash, size, mtime};
}

// Runs one SQL text on the file with a second connection and answers the first column of each row.
std::vector<std::string> query(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::vector<std::string> out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* u, int n, char** v, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(v[i] ? v[i] : "NULL");
        static_cast<std::vector<std::string>*>(u)->push_back(row);
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

class SyncDbTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / "sync" / "v1.sqlite";
  SyncDb db = std::move(*open_sync_db(file));
};

TEST(SyncDbPath, VaultIdCharacters) {
  TempDir home;
  auto ok = sync_db_path(home.path(), "Vault_1-a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, home.path() / ".tavo" / "sync" / "Vault_1-a.sqlite");
  for (std::string bad : {"", "a.b", "a/b", "a b", "é", "..", "a\\b"}) {
    auto r = sync_db_path(home.path() / "missing", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), SyncError::invalid_argument("invalid vault_id")) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "missing"));
}

TEST_F(SyncDbTest, SettingsSchemaAndVersion) {
  EXPECT_EQ(query(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query(file, "SELECT key, value FROM sync_metadata"), std::vector<std::string>{"schema_version|2"});
  EXPECT_EQ(query(file, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), std::vector<std::string>{"14"});
  EXPECT_EQ(query(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A run that grew the log leaves it truncated once checkpointed, unless a reader holds it; the
// rows stay.
TEST_F(SyncDbTest, CheckpointTruncatesALogThatGrew) {
  const std::filesystem::path wal = file.string() + "-wal";
  auto grow = [&] {
    ASSERT_EQ(sqlite3_exec(db.handle(),
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                           "INSERT OR REPLACE INTO sync_conflicts SELECT 'conflict_' || i, hex(randomblob(2048)), "
                           "'c', NULL, NULL, NULL, 'resolved', i FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_GT(std::filesystem::file_size(wal), 4u << 20);
  };
  grow();
  {
    // A reader in the middle of a read keeps the log as it is, and the checkpoint does not wait for it.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM sync_conflicts;", nullptr, nullptr, nullptr), SQLITE_OK);
    grow();
    checkpoint_sync_db(db);
    EXPECT_GT(std::filesystem::file_size(wal), 4u << 20);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
  }
  checkpoint_sync_db(db);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_conflicts"), std::vector<std::string>{"2000"});
  EXPECT_EQ(query(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Rows removed (as pruned trees are) give their pages back to the file system.
  const auto full = std::filesystem::file_size(file);
  ASSERT_EQ(sqlite3_exec(db.handle(), "DELETE FROM sync_conflicts WHERE created_at_ms > 100", nullptr, nullptr, nullptr),
            SQLITE_OK);
  checkpoint_sync_db(db);
  EXPECT_LT(std::filesystem::file_size(file), full / 4);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_conflicts"), std::vector<std::string>{"100"});
  EXPECT_EQ(query(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(SyncDbTest, OtherSchemaVersionResetsAndSameVersionWritesNothing) {
  ASSERT_TRUE(apply_scan(db, std::vector{input("a.md", "h1")}, 5));
  db.close();
  // The same version: nothing is written (the row keeps its value and the file its rows).
  ASSERT_TRUE(open_sync_db(file));
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_files"), std::vector<std::string>{"1"});
  query(file, "UPDATE sync_metadata SET value = '1'");
  ASSERT_TRUE(open_sync_db(file));
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_files"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(file, "SELECT value FROM sync_metadata"), std::vector<std::string>{"2"});
  EXPECT_EQ(query(file, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), std::vector<std::string>{"14"});
}

// A new file gets the larger pages; one made with 4 KiB pages (every file before them) keeps its
// pages and its rows, and each checkpoints its log at the same size in bytes.
TEST_F(SyncDbTest, PageSizeIsANewFilesOnly) {
  auto pragma = [](SyncDb& d, const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(d.handle(), sql, -1, &s, nullptr);
    const int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return v;
  };
  EXPECT_EQ(pragma(db, "PRAGMA page_size"), 16384);
  EXPECT_EQ(pragma(db, "PRAGMA wal_autocheckpoint"), 16384);

  const auto old_file = dir.path() / "sync" / "old.sqlite";
  query(old_file, "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE t (x);");
  {
    auto old = open_sync_db(old_file);
    ASSERT_TRUE(old) << old.error().message();
    ASSERT_TRUE(apply_scan(*old, std::vector{input("a.md", "h1")}, 5));
    EXPECT_EQ(pragma(*old, "PRAGMA page_size"), 4096);
    EXPECT_EQ(pragma(*old, "PRAGMA wal_autocheckpoint"), 65536);
  }
  auto again = open_sync_db(old_file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(pragma(*again, "PRAGMA page_size"), 4096);
  EXPECT_EQ(query(old_file, "SELECT path FROM sync_files"), std::vector<std::string>{"a.md"});
}

TEST_F(SyncDbTest, MissingContentCommitColumnDropsOnlyTheTreeCache) {
  SyncVaultRecord v{"v1", "/root", "ws", std::nullopt, std::nullopt, "dev", 1, true, 100, 100};
  ASSERT_TRUE(upsert_vault(db, v));
  ASSERT_TRUE(apply_scan(db, std::vector{input("a.md", "h1")}, 5));
  std::vector<SyncTreeEntryRecord> entries{{"c0", "file_1", "a.md", "h1", "obj", "entry", "markdown"}};
  ASSERT_TRUE(persist_tree_cache(db, "c1", "tree_1", "[]", "local", 7, entries));
  db.close();
  // The layout before the column existed.
  query(file,
        "CREATE TABLE t2 AS SELECT commit_id, file_id, normalized_path, plaintext_hash, content_object_id, "
        "pack_entry_id, kind FROM sync_tree_entries; DROP TABLE sync_tree_entries; "
        "ALTER TABLE t2 RENAME TO sync_tree_entries;");
  auto again = open_sync_db(file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_tree_entries"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_commit_trees"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(file, "SELECT count(*) FROM pragma_table_info('sync_tree_entries') WHERE name = 'content_commit_id'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_files"), std::vector<std::string>{"1"});
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_vaults"), std::vector<std::string>{"1"});
}

// A database from before the stat columns keeps its rows, which then vouch for nothing until a
// scan records a stat; a stat is dropped by any write that changes the content or deletes the row
// without recording a new one.
// The binding a run writes leaves the heads and the sequence number another writer recorded after
// the row was read; a row that already holds it is not written at all.
TEST_F(SyncDbTest, VaultBindingLeavesWhatAPublishRecorded) {
  SyncVaultBinding b{.vault_id = "v1", .root_path = "/root", .remote_workspace_id = "ws", .device_id = "dev",
                     .enabled = true, .remote_head = std::nullopt, .new_local_head = "c1", .now_ms = 100};
  ASSERT_TRUE(write_vault_binding(db, b));
  EXPECT_EQ(**get_vault(db, "v1"), (SyncVaultRecord{"v1", "/root", "ws", std::nullopt, "c1", "dev", 1, true, 100, 100}));
  ASSERT_TRUE(update_vault_after_publish(db, "v1", "c2", 5, 150));
  b.root_path = "/moved";
  b.remote_head = "c3";
  b.new_local_head = "ignored for a stored row";
  b.now_ms = 200;
  ASSERT_TRUE(write_vault_binding(db, b));
  EXPECT_EQ(**get_vault(db, "v1"), (SyncVaultRecord{"v1", "/moved", "ws", "c3", "c2", "dev", 5, true, 100, 200}));
  const int before = sqlite3_total_changes(db.handle());
  b.now_ms = 300;
  ASSERT_TRUE(write_vault_binding(db, b));
  b.remote_head = std::nullopt;  // the remote head left as it is
  ASSERT_TRUE(write_vault_binding(db, b));
  EXPECT_EQ(sqlite3_total_changes(db.handle()), before);
  b.remote_head = "";  // cleared
  ASSERT_TRUE(write_vault_binding(db, b));
  EXPECT_EQ((*get_vault(db, "v1"))->remote_head_commit_id, std::nullopt);
  ASSERT_TRUE(raise_next_device_seq(db, "v1", 3));
  EXPECT_EQ((*get_vault(db, "v1"))->next_device_seq, 5);
  ASSERT_TRUE(raise_next_device_seq(db, "v1", 8));
  EXPECT_EQ((*get_vault(db, "v1"))->next_device_seq, 8);
}

// Where a listing starts: after the service's place of the local head, or of its nearest first
// parent whose place is known (a commit this device published has none until it is listed).
TEST_F(SyncDbTest, ListingCursorAndTheMigratedSequenceColumn) {
  db.close();
  query(file, "ALTER TABLE sync_commits DROP COLUMN server_seq;"
              "INSERT INTO sync_commits VALUES ('c0', '[]', 'checkpoint', 'remote', 'applied', 1, 1, NULL)");
  db = std::move(*open_sync_db(file));
  EXPECT_EQ(query(file, "SELECT commit_id, server_seq FROM sync_commits"), std::vector<std::string>{"c0|NULL"});
  auto commit = [](std::string id, std::string parents, std::optional<int64_t> seq) {
    return SyncCommitRecord{std::move(id), std::move(parents), "incremental", seq ? "remote" : "local",
                            seq ? "applied" : "published", 1, 1, std::nullopt, seq};
  };
  ASSERT_TRUE(upsert_local_commit(db, commit("c1", R"(["c0"])", 5)));
  ASSERT_TRUE(upsert_local_commit(db, commit("c2", R"(["c1"])", std::nullopt)));
  ASSERT_TRUE(upsert_local_commit(db, commit("c3", R"(["c2","c9"])", std::nullopt)));
  struct Case {
    const char* commit;
    int64_t after;
    bool at_commit;
  };
  for (const auto& c : std::vector<Case>{{"c1", 5, true}, {"c3", 5, false}, {"c0", 0, false}, {"gone", 0, false}}) {
    auto got = listing_cursor(db, c.commit);
    ASSERT_TRUE(got) << c.commit;
    EXPECT_EQ(got->after_server_seq, c.after) << c.commit;
    EXPECT_EQ(got->at_commit, c.at_commit) << c.commit;
  }
  // A listing shows the published ones; an upsert without a number keeps it.
  const std::vector<std::pair<std::string_view, int64_t>> seen = {{"c2", 7}, {"c3", 9}, {"c1", 99}};
  ASSERT_TRUE(record_server_seqs(db, seen));
  ASSERT_TRUE(upsert_local_commit(db, commit("c3", R"(["c2","c9"])", std::nullopt)));
  EXPECT_EQ(listing_cursor(db, "c3")->after_server_seq, 9);
  EXPECT_EQ(query(file, "SELECT server_seq FROM sync_commits ORDER BY commit_id"),
            (std::vector<std::string>{"NULL", "5", "7", "9"}));
}

TEST_F(SyncDbTest, StatColumnsMigrateAndOnlyVouchForTheirHash) {
  auto with_stat = [](std::string path, std::string hash, int64_t inode) {
    SyncFileInput in = input(std::move(path), std::move(hash));
    in.stat = SyncFileStat{inode, 20, 30};
    return in;
  };
  ASSERT_TRUE(apply_scan(db, std::vector{with_stat("a.md", "h1", 7)}, 5));
  db.close();
  query(file,
        "DROP TRIGGER sync_files_stat_outdated; CREATE TABLE t2 (file_id text primary key, path text not null, "
        "normalized_path text not null, kind text not null, plaintext_hash text null, size_bytes integer null, "
        "mtime_ms integer null, last_synced_commit_id text null, dirty integer not null default 0, "
        "deleted integer not null default 0, unique(normalized_path)); INSERT INTO t2 SELECT file_id, path, "
        "normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, last_synced_commit_id, dirty, deleted FROM "
        "sync_files; DROP TABLE sync_files; ALTER TABLE t2 RENAME TO sync_files;");
  auto again = open_sync_db(file);
  ASSERT_TRUE(again) << again.error().message();
  db = std::move(*again);
  EXPECT_EQ(query(file, "SELECT path, plaintext_hash, inode, mtime_ns, ctime_ns FROM sync_files"),
            std::vector<std::string>{"a.md|h1|NULL|NULL|NULL"});
  auto known = list_known_files(db);
  ASSERT_TRUE(known);
  ASSERT_TRUE(known->find("a.md"));
  EXPECT_FALSE(known->find("a.md")->stat);

  ASSERT_TRUE(apply_scan(db, std::vector{with_stat("a.md", "h1", 7), with_stat("b.md", "h2", 8),
                                         with_stat("c.md", "h3", 9), with_stat("d.md", "h4", 10)},
                         6));
  known = list_known_files(db);
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 4u);
  ASSERT_TRUE(known->find("b.md"));
  EXPECT_EQ(known->find("b.md")->stat, (SyncFileStat{8, 20, 30}));
  EXPECT_EQ(known->find("b.md")->plaintext_hash, "h2");
  // A trigger that an earlier build made with another condition is made again, once.
  query(file,
        "DROP TRIGGER sync_files_stat_outdated; CREATE TRIGGER sync_files_stat_outdated AFTER UPDATE ON sync_files "
        "WHEN 0 BEGIN SELECT 1; END;");
  ASSERT_TRUE(open_sync_db(file));
  const auto schema = query(file, "PRAGMA schema_version");
  ASSERT_TRUE(open_sync_db(file));
  EXPECT_EQ(query(file, "PRAGMA schema_version"), schema);
  // Another writer's content change, a deletion, a scan without a stat; only d.md keeps its stat.
  query(file, "UPDATE sync_files SET plaintext_hash = 'other' WHERE path = 'a.md'");
  query(file, "UPDATE sync_files SET deleted = 1 WHERE path = 'b.md'");
  ASSERT_TRUE(record_scan_rows(db, std::vector{input("c.md", "h3"), with_stat("d.md", "h4", 10)}, 7));
  EXPECT_EQ(query(file, "SELECT path || ':' || ifnull(inode, '-') FROM sync_files ORDER BY path"),
            (std::vector<std::string>{"a.md:-", "b.md:-", "c.md:-", "d.md:10"}));
}

// Marking files synced leaves each row as the stat trigger would: a deleted row's stat goes, a
// live one keeps it; through the ids (few) and through the table (many) alike, and for the
// push's mark and the pull's (files as written) alike.
TEST(SyncDbMarkSynced, StatsAsTheTriggerLeavesThem) {
  for (const auto& [extra, as_written] : {std::pair{0, false}, {1200, false}, {0, true}, {1200, true}}) {
    TempDir dir;
    const auto marked = dir.path() / "marked.sqlite", by_trigger = dir.path() / "trigger.sqlite";
    std::vector<std::string> ids;
    for (const auto& file : {marked, by_trigger}) {
      auto db = open_sync_db(file);
      ASSERT_TRUE(db);
      std::vector<SyncFileInput> scan;
      for (int i = 0; i < 4 + extra; ++i) {
        scan.push_back(input(fmt::format("n{:05}.md", i), "h"));
        scan.back().stat = SyncFileStat{i + 1, 20, 30};
      }
      ASSERT_TRUE(record_scan_rows(*db, scan, 5));
    }
    // n00001 deleted with its stat, n00002 deleted with a time but no inode, n00003 with no stat.
    const std::string states =
        "UPDATE sync_files SET deleted = 1, inode = 99 WHERE path = 'n00001.md';"
        "UPDATE sync_files SET deleted = 1, inode = NULL WHERE path = 'n00002.md';"
        "UPDATE sync_files SET inode = NULL, mtime_ns = NULL, ctime_ns = NULL WHERE path = 'n00003.md';";
    query(marked, states);
    query(by_trigger, states);
    ids = query(marked, "SELECT file_id FROM sync_files");
    ids.push_back("file_missing");
    {
      auto db = open_sync_db(marked);
      ASSERT_TRUE(db);
      if (as_written) {
        // Each file as the pull left it: the live ones with their bytes, the deleted ones gone.
        std::vector<WrittenFile> files;
        for (const auto& id : ids) files.push_back({id, std::string("h")});
        for (const auto& id : query(marked, "SELECT file_id FROM sync_files WHERE deleted = 1"))
          for (auto& f : files)
            if (f.file_id == id) f.plaintext_hash.reset();
        ASSERT_TRUE(mark_files_synced_as_written(*db, "c1", files));
      } else {
        ASSERT_TRUE(mark_files_synced(*db, "c1", ids));
      }
      // The connection's triggers work again afterwards: a content change drops the stat.
      ASSERT_EQ(sqlite3_exec(db->handle(), "UPDATE sync_files SET plaintext_hash = 'x' WHERE path = 'n00000.md'",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    query(by_trigger, "UPDATE sync_files SET plaintext_hash = 'x' WHERE path = 'n00000.md'");
    query(by_trigger, "UPDATE sync_files SET dirty = 0, last_synced_commit_id = 'c1'");
    const std::string rows = "SELECT * FROM sync_files ORDER BY path";
    EXPECT_EQ(query(marked, rows), query(by_trigger, rows)) << extra << as_written;
    EXPECT_EQ(query(marked, "SELECT path, inode, mtime_ns FROM sync_files WHERE path < 'n00004.md' ORDER BY path"),
              (std::vector<std::string>{"n00000.md|NULL|NULL", "n00001.md|NULL|NULL", "n00002.md|NULL|20",
                                        "n00003.md|NULL|NULL"}));
  }
}

TEST_F(SyncDbTest, ScanChangeRules) {
  auto first = apply_scan(db, std::vector{input("Notes/A.md", "h1", 3, 10), input("b.md", "h2")}, 50);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->files.size(), 2u);
  const std::string id_a = first->files[0].file_id;
  EXPECT_EQ(id_a, file_id_for_normalized_path("notes/a.md"));
  EXPECT_TRUE(first->files[0].dirty);
  ASSERT_TRUE(mark_files_synced(db, "c1", std::vector<std::string>{id_a, first->files[1].file_id, "file_missing"}));

  // Only the modification time changed: still clean, new time stored.
  auto touched = apply_scan(db, std::vector{input("Notes/A.md", "h1", 3, 99), input("b.md", "h2")}, 60);
  ASSERT_TRUE(touched);
  EXPECT_FALSE(touched->files[0].dirty);
  EXPECT_EQ(touched->files[0].mtime_ms, 99);
  EXPECT_EQ(touched->files[0].last_synced_commit_id, "c1");

  // Letter case of the path only: same id, new path, dirty.
  auto recased = apply_scan(db, std::vector{SyncFileInput{"notes/A.md", "notes/a.md", "markdown", "h1", 3, 99},
                                            input("b.md", "h2")},
                            70);
  ASSERT_TRUE(recased);
  EXPECT_EQ(recased->files[0].file_id, id_a);
  EXPECT_EQ(recased->files[0].path, "notes/A.md");
  EXPECT_TRUE(recased->files[0].dirty);

  // A size that appears where there was none is a change.
  ASSERT_TRUE(mark_files_synced(db, "c2", std::vector<std::string>{id_a}));
  auto sized = apply_scan(db, std::vector{SyncFileInput{"notes/A.md", "notes/a.md", "markdown", "h1", std::nullopt, 99},
                                          input("b.md", "h2")},
                          75);
  ASSERT_TRUE(sized);
  EXPECT_TRUE(sized->files[0].dirty);
}

TEST_F(SyncDbTest, DeletionAndRevival) {
  auto first = apply_scan(db, std::vector{input("a.md", "h1"), input("b.md", "h2")}, 1);
  ASSERT_TRUE(first);
  std::string id_b = first->files[1].file_id;
  ASSERT_TRUE(mark_files_synced(db, "c1", std::vector<std::string>{first->files[0].file_id, id_b}));

  auto gone = apply_scan(db, std::vector{input("a.md", "h1")}, 500);
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->deleted_files.size(), 1u);
  const auto& d = gone->deleted_files[0];
  EXPECT_EQ(d.file_id, id_b);
  EXPECT_TRUE(d.deleted && d.dirty);
  EXPECT_EQ(d.mtime_ms, 500);
  EXPECT_EQ(d.last_synced_commit_id, "c1");

  auto still = apply_scan(db, std::vector{input("a.md", "h1")}, 600);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->deleted_files.empty());
  EXPECT_EQ(query(file, "SELECT mtime_ms FROM sync_files WHERE path = 'b.md'"), std::vector<std::string>{"500"});

  auto back = apply_scan(db, std::vector{input("a.md", "h1"), input("b.md", "h2")}, 700);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files[1].file_id, id_b);
  EXPECT_FALSE(back->files[1].deleted);
  EXPECT_TRUE(back->files[1].dirty);

  // Rows stored out of path order (0.md after the others) are reported deleted in path order.
  ASSERT_TRUE(apply_scan(db, std::vector{input("0.md", "h0"), input("a.md", "h1"), input("b.md", "h2")}, 800));
  auto all_gone = apply_scan(db, std::vector<SyncFileInput>{}, 900);
  ASSERT_TRUE(all_gone);
  std::vector<std::string> paths;
  for (const auto& r : all_gone->deleted_files) paths.push_back(r.normalized_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"0.md", "a.md", "b.md"}));
}

TEST_F(SyncDbTest, BadInputsChangeNothing) {
  ASSERT_TRUE(apply_scan(db, std::vector{input("a.md", "h1")}, 1));
  struct Case {
    std::vector<SyncFileInput> files;
    std::string message;
  } cases[] = {
      {{input("x.md", "h"), input("X.md", "h")}, "duplicate normalized sync path: x.md"},
      {{SyncFileInput{" ", "x.md", "markdown", {}, {}, {}}}, "sync file path is required"},
      {{SyncFileInput{"x.md", "", "markdown", {}, {}, {}}}, "sync file path is required"},
      {{SyncFileInput{"x.md", "x.md", "\t", {}, {}, {}}}, "sync file kind is required"},
  };
  for (const auto& c : cases) {
    auto r = apply_scan(db, c.files, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::invalid_argument(c.message));
  }
  // The failed calls neither added rows nor marked a.md deleted.
  EXPECT_EQ(query(file, "SELECT path, deleted FROM sync_files"), std::vector<std::string>{"a.md|0"});
}

TEST_F(SyncDbTest, VaultCommitConflictUpsertsKeepCreationTime) {
  SyncVaultRecord v{"v1", "/root", "ws", std::nullopt, std::nullopt, "dev", 1, true, 100, 100};
  ASSERT_TRUE(upsert_vault(db, v));
  v.root_path = "/moved";
  v.created_at_ms = 999;
  v.updated_at_ms = 200;
  ASSERT_TRUE(upsert_vault(db, v));
  ASSERT_TRUE(update_vault_after_publish(db, "v1", "c9", 4, 300));
  auto got = get_vault(db, "v1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->root_path, "/moved");
  EXPECT_EQ((*got)->created_at_ms, 100);
  EXPECT_EQ((*got)->remote_head_commit_id, "c9");
  EXPECT_EQ((*got)->local_head_commit_id, "c9");
  EXPECT_EQ((*got)->next_device_seq, 4);
  ASSERT_TRUE(update_vault_after_pull(db, "v1", "c10", 400));
  EXPECT_EQ((*get_vault(db, "v1"))->local_head_commit_id, "c10");
  EXPECT_FALSE(*get_vault(db, "other"));

  SyncCommitRecord c{"c1", "[]", "checkpoint", "local", "published", 10, 11, std::nullopt};
  ASSERT_TRUE(upsert_local_commit(db, c));
  c.created_at_ms = 50;
  c.status = "applied";
  ASSERT_TRUE(upsert_local_commit(db, c));
  EXPECT_EQ(query(file, "SELECT created_at_ms, status FROM sync_commits"), std::vector<std::string>{"10|applied"});

  SyncConflictRecord k{"conflict_1", "a.md", "a.conflict.md", "b", std::nullopt, "r", "open", 10};
  ASSERT_TRUE(upsert_conflict(db, k));
  k.created_at_ms = 70;
  k.status = "resolved";
  ASSERT_TRUE(upsert_conflict(db, k));
  EXPECT_EQ(query(file, "SELECT created_at_ms, status FROM sync_conflicts"), std::vector<std::string>{"10|resolved"});
  ASSERT_TRUE(delete_vault_row(db, "v1"));
  EXPECT_FALSE(*get_vault(db, "v1"));
}

TEST_F(SyncDbTest, TreeCacheContentCommits) {
  std::vector<SyncTreeEntryRecord> entries{{"c0", "file_b", "b.md", "h", "obj", "entry_1", "markdown"},
                                           {"c1", "file_a", "a.md", std::nullopt, std::nullopt, std::nullopt, "markdown"}};
  ASSERT_TRUE(persist_tree_cache(db, "c1", "tree_1", "[]", "local", 5, entries));
  query(file, "INSERT INTO sync_tree_entries (commit_id, content_commit_id, file_id, normalized_path, kind) "
              "VALUES ('c1', NULL, 'file_c', 'c.md', 'markdown')");
  auto listed = list_tree_entries(db, "c1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], entries[1]);
  EXPECT_EQ((*listed)[1], entries[0]);
  EXPECT_EQ((*listed)[2].commit_id, "c1");  // no content commit: the tree's own
  EXPECT_TRUE(list_tree_entries(db, "none")->empty());

  // Two entries with one file id fail and leave the earlier cache as it was.
  std::vector<SyncTreeEntryRecord> twice{entries[0], entries[0]};
  auto bad = persist_tree_cache(db, "c1", "tree_2", "[1]", "remote", 6, twice);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to persist tree entry: ")) << bad.error().text();
  EXPECT_EQ(list_tree_entries(db, "c1")->size(), 3u);
  EXPECT_EQ(query(file, "SELECT tree_id FROM sync_commit_trees"), std::vector<std::string>{"tree_1"});
}

TEST(SyncDbScanRows, WritesWhatApplyScanWrites) {
  TempDir dir;
  const auto full_file = dir.path() / "full.sqlite", rows_file = dir.path() / "rows.sqlite";
  SyncDb full = std::move(*open_sync_db(full_file)), rows = std::move(*open_sync_db(rows_file));
  const std::vector<std::vector<SyncFileInput>> scans{
      {input("a.md", "h1"), input("b.md", "h2"), input("c.md", "h3")},
      // a changed, b only touched, c gone, d new
      {input("a.md", "h9"), input("b.md", "h2", 1, 99), input("d.md", "h4")},
      // b recased, c back, no hash or size for d
      {input("a.md", "h9"), input("B.md", "h2", 1, 99), input("c.md", "h3"),
       SyncFileInput{"d.md", "d.md", "markdown", std::nullopt, std::nullopt, std::nullopt}},
      {},
  };
  const std::string dump = "SELECT file_id, path, normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, "
                           "last_synced_commit_id, dirty, deleted FROM sync_files ORDER BY file_id";
  int64_t time = 100;
  for (const auto& scan : scans) {
    ASSERT_TRUE(apply_scan(full, scan, time));
    ASSERT_TRUE(record_scan_rows(rows, scan, time));
    EXPECT_EQ(query(rows_file, dump), query(full_file, dump)) << "scan at " << time;
    // Some rows clean again, as a publish leaves them.
    auto first = query(full_file, "SELECT file_id FROM sync_files ORDER BY file_id LIMIT 2");
    ASSERT_TRUE(mark_files_synced(full, "c", first));
    ASSERT_TRUE(mark_files_synced(rows, "c", first));
    time += 100;
  }
  for (const auto& bad : {std::vector{input("x.md", "h"), input("X.md", "h")},
                          std::vector{input("y.md", "h"), SyncFileInput{" ", "y2.md", "markdown", "h", 1, 1}}}) {
    auto a = apply_scan(full, bad, time);
    auto b = record_scan_rows(rows, bad, time);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), a.error());
  }
  EXPECT_EQ(query(rows_file, dump), query(full_file, dump));
}

// The rows of the files a pull touched come out as a scan of the whole vault would leave them
// when only those files changed: changed, touched, recased, gone, new, and gone without a row.
TEST(SyncDbPulledRows, WritesWhatAScanWritesForTheTouchedFiles) {
  TempDir dir;
  const auto scan_file = dir.path() / "scan.sqlite", pulled_file = dir.path() / "pulled.sqlite";
  SyncDb scan = std::move(*open_sync_db(scan_file)), pulled = std::move(*open_sync_db(pulled_file));
  const std::vector<SyncFileInput> before{input("a.md", "h1"), input("b.md", "h2"), input("c.md", "h3"),
                                          input("k.md", "h5"), input("r.md", "h6")};
  for (auto* db : {&scan, &pulled}) {
    ASSERT_TRUE(apply_scan(*db, before, 100));
    auto ids = query(scan_file, "SELECT file_id FROM sync_files");
    ASSERT_TRUE(mark_files_synced(*db, "c1", ids));
  }
  auto row = [](SyncFileInput in) {
    return PulledFileRow{in.path, in.normalized_path, in.plaintext_hash, in.size_bytes, in.mtime_ms};
  };
  ASSERT_TRUE(apply_scan(scan,
                         std::vector{input("a.md", "h9"), input("b.md", "h2", 1, 99), input("d.md", "h4"), input("k.md", "h5"),
                          input("R.md", "h6")},
                         200));
  ASSERT_TRUE(record_pulled_files(pulled,
                                  std::vector{row(input("a.md", "h9")), row(input("b.md", "h2", 1, 99)),
                                              PulledFileRow{"c.md", "c.md", std::nullopt, std::nullopt, std::nullopt},
                                              row(input("d.md", "h4")), row(input("R.md", "h6")),
                                              PulledFileRow{"e.md", "e.md", std::nullopt, std::nullopt, std::nullopt}},
                                  200));
  const std::string dump = "SELECT file_id, path, normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, "
                           "last_synced_commit_id, dirty, deleted FROM sync_files ORDER BY file_id";
  EXPECT_EQ(query(pulled_file, dump), query(scan_file, dump));
  // A file gone once stays as it was when told gone again.
  ASSERT_TRUE(record_pulled_files(
      pulled, std::vector{PulledFileRow{"c.md", "c.md", std::nullopt, std::nullopt, std::nullopt}}, 300));
  EXPECT_EQ(query(pulled_file, dump), query(scan_file, dump));
}

// Many ids are marked by reading the table, few through the index: both leave the same rows,
// whatever else the list holds (ids twice, ids of no row, deleted rows).
TEST(SyncDbMarkSynced, ManyIdsMarkAsFewDo) {
  TempDir dir;
  const auto many_file = dir.path() / "many.sqlite", few_file = dir.path() / "few.sqlite";
  SyncDb many = std::move(*open_sync_db(many_file)), few = std::move(*open_sync_db(few_file));
  std::vector<SyncFileInput> scan;
  for (int i = 0; i < 3000; ++i) scan.push_back(input(fmt::format("n{:04}.md", i), fmt::format("h{}", i)));
  std::vector<SyncFileInput> later(scan.begin(), scan.begin() + 2900);  // the last 100 are deleted
  for (auto* db : {&many, &few}) {
    ASSERT_TRUE(apply_scan(*db, scan, 1));
    ASSERT_TRUE(apply_scan(*db, later, 2));
  }
  const std::string dump = "SELECT file_id, last_synced_commit_id, dirty, deleted FROM sync_files ORDER BY file_id";
  auto ids = query(many_file, "SELECT file_id FROM sync_files WHERE rowid % 7 != 3 ORDER BY file_id");
  ids.push_back(ids.front());
  ids.push_back("file_missing");
  ASSERT_GE(ids.size(), 2000u);
  ASSERT_TRUE(mark_files_synced(many, "c1", ids));
  for (size_t at = 0; at < ids.size(); at += 500) {
    std::vector<std::string> part(ids.begin() + at, ids.begin() + std::min(ids.size(), at + 500));
    ASSERT_TRUE(mark_files_synced(few, "c1", part));
  }
  const auto marked = query(many_file, dump);
  EXPECT_EQ(marked, query(few_file, dump));
  EXPECT_EQ(query(many_file, "SELECT count(*) FROM sync_files WHERE last_synced_commit_id = 'c1' AND dirty = 0"),
            std::vector<std::string>{std::to_string(ids.size() - 2)});
  // The set is gone with the call: the statement's function is not left behind.
  EXPECT_NE(sqlite3_exec(many.handle(), "SELECT tavo_marked_file('x')", nullptr, nullptr, nullptr), SQLITE_OK);
}

// Only rows that hold what the pull left are clean: the hash it wrote, or a deletion; for many
// files (one pass over the table) as for few (through the key).
TEST(SyncDbMarkSynced, AsWrittenCleansOnlyRowsHoldingTheWrittenBytes) {
  for (int count : {40, 2000}) {
    SCOPED_TRACE(count);
    TempDir dir;
    const auto file = dir.path() / "db.sqlite";
    SyncDb db = std::move(*open_sync_db(file));
    std::vector<SyncFileInput> scan;
    for (int i = 0; i < count; ++i) scan.push_back(input(fmt::format("n{:04}.md", i), fmt::format("h{}", i)));
    std::vector<SyncFileInput> later(scan.begin() + 1, scan.end());  // n0000 deleted, n0001 deleted below
    later.erase(later.begin());
    ASSERT_TRUE(apply_scan(db, scan, 1));
    ASSERT_TRUE(apply_scan(db, later, 2));
    auto id = [&](int i) { return file_id_for_normalized_path(fmt::format("n{:04}.md", i)); };
    std::vector<WrittenFile> written;
    written.push_back({id(0), std::nullopt});          // deleted as written
    written.push_back({id(1), std::string("h1")});     // written, then removed by the user
    written.push_back({id(2), std::nullopt});          // deleted, then there again
    written.push_back({id(3), std::string("other")});  // a save landed after the write
    for (int i = 4; i < count; ++i) written.push_back({id(i), fmt::format("h{}", i)});
    written.push_back({"file_missing", std::string("h")});
    ASSERT_TRUE(mark_files_synced_as_written(db, "c1", written));
    EXPECT_EQ(query(file, "SELECT path FROM sync_files WHERE dirty = 1 ORDER BY path"),
              (std::vector<std::string>{"n0001.md", "n0002.md", "n0003.md"}));
    EXPECT_EQ(query(file, "SELECT count(*) FROM sync_files WHERE last_synced_commit_id = 'c1'"),
              std::vector<std::string>{std::to_string(count - 3)});
    EXPECT_NE(sqlite3_exec(db.handle(), "SELECT tavo_written_file('x', 0, 'h')", nullptr, nullptr, nullptr), SQLITE_OK);
  }
}

TEST_F(SyncDbTest, PruneKeepsTheHeadsTreesAndNewerOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> local, remote;
    std::vector<std::string> kept;  // of trees c1..c4, written at times 1..4 (or all at time 1)
    std::vector<std::string> recorded = {};  // commits this device applied or published
    bool one_time = false;
  };
  const std::vector<Case> cases{
      {"older trees go", "c3", "c3", {"c3", "c4"}},
      {"the remote head's stays", "c3", "c1", {"c1", "c3", "c4"}},
      // Many commits applied in one run share one write time: they go by their place in the history.
      {"recorded commits of one run go", "c4", "c4", {"c4"}, {"c1", "c2", "c3", "c4"}, true},
      {"a tree not recorded stays beside them", "c3", "c3", {"c3", "c4"}, {"c1", "c2", "c3"}, true},
      {"a recorded newer tree no head names goes", "c2", "c2", {"c2"}, {"c1", "c2", "c3", "c4"}},
      {"no cached local head tree", "c9", "c9", {"c1", "c2", "c3", "c4"}, {"c1", "c2"}},
      {"no local head", std::nullopt, "c2", {"c1", "c2", "c3", "c4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    query(file, "DELETE FROM sync_tree_entries; DELETE FROM sync_commit_trees; DELETE FROM sync_commits;");
    for (int i = 1; i <= 4; ++i) {
      const std::string id = "c" + std::to_string(i);
      std::vector<SyncTreeEntryRecord> tree{{id, "file_a", "a.md", "h", "o", "e", "markdown"}};
      ASSERT_TRUE(persist_tree_cache(db, id, "tree_" + id, "[]", "remote", c.one_time ? 1 : i, tree));
    }
    for (const auto& id : c.recorded)
      ASSERT_TRUE(upsert_local_commit(db, {id, "[]", "incremental", "remote", "applied", 1, 1, std::nullopt}));
    ASSERT_TRUE(upsert_vault(db, {"v1", "/v", "ws", c.remote, c.local, "d", 1, true, 1, 1}));
    ASSERT_TRUE(prune_tree_cache(db, "v1"));
    EXPECT_EQ(query(file, "SELECT commit_id FROM sync_commit_trees ORDER BY commit_id"), c.kept);
    EXPECT_EQ(query(file, "SELECT DISTINCT commit_id FROM sync_tree_entries ORDER BY commit_id"), c.kept);
  }
  // Another vault's id prunes nothing.
  ASSERT_TRUE(upsert_vault(db, {"v1", "/v", "ws", "c3", "c3", "d", 1, true, 1, 1}));
  ASSERT_TRUE(prune_tree_cache(db, "other"));
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_commit_trees"), std::vector<std::string>{"4"});
}

// A large tree that differs little from the local head's is written as its changes; it reads back
// whole, survives pruning while a kept tree builds on it, is written whole again at the depth limit
// or when its base goes, and a chain that lost a link counts as not cached.
// The plan's form of a scan writes what apply_scan writes and gives its live dirty rows, in input
// order, and the rows it marks deleted.
TEST_F(SyncDbTest, ScanForAPlanKeepsWhatApplyScanGives) {
  std::filesystem::path other_file = dir.path() / "sync" / "v2.sqlite";
  SyncDb other = std::move(*open_sync_db(other_file));
  auto with_stat = [](std::string path, std::string hash, int64_t inode) {
    SyncFileInput in = input(std::move(path), std::move(hash));
    in.stat = SyncFileStat{inode, 10'000'000, 10'000'000};
    return in;
  };
  const std::vector<SyncFileInput> before{input("clean.md", "h1"),   input("dirty.md", "h2"),
                                          input("edited.md", "h3"),  with_stat("touched.md", "h4", 1),
                                          input("gone.md", "h5"),    input("Moved.md", "h6"),
                                          input("revived.md", "h7"), input("gone-before.md", "h8")};
  for (SyncDb* d : {&db, &other}) {
    ASSERT_TRUE(apply_scan(*d, before, 1));
    ASSERT_TRUE(mark_files_synced(*d, "c1", std::vector<std::string>{
        file_id_for_normalized_path("clean.md"), file_id_for_normalized_path("edited.md"),
        file_id_for_normalized_path("touched.md"), file_id_for_normalized_path("gone.md"),
        file_id_for_normalized_path("moved.md"), file_id_for_normalized_path("revived.md")}));
    ASSERT_TRUE(apply_scan(*d, std::vector{input("clean.md", "h1"), input("dirty.md", "h2"), input("edited.md", "h3"),
                                           with_stat("touched.md", "h4", 1), input("gone.md", "h5"),
                                           input("Moved.md", "h6"), input("new-before.md", "h9")},
                           2));
  }
  const std::vector<SyncFileInput> scan{input("new.md", "n1"),    input("edited.md", "h3b"),
                                        input("clean.md", "h1"),  with_stat("touched.md", "h4", 2),
                                        input("dirty.md", "h2"),  input("moved.md", "h6"),
                                        input("revived.md", "h7")};
  auto whole = apply_scan(db, scan, 3);
  ASSERT_TRUE(whole) << whole.error().message();
  std::vector<SyncFileInputView> views;
  for (const auto& f : scan)
    views.push_back({f.path, f.normalized_path, f.kind, std::string_view(*f.plaintext_hash), f.size_bytes, f.mtime_ms,
                     f.stat});
  auto planned = apply_scan_for_plan(other, views, 3);
  ASSERT_TRUE(planned) << planned.error().message();
  std::vector<SyncFileRecord> dirty;
  for (const auto& r : whole->files)
    if (r.dirty && !r.deleted) dirty.push_back(r);
  EXPECT_EQ(planned->files, dirty);
  EXPECT_EQ(planned->deleted_files, whole->deleted_files);
  EXPECT_GE(dirty.size(), 4u);
  EXPECT_EQ(whole->deleted_files.size(), 2u);
  const std::string rows = "SELECT file_id, path, normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, "
                           "last_synced_commit_id, dirty, deleted, inode, mtime_ns, ctime_ns FROM sync_files "
                           "ORDER BY file_id";
  EXPECT_EQ(query(other_file, rows), query(file, rows));

  // The same checks, in the same order.
  auto dup = apply_scan_for_plan(other, std::vector<SyncFileInputView>{views[0], views[0]}, 4);
  ASSERT_FALSE(dup);
  auto whole_dup = apply_scan(db, std::vector{scan[0], scan[0]}, 4);
  ASSERT_FALSE(whole_dup);
  EXPECT_EQ(dup.error(), whole_dup.error());
}

// The rows a connection keeps listed are those a fresh listing gives, whoever changed them: this
// connection (its rows read again, or all of them once many changed), another connection, or a
// transaction since rolled back.
TEST_F(SyncDbTest, KeptRowsAreAlwaysThoseOfAFreshListing) {
  auto paths = [&] { return query(file, "SELECT path FROM sync_files ORDER BY rowid"); };
  auto expect_current = [&](const std::string& when) {
    auto kept = known_files(db);
    ASSERT_TRUE(kept) << when;
    auto fresh = list_known_files(db);
    ASSERT_TRUE(fresh) << when;
    const KnownFiles& k = **kept;
    EXPECT_EQ(k.size(), fresh->size()) << when;
    EXPECT_EQ(k.live_rows(), fresh->live_rows()) << when;
    EXPECT_EQ(k.dirty_rows(), fresh->dirty_rows()) << when;
    for (const auto& path : paths()) {
      const KnownFile* a = k.find(path);
      const KnownFile* b = fresh->find(path);
      ASSERT_EQ(a == nullptr, b == nullptr) << when << " " << path;
      if (!a) continue;
      EXPECT_EQ(std::tie(a->path, a->normalized_path, a->plaintext_hash, a->size_bytes, a->mtime_ms, a->stat, a->dirty),
                std::tie(b->path, b->normalized_path, b->plaintext_hash, b->size_bytes, b->mtime_ms, b->stat, b->dirty))
          << when << " " << path;
    }
  };
  auto with_stat = [](std::string path, std::string hash, int64_t inode) {
    SyncFileInput in = input(std::move(path), std::move(hash));
    in.stat = SyncFileStat{inode, 20, 30};
    return in;
  };
  ASSERT_TRUE(apply_scan(db, std::vector{with_stat("a.md", "h1", 1), with_stat("b.md", "h2", 2),
                                         with_stat("c.md", "h3", 3), input("d.md", "h4")},
                         1));
  ASSERT_TRUE(mark_files_synced(db, "c1", std::vector{file_id_for_normalized_path("a.md")}));
  expect_current("first listing");
  auto once = known_files(db), twice = known_files(db);
  ASSERT_TRUE(once && twice);
  EXPECT_EQ(once->get(), twice->get());  // nothing changed: the same rows, not read again

  // This connection: a changed hash, a new row, a row marked deleted.
  ASSERT_TRUE(record_scan_rows(db, std::vector{with_stat("a.md", "h1", 1), with_stat("b.md", "h2b", 2),
                                               input("d.md", "h4"), with_stat("e.md", "h5", 5)},
                               2));
  auto after = known_files(db);
  ASSERT_TRUE(after);
  EXPECT_NE(after->get(), once->get());
  expect_current("own changes");
  // Another connection.
  query(file, "UPDATE sync_files SET plaintext_hash = 'other', dirty = 1 WHERE path = 'a.md'");
  expect_current("another connection");
  // Many rows of this connection.
  std::vector<SyncFileInput> many;
  for (int i = 0; i < 700; ++i) many.push_back(input(fmt::format("m{:03}.md", i), "h"));
  ASSERT_TRUE(apply_scan(db, many, 3));
  expect_current("many changes");
  // A transaction rolled back: what it changed is as before.
  ASSERT_EQ(sqlite3_exec(db.handle(), "BEGIN; UPDATE sync_files SET plaintext_hash = 'gone' WHERE path = 'b.md'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  expect_current("within a transaction");
  ASSERT_EQ(sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  expect_current("rolled back");
  EXPECT_EQ(query(file, "SELECT plaintext_hash FROM sync_files WHERE path = 'b.md'"), std::vector<std::string>{"h2b"});
}

// The rows written for a plan with the scan's own rows given are those written without them:
// rows as given are not read again, and a deletion, a dirty row or rows another connection
// changed meanwhile have the table read whole.
TEST_F(SyncDbTest, ScanRowsForAPlanWithTheirKnownRows) {
  TempDir other_dir;
  const std::filesystem::path other_file = other_dir.path() / "v2.sqlite";
  const std::filesystem::path sparse_file = other_dir.path() / "v3.sqlite";
  SyncDb other = std::move(*open_sync_db(other_file));
  SyncDb sparse = std::move(*open_sync_db(sparse_file));
  using Conn = std::pair<SyncDb*, const std::filesystem::path*>;
  auto with_stat = [](std::string path, std::string hash, int64_t inode) {
    SyncFileInput in = input(std::move(path), std::move(hash));
    in.stat = SyncFileStat{inode, 20, 30};
    return in;
  };
  const std::vector<SyncFileInput> base{with_stat("a.md", "h1", 1), with_stat("b.md", "h2", 2),
                                        with_stat("c.md", "h3", 3), input("old.md", "h4")};
  const std::string rows = "SELECT file_id, path, normalized_path, kind, plaintext_hash, size_bytes, mtime_ms, "
                           "last_synced_commit_id, dirty, deleted, inode, mtime_ns, ctime_ns FROM sync_files "
                           "ORDER BY file_id";
  struct Case {
    const char* name;
    std::vector<SyncFileInput> scan;
    const char* meanwhile = nullptr;  // another connection's change after the rows were listed
    bool dirty = false;
  };
  std::vector<SyncFileInput> many = base;  // more rows to add than are looked up one by one
  for (int i = 0; i < 600; ++i) many.push_back(input(fmt::format("n{:03}.md", i), "hn"));
  const std::vector<Case> cases{
      {"many new", many},
      {"one changed", {with_stat("a.md", "h1", 1), with_stat("b.md", "h2b", 2), with_stat("c.md", "h3", 3),
                       input("old.md", "h4")}},
      {"one new", {with_stat("a.md", "h1", 1), with_stat("b.md", "h2", 2), with_stat("c.md", "h3", 3),
                   input("old.md", "h4"), input("new.md", "h5")}},
      {"one touched", {with_stat("a.md", "h1", 1), with_stat("b.md", "h2", 9), with_stat("c.md", "h3", 3),
                       input("old.md", "h4")}},
      {"one gone", {with_stat("a.md", "h1", 1), with_stat("c.md", "h3", 3), input("old.md", "h4")}},
      {"changed meanwhile", {with_stat("a.md", "h1", 1), with_stat("b.md", "h2", 2), with_stat("c.md", "h3", 3),
                             input("old.md", "h4")},
       "UPDATE sync_files SET plaintext_hash = 'other' WHERE path = 'c.md'"},
      {"a dirty row", {with_stat("a.md", "h1", 1), with_stat("b.md", "h2", 2), with_stat("c.md", "h3b", 3),
                       input("old.md", "h4")},
       nullptr, true},
  };
  for (const Case& c : cases) {
    for (const std::filesystem::path* f :
         std::initializer_list<const std::filesystem::path*>{&file, &other_file, &sparse_file})
      query(*f, "DELETE FROM sync_files");
    std::optional<ScanApplyResult> results[3];
    int i = 0;
    // With the known rows, without them, and with the rows a scan would keep left out of the inputs.
    for (auto [conn, path] : {Conn{&db, &file}, Conn{&other, &other_file}, Conn{&sparse, &sparse_file}}) {
      ASSERT_TRUE(apply_scan(*conn, base, 1)) << c.name;
      ASSERT_TRUE(mark_files_synced(*conn, "c1", std::vector{file_id_for_normalized_path("a.md"),
                                                              file_id_for_normalized_path("b.md"),
                                                              file_id_for_normalized_path("c.md")}))
          << c.name;
      if (!c.dirty) {
        ASSERT_TRUE(mark_files_synced(*conn, "c1", std::vector{file_id_for_normalized_path("old.md")}));
      }
      auto known = known_files(*conn);
      ASSERT_TRUE(known) << c.name;
      if (c.meanwhile) query(*path, c.meanwhile);
      std::vector<SyncFileInputView> views, rest;
      for (const auto& f : c.scan)
        views.push_back({f.path, f.normalized_path, f.kind, std::string_view(*f.plaintext_hash), f.size_bytes,
                         f.mtime_ms, f.stat});
      if (i == 2) {
        size_t kept = 0;
        for (const auto& v : views) {
          const KnownFile* k = (*known)->find(v.path);
          if (k && k->stat && v.stat == k->stat && *v.plaintext_hash == k->plaintext_hash &&
              v.size_bytes == k->size_bytes && v.mtime_ms == k->mtime_ms)
            ++kept;
          else
            rest.push_back(v);
        }
        const auto before = query(*path, rows);
        auto left_out = apply_sparse_scan_for_plan(*conn, rest, 2, **known, kept);
        ASSERT_TRUE(left_out) << c.name << ": " << left_out.error().message();
        if (*left_out) {
          results[i++] = std::move(**left_out);
          continue;
        }
        // Not told without every file: nothing written, and every file's row is written after all.
        EXPECT_EQ(query(*path, rows), before) << c.name;
        const std::string_view name = c.name;
        EXPECT_TRUE(c.meanwhile || c.dirty || name == "one gone" || name == "many new") << c.name;
      }
      auto applied = apply_scan_for_plan(*conn, views, 2, i == 0 ? known->get() : nullptr);
      ASSERT_TRUE(applied) << c.name << ": " << applied.error().message();
      results[i++] = std::move(*applied);
    }
    for (int k : {1, 2}) {
      EXPECT_EQ(results[0]->files, results[k]->files) << c.name << " " << k;
      EXPECT_EQ(results[0]->deleted_files, results[k]->deleted_files) << c.name << " " << k;
    }
    EXPECT_EQ(query(file, rows), query(other_file, rows)) << c.name;
    EXPECT_EQ(query(file, rows), query(sparse_file, rows)) << c.name;
  }
}

// A connection kept for its file is handed out again only while that file is the one there.
TEST(SyncDbKept, AKeptConnectionServesOnlyTheFileItOpened) {
  TempDir dir;
  const auto path = dir.path() / "k.sqlite";
  auto first = take_kept_sync_db(path);
  ASSERT_TRUE(first) << first.error().message();
  sqlite3* const handle = first->handle();
  SyncVaultRecord row{"v1", "/root", "ws", std::nullopt, std::nullopt, "dev", 1, true, 1, 1};
  ASSERT_TRUE(upsert_vault(*first, row));
  keep_sync_db(path, std::move(*first));
  auto again = take_kept_sync_db(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle(), handle);
  // Taken once: a second taker opens its own.
  auto meanwhile = take_kept_sync_db(path);
  ASSERT_TRUE(meanwhile);
  EXPECT_NE(meanwhile->handle(), handle);
  meanwhile->close();
  keep_sync_db(path, std::move(*again));

  // The file replaced by another database: that one is opened, the kept one is not used.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  {
    auto replacement = open_sync_db(path);
    ASSERT_TRUE(replacement);
    row.vault_id = "v2";
    ASSERT_TRUE(upsert_vault(*replacement, row));
  }
  auto taken = take_kept_sync_db(path);
  ASSERT_TRUE(taken) << taken.error().message();
  auto v1 = get_vault(*taken, "v1");
  auto v2 = get_vault(*taken, "v2");
  ASSERT_TRUE(v1 && v2);
  EXPECT_FALSE(*v1);
  EXPECT_TRUE(*v2);
}

// Entry `i` of a large test tree, "n{i}.md" as `commit` holds it.
SyncTreeEntryRecord numbered_entry(const std::string& commit, int i, const std::string& hash) {
  const std::string path = fmt::format("n{:03}.md", i);
  return SyncTreeEntryRecord{commit, file_id_for_normalized_path(path), path, hash, "o_" + commit,
                             fmt::format("e{:03}", i), "markdown"};
}

std::vector<SyncTreeEntryRecord> by_path(std::vector<SyncTreeEntryRecord> t) {
  std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.normalized_path < b.normalized_path; });
  return t;
}

TEST_F(SyncDbTest, LargeTreesAreWrittenAsTheirChanges) {
  auto head = [&](const std::string& id) {
    ASSERT_TRUE(upsert_vault(db, {"v1", "/v", "ws", id, id, "d", 1, true, 1, 1}));
  };
  auto set = [](std::vector<SyncTreeEntryRecord>& t, SyncTreeEntryRecord e) {
    for (auto& x : t)
      if (x.file_id == e.file_id) x = e;
  };
  std::vector<SyncTreeEntryRecord> t1;
  for (int i = 0; i < 200; ++i) t1.push_back(numbered_entry("c1", i, "h"));
  ASSERT_TRUE(persist_tree_cache(db, "c0", "tree_0", "[]", "remote", 0, std::vector{numbered_entry("c0", 1, "x")}));
  ASSERT_TRUE(persist_tree_cache(db, "c1", "tree_1", "[]", "remote", 1, t1));
  head("c1");
  auto t2 = t1;
  t2[5] = numbered_entry("c2", 5, "h2");
  t2.erase(t2.begin() + 7);
  t2.push_back(numbered_entry("c2", 300, "h3"));
  ASSERT_TRUE(persist_tree_cache(db, "c2", "tree_2", "[]", "local", 2, t2));
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_commit_trees WHERE commit_id = 'c2'"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(file, "SELECT base_commit_id || ':' || depth FROM sync_tree_changes"),
            std::vector<std::string>{"c1:1"});
  EXPECT_EQ(query(file, "SELECT sum(removed) || '/' || count(*) FROM sync_tree_change_entries"),
            std::vector<std::string>{"1/3"});
  EXPECT_EQ(*list_tree_entries(db, "c2"), by_path(t2));
  auto by_id = **shared_tree_entries(db, "c2");
  EXPECT_TRUE(std::is_sorted(by_id.begin(), by_id.end(), [](auto& a, auto& b) { return a.file_id < b.file_id; }));
  EXPECT_EQ(by_path(by_id), by_path(t2));
  EXPECT_TRUE(*tree_cache_exists(db, "c2"));

  head("c2");
  auto t3 = t2;
  set(t3, numbered_entry("c3", 9, "h4"));
  ASSERT_TRUE(persist_tree_cache(db, "c3", "tree_3", "[]", "local", 3, t3));
  EXPECT_EQ(*list_tree_entries(db, "c3"), by_path(t3));

  // Stale dirt is judged against the resolved tree: n009.md as in c3 is cleared, n010.md differs.
  head("c3");
  ASSERT_TRUE(apply_scan(db, std::vector{input("n009.md", "h4"), input("n010.md", "other")}, 4));
  ASSERT_TRUE(clear_stale_dirty(db, "c3"));
  EXPECT_EQ(query(file, "SELECT path || ':' || dirty FROM sync_files ORDER BY path"),
            (std::vector<std::string>{"n009.md:0", "n010.md:1"}));

  // The bases of the head's tree stay; an older tree nothing builds on goes.
  ASSERT_TRUE(prune_tree_cache(db, "v1"));
  EXPECT_EQ(query(file, "SELECT commit_id FROM sync_commit_trees UNION ALL SELECT commit_id FROM sync_tree_changes"),
            (std::vector<std::string>{"c1", "c2", "c3"}));
  // Removing a base writes the tree built on it whole.
  ASSERT_TRUE(delete_tree_cache(db, "c2"));
  EXPECT_EQ(query(file, "SELECT commit_id FROM sync_commit_trees ORDER BY commit_id"),
            (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(*list_tree_entries(db, "c3"), by_path(t3));
  EXPECT_EQ(query(file, "SELECT tree_id || ':' || source || ':' || created_at_ms FROM sync_commit_trees "
                        "WHERE commit_id = 'c3'"),
            std::vector<std::string>{"tree_3:local:3"});

  // Chains stop at the depth limit with a whole tree.
  std::string previous = "c3";
  auto t = t3;
  for (int i = 4; i < 4 + 40; ++i) {
    const std::string id = "c" + std::to_string(i);
    set(t, numbered_entry(id, i % 150, "h" + id));
    ASSERT_TRUE(persist_tree_cache(db, id, "tree_" + id, "[]", "local", i, t));
    head(id);
    previous = id;
  }
  EXPECT_EQ(*list_tree_entries(db, previous), by_path(t));
  EXPECT_EQ(query(file, "SELECT max(depth) FROM sync_tree_changes"), std::vector<std::string>{"32"});
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_commit_trees WHERE commit_id = 'c36'"),
            std::vector<std::string>{"1"});

  // A chain that lost its whole tree is not cached.
  query(file, "DELETE FROM sync_commit_trees WHERE commit_id = 'c36'");
  EXPECT_FALSE(*tree_cache_exists(db, previous));
  EXPECT_TRUE(list_tree_entries(db, previous)->empty());
}

// After each run the head's tree is written whole once its chain is deep, the same tree under the
// same id, source and time: the runs' own trees stay changes and never reach the depth limit.
TEST_F(SyncDbTest, TheHeadsDeepTreeIsWrittenWholeAfterARun) {
  std::vector<SyncTreeEntryRecord> t;
  for (int i = 0; i < 200; ++i) t.push_back(numbered_entry("c0", i, "h"));
  ASSERT_TRUE(persist_tree_cache(db, "c0", "tree_c0", "[]", "remote", 0, t));
  ASSERT_TRUE(upsert_vault(db, {"v1", "/v", "ws", "c0", "c0", "d", 1, true, 1, 1}));
  std::vector<std::string> whole;
  std::string expected48;
  for (int i = 1; i <= 60; ++i) {
    const std::string id = "c" + std::to_string(i);
    t[i % 200] = numbered_entry(id, i % 200, "h" + id);
    ASSERT_TRUE(persist_tree_cache(db, id, "tree_" + id, "[]", i % 2 ? "local" : "remote", i, t));
    ASSERT_TRUE(upsert_vault(db, {"v1", "/v", "ws", id, id, "d", 1, true, 1, 1}));
    // A tree built on the head before it is compacted still reads through it.
    ASSERT_TRUE(persist_tree_cache(db, "next", "tree_next", "[]", "local", i, t));
    ASSERT_TRUE(compact_tree_cache(db, "v1"));
    ASSERT_TRUE(compact_tree_cache(db, "v1"));  // nothing more to do
    ASSERT_EQ(*list_tree_entries(db, id), by_path(t)) << id;
    ASSERT_EQ(*list_tree_entries(db, "next"), by_path(t)) << id;
    ASSERT_TRUE(prune_tree_cache(db, "v1"));
    ASSERT_TRUE(delete_tree_cache(db, "next"));
    if (id == "c48") expected48 = tree_entries_json(std::span<const SyncTreeEntryRecord>(by_path(t)));
    if (query(file, "SELECT count(*) FROM sync_commit_trees WHERE commit_id = '" + id + "'") ==
        std::vector<std::string>{"1"})
      whole.push_back(id);
  }
  EXPECT_EQ(whole, (std::vector<std::string>{"c24", "c48"}));
  EXPECT_EQ(query(file, "SELECT max(depth) FROM sync_tree_changes"), std::vector<std::string>{"12"});
  // The whole tree is the one the changes made, with its canonical text.
  EXPECT_EQ(query(file, "SELECT tree_id || ':' || source || ':' || created_at_ms FROM sync_commit_trees "
                        "WHERE commit_id = 'c48'"),
            std::vector<std::string>{"tree_c48:remote:48"});
  auto c48 = query(file, "SELECT tree_json FROM sync_commit_trees WHERE commit_id = 'c48'");
  ASSERT_EQ(c48.size(), 1u);
  EXPECT_EQ(c48[0], expected48);
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_tree_entries WHERE commit_id = 'c48'"),
            std::vector<std::string>{"200"});
  // A vault without a head, or with a head whose tree is whole, is left as it is.
  EXPECT_TRUE(compact_tree_cache(db, "other"));
}

// A tree spliced into a kept text is the tree its entries make, written out in full: same
// entries in the same order, same text and ends; a change that would make two entries share a
// path is left to the long way.
TEST(SyncTreeText, SplicedTreesAreWhatTheirEntriesWrite) {
  auto entry = [](const std::string& path, const std::string& hash, std::optional<std::string> id = {}) {
    return SyncTreeEntryRecord{"c", id ? *id : file_id_for_normalized_path(path), path, hash, "o", "e", "markdown"};
  };
  std::vector<SyncTreeEntryRecord> base;
  for (const char* p : {"a.md", "b \"q\".md", "c/d.md", "c/é.md", "m.md", "z.md"}) base.push_back(entry(p, "h"));
  std::vector<size_t> base_ends;
  std::string base_json = tree_entries_json(base, &base_ends);
  auto text = tree_text_of(base, base_json, base_ends);
  ASSERT_TRUE(text);
  const auto id = [](const char* p) { return file_id_for_normalized_path(p); };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<SyncTreeEntryRecord>>> changes;
    bool spliced;
  };
  const std::vector<Case> cases = {
      {"none", {}, true},
      {"replace first", {{id("a.md"), entry("a.md", "h2")}}, true},
      {"replace middle and last", {{id("c/d.md"), entry("c/d.md", "h2")}, {id("z.md"), entry("z.md", "h3")}}, true},
      {"remove first and last", {{id("a.md"), std::nullopt}, {id("z.md"), std::nullopt}}, true},
      {"remove all",
       {{id("a.md"), std::nullopt}, {id("b \"q\".md"), std::nullopt}, {id("c/d.md"), std::nullopt},
        {id("c/é.md"), std::nullopt}, {id("m.md"), std::nullopt}, {id("z.md"), std::nullopt}},
       true},
      {"add before, between, after",
       {{id("0.md"), entry("0.md", "n")}, {id("c/e.md"), entry("c/e.md", "n")}, {id("zz.md"), entry("zz.md", "n")}},
       true},
      {"add beside a removal", {{id("m.md"), std::nullopt}, {id("l.md"), entry("l.md", "n")}}, true},
      {"remove one that is not there", {{id("nope.md"), std::nullopt}}, true},
      {"another id at a removed entry's path", {{id("m.md"), std::nullopt}, {"other", entry("m.md", "n", "other")}}, true},
      {"another id at a kept entry's path", {{"other", entry("m.md", "n", "other")}}, false},
      {"two added at one path", {{"o1", entry("n.md", "n", "o1")}, {"o2", entry("n.md", "n", "o2")}}, false},
  };
  for (const auto& c : cases) {
    std::vector<TreeChange> changes;
    for (const auto& [file_id, e] : c.changes) changes.push_back({file_id, e ? &*e : nullptr});
    std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto spliced = splice_tree_text(*text, changes);
    ASSERT_EQ(spliced.has_value(), c.spliced) << c.name;
    if (!spliced) continue;
    std::vector<SyncTreeEntryRecord> want;
    for (const auto& e : base)
      if (std::none_of(c.changes.begin(), c.changes.end(), [&](const auto& ch) { return ch.first == e.file_id; }))
        want.push_back(e);
    for (const auto& [file_id, e] : c.changes)
      if (e) want.push_back(*e);
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.normalized_path < b.normalized_path; });
    std::vector<size_t> want_ends;
    EXPECT_EQ(spliced->json, tree_entries_json(want, &want_ends)) << c.name;
    EXPECT_EQ(spliced->ends, want_ends) << c.name;
    ASSERT_EQ(spliced->entries.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(*spliced->entries[i], want[i]) << c.name;
    size_t removed = 0, added = 0;
    for (const auto& [file_id, e] : c.changes) {
      const bool in_base = std::any_of(base.begin(), base.end(), [&](const auto& b) { return b.file_id == file_id; });
      added += e ? 1 : 0;
      removed += !e && in_base ? 1 : 0;
    }
    EXPECT_EQ(spliced->changed.size(), added) << c.name;
    EXPECT_EQ(spliced->removed.size(), removed) << c.name;
    // Its text made from the base's is the text of its entries made anew.
    auto from = tree_text_from(*text, spliced->entries, spliced->json, spliced->ends);
    auto anew = tree_text_of(want, spliced->json, spliced->ends);
    ASSERT_TRUE(from && anew) << c.name;
    EXPECT_EQ(from->entries, anew->entries) << c.name;
    EXPECT_EQ(from->by_file_id, anew->by_file_id) << c.name;
    // So is the text made by taking the entries of a base nothing else holds.
    TreeText own = *text;
    auto again = splice_tree_text(own, changes);
    ASSERT_TRUE(again) << c.name;
    auto taken = tree_text_from(own, again->entries, again->json, again->ends, &own);
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ(taken->entries, anew->entries) << c.name;
    EXPECT_EQ(taken->by_file_id, anew->by_file_id) << c.name;
  }

  // Only entries in text order, each path and file id once, make a text.
  auto swapped = base;
  std::swap(swapped[0], swapped[1]);
  EXPECT_FALSE(tree_text_of(swapped, tree_entries_json(swapped), base_ends));
  auto same_path = base;
  same_path[1] = entry("a.md", "h", "other");
  EXPECT_FALSE(tree_text_of(same_path, tree_entries_json(same_path), base_ends));
  auto same_id = base;
  same_id[1].file_id = same_id[0].file_id;
  EXPECT_FALSE(tree_text_of(same_id, tree_entries_json(same_id), base_ends));
  std::vector<const SyncTreeEntryRecord*> twice{&text->entries[0], &text->entries[0]};
  EXPECT_FALSE(tree_text_from(*text, twice, "", {0, 0}));
  TreeText spent = *text;
  std::vector<const SyncTreeEntryRecord*> twice_spent{&spent.entries[0], &spent.entries[0]};
  EXPECT_FALSE(tree_text_from(spent, twice_spent, "", {0, 0}, &spent));
  std::vector<const SyncTreeEntryRecord*> one_id{&text->entries[0], &same_id[1]};
  EXPECT_FALSE(tree_text_from(*text, one_id, "", {0, 0}));
}

// 200 entries of commit c1, "n000.md" to "n199.md", in text order.
std::vector<SyncTreeEntryRecord> numbered_tree_c1() {
  std::vector<SyncTreeEntryRecord> t;
  for (int i = 0; i < 200; ++i) {
    const std::string path = fmt::format("n{:03}.md", i);
    t.push_back({"c1", file_id_for_normalized_path(path), path, "h", "o_c1", fmt::format("e{:03}", i), "markdown"});
  }
  return t;
}

// A kept text serves its commit while the rows hold that tree; a tree written with its delta
// reads back as the one compared against its base, and is read from the kept text.
TEST_F(SyncDbTest, KeptTreeTextsFollowTheRows) {
  const std::vector<SyncTreeEntryRecord> t1 = numbered_tree_c1();
  ASSERT_TRUE(persist_tree_cache(db, "c1", "tree_1", "[]", "remote", 1, t1));
  ASSERT_TRUE(upsert_vault(db, {"v1", "/v", "ws", "c1", "c1", "d", 1, true, 1, 1}));
  std::vector<size_t> ends;
  std::string json = tree_entries_json(t1, &ends);
  keep_tree_text(db, "c1", "tree_1", 1, share_tree_text(*tree_text_of(t1, json, ends)));
  auto kept = kept_tree_text(db, "c1");
  ASSERT_TRUE(kept && *kept);
  EXPECT_FALSE(*kept_tree_text(db, "c2"));

  const SyncTreeEntryRecord changed{"c2", t1[5].file_id, t1[5].normalized_path, "h2", "o_c2", "e", "markdown"};
  const std::vector<TreeChange> changes = {{t1[5].file_id, &changed}, {t1[9].file_id, nullptr}};
  auto spliced = splice_tree_text(**kept, changes);
  ASSERT_TRUE(spliced);
  const TreeDelta delta{"c1", spliced->changed, spliced->removed};
  ASSERT_TRUE(persist_tree_cache_refs(db, "c2", "tree_2", spliced->json, "remote", 2, spliced->entries, &delta));
  auto want = t1;
  want[5] = changed;
  want.erase(want.begin() + 9);
  EXPECT_EQ(query(file, "SELECT sum(removed) || '/' || count(*) FROM sync_tree_change_entries"),
            std::vector<std::string>{"1/2"});
  SyncDb other = std::move(*open_sync_db(file));  // reads the rows
  EXPECT_EQ(*list_tree_entries(other, "c2"), want);

  // The kept text of c2 is what lists it; rewritten behind its back, the rows are read.
  std::vector<SyncTreeEntryRecord> copies;
  for (const auto* e : spliced->entries) copies.push_back(*e);
  keep_tree_text(db, "c2", "tree_2", 2, share_tree_text(*tree_text_of(copies, spliced->json, spliced->ends)));
  query(file, "UPDATE sync_tree_change_entries SET plaintext_hash = 'behind' WHERE removed = 0");
  EXPECT_EQ(*list_tree_entries(db, "c2"), want);
  query(file, "UPDATE sync_tree_changes SET created_at_ms = 3");
  EXPECT_FALSE(*kept_tree_text(db, "c2"));
  want[5].plaintext_hash = "behind";
  EXPECT_EQ(*list_tree_entries(db, "c2"), want);
}

// A text kept while still being made serves its commit once made, the asker waiting for it; one
// never made serves nothing and fails nothing.
TEST_F(SyncDbTest, ATreeTextKeptBeforeItIsMadeServesOnceMade) {
  const std::vector<SyncTreeEntryRecord> t1 = numbered_tree_c1();
  ASSERT_TRUE(persist_tree_cache(db, "c1", "tree_1", "[]", "remote", 1, t1));
  std::vector<size_t> ends;
  const std::string json = tree_entries_json(t1, &ends);
  std::promise<SharedTreeText> made;
  keep_tree_text_later(db, "c1", "tree_1", 1, made.get_future().share());
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    made.set_value(share_tree_text(*tree_text_of(t1, json, ends)));
  });
  auto kept = kept_tree_text(db, "c1");
  maker.join();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->json, json);
  EXPECT_EQ(*list_tree_entries(db, "c1"), t1);

  {
    std::packaged_task<SharedTreeText()> never([] { return SharedTreeText{}; });
    keep_tree_text_later(db, "c1", "tree_1", 1, never.get_future().share());
  }
  kept = kept_tree_text(db, "c1");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
}

// A large tree read or written once is read from memory afterwards, also on another connection,
// but only while the rows still hold that tree: a tree rewritten, removed or reset is read anew.
TEST_F(SyncDbTest, RememberedTreesFollowTheRows) {
  const std::vector<SyncTreeEntryRecord> t1 = numbered_tree_c1();
  ASSERT_TRUE(persist_tree_cache(db, "c1", "tree_1", "[]", "remote", 1, t1));
  EXPECT_EQ(*list_tree_entries(db, "c1"), t1);
  SyncDb other = std::move(*open_sync_db(file));
  EXPECT_EQ(*list_tree_entries(other, "c1"), t1);

  // Rewritten behind the memory's back, with a new write time: the rows are read.
  query(file, "UPDATE sync_tree_entries SET plaintext_hash = 'changed' WHERE normalized_path = 'n005.md';"
              "UPDATE sync_commit_trees SET created_at_ms = 2");
  auto t1b = t1;
  t1b[5].plaintext_hash = "changed";
  EXPECT_EQ(*list_tree_entries(db, "c1"), t1b);
  auto by_id = **shared_tree_entries(other, "c1");
  EXPECT_TRUE(std::is_sorted(by_id.begin(), by_id.end(), [](auto& a, auto& b) { return a.file_id < b.file_id; }));
  EXPECT_TRUE(std::is_permutation(by_id.begin(), by_id.end(), t1b.begin(), t1b.end()));

  // Removed: not cached, nothing listed.
  query(file, "DELETE FROM sync_tree_entries; DELETE FROM sync_commit_trees;");
  EXPECT_FALSE(*tree_cache_exists(db, "c1"));
  EXPECT_TRUE(list_tree_entries(db, "c1")->empty());

  // Written again under the same id by another connection: that tree.
  auto t1c = t1;
  t1c[9].plaintext_hash = "again";
  ASSERT_TRUE(persist_tree_cache(other, "c1", "tree_1c", "[]", "remote", 3, t1c));
  EXPECT_EQ(*list_tree_entries(db, "c1"), t1c);
}

TEST_F(SyncDbTest, DirtyListAndCommandStatements) {
  auto scan = apply_scan(db, std::vector{input("a.md", "h1"), input("b.md", "h2"), input("c.md", "h3")}, 1);
  ASSERT_TRUE(scan);
  // The local head's tree holds a.md with h1 and c.md; b.md and c.md are deleted afterwards.
  std::vector<SyncTreeEntryRecord> tree{{"h", scan->files[0].file_id, "a.md", "h1", "o", "e", "markdown"},
                                        {"h", scan->files[2].file_id, "c.md", "h3", "o", "e", "markdown"}};
  ASSERT_TRUE(persist_tree_cache(db, "head", "tree", "[]", "local", 1, tree));
  ASSERT_TRUE(apply_scan(db, std::vector{input("a.md", "h1")}, 2));
  auto dirty = list_dirty_files(db);
  ASSERT_TRUE(dirty);
  ASSERT_EQ(dirty->size(), 3u);
  ASSERT_TRUE(clear_stale_dirty(db, "head"));
  // a.md matches the tree, b.md is deleted and absent from it: both clean. c.md's deletion stays.
  EXPECT_EQ(query(file, "SELECT path, dirty, deleted FROM sync_files ORDER BY path"),
            (std::vector<std::string>{"a.md|0|0", "b.md|0|1", "c.md|1|1"}));

  ASSERT_TRUE(upsert_conflict(db, {"k2", "a.md", "a.conflict-2.md", {}, {}, {}, "open", 20}));
  ASSERT_TRUE(upsert_conflict(db, {"k1", "a.md", "a.conflict-1.md", {}, {}, {}, "open", 20}));
  ASSERT_TRUE(upsert_conflict(db, {"k0", "a.md", "z.md", {}, {}, {}, "open", 10}));
  auto open = list_open_conflicts(db);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 3u);
  EXPECT_EQ((*open)[0].conflict_id, "k0");
  EXPECT_EQ((*open)[1].conflict_id, "k1");
  ASSERT_TRUE(apply_scan(db, std::vector{input("a.md", "h1"), input("a.conflict-1.md", "h9")}, 3));
  ASSERT_TRUE(resolve_missing_conflict_copy(db, "k1", "a.conflict-1.md", 40));
  EXPECT_EQ(list_open_conflicts(db)->size(), 2u);
  EXPECT_EQ(query(file, "SELECT dirty, deleted, mtime_ms FROM sync_files WHERE path = 'a.conflict-1.md'"),
            std::vector<std::string>{"0|1|40"});
}

TEST_F(SyncDbTest, TwoConnectionsWaitForEachOther) {
  auto other = open_sync_db(file);
  ASSERT_TRUE(other);
  // The second connection holds the write lock for a moment; the first one's scan waits for it.
  ASSERT_EQ(sqlite3_exec(other->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other->handle(), "COMMIT", nullptr, nullptr, nullptr);
  });
  auto r = apply_scan(db, std::vector{input("a.md", "h1")}, 1);
  holder.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(query(file, "SELECT count(*) FROM sync_files"), std::vector<std::string>{"1"});
}

TEST(SyncDbOpen, WaitsForAnotherConnectionOnAFreshFile) {
  // A page's status call may hold the new file while the first configure switches it to WAL.
  TempDir dir;
  auto file = dir.path() / "v1.sqlite";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE held(x); BEGIN EXCLUSIVE; INSERT INTO held VALUES (1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto db = open_sync_db(file);
  holder.join();
  sqlite3_close(other);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(query(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

}  // namespace
}  // namespace tavo::sync
