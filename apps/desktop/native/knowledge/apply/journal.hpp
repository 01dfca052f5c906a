// The apply journal: one JSON file per decision document that says how far an apply got.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/apply/env.hpp"
#include "knowledge/apply/errors.hpp"
#include "knowledge/apply/outcomes.hpp"

namespace tavo::knowledge::apply {

inline constexpr std::string_view kJournalDir = ".tavo/knowledge/apply-journal";
inline constexpr std::string_view kStagingDir = ".tavo/knowledge/apply-tmp";

// "memory": the target kind of a journal that names none.
std::string default_apply_target_kind();

enum class ApplyJournalState { Staged, Finalized, DocumentSaved, CleanupRequired };
std::string_view to_string(ApplyJournalState state);

struct JournalDecisionResult {
  std::string decision_id;
  std::string target_change_id;
  DecisionOptionId selected_option_id = DecisionOptionId::No;
  std::string status;
  std::optional<std::string> memory_path;
  std::optional<std::string> wiki_path;

  static JournalDecisionResult from_outcome(const ZeroWriteOutcome& outcome);
  friend bool operator==(const JournalDecisionResult&, const JournalDecisionResult&) = default;
};

// One planned destination as the journal records it.
struct PlannedDestination {
  std::string path;
  std::string checksum;
  std::optional<std::string> expected_checksum;  // wiki updates only
};

struct ApplyJournal {
  std::string apply_id;
  std::string doc_id;
  std::string proposal_id;
  std::string decision_document_path;
  std::string decision_document_checksum_before;
  std::string target_kind = "memory";
  ApplyJournalState state = ApplyJournalState::Staged;
  std::vector<std::string> planned_memory_paths;
  std::vector<std::string> planned_wiki_paths;
  std::vector<std::string> created_paths;
  std::vector<std::string> updated_paths;
  std::optional<std::string> inflight_publish_path;
  std::vector<std::string> finalized_memory_paths;
  std::vector<std::string> finalized_wiki_paths;
  std::map<std::string, std::string> memory_checksums;
  std::map<std::string, std::string> wiki_checksums;
  std::map<std::string, std::string> wiki_update_expected_checksums;
  std::vector<JournalDecisionResult> decision_results;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> error;

  static ApplyJournal make(std::string doc_id, std::string proposal_id, std::string decision_document_path,
                           std::string checksum_before, const std::vector<PlannedDestination>& planned_memory,
                           const std::vector<ZeroWriteOutcome>& outcomes, const std::string& timestamp);
  static ApplyJournal make_wiki(std::string doc_id, std::string proposal_id, std::string decision_document_path,
                                std::string checksum_before, const std::vector<PlannedDestination>& planned_wiki,
                                const std::vector<ZeroWriteOutcome>& outcomes, const std::string& timestamp);

  // memory_checksums first, then wiki_checksums.
  std::optional<std::string> checksum_for_path(std::string_view path) const;
  bool is_wiki_update_path(std::string_view path) const;
  bool is_planned(std::string_view path) const;

  friend bool operator==(const ApplyJournal&, const ApplyJournal&) = default;
};

// Pretty JSON, two spaces, keys in field order, maps by key, no final newline.
std::expected<std::string, std::string> journal_to_text(const ApplyJournal& journal);
// The strict reader: duplicate keys, wrong types and missing required keys fail.
std::expected<ApplyJournal, std::string> journal_from_text(std::string_view text);

// root/.tavo/knowledge/apply-journal/{doc_id}.json
fs::path journal_path(const fs::path& root, std::string_view doc_id);
// ".tavo/knowledge/apply-journal/{doc_id}.json"
std::string journal_relative_path(std::string_view doc_id);

// None when there is no file; IO_ERROR, or VALIDATION_FAILED "Malformed apply journal: ...".
std::expected<std::optional<ApplyJournal>, ApplyServiceError> read_journal(const ApplyEnv& env, const fs::path& root,
                                                                          std::string_view doc_id);

enum class JournalPathState { Missing, Matches, Differs };

// Classifies a journalled vault path against its planned checksum (safe-path check first).
std::expected<JournalPathState, ApplyServiceError> journal_path_state(const ApplyEnv& env, const fs::path& root,
                                                                      std::string_view path,
                                                                      std::string_view expected_checksum);

}  // namespace tavo::knowledge::apply
