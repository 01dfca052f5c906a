// Memory item files: "Knowledge/memory/{id}.md".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "knowledge/knowledge_error.hpp"
#include "knowledge/models.hpp"

namespace tavo::knowledge::markdown {

inline constexpr std::size_t kMaxKindChars = 40;

// Splits, reads the frontmatter (field "frontmatter" on any YAML fault) and validates.
std::expected<MemoryItem, KnowledgeModelError> parse_memory_item(std::string_view text);
std::expected<void, KnowledgeModelError> validate_memory_item(const MemoryItem& item);
// Validates, then "---" LF, the frontmatter YAML, "---" LF and the normalised body.
std::expected<std::string, KnowledgeModelError> serialize_memory_item(const MemoryItem& item);

}  // namespace tavo::knowledge::markdown
