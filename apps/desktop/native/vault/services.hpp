#pragma once
// What the vault calls of the search index and of sync. The shell installs the implementations
// in VaultState; while one is absent the vault goes on without it.
#include <expected>
#include <string>
#include <string_view>

#include "models.hpp"

namespace tavo::vault {

// Source labels of search notices.
inline constexpr std::string_view kSourceAppSave = "app-save";
inline constexpr std::string_view kSourceAppDelete = "app-delete";
inline constexpr std::string_view kSourceAppRename = "app-rename";
inline constexpr std::string_view kSourceExternalWatch = "external-watch";
inline constexpr std::string_view kSourceDedupedAppMutation = "deduped-app-mutation";
inline constexpr std::string_view kReasonWatcherStorm = "watcher-storm";
inline constexpr std::string_view kReasonWatcherOverflow = "watcher-overflow";

class SearchService {
 public:
  virtual ~SearchService() = default;
  using Status = std::expected<void, std::string>;

  // Switches the index to the vault at `root`; `from_open` when the vault open asks.
  virtual Status switch_vault(const std::string& root, bool from_open) = 0;
  virtual void close_runtime() = 0;
  // Re-indexes a note the editor loaded when the index holds an older copy.
  virtual Status reconcile_loaded_markdown(const std::string& path) = 0;
  virtual Status notify_written(const std::string& path, std::string_view source) = 0;
  virtual Status notify_removed(const std::string& path, bool is_dir, std::string_view source) = 0;
  virtual Status notify_renamed(const std::string& from, const std::string& to, bool is_dir,
                                std::string_view source) = 0;
  virtual void request_rebuild(std::string_view reason) = 0;
  // Diagnostics of the last watcher event; queues no work.
  virtual void note_watcher_event(const FileChangeEvent& event, std::string_view source, bool matched) = 0;
  // An external change, passed on as a notice labelled "external-watch".
  virtual Status handle_watcher_event(const FileChangeEvent& event) = 0;
};

// ".md" or ".markdown", ASCII case folded.
bool is_markdown_path(std::string_view path);

class SyncService {
 public:
  virtual ~SyncService() = default;
  // Restores the runtime status from the vault's sync configuration (emitting it); the error
  // is the sync error's display text.
  virtual std::expected<void, std::string> restore_vault_config_for_root(const std::string& root) = 0;
};

}  // namespace tavo::vault
