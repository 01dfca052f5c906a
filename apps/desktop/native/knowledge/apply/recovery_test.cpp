// Leftover journals met by the next apply.
#include <gtest/gtest.h>

#include <stdexcept>

#include "knowledge/apply/apply.hpp"
#include "knowledge/apply/file_ops.hpp"
#include "knowledge/apply/journal.hpp"
#include "knowledge/apply/test_support.hpp"
#include "knowledge/checksums.hpp"

namespace tavo::knowledge::apply {
namespace {

using namespace testing;
using Op = FaultyFileSystem::Op;

// The file name comes from "doc_review", the doc_id memory_document uses when a test gives none.
constexpr const char* kJournal = ".tavo/knowledge/apply-journal/doc_review.json";
constexpr const char* kMemA = "Knowledge/memory/mem_a.md";

// The tests leave a journal on disk with one apply, clear the fault and apply again to see what
// the journal decides. Item a is answered yes and item b no, so mem_a is the one file to publish.
struct RecoveryTest : ::testing::Test {
  TempVault vault;
  TestEnv t;
  std::string doc = memory_document({{"yes", "a"}, {"no", "b"}});
  void SetUp() override { vault.write(kDocPath, doc); }
  // The checksum is taken from `doc`, not from the disk. A test that changes the document on disk
  // must update `doc` or pass `checksum`, unless the mismatch is what it wants.
  ApplyResult apply(bool recover = true, std::optional<std::string> checksum = std::nullopt) {
    auto request = request_for(doc);
    request.recover = recover;
    if (checksum) request.expected_checksum = *checksum;
    return apply_decision_document_for_root(t.env(), vault.root(), request);
  }
  // The journal as a kill between the link of mem_a and the next journal write leaves it.
  void leave_inflight_journal() {
    // Failing the rename onto the document stops the apply after mem_a was published, so both the
    // file and a journal stay behind for the edits below.
    t.fs.fail_nth(Op::Rename, kDocPath, 1);
    ASSERT_FALSE(apply());
    t.fs.fault = nullptr;
    auto j = journal();
    j.state = ApplyJournalState::Staged;
    // mem_a is now known to the journal as in flight, not as created, so recovery must look at the
    // file itself to learn whether the link happened.
    j.inflight_publish_path = kMemA;
    j.created_paths.clear();
    j.finalized_memory_paths.clear();
    j.error.reset();
    rewrite(j);
  }
  // Throws when there is no journal file. The text must also parse, since the result is
  // dereferenced unchecked.
  ApplyJournal journal() {
    auto text = vault.read(kJournal);
    if (!text) throw std::runtime_error("no journal");
    return *journal_from_text(*text);
  }
  void rewrite(const ApplyJournal& j) { vault.write(kJournal, *journal_to_text(j)); }
};

TEST_F(RecoveryTest, StagedJournalWithAChangedCreatedFileNeedsManualCleanup) {
  leave_inflight_journal();
  // These bytes differ from the planned ones, so a rollback may not delete the file.
  vault.write(kMemA, "edited by hand\n");
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::ApplyRecoveryRequired);
  EXPECT_EQ(r.error().message, "Inflight publish checksum mismatch: Knowledge/memory/mem_a.md");
  EXPECT_EQ(journal().state, ApplyJournalState::CleanupRequired);
  EXPECT_EQ(journal().error, "Inflight publish checksum mismatch: Knowledge/memory/mem_a.md");
  // The first refusal stored CleanupRequired, so this apply stops at that state with the general
  // message and leaves the hand edit alone.
  auto again = apply();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Apply journal requires manual cleanup");
  EXPECT_EQ(*vault.read(kMemA), "edited by hand\n");
}

TEST_F(RecoveryTest, StagedJournalWhoseFileWasDeletedRollsBackAndApplies) {
  leave_inflight_journal();
  std::filesystem::remove(vault.root() / kMemA);
  auto r = apply();
  ASSERT_TRUE(r) << r.error().message;
  // Nothing was left to complete, so the old journal is rolled back and mem_a is written by a
  // fresh apply.
  EXPECT_FALSE(r->recovered_from_journal);
  EXPECT_TRUE(vault.exists(kMemA));
}

TEST_F(RecoveryTest, FinalizedJournalOfAPendingDocument) {
  t.fs.fail_nth(Op::Rename, kDocPath, 1);  // the document save fails after finalization
  ASSERT_FALSE(apply());
  t.fs.fault = nullptr;
  // Includes ".tavo/", so a refusal without `recover` may not change even the journal.
  const auto disk = snapshot(vault.root(), true);
  auto refused = apply(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, KnowledgeErrorCode::ApplyRecoveryRequired);
  EXPECT_EQ(refused.error().message, "Finalized apply journal requires recovery");
  EXPECT_EQ(snapshot(vault.root(), true), disk);

  // The document was edited since and the request carries the edited text's checksum.
  auto edited = doc + "More prose.\n";
  vault.write(kDocPath, edited);
  // The request agrees with the disk here, so the edit is found by comparing with the journal, and
  // the document itself is marked apply_failed.
  auto r = apply(true, markdown::sha256_checksum_bytes(edited));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::ApplyFailed);
  EXPECT_EQ(r.error().message, "Finalized journal mismatch marked decision document apply_failed");
  EXPECT_EQ(journal().state, ApplyJournalState::CleanupRequired);
  const auto saved = *vault.read(kDocPath);
  EXPECT_NE(saved.find("status: apply_failed"), std::string::npos);
  EXPECT_NE(saved.find("last_apply_error: Decision document checksum does not match finalized journal"),
            std::string::npos);
}

TEST_F(RecoveryTest, FinalizedJournalWhenTheDocumentChangedAfterTheRequest) {
  t.fs.fail_nth(Op::Rename, kDocPath, 1);
  ASSERT_FALSE(apply());
  t.fs.fault = nullptr;
  vault.write(kDocPath, doc + "x\n");
  // The request still carries the checksum of the text without "x\n", so the document is left as
  // it is and the error goes into the journal alone.
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Finalized journal mismatch requires recovery");
  EXPECT_EQ(*vault.read(kDocPath), doc + "x\n");
  EXPECT_EQ(journal().error, "Decision document checksum does not match request");
}

TEST_F(RecoveryTest, DocumentSavedJournalIsRemovedAndTheDocumentIsNotPending) {
  // A journal that cannot be removed does not fail the apply, because the document is already
  // saved by then.
  t.fs.fail_nth(Op::Remove, kJournal, 1);
  auto r = apply();
  ASSERT_TRUE(r);
  ASSERT_EQ(journal().state, ApplyJournalState::DocumentSaved);
  t.fs.fault = nullptr;
  // Takes over the saved text so that the next request matches the disk and the refusal comes from
  // the status, not from the checksum.
  doc = *vault.read(kDocPath);
  auto again = apply();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, KnowledgeErrorCode::NotPending);
  EXPECT_FALSE(vault.exists(kJournal));
}

TEST_F(RecoveryTest, JournalOfAnotherDocIdIsRefusedBeforeAnyFileIsTouched) {
  leave_inflight_journal();
  auto j = journal();
  j.doc_id = "doc_other";
  rewrite(j);
  // A cleanup that followed the journal's doc_id would reach this directory, and the snapshot
  // comparison would show the loss.
  vault.write(".tavo/knowledge/apply-tmp/doc_other/keep.md", "keep");
  const auto disk = snapshot(vault.root(), true);
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::ApplyRecoveryRequired);
  EXPECT_EQ(r.error().message, "Journal doc_id does not match decision document");
  EXPECT_EQ(snapshot(vault.root(), true), disk);
}

TEST_F(RecoveryTest, CompletedDocumentWithAMismatchingJournal) {
  // The apply still succeeds, leaving a completed document beside a journal in an earlier state.
  // The count of 5 belongs to a document with one yes answer.
  t.fs.fail_nth(Op::Write, "doc_review.json.tmp", 5);  // the document_saved journal write
  ASSERT_TRUE(apply());
  t.fs.fault = nullptr;
  // The published file no longer matches the journal, so the next apply must keep the journal and
  // refuse.
  vault.write(kMemA, "changed\n");
  doc = *vault.read(kDocPath);
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Finalized journal does not match completed decision document");
  EXPECT_TRUE(vault.exists(kJournal));
}

}  // namespace
}  // namespace tavo::knowledge::apply
