/*
 * Turns the text of a decision document into typed frontmatter and typed blocks, and stops at the
 * first error. The frontmatter is cut out by its markers and read as YAML; then one pass over the
 * lines, starting at byte 0, looks for opening fences and asks an index built beforehand where
 * each one closes. Payloads of the three known block words go through the YAML reader and a typed
 * reader, while other fences are only skipped. Spans are byte offsets into the same text that is
 * finally copied into the result.
 */
#include "knowledge/decision_parser.hpp"

#include <algorithm>

#include "knowledge/decision_yaml.hpp"
#include "knowledge/text.hpp"

namespace tavo::knowledge::decision_document {

// For a non-empty rest, next is greater than position, so loops that set pos to next always end.
// In "a\nb", position 2 gives "b" with next 3, the text's length.
Line line_at(std::string_view text, std::size_t position) {
  const std::size_t lf = text.find('\n', position);
  if (lf == std::string_view::npos) return {text.substr(position), position, text.size()};
  return {text.substr(position, lf - position), position, lf + 1};
}

namespace {

struct Fence {
  char fence_char = 0;
  std::size_t run = 0;
  std::string_view info;  // trimmed
};

// Up to three leading spaces, then a run of at least three backticks or tildes.
std::optional<Fence> opening_fence(std::string_view line) {
  const std::size_t spaces = line.find_first_not_of(' ');
  // A blank line gives npos. A tab is not counted as indentation: it becomes the candidate fence
  // character and is refused below.
  if (spaces == std::string_view::npos || spaces > 3) return std::nullopt;
  const char c = line[spaces];
  if (c != '`' && c != '~') return std::nullopt;
  std::size_t run = 0;
  while (spaces + run < line.size() && line[spaces + run] == c) ++run;
  if (run < 3) return std::nullopt;
  // The info string may itself contain backticks, even after a backtick fence, which CommonMark
  // would not accept.
  return Fence{c, run, text::trim(line.substr(spaces + run))};
}

// Steps by whole code points, so Unicode white space also ends the word; invalid bytes count as
// part of it. The info is already trimmed, so the word is empty only when the info is.
std::string_view first_word(std::string_view info) {
  for (std::size_t i = 0; i < info.size();) {
    const auto d = text::decode_at(info, i);
    if (d.valid && text::is_white_space(d.cp)) return info.substr(0, i);
    i += d.length;
  }
  return info;
}

enum class BlockKind { Decision, MemoryProposal, WikiProposal };

// The match is exact and case-sensitive. nullopt marks a foreign fence, which is not an error.
std::optional<BlockKind> block_kind(std::string_view word) {
  if (word == kDecisionWord) return BlockKind::Decision;
  if (word == kMemoryProposalWord) return BlockKind::MemoryProposal;
  if (word == kWikiProposalWord) return BlockKind::WikiProposal;
  return std::nullopt;
}

// Reads one payload and leaves spans empty for the caller to fill. Errors from the YAML reader and
// from the typed reader get the same prefix, which names the block word.
std::expected<ParsedTavoBlock, DecisionDocumentError> read_block(BlockKind kind, std::string_view payload) {
  auto malformed = [&](const std::string& description) {
    const std::string_view word = kind == BlockKind::Decision         ? kDecisionWord
                                  : kind == BlockKind::MemoryProposal ? kMemoryProposalWord
                                                                      : kWikiProposalWord;
    return std::unexpected(validation_failed("Malformed " + std::string(word) + " block: " + description));
  };
  // Unlike for the frontmatter, duplicate keys are not refused here, so a repeated unknown key
  // gets through to the typed reader.
  auto node = read_yaml_document(payload);
  if (!node) return malformed(node.error());
  ParsedTavoBlock block;
  switch (kind) {
    case BlockKind::Decision: {
      auto d = detail::read_decision(*node);
      if (!d) return malformed(d.error());
      block.payload = std::move(*d);
      break;
    }
    case BlockKind::MemoryProposal: {
      auto m = detail::read_memory_proposal(*node);
      if (!m) return malformed(m.error());
      block.payload = std::move(*m);
      break;
    }
    case BlockKind::WikiProposal: {
      auto w = detail::read_wiki_proposal(*node);
      if (!w) return malformed(w.error());
      block.payload = std::move(*w);
      break;
    }
  }
  return block;
}

// The lines that can close a fence, indexed so that the parse stays linear even when
// every line opens a fence that is never closed: find(from, c, run) answers what
// find_closing_fence answers, in logarithmic time.
class ClosingFenceIndex {
 public:
  // Must accept the same lines as find_closing_fence: at most three spaces, a run of one fence
  // character, then only white space. Runs of one or two are stored too, but opening_fence asks
  // for at least three, so they are never chosen.
  explicit ClosingFenceIndex(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      const Line line = line_at(text, pos);
      pos = line.next;
      const std::size_t spaces = line.text.find_first_not_of(' ');
      if (spaces == std::string_view::npos || spaces > 3) continue;
      const char c = line.text[spaces];
      if (c != '`' && c != '~') continue;
      std::size_t run = 0;
      while (spaces + run < line.text.size() && line.text[spaces + run] == c) ++run;
      if (!text::trim(line.text.substr(spaces + run)).empty()) continue;
      sets_[c == '`' ? 0 : 1].lines.push_back({line.start, line.next, run});
    }
    for (auto& set : sets_) set.build();
  }

  std::optional<FenceLine> find(std::size_t from, char fence_char, std::size_t min_run) const {
    const Set& set = sets_[fence_char == '`' ? 0 : 1];
    // The constructor walks the text forwards, so candidates are sorted by start and a binary
    // search finds the first one at or after `from`.
    const auto first = std::lower_bound(set.lines.begin(), set.lines.end(), from,
                                        [](const Candidate& c, std::size_t p) { return c.start < p; });
    const std::size_t i = set.first_at_least(static_cast<std::size_t>(first - set.lines.begin()), min_run);
    if (i >= set.lines.size()) return std::nullopt;
    return FenceLine{set.lines[i].start, set.lines[i].next};
  }

 private:
  struct Candidate {
    std::size_t start, next, run;
  };

  // Candidates of one fence character in text order, with a max-tree over their runs.
  struct Set {
    std::vector<Candidate> lines;
    std::vector<std::size_t> max_run;  // 1-based heap layout over `leaves` slots
    std::size_t leaves = 1;

    // Leaf i sits at leaves + i and node n covers 2n and 2n + 1. Runs 3, 5, 4 give four leaves 3,
    // 5, 4, 0, inner nodes 5 and 4, and a root of 5. Unused leaves keep run 0, which no real
    // min_run accepts. With no candidates there is one leaf and the loop does not run.
    void build() {
      while (leaves < lines.size()) leaves *= 2;
      max_run.assign(2 * leaves, 0);
      for (std::size_t i = 0; i < lines.size(); ++i) max_run[leaves + i] = lines[i].run;
      for (std::size_t n = leaves - 1; n >= 1; --n) max_run[n] = std::max(max_run[2 * n], max_run[2 * n + 1]);
    }

    // The first candidate at index >= lo whose run is at least `min_run`.
    std::size_t first_at_least(std::size_t lo, std::size_t min_run) const {
      return descend(1, 0, leaves, lo, min_run);
    }

    // Returns lines.size() for "none". Node covers the slots [node_lo, node_hi). With runs 3, 5,
    // 4, lo 0 and min_run 4, the left half has maximum 5 and is entered, slot 0 fails with 3, and
    // slot 1 is the answer.
    std::size_t descend(std::size_t node, std::size_t node_lo, std::size_t node_hi, std::size_t lo,
                        std::size_t min_run) const {
      if (node_hi <= lo || max_run[node] < min_run) return lines.size();
      if (node >= leaves) return node_lo;
      const std::size_t mid = (node_lo + node_hi) / 2;
      // Left before right makes the result the earliest candidate. A subtree wholly at or after lo
      // with a large enough maximum is sure to hold a match, so the search does not backtrack out
      // of it.
      const std::size_t left = descend(2 * node, node_lo, mid, lo, min_run);
      if (left < lines.size()) return left;
      return descend(2 * node + 1, mid, node_hi, lo, min_run);
    }
  };

  Set sets_[2];
};

}  // namespace

// Plain scan with the same rules as ClosingFenceIndex; a change to what closes a fence has to be
// made in both. Its cost grows with the distance to the closing line.
std::optional<FenceLine> find_closing_fence(std::string_view text, std::size_t from, char fence_char,
                                            std::size_t min_run) {
  for (std::size_t pos = from; pos < text.size();) {
    const Line line = line_at(text, pos);
    pos = line.next;
    const std::size_t spaces = line.text.find_first_not_of(' ');
    if (spaces == std::string_view::npos || spaces > 3) continue;
    std::size_t run = 0;
    while (spaces + run < line.text.size() && line.text[spaces + run] == fence_char) ++run;
    if (run < min_run) continue;
    if (text::trim(line.text.substr(spaces + run)).empty()) return FenceLine{line.start, line.next};
  }
  return std::nullopt;
}

std::expected<ParsedDecisionDocument, DecisionDocumentError> parse_decision_document(std::string_view text) {
  // Checked first, so the cost of everything below is bounded. Exactly kMaxDocumentBytes is still
  // accepted.
  if (text.size() > kMaxDocumentBytes) return std::unexpected(validation_failed("Decision document exceeds maximum size"));
  if (!text.starts_with("---\n")) return std::unexpected(validation_failed("Missing document frontmatter"));
  // The search starts after the opening marker's LF, so "---\n---\n" has no closing marker. The
  // first match wins; later "---" lines are body text.
  const std::size_t close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::unexpected(validation_failed("Missing closing frontmatter marker"));
  // The YAML length without its last LF. For "---\nid: x\n---\n", close is 9 and n is 5; adding 4
  // bytes before and 5 after gives the range end n + 9 = 14.
  const std::size_t n = close - 4;
  if (n > kMaxFrontmatterBytes) {
    return std::unexpected(validation_failed("Decision document frontmatter exceeds maximum size"));
  }

  ParsedDecisionDocument doc;
  auto mapping = read_yaml_document(text.substr(4, n), {.refuse_duplicate_keys = true});
  if (!mapping) return std::unexpected(validation_failed("Malformed document frontmatter: " + mapping.error()));
  // Has to run before the mapping is moved into the document below.
  auto known = detail::read_frontmatter_known(*mapping);
  if (!known) return std::unexpected(validation_failed("Malformed document frontmatter: " + known.error()));
  doc.frontmatter.known = std::move(*known);
  doc.frontmatter.mapping = std::move(*mapping);
  doc.frontmatter_range = {0, n + 9};

  const ClosingFenceIndex closings(text);
  std::size_t proposals = 0;
  std::size_t decisions = 0;
  // Starting at 0 means that a fence inside the frontmatter, such as one in a block scalar
  // indented by up to three spaces, is treated like one in the body.
  for (std::size_t pos = 0; pos < text.size();) {
    const Line line = line_at(text, pos);
    pos = line.next;
    const auto fence = opening_fence(line.text);
    if (!fence) continue;
    const auto kind = block_kind(first_word(fence->info));
    // Searching from the next line keeps the opening line from closing itself. The closing run may
    // be longer than the opening run but not shorter.
    const auto closing = closings.find(line.next, fence->fence_char, fence->run);
    if (!kind) {
      // A closed foreign fence is skipped as a whole, so Tavo fences inside it are plain text. An
      // unclosed one costs only its opening line, and blocks after it are still found.
      if (closing) pos = closing->next;
      continue;
    }
    if (!closing) return std::unexpected(validation_failed("Tavo fenced block is missing closing fence"));
    const ByteRange payload{line.next, closing->start};
    // Comes before the YAML is read, so an oversized payload is reported as such even if it is
    // also malformed.
    if (payload.end - payload.start > kMaxBlockPayloadBytes) {
      return std::unexpected(validation_failed("Tavo fenced block payload exceeds maximum size"));
    }
    auto block = read_block(*kind, text.substr(payload.start, payload.end - payload.start));
    if (!block) return std::unexpected(block.error());
    block->spans = BlockSpans{{line.start, closing->next}, {line.start, line.next}, payload,
                              {closing->start, closing->next}};
    doc.blocks.push_back(std::move(*block));
    (*kind == BlockKind::Decision ? decisions : proposals) += 1;
    // Limits are checked after the block has been read and added, so a malformed extra block
    // reports its own error. The total comes first: 100 proposals and 101 decisions fail as too
    // many blocks, not as too many decisions.
    if (doc.blocks.size() > kMaxBlocks) {
      return std::unexpected(validation_failed("Decision document has too many Tavo fenced blocks"));
    }
    if (proposals > kMaxProposalBlocks) {
      return std::unexpected(validation_failed("Decision document has too many proposal blocks"));
    }
    if (decisions > kMaxDecisionBlocks) {
      return std::unexpected(validation_failed("Decision document has too many decision blocks"));
    }
    pos = closing->next;
  }
  doc.source = std::string(text);
  return doc;
}

}  // namespace tavo::knowledge::decision_document
