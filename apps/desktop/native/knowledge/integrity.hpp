// Cross-checks of a parsed decision document: frontmatter, proposals and decisions
// against each other and, when a vault root is given, against the files they would write.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/decision_document.hpp"
#include "knowledge/ids.hpp"

namespace tavo::knowledge::decision_document {

struct DecisionDocumentIntegrity {
  std::string doc_id;
  std::string proposal_id;
  std::vector<std::string> memory_output_paths;  // "yes" answers, in decision order
  std::vector<std::string> wiki_output_paths;
  friend bool operator==(const DecisionDocumentIntegrity&, const DecisionDocumentIntegrity&) = default;
};

std::expected<DecisionDocumentIntegrity, DecisionDocumentError> validate_decision_document_integrity(
    const ParsedDecisionDocument& document, const std::optional<std::filesystem::path>& vault_root);

std::expected<void, DecisionDocumentError> validate_decision(const DecisionBlock& decision,
                                                             std::string_view document_proposal_id);
std::expected<void, DecisionDocumentError> validate_decision_options(const std::vector<DecisionOptionBlock>& options);
std::expected<void, DecisionDocumentError> validate_source_refs(const std::vector<SourceRef>& refs);
// "Invalid {label}".
std::expected<void, DecisionDocumentError> validate_prefixed_id(std::string_view value, KnowledgeIdPrefix prefix,
                                                                std::string_view label);
// "{label} must be a valid RFC 3339 timestamp", "{label} must be UTC seconds precision".
std::expected<void, DecisionDocumentError> validate_timestamp(std::string_view value, std::string_view label);
// A memory kind: "memory kind is empty", "memory kind is too long" (40).
std::expected<void, DecisionDocumentError> validate_non_empty_limited(std::string_view value);

}  // namespace tavo::knowledge::decision_document
