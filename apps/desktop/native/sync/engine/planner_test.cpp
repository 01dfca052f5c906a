/*
 * Checks shard cutting, ids and operation order on made-up files, then incremental plans against a
 * real database in a temporary directory. The checkpoint tests need no database and compare plans
 * with literal ids, expected shard sizes or a second plan of the same files. The incremental tests
 * run scans one after another on one database, where marking files as synced between the scans
 * decides what the next plan has to carry, so their steps cannot be reordered.
 */
#include "sync/engine/planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sync/base/test_tools.hpp"
#include "sync/base/types.hpp"

namespace tavo::sync {
namespace {

// The file id comes from the path alone, so the same path with new content is the same file to a
// later scan. Hash and size are taken before the content is moved away.
ScannedFile file(const std::string& path, std::string content) {
  ScannedFile f;
  f.path = path;
  f.normalized_path = *normalize_vault_relative_path(path);
  f.file_id = file_id_for_normalized_path(f.normalized_path);
  f.plaintext_hash = blake3_hex(content);
  f.size_bytes = static_cast<int64_t>(content.size());
  f.content = std::move(content);
  return f;
}

// A file of `size` bytes whose content is not held (the planner only reads the size for shards).
ScannedFile sized(const std::string& path, int64_t size) {
  // The hash stays that of the empty text, so it does not match the size; entry ids still differ
  // because the file ids do.
  ScannedFile f = file(path, "");
  f.size_bytes = size;
  return f;
}

constexpr int64_t MiB = 1 << 20;

TEST(Planner, EmptyCheckpointAndEntryIds) {
  auto plan = plan_checkpoint({}, kMaxPackPlaintextBytes);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty());
  // The literal pins the id across changes to the code, and the next line shows where it comes
  // from: the hash of an empty JSON list.
  EXPECT_EQ(plan->tree_id, "tree_d53d18c23212ea7b6300594bb89bce60");
  EXPECT_EQ(plan->tree_id, "tree_" + blake3_hex("[]").substr(0, 32));

  std::vector<ScannedFile> one{file("notes/a.md", "")};
  auto p = plan_checkpoint(one, kMaxPackPlaintextBytes);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->pack_shards.size(), 1u);
  EXPECT_EQ(p->pack_shards[0].id, "checkpoint_pack-0");
  // Also a pinned value: a change in how file id and content hash are joined would show here.
  EXPECT_EQ(p->pack_shards[0].entries[0].entry_id, "entry_c140d8a64618471bdd6828b1d5832125");
  EXPECT_EQ(p->tree_entries[0].pack_entry_id, "entry_c140d8a64618471bdd6828b1d5832125");
  const auto& up = std::get<PlanUpsert>(p->file_ops[0]);
  EXPECT_EQ(up.pack_ref, "checkpoint_pack-0");

  // Same content, other file: another id; same file, other content: another id.
  EXPECT_NE(entry_id_for("file_1", blake3_hex("x")), entry_id_for("file_2", blake3_hex("x")));
  EXPECT_NE(entry_id_for("file_1", blake3_hex("x")), entry_id_for("file_1", blake3_hex("y")));
}

// The limit is 28 x 1048576 = 29360128 bytes. Three files of 10 MiB split after the second, since
// 30 is over 28; a file of exactly the limit stands alone even beside files of one byte; one byte
// more is refused, with 28.0 shown on both sides of the message.
TEST(Planner, ShardsAndSizeLimit) {
  struct Case {
    std::vector<int64_t> sizes;
    std::vector<int64_t> shards;  // plaintext bytes per shard
    std::string error;
  } cases[] = {
      {{10 * MiB, 10 * MiB, 10 * MiB}, {20 * MiB, 10 * MiB}, ""},
      {{29'360'128}, {29'360'128}, ""},
      {{1, 29'360'128, 1}, {1, 29'360'128, 1}, ""},
      {{29'360'129}, {}, "file exceeds sync size limit: f0.md (28.0 MiB, limit 28.0 MiB)"},
      {{30 * MiB}, {}, "file exceeds sync size limit: f0.md (30.0 MiB, limit 28.0 MiB)"},
  };
  for (const auto& c : cases) {
    std::vector<ScannedFile> files;
    // Handed over in reverse: the shards still follow the normalized paths.
    for (size_t i = c.sizes.size(); i-- > 0;) files.push_back(sized("f" + std::to_string(i) + ".md", c.sizes[i]));
    auto plan = plan_checkpoint(files, kMaxPackPlaintextBytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), SyncError::quota_exceeded(c.error));
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->pack_shards.size(), c.shards.size());
    for (size_t i = 0; i < c.shards.size(); ++i) {
      EXPECT_EQ(plan->pack_shards[i].plaintext_bytes, c.shards[i]);
      EXPECT_EQ(plan->pack_shards[i].shard_index, i);
      EXPECT_EQ(plan->pack_shards[i].id, "checkpoint_pack-" + std::to_string(i));
    }
    // f0.md was handed over last and still comes first.
    EXPECT_EQ(plan->pack_shards[0].entries[0].normalized_path, "f0.md");
    for (size_t i = 1; i < plan->file_ops.size(); ++i)
      EXPECT_LT(normalized_path_of(plan->file_ops[i - 1]), normalized_path_of(plan->file_ops[i]));
  }
  // A limit of zero is refused even when there are no files to plan.
  EXPECT_EQ(plan_checkpoint({}, 0).error(), SyncError::invalid_argument("max_pack_plaintext_bytes must be positive"));
}

// The push plans a checkpoint in two steps and without the plan tree: the same operations and
// shards as the one-step plan; a plan that fails leaves the shards with the caller.
TEST(Planner, TwoStepCheckpointPlan) {
  std::vector<ScannedFile> files;
  for (int i = 0; i < 40; ++i) files.push_back(file("n" + std::to_string(i) + ".md", std::string(100 + i, 'x')));
  // Two of these come to 12 MiB, over the limit of about 10, so each big file starts a shard of
  // its own. The small files, 4780 bytes together, join the last one.
  for (int i = 0; i < 3; ++i) files.push_back(sized("big" + std::to_string(i) + ".md", 6 * MiB));
  // Sorted so that files[3] below is the first file, in path order, that the partial shards lack.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.normalized_path < b.normalized_path; });
  auto full = plan_checkpoint(files, 10 * MiB + 2000);
  ASSERT_TRUE(full) << full.error().message();
  auto shards = checkpoint_shards(files, 10 * MiB + 2000);
  ASSERT_TRUE(shards);
  auto lean = plan_checkpoint_from(files, std::move(*shards), false);
  ASSERT_TRUE(lean) << lean.error().message();
  // Leaving out the tree must not alter the operations, which carry the shard and entry ids
  // themselves.
  EXPECT_EQ(lean->file_ops, full->file_ops);
  EXPECT_TRUE(lean->tree_entries.empty());
  EXPECT_TRUE(lean->tree_id.empty());
  ASSERT_EQ(lean->pack_shards.size(), full->pack_shards.size());
  ASSERT_GE(full->pack_shards.size(), 2u);
  for (size_t i = 0; i < full->pack_shards.size(); ++i) {
    const auto &a = lean->pack_shards[i], &b = full->pack_shards[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.plaintext_bytes, b.plaintext_bytes);
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (size_t k = 0; k < a.entries.size(); ++k) {
      EXPECT_EQ(a.entries[k].entry_id, b.entries[k].entry_id);
      EXPECT_EQ(a.entries[k].normalized_path, b.entries[k].normalized_path);
      EXPECT_EQ(a.entries[k].bytes, b.entries[k].bytes);
    }
  }

  // Shards for three files against a plan of 43: the counts differ, so the lookup by path runs and
  // stops at the fourth file.
  std::vector<ScannedFile> some(files.begin(), files.begin() + 3);
  auto partial = checkpoint_shards(some, kMaxPackPlaintextBytes);
  ASSERT_TRUE(partial);
  auto failed = plan_checkpoint_from(files, std::move(*partial));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SyncError::invalid_argument("missing pack assignment for " + files[3].normalized_path));
  // The shards were passed as movable, yet nothing was taken from them, because the plan failed
  // before its last step.
  ASSERT_EQ(partial->size(), 1u);
  EXPECT_EQ((*partial)[0].entries.size(), 3u);
}

// Every upsert and tree entry names the shard holding its file and that file's entry there, over
// several chunks of operations, whether the shards come in the files' order or not.
TEST(Planner, EveryOperationNamesItsShardsEntry) {
  std::vector<ScannedFile> files;
  // 9000 files make three chunks of operations and are enough for the tree id to get its own
  // thread. The running number spreads them over seven directories, so they arrive out of path
  // order.
  for (int i = 0; i < 9000; ++i) files.push_back(sized("d" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md", 50 + i % 13));
  // With files of 50 to 62 bytes, a full shard holds roughly 320 to 400 of them.
  const auto made = checkpoint_shards(files, 20'000);
  ASSERT_TRUE(made);
  ASSERT_GT(made->size(), 10u);
  // In the made order the entries are matched by walking beside the files; reversed, the walk
  // fails and the lookup by path has to give the same answers.
  for (bool reversed : {false, true}) {
    // A fresh copy for each round, as a successful plan takes the shards.
    auto shards = *made;
    if (reversed) std::reverse(shards.begin(), shards.end());
    auto plan = plan_checkpoint_from(files, std::move(shards));
    ASSERT_TRUE(plan) << plan.error().message();
    // The pointers refer into plan->pack_shards, which stays unchanged for the rest of the round.
    std::map<std::string, std::pair<std::string, const PackEntryPlan*>> entry_of;  // by normalized path
    for (const auto& shard : plan->pack_shards)
      for (const auto& e : shard.entries) entry_of[e.normalized_path] = {shard.id, &e};
    ASSERT_EQ(plan->file_ops.size(), files.size());
    ASSERT_EQ(plan->tree_entries.size(), files.size());
    for (size_t i = 0; i < plan->file_ops.size(); ++i) {
      const auto& up = std::get<PlanUpsert>(plan->file_ops[i]);
      const auto& [shard_id, e] = entry_of.at(up.normalized_path);
      EXPECT_EQ(up.pack_ref, shard_id) << up.path;
      EXPECT_EQ(up.pack_entry_id, e->entry_id) << up.path;
      EXPECT_EQ(up.file_id, e->file_id) << up.path;
      EXPECT_EQ(up.size_bytes, e->size_bytes) << up.path;
      // Operations and tree entries share an index here because the plan has no deletions.
      const auto& t = plan->tree_entries[i];
      EXPECT_EQ(t.normalized_path, up.normalized_path);
      EXPECT_EQ(t.pack_ref, up.pack_ref);
      EXPECT_EQ(t.pack_entry_id, up.pack_entry_id);
      if (i) {
        EXPECT_LT(normalized_path_of(plan->file_ops[i - 1]), up.normalized_path);
      }
    }
  }
}

// One database per test, to which each scan adds its findings.
class IncrementalPlan : public ::testing::Test {
 protected:
  // Declared before the database: its path is needed to open the file, and it is destroyed after
  // the database is closed.
  testing::TempDir dir;
  SyncDb db = std::move(*open_sync_db(dir.path() / "s.sqlite"));

  // Stores the files as the current state at the given time, so files stored earlier and left out
  // of the list count as deleted.
  ScanApplyResult scan(const std::vector<ScannedFile>& files, int64_t now) {
    std::vector<SyncFileInput> in;
    for (const auto& f : files) in.push_back(f.file_input());
    return *apply_scan(db, in, now);
  }
};

TEST_F(IncrementalPlan, DirtyFilesAndNewDeletions) {
  std::vector<ScannedFile> files{file("a.md", "a"), file("b.md", "b")};
  auto first = scan(files, 1);
  ASSERT_TRUE(mark_files_synced(db, "c1", std::vector<std::string>{first.files[0].file_id, first.files[1].file_id}));
  std::vector<ScannedFile> now{file("b.md", "b2")};
  auto second = scan(now, 2);
  auto plan = plan_incremental(second, now, kMaxPackPlaintextBytes);
  ASSERT_TRUE(plan);
  // a.md is gone and b.md has new content, and the delete comes first by path, not by kind.
  ASSERT_EQ(plan->file_ops.size(), 2u);
  EXPECT_EQ(std::get<PlanDelete>(plan->file_ops[0]).normalized_path, "a.md");
  EXPECT_EQ(std::get<PlanUpsert>(plan->file_ops[1]).pack_ref, "content_pack-0");
  // The tree entries cover the upserts; the deleted file has none.
  EXPECT_EQ(plan->tree_entries.size(), 1u);

  // Only a deletion: no shards, no tree entries, still not empty.
  ASSERT_TRUE(mark_files_synced(db, "c2", std::vector<std::string>{second.files[0].file_id}));
  auto third = scan({}, 3);
  auto only_delete = plan_incremental(third, {}, kMaxPackPlaintextBytes);
  ASSERT_TRUE(only_delete);
  EXPECT_TRUE(only_delete->pack_shards.empty() && only_delete->tree_entries.empty());
  EXPECT_FALSE(only_delete->empty());

  // A dirty row without scanner content.
  ScanApplyResult forged = second;
  // The result still has b.md as a dirty row, but the file list is empty, so there is nothing to
  // pack for it.
  auto missing = plan_incremental(forged, {}, kMaxPackPlaintextBytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), SyncError::invalid_argument("dirty sync file missing scanner content: b.md"));
}

TEST_F(IncrementalPlan, DeletionSeenByAnEarlierScanIsStillPublished) {
  std::vector<ScannedFile> files{file("a.md", "a"), file("b.md", "b"), file("new.md", "n")};
  auto first = scan(files, 1);
  // new.md is left out on purpose: it stays unsynced and is missing from the tree below.
  ASSERT_TRUE(mark_files_synced(db, "c1", std::vector<std::string>{first.files[0].file_id, first.files[1].file_id}));
  // The base tree holds a.md and b.md; new.md never reached the service.
  std::vector<SyncTreeEntryRecord> tree{{"c1", first.files[0].file_id, "a.md", first.files[0].plaintext_hash, "o", "e", "markdown"},
                                        {"c1", first.files[1].file_id, "b.md", first.files[1].plaintext_hash, "o", "e", "markdown"}};
  std::vector<ScannedFile> left{file("b.md", "b")};
  scan(left, 2);  // the status rescan sees the deletions first
  auto second = scan(left, 3);
  // An earlier scan has already reported the deletions, so a plan made from this result alone
  // would miss them; the dirty rows still list them.
  EXPECT_TRUE(second.deleted_files.empty());
  // Kept in a variable because the base holds a view of the rows, not a copy.
  auto dirty = *list_dirty_files(db);
  auto plan = plan_incremental(second, left, kMaxPackPlaintextBytes, IncrementalBase{dirty, tree});
  ASSERT_TRUE(plan);
  // b.md is unchanged and synced, so a.md's deletion is the whole plan.
  ASSERT_EQ(plan->file_ops.size(), 1u);
  EXPECT_EQ(std::get<PlanDelete>(plan->file_ops[0]).file_id, first.files[0].file_id);
  // new.md's deletion publishes nothing; the caller clears it with the commit.
  EXPECT_EQ(plan->settled_file_ids, std::vector<std::string>{first.files[2].file_id});

  // The scan that saw the deletion is the plan's own: one delete, not two.
  auto fresh = scan(files, 4);
  ASSERT_TRUE(mark_files_synced(db, "c2", std::vector<std::string>{fresh.files[0].file_id}));
  auto own = scan(left, 5);
  // The deletion of a.md now arrives twice, from the scan's own result and from the dirty rows,
  // and the plan has to merge the two by file id.
  auto dirty2 = *list_dirty_files(db);
  auto plan2 = plan_incremental(own, left, kMaxPackPlaintextBytes, IncrementalBase{dirty2, tree});
  ASSERT_TRUE(plan2);
  // Counts a.md's deletes rather than the operations, since the plan may hold other deletions.
  size_t deletes_of_a = 0;
  for (const auto& op : plan2->file_ops)
    if (const auto* d = std::get_if<PlanDelete>(&op)) deletes_of_a += d->file_id == first.files[0].file_id;
  EXPECT_EQ(deletes_of_a, 1u);
}

}  // namespace
}  // namespace tavo::sync
