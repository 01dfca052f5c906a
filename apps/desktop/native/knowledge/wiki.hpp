// Wiki page files: any Markdown file under "Knowledge/wiki/".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "knowledge/knowledge_error.hpp"
#include "knowledge/models.hpp"

namespace tavo::knowledge::markdown {

std::expected<WikiPage, KnowledgeModelError> parse_wiki_page(std::string_view text);
std::expected<void, KnowledgeModelError> validate_wiki_page(const WikiPage& page);
std::expected<std::string, KnowledgeModelError> serialize_wiki_page(const WikiPage& page);

// A safe path of at most 1024 characters under "Knowledge/wiki/" ending ".md"; the
// normalised path.
std::expected<std::string, KnowledgeModelError> validate_wiki_page_path(std::string_view path,
                                                                        std::string_view field);

}  // namespace tavo::knowledge::markdown
