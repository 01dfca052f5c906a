// Records of the knowledge files: memory items, wiki pages and their source references.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavo::knowledge {

enum class MemoryStatus { Active, Archived, Superseded };
enum class WikiPageStatus { Active, Archived, Superseded };
enum class WikiPageType { Source, Concept, Entity, Synthesis };

// Lowercase texts: "active", "archived", "superseded"; "source", "concept", "entity", "synthesis".
std::string_view to_string(MemoryStatus status);
std::string_view to_string(WikiPageStatus status);
std::string_view to_string(WikiPageType type);
std::optional<MemoryStatus> memory_status_from_string(std::string_view text);
std::optional<WikiPageStatus> wiki_page_status_from_string(std::string_view text);
std::optional<WikiPageType> wiki_page_type_from_string(std::string_view text);

struct SourceRange {
  std::uint32_t start_line = 0;  // from 1
  std::uint32_t end_line = 0;    // inclusive
  friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

struct SourceRef {
  std::string path;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> section_path;
  std::optional<SourceRange> range;
  std::optional<std::string> checksum;
  std::string captured_at;
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

// The request form: only `path` is required; `captured_at` is read and then ignored.
struct SourceRefInput {
  std::string path;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> section_path;
  std::optional<SourceRange> range;
  std::optional<std::string> checksum;
  std::optional<std::string> captured_at;
  friend bool operator==(const SourceRefInput&, const SourceRefInput&) = default;
};

struct MemoryItem {
  std::string id;
  std::optional<std::string> kind;
  std::string title;
  MemoryStatus status = MemoryStatus::Active;
  std::vector<std::string> tags;
  std::vector<SourceRef> source_refs;
  std::string created_at;
  std::string updated_at;
  std::string proposal_id;
  std::string decision_document;
  std::string body;
  friend bool operator==(const MemoryItem&, const MemoryItem&) = default;
};

struct WikiPage {
  std::string id;
  WikiPageType page_type = WikiPageType::Concept;
  std::string title;
  WikiPageStatus status = WikiPageStatus::Active;
  std::vector<std::string> tags;
  std::vector<SourceRef> source_refs;
  std::string created_at;
  std::string updated_at;
  std::string proposal_id;
  std::string decision_document;
  std::string body;
  friend bool operator==(const WikiPage&, const WikiPage&) = default;
};

// JSON: enumerations as their texts; SourceRef with "path", then "title",
// "section_path", "range", "checksum" when present, then "captured_at".
void to_json(nlohmann::ordered_json& j, MemoryStatus status);
void to_json(nlohmann::ordered_json& j, WikiPageStatus status);
void to_json(nlohmann::ordered_json& j, WikiPageType type);
void to_json(nlohmann::ordered_json& j, const SourceRange& range);
void to_json(nlohmann::ordered_json& j, const SourceRef& ref);

// Reads the request form; keys not listed are ignored, null means absent.
std::expected<SourceRefInput, std::string> read_source_ref_input(const nlohmann::json& j);
std::expected<SourceRefInput, std::string> read_source_ref_input(const nlohmann::ordered_json& j);

}  // namespace tavo::knowledge
