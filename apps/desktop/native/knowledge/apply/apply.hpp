// The knowledge apply engine: applies an answered decision document to the vault's memory
// items or wiki pages and records every outcome in the document, crash-safely.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/apply/env.hpp"
#include "knowledge/apply/errors.hpp"
#include "knowledge/apply/records.hpp"

namespace tavo::platform {
class App;
}

namespace tavo::knowledge::apply {

inline constexpr std::string_view kCommandName = "knowledge_apply_decision_document";
inline constexpr std::string_view kSearchSource = "knowledge-apply";
inline constexpr std::string_view kDecisionsPrefix = "Knowledge/decisions/";

using ApplyResult = std::expected<ApplyDecisionDocumentResult, ApplyServiceError>;

// What the command needs of the rest of the application, wired by the shell.
struct ApplyServices {
  // The open vault's root, or an error text ("No vault is currently open").
  std::function<std::expected<std::string, std::string>()> vault_root;
  // Tells the search index about a written vault path; absent while there is no index.
  std::function<std::expected<void, std::string>(const std::string& path, std::string_view source)> notify_written;
};

std::expected<void, ApplyServiceError> validate_apply_request(const ApplyDecisionDocumentRequest& request);
// The normalised path, under "Knowledge/decisions/".
std::expected<std::string, ApplyServiceError> validate_decision_document_path(std::string_view path);

// The apply under both locks; the search index is not notified here.
ApplyResult apply_decision_document_with_locks(const ApplyEnv& env, const fs::path& root,
                                               const ApplyDecisionDocumentRequest& request);
ApplyResult apply_decision_document_for_root(const ApplyEnv& env, const fs::path& root,
                                             const ApplyDecisionDocumentRequest& request);

// The whole command body: root lookup, apply, search notices; answers the envelope.
nlohmann::ordered_json run_apply_command(const ApplyEnv& env, const ApplyServices& services,
                                         const ApplyDecisionDocumentRequest& request);

// Registers `knowledge_apply_decision_document` (asynchronous) with the given services.
void register_commands(platform::App& app, ApplyServices services);
// The same, with the root and search notices taken from the managed vault::VaultState (which
// must be managed when the vault is part of the build).
void register_commands(platform::App& app);

}  // namespace tavo::knowledge::apply
