#pragma once
// The open vault: the process-wide VaultState, the shared lookup of the open root, and the
// registration of the vault commands.
#include <cstdint>
#include <expected>
#include <functional>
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
inline constexpr std::string_view kVaultRootReplaced = "the vault folder was moved or replaced";

// Which folder a root path named when the vault was opened: its device and inode (of the link
// target for a root given as a symbolic link). A folder renamed away, or another folder (an empty
// mount point, a copy) standing at the path later, no longer matches.
struct RootIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const RootIdentity&) const = default;
};
// The identity of the folder at `root` now; none when nothing (or no folder) is there.
std::optional<RootIdentity> root_identity(const std::string& root);

class VaultState {
 public:
  VaultState() = default;
  ~VaultState();
  VaultState(const VaultState&) = delete;
  VaultState& operator=(const VaultState&) = delete;

  // The shared ledger (a handle: copies refer to the same list).
  watcher::ExpectedMutationLedger ledger() const { return ledger_; }
  // What the vault's watcher reports (a handle: copies refer to the same report).
  watcher::ChangeReport change_report() const { return report_; }

  // The open root exactly as opened, or none.
  std::optional<std::string> root() const;
  // The open root with the identity its folder had when it was opened.
  std::optional<std::pair<std::string, RootIdentity>> root_with_identity() const;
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
  // Stops the running watcher; records the identity of the folder now at `root`.
  void begin_open(std::string root, bool case_insensitive);
  void store_watcher(watcher::WatcherHandle handle);         // stops one stored meanwhile
  void close();                                              // stops the watcher, clears the root

  // Held for a whole open or close, so that one runs after the other and an open of the vault
  // that is already open finds it complete.
  [[nodiscard]] std::unique_lock<std::mutex> hold_open_sequence() { return std::unique_lock(sequence_mu_); }
  // Tests only: runs in the checked save between the check of the note and its replacement,
  // with the note's full path.
  void set_before_checked_replace_for_test(std::function<void(const std::string&)> hook) { before_checked_ = std::move(hook); }
  const std::function<void(const std::string&)>& before_checked_replace_for_test() const { return before_checked_; }

  // Whether `root` (as given to its open) is open on the folder `identity` names, with its
  // watcher running.
  bool is_open(const std::string& root, RootIdentity identity) const;

 private:
  watcher::ExpectedMutationLedger ledger_;
  watcher::ChangeReport report_;
  std::mutex sequence_mu_;
  mutable std::mutex mu_;
  std::optional<watcher::WatcherHandle> watcher_;
  bool had_watcher_ = false;  // a state that never watched has no thread to wait for
  std::optional<std::string> root_;
  RootIdentity identity_;
  bool opened_ = false;  // the open of root_ ran to its end
  bool case_insensitive_ = false;
  std::shared_ptr<SearchService> search_;
  std::shared_ptr<SyncService> sync_;
  std::shared_ptr<platform::FolderPicker> picker_;
  std::function<void(const std::string&)> before_checked_;  // set before any command runs
};

// A copy of the open root, or "No vault is currently open".
std::expected<std::string, std::string> get_vault_root(const VaultState& state);

// get_vault_root for a change of the vault: also refused, with "the vault folder was moved or
// replaced", when the folder at the root path is missing or is not the one that was opened.
std::expected<std::string, std::string> get_unchanged_vault_root(const VaultState& state);
// The same check where no open vault is no refusal (sync may run on a configured root).
std::expected<void, std::string> check_open_root_unchanged(const VaultState& state);

// The eighteen vault_* commands. VaultState and sync::SyncState must be managed.
void register_commands(platform::App& app);

}  // namespace tavo::vault
