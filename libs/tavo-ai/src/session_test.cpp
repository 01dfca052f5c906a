// Session run control, approvals and read-time snapshots; the one-shot pair they rely on.
#include <gtest/gtest.h>

#include "tavo_ai/session.hpp"

namespace tavo_ai {
namespace {

using namespace session;
using namespace mutation;

TEST(SessionRuntime, IdsAreFreshUuids) {
  SessionRuntime a(types::ChatMode::Ask), b(types::ChatMode::Ask);
  EXPECT_NE(a.id(), b.id());
  ASSERT_EQ(a.id().size(), 36u);
  // Eight digits, a dash, four digits and a dash come first, so index 14 is the first digit of
  // byte 6, the version; index 19 is likewise the first digit of byte 8, the variant.
  EXPECT_EQ(a.id()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.id()[19]), std::string::npos);
  for (char c : a.id()) EXPECT_TRUE(c == '-' || (std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)));
}

TEST(SessionRuntime, RunControl) {
  SessionRuntime s(types::ChatMode::Agent);
  // Idle cancel does nothing.
  s.cancel();
  EXPECT_FALSE(s.complete_run());

  auto first = s.start_run();
  ASSERT_TRUE(first);
  EXPECT_EQ(s.start_run().error().display(), "AI session is already running.");
  s.cancel();
  // The source returned by start_run shares its stop state with the one cancel used.
  EXPECT_TRUE(first->stop_requested());
  s.cancel();  // no token stored any more
  // False although the run was cancelled: outside an apply, cancel gives up the token and leaves
  // no mark for complete_run.
  EXPECT_FALSE(s.complete_run());

  // Cancel during an apply: the token stays stored and the request is reported once.
  auto second = s.start_run();
  ASSERT_TRUE(second);
  // Each run gets a new stop source, so the first run's cancel does not carry over.
  EXPECT_FALSE(second->stop_requested());
  s.set_run_state(SessionRunState::ApplyingMutation);
  s.cancel();
  EXPECT_TRUE(second->stop_requested());
  EXPECT_TRUE(s.complete_run());
  EXPECT_FALSE(s.complete_run());
  EXPECT_EQ(s.run_state(), SessionRunState::Idle);
}

TEST(SessionRuntime, Approvals) {
  SessionRuntime s(types::ChatMode::Agent);
  EXPECT_EQ(s.resolve_approval("none", true).error().display(), "Approval request not found.");

  auto first = s.begin_awaiting_approval("c");
  EXPECT_EQ(s.run_state(), SessionRunState::AwaitingApproval);
  auto second = s.begin_awaiting_approval("c");
  // Asking again with the same call id drops the first sender, which closes the first receiver
  // without a value.
  EXPECT_EQ(first.wait().status, tavo::RecvStatus::Closed);
  EXPECT_TRUE(s.resolve_approval("c", false));
  auto r = second.wait();
  ASSERT_EQ(r.status, tavo::RecvStatus::Value);
  EXPECT_EQ(*r.value, ApprovalDecision::Rejected);
  EXPECT_FALSE(s.resolve_approval("c", true));

  // A waiter that is gone: refused, and removed all the same.
  { auto gone = s.begin_awaiting_approval("g"); }
  EXPECT_FALSE(s.resolve_approval("g", true));
  auto cleared = s.begin_awaiting_approval("x");
  // Clearing drops the sender, so the waiter wakes with Closed instead of a decision.
  s.clear_approval("x");
  EXPECT_EQ(cleared.wait().status, tavo::RecvStatus::Closed);
  EXPECT_FALSE(s.resolve_approval("x", true));
}

TEST(SessionRuntime, Snapshots) {
  using K = PathSnapshotKind;
  SessionRuntime s(types::ChatMode::Agent);
  const std::string empty_hex = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  EXPECT_EQ(blake3_hex(""), empty_hex);
  s.remember_path_snapshot("a.md", "ca", K::File);
  s.remember_path_snapshot("d.md", "cd", K::File);
  s.remember_path_snapshot("gone.md", "cg", K::File);
  s.remember_path_snapshot("dir", "cdir", K::Directory);
  s.remember_path_snapshot("dir/inner.md", "ci", K::File);
  // c.md has no snapshot, so renaming it onto d.md must drop the entry "cd", while a.md carries
  // "ca" over to b.md.
  s.apply_successful_mutation({CreateDirectory{"notes/new"}, CreateFile{"n.md", ""}, RenameFile{"a.md", "b.md"},
                               RenameFile{"c.md", "d.md"}, DeleteFile{"gone.md", "cg"}, DeleteDirectory{"dir", "cdir"},
                               ReplaceFile{"r.md", "", "x", std::nullopt}});
  EXPECT_EQ(s.path_snapshot("notes/new"), (PathSnapshot{empty_hex, K::Directory}));
  EXPECT_EQ(s.path_snapshot("n.md"), (PathSnapshot{empty_hex, K::File}));
  EXPECT_FALSE(s.path_snapshot("a.md"));
  EXPECT_EQ(s.path_snapshot("b.md"), (PathSnapshot{"ca", K::File}));
  EXPECT_FALSE(s.path_snapshot("d.md"));
  EXPECT_FALSE(s.path_snapshot("gone.md"));
  EXPECT_FALSE(s.path_snapshot("dir"));
  // Deleting a directory removes just its own entry; the one for the file inside stays.
  EXPECT_EQ(s.path_snapshot("dir/inner.md"), (PathSnapshot{"ci", K::File}));
  // The checksum comes from the new content, which is empty, not from the "x" passed next to it.
  EXPECT_EQ(s.path_snapshot("r.md")->checksum, empty_hex);

  s.remember_path_snapshot("x.md", "1", K::File);
  s.remember_path_snapshot("y.md", "2", K::File);
  s.remember_path_snapshot("z.md", "3", K::File);
  // Both ends of a rename must be forgotten, as well as the path of a replace.
  s.clear_mutation_snapshots({ReplaceFile{"x.md", "", "1", std::nullopt}, RenameFile{"y.md", "z.md"}});
  EXPECT_FALSE(s.path_snapshot("x.md"));
  EXPECT_FALSE(s.path_snapshot("y.md"));
  EXPECT_FALSE(s.path_snapshot("z.md"));
}

}  // namespace
}  // namespace tavo_ai
