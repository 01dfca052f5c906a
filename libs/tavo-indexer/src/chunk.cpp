#include "tavo_indexer/chunk.hpp"

#include <algorithm>
#include <optional>

#include "text.hpp"

namespace tavo_indexer::chunk {

namespace {

constexpr std::size_t kWindow = 1000;
constexpr std::size_t kOverlap = 100;

bool is_boundary(char32_t c) {
  return c == U'\n' || c == U'.' || c == U'!' || c == U'?' || c == 0x3002 || c == 0xFF01 ||
         c == 0xFF1F;
}

// Highest i in [lo, hi] whose character is a boundary.
std::optional<std::size_t> last_boundary(const std::u32string& chars, std::size_t lo, std::size_t hi) {
  for (std::size_t i = hi + 1; i-- > lo;) {
    if (is_boundary(chars[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> split_chunk_text(std::string_view input) {
  // At most 1000 bytes are at most 1000 characters: one piece, without decoding.
  if (input.size() <= kWindow) return {std::string(text::trim(input))};
  const std::u32string chars = text::decode(input);
  const std::size_t n = chars.size();
  std::vector<std::string> pieces;
  if (n <= kWindow) {
    pieces.push_back(text::encode(text::trim(std::u32string_view(chars))));
    return pieces;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = std::min(n, start + kWindow);
    if (start + kWindow < n) {
      if (auto i = last_boundary(chars, start + 849, start + 998)) {
        end = *i + 1;
      } else if (auto j = last_boundary(chars, start, start + 848)) {
        end = *j + 1;
      }
    }
    const auto piece = text::trim(std::u32string_view(chars).substr(start, end - start));
    if (!piece.empty()) pieces.push_back(text::encode(piece));
    if (end == n) break;
    // The overlap would not move the window forward when the cut lies within the first 100
    // characters; the next window then starts at the cut.
    start = end > start + kOverlap ? end - kOverlap : end;
  }
  return pieces;
}

}  // namespace tavo_indexer::chunk
