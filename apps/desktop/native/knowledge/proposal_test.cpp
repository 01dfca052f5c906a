/*
 * Exercises proposal normalization and composition end to end with a fixed clock and small
 * builders for requests. The normalization tests feed raw requests in and compare titles,
 * identifiers, defaults and exact refusal messages. The composition tests pass a normalized
 * proposal on to the renderer and compare the Markdown, once in full and otherwise by fragments.
 * One of them also reads the document back through the decision parser, so writer and parser have
 * to agree. Messages and document text are compared literally, so a change of wording, key order
 * or blank lines shows up here.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "knowledge/decision_parser.hpp"
#include "knowledge/proposal.hpp"

namespace tavo::knowledge::proposal {
namespace {

using namespace std::chrono;
// Month, day and time all have single digits, so the expected text "2024-05-06T07:08:09Z" also
// proves the zero padding.
const system_clock::time_point kNow = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;

// The title goes in untrimmed, so that a test can pass "  Goals  " and see normalization do the
// trimming.
ProposedMemoryInput memory(std::string title, std::string body = "Body") {
  ProposedMemoryInput m;
  m.title = std::move(title);
  m.body = std::move(body);
  return m;
}

// Sets nothing but the items. Title, context, sources and default selection keep the request's own
// defaults, which the first test relies on when it expects Yes to be preselected.
CreateDecisionDocumentRequest memory_request(std::vector<ProposedMemoryInput> items) {
  CreateDecisionDocumentRequest r;
  r.proposed_memories = std::move(items);
  return r;
}

// Leaving out the checksum is not the same as passing "": the first is absent, the second present
// but empty, and the refusal cases below depend on the difference.
ProposedWikiPageInput page(std::string path, std::string title, std::optional<std::string> checksum = {}) {
  ProposedWikiPageInput p;
  p.path = std::move(path);
  p.title = std::move(title);
  p.body = "Body";
  p.expected_checksum = std::move(checksum);
  return p;
}

ProposalResult<NormalizedWikiProposal> wiki(std::vector<ProposedWikiPageInput> items, WikiOperation op,
                                            ProposalDefaultSelection selection = ProposalDefaultSelection::Yes) {
  // The key has to follow the operation because it is the prefix of the field paths in messages,
  // such as "proposed_pages[0]" or "proposed_updates[0]".
  const auto key = op == WikiOperation::Create ? kProposedPagesKey : kProposedUpdatesKey;
  return normalize_wiki_request_parts(std::nullopt, std::nullopt, {}, items, selection, op,
                                      ProposalRequestSource::AiTool, kNow, key);
}

// A checksum in the accepted form: the "sha256:" prefix and 64 lowercase hex digits.
const std::string kChecksum = "sha256:" + std::string(64, 'a');

// Follows one title through the whole chain: "  Goals  " is trimmed to "Goals", gives the title
// "Memory Proposal - Goals", then the slug "memory-proposal-goals", and the identifiers repeat the
// slug with underscores behind their prefix.
TEST(ProposalNormalize, DefaultsTitleSlugAndIds) {
  auto p = normalize_request(memory_request({memory("  Goals  ")}), ProposalRequestSource::UiCommand, kNow);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->title, "Memory Proposal - Goals");
  EXPECT_EQ(p->slug, "memory-proposal-goals");
  EXPECT_EQ(p->doc_id, "doc_memory_proposal_goals");
  EXPECT_EQ(p->proposal_id, "prop_memory_proposal_goals");
  EXPECT_EQ(p->created_at, "2024-05-06T07:08:09Z");
  EXPECT_EQ(p->updated_at, p->created_at);
  EXPECT_EQ(p->status, "pending");
  EXPECT_EQ(p->memories[0].title, "Goals");
  EXPECT_EQ(p->memories[0].decision.question, "Remember this memory?");
  EXPECT_EQ(p->memories[0].decision.selected_option_id, DecisionOptionId::Yes);

  auto ascii_free = normalize_request(memory_request({memory("Ölçü")}), ProposalRequestSource::UiCommand, kNow);
  ASSERT_TRUE(ascii_free);
  auto titled = memory_request({memory("x")});
  // None of these letters is ASCII, so the title leaves nothing for a slug and the identifiers are
  // expected to fall back to "memory".
  titled.title = "Ωμέγα";
  auto other = normalize_request(titled, ProposalRequestSource::UiCommand, kNow);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->doc_id, "doc_memory");
  EXPECT_EQ(other->proposal_id, "prop_memory");
}

TEST(ProposalNormalize, IdsAreCollisionFreeWithinTheRequest) {
  auto a = memory("Goals"), b = memory("Goals"), c = memory("Team");
  // A suggested id steers only the memory's own id, which is cleaned to "mem_team_roster" without
  // doubling the prefix. The change id still comes from the title "Team".
  c.suggested_id = "mem_Team Roster";
  auto p = normalize_request(memory_request({a, b, c}), ProposalRequestSource::AiTool, kNow);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->memories[0].id, "mem_goals");
  // The second "Goals" takes the suffix _2, and its memory, change and decision ids all carry it,
  // so the three stay recognizable as one item.
  EXPECT_EQ(p->memories[1].id, "mem_goals_2");
  EXPECT_EQ(p->memories[1].change_id, "change_goals_2");
  EXPECT_EQ(p->memories[1].decision_id, "decision_goals_2");
  EXPECT_EQ(p->memories[2].id, "mem_team_roster");
  EXPECT_EQ(p->memories[2].change_id, "change_team");

  // The file is graph.md but the title is "Graph Theory": the ids are built from the operation and
  // the title, not from the path.
  auto w = wiki({page("Knowledge/wiki/concepts/graph.md", "Graph Theory")}, WikiOperation::Create);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->pages[0].change_id, "change_create_wiki_page_graph_theory");
  EXPECT_EQ(w->pages[0].decision_id, "decision_create_wiki_page_graph_theory");
  EXPECT_EQ(w->title, "Wiki Proposal - Graph Theory");
  EXPECT_EQ(w->pages[0].decision.question, "Create this wiki page?");
}

// Document ids depend on the title and not on the time: one second later the same title gives the
// same ids. The numbering that avoids collisions works within a single request, so code that
// stores documents can't take these ids as unique.
TEST(ProposalNormalize, EqualTitlesGiveEqualDocumentIds) {
  auto r = memory_request({memory("One")});
  r.title = "Weekly notes";
  auto a = normalize_request(r, ProposalRequestSource::UiCommand, kNow);
  auto b = normalize_request(r, ProposalRequestSource::UiCommand, kNow + 1s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->doc_id, b->doc_id);
  EXPECT_EQ(a->proposal_id, b->proposal_id);
}

TEST(ProposalNormalize, TagsAndDecisions) {
  // Blank tags go, while order and duplicates stay: " a " and "a" both come out as "a".
  auto tags = normalize_tags({" a ", "", "a"}, "t");
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::vector<std::string>{"a", "a"}));
  // Thirty real tags and one blank make 31 entries, yet they pass, because the limit of 30 counts
  // what is left after blanks are dropped.
  std::vector<std::string> thirty_one(30, "x");
  thirty_one.push_back("  ");
  EXPECT_TRUE(normalize_tags(thirty_one, "t"));

  struct Case {
    std::optional<ProposedDecisionInput> input;
    ProposalDefaultSelection selection;
    std::optional<DecisionOptionId> expected;
  };
  // With no decision given, the default selection decides, and None leaves the choice open. An
  // explicit No stands under either default.
  const Case cases[] = {
      {std::nullopt, ProposalDefaultSelection::None, std::nullopt},
      {std::nullopt, ProposalDefaultSelection::Yes, DecisionOptionId::Yes},
      {ProposedDecisionInput{std::nullopt, DecisionOptionId::No, std::nullopt}, ProposalDefaultSelection::Yes,
       DecisionOptionId::No},
      {ProposedDecisionInput{std::nullopt, DecisionOptionId::No, std::nullopt}, ProposalDefaultSelection::None,
       DecisionOptionId::No},
  };
  for (const auto& c : cases) {
    auto d = normalize_decision(c.input, c.selection, "d", "Q?");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->selected_option_id, c.expected);
    EXPECT_EQ(d->question, "Q?");
  }
  // Text for the "other" answer is trimmed and kept even though the chosen option is Yes, so it
  // must not be dropped for lack of a matching choice.
  auto other = normalize_decision(ProposedDecisionInput{" Why? ", DecisionOptionId::Yes, "  keep  "},
                                  ProposalDefaultSelection::None, "d", "Q?");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->question, "Why?");
  EXPECT_EQ(other->other_text, "keep");
}

TEST(ProposalNormalize, RefusalsNameTheFirstFault) {
  // Starts each case from a valid request and applies one change. An accepted request yields "ok",
  // so a refusal that fails to happen shows up as a message mismatch instead of a crash on
  // error().
  auto with = [](auto change) {
    auto r = memory_request({memory("Goals")});
    change(r);
    auto p = normalize_request(r, ProposalRequestSource::UiCommand, kNow);
    return p ? std::string("ok") : p.error().message;
  };
  struct Case {
    std::function<void(CreateDecisionDocumentRequest&)> change;
    std::string message;
  };
  // Some cases hold more than one fault and so fix the order of the checks. Twenty-one items with
  // blank titles, for instance, must be refused for their number before any title is looked at.
  const Case cases[] = {
      {[](auto& r) { r.proposed_memories.clear(); }, "proposed_memories must contain at least one item"},
      {[](auto& r) { r.proposed_memories.assign(21, memory("   ")); }, "proposed_memories contains too many items"},
      {[](auto& r) {
         // Without a title of its own the request would derive one from the first item. Giving one
         // keeps that default out of this case, so the blank item title alone is at fault.
         r.title = "Valid";
         r.proposed_memories[0].title = " ";
       },
       "proposed_memories[0].title is empty"},
      {[](auto& r) { r.title = std::string(161, 't'); }, "title is too long"},
      {[](auto& r) { r.context = std::string(10001, 'c'); }, "context is too long"},
      {[](auto& r) { r.proposed_memories[0].body = std::string(20001, 'b'); }, "proposed_memories[0].body is too long"},
      {[](auto& r) { r.proposed_memories[0].kind = std::string(41, 'k'); }, "proposed_memories[0].kind is too long"},
      {[](auto& r) {
         // The second item is the faulty one, which shows that the index in the message follows
         // the item. Its tag list is also over the limit of 30, but the 41-character tag at index
         // 2 has to be reported rather than the count.
         r.proposed_memories.push_back(memory("Second"));
         auto& tags = r.proposed_memories[1].tags;
         tags.assign(40, "t");
         tags[2] = std::string(41, 'x');
       },
       "proposed_memories[1].tags contains a tag that is too long"},
      {[](auto& r) { r.proposed_memories[0].tags.assign(31, "t"); }, "proposed_memories[0].tags contains too many tags"},
      {[](auto& r) { r.proposed_memories[0].decision = ProposedDecisionInput{"   ", {}, {}}; },
       "proposed_memories[0].decision.question is empty"},
      {[](auto& r) { r.proposed_memories[0].decision = ProposedDecisionInput{{}, {}, std::string(4001, 'o')}; },
       "proposed_memories[0].decision.other_text is too long"},
      {[](auto& r) { r.source_refs = {SourceRefInput{"../x.md", {}, {}, {}, {}, {}}}; },
       "source_refs.path: Path contains a dot segment"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.message);

  // Every refusal is an invalid argument without details.
  auto p = normalize_request(memory_request({}), ProposalRequestSource::UiCommand, kNow);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, KnowledgeErrorCode::InvalidArgument);
  EXPECT_FALSE(p.error().details);
}

TEST(ProposalNormalize, WikiRefusals) {
  struct Case {
    std::vector<ProposedWikiPageInput> items;
    WikiOperation op;
    std::string message;
  };
  // Presence decides for checksums: an empty one is still refused on create. The duplicate case
  // spells one path in two ways, with a backslash and %20 in the second, so paths must be
  // normalized before they are compared. The 21 pages with a bad path and no title are refused for
  // their number first.
  const Case cases[] = {
      {{page("Knowledge/wiki/a.md", "A")}, WikiOperation::Update,
       "proposed_updates[0].expected_checksum is required for update_wiki_page"},
      {{page("Knowledge/wiki/a.md", "A", "")}, WikiOperation::Create,
       "proposed_pages[0].expected_checksum is not allowed for create_wiki_page"},
      {{page("Knowledge/wiki/a.md", "A", "sha256:XYZ")}, WikiOperation::Update,
       "proposed_updates[0].expected_checksum: Invalid checksum"},
      {{page("Knowledge/wiki/a b.md", "A"), page("Knowledge\\wiki\\a%20b.md", "B")}, WikiOperation::Create,
       "proposed_pages[1].path is duplicated"},
      {{page("Notes/a.md", "A")}, WikiOperation::Create,
       "proposed_pages[0].path: Wiki page path must be under Knowledge/wiki/"},
      {{}, WikiOperation::Update, "proposed_updates must contain at least one item"},
      {std::vector<ProposedWikiPageInput>(21, page("x", "")), WikiOperation::Create,
       "proposed_pages contains too many items"},
  };
  for (const auto& c : cases) {
    auto w = wiki(c.items, c.op);
    ASSERT_FALSE(w) << c.message;
    EXPECT_EQ(w.error().message, c.message);
  }
  // The counterpart to the refusals: a well-formed checksum passes unchanged, and the update
  // operation brings its own title prefix and question.
  auto update = wiki({page("Knowledge/wiki/a.md", "A", kChecksum)}, WikiOperation::Update);
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ(update->pages[0].expected_checksum, kChecksum);
  EXPECT_EQ(update->title, "Wiki Update Proposal - A");
  EXPECT_EQ(update->pages[0].decision.question, "Update this wiki page?");
}

// A small proposal composed whole: the exact document text.
TEST(ProposalCompose, MemoryDocumentText) {
  // The body has two lines and no final line break, which is why the expected YAML writes it as a
  // "|-" block.
  auto item = memory("Release checklist", "Run the tests.\nThen tag.");
  item.tags = {"release"};
  item.kind = "procedure";
  auto r = memory_request({item});
  r.context = "From the retro.";
  // This source belongs to the request, so it appears in the frontmatter and under Source
  // References, while the item's own source_refs stays an empty list. It came without a capture
  // time and receives the time of the request.
  r.source_refs = {SourceRefInput{"Notes/Retro.md", {}, {}, {}, {}, {}}};
  // With no default choice the decision block must lack a selected_option_id line altogether, not
  // carry an empty one.
  r.default_selection = ProposalDefaultSelection::None;
  auto p = normalize_request(r, ProposalRequestSource::UiCommand, kNow);
  ASSERT_TRUE(p) << p.error().message;
  auto doc = render_decision_document(*p);
  ASSERT_TRUE(doc) << doc.error().message;
  // Compared as one string, so key order, list indentation, blank lines between sections and the
  // single final line break are all part of the expectation.
  EXPECT_EQ(doc->markdown,
            "---\n"
            "id: doc_memory_proposal_release_checklist\n"
            "proposal_id: prop_memory_proposal_release_checklist\n"
            "target_kind: memory\n"
            "request_source: ui_command\n"
            "status: pending\n"
            "created_at: 2024-05-06T07:08:09Z\n"
            "updated_at: 2024-05-06T07:08:09Z\n"
            "source_refs:\n"
            "- path: Notes/Retro.md\n"
            "  captured_at: 2024-05-06T07:08:09Z\n"
            "---\n"
            "\n"
            "# Memory Proposal\n"
            "\n"
            "## Context\n"
            "\n"
            "From the retro.\n"
            "\n"
            "## Source References\n"
            "\n"
            "- Notes/Retro.md\n"
            "\n"
            "## Proposed Changes\n"
            "\n"
            "```tavo-memory-proposal\n"
            "id: change_release_checklist\n"
            "operation: create_memory\n"
            "memory:\n"
            "  id: mem_release_checklist\n"
            "  kind: procedure\n"
            "  title: Release checklist\n"
            "  tags:\n"
            "  - release\n"
            "  body: |-\n"
            "    Run the tests.\n"
            "    Then tag.\n"
            "  source_refs: []\n"
            "```\n"
            "\n"
            "## Decisions\n"
            "\n"
            "```tavo-decision\n"
            "id: decision_release_checklist\n"
            "proposal_id: prop_memory_proposal_release_checklist\n"
            "target_change_id: change_release_checklist\n"
            "question: Remember this memory?\n"
            "selection_mode: single\n"
            "required: true\n"
            "status: pending\n"
            "options:\n"
            "- id: yes\n"
            "  label: Yes\n"
            "- id: no\n"
            "  label: No\n"
            "- id: other\n"
            "  label: Other\n"
            "  requires_input: true\n"
            "```\n"
            "\n"
            "## Notes\n"
            "\n"
            "## Final Approval\n");
  EXPECT_EQ(doc->title, "Memory Proposal - Release checklist");
  // One item gives two blocks, its proposed change and the decision that targets it.
  EXPECT_EQ(doc->blocks.size(), 2u);
}

TEST(ProposalCompose, EmptySectionsAndWikiChecksumPlacement) {
  auto p = normalize_request(memory_request({memory("Goals")}), ProposalRequestSource::AiTool, kNow);
  ASSERT_TRUE(p);
  auto doc = render_decision_document(*p);
  ASSERT_TRUE(doc);
  // Sections without content keep their headings. An empty source list leaves two blank lines
  // before the next heading, and this text pins that spacing.
  EXPECT_NE(doc->markdown.find("## Context\n\n## Source References\n\n\n## Proposed Changes\n"), std::string::npos);
  EXPECT_NE(doc->markdown.find("request_source: ai_tool\n"), std::string::npos);
  EXPECT_NE(doc->markdown.find("selected_option_id: yes\n"), std::string::npos);

  auto create = wiki({page("Knowledge/wiki/a.md", "A")}, WikiOperation::Create);
  // Same page as the create case, apart from the checksum and the default selection, so the
  // differences tested below come from those and the operation.
  auto update = wiki({page("Knowledge/wiki/a.md", "A", kChecksum)}, WikiOperation::Update,
                     ProposalDefaultSelection::None);
  ASSERT_TRUE(create && update);
  auto created = render_wiki_decision_document(*create);
  auto updated = render_wiki_decision_document(*update);
  ASSERT_TRUE(created && updated);
  EXPECT_EQ(created->markdown.find("expected_checksum"), std::string::npos);
  EXPECT_NE(created->markdown.find("# Wiki Proposal\n"), std::string::npos);
  // Finding path, checksum and page type in one fragment fixes the checksum's place between the
  // other two, not just its presence.
  EXPECT_NE(updated->markdown.find("  path: Knowledge/wiki/a.md\n  expected_checksum: " + kChecksum +
                                   "\n  page_type: concept\n"),
            std::string::npos);
  EXPECT_NE(updated->markdown.find("operation: update_wiki_page\n"), std::string::npos);
  EXPECT_EQ(updated->markdown.find("selected_option_id"), std::string::npos);
}

// Request text full of fence lines cannot open, close or add a block.
TEST(ProposalCompose, RequestTextCannotRestructureTheDocument) {
  // Mixes lines that count as fences, with backticks or tildes and up to three spaces of indent,
  // with two that don't: "---" and a run indented by four spaces, which Markdown reads as indented
  // code.
  const std::string fences =
      "```\n~~~\n   ````tavo-decision\nid: decision_x\n```\n  ~~~~ tavo-memory-proposal\n---\n    ```";
  auto item = memory("Fenced", fences);
  // The same text travels by three routes: the context is placed directly in the Markdown, while
  // the body and the other text go inside YAML blocks.
  item.decision = ProposedDecisionInput{std::nullopt, DecisionOptionId::Other, fences};
  auto r = memory_request({item});
  r.context = fences;
  r.title = "Fenced";
  auto p = normalize_request(r, ProposalRequestSource::UiCommand, kNow);
  ASSERT_TRUE(p) << p.error().message;
  auto doc = render_decision_document(*p);
  ASSERT_TRUE(doc) << doc.error().message;

  // Reading the document back is the real check: a fence that took effect would change the number
  // of blocks or cut a payload short.
  auto parsed = decision_document::parse_decision_document(doc->markdown);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->blocks.size(), 2u);
  EXPECT_EQ(parsed->blocks[0].payload, doc->blocks[0].payload);
  EXPECT_EQ(parsed->blocks[1].payload, doc->blocks[1].payload);
  // Body and other text must come back exactly as normalized, with no backslashes left over from
  // the escaping used elsewhere.
  EXPECT_EQ(parsed->blocks[0].memory_proposal()->memory.body, p->memories[0].body);
  EXPECT_EQ(parsed->blocks[1].decision()->other_text, p->memories[0].decision.other_text);
  // The backslash goes after the indent and directly before the fence characters, so "
  // ````tavo-decision" keeps its three spaces.
  EXPECT_NE(doc->markdown.find("## Context\n\n\\```\n\\~~~\n   \\````tavo-decision\n"), std::string::npos);
  // The last two lines of the text, "---" and the run indented by four spaces, come through
  // unescaped.
  EXPECT_NE(doc->markdown.find("\n  \\~~~~ tavo-memory-proposal\n---\n    ```\n\n## Source References"),
            std::string::npos);
}

TEST(ProposalCompose, FinalNewline) {
  EXPECT_EQ(ensure_one_final_newline("a\n\n\n"), "a\n");
  EXPECT_EQ(ensure_one_final_newline("a"), "a\n");
  // Empty text still gains a line break, so the result is never empty.
  EXPECT_EQ(ensure_one_final_newline(""), "\n");
}

}  // namespace
}  // namespace tavo::knowledge::proposal
