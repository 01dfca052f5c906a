/*
 * Splits a Markdown file into YAML header and body without copying, and gives a body uniform line
 * ends.
 */
#include "knowledge/frontmatter.hpp"

namespace tavo::knowledge::markdown {

std::expected<FrontmatterSplit, KnowledgeModelError> split_frontmatter(std::string_view text) {
  if (!text.starts_with("---\n")) {
    return std::unexpected(KnowledgeModelError::make("frontmatter", "Missing frontmatter"));
  }
  const std::string_view rest = text.substr(4);
  // The closing marker needs an LF on both sides, so a file that stops right after it is refused.
  const std::size_t close = rest.find("\n---\n");
  if (close == std::string_view::npos) {
    return std::unexpected(KnowledgeModelError::make("frontmatter", "Missing closing frontmatter marker"));
  }
  // With "a: 1\n---\nhi" as rest, close is 4 and the body starts at 9.
  return FrontmatterSplit{rest.substr(0, close), rest.substr(close + 5)};
}

std::string normalize_markdown_body_for_serialization(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      out += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out += body[i];
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // A body that is empty or holds only line breaks comes out as one LF.
  out += '\n';
  return out;
}

}  // namespace tavo::knowledge::markdown
