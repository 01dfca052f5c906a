/*
 * Finds [[target]] and [[target|alias]] links in Markdown text and works out which known note each
 * target means. Extraction decodes the body, blanks out code in a copy of equal length and scans
 * that copy, so brackets inside code are not seen as links. Resolution is a separate step: targets
 * and note ids pass through the same normalisation, which is what makes the keys of the index
 * comparable with a raw target. A target with a slash is tried as a full path first, then any
 * target is tried by its last segment, where the note fewest folder steps away wins.
 */
#include "tavo_indexer/wikilink.hpp"

#include <algorithm>

#include "text.hpp"

namespace tavo_indexer::wikilink {

namespace {

// Line breaks survive masking because extract_wikilinks ends an open link at one. If they became
// spaces, a code span running over two lines could join the halves of a broken link.
bool masks_to_space(char32_t c) { return c != U'\r' && c != U'\n'; }

void mask(std::u32string& out, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (masks_to_space(out[i])) out[i] = U' ';
  }
}

std::size_t run_length(const std::u32string& s, std::size_t pos, char32_t c) {
  std::size_t end = pos;
  while (end < s.size() && s[end] == c) ++end;
  return end - pos;
}

// Maximal backtick runs of the body, for finding inline-code closings without rescanning text.
struct BacktickRuns {
  std::vector<std::size_t> start, length, suffix_max;  // suffix_max[k]: longest run from k on

  explicit BacktickRuns(const std::u32string& s) {
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] != U'`') {
        ++i;
        continue;
      }
      const std::size_t len = run_length(s, i, U'`');
      start.push_back(i);
      length.push_back(len);
      i += len;
    }
    // The extra zero at the end lets closing() read suffix_max[k] even when no run starts at or
    // after `from`; k then equals start.size().
    suffix_max.assign(start.size() + 1, 0);
    for (std::size_t k = start.size(); k-- > 0;) suffix_max[k] = std::max(length[k], suffix_max[k + 1]);
  }

  // First position >= from where at least `o` backticks follow. `from` is never inside a run
  // (it is the end of the opening run), so that position is the start of a maximal run.
  std::optional<std::size_t> closing(std::size_t from, std::size_t o) const {
    std::size_t k = std::lower_bound(start.begin(), start.end(), from) - start.begin();
    // Answers at once when no later run is long enough. Without it, each failed opening would walk
    // all the runs that remain.
    if (suffix_max[k] < o) return std::nullopt;
    for (; k < start.size(); ++k) {
      if (length[k] >= o) return start[k];
    }
    return std::nullopt;
  }
};

// A copy of the body of the same length in which code spans and fenced blocks are spaces
// (line breaks kept).
std::u32string masked_copy(const std::u32string& body) {
  std::u32string out = body;
  const BacktickRuns runs(body);
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = body[i];
    const bool line_start = i == 0 || body[i - 1] == U'\n';
    // Fences are tried before inline code, since a run of three or more at a line start would
    // otherwise open a code span. Shorter runs fall through to the inline case below, which tildes
    // never enter.
    if ((c == U'`' || c == U'~') && line_start) {
      const std::size_t fence = run_length(body, i, c);
      if (fence >= 3) {
        // Find a later line that starts with at least `fence` of the same character.
        std::size_t j = i + fence;
        // Stays at the end of the text when no closing line turns up, so an unclosed fence masks
        // everything after it.
        std::size_t close_end = n;
        while (j < n) {
          const std::size_t nl = body.find(U'\n', j);
          if (nl == std::u32string::npos) break;
          const std::size_t line = nl + 1;
          // The closing line needs the same character at least `fence` times and may carry other
          // text, which is masked with it. After "~~~~", a line "~~~" does not close but "~~~~
          // trailing" does.
          if (run_length(body, line, c) >= fence) {
            const std::size_t eol = body.find(U'\n', line);
            close_end = eol == std::u32string::npos ? n : eol + 1;
            break;
          }
          j = line;
        }
        mask(out, i, close_end);
        i = close_end;
        continue;
      }
    }
    if (c == U'`') {
      const std::size_t open = run_length(body, i, U'`');
      // Without a closing run, the scan moves on by one backtick and tries a shorter opening. In
      // "``x`" the opening of two at offset 0 finds nothing, then the single one at offset 1
      // closes at offset 3. Only `open` characters of a longer closing run are used up; the rest
      // may open another span.
      if (auto close = runs.closing(i + open, open)) {
        const std::size_t end = *close + open;
        mask(out, i, end);
        i = end;
        continue;
      }
    }
    ++i;
  }
  return out;
}

std::string trimmed_text(const std::u32string& s, std::size_t from, std::size_t to) {
  return text::encode(text::trim(std::u32string_view(s).substr(from, to - from)));
}

}  // namespace

std::vector<ExtractedWikilink> extract_wikilinks(std::string_view body_text) {
  std::vector<ExtractedWikilink> links;
  if (body_text.find("[[") == std::string_view::npos) return links;
  const std::u32string body = text::decode(body_text);
  const std::u32string s = masked_copy(body);
  const std::size_t n = s.size();
  std::size_t from = 0;
  for (;;) {
    const std::size_t i = s.find(U"[[", from);
    if (i == std::u32string::npos) break;
    std::optional<std::size_t> target_end, alias_end;  // set when the link closed
    for (std::size_t p = i + 2; p + 1 < n; ++p) {
      const char32_t c = s[p];
      if (c == U'\n' || c == U'\r') break;
      if (c == U']' && s[p + 1] == U']') {
        target_end = p;
        break;
      }
      // The first bar settles the split, and later bars belong to the alias: "[[a|b|c]]" gives "a"
      // and "b|c". The search for this link ends here even if no "]]" follows on the line.
      if (c == U'|') {
        if (p + 2 >= n) break;
        for (std::size_t q = p + 1; q + 1 < n; ++q) {
          if (s[q] == U'\n' || s[q] == U'\r') break;
          if (s[q] == U']' && s[q + 1] == U']') {
            target_end = p;
            alias_end = q;
            break;
          }
        }
        break;
      }
    }
    if (!target_end) {
      // Steps past the opening brackets only, so a complete link later in the text is still found
      // after a broken one.
      from = i + 2;
      continue;
    }
    const std::size_t close = alias_end ? *alias_end : *target_end;
    from = close + 2;
    ExtractedWikilink link;
    link.raw_target = trimmed_text(s, i + 2, *target_end);
    if (link.raw_target.empty()) continue;
    if (alias_end) {
      link.alias = trimmed_text(s, *target_end + 1, *alias_end);
      if (link.alias->empty()) continue;
    }
    // Counts kept links only: those dropped above for an empty target or alias leave no gap in the
    // numbering.
    link.ordinal = links.size();
    links.push_back(std::move(link));
  }
  return links;
}

// Only A to Z are folded, byte by byte, and the part returned keeps its own case.
std::optional<std::string> strip_ascii_suffix(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return std::nullopt;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(tail[i]) != lower(suffix[i])) return std::nullopt;
  }
  return std::string(text.substr(0, text.size() - suffix.size()));
}

// Removes one extension at most, so "a.markdown.md" becomes "a.markdown".
std::string strip_markdown_extension(std::string_view text) {
  if (auto s = strip_ascii_suffix(text, ".markdown")) return *s;
  if (auto s = strip_ascii_suffix(text, ".md")) return *s;
  return std::string(text);
}

std::string normalize_link_target(std::string_view target) {
  std::string s(text::trim(target));
  // Replacing single bytes cannot damage UTF-8 text, as bytes of a multi-byte sequence are never
  // in the ASCII range.
  std::replace(s.begin(), s.end(), '\\', '/');
  return strip_markdown_extension(text::to_lower(s));
}

std::string basename_from_normalized(std::string_view normalized) {
  const std::size_t slash = normalized.rfind('/');
  return std::string(slash == std::string_view::npos ? normalized : normalized.substr(slash + 1));
}

std::string folder_label(std::string_view doc_id) {
  const std::size_t slash = doc_id.rfind('/');
  return slash == std::string_view::npos ? std::string("Root") : std::string(doc_id.substr(0, slash));
}

namespace {
std::vector<std::string_view> folders(std::string_view doc_id) {
  std::vector<std::string_view> out;
  const std::size_t last = doc_id.rfind('/');
  if (last == std::string_view::npos) return out;
  std::size_t pos = 0;
  while (pos <= last) {
    const std::size_t slash = doc_id.find('/', pos);
    // Skips empty segments, so "a//b/x.md" and "a/b/x.md" have the same folders. The views point
    // into `doc_id` and must not outlive its text.
    if (slash > pos) out.push_back(doc_id.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}
}  // namespace

std::uint64_t folder_distance_between(std::string_view a, std::string_view b) {
  const auto fa = folders(a), fb = folders(b);
  std::size_t common = 0;
  while (common < fa.size() && common < fb.size() && fa[common] == fb[common]) ++common;
  // Steps up from one folder to the shared ancestor and down to the other. For notes/daily and
  // notes/ideas that is 2 + 2 - 2 * 1 = 2.
  return fa.size() + fb.size() - 2 * common;
}

DocIdentity to_doc_identity(std::int64_t note_uid, std::string_view doc_id) {
  DocIdentity id;
  id.doc_id = std::string(doc_id);
  id.normalized_path = normalize_link_target(doc_id);
  id.basename = basename_from_normalized(id.normalized_path);
  id.note_uid = note_uid;
  return id;
}

DocIndex::DocIndex(std::span<const DocIdentity> identities) {
  for (const DocIdentity& id : identities) {
    // For notes with equal normalised paths the last one wins here, while the basename list below
    // keeps them all in input order.
    by_path.insert_or_assign(id.normalized_path, id);
    by_basename[id.basename].push_back(id);
  }
}

namespace {
LinkResolution resolved(const DocIdentity& id, std::string kind, std::uint64_t distance) {
  return LinkResolution{id.note_uid, id.doc_id, std::move(kind), distance};
}
LinkResolution unresolved(std::string kind = "unresolved") {
  return LinkResolution{std::nullopt, std::nullopt, std::move(kind), std::nullopt};
}
}  // namespace

LinkResolution resolve_wikilink(std::string_view source_doc_id, std::string_view raw_target,
                                const DocIndex& index) {
  const std::string n = normalize_link_target(raw_target);
  if (n.empty()) return unresolved();
  if (n.find('/') != std::string::npos) {
    if (auto it = index.by_path.find(n); it != index.by_path.end()) {
      return resolved(it->second, "exact", folder_distance_between(source_doc_id, it->second.doc_id));
    }
  }
  const auto it = index.by_basename.find(basename_from_normalized(n));
  if (it == index.by_basename.end() || it->second.empty()) return unresolved();
  const auto& candidates = it->second;
  if (candidates.size() == 1) {
    return resolved(candidates[0], "basename",
                    folder_distance_between(source_doc_id, candidates[0].doc_id));
  }
  const DocIdentity* best = nullptr;
  std::uint64_t best_distance = 0;
  bool tie = false;
  for (const DocIdentity& candidate : candidates) {
    const std::uint64_t d = folder_distance_between(source_doc_id, candidate.doc_id);
    if (best == nullptr || d < best_distance) {
      best = &candidate;
      best_distance = d;
      // A tie counts only at the smallest distance, so a nearer candidate clears it: distances 3,
      // 3, 1 resolve to the third, while 1, 3, 1 stay ambiguous.
      tie = false;
    } else if (d == best_distance) {
      tie = true;
    }
  }
  if (tie) return unresolved("ambiguous");
  return resolved(*best, "basename", best_distance);
}

}  // namespace tavo_indexer::wikilink
