/*
 * Turns scanned files into a commit plan: it cuts the files, in path order, into shards under a
 * size limit, then builds the file operations and the tree id that refer to those shards.
 * Checkpoints take the files they are given, while incremental plans first pick the dirty live
 * rows and work out which deletions to publish; both end in build_plan. Sorting by normalized path
 * before anything is numbered makes shard ids and operation order independent of the order the
 * files came in. Large steps run on several threads that write to separate, already allocated
 * places.
 */
#include "sync/engine/planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "sync/keys/crypto.hpp"
#include "sync/base/parallel.hpp"
#include "sync/base/types.hpp"

namespace tavo::sync {

// Both kinds of operation have the field, and the reference points into op, so it must not outlive
// it.
const std::string& normalized_path_of(const PlanFileOp& op) {
  return std::visit([](const auto& o) -> const std::string& { return o.normalized_path; }, op);
}

// Depends on the file and its content alone, so planning an unchanged file again gives the same
// id, and two files with equal content get different ones.
std::string entry_id_for(std::string_view file_id, std::string_view plaintext_hash) {
  return "entry_" + blake3_hex_joined(file_id, plaintext_hash).substr(0, 32);
}

namespace {

// Shards whose entries are filled at once.
constexpr size_t kPlanThreads = 4;

// One decimal hides small excesses: 29360129 bytes is one over the 28 MiB limit and still prints
// as 28.0.
std::string mebibytes(int64_t bytes) {
  double v = bytes < 0 ? 0.0 : static_cast<double>(bytes) / 1048576.0;
  return fmt::format("{:.1f}", v);
}

PackShardPlan pack_shard(std::string_view kind, uint64_t index, int64_t bytes, std::vector<PackEntryPlan> entries) {
  return {fmt::format("{}-{}", kind, index), std::string(kind), std::move(entries), index, bytes};
}

// Operations made at once, in chunks of this many files.
constexpr size_t kOpsChunk = 4096;

// Each file's shard and entry, by the file's place in path order: the shards' entries in their
// order, when they are the files one for one in that order with strictly ascending paths (as
// assign_pack_entries makes them from those files); else none.
std::optional<std::vector<std::pair<const PackShardPlan*, const PackEntryPlan*>>> entries_beside(
    std::span<const ScannedFile* const> by_path, std::span<const PackShardPlan> shards) {
  size_t count = 0;
  for (const auto& shard : shards) count += shard.entries.size();
  // Equal counts keep by_path[i] below within range.
  if (count != by_path.size()) return std::nullopt;
  std::vector<std::pair<const PackShardPlan*, const PackEntryPlan*>> out;
  out.reserve(count);
  for (const auto& shard : shards)
    for (const auto& e : shard.entries) {
      const size_t i = out.size();
      // A repeated path also ends the walk, because the path then no longer singles out one entry;
      // build_plan falls back to its lookup by name.
      if (e.normalized_path != by_path[i]->normalized_path ||
          (i > 0 && !(by_path[i - 1]->normalized_path < by_path[i]->normalized_path)))
        return std::nullopt;
      out.emplace_back(&shard, &e);
    }
  return out;
}

// The shards are moved into the plan as the last step, so an early return leaves them whole with
// the caller. Until then the assignments are views into the shards' strings, and both the tree id
// and the operations read them.
SyncResult<SyncPlan> build_plan(PlanKind kind, std::span<const ScannedFile* const> files,
                                std::span<const SyncFileRecord* const> deleted, std::vector<PackShardPlan>&& shards,
                                bool with_tree = true) {
  SyncPlan plan;
  plan.kind = kind;
  // Visiting the files in path order (stably) leaves both lists below already sorted.
  std::vector<const ScannedFile*> by_path(files.begin(), files.end());
  auto path_less = [](const ScannedFile* a, const ScannedFile* b) { return a->normalized_path < b->normalized_path; };
  if (!std::is_sorted(by_path.begin(), by_path.end(), path_less))
    std::stable_sort(by_path.begin(), by_path.end(), path_less);
  // Each file's shard and entry id: walked beside the shards, or else looked up by path.
  std::vector<std::pair<std::string_view, std::string_view>> assigned(by_path.size());
  if (auto beside = entries_beside(by_path, shards)) {
    for (size_t i = 0; i < by_path.size(); ++i) assigned[i] = {(*beside)[i].first->id, (*beside)[i].second->entry_id};
  } else {
    // Needed when the shards come in another order or do not match the files one for one. If a
    // path has several entries, the last one wins.
    std::unordered_map<std::string_view, std::pair<std::string_view, std::string_view>> by_name;
    for (const auto& shard : shards)
      for (const auto& e : shard.entries) by_name[e.normalized_path] = {shard.id, e.entry_id};
    for (size_t i = 0; i < by_path.size(); ++i) {
      auto it = by_name.find(by_path[i]->normalized_path);
      if (it == by_name.end())
        return std::unexpected(
            SyncError::invalid_argument(fmt::format("missing pack assignment for {}", by_path[i]->normalized_path)));
      assigned[i] = it->second;
    }
  }
  // The tree id from the files and their assignments, on its own thread for a large plan.
  auto tree_id_of = [&]() -> std::string {
    // The id is a hash of this exact text, so the order of the members, their spelling and the
    // missing spaces are all part of it; changing any of them changes the id of the same tree. No
    // files give the text [].
    std::string json;
    json.reserve(2 + by_path.size() * 400);
    json += '[';
    for (size_t i = 0; i < by_path.size(); ++i) {
      const ScannedFile& f = *by_path[i];
      if (i) json += ',';
      json += "{\"fileId\":";
      append_json_string(json, f.file_id);
      json += ",\"path\":";
      append_json_string(json, f.path);
      json += ",\"normalizedPath\":";
      append_json_string(json, f.normalized_path);
      json += ",\"plaintextHash\":";
      append_json_string(json, f.plaintext_hash);
      json += fmt::format(",\"sizeBytes\":{},\"kind\":", f.size_bytes);
      append_json_string(json, "markdown");
      json += ",\"packRef\":";
      append_json_string(json, assigned[i].first);
      json += ",\"packEntryId\":";
      append_json_string(json, assigned[i].second);
      json += '}';
    }
    json += ']';
    return "tree_" + blake3_hex(json).substr(0, 32);
  };
  // Declared after the data the task reads, so on an early exit its destructor waits for the task
  // before that data goes away.
  std::future<std::string> tree_id;
  if (with_tree && by_path.size() >= 4096) {
    try {
      tree_id = std::async(std::launch::async, tree_id_of);
    } catch (const std::system_error&) {
      // computed below on this thread
    }
  }
  // The upserts (and the tree's entries) in place, a few chunks of files at once; the deletions after them.
  const size_t n = by_path.size();
  if (with_tree) plan.tree_entries.resize(n);
  // Room for the deletions too, so appending them does not move the upserts. The resize gives the
  // threads finished slots to assign, each index written by one chunk and without a lock.
  plan.file_ops.reserve(n + deleted.size());
  plan.file_ops.resize(n);
  std::atomic<bool> failed{false};
  // Rounds up: 9000 files give (9000 + 4095) / 4096 = 3 chunks, the last holding files 8192 to
  // 8999; no files give no chunks.
  parallel_for((n + kOpsChunk - 1) / kOpsChunk, kPlanThreads, [&](size_t c) {
    try {
      for (size_t i = c * kOpsChunk, end = std::min(n, i + kOpsChunk); i < end; ++i) {
        const ScannedFile* f = by_path[i];
        // Owned copies, since the views end with the shards' strings. The tree entry has to copy
        // them before the operation below moves them away.
        std::string ref(assigned[i].first), entry(assigned[i].second);
        if (with_tree)
          plan.tree_entries[i] = {f->file_id, f->path, f->normalized_path, f->plaintext_hash, f->size_bytes,
                                  "markdown", ref, entry};
        plan.file_ops[i] = PlanUpsert{f->file_id, f->path, f->normalized_path, f->plaintext_hash, std::move(ref),
                                      std::move(entry), f->size_bytes};
      }
    } catch (const std::exception&) {  // out of memory on a helper thread
      failed = true;
    }
  });
  if (failed) {
    if (tree_id.valid()) tree_id.wait();  // it reads the assignments
    return std::unexpected(SyncError::storage("failed to plan file operations"));
  }
  for (const SyncFileRecord* row : deleted)
    plan.file_ops.push_back(PlanDelete{row->file_id, row->path, row->normalized_path});
  auto op_less = [](const auto& a, const auto& b) { return normalized_path_of(a) < normalized_path_of(b); };
  // Appended deletions usually break the path order. The sort is stable, so an upsert stays ahead
  // of a delete with the same path.
  if (!std::is_sorted(plan.file_ops.begin(), plan.file_ops.end(), op_less))
    std::stable_sort(plan.file_ops.begin(), plan.file_ops.end(), op_less);
  // Without a running task, because the plan is small or no thread could be started, the id is
  // computed here.
  if (with_tree) plan.tree_id = tree_id.valid() ? tree_id.get() : tree_id_of();
  plan.pack_shards = std::move(shards);
  return plan;
}

// Both planning routes call this before assign_pack_entries, which takes its limit as given.
SyncResult<void> check_limit(int64_t limit) {
  if (limit <= 0) return std::unexpected(SyncError::invalid_argument("max_pack_plaintext_bytes must be positive"));
  return {};
}

}  // namespace

// Fills shards greedily in path order and does not reorder files to pack them tighter. With a 28
// MiB limit, three files of 10 MiB give 20 and 10, because the third would bring the first shard
// to 30.
SyncResult<std::vector<PackShardPlan>> assign_pack_entries(std::span<const ScannedFile* const> files,
                                                           std::string_view pack_kind, int64_t limit) {
  std::vector<const ScannedFile*> sorted(files.begin(), files.end());
  auto path_less = [](const ScannedFile* a, const ScannedFile* b) { return a->normalized_path < b->normalized_path; };
  if (!std::is_sorted(sorted.begin(), sorted.end(), path_less))
    std::stable_sort(sorted.begin(), sorted.end(), path_less);
  // The shard bounds first, from the sizes alone; then each shard's entries, a few shards at once.
  struct Bound {
    // A half-open range of places in the sorted list.
    size_t begin, end;
    int64_t bytes;
  };
  std::vector<Bound> bounds;
  int64_t bytes = 0;
  size_t begin = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const ScannedFile* f = sorted[i];
    // One file over the limit fails the whole plan, since a file is not split; a file of exactly
    // the limit passes and fills a shard alone.
    if (f->size_bytes > limit)
      return std::unexpected(SyncError::quota_exceeded(fmt::format("file exceeds sync size limit: {} ({} MiB, limit {} MiB)",
                                                                   f->path, mebibytes(f->size_bytes), mebibytes(limit))));
    // Closes the shard before the file that would overflow it. Sizes 1, limit, 1 give three
    // shards, as the middle file fits beside neither neighbour.
    if (i > begin && bytes + f->size_bytes > limit) {
      bounds.push_back({begin, i, bytes});
      begin = i;
      bytes = 0;
    }
    bytes += f->size_bytes;
  }
  // The loop closes a shard only when a further file arrives, so the last one is closed here;
  // empty input has none.
  if (begin < sorted.size()) bounds.push_back({begin, sorted.size(), bytes});
  std::vector<PackShardPlan> shards(bounds.size());
  std::atomic<bool> failed{false};
  // The index comes from the bounds, so ids and order do not depend on which thread finishes
  // first.
  parallel_for(bounds.size(), kPlanThreads, [&](size_t k) {
    try {
      std::vector<PackEntryPlan> entries;
      entries.reserve(bounds[k].end - bounds[k].begin);
      for (size_t i = bounds[k].begin; i < bounds[k].end; ++i) {
        const ScannedFile* f = sorted[i];
        // The content is copied, so the scanned files stay as they were for the caller.
        entries.push_back({entry_id_for(f->file_id, f->plaintext_hash), f->file_id, f->normalized_path,
                           f->plaintext_hash, f->content, f->size_bytes, f->path});
      }
      shards[k] = pack_shard(pack_kind, k, bounds[k].bytes, std::move(entries));
    } catch (const std::exception&) {  // out of memory on a worker thread
      failed = true;
    }
  });
  if (failed) return std::unexpected(SyncError::storage("failed to plan pack entries"));
  return shards;
}

static SyncError missing_content(std::string_view normalized_path) {
  return SyncError::invalid_argument(fmt::format("dirty sync file missing scanner content: {}", normalized_path));
}

// Stricter than the incremental plan: a single file marked hash_reused fails the call with the
// missing content error.
SyncResult<std::vector<PackShardPlan>> checkpoint_shards(std::span<const ScannedFile> files, int64_t limit) {
  if (auto r = check_limit(limit); !r) return std::unexpected(r.error());
  std::vector<const ScannedFile*> all;
  all.reserve(files.size());
  for (const auto& f : files) {
    if (f.hash_reused) return std::unexpected(missing_content(f.normalized_path));
    all.push_back(&f);
  }
  return assign_pack_entries(all, "checkpoint_pack", limit);
}

// Checks neither the limit nor the content again, as checkpoint_shards has done so; a file without
// an entry in the shards is an error.
SyncResult<SyncPlan> plan_checkpoint_from(std::span<const ScannedFile> files, std::vector<PackShardPlan>&& shards,
                                          bool with_tree) {
  std::vector<const ScannedFile*> all;
  all.reserve(files.size());
  for (const auto& f : files) all.push_back(&f);
  return build_plan(PlanKind::Checkpoint, all, {}, std::move(shards), with_tree);
}

SyncResult<SyncPlan> plan_checkpoint(std::span<const ScannedFile> files, int64_t limit) {
  auto shards = checkpoint_shards(files, limit);
  if (!shards) return std::unexpected(shards.error());
  return plan_checkpoint_from(files, std::move(*shards));
}

// Rows decide what is sent, and the scanned files supply the data for them. The pointers collected
// here refer into the arguments, which therefore have to stay alive until build_plan returns.
SyncResult<SyncPlan> plan_incremental(const ScanApplyResult& scan, std::span<const ScannedFile> files, int64_t limit,
                                      std::optional<IncrementalBase> base) {
  if (auto r = check_limit(limit); !r) return std::unexpected(r.error());
  std::unordered_map<std::string_view, const ScannedFile*> by_path;
  by_path.reserve(files.size());
  for (const auto& f : files) by_path.emplace(f.normalized_path, &f);
  std::vector<const ScannedFile*> taken;
  for (const auto& row : scan.files) {
    if (!row.dirty || row.deleted) continue;
    auto it = by_path.find(row.normalized_path);
    // Packing reads the file again (a hash taken from its row unread included) and checks it.
    if (it == by_path.end()) return std::unexpected(missing_content(row.normalized_path));
    if (it->second->unreadable) continue;  // its change waits until the file can be read
    taken.push_back(it->second);
  }
  auto shards = assign_pack_entries(taken, "content_pack", limit);
  if (!shards) return std::unexpected(shards.error());

  std::vector<const SyncFileRecord*> deleted;
  std::unordered_set<std::string_view> deleted_ids;
  for (const auto& row : scan.deleted_files) {
    deleted.push_back(&row);
    // Remembered so that the same deletion, when the base's dirty rows list it too, is not added
    // twice.
    deleted_ids.insert(row.file_id);
  }
  std::vector<std::string> settled;
  // Without a base, deletions marked by earlier scans are neither published nor settled.
  if (base) {
    std::unordered_set<std::string_view> in_tree;
    in_tree.reserve(base->base_tree.size());
    for (const auto& e : base->base_tree) in_tree.insert(e.file_id);
    for (const auto& row : base->dirty_files) {
      if (!row.deleted || !row.dirty || deleted_ids.contains(row.file_id)) continue;
      // A file deleted before it reached a commit is not in the tree, so there is nothing to
      // delete for others and its row is just reported as settled.
      if (in_tree.contains(row.file_id)) {
        deleted.push_back(&row);
        deleted_ids.insert(row.file_id);
      } else {
        settled.push_back(row.file_id);
      }
    }
  }
  auto plan = build_plan(PlanKind::Incremental, taken, deleted, std::move(*shards));
  if (plan) plan->settled_file_ids = std::move(settled);
  return plan;
}

}  // namespace tavo::sync
