// Reads of one knowledge file by its identity: the parsed record together with the file's
// exact text and, for wiki pages and decision documents, its checksum.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "knowledge/knowledge_error.hpp"
#include "knowledge/models.hpp"
#include "knowledge/requests.hpp"

namespace tavo::knowledge::read {

template <class T>
using ReadResult = std::expected<T, KnowledgeError>;

struct ReadMemoryResult {
  MemoryItem memory;
  std::string path;
  std::string markdown;
};

struct ReadWikiPageResult {
  WikiPage page;
  std::string path;
  std::string markdown;
  std::string checksum;
};

struct ReadDecisionDocumentResult {
  std::string doc_id;
  std::string proposal_id;
  std::string path;
  std::string markdown;
  std::string checksum;
  std::string status;
};

void to_json(nlohmann::ordered_json& j, const ReadMemoryResult& r);
void to_json(nlohmann::ordered_json& j, const ReadWikiPageResult& r);
void to_json(nlohmann::ordered_json& j, const ReadDecisionDocumentResult& r);

// The normalised path, or "VALIDATION_FAILED" with "path: {the check's message}".
ReadResult<std::string> validate_wiki_read_path(std::string_view path);
// A safe path under "Knowledge/decisions/" ending ".md".
ReadResult<std::string> validate_decision_document_path(std::string_view path);

ReadResult<ReadMemoryResult> read_memory_for_root(const std::filesystem::path& root, const ReadMemoryRequest& request);
ReadResult<ReadWikiPageResult> read_wiki_page_for_root(const std::filesystem::path& root,
                                                       const ReadWikiPageRequest& request);
ReadResult<ReadDecisionDocumentResult> read_decision_document_for_root(const std::filesystem::path& root,
                                                                       const ReadDecisionDocumentRequest& request);

}  // namespace tavo::knowledge::read
