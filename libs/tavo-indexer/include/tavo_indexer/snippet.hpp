#pragma once
// Display snippets around a match, counted in characters (Unicode scalar values).

#include <cstddef>
#include <string>
#include <string_view>

namespace tavo_indexer::snippet {

// Up to 80 characters either side of the first occurrence of normalize_text(query) in the
// lower-cased trimmed text, with "…" where the text is cut; without a match the first 160
// characters. An empty text gives an empty snippet.
std::string build_snippet(std::string_view text, std::string_view query);

// The same window around the byte range [start, end) of the trimmed text (offsets clamped and
// moved down to character boundaries).
std::string build_snippet_for_range(std::string_view text, std::size_t start, std::size_t end);

}  // namespace tavo_indexer::snippet
