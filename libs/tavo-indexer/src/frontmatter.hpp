#pragma once
// Front matter: splitting it from the body and reading its YAML into flattened entries (internal).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_indexer/extract.hpp"

namespace tavo_indexer::frontmatter {

struct Split {
  std::optional<std::string> yaml;  // present when a closed "---" block opens the text
  std::string storage;              // the rebuilt body when a block was found
  std::string_view body;            // the text after the block, or the whole input
};

// When the first line is exactly "---" and a later line is exactly "---", the lines between are
// the YAML text and the lines after the closing one, joined with line feeds, the body. Line
// endings are "\n" or "\r\n".
Split split(std::string_view text);

// Upper bounds on a front matter whose aliases would expand into more than a note's worth of
// entries: the number of nodes visited with aliases expanded, and the bytes of their scalars.
inline constexpr std::size_t kMaxExpandedNodes = 100'000;
inline constexpr std::size_t kMaxExpandedBytes = 16u << 20;

// The flattened entries of a YAML text; empty when it does not parse or exceeds the bounds.
std::vector<extract::FrontmatterEntry> read_entries(const std::string& yaml);

}  // namespace tavo_indexer::frontmatter
