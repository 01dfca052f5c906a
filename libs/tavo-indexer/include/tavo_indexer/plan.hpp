#pragma once
// Planning of a simple (free-text) query.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo_indexer::plan {

enum class SimpleQueryMode : std::uint8_t {
  Empty = 0,                // nothing to run
  MetadataOnly = 1,         // titles and front matter only
  MetadataAndFullText = 2,  // titles and front matter plus the full-text index
};

struct SimpleQueryPlan {
  std::string raw;         // the query trimmed of Unicode white space
  std::string normalized;  // normalize_text(raw)
  SimpleQueryMode mode = SimpleQueryMode::Empty;
  bool operator==(const SimpleQueryPlan&) const = default;
};

// Empty for a blank query; MetadataOnly for one character, or fewer than 4 non-space characters
// without any CJK or Hangul character; otherwise MetadataAndFullText.
SimpleQueryPlan plan_simple_query(std::string_view query);

// The FTS5 MATCH text: every token of `normalized` (runs of letters, numbers and CJK/Hangul
// characters) followed by "*", joined by spaces. None unless the mode is MetadataAndFullText and
// a token exists. The result never holds an FTS5 operator or quote.
std::optional<std::string> build_fts_query(const SimpleQueryPlan& plan);

}  // namespace tavo_indexer::plan
