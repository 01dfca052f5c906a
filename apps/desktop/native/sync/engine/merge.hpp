#pragma once
// Line-wise three-way merge of a note's texts, and free names for conflict copies.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/base/errors.hpp"

namespace tavo::sync {

// The merged text, or none when both sides changed one line position differently.
SyncResult<std::optional<std::string>> merge_markdown(std::string_view base, std::string_view local,
                                                      std::string_view remote);

// "YYYYMMDD-HHMMSS" in UTC; floor division, so times before the epoch give earlier dates.
std::string timestamp_utc(int64_t ms);

// The cleaned vault-relative path ("." parts and repeated separators dropped).
SyncResult<std::filesystem::path> validate_relative_path(std::string_view path);
SyncResult<std::string> path_to_slash_string(const std::filesystem::path& path);

// Counters tried for a free conflict copy name before the search gives up.
inline constexpr uint64_t kMaxConflictCopyCounter = 10'000;
// The longest file name a copy is given (bytes; the stem is cut at a character to fit).
inline constexpr size_t kMaxFileNameBytes = 255;

// The first free "{stem}.conflict-{stamp}[-{n}].{ext}" beside the file.
SyncResult<std::string> conflict_copy_relative_path(std::string_view path, int64_t now_ms,
                                                    const std::filesystem::path& root);

}  // namespace tavo::sync
