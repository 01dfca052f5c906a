/*
 * Checks how lock files are held, refused, taken over and released, using a real temporary
 * directory, a settable clock and injectable file-system faults. Several cases leave a lock file
 * behind, move the clock past its modification time and call acquire_lock_file, then look at the
 * names or the inode left in the directory. Races are played out in one thread: a fault hook
 * changes the directory just before a chosen operation and returns no error, so the operation
 * itself still runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "knowledge/apply/locks.hpp"
#include "knowledge/apply/test_support.hpp"
#include "knowledge/checksums.hpp"

namespace tavo::knowledge::apply {
namespace {

using namespace testing;
using std::chrono::seconds;

struct LockTest : ::testing::Test {
  TempVault vault;
  TestEnv t;
  fs::path lock = vault.root() / ".tavo/knowledge/apply-lock/doc_abc.lock";

  // A lock file left behind, with its modification time as the clock's now.
  FileStat leave_lock() {
    vault.write(".tavo/knowledge/apply-lock/doc_abc.lock", "");
    auto st = t.fs.stat(lock);
    // The file system stamps the file with real time, so the test clock is set to that stamp and
    // ages are then counted from zero.
    t.clock.t = st->modified;
    return *st;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out = *t.fs.list_names(lock.parent_path());
    // Sorted because a directory listing has no fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LockTest, HeldWhileTheObjectLivesAndRefusedMeanwhile) {
  {
    auto first = ApplyLock::acquire(t.env(), vault.root(), "doc_abc");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), lock);
    auto second = ApplyLock::acquire(t.env(), vault.root(), "doc_abc");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ApplyServiceError::apply_in_progress("Decision document apply is already in progress"));
    // The refused attempt built no lock object, so it must not have removed the first holder's
    // file.
    EXPECT_TRUE(fs::exists(lock));
  }
  EXPECT_FALSE(fs::exists(lock));
  // Released by someone else first: the release stays silent.
  auto again = ApplyLock::acquire(t.env(), vault.root(), "doc_abc");
  ASSERT_TRUE(again);
  fs::remove(lock);
}

TEST_F(LockTest, StaleBoundaryIsMoreThan1800Seconds) {
  const struct {
    std::chrono::nanoseconds age;
    bool taken;
  } cases[] = {
      {seconds(1800), false},
      {seconds(1800) + std::chrono::nanoseconds(1), true},
      {seconds(1801), true},
      {-seconds(3600), false},  // modified in the future
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    const FileStat before = leave_lock();
    t.clock.t = before.modified + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.age);
    auto r = acquire_lock_file(t.env(), lock, kApplyLockBusy);
    EXPECT_EQ(r.has_value(), c.taken);
    if (c.taken) {
      // A fresh lock under the same name, and no aside file left.
      EXPECT_EQ(names(), std::vector<std::string>{"doc_abc.lock"});
      // The stale file still exists under its aside name while the new lock is created, so its
      // inode number cannot be reused and the two must differ.
      EXPECT_NE(t.fs.stat(lock)->inode, before.inode);
    } else {
      EXPECT_EQ(r.error().code, KnowledgeErrorCode::ApplyInProgress);
      EXPECT_EQ(t.fs.stat(lock)->inode, before.inode);
    }
    // acquire_lock_file returns no owning object, so the file has to be removed by hand before the
    // next case.
    fs::remove(lock);
  }
}

TEST_F(LockTest, TakeoverMovesAsideUnderTheTimeAndRefusesWhileAnotherTakesOver) {
  leave_lock();
  t.clock.t += seconds(7200);
  EXPECT_EQ(stale_aside_path(lock, std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(7) +
                                       std::chrono::minutes(3) + seconds(21)),
            lock.parent_path() / "doc_abc.stale-20261214T070321Z");
  // The aside removal fails: the aside file stays beside the new lock.
  t.fs.fail_nth(FaultyFileSystem::Op::Remove, ".stale-", 1);
  // Failing to delete the aside file does not fail the takeover, since the new lock already exists
  // by then.
  ASSERT_TRUE(acquire_lock_file(t.env(), lock, kApplyLockBusy));
  EXPECT_EQ(names().size(), 2u);
  fs::remove_all(lock.parent_path());

  // Another process holds the directory guard: answer at once, touch nothing.
  leave_lock();
  t.clock.t += seconds(7200);
  t.fs.fault = nullptr;
  auto guard = t.fs.try_lock_directory(lock.parent_path());
  ASSERT_TRUE(guard);
  RealFileSystem other;  // a second descriptor, as another process would have
  const ApplyEnv other_env{other, t.clock};
  auto r = acquire_lock_file(other_env, lock, kApplyLockBusy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::ApplyInProgress);
  EXPECT_EQ(names(), std::vector<std::string>{"doc_abc.lock"});
}

// The first creation fails on the existing file, then the hook deletes it just before the stat, so
// the judgement is Gone and the lock is created without a rename.
TEST_F(LockTest, LockThatVanishesBeforeTheCheckIsTaken) {
  leave_lock();
  bool removed = false;
  t.fs.fault = [&](FaultyFileSystem::Op op, const fs::path& p) -> std::optional<std::error_code> {
    if (op == FaultyFileSystem::Op::Stat && !removed && p == lock) {
      removed = true;
      fs::remove(lock);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(acquire_lock_file(t.env(), lock, kApplyLockBusy));
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(LockTest, LockCreatedByAnotherDuringTheTakeoverRefusesAndLeavesNoAsideFile) {
  leave_lock();
  t.clock.t += seconds(7200);
  bool created = false;
  // The test for a missing lock skips the first creation attempt, when the stale file is still
  // there; the hook acts on the second attempt, after the rename.
  t.fs.fault = [&](FaultyFileSystem::Op op, const fs::path& p) -> std::optional<std::error_code> {
    // Another process takes the free name right after the stale file has been moved aside.
    if (op == FaultyFileSystem::Op::CreateExclusive && p == lock && fs::exists(lock.parent_path()) && !created &&
        !fs::exists(lock)) {
      created = true;
      vault.write(".tavo/knowledge/apply-lock/doc_abc.lock", "");
    }
    return std::nullopt;
  };
  auto r = acquire_lock_file(t.env(), lock, kApplyLockBusy);
  ASSERT_TRUE(created);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::ApplyInProgress);
  EXPECT_EQ(names(), std::vector<std::string>{"doc_abc.lock"});
}

TEST_F(LockTest, FailuresAreIoErrors) {
  t.fs.fail_nth(FaultyFileSystem::Op::CreateDirs, "apply-lock", 1, EACCES);
  auto dir = ApplyLock::acquire(t.env(), vault.root(), "doc_abc");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), ApplyServiceError::io("Permission denied (os error 13)"));

  t.fs.fail_nth(FaultyFileSystem::Op::CreateExclusive, "doc_abc.lock", 1, EROFS);
  auto create = ApplyLock::acquire(t.env(), vault.root(), "doc_abc");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().code, KnowledgeErrorCode::IoError);

  t.fs.fault = nullptr;
  // The acquire above created the directory before it failed, so a direct creation now succeeds; a
  // second one reports the plain AlreadyExists, with no look at the file's age.
  auto r = create_lock_file(t.env(), lock);
  ASSERT_TRUE(r);
  EXPECT_EQ(create_lock_file(t.env(), lock).error(),
            ApplyServiceError::make(KnowledgeErrorCode::AlreadyExists, "Lock already exists"));
}

// The same document path hashes to the same file name, which is what makes the second acquire
// collide.
TEST_F(LockTest, DocumentWriteLockIsNamedByThePathHash) {
  auto l = DocumentWriteLock::acquire(t.env(), vault.root(), kDocPath);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->path(), vault.root() / ".tavo/knowledge/document-write-lock" / (markdown::sha256_hex(kDocPath) + ".lock"));
  auto busy = DocumentWriteLock::acquire(t.env(), vault.root(), kDocPath);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "Decision document write is already in progress");
}

}  // namespace
}  // namespace tavo::knowledge::apply
