// Decision documents: a YAML frontmatter and fenced blocks of YAML under
// "Knowledge/decisions/". Proposal blocks say what would be written; decision blocks
// carry the question the user answers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "knowledge/knowledge_error.hpp"
#include "knowledge/models.hpp"
#include "knowledge/yaml.hpp"

namespace tavo::knowledge {

// How requests name a decision option.
enum class DecisionOptionId { Yes, No, Other };
std::string_view to_string(DecisionOptionId id);
std::optional<DecisionOptionId> decision_option_id_from_string(std::string_view text);
void to_json(nlohmann::ordered_json& j, DecisionOptionId id);
void from_json(const nlohmann::ordered_json& j, DecisionOptionId& id);
void from_json(const nlohmann::json& j, DecisionOptionId& id);

}  // namespace tavo::knowledge

namespace tavo::knowledge::decision_document {

inline constexpr std::size_t kMaxDocumentBytes = 2'097'152;
inline constexpr std::size_t kMaxFrontmatterBytes = 65'536;
inline constexpr std::size_t kMaxBlockPayloadBytes = 131'072;
inline constexpr std::size_t kMaxBlocks = 200;
inline constexpr std::size_t kMaxProposalBlocks = 100;
inline constexpr std::size_t kMaxDecisionBlocks = 100;

inline constexpr std::string_view kMemoryProposalWord = "tavo-memory-proposal";
inline constexpr std::string_view kWikiProposalWord = "tavo-wiki-proposal";
inline constexpr std::string_view kDecisionWord = "tavo-decision";

// Parser, integrity check and re-render all fail with this; code "VALIDATION_FAILED".
struct DecisionDocumentError {
  KnowledgeErrorCode code = KnowledgeErrorCode::ValidationFailed;
  std::string message;
  friend bool operator==(const DecisionDocumentError&, const DecisionDocumentError&) = default;
};
DecisionDocumentError validation_failed(std::string message);
KnowledgeError to_knowledge_error(const DecisionDocumentError& error);

// Half-open byte range into the document text.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The four ranges tile the block: opening fence line, payload lines, closing fence line.
struct BlockSpans {
  ByteRange block;
  ByteRange opening_fence;
  ByteRange payload;
  ByteRange closing_fence;
  friend bool operator==(const BlockSpans&, const BlockSpans&) = default;
};

struct DecisionOptionBlock {
  std::string id;
  std::string label;
  std::optional<bool> requires_input;
  friend bool operator==(const DecisionOptionBlock&, const DecisionOptionBlock&) = default;
};

struct DecisionBlock {
  std::string id;
  std::string proposal_id;
  std::string target_change_id;
  std::string question;
  std::string selection_mode;
  bool required = true;
  std::string status;
  std::optional<std::string> selected_option_id;
  std::vector<DecisionOptionBlock> options;
  std::optional<std::string> other_text;
  std::optional<std::string> resolved_at;
  friend bool operator==(const DecisionBlock&, const DecisionBlock&) = default;
};

struct MemoryProposalMemory {
  std::string id;
  std::optional<std::string> kind;
  std::string title;
  std::vector<std::string> tags;
  std::string body;
  std::vector<SourceRef> source_refs;
  friend bool operator==(const MemoryProposalMemory&, const MemoryProposalMemory&) = default;
};

struct MemoryProposalBlock {
  std::string id;  // the change id decisions point to
  std::string operation;
  MemoryProposalMemory memory;
  friend bool operator==(const MemoryProposalBlock&, const MemoryProposalBlock&) = default;
};

struct WikiProposalPage {
  std::string path;
  std::optional<std::string> expected_checksum;
  std::string page_type;
  std::string title;
  std::vector<std::string> tags;
  std::string body;
  std::vector<SourceRef> source_refs;
  friend bool operator==(const WikiProposalPage&, const WikiProposalPage&) = default;
};

struct WikiProposalBlock {
  std::string id;
  std::string operation;
  WikiProposalPage page;
  friend bool operator==(const WikiProposalBlock&, const WikiProposalBlock&) = default;
};

struct ParsedTavoBlock {
  std::variant<DecisionBlock, MemoryProposalBlock, WikiProposalBlock> payload;
  std::optional<BlockSpans> spans;

  DecisionBlock* decision() { return std::get_if<DecisionBlock>(&payload); }
  const DecisionBlock* decision() const { return std::get_if<DecisionBlock>(&payload); }
  MemoryProposalBlock* memory_proposal() { return std::get_if<MemoryProposalBlock>(&payload); }
  const MemoryProposalBlock* memory_proposal() const { return std::get_if<MemoryProposalBlock>(&payload); }
  WikiProposalBlock* wiki_proposal() { return std::get_if<WikiProposalBlock>(&payload); }
  const WikiProposalBlock* wiki_proposal() const { return std::get_if<WikiProposalBlock>(&payload); }
  // "tavo-decision", "tavo-memory-proposal" or "tavo-wiki-proposal".
  std::string_view info_word() const;
  friend bool operator==(const ParsedTavoBlock&, const ParsedTavoBlock&) = default;
};

// The eight frontmatter keys the system uses, all required.
struct FrontmatterKnown {
  std::string id;
  std::string proposal_id;
  std::string target_kind;
  std::string request_source;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::vector<SourceRef> source_refs;
  friend bool operator==(const FrontmatterKnown&, const FrontmatterKnown&) = default;
};

struct DecisionDocumentFrontmatter {
  FrontmatterKnown known;
  // The whole frontmatter in its own key order; the re-render writes only this.
  YamlNode mapping;
  friend bool operator==(const DecisionDocumentFrontmatter&, const DecisionDocumentFrontmatter&) = default;
};

struct ParsedDecisionDocument {
  std::string source;  // the document text, byte for byte
  DecisionDocumentFrontmatter frontmatter;
  std::vector<ParsedTavoBlock> blocks;  // document order
  ByteRange frontmatter_range;          // 0 to the end of the closing marker's LF
};

}  // namespace tavo::knowledge::decision_document
