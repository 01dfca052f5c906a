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
// One path segment percent-decoded once: refuses malformed escapes, escaped separators, bytes
// that are not UTF-8 and escapes left after the decoding (the message says which).
std::expected<std::string, std::string_view> decode_path_segment(std::string_view segment);

std::expected<std::string, KnowledgeModelError> validate_safe_vault_relative_path(std::string_view path,
                                                                                  std::string_view field);

}  // namespace tavo::knowledge::markdown
