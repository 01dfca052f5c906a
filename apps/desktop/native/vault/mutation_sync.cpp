/*
 * Ties an application change to both the ledger and the search index. A caller first passes the
 * change to record, which puts its paths in canonical form and enters it in the ledger, then makes
 * the change, and finally passes the returned value to notify_applied. The ledger id in that value
 * is what a caller needs to cancel the entry if the change fails.
 */
#include "vault/mutation_sync.hpp"

#include "vault/paths.hpp"

namespace tavo::vault::mutation_sync {

using watcher::MutationKind;

namespace {

// The one canonical relative form of a vault path (lexically resolved); a path that cannot be
// resolved stays as given.
void canonicalize(std::string& path) {
  auto resolved = resolve_vault_path("/", path);
  if (resolved) path = canonical_relative_path("/", *resolved);
}

}  // namespace

// Paths are rewritten before anything is recorded, so the ledger entry and the later search notice
// carry the same text. The ledger compares path text, and an uncleaned spelling would miss the
// watcher's event.
RecordedAppMutation AppMutationSync::record(AppMutation mutation) {
  std::visit(
      [](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Write> || std::is_same_v<T, Delete>) {
          canonicalize(m.path);
        } else {
          canonicalize(m.from);
          canonicalize(m.to);
        }
      },
      mutation);
  const uint64_t id = std::visit(
      [&](const auto& m) -> uint64_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Write>) return ledger_.record(MutationKind::Write, m.path, std::nullopt, m.is_dir);
        else if constexpr (std::is_same_v<T, Delete>) return ledger_.record(MutationKind::Delete, m.path, std::nullopt, m.is_dir);
        else return ledger_.record(MutationKind::Rename, m.to, m.from, m.is_dir);
      },
      mutation);
  return {id, std::move(mutation)};
}

// Leaves the ledger untouched, on success and on failure. An error from search is handed straight
// back to the caller.
std::expected<void, std::string> AppMutationSync::notify_applied(const RecordedAppMutation& recorded) {
  return std::visit(
      [&](const auto& m) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Write>) {
          if (m.is_dir || !search_) return {};
          return search_->notify_written(m.path, source_);
        } else if constexpr (std::is_same_v<T, Delete>) {
          if (!search_) return {};
          return search_->notify_removed(m.path, m.is_dir, source_);
        } else {
          if (!search_) return {};
          return search_->notify_renamed(m.from, m.to, m.is_dir, source_);
        }
      },
      recorded.mutation);
}

}  // namespace tavo::vault::mutation_sync
