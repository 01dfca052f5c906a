// Proposals: a request to create memory items or to create or update wiki pages is tested,
// trimmed, defaulted and given its identifiers (pure functions; the time comes in), then
// composed into the text of a new decision document.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "knowledge/decision_document.hpp"
#include "knowledge/knowledge_error.hpp"
#include "knowledge/models.hpp"
#include "knowledge/requests.hpp"
#include "knowledge/yaml.hpp"

namespace tavo::knowledge::proposal {

// Code, message and details as the commands hand them on.
using ProposalServiceError = KnowledgeError;
template <class T>
using ProposalResult = std::expected<T, ProposalServiceError>;

inline constexpr std::string_view kCreateMemory = "create_memory";
inline constexpr std::string_view kCreateWikiPage = "create_wiki_page";
inline constexpr std::string_view kUpdateWikiPage = "update_wiki_page";

enum class WikiOperation { Create, Update };
// "create_wiki_page", "update_wiki_page".
std::string_view to_string(WikiOperation operation);

struct NormalizedDecisionDraft {
  std::string question;
  std::optional<DecisionOptionId> selected_option_id;
  std::optional<std::string> other_text;
  friend bool operator==(const NormalizedDecisionDraft&, const NormalizedDecisionDraft&) = default;
};

struct NormalizedProposedMemory {
  std::string change_id;
  std::string id;
  std::string title;
  std::optional<std::string> kind;
  std::vector<std::string> tags;
  std::string body;
  std::vector<SourceRef> source_refs;
  std::string decision_id;
  NormalizedDecisionDraft decision;
};

struct NormalizedProposedWikiPage {
  std::string change_id;
  std::string path;
  std::optional<std::string> expected_checksum;
  WikiPageType page_type = WikiPageType::Concept;
  std::string title;
  std::vector<std::string> tags;
  std::string body;
  std::vector<SourceRef> source_refs;
  std::string decision_id;
  NormalizedDecisionDraft decision;
};

// What both kinds of proposal share.
struct NormalizedProposalHead {
  std::string doc_id;
  std::string proposal_id;
  std::string title;
  std::string status = "pending";
  std::string created_at;
  std::string updated_at;
  std::vector<SourceRef> source_refs;
  std::string slug;
  std::optional<std::string> context;
  ProposalRequestSource request_source = ProposalRequestSource::UiCommand;
};

struct NormalizedProposal : NormalizedProposalHead {
  std::vector<NormalizedProposedMemory> memories;
};

struct NormalizedWikiProposal : NormalizedProposalHead {
  std::vector<NormalizedProposedWikiPage> pages;
  WikiOperation operation = WikiOperation::Create;
};

// "{} is empty", "{} is too long" with the field path.
ProposalResult<std::string> trim_required(std::string_view value, std::string_view field, std::size_t limit);
// Absent or blank is absent.
ProposalResult<std::optional<std::string>> optional_limited(const std::optional<std::string>& value,
                                                            std::string_view field, std::size_t limit);
// Trimmed, blanks dropped; at most 30 tags of at most 40 characters.
ProposalResult<std::vector<std::string>> normalize_tags(const std::vector<std::string>& tags, std::string_view field);
ProposalResult<NormalizedDecisionDraft> normalize_decision(const std::optional<ProposedDecisionInput>& decision,
                                                           ProposalDefaultSelection default_selection,
                                                           std::string_view field, std::string_view default_question);

ProposalResult<NormalizedProposal> normalize_request(const CreateDecisionDocumentRequest& request,
                                                     ProposalRequestSource source,
                                                     std::chrono::system_clock::time_point now);
// `list_key` names the item list in messages ("proposed_pages", "proposed_updates").
ProposalResult<NormalizedWikiProposal> normalize_wiki_request_parts(
    const std::optional<std::string>& title, const std::optional<std::string>& context,
    const std::vector<SourceRefInput>& source_refs, const std::vector<ProposedWikiPageInput>& items,
    ProposalDefaultSelection default_selection, WikiOperation operation, ProposalRequestSource source,
    std::chrono::system_clock::time_point now, std::string_view list_key);

// A composed document, with the records it was composed from for the read-back check.
struct RenderedDecisionDocument {
  std::string doc_id;
  std::string proposal_id;
  std::string title;
  std::string markdown;
  decision_document::FrontmatterKnown frontmatter;
  std::vector<decision_document::ParsedTavoBlock> blocks;
};

// The YAML text of a record: no document marker, one final LF. A writer failure is
// "IO_ERROR" with the writer's message.
ProposalResult<std::string> canonical_yaml(const YamlNode& record);
// Trailing LFs replaced by exactly one.
std::string ensure_one_final_newline(std::string_view text);
// Request text placed in the document's Markdown: a line that could open or close a fence
// gets a backslash before its fence characters, which Markdown shows unchanged.
std::string escape_fence_lines(std::string_view text);

ProposalResult<RenderedDecisionDocument> render_decision_document(const NormalizedProposal& proposal);
ProposalResult<RenderedDecisionDocument> render_wiki_decision_document(const NormalizedWikiProposal& proposal);

// Keys in sorted order: "actual_checksum", "cleanup_required" and "created_paths" (only when
// the removal failed), "expected_checksum".
nlohmann::ordered_json verification_failure_details(std::string_view path, std::string_view expected,
                                                    std::string_view actual, bool removal_failed);

}  // namespace tavo::knowledge::proposal
