#pragma once
// Wikilinks: extraction from a note body, and the pure resolution rules over a document list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavo_indexer::wikilink {

// One "[[target]]" or "[[target|alias]]" found in a body.
struct ExtractedWikilink {
  std::string raw_target;            // trimmed, never empty
  std::optional<std::string> alias;  // trimmed, never empty when present
  std::uint64_t ordinal = 0;         // position in the document's list, from 0
  bool operator==(const ExtractedWikilink&) const = default;
};

// The links of a body, in order. Fenced code blocks and inline code spans are masked first, so
// links inside code are not found; a link never spans a line break. Never fails.
std::vector<ExtractedWikilink> extract_wikilinks(std::string_view body);

// One indexed document as the resolver sees it.
struct DocIdentity {
  std::string doc_id;           // vault-relative path with "/"
  std::string normalized_path;  // normalize_link_target(doc_id)
  std::string basename;         // basename_from_normalized(normalized_path)
  std::int64_t note_uid = 0;
  bool operator==(const DocIdentity&) const = default;
};

// Lookup tables for one resolution pass.
class DocIndex {
 public:
  // Fills both maps walking `identities` in order: in by_path a later identity replaces an earlier
  // one with the same normalised path; each by_basename list keeps the input order.
  explicit DocIndex(std::span<const DocIdentity> identities);

  std::unordered_map<std::string, DocIdentity> by_path;
  std::unordered_map<std::string, std::vector<DocIdentity>> by_basename;
};

// The outcome of resolving one target. uid, doc id and distance are present exactly for the kinds
// "exact" and "basename"; the other kinds are "ambiguous" and "unresolved".
struct LinkResolution {
  std::optional<std::int64_t> resolved_target_uid;
  std::optional<std::string> resolved_doc_id;
  std::string resolution_kind;
  std::optional<std::uint64_t> folder_distance;
  bool operator==(const LinkResolution&) const = default;
};

// Trimmed, "\" replaced by "/", lower-cased (full Unicode mapping), one Markdown extension removed.
std::string normalize_link_target(std::string_view text);

// `text` without `suffix` when it ends with it (ASCII letters compared without regard to case).
std::optional<std::string> strip_ascii_suffix(std::string_view text, std::string_view suffix);

// `text` without ".markdown", or else without ".md"; at most one of them is removed.
std::string strip_markdown_extension(std::string_view text);

// The part after the last "/" (all of it without "/", empty when it ends with "/").
std::string basename_from_normalized(std::string_view normalized);

// The text before the last "/" of a doc id, or "Root" when it has none.
std::string folder_label(std::string_view doc_id);

// |A| + |B| - 2c over the non-empty folder segments of both doc ids (their last segment, the file
// name, excluded), c the number of leading segments they share. Case-sensitive, not normalised.
std::uint64_t folder_distance_between(std::string_view a, std::string_view b);

DocIdentity to_doc_identity(std::int64_t note_uid, std::string_view doc_id);

// Resolves `raw_target` from the document `source_doc_id`: an exact path match (only for targets
// with "/"), else a unique basename match, the nearest by folder distance among several, or
// "ambiguous" on a tie; "unresolved" when nothing matches or the target is empty.
LinkResolution resolve_wikilink(std::string_view source_doc_id, std::string_view raw_target,
                                const DocIndex& index);

}  // namespace tavo_indexer::wikilink
