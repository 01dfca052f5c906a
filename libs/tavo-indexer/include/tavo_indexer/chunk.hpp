#pragma once
// Splitting of one block text into overlapping pieces of at most 1000 characters.

#include <string>
#include <string_view>
#include <vector>

namespace tavo_indexer::chunk {

// A text of at most 1000 characters (Unicode scalar values) is one piece, trimmed. Longer texts are
// cut into windows of at most 1000 characters that end just after a boundary character (line feed,
// ".", "!", "?", U+3002, U+FF01, U+FF1F) where one exists, and consecutive windows overlap by 100
// characters. Pieces are trimmed of white space; empty pieces are left out. Always terminates.
std::vector<std::string> split_chunk_text(std::string_view text);

}  // namespace tavo_indexer::chunk
