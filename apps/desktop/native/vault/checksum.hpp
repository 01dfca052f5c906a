#pragma once
// Content and directory checksums (lowercase hex BLAKE3), conflict items, and the guarded
// operations that change the vault only while it still looks as the caller saw it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::vault {
struct FolderLedger;
}

namespace tavo::vault::checksum {

// 64 lowercase hex digits of the BLAKE3 digest of the bytes.
std::string compute_checksum(std::string_view bytes);

struct DirectoryEntryChecksum {
  std::string path;                  // relative to the fingerprinted directory, "/" separators
  std::optional<std::string> digest; // files only
  std::string kind;                  // "dir" or "file"
};

// Appends every entry below `current` (symbolic links skipped, nothing else) with paths
// relative to `base`.
std::expected<void, std::string> collect_directory_entries(const std::string& base,
                                                           const std::string& current,
                                                           std::vector<DirectoryEntryChecksum>& out);

// BLAKE3 over the sorted entries: kind, 0, path, 0, digest (files), "\n".
std::expected<std::string, std::string> compute_directory_checksum(const std::string& dir);

// Why a guarded operation refused.
struct ConflictItem {
  std::string path;
  std::string reason;
  std::optional<std::string> expected_checksum;
  std::optional<std::string> actual_checksum;

  bool operator==(const ConflictItem&) const = default;
};

// "Checksum mismatch: expected {}, actual {}" with both checksums set.
ConflictItem checksum_conflict(std::string_view path, std::string_view expected, std::string_view actual);
ConflictItem conflict(std::string_view path, std::string reason);

// Each answers nothing on success or the one conflict that stopped it. Paths are absolute and
// already resolved strictly inside the vault. With `folders`, every parent folder an operation
// creates is recorded in the ledger first (the item itself never is: that is the caller's entry).
using Guarded = std::optional<ConflictItem>;
Guarded guarded_write(const std::string& path, std::string_view content, std::string_view expected);
Guarded guarded_create(const std::string& path, std::string_view content, const FolderLedger* folders = nullptr);
Guarded guarded_create_dir(const std::string& path, const FolderLedger* folders = nullptr);
Guarded guarded_delete(const std::string& path, std::string_view expected);
Guarded guarded_delete_dir(const std::string& path, std::string_view expected);
Guarded guarded_rename(const std::string& from, const std::string& to, const FolderLedger* folders = nullptr);

}  // namespace tavo::vault::checksum
