/*
 * Tests that a changed decision document is written back with its changes and with all other text
 * intact. The helpers parse, render and compare: the rendered text must parse into the same
 * records as the changed document, and the pieces between the ranges must be equal. The tests then
 * cover exact output, normalized fences, refused spans and values, and texts that look like
 * document structure.
 */
#include "knowledge/rerender.hpp"

#include <gtest/gtest.h>

#include "knowledge/decision_fixture_test.hpp"
#include "knowledge/decision_parser.hpp"

namespace tavo::knowledge::decision_document {
namespace {

using namespace fixture;

// The expectation is not fatal, so a failed parse is reported and the test goes on with an empty
// document. Tests that index blocks depend on the parse having succeeded.
ParsedDecisionDocument parse(const std::string& text) {
  auto doc = parse_decision_document(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? std::move(*doc) : ParsedDecisionDocument{};
}

std::string render(const ParsedDecisionDocument& doc) {
  auto text = render_decision_document(doc);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  return text ? *text : std::string();
}

// The text outside the frontmatter and block ranges, piece by piece.
std::vector<std::string> untouched(const ParsedDecisionDocument& doc) {
  // Takes the frontmatter first and the blocks in their stored order, so the ranges must already
  // ascend, and each block must have spans. Two blocks give three ranges and four pieces, some of
  // which may be empty.
  std::vector<ByteRange> ranges{doc.frontmatter_range};
  for (const auto& b : doc.blocks) ranges.push_back(b.spans->block);
  std::vector<std::string> gaps;
  std::size_t cursor = 0;
  for (const auto& r : ranges) {
    gaps.push_back(doc.source.substr(cursor, r.start - cursor));
    cursor = r.end;
  }
  gaps.push_back(doc.source.substr(cursor));
  return gaps;
}

void expect_reads_back(const ParsedDecisionDocument& changed, const std::string& rendered) {
  const auto again = parse(rendered);
  EXPECT_EQ(again.frontmatter.mapping, changed.frontmatter.mapping);
  // A fatal assertion here leaves only this helper; it protects the indexing in the loop, and the
  // calling test continues.
  ASSERT_EQ(again.blocks.size(), changed.blocks.size());
  for (std::size_t i = 0; i < again.blocks.size(); ++i) EXPECT_EQ(again.blocks[i].payload, changed.blocks[i].payload);
  EXPECT_EQ(untouched(again), untouched(changed));
}

TEST(Rerender, AnsweredDocumentChangesOnlyItsRanges) {
  auto doc = parse(memory_document());
  // Covers both effects of set: status exists and keeps its place at index 4, while
  // last_apply_error is new and goes to the end.
  doc.frontmatter.mapping.set("status", YamlNode::string("applied"));
  doc.frontmatter.mapping.set("updated_at", YamlNode::string("2024-06-01T00:00:00Z"));
  doc.frontmatter.mapping.set("last_apply_error", YamlNode::string("none"));
  auto* d = doc.blocks[1].decision();
  d->status = "committed";
  d->resolved_at = "2024-06-01T00:00:00Z";
  const std::string out = render(doc);
  expect_reads_back(doc, out);
  const auto again = parse(out);
  EXPECT_EQ(again.frontmatter.known.status, "applied");
  EXPECT_EQ(again.frontmatter.mapping.entries().back().key.text(), "last_apply_error");
  EXPECT_EQ(again.frontmatter.mapping.entries()[4].key.text(), "status");  // kept its position
  // Compares the complete block, fences included, which fixes the key order and shows that the id
  // yes is written without quotes.
  EXPECT_EQ(out.substr(again.blocks[1].spans->block.start, again.blocks[1].spans->block.end - again.blocks[1].spans->block.start),
            "```tavo-decision\n"
            "id: decision_goals\n"
            "proposal_id: prop_review\n"
            "target_change_id: change_goals\n"
            "question: Remember this memory?\n"
            "selection_mode: single\n"
            "required: true\n"
            "status: committed\n"
            "selected_option_id: yes\n"
            "options:\n"
            "- id: yes\n"
            "  label: Yes\n"
            "- id: no\n"
            "  label: No\n"
            "- id: other\n"
            "  label: Other\n"
            "  requires_input: true\n"
            "resolved_at: 2024-06-01T00:00:00Z\n"
            "```\n");
  // Rendering is a fixed point once the layout is ours.
  EXPECT_EQ(render(again), out);
}

TEST(Rerender, FencesAndKeysComeBackInOurForm) {
  // Gives the block an indented tilde fence in place of backticks. The size is read again for the
  // second replacement, because the first one made the block longer.
  std::string block = fixture::decision();
  block.replace(0, 3, "  ~~~~");
  block.replace(block.size() - 4, 4, "  ~~~~");  // closing fence as the last line, without LF
  block.insert(block.find("status: pending"), "unknown_key: dropped\n");
  const std::string text = kFrontmatter + memory_proposal() + block;
  auto doc = parse(text);
  ASSERT_EQ(doc.blocks.size(), 2u);
  const std::string out = render(doc);
  // Only the ranges may differ, so the new fences do not count as a change to the surrounding
  // text.
  expect_reads_back(doc, out);
  // The source ended without LF, yet the output has one, because the closing fence is written
  // together with its line end.
  EXPECT_TRUE(out.ends_with("requires_input: true\n```\n"));
  EXPECT_NE(out.find("\n```tavo-decision\n"), std::string::npos);
  // A key the decision record does not hold is lost, since blocks are written from records. The
  // frontmatter is written from its whole mapping, so custom_key stays.
  EXPECT_EQ(out.find("unknown_key"), std::string::npos);
  EXPECT_NE(out.find("custom_key: kept\n---\n"), std::string::npos);  // the comment is not kept
}

TEST(Rerender, Failures) {
  // Cuts the closing "---" line, four bytes with its LF, so that a note can be added before the
  // frontmatter is closed again. The indented fence in the note is found as a block, whose range
  // lies within the frontmatter range. After the frontmatter is spliced in, the block starts
  // before the cursor and is refused.
  std::string fm = kFrontmatter.substr(0, kFrontmatter.size() - 4);
  fm += "note: |\n  ```tavo-decision\n  id: decision_x\n  proposal_id: p\n  target_change_id: c\n  question: q\n"
        "  selection_mode: single\n  required: true\n  status: pending\n  options: []\n  ```\n---\n";
  auto inside = parse(fm);
  EXPECT_EQ(render_decision_document(inside).error().message, "Tavo block byte span is invalid");

  auto no_spans = parse(memory_document());
  no_spans.blocks[0].spans.reset();
  EXPECT_EQ(render_decision_document(no_spans).error().message, "Tavo block is missing byte span data");

  auto reversed = parse(memory_document());
  // The swapped start still lies behind the preceding block, so the refusal comes from the check
  // that a range may not end before it starts.
  std::swap(reversed.blocks[1].spans->block.start, reversed.blocks[1].spans->block.end);
  EXPECT_EQ(render_decision_document(reversed).error().message, "Tavo block byte span is invalid");

  auto bad_text = parse(memory_document());
  // The byte 0xff cannot occur in UTF-8. Only the error code is compared, leaving the wording to
  // the YAML writer.
  bad_text.blocks[1].decision()->other_text = "\xff";
  auto written = render_decision_document(bad_text);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, KnowledgeErrorCode::ValidationFailed);
}

// Text values that hold fences, frontmatter markers and YAML syntax stay inside their
// value: the re-read document has the same blocks with the same records.
TEST(Rerender, HostileValuesCannotRestructureTheDocument) {
  // Each value imitates something that has meaning outside a YAML value: closing and opening
  // fences, frontmatter markers, list items, keys or comments. The variants with leading spaces,
  // blank lines or trailing spaces test the borders of those forms.
  const std::vector<std::string> hostile = {
      "```\n",
      "line\n```\nafter",
      "~~~~\n```tavo-decision\nid: decision_evil\n```\n",
      "   ```\n---\n",
      "---\nid: doc_evil\n---\n",
      "a\n\n   ~~~ x\n    ```\n",
      "- yes\n- no",
      "key: value\n# comment",
      "\n```\n",
      "``` \n",
  };
  for (const auto& value : hostile) {
    // Parsed afresh for each value, so one value's changes do not carry over to the next.
    auto doc = parse(memory_document());
    doc.frontmatter.mapping.set("last_apply_error", YamlNode::string(value));
    // The value is used as a mapping key too, which has to be written and read back like any other
    // text.
    doc.frontmatter.mapping.set(value, YamlNode::string("as a key"));
    auto* d = doc.blocks[1].decision();
    d->other_text = value;
    d->question = value;
    d->options[0].label = value;
    auto* p = doc.blocks[0].memory_proposal();
    p->memory.body = value;
    p->memory.title = value;
    p->memory.tags = {value};
    // Fills the nested texts as well, so the value also appears deeper in the YAML, including
    // inside a list within a list.
    p->memory.source_refs = {SourceRef{"a.md", value, std::vector<std::string>{value}, {}, {}, value}};
    const std::string out = render(doc);
    expect_reads_back(doc, out);
  }
}

// A frontmatter that hid a block behind an unclosed foreign fence would let that block
// appear once the frontmatter is rewritten: the render refuses instead.
TEST(Rerender, RefusesARenderThatWouldRevealHiddenBlocks) {
  // The note opens a fence that has no closing line of its own. The opening line of the decision
  // cannot close it, but the decision's closing fence does, so the memory proposal after it is the
  // one block found.
  std::string fm = kFrontmatter.substr(0, kFrontmatter.size() - 4) + "note: |\n  ```\n---\n";
  const std::string text = fm + fixture::decision() + memory_proposal();
  auto doc = parse(text);
  ASSERT_EQ(doc.blocks.size(), 1u);  // the decision is inside the foreign fence
  // All spans are valid here, so the splice succeeds and the refusal comes from the comparison
  // after the second parse.
  auto out = render_decision_document(doc);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "Rendered decision document does not read back as rendered");
}

}  // namespace
}  // namespace tavo::knowledge::decision_document
