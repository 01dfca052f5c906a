/*
 * Produces the new text of a decision document by replacing byte ranges of its source. The
 * frontmatter and each block are written from their records, sorted by position and spliced
 * between the untouched pieces of the old text. The result is then parsed again and compared with
 * the records, and any difference turns into an error. The document passed in is not changed, so
 * its source and spans still describe the old text afterwards.
 */
#include "knowledge/rerender.hpp"

#include <algorithm>

#include "knowledge/decision_parser.hpp"
#include "knowledge/decision_yaml.hpp"

namespace tavo::knowledge::decision_document {
namespace {

// Callers add their own opening and closing lines, so a leading "---" line is removed and a final
// LF is guaranteed. Without that LF the closing fence or marker would join the last YAML line.
std::expected<std::string, DecisionDocumentError> write_trimmed(const YamlNode& node) {
  auto yaml = write_yaml_block(node);
  if (!yaml) return std::unexpected(validation_failed(yaml.error()));
  std::string_view written = *yaml;
  if (written.starts_with("---\n")) written.remove_prefix(4);
  std::string text(written);
  if (text.empty() || !text.ends_with('\n')) text += '\n';
  return text;
}

YamlNode payload_node(const ParsedTavoBlock& block) {
  if (const auto* d = block.decision()) return detail::write_decision(*d);
  if (const auto* m = block.memory_proposal()) return detail::write_memory_proposal(*m);
  // Reached when the block holds neither of the other two records; it must then hold a wiki
  // proposal, as the pointer is dereferenced unchecked.
  return detail::write_wiki_proposal(*block.wiki_proposal());
}

struct Replacement {
  ByteRange range;
  std::string text;
};

}  // namespace

std::expected<std::string, DecisionDocumentError> render_block_payload(const ParsedTavoBlock& block) {
  return write_trimmed(payload_node(block));
}

std::expected<std::string, DecisionDocumentError> render_decision_document(const ParsedDecisionDocument& doc) {
  std::vector<Replacement> replacements;
  replacements.reserve(doc.blocks.size() + 1);

  auto frontmatter = write_trimmed(doc.frontmatter.mapping);
  if (!frontmatter) return std::unexpected(frontmatter.error());
  replacements.push_back({doc.frontmatter_range, "---\n" + *frontmatter + "---\n"});

  for (const auto& block : doc.blocks) {
    if (!block.spans) return std::unexpected(validation_failed("Tavo block is missing byte span data"));
    auto payload = render_block_payload(block);
    if (!payload) return std::unexpected(payload.error());
    std::string text = "```";
    text += block.info_word();
    text += '\n';
    text += *payload;
    text += "```\n";
    replacements.push_back({block.spans->block, std::move(text)});
  }

  // The splice below walks forward only, so ranges must come in source order, whatever the order
  // of doc.blocks.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.range.start < b.range.start; });

  const std::string& source = doc.source;
  std::string out;
  out.reserve(source.size());
  std::size_t cursor = 0;
  for (const auto& r : replacements) {
    // Refuses overlapping, reversed and out-of-bounds ranges. After a range 10 to 20 the cursor is
    // 20: a next start of 15 fails, while 20 passes and copies nothing in between. The check also
    // keeps the subtraction below from wrapping around.
    if (r.range.start < cursor || r.range.end < r.range.start || r.range.end > source.size()) {
      return std::unexpected(validation_failed("Tavo block byte span is invalid"));
    }
    out.append(source, cursor, r.range.start - cursor);
    out += r.text;
    cursor = r.range.end;
  }
  out.append(source, cursor, std::string::npos);

  // The text around the replaced ranges was never read as YAML; make sure that it
  // still frames the records the same way.
  auto reread = parse_decision_document(out);
  if (!reread) {
    return std::unexpected(
        validation_failed("Rendered decision document does not read back: " + reread.error().message));
  }
  bool same = reread->frontmatter.mapping == doc.frontmatter.mapping && reread->blocks.size() == doc.blocks.size();
  // The loop condition tests same first, so blocks are indexed only when both counts are equal.
  for (std::size_t i = 0; same && i < doc.blocks.size(); ++i) {
    same = reread->blocks[i].payload == doc.blocks[i].payload;
  }
  if (!same) return std::unexpected(validation_failed("Rendered decision document does not read back as rendered"));
  return out;
}

}  // namespace tavo::knowledge::decision_document
