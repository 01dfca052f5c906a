// The wiki flow: creates and updates, planning refusals and the failures that differ from
// the memory flow.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "knowledge/apply/apply.hpp"
#include "knowledge/apply/file_ops.hpp"
#include "knowledge/apply/journal.hpp"
#include "knowledge/apply/test_support.hpp"
#include "knowledge/checksums.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::apply {
namespace {

using namespace testing;
using Op = FaultyFileSystem::Op;

// Relative to the vault, so tests that match it against absolute paths compare the end of the
// path.
constexpr const char* kJournal = ".tavo/knowledge/apply-journal/doc_review.json";

// `doc` starts empty, so a test calls put before apply; the request's checksum then matches the
// file on disk.
struct WikiFlowTest : ::testing::Test {
  TempVault vault;
  TestEnv t;
  std::string doc;
  // Archived and dated 2024, unlike a page the flow creates, so an update that failed to keep the
  // old fields would show.
  std::string old_page = wiki_page_file("wiki_old_id", "Old", "Old text.\n", "archived");

  void put(const std::vector<WikiItemSpec>& items) {
    doc = wiki_document(items);
    vault.write(kDocPath, doc);
  }
  ApplyResult apply() { return apply_decision_document_for_root(t.env(), vault.root(), request_for(doc)); }
  std::string old_checksum() const { return markdown::sha256_checksum_bytes(old_page); }
};

TEST_F(WikiFlowTest, CreatesAndUpdatesPages) {
  vault.write("Knowledge/wiki/Old.md", old_page);
  // Three outcomes in one document: an update, a create and a declined item, which must not appear
  // among the committed paths.
  put({{"yes", "upd", "Knowledge/wiki/Old.md", old_checksum()},
       {"yes", "new", "Knowledge/wiki/concepts/event-loop.md"},
       {"no", "skip", "Knowledge/wiki/Skip.md"}});
  auto r = apply();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->committed_wiki_paths,
            (std::vector<std::string>{"Knowledge/wiki/Old.md", "Knowledge/wiki/concepts/event-loop.md"}));
  auto created = markdown::parse_wiki_page(*vault.read("Knowledge/wiki/concepts/event-loop.md"));
  ASSERT_TRUE(created);
  // The id is built from the whole path in lower case, with "/", "-" and "." turned into
  // underscores, after the prefix "wiki_".
  EXPECT_EQ(created->id, "wiki_knowledge_wiki_concepts_event_loop_md");
  EXPECT_EQ(created->status, WikiPageStatus::Active);
  auto updated = markdown::parse_wiki_page(*vault.read("Knowledge/wiki/Old.md"));
  ASSERT_TRUE(updated);
  // The page keeps its identity; the proposal brings the content.
  EXPECT_EQ(updated->id, "wiki_old_id");
  EXPECT_EQ(updated->status, WikiPageStatus::Archived);
  EXPECT_EQ(updated->created_at, "2024-01-02T03:04:05Z");
  // The time of ManualClock, while created_at keeps the value from the old page.
  EXPECT_EQ(updated->updated_at, "2026-03-14T09:15:02Z");
  EXPECT_EQ(updated->title, "Page upd");
  EXPECT_FALSE(vault.exists(kJournal));
}

TEST_F(WikiFlowTest, TheCheckedPathIsTheWrittenPath) {
  // A proposal path that normalises: the page is written, journalled and reported under the
  // normalised form, and the staged name comes from it.
  put({{"yes", "a", "Knowledge\\wiki\\Spaced.md"}});
  auto r = apply();
  ASSERT_TRUE(r) << r.error().message;
  // The proposal wrote backslashes; the result reports the path with forward slashes.
  EXPECT_EQ(r->committed_wiki_paths, std::vector<std::string>{"Knowledge/wiki/Spaced.md"});
  EXPECT_TRUE(vault.exists("Knowledge/wiki/Spaced.md"));
}

TEST_F(WikiFlowTest, PlanningRefusals) {
  vault.write("Knowledge/wiki/Old.md", old_page);
  vault.write("Knowledge/wiki/Taken.md", "x");
  // Neither 0xff nor 0xfe can occur in UTF-8. The matching case passes the checksum of these very
  // bytes, so it gets past the change check and fails on the encoding.
  vault.write("Knowledge/wiki/Binary.md", "\xff\xfe");
  // The third case asks for "taken.md" while "Taken.md" exists, so the clash must be found without
  // regard to case. The fourth shows the reverse for page types: "concept" is accepted elsewhere,
  // "Concept" is not.
  const struct {
    std::vector<WikiItemSpec> items;
    KnowledgeErrorCode code;
    std::string message;
  } cases[] = {
      {{{"yes", "a", "Knowledge/wiki/Old.md", markdown::sha256_checksum_bytes("edited")}},
       KnowledgeErrorCode::DocumentChanged, "Wiki page changed before apply: Knowledge/wiki/Old.md"},
      {{{"yes", "a", "Knowledge/wiki/Binary.md", markdown::sha256_checksum_bytes("\xff\xfe")}},
       KnowledgeErrorCode::ValidationFailed, "Wiki page is not UTF-8: Knowledge/wiki/Binary.md"},
      {{{"yes", "a", "Knowledge/wiki/taken.md"}}, KnowledgeErrorCode::AlreadyExists,
       "Wiki output path already exists: Knowledge/wiki/taken.md"},
      {{{"yes", "a", "Knowledge/wiki/A.md", std::nullopt, "Concept"}}, KnowledgeErrorCode::ValidationFailed,
       "Unsupported wiki page_type: Concept"},
  };
  // The cases share one vault. A journal left by one of them would be met by the next apply, so
  // its absence is checked each time.
  for (const auto& c : cases) {
    put(c.items);
    auto r = apply();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(vault.exists(kJournal));
    EXPECT_EQ(*vault.read("Knowledge/wiki/Old.md"), old_page);
  }
}

TEST_F(WikiFlowTest, PageEditedDuringApplyIsRefusedAndEarlierCreatesRolledBack) {
  vault.write("Knowledge/wiki/Old.md", old_page);
  // The create comes first, so that New.md is already published when the changed page is noticed
  // and there is something to roll back.
  put({{"yes", "new", "Knowledge/wiki/New.md"}, {"yes", "upd", "Knowledge/wiki/Old.md", old_checksum()}});
  bool edited = false;
  // Someone saves the page after planning: edit it while the in-flight journal is written.
  t.fs.fault = [&](Op op, const fs::path& p) -> std::optional<std::error_code> {
    // Fires at the first journal rename after New.md appears; the flag prevents a second edit. The
    // vault helpers bypass the hooked file system, so the edit does not call the hook again.
    if (op == Op::Rename && p.string().ends_with(kJournal) && vault.exists("Knowledge/wiki/New.md") && !edited) {
      edited = true;
      vault.write("Knowledge/wiki/Old.md", "edited\n");
    }
    return std::nullopt;
  };
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::DocumentChanged);
  EXPECT_EQ(r.error().message, "Wiki page changed during apply: Knowledge/wiki/Old.md");
  // The other person's edit survives, the new page is gone and the document keeps its bytes, so
  // the user can start over.
  EXPECT_EQ(*vault.read("Knowledge/wiki/Old.md"), "edited\n");
  EXPECT_FALSE(vault.exists("Knowledge/wiki/New.md"));
  EXPECT_FALSE(vault.exists(kJournal));
  EXPECT_EQ(*vault.read(kDocPath), doc);
}

TEST_F(WikiFlowTest, JournalFailureAfterAPublishedUpdateRequiresManualCleanup) {
  vault.write("Knowledge/wiki/Old.md", old_page);
  // The update stands first because a published create could still be deleted, while a replaced
  // page cannot be brought back.
  put({{"yes", "upd", "Knowledge/wiki/Old.md", old_checksum()}, {"yes", "new", "Knowledge/wiki/New.md"}});
  // Journal writes: 1 staged, 2 in-flight update, 3 after the update.
  t.fs.fail_nth(Op::Write, "doc_review.json.tmp", 3);
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::ApplyRecoveryRequired);
  EXPECT_EQ(r.error().message, "Journal update failed after wiki update publish: Input/output error (os error 5)");
  ASSERT_TRUE(r.error().details);
  EXPECT_EQ((*r.error().details)["cleanup_required"], true);
  // Write 3 alone was made to fail, so the later write that recorded cleanup_required went
  // through. The next refusal comes from that record, not from the fault.
  t.fs.fault = nullptr;
  auto again = apply();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Apply journal requires manual cleanup");
}

TEST_F(WikiFlowTest, FailedCreateAfterAPublishedUpdateKeepsTheRecord) {
  // No copy of the old page is kept, so the update cannot be undone: the journal stays, in
  // cleanup_required, naming the page, instead of vanishing under a pending document.
  vault.write("Knowledge/wiki/Old.md", old_page);
  put({{"yes", "upd", "Knowledge/wiki/Old.md", old_checksum()}, {"yes", "new", "Knowledge/wiki/New.md"}});
  // A create is published by linking its final name, so this fault hits New.md and leaves the
  // update before it alone.
  t.fs.fail_nth(Op::Link, "Knowledge/wiki/New.md", 1);
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::ApplyRecoveryRequired);
  EXPECT_EQ(r.error().message, "Wiki update was published and requires manual recovery: Knowledge/wiki/Old.md");
  auto journal = journal_from_text(*vault.read(kJournal));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, ApplyJournalState::CleanupRequired);
  EXPECT_EQ(journal->updated_paths, std::vector<std::string>{"Knowledge/wiki/Old.md"});
}

// Runs `body` in a child process as the user "nobody"; its exit code, or -1 when that cannot be.
int run_as_nobody(const std::function<int()>& body) {
  const passwd* pw = ::getpwnam("nobody");
  // Changing to another user needs root, so without it the caller gets -1 and can skip.
  if (!pw || ::getuid() != 0) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // Empties the stdio buffers before the fork, or the child would hold a copy of unwritten output
  // and could print it twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child has to end in _exit. Returning would run the remaining tests a second time and
  // destroy the vault the parent still uses.
  if (pid == 0) {
    // The group goes first, because setgid is no longer permitted once the user id has been given
    // up. Exit code 125 marks a failed switch, apart from the codes of `body`.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(WikiFlowTest, UpdateKeepsThePagesModeAndExtendedAttributes) {
  vault.write("Knowledge/wiki/Old.md", old_page);
  const std::string page = (vault.root() / "Knowledge/wiki/Old.md").string();
  // Some file systems have no user attributes, which says nothing about the flow, so the test is
  // skipped there. The length 3 leaves out the terminating zero.
  if (::setxattr(page.c_str(), "user.origin", "web", 3, 0) != 0) GTEST_SKIP() << "no extended attributes here";
  ASSERT_EQ(::chmod(page.c_str(), 0640), 0);
  put({{"yes", "upd", "Knowledge/wiki/Old.md", old_checksum()}});
  auto r = apply();
  ASSERT_TRUE(r) << r.error().message;
  // Proves that the page was really replaced; an untouched file would keep its mode and attributes
  // anyway.
  EXPECT_NE(*vault.read("Knowledge/wiki/Old.md"), old_page);
  // Zero-filled because getxattr returns three bytes without a terminator, which the string
  // comparison needs.
  char value[16] = {};
  EXPECT_EQ(::getxattr(page.c_str(), "user.origin", value, sizeof value), 3);
  EXPECT_STREQ(value, "web");
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A page the user may not write is not replaced behind its permission bits.
TEST(GuardedReplace, ReadOnlyTargetIsRefused) {
  TempVault dir;
  // mkdtemp makes the directory private to its owner, and the other user must be able to create
  // files in it. With the directory writable, a rename would be allowed, so the refusal has to
  // come from the page's own mode.
  ASSERT_EQ(::chmod(dir.root().c_str(), 0777), 0);
  const fs::path target = dir.root() / "page.md";
  const int rc = run_as_nobody([&] {
    // Written inside the child so that the page belongs to the unprivileged user, who may then
    // change its mode.
    dir.write("page.md", "old");
    if (::chmod(target.c_str(), 0444) != 0) return 10;
    // The checksum matches the content, so a changed page cannot be the reason for the refusal.
    auto r = guarded_replace_file(default_env(), target, markdown::sha256_checksum_bytes("old"), "new");
    // Each check has its own exit code, as the child's result reaches the parent as a number: 1
    // for a replaced page, 2 for another error, 3 for changed bytes, 4 for a leftover temporary
    // file.
    if (r) return 1;
    if (r.error().code != KnowledgeErrorCode::IoError || r.error().message != "Permission denied (os error 13)") return 2;
    if (dir.read("page.md") != "old") return 3;
    if (dir.exists(".page.md.apply-tmp")) return 4;
    return 0;
  });
  if (rc == -1 || rc == 125) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tavo::knowledge::apply
