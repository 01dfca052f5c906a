#pragma once
// SearchState: the search index's one shared handle. It holds the configuration and, while a
// vault is indexed, that vault's runtime (database path, writer thread, shared status objects).
// Notifications only record, coalesce or send a job to the writer; reads open their own
// connection. Without a runtime every operation succeeds without effect.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "search/db.hpp"
#include "search/models.hpp"
#include "search/writer.hpp"
#include "vault/services.hpp"

namespace tavo::search {

using Status = std::expected<void, std::string>;

// The graph command's last text and the reader it was read on (graph.cpp).
struct GraphTextCache;
std::shared_ptr<GraphTextCache> make_graph_text_cache(std::filesystem::path db_path);
// The bytes the cache holds.
size_t graph_text_cache_bytes(GraphTextCache& cache);

// What readers take from the runtime; used without any lock.
struct RuntimeSnapshot {
  writer::WriterSender sender;
  std::string root;
  std::filesystem::path db_path;
  bool incremental_updates = true;
  std::shared_ptr<db::ReaderPool> readers;  // kept connections for whole-index scans
  std::shared_ptr<GraphTextCache> graph_text;
};

// The data root for the "app-global" location; none when the home directory is unknown.
using DataRootFn = std::function<std::optional<std::filesystem::path>()>;

// The database file of a vault: "search/<BLAKE3 of the root's text>.sqlite3" under the data root,
// or ".tavo/search.sqlite3" inside the vault.
std::expected<std::filesystem::path, std::string> database_path(const std::string& canonical_root,
                                                                IndexerStorageLocation location,
                                                                const DataRootFn& data_root);

class SearchState final : public vault::SearchService {
 public:
  explicit SearchState(DataRootFn data_root);
  ~SearchState() override;

  // Switches the index to the vault at `root` (a new runtime, the old one shut down). A failure
  // leaves the previous runtime running.
  Status switch_vault_internal(const std::string& root, bool from_open);
  void close_runtime() override;
  Status set_config(const IndexerConfig& config);
  IndexerConfig get_config() const;
  IndexerStatus get_status() const;
  IndexerDebugStatus get_debug_status() const;
  std::optional<RuntimeSnapshot> runtime_snapshot() const;

  void note_watcher_event(const FileChangeEvent& event, std::string_view source, bool deduped) override;
  Status handle_watcher_event(const FileChangeEvent& event) override;
  Status reconcile_loaded_markdown(const std::string& path) override;
  Status notify_written_with_source(const std::string& path, std::string_view source);
  Status notify_removed_with_source(const std::string& path, bool is_dir, std::string_view source);
  Status notify_renamed_with_source(const std::string& from, const std::string& to, bool is_dir,
                                    std::string_view source);
  void request_rebuild_with_reason(std::string_view reason);

  // Reads (each on its own connection).
  std::expected<SimpleSearchResult, std::string> query_simple(std::string_view query, uint64_t max_results) const;
  std::expected<SimpleSearchResult, std::string> query_advanced(const AdvancedQueryRequest& request) const;
  std::expected<ResolveWikilinkResult, std::string> resolve_wikilink(std::string_view source_path,
                                                                     std::string_view raw_target) const;
  std::expected<GraphSnapshot, std::string> get_graph_snapshot() const;
  // The same snapshot as its compact JSON text (the text of graph_json), written straight from the
  // rows without building the record or a tree. The text is kept until the index file changes
  // (any commit to it, from any connection): a call that finds it unchanged shares the kept text.
  std::expected<std::shared_ptr<const std::vector<uint8_t>>, std::string> get_graph_snapshot_text() const;

  // The vault's interface.
  Status switch_vault(const std::string& root, bool from_open) override {
    return switch_vault_internal(root, from_open);
  }
  Status notify_written(const std::string& path, std::string_view source) override {
    return notify_written_with_source(path, source);
  }
  Status notify_removed(const std::string& path, bool is_dir, std::string_view source) override {
    return notify_removed_with_source(path, is_dir, source);
  }
  Status notify_renamed(const std::string& from, const std::string& to, bool is_dir,
                        std::string_view source) override {
    return notify_renamed_with_source(from, to, is_dir, source);
  }
  void request_rebuild(std::string_view reason) override { request_rebuild_with_reason(reason); }

 private:
  struct Manager;
  std::shared_ptr<Manager> m_;
};

}  // namespace tavo::search
