/*
 * Keeps the record of the open vault behind one mutex and checks that its folder is still the same
 * one. An open passes through begin_open, which stops the old watcher and records root and
 * identity, and then store_watcher, which marks the open complete; is_open answers false between
 * the two. Getters hand out copies, so callers work on them without the lock. The free functions
 * stat the root path again and compare the result with the recorded identity.
 */
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/os_error.hpp"
#include "platform/folder_picker.hpp"
#include "vault/vault.hpp"

namespace tavo::vault {

VaultState::~VaultState() {
  close();
  // Let stopped watcher threads finish before what they report to goes away.
  bool watched = false;
  {
    // Taken only after close() has returned, because close() locks the same non-recursive mutex.
    std::lock_guard lk(mu_);
    watched = had_watcher_;
  }
  // Waits at most about one second, 100 rounds of 10 ms, and then goes on even if a watcher still
  // runs.
  for (int i = 0; watched && i < 100 && watcher::running_watchers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::optional<std::string> VaultState::root() const {
  std::lock_guard lk(mu_);
  return root_;
}

std::optional<std::pair<std::string, RootIdentity>> VaultState::root_with_identity() const {
  std::lock_guard lk(mu_);
  if (!root_) return std::nullopt;
  return std::pair{*root_, identity_};
}

bool VaultState::case_insensitive() const {
  std::lock_guard lk(mu_);
  return case_insensitive_;
}

void VaultState::set_search(std::shared_ptr<SearchService> search) {
  std::lock_guard lk(mu_);
  search_ = std::move(search);
}
std::shared_ptr<SearchService> VaultState::search() const {
  std::lock_guard lk(mu_);
  return search_;
}
void VaultState::set_sync(std::shared_ptr<SyncService> sync) {
  std::lock_guard lk(mu_);
  sync_ = std::move(sync);
}
std::shared_ptr<SyncService> VaultState::sync() const {
  std::lock_guard lk(mu_);
  return sync_;
}
void VaultState::set_folder_picker(std::shared_ptr<platform::FolderPicker> picker) {
  std::lock_guard lk(mu_);
  picker_ = std::move(picker);
}
std::shared_ptr<platform::FolderPicker> VaultState::folder_picker() const {
  std::lock_guard lk(mu_);
  return picker_;
}

void VaultState::begin_open(std::string root, bool case_insensitive) {
  // A root gone already gets an identity no folder has, so every change is refused.
  const RootIdentity identity = root_identity(root).value_or(RootIdentity{});
  // Locked only after the stat above, so a slow disk does not hold up the getters.
  std::lock_guard lk(mu_);
  if (watcher_) {
    (void)watcher_->stop();  // a watcher that already ended needs no message
    watcher_.reset();
  }
  root_ = std::move(root);
  identity_ = identity;
  // Stays false until store_watcher, so an open that fails halfway is not taken for a complete
  // one.
  opened_ = false;
  case_insensitive_ = case_insensitive;
  ledger_.set_case_insensitive(case_insensitive);
}

void VaultState::store_watcher(watcher::WatcherHandle handle) {
  std::lock_guard lk(mu_);
  if (watcher_) (void)watcher_->stop();
  watcher_ = std::move(handle);
  had_watcher_ = true;
  opened_ = root_.has_value();
}

bool VaultState::is_open(const std::string& root, RootIdentity identity) const {
  std::lock_guard lk(mu_);
  // A watcher that has ended makes this false even though the root is still set.
  return opened_ && root_ == root && identity_ == identity && watcher_ && watcher_->running();
}

void VaultState::close() {
  std::lock_guard lk(mu_);
  if (watcher_) {
    (void)watcher_->stop();
    watcher_.reset();
  }
  // identity_ may keep its old value: root_with_identity answers none without a root, and is_open
  // tests opened_ first.
  root_.reset();
  opened_ = false;
}

std::expected<std::string, std::string> get_vault_root(const VaultState& state) {
  auto root = state.root();
  if (!root) return std::unexpected(std::string(kNoVaultOpen));
  return std::move(*root);
}

std::optional<RootIdentity> root_identity(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return RootIdentity{st.st_dev, st.st_ino};
}

namespace {

std::expected<void, std::string> check_identity(const std::string& root, RootIdentity opened) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // Only these two errors show that nothing stands at the path. Others, such as a denied
    // permission, say nothing about a replacement and are passed on as the system's text.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(std::string(kVaultRootReplaced));
    return std::unexpected(last_os_error_text());
  }
  if (!S_ISDIR(st.st_mode) || RootIdentity{st.st_dev, st.st_ino} != opened)
    return std::unexpected(std::string(kVaultRootReplaced));
  return {};
}

}  // namespace

std::expected<std::string, std::string> get_unchanged_vault_root(const VaultState& state) {
  auto open = state.root_with_identity();
  if (!open) return std::unexpected(std::string(kNoVaultOpen));
  if (auto same = check_identity(open->first, open->second); !same) return std::unexpected(std::move(same.error()));
  return std::move(open->first);
}

std::expected<void, std::string> check_open_root_unchanged(const VaultState& state) {
  auto open = state.root_with_identity();
  if (!open) return {};
  return check_identity(open->first, open->second);
}

// Works on a copy and changes only the bytes A to Z, so UTF-8 letters pass untouched: "Notes/A.MD"
// is tested as "notes/a.md" and matches.
bool is_markdown_path(std::string_view path) {
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.ends_with(".md") || lower.ends_with(".markdown");
}

}  // namespace tavo::vault
