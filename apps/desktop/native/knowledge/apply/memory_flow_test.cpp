// The memory flow's failure table: each step made to fail through the file-system layer.
#include <gtest/gtest.h>

#include "knowledge/apply/apply.hpp"
#include "knowledge/apply/flows.hpp"
#include "knowledge/apply/journal.hpp"
#include "knowledge/apply/test_support.hpp"
#include "knowledge/decision_parser.hpp"

namespace tavo::knowledge::apply {
namespace {

using namespace testing;
using Op = FaultyFileSystem::Op;

// These names are matched against the paths the flow uses: doc_review is the document's id, and
// mem_a and mem_b are the ids of its two proposed memories.
constexpr const char* kJournal = ".tavo/knowledge/apply-journal/doc_review.json";
// The journal is written to this temporary name first, so a fault on it hits a journal write and
// leaves the previous journal file intact.
constexpr const char* kJournalTemp = "doc_review.json.tmp";
constexpr const char* kMemA = "Knowledge/memory/mem_a.md";
constexpr const char* kMemB = "Knowledge/memory/mem_b.md";

// The document proposes two memories, both accepted, so a failure can be placed between the first
// and the second publication. The flow stages copies and a journal, links each memory into place,
// finalizes the journal, saves the document and then cleans up.
struct MemoryFlowTest : ::testing::Test {
  TempVault vault;
  TestEnv t;
  std::string doc = memory_document({{"yes", "a"}, {"yes", "b"}});
  void SetUp() override { vault.write(kDocPath, doc); }
  ApplyResult apply() { return apply_decision_document_for_root(t.env(), vault.root(), request_for(doc)); }
  std::optional<ApplyJournal> journal() {
    auto text = vault.read(kJournal);
    if (!text) return std::nullopt;
    return *journal_from_text(*text);
  }
  bool staging_exists() { return vault.exists(".tavo/knowledge/apply-tmp/doc_review"); }
};

TEST_F(MemoryFlowTest, FailuresBeforePublicationLeaveNothing) {
  const struct {
    const char* name;
    Op op;
    const char* needle;
    int nth;
    std::string message;
  } cases[] = {
      {"staged journal", Op::Write, kJournalTemp, 1, "Input/output error (os error 5)"},
      {"staging write", Op::Write, "apply-tmp/doc_review/mem_b.md", 1, "Input/output error (os error 5)"},
      {"staging directory", Op::CreateDirs, "apply-tmp/doc_review", 1, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    // The cases share one vault, so each failed run has to clean up completely or the next one
    // would start from its leftovers.
    t.fs.fail_nth(c.op, c.needle, c.nth);
    auto r = apply();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, KnowledgeErrorCode::IoError) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_FALSE(journal()) << c.name;
    EXPECT_FALSE(staging_exists()) << c.name;
    EXPECT_FALSE(vault.exists(kMemA)) << c.name;
    EXPECT_EQ(*vault.read(kDocPath), doc) << c.name;
  }
  t.fs.fault = nullptr;
  ASSERT_TRUE(apply());
}

TEST_F(MemoryFlowTest, StagedCopyThatReadsBackWrongIsNamedByMemoryId) {
  // Every read under the staging directory gains one byte, so both copies would read back wrong;
  // mem_a is named because it is checked first.
  t.fs.corrupt_read = [](const fs::path& p, std::string& bytes) {
    if (p.string().find("apply-tmp") != std::string::npos) bytes += "x";
  };
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Staged memory checksum verification failed for mem_a");
  EXPECT_FALSE(journal());
  EXPECT_FALSE(staging_exists());
}

TEST_F(MemoryFlowTest, FailedPublicationRollsBackWhatThisRunPublished) {
  // The second link fails: the first item must not outlive the journal that recorded it.
  t.fs.fail_nth(Op::Link, kMemB, 1);
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Input/output error (os error 5)");
  // mem_a was already linked when the link of mem_b failed, so its absence here is the work of the
  // rollback.
  EXPECT_FALSE(vault.exists(kMemA));
  EXPECT_FALSE(journal());
  EXPECT_FALSE(staging_exists());
  EXPECT_EQ(*vault.read(kDocPath), doc);
  t.fs.fault = nullptr;
  auto again = apply();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->committed_memory_paths.size(), 2u);
}

TEST_F(MemoryFlowTest, PublishedCopyThatReadsBackWrongOnceIsRolledBack) {
  bool corrupted = false;
  t.fs.corrupt_read = [&](const fs::path& p, std::string& bytes) {
    // The longer path keeps the staged copy out, as that ends in apply-tmp/doc_review/mem_a.md.
    // Only the first read of the published file is altered; later reads see the true bytes.
    if (!corrupted && p.string().ends_with(kMemA)) {
      corrupted = true;
      bytes += "x";
    }
  };
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::IoError);
  EXPECT_EQ(r.error().message, "Published memory checksum verification failed for Knowledge/memory/mem_a.md");
  EXPECT_FALSE(vault.exists(kMemA));
  EXPECT_FALSE(journal());
}

TEST_F(MemoryFlowTest, InflightJournalWriteFailureKeepsTheRecord) {
  // Journal writes: 1 staged, 2 in-flight a, 3 created a, 4 in-flight b.
  t.fs.fail_nth(Op::Write, kJournalTemp, 4);
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Input/output error (os error 5)");
  auto j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->state, ApplyJournalState::Staged);
  EXPECT_EQ(j->created_paths, std::vector<std::string>{kMemA});
  EXPECT_TRUE(vault.exists(kMemA));
  // The next apply rolls the record back and applies from the start.
  t.fs.fault = nullptr;
  auto again = apply();
  ASSERT_TRUE(again) << again.error().message;
  // The flag is false because the leftover record was only staged: it is undone and the apply runs
  // anew, whereas a finalized record is completed instead.
  EXPECT_FALSE(again->recovered_from_journal);
  EXPECT_FALSE(journal());
}

// A journal write that fails after a link makes the run undo its own links: at write 3 only mem_a
// is in place, at 5 and 6 both memories are.
TEST_F(MemoryFlowTest, JournalWriteAfterPublishRollsBackAndReturnsItsOwnError) {
  for (int nth : {3, 5, 6}) {  // after link a, after link b, finalized
    t.fs.fail_nth(Op::Write, kJournalTemp, nth, 28 /* ENOSPC */);
    auto r = apply();
    ASSERT_FALSE(r) << nth;
    EXPECT_EQ(r.error().code, KnowledgeErrorCode::IoError) << nth;
    EXPECT_EQ(r.error().message, "No space left on device (os error 28)") << nth;
    EXPECT_FALSE(vault.exists(kMemA)) << nth;
    EXPECT_FALSE(vault.exists(kMemB)) << nth;
    EXPECT_FALSE(journal()) << nth;
    EXPECT_FALSE(staging_exists()) << nth;
    EXPECT_EQ(*vault.read(kDocPath), doc);
  }
}

TEST_F(MemoryFlowTest, FailedDocumentSaveLeavesAFinalizedJournalTheNextApplyCompletes) {
  // The document is replaced by a rename onto its path, so this fault strikes after both memories
  // are finalized and before the document changes.
  t.fs.fail_nth(Op::Rename, kDocPath, 1);
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::ApplyRecoveryRequired);
  EXPECT_EQ(r.error().message, "Decision document save failed after memory finalization");
  ASSERT_TRUE(r.error().details);
  EXPECT_EQ(r.error().details->dump(),
            R"({"cleanup_required":false,"created_paths":["Knowledge/memory/mem_a.md","Knowledge/memory/mem_b.md"],)"
            R"("journal_path":".tavo/knowledge/apply-journal/doc_review.json","updated_paths":[]})");
  EXPECT_FALSE(vault.exists("Knowledge/decisions/.2026-03-14T091502Z-review.md.apply-tmp"));
  auto j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->state, ApplyJournalState::Finalized);
  EXPECT_EQ(j->error, "Decision document save failed after memory finalization");

  t.fs.fault = nullptr;
  // An hour is added so that a recovery using its own time would write 10:15:02 and fail the last
  // check.
  t.clock.t += std::chrono::hours(1);
  auto recovered = apply();
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(recovered->recovered_from_journal);
  EXPECT_EQ(recovered->committed_memory_paths, (std::vector<std::string>{kMemA, kMemB}));
  EXPECT_FALSE(journal());
  EXPECT_FALSE(staging_exists());
  // The document carries the interrupted apply's time, not the recovery's.
  EXPECT_NE(vault.read(kDocPath)->find("updated_at: 2026-03-14T09:15:02Z"), std::string::npos);
}

// Once the document is saved the apply counts as done, so a failed cleanup step gives a warning in
// a successful result instead of an error.
TEST_F(MemoryFlowTest, CleanupFailuresAfterTheSaveAreWarnings) {
  const struct {
    Op op;
    const char* needle;
    int nth;
    std::string warning;
    bool journal_left;
    std::optional<ApplyJournalState> state;
  } cases[] = {
      {Op::Write, kJournalTemp, 7, "Decision document saved, but apply journal update failed: Input/output error (os error 5)",
       true, ApplyJournalState::Finalized},
      {Op::Remove, "apply-journal/doc_review.json", 1,
       "Decision document saved, but apply journal cleanup failed: Input/output error (os error 5)", true,
       ApplyJournalState::DocumentSaved},
      {Op::RemoveTree, "apply-tmp/doc_review", 1, "Apply staging cleanup failed: Input/output error (os error 5)", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // Each case needs its own vault because the apply succeeds and changes the document.
    TempVault fresh;
    fresh.write(kDocPath, doc);
    // Journal write 7 records that the document is saved. If it fails, the file still says
    // Finalized; if only the deletion fails, it says DocumentSaved. Both leave a journal and set
    // the two journal fields of the result, while a failed staging cleanup does not.
    t.fs.fail_nth(c.op, c.needle, c.nth);
    auto r = apply_decision_document_for_root(t.env(), fresh.root(), request_for(doc));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->warnings, std::vector<std::string>{c.warning});
    EXPECT_EQ(r->journal_cleanup_required.has_value(), c.journal_left);
    EXPECT_EQ(r->journal_path.has_value(), c.journal_left);
    auto text = fresh.read(kJournal);
    ASSERT_EQ(text.has_value(), c.state.has_value());
    if (text) EXPECT_EQ(journal_from_text(*text)->state, *c.state);
  }
}

TEST_F(MemoryFlowTest, PlanningAndPreflightRefusals) {
  // An existing file that differs from the planned name only in ASCII case.
  vault.write("Knowledge/memory/MEM_B.md", "x");
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::AlreadyExists);
  EXPECT_EQ(r.error().message, "Memory output path already exists: Knowledge/memory/mem_b.md");
  EXPECT_FALSE(journal());

  auto parsed = *decision_document::parse_decision_document(doc);
  auto outcomes = *collect_decision_outcomes(parsed);
  auto plans = plan_memory_writes(vault.root(), parsed, outcomes, kDocPath, "2026-03-14T09:15:02Z");
  ASSERT_TRUE(plans);
  EXPECT_EQ((*plans)[0].staged_path, vault.root() / ".tavo/knowledge/apply-tmp/doc_review/mem_a.md");
  (*plans)[1].path = (*plans)[0].path;
  // Both plans now point at mem_a.md, so the duplicate is found within the list itself and not on
  // disk.
  auto dup = preflight_memory_paths(t.env(), vault.root(), *plans);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "Duplicate memory output path: Knowledge/memory/mem_a.md");

  // With a target id that no proposal in the document has, planning itself already fails.
  outcomes[1].target_change_id = "change_gone";
  auto missing = plan_memory_writes(vault.root(), parsed, outcomes, kDocPath, "2026-03-14T09:15:02Z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Decision target has no proposal");
}

}  // namespace
}  // namespace tavo::knowledge::apply
