/*
 * Runs the guarded write, create, delete and rename operations on real files in a temporary
 * directory. An operation answers std::nullopt when it went through, or a conflict that carries a
 * path and a reason. The tests compare that answer and then look at the disk, since a refusal must
 * also leave the existing content in place. Reasons are compared as exact text, so rewording a
 * message in the operations breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vault/checksum.hpp"
#include "vault/test_support.hpp"

namespace tavo::vault::checksum {
namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(GuardedWrite, ReplacesOnlyWhatTheCallerSaw) {
  test::TempDir v;
  v.write("a.md", "old");
  ::chmod((v / "a.md").c_str(), 0640);
  const std::string sum = compute_checksum("old");

  // The checksum is right except for its letter case and is still refused, so the comparison is
  // case-sensitive; the conflict quotes the caller's spelling unchanged.
  EXPECT_EQ(guarded_write(v / "a.md", "new", upper(sum)),
            checksum_conflict(v / "a.md", upper(sum), sum));
  EXPECT_EQ(v.read("a.md"), "old");

  EXPECT_EQ(guarded_write(v / "a.md", "new", sum), std::nullopt);
  EXPECT_EQ(v.read("a.md"), "new");
  // Zero-initialised, so a stat that fails leaves mode 0 and the check below fails instead of
  // reading garbage.
  struct stat st {};
  ::stat((v / "a.md").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file keeps its mode

  EXPECT_EQ(guarded_write(v / "gone.md", "x", sum)->reason,
            "Failed to read file: No such file or directory (os error 2)");
  EXPECT_FALSE(v.exists("gone.md"));
  // A lone 0xE9 byte is an incomplete UTF-8 sequence. The checksum passed below matches these
  // bytes, yet the write is refused, because the content has to be readable as text first.
  v.write("latin1.md", "caf\xe9");
  EXPECT_EQ(guarded_write(v / "latin1.md", "x", compute_checksum("caf\xe9"))->reason,
            "Failed to read file: stream did not contain valid UTF-8");
}

TEST(GuardedCreate, NeverOverwrites) {
  test::TempDir v;
  v.mkdir("dir");
  v.write("file.md", "keep");
  struct Case {
    std::string path;
    Guarded want;
  } cases[] = {
      {v / "dir", conflict(v / "dir", "File already exists")},
      {v / "file.md", conflict(v / "file.md", "File already exists")},
      {v / "file.md/x.md", conflict(v / "file.md/x.md", "Existence check failed: Not a directory (os error 20)")},
      {v / "new/deep/n.md", std::nullopt},
  };
  // For "file.md/x.md" the parent is a regular file, so the query fails with ENOTDIR (20), which
  // is reported as an error and not taken as "absent". The last case needs both missing parent
  // folders to be made.
  for (const auto& c : cases) EXPECT_EQ(guarded_create(c.path, "made"), c.want) << c.path;
  EXPECT_EQ(v.read("file.md"), "keep");
  EXPECT_EQ(v.read("new/deep/n.md"), "made");

  // A regular file holding the name gives the same reason as a directory would.
  EXPECT_EQ(guarded_create_dir(v / "file.md"), conflict(v / "file.md", "Directory already exists"));
  EXPECT_EQ(guarded_create_dir(v / "a/b"), std::nullopt);
  EXPECT_TRUE(v.exists("a/b"));
}

TEST(GuardedDelete, FilesAndDirectoriesByChecksum) {
  test::TempDir v;
  v.write("a.md", "x");
  // rfind with position 0 is a prefix test; it leaves the actual checksum at the end of the
  // message unchecked.
  EXPECT_EQ(guarded_delete(v / "a.md", "stale")->reason.rfind("Checksum mismatch: expected stale, actual ", 0), 0u);
  EXPECT_EQ(guarded_delete(v / "a.md", compute_checksum("x")), std::nullopt);
  EXPECT_FALSE(v.exists("a.md"));

  v.write("d/one.md", "1");
  v.write("d/sub/two.md", "2");
  v.write("plain.md", "p");
  const std::string sum = compute_directory_checksum(v / "d").value();
  // The new folder is empty, so the directory checksum has to cover folder entries as well as file
  // contents.
  v.mkdir("d/sub/added");  // any change below the directory stops the delete
  const std::string now = compute_directory_checksum(v / "d").value();
  EXPECT_EQ(guarded_delete_dir(v / "d", sum), checksum_conflict(v / "d", sum, now));
  EXPECT_TRUE(v.exists("d/sub/two.md"));
  EXPECT_EQ(guarded_delete_dir(v / "plain.md", sum), conflict(v / "plain.md", "Path is not a directory"));
  EXPECT_EQ(guarded_delete_dir(v / "nope", sum),
            conflict(v / "nope", "Failed to stat directory: No such file or directory (os error 2)"));
  EXPECT_EQ(guarded_delete_dir(v / "d", now), std::nullopt);
  EXPECT_FALSE(v.exists("d"));
}

TEST(GuardedRename, NamesTheSideThatRefused) {
  test::TempDir v;
  v.write("a.md", "a");
  v.write("b.md", "b");
  // The conflict carries the source path when the source is missing and the destination path when
  // that is taken.
  EXPECT_EQ(guarded_rename(v / "missing.md", v / "c.md"), conflict(v / "missing.md", "Source file does not exist"));
  EXPECT_EQ(guarded_rename(v / "a.md", v / "b.md"), conflict(v / "b.md", "Destination file already exists"));
  EXPECT_EQ(v.read("a.md"), "a");
  EXPECT_EQ(v.read("b.md"), "b");
  EXPECT_EQ(guarded_rename(v / "a.md", v / "new/folder/a.md"), std::nullopt);
  EXPECT_EQ(v.read("new/folder/a.md"), "a");
  EXPECT_FALSE(v.exists("a.md"));
}

}  // namespace
}  // namespace tavo::vault::checksum

namespace tavo::vault::checksum {
namespace {

// An entry that the existence query cannot see (a dangling link) stands for one another writer
// made after the query: the refusal is the existence conflict, and that entry stays.
TEST(GuardedRaces, EntryAppearingAfterTheExistenceQuery) {
  test::TempDir v;
  v.write("a.md", "a");
  ASSERT_EQ(::symlink("nowhere", (v / "taken.md").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (v / "dest.md").c_str()), 0);
  EXPECT_EQ(guarded_create(v / "taken.md", "new"), conflict(v / "taken.md", "File already exists"));
  EXPECT_EQ(guarded_rename(v / "a.md", v / "dest.md"), conflict(v / "dest.md", "Destination file already exists"));
  char buf[16] = {};
  // readlink answers the length of the target, 7 for "nowhere", so this proves that the link
  // itself is still there and was not replaced by a file.
  EXPECT_EQ(::readlink((v / "taken.md").c_str(), buf, sizeof buf - 1), 7);
  EXPECT_EQ(::readlink((v / "dest.md").c_str(), buf, sizeof buf - 1), 7);
  EXPECT_EQ(v.read("a.md"), "a");
}

}  // namespace
}  // namespace tavo::vault::checksum
