#pragma once
// The vault scanner: every Markdown file of the vault, read whole and hashed, with the
// normalized path that is its identity across devices.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db.hpp"
#include "sync/errors.hpp"
#include "sync/state.hpp"

namespace tavo::sync {

struct ScannedFile {
  std::string file_id;
  std::string path;             // vault-relative, "/" separators, case as on disk
  std::string normalized_path;  // normalize_vault_relative_path(path)
  std::string plaintext_hash;   // lowercase hex BLAKE3 of the content
  std::string content;          // empty in a hash-only scan
  int64_t size_bytes = 0;       // bytes read
  int64_t mtime_ms = 0;

  SyncFileInput file_input() const;
};

enum class ScanMode {
  Contents,  // every file's bytes are kept for packing
  HashOnly,  // files are hashed as they stream; no contents are held
};

// Sorted by normalized path; two files with one normalized path fail the scan. A file whose
// path below the root is not valid UTF-8 is left out. With `issues`, those files and every group
// of paths that differ only in letter case are added to it (also when the scan fails).
SyncResult<std::vector<ScannedFile>> scan_vault(const std::filesystem::path& root, ScanMode mode = ScanMode::Contents,
                                                std::vector<SyncFileIssue>* issues = nullptr);

// "\" -> "/", "." and empty segments dropped, ".." refused, Unicode default lower-casing.
SyncResult<std::string> normalize_vault_relative_path(std::string_view path);

// Whole milliseconds of a file time: 0 before the epoch, saturating at the int64 maximum.
int64_t mtime_ms_of(int64_t seconds, int64_t nanoseconds);

}  // namespace tavo::sync
