/*
 * Exercises the ledger of expected file changes and the bridge that fills it for the application.
 * Entries go in through record, and a simulated watcher event is offered to consume_matching,
 * which takes the oldest fitting entry. The tests then read entries() to see what is left, because
 * the return value alone does not show whether an entry was kept, dropped or narrowed to half a
 * move. The last test drives the same ledger through AppMutationSync, with a recording search
 * service standing where the index would be.
 */
#include "vault/ledger.hpp"

#include <gtest/gtest.h>

#include "vault/mutation_sync.hpp"
#include "vault/test_support.hpp"

namespace tavo::vault::watcher {
namespace {

// Builds a watcher event in one expression so that it fits in a table row. The last argument is
// the path a rename came from; leaving it out gives an event with no old path, which the
// "rename/no old" row relies on.
FileChangeEvent ev(ChangeKind kind, std::string path, bool is_dir = false, std::optional<std::string> old = {}) {
  return {kind, std::move(path), is_dir, std::move(old)};
}

// Each row records one entry in a new ledger and offers it one event, so no row can be affected by
// what another left behind. The near misses matter as much as the matches: a wrong directory flag,
// a different old path or a delete of the destination must leave the entry in place.
TEST(Ledger, MatchingRulesByEntryKind) {
  using K = ChangeKind;
  struct Case {
    const char* name;
    MutationKind kind;
    const char* path;
    std::optional<std::string> other;
    bool is_dir;
    bool fold;
    FileChangeEvent event;
    bool matches;
    int left = -1;  // entries left afterwards; by default none after a match, else the one
  } cases[] = {
      {"write/modify", MutationKind::Write, "a.md", {}, false, false, ev(K::Modify, "a.md"), true},
      {"write/create", MutationKind::Write, "a.md", {}, false, false, ev(K::Create, "a.md"), true},
      {"write/dir flag", MutationKind::Write, "a.md", {}, false, false, ev(K::Modify, "a.md", true), false},
      {"write/delete", MutationKind::Write, "a.md", {}, false, false, ev(K::Delete, "a.md"), false},
      {"case folded", MutationKind::Write, "Notes/A.md", {}, false, true, ev(K::Modify, "notes/a.md"), true},
      {"case exact", MutationKind::Write, "Notes/A.md", {}, false, false, ev(K::Modify, "notes/a.md"), false},
      {"non-ascii case", MutationKind::Write, "\xc3\x84.md", {}, false, true, ev(K::Modify, "\xc3\xa4.md"), false},
      {"delete/delete", MutationKind::Delete, "d", {}, true, false, ev(K::Delete, "d", true), true},
      {"delete/rename away", MutationKind::Delete, "a.md", {}, false, false, ev(K::Rename, "x", true, "a.md"), true},
      // One half of a move: the entry then expects the other half.
      {"rename/create", MutationKind::Rename, "b.md", "a.md", false, false, ev(K::Create, "b.md"), true, 1},
      {"rename/source deleted", MutationKind::Rename, "b.md", "a.md", false, false, ev(K::Delete, "a.md"), true, 1},
      {"rename/source dir flag", MutationKind::Rename, "b.md", "a.md", false, false, ev(K::Delete, "a.md", true), false},
      {"rename/rename", MutationKind::Rename, "b.md", "a.md", false, false, ev(K::Rename, "b.md", false, "a.md"), true},
      {"rename/no old", MutationKind::Rename, "b.md", "a.md", false, false, ev(K::Rename, "b.md"), true},
      {"rename/other old", MutationKind::Rename, "b.md", "a.md", false, false, ev(K::Rename, "b.md", false, "c.md"), false},
      {"rename/delete", MutationKind::Rename, "b.md", "a.md", false, false, ev(K::Delete, "b.md"), false},
  };
  for (const auto& c : cases) {
    ExpectedMutationLedger ledger;
    ledger.set_case_insensitive(c.fold);
    ledger.record(c.kind, c.path, c.other, c.is_dir);
    EXPECT_EQ(ledger.consume_matching(c.event), c.matches) << c.name;
    // A left of -1 selects the default: 0 entries after a match, 1 after a miss. The
    // "rename/create" and "rename/source deleted" rows set 1, since a matched half leaves the
    // entry waiting for its partner.
    EXPECT_EQ(ledger.entries().size(), c.left >= 0 ? size_t(c.left) : c.matches ? 0u : 1u) << c.name;
  }
}

// A watcher may report a move as a create at the destination plus a delete at the source, in
// either order. One recorded rename has to absorb both, so the loop runs the sequence once with
// each half first.
TEST(Ledger, AMoveSeenAsTwoHalvesIsMatchedByBoth) {
  using K = ChangeKind;
  for (bool destination_first : {true, false}) {
    ExpectedMutationLedger ledger;
    const uint64_t id = ledger.record(MutationKind::Rename, "r/b.md", "a.md", false);
    // Neither half names the other path. The create can only be tied to the rename by its
    // destination, r/b.md, and the delete only by its source, a.md.
    const FileChangeEvent created = ev(K::Create, "r/b.md"), deleted = ev(K::Delete, "a.md");
    const auto& first = destination_first ? created : deleted;
    const auto& second = destination_first ? deleted : created;
    EXPECT_TRUE(ledger.consume_matching(first));
    EXPECT_FALSE(ledger.consume_matching(first));  // the same half again is not ours
    ASSERT_EQ(ledger.entries().size(), 1u);
    EXPECT_EQ(ledger.entries()[0].id, id);  // still the writer's to cancel
    EXPECT_TRUE(ledger.consume_matching(second));
    EXPECT_TRUE(ledger.entries().empty());
  }
}

TEST(Ledger, OldestFirstCancelAndExpiry) {
  ExpectedMutationLedger ledger;
  auto now = ExpectedMutationLedger::Clock::now();
  // The lambda captures now by reference, so adding to the local variable below moves the ledger's
  // clock without any sleeping.
  ledger.set_clock_for_test([&] { return now; });
  const uint64_t first = ledger.record(MutationKind::Write, "a.md", {}, false);
  const uint64_t second = ledger.record(MutationKind::Write, "a.md", {}, false);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // Two identical writes are pending and one event uses up only one of them. Id 1 goes and id 2
  // stays, ready for a second event on the same path.
  EXPECT_TRUE(ledger.consume_matching(ev(ChangeKind::Modify, "a.md")));
  ASSERT_EQ(ledger.entries().size(), 1u);
  EXPECT_EQ(ledger.entries()[0].id, second);
  ledger.cancel(first);  // already consumed: nothing happens
  EXPECT_EQ(ledger.entries().size(), 1u);
  ledger.cancel(second);
  EXPECT_TRUE(ledger.entries().empty());

  // Exactly two seconds old still matches; older does not, and is dropped.
  ledger.record(MutationKind::Write, "b.md", {}, false);
  now += std::chrono::seconds(2);
  EXPECT_TRUE(ledger.consume_matching(ev(ChangeKind::Modify, "b.md")));
  ledger.record(MutationKind::Write, "c.md", {}, false);
  // c.md was recorded at the already advanced time, so its age here is 2.5 s against an expiry of
  // 2 s. The event would otherwise match, which makes age the only reason for the refusal.
  now += std::chrono::milliseconds(2500);
  EXPECT_FALSE(ledger.consume_matching(ev(ChangeKind::Modify, "c.md")));
  EXPECT_TRUE(ledger.entries().empty());

  // Copies share one ledger.
  ExpectedMutationLedger copy = ledger;
  copy.record(MutationKind::Delete, "d.md", {}, false);
  EXPECT_EQ(ledger.entries().size(), 1u);
}

// Follows four changes through both steps of the bridge: record before the change, then
// notify_applied after it. The label given to the constructor must come back as the source of the
// notices.
TEST(AppMutationSync, RecordsThenNotifiesWithItsLabel) {
  ExpectedMutationLedger ledger;
  test::RecordingSearch search;
  mutation_sync::AppMutationSync bridge(ledger, &search, "ai-mutation");

  auto dir = bridge.record(mutation_sync::Write{"new/dir", true});
  auto file = bridge.record(mutation_sync::Write{"a.md", false});
  auto gone = bridge.record(mutation_sync::Delete{"b.md", false});
  auto moved = bridge.record(mutation_sync::Rename{"c.md", "d.md", true});
  // Entries come back in the order they were recorded, so index 3 is the rename. Its path is the
  // destination d.md and other_path the source c.md, the reverse of the from, to order in the
  // Rename struct.
  const auto entries = ledger.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].kind, MutationKind::Rename);
  EXPECT_EQ(entries[3].path, "d.md");
  EXPECT_EQ(entries[3].other_path, "c.md");
  EXPECT_TRUE(entries[3].is_dir);
  EXPECT_EQ(moved.ledger_id, entries[3].id);

  // Four changes are reported as applied but only the file write, the delete and the rename reach
  // search; the directory write still returns success.
  for (const auto* r : {&dir, &file, &gone, &moved}) EXPECT_TRUE(bridge.notify_applied(*r));
  const auto calls = search.calls();
  ASSERT_EQ(calls.size(), 3u);  // a created directory needs no notice
  EXPECT_EQ(calls[0].op, "written");
  EXPECT_EQ(calls[0].source, "ai-mutation");
  EXPECT_EQ(calls[1].op, "removed");
  EXPECT_EQ(calls[2].op, "renamed");
  EXPECT_EQ(calls[2].other, "c.md");
  EXPECT_TRUE(calls[2].flag);

  // The file write is used for the failure case because it does reach notify_written. The
  // directory write would return before calling search and hide the error.
  search.fail("written", "Failed to enqueue index job: closed");
  EXPECT_EQ(bridge.notify_applied(file).error(), "Failed to enqueue index job: closed");
  EXPECT_EQ(ledger.entries().size(), 4u);  // the entry is the caller's to cancel
}

}  // namespace
}  // namespace tavo::vault::watcher
