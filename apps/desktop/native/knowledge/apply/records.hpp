// Request and result of the apply command.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavo::knowledge::apply {

inline constexpr std::string_view kApplySource = "editor_document_apply";

struct ApplyDecisionDocumentRequest {
  std::string path;
  std::string expected_checksum;
  std::string source;
  bool recover = true;  // absent means true
  friend bool operator==(const ApplyDecisionDocumentRequest&, const ApplyDecisionDocumentRequest&) = default;
};

enum class ApplyDecisionDocumentStatus { Applied, PartiallyApplied, NeedsRevision };
std::string_view to_string(ApplyDecisionDocumentStatus status);

struct ApplyDecisionDocumentResult {
  std::string doc_id;
  std::string path;
  ApplyDecisionDocumentStatus status = ApplyDecisionDocumentStatus::Applied;
  std::vector<std::string> committed_memory_paths;
  std::vector<std::string> committed_wiki_paths;
  std::vector<std::string> rejected_decision_ids;
  std::vector<std::string> needs_revision_decision_ids;
  bool recovered_from_journal = false;
  std::vector<std::string> warnings;
  std::optional<bool> journal_cleanup_required;
  std::optional<std::string> journal_path;
  friend bool operator==(const ApplyDecisionDocumentResult&, const ApplyDecisionDocumentResult&) = default;
};

// Keys in record order; the two journal keys only when present.
void to_json(nlohmann::ordered_json& j, const ApplyDecisionDocumentResult& result);

// Reads the "request" value: unknown keys, missing required keys, wrong types and an
// explicit null "recover" are refused with the JSON reader's description.
std::expected<ApplyDecisionDocumentRequest, std::string> read_apply_request(const nlohmann::ordered_json& value);

}  // namespace tavo::knowledge::apply
