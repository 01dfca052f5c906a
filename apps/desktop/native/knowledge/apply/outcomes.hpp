// Outcomes of the decision blocks, and how they are written back into the parsed document.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/apply/env.hpp"
#include "knowledge/apply/errors.hpp"
#include "knowledge/apply/records.hpp"
#include "knowledge/decision_document.hpp"

namespace tavo::knowledge::apply {

using decision_document::ParsedDecisionDocument;

struct ZeroWriteOutcome {
  std::string decision_id;
  std::string target_change_id;
  std::optional<std::string> memory_path;  // yes in a memory document
  std::optional<std::string> wiki_path;    // yes in a wiki document: the normalised page path
  DecisionOptionId selected_option_id = DecisionOptionId::No;

  bool is_write() const { return selected_option_id == DecisionOptionId::Yes; }
  friend bool operator==(const ZeroWriteOutcome&, const ZeroWriteOutcome&) = default;
};

// "committed", "rejected", "needs_revision".
std::string_view decision_status_word(DecisionOptionId option);

// One outcome per decision block, in document order; the first faulty decision fails the call.
std::expected<std::vector<ZeroWriteOutcome>, ApplyServiceError> collect_decision_outcomes(
    const ParsedDecisionDocument& document);

// Any yes: partially applied when some answer is other, else applied; no yes: needs revision
// when some answer is other, else applied.
ApplyDecisionDocumentStatus status_for_outcomes(const std::vector<ZeroWriteOutcome>& outcomes);

// Frontmatter "status" and "updated_at" (typed and YAML), and "status" and "resolved_at" of
// every decision block named by an outcome.
void apply_decision_updates(ParsedDecisionDocument& document, const std::vector<ZeroWriteOutcome>& outcomes,
                            std::string_view status, std::string_view time);

// Replaces the value in place, or appends the key; both as YAML strings.
void set_frontmatter_string(YamlNode& mapping, std::string_view key, std::string_view value);

// Status "apply_failed", "updated_at" now and "last_apply_error"; decision blocks unchanged.
void mark_document_apply_failed(ParsedDecisionDocument& document, std::string_view message, const Clock& clock);

std::map<std::string, std::size_t> decision_id_counts(const ParsedDecisionDocument& document);

ApplyDecisionDocumentResult apply_result_from_outcomes(std::string doc_id, std::string path,
                                                       ApplyDecisionDocumentStatus status,
                                                       const std::vector<ZeroWriteOutcome>& outcomes,
                                                       std::vector<std::string> committed_memory_paths,
                                                       std::vector<std::string> committed_wiki_paths,
                                                       bool recovered_from_journal,
                                                       std::optional<bool> journal_cleanup_required,
                                                       std::vector<std::string> warnings,
                                                       std::optional<std::string> journal_path);

}  // namespace tavo::knowledge::apply
