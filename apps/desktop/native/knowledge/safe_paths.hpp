// Lexical check of vault-relative paths taken from requests and knowledge files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "knowledge/knowledge_error.hpp"

namespace tavo::knowledge::markdown {

// Trims the path, splits it at "/" and "\", percent-decodes each segment once and
// composes it to NFC; refuses absolute paths, empty, "." and ".." segments, control
// characters, reserved names and bad escapes. Returns the segments joined with "/".
std::expected<std::string, KnowledgeModelError> validate_safe_vault_relative_path(std::string_view path,
                                                                                  std::string_view field);

}  // namespace tavo::knowledge::markdown
