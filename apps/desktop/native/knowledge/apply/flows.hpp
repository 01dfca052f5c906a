// The two write flows: memory items and wiki pages. Both plan every file first, record the
// plan in the journal, stage and verify every file, publish one file at a time with the
// journal naming it, then finalize the journal and save the decision document.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/apply/env.hpp"
#include "knowledge/apply/errors.hpp"
#include "knowledge/apply/outcomes.hpp"
#include "knowledge/apply/records.hpp"
#include "knowledge/decision_document.hpp"
#include "knowledge/models.hpp"

namespace tavo::knowledge::apply {

struct FlowInput {
  fs::path root;
  fs::path document_file;     // absolute
  std::string document_path;  // normalised, vault-relative
  ParsedDecisionDocument document;
  std::string checksum_before;
  std::vector<ZeroWriteOutcome> outcomes;
  ApplyDecisionDocumentStatus status = ApplyDecisionDocumentStatus::Applied;
  std::string apply_time;
};

using FlowResult = std::expected<ApplyDecisionDocumentResult, ApplyServiceError>;

struct PlannedMemoryWrite {
  std::string memory_id;
  std::string path;     // vault-relative destination
  fs::path staged_path;
  std::string bytes;
  std::string checksum;
};

struct PlannedWikiWrite {
  std::string path;  // normalised, vault-relative
  fs::path staged_path;
  std::string bytes;
  std::string checksum;
  std::optional<std::string> expected_checksum;  // updates
  bool is_update = false;
};

std::expected<std::vector<PlannedMemoryWrite>, ApplyServiceError> plan_memory_writes(
    const fs::path& root, const ParsedDecisionDocument& document, const std::vector<ZeroWriteOutcome>& outcomes,
    const std::string& document_path, const std::string& apply_time);
std::expected<void, ApplyServiceError> preflight_memory_paths(const ApplyEnv& env, const fs::path& root,
                                                              const std::vector<PlannedMemoryWrite>& plans);
std::expected<void, ApplyServiceError> publish_memory_file(const ApplyEnv& env, const fs::path& root,
                                                           const PlannedMemoryWrite& plan);
FlowResult apply_with_memory_writes(const ApplyEnv& env, FlowInput input);

std::expected<std::vector<PlannedWikiWrite>, ApplyServiceError> plan_wiki_writes(
    const ApplyEnv& env, const fs::path& root, const ParsedDecisionDocument& document,
    const std::vector<ZeroWriteOutcome>& outcomes, const std::string& document_path, const std::string& apply_time);
// `path` is the normalised page path; `existing` is the current page of an update.
std::expected<std::string, ApplyServiceError> render_wiki_page_bytes(
    const decision_document::WikiProposalPage& page, const std::string& path, const WikiPage* existing,
    const std::string& proposal_id, const std::string& document_path, const std::string& apply_time);
std::expected<void, ApplyServiceError> stage_wiki_file(const ApplyEnv& env, const PlannedWikiWrite& plan);
std::expected<void, ApplyServiceError> publish_wiki_file(const ApplyEnv& env, const fs::path& root,
                                                         const PlannedWikiWrite& plan);
FlowResult apply_with_wiki_writes(const ApplyEnv& env, FlowInput input);

}  // namespace tavo::knowledge::apply
