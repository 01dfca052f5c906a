/*
 * Checks the journal from its exact JSON text to its behaviour on disk. The text tests pin the
 * layout, the round trip, the tolerated gaps and the inputs that must be refused. The disk tests
 * use a temporary vault and a file system that can be told to fail, to show how paths are
 * classified and what remains after a failed write. Most of them start from one shared sample
 * journal.
 */
#include <gtest/gtest.h>

#include "knowledge/apply/file_ops.hpp"
#include "knowledge/apply/journal.hpp"
#include "knowledge/apply/test_support.hpp"
#include "knowledge/checksums.hpp"

namespace tavo::knowledge::apply {
namespace {

using namespace testing;

// The plans list mem_b before mem_a on purpose, so that planning order and key order can be told
// apart in the output. One outcome has a memory path and the other has none, which covers both
// forms of a result entry. The fixed time makes separate calls return equal journals.
ApplyJournal memory_journal() {
  std::vector<ZeroWriteOutcome> outcomes{
      {"decision_b", "change_b", "Knowledge/memory/mem_b.md", std::nullopt, DecisionOptionId::Yes},
      {"decision_c", "change_c", std::nullopt, std::nullopt, DecisionOptionId::Other}};
  return ApplyJournal::make("doc_weekly_review", "prop_x", "Knowledge/decisions/x.md", "sha256:before",
                            {{"Knowledge/memory/mem_b.md", "sha256:b", std::nullopt},
                             {"Knowledge/memory/mem_a.md", "sha256:a", std::nullopt}},
                            outcomes, "2026-03-14T09:15:02Z");
}

// Compares the full text, so a changed key, order or indent fails. The planned paths stay b, a
// while the checksums come out a, b. The unset in-flight path and error must not appear at all.
TEST(Journal, FreshMemoryJournalText) {
  const auto text = journal_to_text(memory_journal());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "apply_id": "apply_doc_weekly_review_20260314T091502Z",
  "doc_id": "doc_weekly_review",
  "proposal_id": "prop_x",
  "decision_document_path": "Knowledge/decisions/x.md",
  "decision_document_checksum_before": "sha256:before",
  "target_kind": "memory",
  "state": "staged",
  "planned_memory_paths": [
    "Knowledge/memory/mem_b.md",
    "Knowledge/memory/mem_a.md"
  ],
  "planned_wiki_paths": [],
  "created_paths": [],
  "updated_paths": [],
  "finalized_memory_paths": [],
  "finalized_wiki_paths": [],
  "memory_checksums": {
    "Knowledge/memory/mem_a.md": "sha256:a",
    "Knowledge/memory/mem_b.md": "sha256:b"
  },
  "wiki_checksums": {},
  "wiki_update_expected_checksums": {},
  "decision_results": [
    {
      "decision_id": "decision_b",
      "target_change_id": "change_b",
      "selected_option_id": "yes",
      "status": "committed",
      "memory_path": "Knowledge/memory/mem_b.md"
    },
    {
      "decision_id": "decision_c",
      "target_change_id": "change_c",
      "selected_option_id": "other",
      "status": "needs_revision"
    }
  ],
  "created_at": "2026-03-14T09:15:02Z",
  "updated_at": "2026-03-14T09:15:02Z"
})");
  auto back = journal_from_text(*text);
  ASSERT_TRUE(back) << back.error();
  // Compares every field through the defaulted operator==, so a field that the writer or the
  // reader forgets shows up once the sample gives it a value other than its default.
  EXPECT_EQ(*back, memory_journal());
}

TEST(Journal, ReaderDefaultsAndRefusals) {
  auto j = memory_journal();
  j.inflight_publish_path = "Knowledge/memory/mem_b.md";
  auto full = nlohmann::ordered_json::parse(*journal_to_text(j));
  // Works on a copy, so each case differs from the full journal only by the keys it names.
  auto without = [&](std::initializer_list<const char*> keys) {
    auto copy = full;
    for (const auto* k : keys) copy.erase(k);
    return copy.dump();
  };
  // The wiki keys and target_kind may be missing; unknown keys and a null optional are fine.
  auto lenient = nlohmann::ordered_json::parse(without({"target_kind", "planned_wiki_paths", "updated_paths",
                                                        "finalized_wiki_paths", "wiki_checksums",
                                                        "wiki_update_expected_checksums"}));
  lenient["note"] = "x";
  lenient["inflight_publish_path"] = nullptr;
  auto read = journal_from_text(lenient.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->target_kind, "memory");
  EXPECT_FALSE(read->inflight_publish_path);

  // The enumerator spelling must fail: only the lower-case word is the stored form. The option
  // below is tested in the same way.
  auto staged_capital = full;
  staged_capital["state"] = "Staged";
  auto option = full;
  option["decision_results"][0]["selected_option_id"] = "Yes";
  std::string duplicate = full.dump();
  // Position 1 is just after the opening brace, so doc_id now occurs twice in the top-level
  // object.
  duplicate.insert(1, R"("doc_id":"doc_a",)");
  // Covers two missing required keys, the wrong-case state and option, the duplicate key, empty
  // text, an empty object and text after the end.
  for (const std::string& bad : {without({"created_paths"}), without({"decision_results"}), staged_capital.dump(),
                                 option.dump(), duplicate, std::string(), std::string("{}"), full.dump() + " x"}) {
    EXPECT_FALSE(journal_from_text(bad)) << bad;
  }

  TempVault vault;
  TestEnv t;
  // An empty journal file is malformed, while doc_b below has no file and reads as none without an
  // error.
  vault.write(".tavo/knowledge/apply-journal/doc_a.json", "");
  auto empty = read_journal(t.env(), vault.root(), "doc_a");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, KnowledgeErrorCode::ValidationFailed);
  EXPECT_TRUE(empty.error().message.starts_with("Malformed apply journal: "));
  auto none = read_journal(t.env(), vault.root(), "doc_b");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Only old.md carries an expected checksum, so only that page counts as an update.
TEST(Journal, LookupsAcrossMemoryAndWiki) {
  auto w = ApplyJournal::make_wiki("doc_a", "prop_a", "Knowledge/decisions/a.md", "sha256:x",
                                   {{"Knowledge/wiki/new.md", "sha256:n", std::nullopt},
                                    {"Knowledge/wiki/old.md", "sha256:o", "sha256:before"}},
                                   {}, "2026-03-14T09:15:02Z");
  EXPECT_EQ(w.target_kind, "wiki");
  EXPECT_TRUE(w.is_wiki_update_path("Knowledge/wiki/old.md"));
  EXPECT_FALSE(w.is_wiki_update_path("Knowledge/wiki/new.md"));
  // Puts the same path in both maps by hand. The result must then be "sha256:m" and not the wiki
  // value "sha256:n".
  w.memory_checksums["Knowledge/wiki/new.md"] = "sha256:m";
  EXPECT_EQ(w.checksum_for_path("Knowledge/wiki/new.md"), "sha256:m");
  EXPECT_EQ(w.checksum_for_path("Knowledge/wiki/old.md"), "sha256:o");
  EXPECT_FALSE(w.checksum_for_path("Knowledge/wiki/none.md"));
}

// The file holds "A": its real checksum matches, any other text differs, and a path without a file
// is missing.
TEST(Journal, PathStateOnDisk) {
  TempVault vault;
  TestEnv t;
  vault.write("Knowledge/memory/a.md", "A");
  const auto env = t.env();
  EXPECT_EQ(*journal_path_state(env, vault.root(), "Knowledge/memory/a.md", markdown::sha256_checksum_bytes("A")),
            JournalPathState::Matches);
  EXPECT_EQ(*journal_path_state(env, vault.root(), "Knowledge/memory/a.md", "sha256:unused"), JournalPathState::Differs);
  EXPECT_EQ(*journal_path_state(env, vault.root(), "Knowledge/memory/b.md", "sha256:unused"), JournalPathState::Missing);
  // Set only after the legitimate reads above. From here on any read fails the test, which proves
  // that unsafe paths are refused before the disk is reached. Returning nullopt injects no error.
  t.fs.fault = [](FaultyFileSystem::Op op, const fs::path&) -> std::optional<std::error_code> {
    if (op == FaultyFileSystem::Op::Read) ADD_FAILURE() << "read an unsafe path";
    return std::nullopt;
  };
  for (const char* unsafe : {"../outside.md", "/etc/passwd"}) {
    auto r = journal_path_state(env, vault.root(), unsafe, "sha256:unused");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, KnowledgeErrorCode::ValidationFailed);
  }
}

TEST(Journal, AtomicWriteKeepsThePreviousJournalOnFailure) {
  TempVault vault;
  TestEnv t;
  const fs::path file = journal_path(vault.root(), "doc_weekly_review");
  auto first = memory_journal();
  ASSERT_TRUE(write_journal_atomic(t.env(), file, first));
  auto second = first;
  second.state = ApplyJournalState::Finalized;
  // Makes the rename onto the journal file fail, the step at which the new text would replace the
  // old.
  t.fs.fail_nth(FaultyFileSystem::Op::Rename, "doc_weekly_review.json", 1);
  ASSERT_FALSE(write_journal_atomic(t.env(), file, second));
  // The stored journal must still be the complete first version, not a partial or newer one.
  EXPECT_EQ(*journal_from_text(*vault.read(".tavo/knowledge/apply-journal/doc_weekly_review.json")), first);
  // With the fault cleared, the same write must succeed, so the failed attempt may leave nothing
  // behind that blocks a retry.
  t.fs.fault = nullptr;
  ASSERT_TRUE(write_journal_atomic(t.env(), file, second));
  EXPECT_EQ(journal_from_text(*vault.read(".tavo/knowledge/apply-journal/doc_weekly_review.json"))->state,
            ApplyJournalState::Finalized);
  EXPECT_FALSE(vault.exists(".tavo/knowledge/apply-journal/doc_weekly_review.json.tmp"));
  ASSERT_TRUE(remove_journal_file(t.env(), file));
  // The second removal finds no file and must still succeed, so cleanup can be repeated.
  ASSERT_TRUE(remove_journal_file(t.env(), file));
}

}  // namespace
}  // namespace tavo::knowledge::apply
