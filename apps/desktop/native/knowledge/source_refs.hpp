// Checks of source references and the turn of a request's reference into a stored one.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "knowledge/knowledge_error.hpp"
#include "knowledge/models.hpp"

namespace tavo::knowledge::markdown {

inline constexpr std::size_t kMaxSourcePathChars = 1024;
inline constexpr std::size_t kMaxTitleChars = 160;
inline constexpr std::size_t kMaxTagChars = 40;
inline constexpr std::size_t kMaxSectionPathEntries = 16;
inline constexpr std::size_t kMaxSectionPathEntryChars = 120;

// Fields "source_refs.path", ".title", ".section_path", ".range", ".checksum", ".captured_at".
std::expected<void, KnowledgeModelError> validate_source_refs(const std::vector<SourceRef>& refs);

// Normalised path, trimmed title (absent when empty) and section entries, the checked
// range and checksum, and `captured_at` in place of the input's.
std::expected<SourceRef, KnowledgeModelError> normalize_source_ref(const SourceRefInput& input,
                                                                   std::string_view captured_at);

}  // namespace tavo::knowledge::markdown
