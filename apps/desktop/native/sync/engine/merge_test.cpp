/*
 * Checks the line merge, the UTC stamp and the naming of conflict copies. The merge tests hand in
 * a base and two sides and tell three outcomes apart: a text, a conflict (a successful result
 * holding nothing) and an error. The name tests use a temporary directory as the root and a fixed
 * time, so the expected names can be spelled out; files written between the calls take names that
 * later calls have to count past.
 */
#include "sync/engine/merge.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "sync/base/test_tools.hpp"

namespace tavo::sync {
namespace {

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) {
    out += l;
    out += '\n';
  }
  return out;
}

// Lines are compared by their place, with no search for moved ones. With base a, b, the local side
// x, a, b has a at position 2 where the remote has c, so both changed b and the merge stops. A
// line that one side removed at the end goes when the other left it alone: a, b against A, b, c
// gives A, b.
TEST(Merge, PositionRule) {
  struct Case {
    std::string base, local, remote;
    std::optional<std::string> result;
  } cases[] = {
      {lines({"a", "b", "c"}), lines({"a", "B", "c"}), lines({"a", "b", "C"}), lines({"a", "B", "C"})},
      {lines({"a", "b"}), lines({"a", "x"}), lines({"a", "y"}), std::nullopt},
      {lines({"a"}), lines({"a", "local"}), lines({"a", "remote"}), std::nullopt},
      {lines({"a", "b"}), lines({"x", "a", "b"}), lines({"a", "c"}), std::nullopt},
      {lines({"a", "b", "c"}), lines({"a", "b"}), lines({"a", "b", "c"}), lines({"a", "b"})},
      {lines({"a", "b", "c"}), lines({"a", "b"}), lines({"A", "b", "c"}), lines({"A", "b"})},
      {lines({"x", "y"}), "x\r\ny\r\n", lines({"x", "Y"}), std::nullopt},
      {lines({"a"}), lines({"a", "l"}), lines({"a"}) + "", lines({"a", "l"})},
      {"a", "a\n", "b", std::nullopt},  // adding the final line feed changes the line
      {"", "", "", ""},
      // Equal sides win without looking at the base, even when they are not UTF-8.
      {"\xff", "\xfe", "\xfe", "\xfe"},
      {"\xff", "\xff", "\xfe", "\xfe"},
  };
  for (const auto& c : cases) {
    auto r = merge_markdown(c.base, c.local, c.remote);
    ASSERT_TRUE(r) << c.base << "|" << c.local << "|" << c.remote;
    EXPECT_EQ(*r, c.result) << c.base << "|" << c.local << "|" << c.remote;
  }
  // The three texts all differ, so no side can be taken whole and the content has to be valid
  // UTF-8.
  auto bad = merge_markdown("a\n", "b\xff\n", "c\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SyncError::invalid_argument("markdown merge requires utf-8 content"));
}

TEST(Merge, GrowingNoteAcrossThreeVersions) {
  // A journal that both devices append to and edit: v1 on both, then each side edits its own lines.
  std::string v1;
  for (int i = 0; i < 200; ++i) v1 += "- entry " + std::to_string(i) + " of the day's log\n";
  std::string local = v1, remote = v1;
  local.replace(local.find("entry 10 "), 8, "ENTRY 10");
  remote.replace(remote.find("entry 150 "), 9, "ENTRY 150");
  local += "- appended on this device\n";  // only this side appends
  auto merged = merge_markdown(v1, local, remote);
  ASSERT_TRUE(merged && *merged);
  EXPECT_NE((*merged)->find("ENTRY 10 "), std::string::npos);
  EXPECT_NE((*merged)->find("ENTRY 150 "), std::string::npos);
  EXPECT_TRUE((*merged)->ends_with("- appended on this device\n"));
  // The merge becomes the next base; now both sides append different lines: a conflict.
  std::string v2 = **merged;
  // v2 has 201 lines, so both additions land at position 202, where the base has none.
  auto both = merge_markdown(v2, v2 + "- mine\n", v2 + "- theirs\n");
  ASSERT_TRUE(both);
  EXPECT_FALSE(*both);
}

TEST(Merge, ConflictCopyNames) {
  EXPECT_EQ(timestamp_utc(1'735'787'045'000), "20250102-030405");
  // Rounding down turns -1 ms into second -1; cutting towards zero would give 1970.
  EXPECT_EQ(timestamp_utc(-1), "19691231-235959");
  EXPECT_EQ(timestamp_utc(0), "19700101-000000");
  EXPECT_EQ(timestamp_utc(951'782'400'000), "20000229-000000");

  testing::TempDir root;
  const int64_t now = 1'735'787'045'000;
  EXPECT_EQ(*conflict_copy_relative_path("notes/plan.md", now, root.path()), "notes/plan.conflict-20250102-030405.md");
  std::filesystem::create_directories(root.path() / "notes");
  root.write("notes/plan.conflict-20250102-030405.md", "x");
  // The stamped name without a number counts as the first try, so the first counter seen is 2.
  EXPECT_EQ(*conflict_copy_relative_path("./notes//plan.md", now, root.path()), "notes/plan.conflict-20250102-030405-2.md");
  root.write("notes/plan.conflict-20250102-030405-2.md", "x");
  EXPECT_EQ(*conflict_copy_relative_path("notes/plan.md", now, root.path()), "notes/plan.conflict-20250102-030405-3.md");
  EXPECT_EQ(*conflict_copy_relative_path("README", now, root.path()), "README.conflict-20250102-030405");
  EXPECT_EQ(*conflict_copy_relative_path("a.b.md", now, root.path()), "a.b.conflict-20250102-030405.md");
  // A leading dot starts no extension, so the suffix goes at the end, while the next name has an
  // empty extension and keeps its dot last.
  EXPECT_EQ(*conflict_copy_relative_path(".hidden", now, root.path()), ".hidden.conflict-20250102-030405");
  EXPECT_EQ(*conflict_copy_relative_path("dot.", now, root.path()), "dot.conflict-20250102-030405.");
  // An extension that is not UTF-8 is dropped, whereas such a stem is refused in the table below.
  EXPECT_EQ(*conflict_copy_relative_path("n.\xff", now, root.path()), "n.conflict-20250102-030405");

  struct Bad {
    std::string path, message;
  } bad[] = {
      {"a/../b.md", "conflict source path must be vault-relative"},
      {"/etc/x.md", "conflict source path must be vault-relative"},
      {"  ", "conflict source path is required"},
      {".", "conflict source path is required"},
      {"\xff.md", "conflict source path is invalid"},
  };
  for (const auto& c : bad) {
    auto r = conflict_copy_relative_path(c.path, now, root.path());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), SyncError::invalid_argument(c.message)) << c.path;
  }
}

TEST(ConflictCopyName, LongNamesFitTheNameLimitAndTheSearchIsBounded) {
  testing::TempDir root;
  const int64_t now = 1'735'787'045'000;
  // The stem keeps 255 - 28 bytes, which would end inside the two-byte character: cut before it.
  const std::string stem = std::string(226, 's') + "\xc3\xa9" + std::string(20, 't');
  auto copy = conflict_copy_relative_path(stem + ".md", now, root.path());
  ASSERT_TRUE(copy) << copy.error().message();
  // 226 bytes of stem, 25 of conflict suffix and 3 of extension make 254, one below the limit.
  EXPECT_EQ(*copy, std::string(226, 's') + ".conflict-20250102-030405.md");
  EXPECT_LE(copy->size(), kMaxFileNameBytes);

  // Takes the unnumbered name and the counters 2 to 10000, which leaves the search nothing within
  // its bound.
  for (uint64_t n = 1; n <= kMaxConflictCopyCounter; ++n)
    root.write(n == 1 ? "full.conflict-20250102-030405.md" : fmt::format("full.conflict-20250102-030405-{}.md", n), "");
  auto r = conflict_copy_relative_path("full.md", now, root.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::invalid_argument("no free conflict copy name beside full.md after 10000 tries"));
}

}  // namespace
}  // namespace tavo::sync
