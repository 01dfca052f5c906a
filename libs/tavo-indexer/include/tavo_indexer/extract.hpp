#pragma once
// Extraction of one Markdown note into the material of the search index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_indexer/wikilink.hpp"

namespace YAML {
class Node;
}

namespace tavo_indexer::extract {

// One flattened YAML value: key such as "tags[0]" or "author.name" (may be empty), value as text.
struct FrontmatterEntry {
  std::string key;
  std::string value;
  bool operator==(const FrontmatterEntry&) const = default;
};

enum class ChunkKind : std::uint8_t { Prose, Code, Heading };

// "Prose", "Code" or "Heading": the stored form of a chunk kind.
std::string_view chunk_kind_name(ChunkKind kind);

struct ExtractedChunk {
  std::string text;      // normalize_text(raw_text), never empty
  std::string raw_text;  // the piece as cut from the block text, trimmed
  std::uint64_t global_start = 0;
  std::uint64_t global_end = 0;  // global_start + characters of raw_text
  ChunkKind kind = ChunkKind::Prose;
  bool operator==(const ExtractedChunk&) const = default;
};

struct Section {
  std::vector<std::string> heading_path;  // enclosing headings, outermost first; empty for root
  std::vector<ExtractedChunk> chunks;
  std::uint8_t level = 0;  // 1 to 6; 0 for the root section
  bool operator==(const Section&) const = default;
};

struct ExtractedDocument {
  std::optional<std::string> title;
  std::vector<FrontmatterEntry> frontmatter;
  std::vector<Section> sections;  // never empty; the root section first
  std::vector<wikilink::ExtractedWikilink> wikilinks;
  bool operator==(const ExtractedDocument&) const = default;
};

// Front matter between a first line "---" and the next line "---" is read as YAML and flattened;
// the rest is parsed as CommonMark with tables, footnotes, strikethrough and task lists, and cut
// into sections and chunks. The title is the front matter's "title", else the first non-empty
// heading. Stateless, thread-safe, never fails.
ExtractedDocument extract_document(std::string_view text);

// Appends the entries of one YAML value to `out`: mapping members as "prefix.key" (the key's text
// when it is a string, else empty), sequence elements as "prefix[i]", scalars as text (null empty,
// booleans "true"/"false", numbers in decimal, tagged values as YAML text). At depth 32 or more
// the value is written as one YAML text. Empty mappings and sequences add nothing.
void flatten_yaml(const std::string& prefix, const YAML::Node& value,
                  std::vector<FrontmatterEntry>& out, std::uint32_t depth);

}  // namespace tavo_indexer::extract
