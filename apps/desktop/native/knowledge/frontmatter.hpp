// The file layout shared by memory items and wiki pages: "---" LF, YAML, "---" LF, body.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "knowledge/knowledge_error.hpp"

namespace tavo::knowledge::markdown {

struct FrontmatterSplit {
  std::string_view frontmatter;  // between the markers; may be empty
  std::string_view body;         // everything after the closing marker, unchanged
};

// Field "frontmatter": "Missing frontmatter" or "Missing closing frontmatter marker".
// The views point into `text`.
std::expected<FrontmatterSplit, KnowledgeModelError> split_frontmatter(std::string_view text);

// CR LF and lone CR become LF; trailing LFs are replaced by exactly one.
std::string normalize_markdown_body_for_serialization(std::string_view body);

}  // namespace tavo::knowledge::markdown
