/*
 * Brings text into a common form for comparison: trimmed, with each run of Unicode white space
 * turned into one space, and lower-cased.
 */
#include "tavo_indexer/normalize.hpp"

#include "text.hpp"

namespace tavo_indexer::normalize {

std::string normalize_text(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  std::string collapsed;
  collapsed.reserve(trimmed.size());
  bool in_space = false;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t c = text::decode_at(trimmed, pos);
    if (text::is_white_space(c)) {
      if (!in_space) collapsed.push_back(' ');
      in_space = true;
      continue;
    }
    in_space = false;
    text::append_utf8(collapsed, c);
  }
  // Lower-casing takes the whole string at once because some mappings depend on neighbouring
  // letters, such as the final sigma.
  return text::to_lower(collapsed);
}

}  // namespace tavo_indexer::normalize
