// Plain-text search over the curated knowledge: the memory items in "Knowledge/memory" and
// the wiki pages below "Knowledge/wiki", read, parsed, filtered and scored afresh on every
// call. A file that cannot be named, read or parsed is skipped with a warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "knowledge/knowledge_error.hpp"
#include "knowledge/models.hpp"
#include "knowledge/requests.hpp"

namespace tavo::knowledge::search {

template <class T>
using SearchResult = std::expected<T, KnowledgeError>;

inline constexpr std::size_t kMaxQueryChars = 500;
inline constexpr std::uint64_t kDefaultLimit = 10;
inline constexpr std::uint64_t kMaxLimit = 50;

inline constexpr std::uint32_t kTitleWeight = 100;
inline constexpr std::uint32_t kTagWeight = 75;
inline constexpr std::uint32_t kTypeWeight = 50;
inline constexpr std::uint32_t kBodyWeight = 25;

struct SearchCriteria {
  std::string query;  // normalised
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> kinds;  // memory: normalised kinds; wiki: page type names
  std::size_t limit = kDefaultLimit;
};

struct MemorySearchHit {
  std::string id;
  std::string path;
  std::string title;
  std::optional<std::string> kind;
  std::string snippet;
  std::vector<std::string> tags;
  std::vector<SourceRef> source_refs;
  std::uint32_t score = 0;
};

struct WikiSearchHit {
  std::string path;
  std::string id;
  std::string title;
  WikiPageType page_type = WikiPageType::Concept;
  std::string snippet;
  std::vector<std::string> tags;
  std::vector<SourceRef> source_refs;
  std::uint32_t score = 0;
};

struct MemorySearchResult {
  std::vector<MemorySearchHit> hits;
  std::vector<std::string> warnings;
  std::vector<std::string> skipped_paths;
};

struct WikiSearchResult {
  std::vector<WikiSearchHit> hits;
  std::vector<std::string> warnings;
  std::vector<std::string> skipped_paths;
};

struct MemoryContextResult {
  std::string query;
  std::vector<MemorySearchHit> memories;
  std::vector<std::string> warnings;
  std::vector<std::string> skipped_paths;
};

struct KnowledgeContextResult {
  std::string query;
  std::optional<std::string> active_path;
  std::vector<MemorySearchHit> memory_hits;
  std::vector<WikiSearchHit> wiki_hits;
  std::vector<std::string> warnings;
  std::vector<std::string> skipped_paths;
};

void to_json(nlohmann::ordered_json& j, const MemorySearchHit& h);
void to_json(nlohmann::ordered_json& j, const WikiSearchHit& h);
void to_json(nlohmann::ordered_json& j, const MemorySearchResult& r);
void to_json(nlohmann::ordered_json& j, const WikiSearchResult& r);
void to_json(nlohmann::ordered_json& j, const MemoryContextResult& r);
void to_json(nlohmann::ordered_json& j, const KnowledgeContextResult& r);

// The trimmed query: "query must not be empty", "query must be at most 500 characters".
SearchResult<std::string> validate_query(std::string_view query);
// NFC, then each character's full lower-case mapping.
std::string normalize_search_text(std::string_view text);
SearchResult<SearchCriteria> normalize_search_request(const SearchMemoryRequest& request);
SearchResult<SearchCriteria> normalize_wiki_search_request(const SearchWikiRequest& request);
// Empty means both; otherwise duplicates dropped, first occurrence kept.
std::vector<KnowledgeContextInclude> normalize_context_include(const std::vector<KnowledgeContextInclude>& include);

bool matches_filters(const MemoryItem& item, const SearchCriteria& criteria);
bool matches_wiki_filters(const WikiPage& page, const SearchCriteria& criteria);
// The highest weight whose field contains the normalised query; 0 when none does.
std::uint32_t score_memory(const MemoryItem& item, std::string_view normalized_query);
std::uint32_t score_wiki(const WikiPage& page, std::string_view normalized_query);
// At most 240 characters of the body around the first match, "..." marking cuts.
std::string make_snippet(std::string_view body, std::string_view normalized_query);

SearchResult<MemorySearchResult> search_memory_for_root(const std::filesystem::path& root,
                                                        const SearchMemoryRequest& request);
SearchResult<WikiSearchResult> search_wiki_for_root(const std::filesystem::path& root,
                                                    const SearchWikiRequest& request);
SearchResult<MemoryContextResult> memory_context_for_root(const std::filesystem::path& root,
                                                          const MemoryContextRequest& request);
SearchResult<KnowledgeContextResult> knowledge_context_for_root(const std::filesystem::path& root,
                                                                const KnowledgeContextRequest& request);

}  // namespace tavo::knowledge::search
