/*
 * Runs the three reads against files in a temporary vault and checks the record, the exact text,
 * the checksum and the path that come back. Refusals are tables of input, code and message,
 * compared by one shared helper. The wiki tests also feed paths found by the search back into the
 * read, which ties the two together for names containing percent signs.
 */
#include <gtest/gtest.h>

#include "knowledge/checksums.hpp"
#include "knowledge/read.hpp"
#include "knowledge/search.hpp"
#include "knowledge/services_test_support.hpp"

namespace tavo::knowledge::read {
namespace {

using test::TempVault;

// Parses, yet is inconsistent on purpose: the status is an arbitrary word, the decision has no
// options, and it names a change that appears nowhere else in the document.
const std::string kDecision =
    "---\n"
    "id: doc_notes\n"
    "proposal_id: prop_notes\n"
    "target_kind: memory\n"
    "request_source: ui_command\n"
    "status: whatever\n"
    "created_at: 2024-05-06T07:08:09Z\n"
    "updated_at: 2024-05-06T07:08:09Z\n"
    "source_refs: []\n"
    "---\n"
    "\n"
    "```tavo-decision\n"
    "id: decision_orphan\n"
    "proposal_id: prop_notes\n"
    "target_change_id: change_none\n"
    "question: Q?\n"
    "selection_mode: single\n"
    "required: true\n"
    "status: pending\n"
    "options: []\n"
    "```\n";

struct Failure {
  std::string input;
  KnowledgeErrorCode code;
  std::string message;
};

// Also requires that no details are attached, as callers would otherwise see more than the code
// and message.
void expect_failure(const KnowledgeError& e, const Failure& f) {
  EXPECT_EQ(e.code, f.code) << f.input;
  EXPECT_EQ(e.message, f.message) << f.input;
  EXPECT_FALSE(e.details);
}

TEST(ReadMemory, AnswersTheItemAndItsText) {
  TempVault v;
  const std::string text = test::memory_file({.id = "mem_goals", .title = "Goals", .tags = {"a"}});
  v.write("Knowledge/memory/mem_goals.md", text);
  auto r = read_memory_for_root(v.root(), {"mem_goals"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, "Knowledge/memory/mem_goals.md");
  // The text must come back byte for byte, not rebuilt from the parsed item.
  EXPECT_EQ(r->markdown, text);
  EXPECT_EQ(r->memory.title, "Goals");
  EXPECT_EQ(r->memory.tags, std::vector<std::string>{"a"});
}

TEST(ReadMemory, Refusals) {
  TempVault v;
  // The file name and the id inside differ, which sets up the mismatch case.
  v.write("Knowledge/memory/mem_other.md", test::memory_file({.id = "mem_else", .title = "x"}));
  v.write("Knowledge/memory/mem_plain.md", "no frontmatter\n");
  // A lone 0xFF byte can never occur in UTF-8.
  v.write("Knowledge/memory/mem_bytes.md", "\xff");
  // A directory with a valid item's name passes the id check and fails only when read.
  v.mkdir("Knowledge/memory/mem_dir.md");
  using C = KnowledgeErrorCode;
  // "mem_" and "mem_Goals" pass the length and prefix tests, so it is the general id check that
  // turns them down; "wiki_goals" stops at the prefix and "me" at the length. The remaining rows
  // get as far as the file.
  const Failure cases[] = {
      {"mem_", C::ValidationFailed, "Invalid memory id"},
      {"mem_Goals", C::ValidationFailed, "Invalid memory id"},
      {"wiki_goals", C::ValidationFailed, "Invalid memory id"},
      {"me", C::ValidationFailed, "Invalid memory id"},
      {"mem_missing", C::ValidationFailed, "Memory not found"},
      {"mem_other", C::ValidationFailed, "Memory file id does not match requested id"},
      {"mem_plain", C::ValidationFailed, "frontmatter: Missing frontmatter"},
      {"mem_bytes", C::IoError, "file is not valid UTF-8"},
      {"mem_dir", C::IoError, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = read_memory_for_root(v.root(), {c.input});
    ASSERT_FALSE(r) << c.input;
    expect_failure(r.error(), c);
  }
}

TEST(ReadWikiPage, PathChecksAndChecksum) {
  TempVault v;
  // The extra CRLF would be lost if line endings or trailing blanks were tidied, so it proves that
  // text and checksum cover the raw file.
  const std::string text = test::wiki_file({.id = "wiki_other_name", .title = "Graphs"}) + "\r\n";
  v.write("Knowledge/wiki/a b.md", text);
  // The backslashes rule out the as-written form, so the file is found through the normalised path
  // with "%20" decoded to a space.
  auto r = read_wiki_page_for_root(v.root(), {"Knowledge\\wiki\\a%20b.md"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, "Knowledge/wiki/a b.md");
  EXPECT_EQ(r->markdown, text);
  EXPECT_EQ(r->checksum, markdown::sha256_checksum_bytes(text));
  // A page id need not match its file name.
  EXPECT_EQ(r->page.id, "wiki_other_name");

  using C = KnowledgeErrorCode;
  // The first three rows fail in the path check and carry the "path: " prefix. The last has a
  // valid path and fails on the missing file, so it has none.
  const Failure cases[] = {
      {"Notes/a.md", C::ValidationFailed, "path: Wiki page path must be under Knowledge/wiki/"},
      {"Knowledge/wiki/a.txt", C::ValidationFailed, "path: Wiki page path must end with .md"},
      {"", C::ValidationFailed, "path: Path is empty"},
      {"Knowledge/wiki/none.md", C::ValidationFailed, "Wiki page not found"},
  };
  for (const auto& c : cases) {
    auto e = read_wiki_page_for_root(v.root(), {c.input});
    ASSERT_FALSE(e) << c.input;
    expect_failure(e.error(), c);
  }
}

// Every path the wiki search answers opens with the read command, whether the name on disk
// holds an escape-like "%20", a "%25" or a real space; a request written with an escape still
// finds the decoded name when no file is named as written.
TEST(ReadWikiPage, SearchHitsOpen) {
  TempVault v;
  // Decoding would turn the first two into "my page.md" and "100%.md", which do not exist, so they
  // open only if the name as written is tried first.
  const std::string names[] = {"my%20page.md", "100%25.md", "real space.md"};
  for (const auto& name : names) {
    v.write("Knowledge/wiki/" + name, test::wiki_file({.id = "wiki_x", .title = "Findme " + name}));
  }
  auto hits = search::search_wiki_for_root(v.root(), {.query = "findme"});
  ASSERT_TRUE(hits) << hits.error().message;
  // Fixes the number of hits so that the loop below cannot pass by having nothing to check.
  ASSERT_EQ(hits->hits.size(), 3u);
  ASSERT_TRUE(hits->skipped_paths.empty());
  for (const auto& hit : hits->hits) {
    auto r = read_wiki_page_for_root(v.root(), {hit.path});
    ASSERT_TRUE(r) << hit.path << ": " << r.error().message;
    // The answered path must equal the hit's path, not its decoded form.
    EXPECT_EQ(r->path, hit.path);
    EXPECT_EQ(r->page.title, hit.title);
  }
  // No file is literally named "real%20space.md", so the read falls back to the decoded name and
  // answers with that.
  auto decoded = read_wiki_page_for_root(v.root(), {"Knowledge/wiki/real%20space.md"});
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->path, "Knowledge/wiki/real space.md");
  // Neither the written nor the decoded name existing is still "Wiki page not found".
  auto missing = read_wiki_page_for_root(v.root(), {"Knowledge/wiki/none%20here.md"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Wiki page not found");
}

// A document that parses is returned even when its contents do not fit together, and its status
// comes back unchanged.
TEST(ReadDecisionDocument, ParsesWithoutIntegrityChecks) {
  TempVault v;
  v.write("Knowledge/decisions/sub/2024 notes.md", kDecision);
  auto r = read_decision_document_for_root(v.root(), {"Knowledge/decisions/sub/2024%20notes.md"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->doc_id, "doc_notes");
  EXPECT_EQ(r->proposal_id, "prop_notes");
  EXPECT_EQ(r->status, "whatever");
  EXPECT_EQ(r->path, "Knowledge/decisions/sub/2024 notes.md");
  EXPECT_EQ(r->checksum, markdown::sha256_checksum_bytes(kDecision));

  v.write("Knowledge/decisions/bad.md", "no frontmatter");
  using C = KnowledgeErrorCode;
  const std::string under = "Decision document path must be under Knowledge/decisions/";
  // "Knowledge/decisions" lacks the slash the prefix demands, while "Knowledge/decisions/" is
  // refused earlier, by the general path check, for its empty last segment. A missing document
  // keeps the system's message and the I/O code. The parser's error in the last row arrives
  // without a "field: " prefix.
  const Failure cases[] = {
      {"Knowledge/decisions/a.MD", C::ValidationFailed, under},
      {"knowledge/decisions/a.md", C::ValidationFailed, under},
      {"Knowledge/decisions", C::ValidationFailed, under},
      {"Knowledge/decisions/", C::ValidationFailed, "path: Path contains an empty segment"},
      {"Knowledge/decisions/none.md", C::IoError, "No such file or directory (os error 2)"},
      {"Knowledge/decisions/bad.md", C::ValidationFailed, "Missing document frontmatter"},
  };
  for (const auto& c : cases) {
    auto e = read_decision_document_for_root(v.root(), {c.input});
    ASSERT_FALSE(e) << c.input;
    expect_failure(e.error(), c);
  }
}

}  // namespace
}  // namespace tavo::knowledge::read
