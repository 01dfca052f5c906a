/*
 * Tests the parser on whole documents, built from the shared fixtures or by small text edits to
 * them. Most tests go through parse_ok or parse_error, which check the outcome and hand back the
 * document or the message. They cover typing and spans, the size and count limits on both sides of
 * each boundary, fence recognition, and the two line helpers that the parser header exposes.
 * Expected messages and offsets are written out, so a change of wording or of the fixture text
 * shows up here.
 */
#include "knowledge/decision_parser.hpp"

#include <gtest/gtest.h>

#include "knowledge/decision_fixture_test.hpp"

namespace tavo::knowledge::decision_document {
namespace {

using namespace fixture;

// A failed parse is recorded but does not stop the test; the caller gets an empty document, so it
// has to check the block count or use at() before it reads a block.
ParsedDecisionDocument parse_ok(const std::string& text) {
  auto doc = parse_decision_document(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? std::move(*doc) : ParsedDecisionDocument{};
}

// Returns an empty string if the text parses after all, so comparisons with an expected message
// fail as well.
std::string parse_error(const std::string& text) {
  auto doc = parse_decision_document(text);
  EXPECT_FALSE(doc.has_value());
  if (doc) return {};
  EXPECT_EQ(doc.error().code, KnowledgeErrorCode::ValidationFailed);
  return doc.error().message;
}

std::string_view slice(const std::string& text, ByteRange r) { return std::string_view(text).substr(r.start, r.end - r.start); }

TEST(DecisionParser, ReadsFrontmatterBlocksAndTheirSpans) {
  const std::string text = memory_document();
  const auto doc = parse_ok(text);
  EXPECT_EQ(doc.source, text);
  // The range includes the closing marker's LF and ends where the body starts.
  EXPECT_EQ(doc.frontmatter_range, (ByteRange{0, kFrontmatter.size()}));
  const auto& known = doc.frontmatter.known;
  EXPECT_EQ(known.id, "doc_review");
  EXPECT_EQ(known.target_kind, "memory");
  EXPECT_TRUE(known.source_refs.empty());
  const auto& entries = doc.frontmatter.mapping.entries();
  // The eight known keys plus custom_key: unknown keys stay in the mapping, in document order.
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries.front().key.text(), "id");
  EXPECT_EQ(entries.back().key.text(), "custom_key");
  EXPECT_EQ(entries.back().value.text(), "kept");

  ASSERT_EQ(doc.blocks.size(), 2u);
  const auto* proposal = doc.blocks[0].memory_proposal();
  ASSERT_NE(proposal, nullptr);
  // The literal block scalar keeps its final LF in the body, and the absent kind stays without a
  // value.
  EXPECT_EQ(proposal->memory, (MemoryProposalMemory{"mem_goals", {}, "Goals", {"plan"}, "Ship it.\n", {}}));
  const auto* decision = doc.blocks[1].decision();
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->selected_option_id, "yes");
  ASSERT_EQ(decision->options.size(), 3u);
  // Plain yes and no have to come out as strings, not as YAML 1.1 booleans, or the option ids
  // would be lost.
  EXPECT_EQ(decision->options[0], (DecisionOptionBlock{"yes", "Yes", {}}));
  EXPECT_EQ(decision->options[1], (DecisionOptionBlock{"no", "No", {}}));
  EXPECT_EQ(decision->options[2], (DecisionOptionBlock{"other", "Other", true}));

  // Checks that the three inner ranges meet without gaps and together fill the block range.
  for (const auto& block : doc.blocks) {
    ASSERT_TRUE(block.spans.has_value());
    const auto& s = *block.spans;
    EXPECT_EQ(s.block.start, s.opening_fence.start);
    EXPECT_EQ(s.opening_fence.end, s.payload.start);
    EXPECT_EQ(s.payload.end, s.closing_fence.start);
    EXPECT_EQ(s.closing_fence.end, s.block.end);
    EXPECT_EQ(slice(text, s.closing_fence), "```\n");
    EXPECT_EQ(slice(text, s.opening_fence), std::string("```") + std::string(block.info_word()) + "\n");
  }
  EXPECT_EQ(slice(text, doc.blocks[1].spans->block), fixture::decision());
}

TEST(DecisionParser, SizeLimitsAtTheirBoundaries) {
  // Whole text: exactly 2 MiB parses; one byte more fails before anything else.
  std::string text = memory_document();
  // One byte is held back for the LF, so the padding is a single prose line that brings the text
  // to exactly the limit.
  text += std::string(kMaxDocumentBytes - text.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), kMaxDocumentBytes);
  EXPECT_EQ(parse_ok(text).blocks.size(), 2u);
  EXPECT_EQ(parse_error(text + "x"), "Decision document exceeds maximum size");
  // This text has no frontmatter either, so the message shows that the size check runs first.
  EXPECT_EQ(parse_error(std::string(kMaxDocumentBytes + 1, '-')), "Decision document exceeds maximum size");

  // Frontmatter YAML text: a comment pads it to exactly 64 KiB.
  std::string fm = kFrontmatter.substr(4, kFrontmatter.size() - 9);  // between the markers
  // The 2 bytes subtracted are the LF and the "#". The padding is a comment, so the keys stay the
  // same while the YAML text reaches the limit.
  std::string yaml = fm + "\n#" + std::string(kMaxFrontmatterBytes - fm.size() - 2, 'c');
  ASSERT_EQ(yaml.size(), kMaxFrontmatterBytes);
  EXPECT_TRUE(parse_decision_document("---\n" + yaml + "\n---\n").has_value());
  EXPECT_EQ(parse_error("---\n" + yaml + "c\n---\n"), "Decision document frontmatter exceeds maximum size");

  // Payload: a decision block padded by a comment line to exactly 128 KiB.
  std::string block = fixture::decision();
  // Drops the opening fence line and the last 4 bytes, the closing "```" and its LF.
  std::string payload = block.substr(block.find('\n') + 1, block.size() - block.find('\n') - 1 - 4);
  // Here the 2 bytes are the "#" and the final LF, which counts towards the payload because the
  // payload range runs up to the closing fence line.
  payload += "#" + std::string(kMaxBlockPayloadBytes - payload.size() - 2, 'c') + "\n";
  ASSERT_EQ(payload.size(), kMaxBlockPayloadBytes);
  EXPECT_EQ(parse_ok(kFrontmatter + "```tavo-decision\n" + payload + "```\n").blocks.size(), 1u);
  // The extra "#" makes the payload one byte too long and also comments out the id line. The size
  // message shows that the limit is checked before the YAML is read.
  EXPECT_EQ(parse_error(kFrontmatter + "```tavo-decision\n#" + payload + "```\n"),
            "Tavo fenced block payload exceeds maximum size");
}

TEST(DecisionParser, StructureErrors) {
  std::string no_request_source = memory_document();
  // 27 bytes are the whole line "request_source: ui_command" with its LF.
  no_request_source.erase(no_request_source.find("request_source"), 27);
  // Each pair is a text and the start of the expected message; an empty message means the text
  // must parse. Cutting 4 bytes from kFrontmatter removes the closing marker, so the added keys
  // land inside the frontmatter.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Missing document frontmatter"},
      {"---", "Missing document frontmatter"},
      {"---\r\nid: x\r\n---\r\n", "Missing document frontmatter"},
      {"---\n---\n", "Missing closing frontmatter marker"},
      {"---\nid: x\n---", "Missing closing frontmatter marker"},
      {"---\n\n---\n", "Malformed document frontmatter: "},
      {"---\n- a\n---\n", "Malformed document frontmatter: "},
      {no_request_source, "Malformed document frontmatter: missing field `request_source`"},
      {kFrontmatter.substr(0, kFrontmatter.size() - 4) + "custom_key: again\n---\n", "Malformed document frontmatter: Duplicate key"},
      {kFrontmatter.substr(0, kFrontmatter.size() - 4) + "status: applied\n---\n", "Malformed document frontmatter: "},
      {kFrontmatter.substr(0, kFrontmatter.size() - 4) + "a: 1\n---\nb: 2\n---\n", ""},
      {kFrontmatter + "```tavo-decision\nid: x\n", "Tavo fenced block is missing closing fence"},
      {kFrontmatter + "```tavo-decision", "Tavo fenced block is missing closing fence"},
      {kFrontmatter + "```tavo-decision\n```\n", "Malformed tavo-decision block: No YAML document"},
      {kFrontmatter + "```tavo-memory-proposal\n```\n", "Malformed tavo-memory-proposal block: "},
      {kFrontmatter + "```tavo-wiki-proposal\nid: [\n```\n", "Malformed tavo-wiki-proposal block: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto doc = parse_decision_document(text);
    if (prefix.empty()) {
      // A second "---" block after the frontmatter is just body text.
      EXPECT_TRUE(doc.has_value()) << text;
      continue;
    }
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_TRUE(doc.error().message.starts_with(prefix)) << doc.error().message;
  }
}

// Decision payloads as the parser types them.
TEST(DecisionParser, DecisionPayloadTyping) {
  // Replaces the first occurrence of `from` in the standard decision block. Text that does not
  // occur makes replace throw, so a change to the fixture cannot silently turn a case into a
  // no-op.
  auto decision_with = [](const std::string& from, const std::string& to) {
    std::string block = fixture::decision();
    block.replace(block.find(from), from.size(), to);
    return kFrontmatter + block;
  };
  // The lambda returns the block by value, so the result outlives the temporary document. at(0)
  // throws if parse_ok handed back an empty one.
  const auto& d = [](const ParsedDecisionDocument& doc) { return *doc.blocks.at(0).decision(); };
  // A missing key, null and ~ all mean that nothing is selected; the quoted 'null' is an ordinary
  // string.
  EXPECT_FALSE(d(parse_ok(decision_with("selected_option_id: yes\n", ""))).selected_option_id.has_value());
  EXPECT_FALSE(d(parse_ok(decision_with("selected_option_id: yes", "selected_option_id: null"))).selected_option_id);
  EXPECT_FALSE(d(parse_ok(decision_with("selected_option_id: yes", "selected_option_id: ~"))).selected_option_id);
  EXPECT_EQ(d(parse_ok(decision_with("selected_option_id: yes", "selected_option_id: 'null'"))).selected_option_id, "null");
  EXPECT_EQ(d(parse_ok(decision_with("selected_option_id: yes", "selected_option_id: no"))).selected_option_id, "no");
  EXPECT_FALSE(d(parse_ok(decision_with("required: true", "required: false"))).required);
  // An unquoted number is accepted as a string field and keeps its text.
  EXPECT_EQ(d(parse_ok(decision_with("\"Remember this memory?\"", "42"))).question, "42");
  // Repeating an unknown key is tolerated in a block, whereas the repeated status in the list
  // below is refused.
  EXPECT_EQ(d(parse_ok(decision_with("status: pending\n", "status: pending\nunknown: 1\nunknown: 2\n"))).status, "pending");
  EXPECT_EQ(d(parse_ok(decision_with("status: pending\n", "status: pending\nother_text: |-\n  a\n  b\n"))).other_text, "a\nb");

  // The first pair removes the required line: the field's default of true in the struct does not
  // make the key optional. In the last pair the added x key takes over the option list, so the
  // text remains well-formed YAML and only the type of options is wrong.
  const std::pair<std::string, std::string> malformed[] = {
      {"required: true\n", ""},
      {"required: true", "required: yes"},
      {"required: true", "required: \"true\""},
      {"status: pending\n", "status: pending\nstatus: committed\n"},
      {"question: \"Remember this memory?\"", "question: [a]"},
      {"question: \"Remember this memory?\"", "question: null"},
      {"  requires_input: true", "  requires_input: 1"},
      {"options:\n", "options: {}\nx:\n"},
  };
  for (const auto& [from, to] : malformed) {
    EXPECT_TRUE(parse_error(decision_with(from, to)).starts_with("Malformed tavo-decision block: ")) << to;
  }
}

TEST(DecisionParser, FenceRules) {
  // An empty option list is enough here, since the parser checks structure and types and not
  // whether a question can be answered.
  const std::string body = "id: decision_a\nproposal_id: p\ntarget_change_id: c\nquestion: q\nselection_mode: single\n"
                           "required: true\nstatus: pending\noptions: []\n";
  struct Case {
    std::string name;
    std::string text;
    std::size_t blocks;
  };
  // Counts of 0 are successful parses: a fence that is not recognised is body text. In the
  // four-space case the last "```" then opens a foreign fence that never closes. In the unclosed
  // foreign case four backticks cannot be closed by three, so the scan goes on and finds the inner
  // block.
  const Case cases[] = {
      {"longer closing run", "```tavo-decision\n" + body + "````\n", 1},
      {"tildes do not close backticks", "```tavo-decision\n" + body + "~~~\n```\n", 1},
      {"four-space indent neither opens", "    ```tavo-decision\n" + body + "```\n", 0},
      {"up to three spaces open", "   ```tavo-decision\n" + body + "   ```  \n", 1},
      {"tab is no indentation", "\t```tavo-decision\n" + body + "```\n", 0},
      {"tilde fence with more words", "~~~~ tavo-decision extra words\n" + body + "~~~\n~~~~~\n", 1},
      {"wrong case is foreign", "```Tavo-decision\n" + body + "```\n", 0},
      {"one more letter is foreign", "```tavo-decisions\n" + body + "```\n", 0},
      {"inside a foreign block", "```python\n```tavo-decision\n" + body + "```\n", 0},
      {"unclosed foreign hides nothing", "````python\n```tavo-decision\n" + body + "```\n", 1},
      {"two backticks are no fence", "``tavo-decision\n" + body + "```\n", 0},
      {"closing fence as last line", "```tavo-decision\n" + body + "```", 1},
      {"closing with CRLF", "```tavo-decision\r\n" + body + "```\r\n", 1},
      {"backtick in info string", "```tavo-decision `x`\n" + body + "```\n", 1},
  };
  for (const auto& c : cases) {
    const std::string text = kFrontmatter + c.text;
    auto doc = parse_decision_document(text);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message;
    ASSERT_EQ(doc->blocks.size(), c.blocks) << c.name;
    if (c.blocks == 1) {
      EXPECT_LE(doc->blocks[0].spans->block.end, text.size());
    }
  }
  // Without a final LF the closing fence range is just the three backticks and ends at the text's
  // length.
  const std::string last = kFrontmatter + "```tavo-decision\n" + body + "```";
  const auto doc = parse_ok(last);
  EXPECT_EQ(doc.blocks[0].spans->block.end, last.size());
  EXPECT_EQ(doc.blocks[0].spans->closing_fence, (ByteRange{last.size() - 3, last.size()}));
}

TEST(DecisionParser, BlockInsideFrontmatterIsFoundBecauseTheScanStartsAtZero) {
  std::string fm = kFrontmatter.substr(0, kFrontmatter.size() - 4);
  // The two-space indent serves both readings: it makes the lines content of the note scalar, and
  // it is within the three spaces a fence may have. The payload is indented evenly, so it is still
  // a valid mapping.
  fm += "note: |\n  ```tavo-decision\n  id: decision_x\n  proposal_id: p\n  target_change_id: c\n  question: q\n"
        "  selection_mode: single\n  required: true\n  status: pending\n  options: []\n  ```\n---\n";
  const auto doc = parse_ok(fm);
  ASSERT_EQ(doc.blocks.size(), 1u);
  EXPECT_LT(doc.blocks[0].spans->block.start, doc.frontmatter_range.end);
}

TEST(DecisionParser, BlockCountLimits) {
  const std::string d = fixture::decision();
  const std::string p = memory_proposal();
  // The blocks are identical copies, so repeated ids within a document are no error for the
  // parser.
  auto doc_of = [&](int proposals, int decisions, const std::string& extra = "") {
    std::string text = kFrontmatter;
    for (int i = 0; i < proposals; ++i) text += p;
    for (int i = 0; i < decisions; ++i) text += d;
    return text + extra;
  };
  EXPECT_EQ(parse_ok(doc_of(100, 100)).blocks.size(), 200u);
  // With 201 blocks both this total and one of the per-kind limits are exceeded; the message shows
  // that the total is checked first.
  EXPECT_EQ(parse_error(doc_of(100, 100, p)), "Decision document has too many Tavo fenced blocks");
  EXPECT_EQ(parse_error(doc_of(100, 100, d)), "Decision document has too many Tavo fenced blocks");
  EXPECT_EQ(parse_error(doc_of(101, 0)), "Decision document has too many proposal blocks");
  // 151 blocks stay under the total, so only the decision limit can fail.
  EXPECT_EQ(parse_error(doc_of(50, 101)), "Decision document has too many decision blocks");
}

// Every line opens a foreign fence that nothing closes: the parse stays linear.
TEST(DecisionParser, ManyUnclosedForeignFences) {
  // Each pair of lines is 12 bytes, giving roughly 350,000 opening fences. The words after the
  // runs keep these lines from closing one another, and the final block's three backticks are too
  // short to close a run of four, so that block is still found.
  std::string text = kFrontmatter;
  const std::string block = fixture::decision();
  while (text.size() + 12 + block.size() <= kMaxDocumentBytes) text += "````x\n~~~~y\n";
  text += block;
  const auto doc = parse_ok(text);
  EXPECT_EQ(doc.blocks.size(), 1u);
}

TEST(DecisionParser, LineAtAndFindClosingFence) {
  // The lines start at 0, 3, 7 and 15, and the text is 19 bytes long. The tilde line has both an
  // indent and a trailing space, which a closing fence may have.
  const std::string text = "a\r\n```\n  ~~~~ \nlast";
  const Line first = line_at(text, 0);
  EXPECT_EQ(first.text, "a\r");
  EXPECT_EQ(first.next, 3u);
  const Line end = line_at(text, 15);
  EXPECT_EQ(end.text, "last");
  EXPECT_EQ(end.next, text.size());
  EXPECT_EQ(find_closing_fence(text, 0, '`', 3), (FenceLine{3, 7}));
  EXPECT_EQ(find_closing_fence(text, 0, '~', 4), (FenceLine{7, 15}));
  // A run of four does not close a fence opened with five.
  EXPECT_FALSE(find_closing_fence(text, 0, '~', 5).has_value());
  EXPECT_FALSE(find_closing_fence(text, 7, '`', 3).has_value());
}

}  // namespace
}  // namespace tavo::knowledge::decision_document
