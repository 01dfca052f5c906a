// What a leftover journal decides at the next apply, and the rollback the flows use when a
// journal write fails after a file was published.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/apply/env.hpp"
#include "knowledge/apply/errors.hpp"
#include "knowledge/apply/file_ops.hpp"
#include "knowledge/apply/journal.hpp"
#include "knowledge/apply/records.hpp"

namespace tavo::knowledge::apply {

// {"cleanup_required", "created_paths", "journal_path", "updated_paths"}
nlohmann::ordered_json recovery_error_details(const ApplyJournal& journal);

// State "cleanup_required" with `message` as its error, written atomically.
std::expected<ApplyJournal, ApplyServiceError> persist_cleanup_required(const ApplyEnv& env, ApplyJournal journal,
                                                                        const fs::path& journal_file,
                                                                        std::string_view message);

// The error to return once the journal says cleanup_required (or why it could not).
ApplyServiceError persist_cleanup_required_error(const ApplyEnv& env, const ApplyJournal& journal,
                                                 std::string_view message, const fs::path& journal_file,
                                                 KnowledgeErrorCode code);

// Deletes the files this apply created (only where they still hold the planned bytes), then
// the staging directory and the journal. A published wiki update cannot be undone and refuses.
Status rollback_staged_journal(const ApplyEnv& env, const ApplyJournal& journal, const fs::path& root,
                               const fs::path& journal_file);

// `error` itself when the rollback completes, else "APPLY_FAILED".
ApplyServiceError rollback_after_publish_journal_update_failure(const ApplyEnv& env, const ApplyJournal& journal,
                                                                ApplyServiceError error, const fs::path& root,
                                                                const fs::path& journal_file);

// UNSAFE_PATH when a folder on the way to any file the journal names leads out of the vault:
// such a journal is neither completed nor rolled back.
Status ensure_journal_inside_vault(const fs::path& root, const ApplyJournal& journal);

// None: the apply goes on; a result: the apply is finished.
std::expected<std::optional<ApplyDecisionDocumentResult>, ApplyServiceError> handle_existing_journal(
    const ApplyEnv& env, ApplyJournal journal, const fs::path& root, const fs::path& document_file,
    std::string_view request_path, const ApplyDecisionDocumentRequest& request, std::string_view current_checksum,
    const fs::path& journal_file, ParsedDecisionDocument& document);

}  // namespace tavo::knowledge::apply
