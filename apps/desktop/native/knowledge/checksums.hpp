// Checksum text: "sha256:" and 64 lowercase hexadecimal digits of a file's exact bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "knowledge/knowledge_error.hpp"

namespace tavo::knowledge::markdown {

std::string sha256_checksum_bytes(std::string_view bytes);

// Lowercase hexadecimal SHA-256 digest, without the prefix.
std::string sha256_hex(std::string_view bytes);

// "Invalid checksum prefix", "Invalid checksum", "Checksum hex must be lowercase".
std::expected<void, KnowledgeModelError> validate_sha256_checksum(std::string_view value, std::string_view field);

}  // namespace tavo::knowledge::markdown
