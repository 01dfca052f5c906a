#pragma once
// The open vault: the process-wide VaultState, the shared lookup of the open root, and the
// registration of the vault commands.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vault/ledger.hpp"
#include "vault/services.hpp"
#include "vault/watcher.hpp"

namespace tavo::platform {
class App;
class FolderPicker;
}  // namespace tavo::platform

namespace tavo::vault {

inline constexpr std::string_view kNoVaultOpen = "No vault is currently open";

class VaultState {
 public:
  VaultState() = default;
  ~VaultState();
  VaultState(const VaultState&) = delete;
  VaultState& operator=(const VaultState&) = delete;

  // The shared ledger (a handle: copies refer to the same list).
  watcher::ExpectedMutationLedger ledger() const { return ledger_; }

  // The open root exactly as opened, or none.
  std::optional<std::string> root() const;
  // Whether the open vault folds letter case in names.
  bool case_insensitive() const;

  // Neighbouring services, installed by the shell; absent ones are skipped.
  void set_search(std::shared_ptr<SearchService> search);
  std::shared_ptr<SearchService> search() const;
  void set_sync(std::shared_ptr<SyncService> sync);
  std::shared_ptr<SyncService> sync() const;
  void set_folder_picker(std::shared_ptr<platform::FolderPicker> picker);
  std::shared_ptr<platform::FolderPicker> folder_picker() const;

  // Open and close steps, each one swap under the lock.
  void begin_open(std::string root, bool case_insensitive);  // stops the running watcher
  void store_watcher(watcher::WatcherHandle handle);         // stops one stored meanwhile
  void close();                                              // stops the watcher, clears the root

  // Held for a whole open or close, so that one runs after the other and an open of the vault
  // that is already open finds it complete.
  [[nodiscard]] std::unique_lock<std::mutex> hold_open_sequence() { return std::unique_lock(sequence_mu_); }
  // Whether `root` (as given to its open) is open, with its watcher running.
  bool is_open(const std::string& root) const;

 private:
  watcher::ExpectedMutationLedger ledger_;
  std::mutex sequence_mu_;
  mutable std::mutex mu_;
  std::optional<watcher::WatcherHandle> watcher_;
  bool had_watcher_ = false;  // a state that never watched has no thread to wait for
  std::optional<std::string> root_;
  bool opened_ = false;  // the open of root_ ran to its end
  bool case_insensitive_ = false;
  std::shared_ptr<SearchService> search_;
  std::shared_ptr<SyncService> sync_;
  std::shared_ptr<platform::FolderPicker> picker_;
};

// A copy of the open root, or "No vault is currently open".
std::expected<std::string, std::string> get_vault_root(const VaultState& state);

// The eighteen vault_* commands. VaultState and sync::SyncState must be managed.
void register_commands(platform::App& app);

}  // namespace tavo::vault
