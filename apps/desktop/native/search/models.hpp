#pragma once
// Records of the search index: configuration, status and debug counters, the objects a runtime
// shares with its writer thread, query results and the link graph, and the path helpers.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tavo::search {

// Source labels of change notifications.
inline constexpr std::string_view kSourceAppSave = "app-save";
inline constexpr std::string_view kSourceAppDelete = "app-delete";
inline constexpr std::string_view kSourceAppRename = "app-rename";
inline constexpr std::string_view kSourceExternalWatch = "external-watch";
inline constexpr std::string_view kSourceDedupedAppMutation = "deduped-app-mutation";
inline constexpr std::string_view kSourceKnowledgeApply = "knowledge-apply";
inline constexpr std::string_view kSourceSyncRemoteApply = "sync-remote-apply";
inline constexpr std::string_view kSourceAiMutation = "ai-mutation";
inline constexpr std::string_view kSourceLoadStaleReconcile = "load-stale-reconcile";

// Rebuild reasons.
inline constexpr std::string_view kReasonManualRebuild = "manual-rebuild";
inline constexpr std::string_view kReasonVaultOpen = "vault-open";
inline constexpr std::string_view kReasonIndexVersionMismatch = "index-version-mismatch";
inline constexpr std::string_view kReasonConfigStorageLocation = "config-storage-location";
inline constexpr std::string_view kReasonConfigResolutionPolicy = "config-resolution-policy";
inline constexpr std::string_view kReasonWatcherStorm = "watcher-storm";
inline constexpr std::string_view kReasonSyncError = "sync-error";
inline constexpr std::string_view kReasonDirectoryMutation = "directory-mutation";
inline constexpr std::string_view kReasonRebuildRerun = "rebuild-rerun";

enum class IndexerStorageLocation { AppGlobal, VaultLocal };

// "app-global" or "vault-local".
std::string_view to_string(IndexerStorageLocation location);

struct IndexerConfig {
  IndexerStorageLocation storage_location = IndexerStorageLocation::AppGlobal;
  bool incremental_updates = true;
  bool reindex_on_vault_open = true;
  std::string resolution_policy = "closest-folder";
  bool operator==(const IndexerConfig&) const = default;
};

// {"storageLocation", "incrementalUpdates", "reindexOnVaultOpen", "resolutionPolicy"}
void to_json(Json& j, const IndexerConfig& c);
// "storageLocation" may be absent (app-global); the other three keys are required; unknown keys
// are ignored. The error is the reader's reason text.
std::expected<IndexerConfig, std::string> read_indexer_config(const Json& v);

struct IndexerStatus {
  std::string state = "idle";  // "idle", "indexing" or "error"
  uint64_t total_docs = 0;
  uint64_t indexed_docs = 0;
  std::optional<uint64_t> last_indexed_at;
  uint64_t resolved_links = 0;
  uint64_t unresolved_links = 0;
  uint64_t ambiguous_links = 0;
  std::optional<std::string> error;
  bool operator==(const IndexerStatus&) const = default;
};

// Absent "error" is left out; "lastIndexedAt" is null until set.
void to_json(Json& j, const IndexerStatus& s);

// The debug counters have this shape too; runtime_active, db_path and the three rebuild fields
// are filled only when read.
struct IndexerDebugStatus {
  bool runtime_active = false;
  std::optional<std::string> db_path;
  std::optional<std::string> last_job_kind;
  std::optional<std::string> last_job_path;
  std::optional<std::string> last_job_source;
  std::optional<std::string> last_rebuild_reason;
  std::optional<std::string> queued_rebuild_reason;
  uint64_t coalesced_rebuild_count = 0;
  uint64_t coalesced_index_count = 0;
  bool rebuild_queued = false;
  bool rebuild_running = false;
  bool rebuild_rerun = false;
  std::optional<std::string> last_watcher_event_kind;
  std::optional<std::string> last_watcher_event_path;
  std::optional<std::string> last_watcher_event_source;
  std::optional<bool> last_watcher_event_skipped;
  std::optional<uint64_t> last_watcher_event_at;
  bool operator==(const IndexerDebugStatus&) const = default;
};

// Optional keys without a value are left out.
void to_json(Json& j, const IndexerDebugStatus& s);

struct RebuildFlags {
  bool queued = false;
  bool running = false;
  bool rerun = false;
};

// A value behind its own mutex, shared between a runtime and its writer thread.
template <class T>
struct Locked {
  mutable std::mutex mu;
  T value;

  T copy() const {
    std::lock_guard lk(mu);
    return value;
  }
};

template <class T>
using SharedLocked = std::shared_ptr<Locked<T>>;

// The objects a runtime and its writer share. Lock order: flags before debug, pending before
// debug; no other nesting.
struct RuntimeShared {
  SharedLocked<std::unordered_set<std::string>> pending;
  SharedLocked<IndexerStatus> status;
  SharedLocked<IndexerDebugStatus> debug;
  SharedLocked<RebuildFlags> flags;
  SharedLocked<IndexerConfig> config;

  // Fresh objects: status idle, counters empty, flags clear, no pending paths.
  static RuntimeShared create(const IndexerConfig& config);
};

// True when the path, ASCII letters lower-cased, ends with ".md" or ".markdown".
bool is_markdown_path(std::string_view path);

// `path` with `root` removed as a leading run of whole components (the whole path otherwise),
// lossy UTF-8, every "\" as "/".
std::string to_relative_path(std::string_view root, std::string_view path);

// ---- query results ----

struct SimpleSearchHit {
  std::string doc_id;
  std::optional<std::string> title;
  std::vector<std::string> section_path;
  uint64_t section_ordinal = 0;
  std::string snippet;
  std::string kind;
  double score = 0.0;
  bool operator==(const SimpleSearchHit&) const = default;
};

void to_json(Json& j, const SimpleSearchHit& h);

struct SimpleSearchResult {
  std::string query;
  std::vector<SimpleSearchHit> items;
};

// {"query", "total" (the number of items), "items"}
void to_json(Json& j, const SimpleSearchResult& r);

struct AdvancedQueryRequest {
  std::string query;
  bool case_sensitive = false;
  std::optional<uint64_t> max_results;  // absent: 20
};

// "query" and "caseSensitive" required, "maxResults" a non-negative integer or null; other keys
// are ignored.
std::expected<AdvancedQueryRequest, std::string> read_advanced_query_request(const Json& v);

struct ResolveWikilinkResult {
  std::optional<std::string> resolved_path;
  std::string resolution_kind;
  bool operator==(const ResolveWikilinkResult&) const = default;
};

void to_json(Json& j, const ResolveWikilinkResult& r);

// ---- link graph ----

struct GraphNodeDto {
  std::string id;
  std::string name;
  std::string file_path;
  std::string folder;
  uint64_t cluster_index = 0;
  uint64_t link_count = 0;
  bool is_orphan = true;
  bool operator==(const GraphNodeDto&) const = default;
};

struct GraphLinkDto {
  std::string source;
  std::string target;
  bool operator==(const GraphLinkDto&) const = default;
  auto operator<=>(const GraphLinkDto&) const = default;
};

struct GraphSnapshot {
  std::vector<GraphNodeDto> nodes;
  std::vector<GraphLinkDto> links;
  // In ascending key order; each value ascending.
  std::vector<std::pair<std::string, std::vector<std::string>>> adjacency;
  uint64_t unresolved_count = 0;
  uint64_t ambiguous_count = 0;
};

void to_json(Json& j, const GraphSnapshot& g);
// The same, taking the snapshot's texts instead of copying them.
Json graph_json(GraphSnapshot&& g);

}  // namespace tavo::search
