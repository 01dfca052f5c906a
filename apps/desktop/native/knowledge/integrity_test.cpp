/*
 * Checks the integrity validator by taking a document that passes, breaking one thing and
 * comparing the exact message that comes back, with an empty string standing for success. The
 * memory and decision tables change the parsed document in place, while most wiki cases build
 * faulty text and send it through the parser. Since the validator returns a single error, an
 * expected message also fixes which check wins when several would fail. The table tests pass no
 * vault root; the IntegrityOnDisk fixture creates a temporary vault and passes its path, which
 * brings in the checks on existing files.
 */
#include "knowledge/integrity.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "knowledge/decision_fixture_test.hpp"
#include "knowledge/decision_parser.hpp"

namespace tavo::knowledge::decision_document {
namespace {

using namespace fixture;
using Mutation = std::function<void(ParsedDecisionDocument&)>;

// A failed parse is recorded as a test failure and gives back an empty document, so the error text
// is reported and the empty result is never dereferenced here.
ParsedDecisionDocument parse(const std::string& text) {
  auto doc = parse_decision_document(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? std::move(*doc) : ParsedDecisionDocument{};
}

// The default indexes here and in decision_of follow the layout of the base document: the proposal
// is block 0 and its decision block 1. A case that inserts or appends blocks has to count again.
// The block must hold the requested kind, because the result is dereferenced unchecked.
MemoryProposalBlock& proposal(ParsedDecisionDocument& doc, std::size_t i = 0) { return *doc.blocks.at(i).memory_proposal(); }
DecisionBlock& decision_of(ParsedDecisionDocument& doc, std::size_t i = 1) { return *doc.blocks.at(i).decision(); }
// Each call appends another valid reference and returns that one, so a case calls it once and
// spoils a single field. The returned reference lasts only until the vector grows again.
SourceRef& ref_of(ParsedDecisionDocument& doc) {
  auto& refs = proposal(doc).memory.source_refs;
  refs.push_back({"Notes/a.md", {}, {}, {}, {}, "2024-05-06T07:08:09Z"});
  return refs.back();
}

// Mapping success to "" lets one table hold accepted and rejected cases side by side. Every
// rejection must also carry ValidationFailed, whatever its message.
std::string integrity_error(const ParsedDecisionDocument& doc, const std::optional<std::filesystem::path>& root = {}) {
  auto result = validate_decision_document_integrity(doc, root);
  if (result) return "";
  EXPECT_EQ(result.error().code, KnowledgeErrorCode::ValidationFailed);
  return result.error().message;
}

// The fixture's decision is answered "yes", so the path built from the memory id, mem_goals,
// appears among the outputs. The wiki list stays empty for a memory document.
TEST(Integrity, AcceptsAWellFormedMemoryDocument) {
  auto result = validate_decision_document_integrity(parse(memory_document()), std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (DecisionDocumentIntegrity{"doc_review", "prop_review", {"Knowledge/memory/mem_goals.md"}, {}}));
}

// Length limits are tried on both sides of the edge: a title of 160 characters passes and 161
// fails, a kind of 40 passes and 41 fails. Line ranges may start and end on the same line, as {5,
// 5} does, but may not start at 0 or run backwards.
TEST(Integrity, MemoryDocumentChecksInOrder) {
  const std::string base = memory_document();
  const std::string bad_wiki = wiki_proposal("change_w", "nonsense");
  const std::pair<Mutation, std::string> cases[] = {
      {[](auto&) {}, ""},
      {[](auto& d) { d.frontmatter.known.id = "prop_review"; }, "Invalid document id"},
      {[](auto& d) { d.frontmatter.known.proposal_id = "prop_"; }, "Invalid document proposal_id"},
      {[](auto& d) { d.frontmatter.known.target_kind = "Memory"; }, "Unsupported decision document target_kind"},
      {[](auto& d) { d.frontmatter.known.request_source = "cli"; }, "Unsupported decision document request_source"},
      {[](auto& d) { d.frontmatter.known.status = "done"; }, "Unsupported decision document status"},
      {[](auto& d) { d.frontmatter.known.status = "superseded"; }, ""},
      {[](auto& d) { d.frontmatter.known.created_at = "2024-05-06T07:08:09+00:00"; }, "created_at must be UTC seconds precision"},
      {[](auto& d) { d.frontmatter.known.created_at = "2024-05-06T07:08:09.5Z"; }, "created_at must be UTC seconds precision"},
      {[](auto& d) { d.frontmatter.known.created_at = "soon"; }, "created_at must be a valid RFC 3339 timestamp"},
      {[](auto& d) { d.frontmatter.known.updated_at = "soon"; }, "updated_at must be a valid RFC 3339 timestamp"},
      {[&](auto& d) {
         // The document now has three faults: an unsupported operation on the memory proposal,
         // another on the wiki proposal, and the mix of kinds. The mix is expected to be reported,
         // so it must be checked before the contents of any proposal.
         proposal(d).operation = "delete";
         d.blocks.push_back(parse(wiki_document(bad_wiki)).blocks[0]);
       },
       "Memory decision document cannot contain wiki proposal blocks"},
      {[](auto& d) { d.blocks.erase(d.blocks.begin()); }, "Decision document has no memory proposal blocks"},
      {[](auto& d) { d.blocks.pop_back(); }, "Decision document has no decision blocks"},
      {[](auto& d) { d.blocks[0].spans.reset(); }, "Memory proposal block is missing byte span data"},
      {[](auto& d) { proposal(d).id = "mem_goals"; }, "Invalid memory proposal id"},
      {[](auto& d) { proposal(d).operation = "update_memory"; }, "Unsupported memory proposal operation: update_memory"},
      {[](auto& d) { proposal(d).memory.id = "wiki_goals"; }, "Invalid proposed memory id"},
      {[](auto& d) { proposal(d).memory.title = std::string(160, 't'); }, ""},
      {[](auto& d) { proposal(d).memory.title = std::string(161, 't'); }, "memory title is too long"},
      {[](auto& d) { proposal(d).memory.title = " \t "; }, "memory title is empty"},
      {[](auto& d) { proposal(d).memory.body = std::string(100'000, 'b'); }, ""},
      {[](auto& d) { proposal(d).memory.body = "\n"; }, "memory body is empty"},
      {[](auto& d) { proposal(d).memory.kind = std::string(40, 'k'); }, ""},
      {[](auto& d) { proposal(d).memory.kind = std::string(41, 'k'); }, "memory kind is too long"},
      {[](auto& d) { proposal(d).memory.tags = {""}; }, "memory tag is empty"},
      {[](auto& d) { ref_of(d).range = SourceRange{0, 3}; }, "Invalid source reference range"},
      {[](auto& d) { ref_of(d).range = SourceRange{5, 4}; }, "Invalid source reference range"},
      {[](auto& d) { ref_of(d).range = SourceRange{5, 5}; }, ""},
      {[](auto& d) { ref_of(d).path = "/etc/passwd"; }, "Absolute paths are not allowed"},
      {[](auto& d) { ref_of(d).section_path = {{std::string(160, 's')}}; }, ""},
      {[](auto& d) { ref_of(d).section_path = {{std::string(161, 's')}}; }, "source_refs.section_path is too long"},
      {[](auto& d) { ref_of(d).title = ""; }, "source_refs.title is empty"},
      {[](auto& d) { ref_of(d).checksum = "sha256:" + std::string(64, 'F'); }, "Checksum hex must be lowercase"},
      {[](auto& d) { ref_of(d).captured_at = "x"; }, "source_refs.captured_at must be a valid RFC 3339 timestamp"},
      {[](auto& d) { d.blocks.insert(d.blocks.begin(), d.blocks[0]); }, "Duplicate memory proposal id: change_goals"},
      {[](auto& d) {
         // The copy goes to the front, so proposal(d) now means the copy and the original sits at
         // index 1. Renaming the copy gets it past the duplicate proposal id check and leaves
         // mem_goals as the only shared id.
         d.blocks.insert(d.blocks.begin(), d.blocks[0]);
         proposal(d).id = "change_other";
       },
       "Duplicate proposed memory id: mem_goals"},
  };
  for (const auto& [mutate, message] : cases) {
    // Parsing again for each case keeps one mutation from leaking into the next.
    auto doc = parse(base);
    mutate(doc);
    EXPECT_EQ(integrity_error(doc), message);
  }
}

// The id limit counts only what follows the prefix: "decision_" plus 80 characters passes, plus 81
// fails. An unanswered decision is one whose selected option is unset, which is accepted; the text
// "null" is looked up like any other id and rejected.
TEST(Integrity, DecisionChecks) {
  const std::string base = memory_document();
  const std::pair<Mutation, std::string> cases[] = {
      {[](auto& d) { d.blocks[1].spans.reset(); }, "Decision block is missing byte span data"},
      {[](auto& d) { decision_of(d).id = "decision_" + std::string(80, 'd'); }, ""},
      {[](auto& d) { decision_of(d).id = "decision_" + std::string(81, 'd'); }, "Invalid decision id"},
      {[](auto& d) { decision_of(d).proposal_id = "prop_other"; }, "Decision proposal_id does not match document proposal_id"},
      {[](auto& d) { decision_of(d).target_change_id = "decision_x"; }, "Invalid decision target_change_id"},
      {[](auto& d) { decision_of(d).question = std::string(161, 'q'); }, "decision question is too long"},
      {[](auto& d) { decision_of(d).selection_mode = "multiple"; }, "Unsupported decision selection_mode"},
      {[](auto& d) { decision_of(d).required = false; }, "MVP decisions must be required"},
      {[](auto& d) { decision_of(d).status = "done"; }, "Unsupported decision status"},
      {[](auto& d) { decision_of(d).selected_option_id = "maybe"; }, "Unknown selected option id: maybe"},
      {[](auto& d) { decision_of(d).selected_option_id = "null"; }, "Unknown selected option id: null"},
      {[](auto& d) {
         // The option is added first so that "later" is a known id. It is still refused, which
         // shows that listing an option in the document does not make it a valid answer.
         decision_of(d).options.push_back({"later", "Later", {}});
         decision_of(d).selected_option_id = "later";
       },
       "Unsupported selected option id: later"},
      {[](auto& d) { decision_of(d).selected_option_id.reset(); }, ""},
      {[](auto& d) { decision_of(d).options.erase(decision_of(d).options.begin() + 1); }, "Decision is missing required option: no"},
      {[](auto& d) { decision_of(d).options.clear(); }, "Decision is missing required option: yes"},
      {[](auto& d) { decision_of(d).options[2].requires_input.reset(); }, "Decision other option must require input"},
      {[](auto& d) { decision_of(d).options[2].requires_input = false; }, "Decision other option must require input"},
      {[](auto& d) { decision_of(d).options.push_back({"yes", "Again", {}}); }, "Duplicate decision option id: yes"},
      {[](auto& d) { decision_of(d).options[0].id = std::string(85, 'o'); }, "decision option id is too long"},
      {[](auto& d) { decision_of(d).options[0].label = " "; }, "decision option label is empty"},
      {[](auto& d) { decision_of(d).resolved_at = "2024-05-06T07:08:09Z"; }, ""},
      {[](auto& d) { decision_of(d).resolved_at = "2024-05-06"; }, "resolved_at must be a valid RFC 3339 timestamp"},
      {[](auto& d) { d.blocks.push_back(d.blocks[1]); }, "Duplicate decision id: decision_goals"},
      {[](auto& d) { decision_of(d).target_change_id = "change_zzz"; },
       "Decision target_change_id has no matching proposal: change_zzz"},
      // Two "yes" answers on one proposal meet the output path check first.
      {[](auto& d) {
         // The copy lands at index 2 and needs its own id, or the duplicate decision id check
         // would fire before the one under test.
         d.blocks.push_back(d.blocks[1]);
         decision_of(d, 2).id = "decision_again";
       },
       "Duplicate yes memory output path: Knowledge/memory/mem_goals.md"},
      {[](auto& d) {
         d.blocks.push_back(d.blocks[1]);
         decision_of(d, 2).id = "decision_again";
         // A "no" answer claims no output path, so the two decisions no longer collide there and
         // the check reaches the count of decisions per proposal.
         decision_of(d, 2).selected_option_id = "no";
       },
       "Proposal has more than one matching decision: change_goals"},
      {[&](auto& d) {
         // Neither added proposal has a decision, and change_b comes first in the document, yet
         // the message names change_a. The report therefore goes by id order, not document order,
         // and stays the same when blocks are moved.
         auto extra = parse(kFrontmatter + memory_proposal("change_b", "mem_b") + memory_proposal("change_a", "mem_a"));
         d.blocks.push_back(extra.blocks[0]);
         d.blocks.push_back(extra.blocks[1]);
       },
       "Proposal has no matching decision: change_a"},
  };
  for (const auto& [mutate, message] : cases) {
    auto doc = parse(base);
    mutate(doc);
    EXPECT_EQ(integrity_error(doc), message);
  }
}

TEST(Integrity, WikiDocumentChecks) {
  const std::string checksum = "  expected_checksum: sha256:" + std::string(64, 'a') + "\n";
  const std::string update = wiki_proposal("change_page", "update_wiki_page", "Knowledge/wiki/concepts/Graphs.md", checksum);
  const std::string page_decision = fixture::decision("decision_page", "change_page");
  // Paths are normalised before they are compared: the quoted path with backslashes in the
  // change_two case becomes Knowledge/wiki/concepts/Graphs.md and clashes with the fixture's
  // default path. Where both the id and the path repeat, the id is reported.
  const std::pair<std::string, std::string> cases[] = {
      {wiki_proposal() + page_decision, ""},
      {update + page_decision, ""},
      {wiki_proposal() + memory_proposal() + page_decision, "Wiki decision document cannot contain memory proposal blocks"},
      {page_decision, "Decision document has no wiki proposal blocks"},
      {wiki_proposal(), "Decision document has no decision blocks"},
      {wiki_proposal("change_page", "create_wiki_page", "Knowledge/wiki/a.md", checksum) + page_decision,
       "Wiki create proposal must not include expected_checksum"},
      {wiki_proposal("change_page", "update_wiki_page") + page_decision, "Wiki update proposal requires expected_checksum"},
      {wiki_proposal("change_page", "update_wiki_page", "Knowledge/wiki/a.md", "  expected_checksum: sha256:abc\n") +
           page_decision,
       "Invalid checksum"},
      {wiki_proposal("change_page", "delete_wiki_page") + page_decision, "Unsupported wiki proposal operation: delete_wiki_page"},
      {wiki_proposal("change_page", "create_wiki_page", "Knowledge/memory/x.md") + page_decision,
       "Wiki page path must be under Knowledge/wiki/"},
      {wiki_proposal("change_page", "create_wiki_page", "Knowledge/wiki/x.txt") + page_decision,
       "Wiki page path must end with .md"},
      {wiki_proposal() + wiki_proposal("change_two", "create_wiki_page", "'Knowledge\\wiki\\concepts\\Graphs.md'") +
           page_decision,
       "Duplicate proposed wiki path: Knowledge/wiki/concepts/Graphs.md"},
      {wiki_proposal() + wiki_proposal() + page_decision, "Duplicate wiki proposal id: change_page"},
  };
  for (const auto& [blocks, message] : cases) {
    // The block text is printed on failure because a message alone would not tell which case
    // produced it.
    EXPECT_EQ(integrity_error(parse(wiki_document(blocks))), message) << blocks;
  }
  auto doc = parse(wiki_document(wiki_proposal() + page_decision));
  doc.blocks[0].wiki_proposal()->page.page_type = "Concept";
  EXPECT_EQ(integrity_error(doc), "Unsupported wiki page_type: Concept");
  // %70 is the percent code for "p", so Gra%70hs.md decodes to Graphs.md. The output list must
  // hold the decoded path, not the spelling used in the document.
  doc = parse(wiki_document(wiki_proposal("change_page", "create_wiki_page", "Knowledge/wiki/concepts/Gra%70hs.md") +
                            page_decision));
  EXPECT_EQ(validate_decision_document_integrity(doc, std::nullopt)->wiki_output_paths,
            std::vector<std::string>{"Knowledge/wiki/concepts/Graphs.md"});
}

// Gives each test its own vault directory, with the memory and wiki folders in place but no pages,
// so a test decides which targets exist.
class IntegrityOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps the tests of this fixture out of each other's directories.
    root_ = std::filesystem::temp_directory_path() /
            ("tavo-integrity-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name; a leftover page would make
    // the "does not exist yet" expectations fail. A missing directory is not an error for
    // remove_all.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "Knowledge/memory");
    std::filesystem::create_directories(root_ / "Knowledge/wiki/concepts");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The parent folder must already exist, since ofstream does not create folders. The temporary
  // stream closes at the end of the statement, so the file is complete before the next check.
  void touch(const std::string& relative) { std::ofstream(root_ / relative) << "x"; }
  std::filesystem::path root_;
};

TEST_F(IntegrityOnDisk, MemoryOutputMustNotExist) {
  const auto doc = parse(memory_document());
  EXPECT_EQ(integrity_error(doc, root_), "");
  std::filesystem::create_symlink(root_ / "missing", root_ / "Knowledge/memory/mem_goals.md");
  EXPECT_EQ(integrity_error(doc, root_), "");  // a dangling link counts as absent
  // The link has to go first, because opening it for writing would follow it and create
  // root_/missing instead of a plain file at the output path.
  std::filesystem::remove(root_ / "Knowledge/memory/mem_goals.md");
  touch("Knowledge/memory/mem_goals.md");
  EXPECT_EQ(integrity_error(doc, root_), "Memory output path already exists: Knowledge/memory/mem_goals.md");
  EXPECT_EQ(integrity_error(doc), "");  // no root, no existence check
  // The file from the previous step is still there, but a "no" answer writes nothing, so its
  // presence does not matter.
  auto answered_no = parse(kFrontmatter + memory_proposal() + fixture::decision("decision_goals", "change_goals", "no"));
  EXPECT_EQ(integrity_error(answered_no, root_), "");
}

// Creates and updates have opposite rules: a create needs its target absent, an update needs it
// present. The first three expectations must run before touch, as the file turns the create from
// accepted to rejected and the update from rejected to accepted.
TEST_F(IntegrityOnDisk, WikiCreateAndUpdateTargets) {
  const std::string checksum = "  expected_checksum: sha256:" + std::string(64, 'a') + "\n";
  const auto create = parse(wiki_document(wiki_proposal() + fixture::decision("decision_page", "change_page")));
  const auto update_yes = parse(wiki_document(
      wiki_proposal("change_page", "update_wiki_page", "Knowledge/wiki/concepts/Graphs.md", checksum) +
      fixture::decision("decision_page", "change_page")));
  const auto update_no = parse(wiki_document(
      wiki_proposal("change_page", "update_wiki_page", "Knowledge/wiki/concepts/Graphs.md", checksum) +
      fixture::decision("decision_page", "change_page", "no")));
  EXPECT_EQ(integrity_error(create, root_), "");
  EXPECT_EQ(integrity_error(update_yes, root_), "Wiki update path does not exist: Knowledge/wiki/concepts/Graphs.md");
  // As with memory, a declined update is not held to the state of the disk.
  EXPECT_EQ(integrity_error(update_no, root_), "");
  touch("Knowledge/wiki/concepts/Graphs.md");
  EXPECT_EQ(integrity_error(create, root_), "Wiki output path already exists: Knowledge/wiki/concepts/Graphs.md");
  // The file holds just "x", whose SHA-256 is not 64 times "a", and the update still passes. This
  // check requires the checksum to be well formed but does not compare it with the file's content.
  auto result = validate_decision_document_integrity(update_yes, root_);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->wiki_output_paths, std::vector<std::string>{"Knowledge/wiki/concepts/Graphs.md"});
  EXPECT_TRUE(result->memory_output_paths.empty());
}

}  // namespace
}  // namespace tavo::knowledge::decision_document
