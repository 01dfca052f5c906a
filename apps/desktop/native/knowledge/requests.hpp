// Request records of the knowledge commands and their strict JSON readers: a key the record
// does not list, a missing required key, a wrong type or an unknown enumeration text refuses
// the whole request with the JSON reader's description of the first problem.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "knowledge/decision_document.hpp"
#include "knowledge/models.hpp"

namespace tavo::knowledge {

enum class ProposalRequestSource { AiTool, UiCommand };
enum class ProposalDefaultSelection { Yes, None };
enum class KnowledgeContextInclude { Memory, Wiki };

// "ai_tool", "ui_command"; "yes", "none"; "memory", "wiki".
std::string_view to_string(ProposalRequestSource source);
std::string_view to_string(ProposalDefaultSelection selection);
std::string_view to_string(KnowledgeContextInclude include);

struct ReadMemoryRequest {
  std::string id;
};

// ReadWikiPageRequest and ReadDecisionDocumentRequest.
struct ReadPathRequest {
  std::string path;
};
using ReadWikiPageRequest = ReadPathRequest;
using ReadDecisionDocumentRequest = ReadPathRequest;

struct SearchMemoryRequest {
  std::string query;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> tags;
  std::vector<std::string> kinds;
};

struct SearchWikiRequest {
  std::string query;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> tags;
  std::vector<WikiPageType> page_types;
};

struct MemoryContextRequest {
  std::string query;
  std::optional<std::string> active_path;
  std::optional<std::uint64_t> limit;
};

struct KnowledgeContextRequest {
  std::string query;
  std::optional<std::string> active_path;
  std::optional<std::uint64_t> limit;
  std::vector<KnowledgeContextInclude> include;
};

struct ProposedDecisionInput {
  std::optional<std::string> question;
  std::optional<DecisionOptionId> selected_option_id;
  std::optional<std::string> other_text;
};

struct ProposedMemoryInput {
  std::optional<std::string> suggested_id;
  std::optional<std::string> kind;
  std::string title;
  std::string body;
  std::vector<std::string> tags;
  std::vector<SourceRefInput> source_refs;
  std::optional<ProposedDecisionInput> decision;
};

struct ProposedWikiPageInput {
  std::string path;
  std::optional<std::string> expected_checksum;
  std::string title;
  WikiPageType page_type = WikiPageType::Concept;
  std::string body;
  std::vector<std::string> tags;
  std::vector<SourceRefInput> source_refs;
  std::optional<ProposedDecisionInput> decision;
};

// CreateDecisionDocumentRequest and MemoryProposeRequest hold the same keys.
struct CreateDecisionDocumentRequest {
  std::optional<std::string> title;
  std::optional<std::string> context;
  std::vector<SourceRefInput> source_refs;
  std::vector<ProposedMemoryInput> proposed_memories;
  std::optional<ProposalRequestSource> request_source;  // read, never used
  ProposalDefaultSelection default_selection = ProposalDefaultSelection::Yes;
};
using MemoryProposeRequest = CreateDecisionDocumentRequest;

// WikiProposePageRequest ("proposed_pages") and WikiProposeUpdateRequest ("proposed_updates").
struct WikiProposalRequest {
  std::optional<std::string> title;
  std::optional<std::string> context;
  std::vector<SourceRefInput> source_refs;
  std::vector<ProposedWikiPageInput> items;
  std::optional<ProposalRequestSource> request_source;
  ProposalDefaultSelection default_selection = ProposalDefaultSelection::Yes;
};
using WikiProposePageRequest = WikiProposalRequest;
using WikiProposeUpdateRequest = WikiProposalRequest;

inline constexpr std::string_view kProposedPagesKey = "proposed_pages";
inline constexpr std::string_view kProposedUpdatesKey = "proposed_updates";

// Each reads the value of the "request" argument; the error is the reader's description.
using ReadError = std::string;
std::expected<ReadMemoryRequest, ReadError> read_memory_request(const nlohmann::ordered_json& v);
std::expected<ReadPathRequest, ReadError> read_wiki_page_request(const nlohmann::ordered_json& v);
std::expected<ReadPathRequest, ReadError> read_decision_document_request(const nlohmann::ordered_json& v);
std::expected<SearchMemoryRequest, ReadError> read_search_memory_request(const nlohmann::ordered_json& v);
std::expected<SearchWikiRequest, ReadError> read_search_wiki_request(const nlohmann::ordered_json& v);
std::expected<MemoryContextRequest, ReadError> read_memory_context_request(const nlohmann::ordered_json& v);
std::expected<KnowledgeContextRequest, ReadError> read_knowledge_context_request(const nlohmann::ordered_json& v);
// `record` names the record in type errors ("struct MemoryProposeRequest").
std::expected<CreateDecisionDocumentRequest, ReadError> read_create_decision_document_request(
    const nlohmann::ordered_json& v, std::string_view record = "CreateDecisionDocumentRequest");
// `list_key` is "proposed_pages" or "proposed_updates".
std::expected<WikiProposalRequest, ReadError> read_wiki_proposal_request(const nlohmann::ordered_json& v,
                                                                         std::string_view list_key);

}  // namespace tavo::knowledge
