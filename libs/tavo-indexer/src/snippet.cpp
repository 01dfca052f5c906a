/*
 * Cuts a short excerpt from a text, around either the first match of a query or a byte range. Both
 * ways trim the text, turn byte offsets into character counts and let one helper cut the window
 * and add the ellipses.
 */
#include "tavo_indexer/snippet.hpp"

#include <algorithm>

#include "tavo_indexer/normalize.hpp"
#include "text.hpp"

namespace tavo_indexer::snippet {

namespace {

constexpr std::size_t kContext = 80;
constexpr std::size_t kHead = 160;
constexpr std::string_view kEllipsis = "\u2026";

// Characters [c - 80, ce + 80) of t, with an ellipsis on each side that was cut.
std::string window(std::string_view t, std::size_t n, std::size_t c, std::size_t ce) {
  const std::size_t first = c > kContext ? c - kContext : 0;
  // The lower bound keeps last from falling below first when c lies far beyond n.
  const std::size_t last = std::max(first, std::min(n, ce + kContext));
  std::string out;
  if (c > kContext) out.append(kEllipsis);
  out.append(text::char_slice(t, first, last));
  if (ce + kContext < n) out.append(kEllipsis);
  return out;
}

}  // namespace

std::string build_snippet(std::string_view input, std::string_view query) {
  const std::string_view t = text::trim(input);
  if (t.empty()) return {};
  const std::string q = normalize::normalize_text(query);
  const std::string l = text::to_lower(t);
  const std::size_t n = text::char_count(t);
  // An empty query is found at 0, which gives the first 80 characters.
  const std::size_t found = l.find(q);
  if (found == std::string::npos) {
    std::string out(text::char_slice(t, 0, kHead));
    if (n > kHead) out.append(kEllipsis);
    return out;
  }
  const std::size_t m = text::char_count(std::string_view(l).substr(0, found));
  const std::size_t e = text::char_count(q);
  return window(t, n, m, m + e);
}

std::string build_snippet_for_range(std::string_view input, std::size_t start, std::size_t end) {
  const std::string_view t = text::trim(input);
  if (t.empty()) return {};
  auto floor_boundary = [&](std::size_t i) {
    while (i > 0 && i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) --i;
    return i;
  };
  // Offsets refer to the trimmed text. Raising end to at least s turns a reversed range into an
  // empty one: for "abc" with 50 and 10, both s and e become 3.
  const std::size_t s = floor_boundary(std::min(start, t.size()));
  const std::size_t e = floor_boundary(std::min(t.size(), std::max(end, s)));
  const std::size_t c = text::char_count(t.substr(0, s));
  const std::size_t ce = text::char_count(t.substr(0, e));
  return window(t, text::char_count(t), c, ce);
}

}  // namespace tavo_indexer::snippet
