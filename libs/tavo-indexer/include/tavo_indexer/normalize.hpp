#pragma once
// Text normalisation shared by chunks, queries and snippets.

#include <string>
#include <string_view>

namespace tavo_indexer::normalize {

// The comparison form of a text: Unicode white space trimmed from both ends, every inner run of
// white space (the Unicode White_Space property) replaced by one " ", then lower-cased with the
// full Unicode case mapping. Invalid UTF-8 is read with U+FFFD in place of each bad sequence.
std::string normalize_text(std::string_view text);

}  // namespace tavo_indexer::normalize
