// What memory items and wiki pages share (private to this directory).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/knowledge_error.hpp"
#include "knowledge/models.hpp"
#include "knowledge/yaml.hpp"
#include "knowledge/yaml_read.hpp"

namespace tavo::knowledge::markdown::detail {

// The fields both records hold, in their frontmatter order around the record's own.
struct CommonFields {
  std::string id;
  std::string title;
  std::vector<std::string> tags;
  std::vector<SourceRef> source_refs;
  std::string created_at;
  std::string updated_at;
  std::string proposal_id;
  std::string decision_document;
};

// Splits the text and reads its frontmatter as one mapping; errors carry field "frontmatter".
std::expected<YamlNode, KnowledgeModelError> read_frontmatter(std::string_view text, std::string_view& body);

yaml_read::Result<CommonFields> read_common(const yaml_read::Fields& f);

// Steps shared by both validations: tags, source_refs, times, proposal_id, decision_document.
std::expected<void, KnowledgeModelError> validate_title(std::string_view title);
std::expected<void, KnowledgeModelError> validate_tail(const std::vector<std::string>& tags,
                                                       const std::vector<SourceRef>& refs, std::string_view created_at,
                                                       std::string_view updated_at, std::string_view proposal_id,
                                                       std::string_view decision_document, std::string_view body);

std::expected<std::string, KnowledgeModelError> write_file(const YamlNode& frontmatter, std::string_view body);

}  // namespace tavo::knowledge::markdown::detail
