#pragma once
#include <expected>
#include <string>
#include <vector>

#include "models.hpp"

namespace tavo::vault {

// The tree below `dir` (at or below `root`): ignored entries and symbolic links skipped,
// directories first (each with its children; an unreadable one with none), then the files whose
// ASCII-lowered name ends with "." and one of `extensions` (every file when empty); each group
// sorted by name bytes.
std::expected<std::vector<FileEntry>, std::string> read_directory_recursive(
    const std::string& root, const std::string& dir, const std::vector<std::string>& extensions);

}  // namespace tavo::vault
