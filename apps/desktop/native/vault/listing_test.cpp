/*
 * Runs the recursive listing against real temporary directories. It checks which entries are kept,
 * their order, the JSON they turn into, and where an error surfaces. The permission case runs its
 * check as an unprivileged user, because root can read a directory whatever its mode bits say.
 */
#include "vault/listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "vault/test_support.hpp"

namespace tavo::vault {
namespace {

std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(ReadDirectoryRecursive, DirectoriesFirstThenMarkdownFilesByByteOrder) {
  test::TempDir v;
  for (const char* f : {"b.md", "A.md", "readme.txt", ".hidden.md", "x.tmp", "y.md~", "img.PNG", "Note.MD"})
    v.write(f, "x");
  v.mkdir("notes");
  v.mkdir("Zeta");
  v.mkdir(".trash/old");
  v.write("notes/inner.md", "x");
  v.write("notes/skip.txt", "x");
  // The link's name ends in .md and its target exists, so only its being a symbolic link can keep
  // it out of the result.
  ASSERT_EQ(::symlink("b.md", (v / "link.md").c_str()), 0);

  auto r = read_directory_recursive(v.path(), v.path(), {"md"});
  ASSERT_TRUE(r) << r.error();
  // Byte order puts capitals first: A (0x41), N (0x4E), b (0x62). Note.MD is present because the
  // extension test ignores ASCII case.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"Zeta", "notes", "A.md", "Note.MD", "b.md"}));

  // Keys in order, children only on directories, paths relative to the root.
  const Json zeta = (*r)[0], notes = (*r)[1], a = (*r)[2];
  EXPECT_EQ(zeta.dump(), R"({"name":"Zeta","path":"Zeta","is_directory":true,"children":[]})");
  EXPECT_EQ(notes.dump(),
            R"({"name":"notes","path":"notes","is_directory":true,"children":[{"name":"inner.md","path":"notes/inner.md","is_directory":false}]})");
  EXPECT_EQ(a.dump(), R"({"name":"A.md","path":"A.md","is_directory":false})");

  // Listing a subdirectory keeps root-relative paths; an ignored directory lists as empty.
  auto sub = read_directory_recursive(v.path(), v / "notes", {});
  ASSERT_TRUE(sub);
  EXPECT_EQ(names(*sub), (std::vector<std::string>{"inner.md", "skip.txt"}));
  EXPECT_EQ((*sub)[1].path, "notes/skip.txt");
  // .trash does contain the directory old, but its root-relative path .trash/old has a name
  // starting with a dot, so it is ignored and the call succeeds with nothing.
  EXPECT_TRUE(read_directory_recursive(v.path(), v / ".trash", {"md"}).value().empty());
}

// A file in place of a directory and a missing path both fail in opendir, and the message carries
// the full path as passed in.
TEST(ReadDirectoryRecursive, FailsOnlyForTheListedDirectoryItself) {
  test::TempDir v;
  v.write("file.md", "x");
  EXPECT_EQ(read_directory_recursive(v.path(), v / "file.md", {"md"}).error(),
            "Failed to read directory " + (v / "file.md") + ": Not a directory (os error 20)");
  EXPECT_EQ(read_directory_recursive(v.path(), v / "gone", {"md"}).error(),
            "Failed to read directory " + (v / "gone") + ": No such file or directory (os error 2)");
}

TEST(ReadDirectoryRecursive, UnreadableSubdirectoryHasNoChildren) {
  test::TempDir v;
  v.write("locked/secret.md", "x");
  v.write("open/a.md", "x");
  ::chmod(v.path().c_str(), 0755);
  ::chmod((v / "open").c_str(), 0755);
  ::chmod((v / "locked").c_str(), 0);
  // The lambda answers with an exit code, a different one for each check, so a failure shows which
  // step went wrong. "locked" sorts before "open", which fixes the indexes used.
  const int rc = test::run_as_nobody([&] {
    auto r = read_directory_recursive(v.path(), v.path(), {"md"});
    if (!r || r->size() != 2) return 1;
    if ((*r)[0].name != "locked" || !(*r)[0].children || !(*r)[0].children->empty()) return 2;
    if ((*r)[1].children->size() != 1) return 3;
    return 0;
  });
  // These two codes mean the user switch did not happen, so the test is skipped and not counted as
  // a listing failure.
  if (rc == -1 || rc == 125) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tavo::vault
