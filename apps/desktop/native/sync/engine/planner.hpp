#pragma once
// The change planner: which files one commit carries, their pack shards under the plaintext
// size limit, entry ids, file operations and the plan tree id.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sync/store/db.hpp"
#include "sync/base/errors.hpp"
#include "sync/scan/scanner.hpp"

namespace tavo::sync {

inline constexpr int64_t kMaxPackPlaintextBytes = 29'360'128;

enum class PlanKind { Checkpoint, Incremental };

struct PlanUpsert {
  std::string file_id, path, normalized_path, plaintext_hash, pack_ref, pack_entry_id;
  int64_t size_bytes = 0;
  bool operator==(const PlanUpsert&) const = default;
};
struct PlanDelete {
  std::string file_id, path, normalized_path;
  bool operator==(const PlanDelete&) const = default;
};
using PlanFileOp = std::variant<PlanUpsert, PlanDelete>;
const std::string& normalized_path_of(const PlanFileOp& op);

struct PlannedTreeEntry {
  std::string file_id, path, normalized_path, plaintext_hash;
  int64_t size_bytes = 0;
  std::string kind = "markdown";
  std::optional<std::string> pack_ref, pack_entry_id;
};

struct PackEntryPlan {
  std::string entry_id, file_id, normalized_path, plaintext_hash, bytes;  // bytes: empty after a hash-only scan
  int64_t size_bytes = 0;
  std::string path;  // vault-relative, as on disk
};

struct PackShardPlan {
  std::string id;
  std::string pack_kind;
  std::vector<PackEntryPlan> entries;
  uint64_t shard_index = 0;
  int64_t plaintext_bytes = 0;
};

struct SyncPlan {
  std::string tree_id;
  std::vector<PlannedTreeEntry> tree_entries;
  std::vector<PlanFileOp> file_ops;
  std::vector<PackShardPlan> pack_shards;
  PlanKind kind = PlanKind::Incremental;
  // Dirty deleted rows the commit does not publish (their files are not in the base tree); the
  // caller clears them when it records the commit.
  std::vector<std::string> settled_file_ids;

  bool empty() const { return file_ops.empty() && pack_shards.empty(); }
};

// What an incremental plan publishes deletions against: the dirty rows of the database
// (list_dirty_files) and the tree of the commit the plan builds on.
struct IncrementalBase {
  std::span<const SyncFileRecord> dirty_files;
  std::span<const SyncTreeEntryRecord> base_tree;
};

std::string entry_id_for(std::string_view file_id, std::string_view plaintext_hash);

SyncResult<SyncPlan> plan_checkpoint(std::span<const ScannedFile> files, int64_t max_pack_plaintext_bytes);
// plan_checkpoint in two steps: the shards first, then the plan of the same files around them,
// which takes the shards only when it succeeds; without `with_tree`, the plan leaves out the plan
// tree (its entries and id), which the push does not read.
SyncResult<std::vector<PackShardPlan>> checkpoint_shards(std::span<const ScannedFile> files,
                                                         int64_t max_pack_plaintext_bytes);
SyncResult<SyncPlan> plan_checkpoint_from(std::span<const ScannedFile> files, std::vector<PackShardPlan>&& shards,
                                          bool with_tree = true);
// Dirty live files of the scan and the deletions: rows this scan marked deleted, and, with a base,
// every dirty deleted row whose file id is in the base tree (whichever scan marked it).
SyncResult<SyncPlan> plan_incremental(const ScanApplyResult& scan, std::span<const ScannedFile> files,
                                      int64_t max_pack_plaintext_bytes,
                                      std::optional<IncrementalBase> base = std::nullopt);
SyncResult<std::vector<PackShardPlan>> assign_pack_entries(std::span<const ScannedFile* const> files,
                                                           std::string_view pack_kind, int64_t max_pack_plaintext_bytes);

}  // namespace tavo::sync
