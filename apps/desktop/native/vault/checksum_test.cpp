/*
 * Checks the content and directory checksums against independent sources: the b3sum program, a
 * shell pipeline that rebuilds the directory stream, and streams spelled out by hand. The two
 * comparisons with outside tools share the tree laid out by fill_tree and need a Unix shell with
 * b3sum, xargs and GNU find. The remaining tests cover what changes a directory's checksum, how a
 * failed walk is worded and how conflict items are filled.
 */
#include "vault/checksum.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>

#include "vault/test_support.hpp"

namespace tavo::vault::checksum {
namespace {

// BLAKE3 of zero bytes. A directory without entries must give the same digest, since its stream is
// empty.
constexpr const char* kEmptyDigest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// A tree of files of many sizes (across BLAKE3's chunk and SIMD batch boundaries), hidden
// names and an empty directory.
void fill_tree(const test::TempDir& d) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 4096, 8191, 16385, 65536, 1 << 20, 3 * (1 << 20) + 17};
  int i = 0;
  for (size_t n : sizes) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    // Odd indexes go below sub/: f0.bin is the empty file at the top, sub/f1.bin holds one byte.
    d.write((i % 2 ? "sub/" : "") + std::string("f") + std::to_string(i) + ".bin", bytes);
    ++i;
  }
  d.write(".DS_Store", "meta");
  d.write("sub/deeper/.hidden/x~", "tilde");
  d.write("notes/a b.md", "# Title\r\nline\n");
  d.mkdir("empty");
}

TEST(ComputeChecksum, EqualsB3sumForEveryFileOfARealTree) {
  test::TempDir d;
  fill_tree(d);
  const std::string listing = test::sh_output("cd '" + d.path() + "' && find . -type f -print0 | xargs -0 b3sum");
  ASSERT_FALSE(listing.empty());
  size_t count = 0, pos = 0;
  while (pos < listing.size()) {
    const size_t nl = listing.find('\n', pos);
    const std::string line = listing.substr(pos, nl - pos);
    pos = nl + 1;
    const std::string want = line.substr(0, 64);
    // A b3sum line is 64 hex digits, two separator characters and the path, so the path starts at
    // 66.
    const std::string rel = line.substr(66);
    EXPECT_EQ(compute_checksum(d.read(rel)), want) << rel;
    ++count;
  }
  // 15 sized files plus .DS_Store, x~ and "a b.md"; the empty directory gives no line.
  EXPECT_EQ(count, 18u);
  EXPECT_EQ(compute_checksum(""), kEmptyDigest);
}

TEST(ComputeDirectoryChecksum, MatchesAnIndependentComputation) {
  test::TempDir d;
  fill_tree(d);
  ASSERT_EQ(::symlink("f0.bin", (d / "link").c_str()), 0);  // links neither count nor fail
  // The same stream built by the shell: entries sorted by path bytes, kind NUL path NUL digest LF.
  const std::string script =
      "cd '" + d.path() + "' && find . -mindepth 1 \\( -type d -o -type f \\) -printf '%P\\n' | LC_ALL=C sort | "
      "while IFS= read -r p; do if [ -d \"$p\" ]; then printf 'dir\\0%s\\0\\n' \"$p\"; "
      "else printf 'file\\0%s\\0%s\\n' \"$p\" \"$(b3sum --no-names \"$p\")\"; fi; done | b3sum --no-names";
  std::string want = test::sh_output(script);
  ASSERT_GE(want.size(), 64u);
  // Drops the newline that b3sum prints after the digest.
  want.resize(64);
  EXPECT_EQ(compute_directory_checksum(d.path()).value(), want);
}

TEST(ComputeDirectoryChecksum, DependsOnNamesKindsAndContentsOnly) {
  test::TempDir a, b;
  for (const auto* d : {&a, &b}) {
    d->write("x/one.md", "1");
    d->write("two.md", "2");
  }
  const std::string base = compute_directory_checksum(a.path()).value();
  EXPECT_EQ(compute_directory_checksum(b.path()).value(), base);

  // The example stream of a file and an empty directory.
  test::TempDir c;
  c.write("a.md", "hello");
  c.mkdir("sub");
  // The lengths are explicit because the literals hold zero bytes, where a plain conversion would
  // stop: 4+1+4+1 is 10 and 3+1+3+1+1 is 9.
  const std::string stream = std::string("file\0a.md\0", 10) + compute_checksum("hello") + "\n" +
                             std::string("dir\0sub\0\n", 9);
  EXPECT_EQ(compute_directory_checksum(c.path()).value(), compute_checksum(stream));

  test::TempDir empty;
  EXPECT_EQ(compute_directory_checksum(empty.path()).value(), kEmptyDigest);

  b.mkdir("newdir");
  EXPECT_NE(compute_directory_checksum(b.path()).value(), base);
  // An empty hidden file is enough to change the checksum, because its name and kind enter the
  // stream.
  a.write(".DS_Store", "");
  EXPECT_NE(compute_directory_checksum(a.path()).value(), base);
}

TEST(ComputeDirectoryChecksum, UnreadableEntryFailsTheWalk) {
  test::TempDir d;
  d.write("a.md", "x");
  // A socket cannot be opened for reading, whoever runs the test.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = d / "sock";
  // Strictly less, so that the zeroed struct still supplies a closing zero after the path.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(compute_directory_checksum(d.path()).error(),
            "Failed to read file " + sock + ": No such device or address (os error 6)");
  ::close(s);
  EXPECT_EQ(compute_directory_checksum(d / "missing").error(),
            "Failed to read directory " + (d / "missing") + ": No such file or directory (os error 2)");
}

TEST(Conflicts, CarryTheirReasonAndChecksums) {
  EXPECT_EQ(checksum_conflict("/v/a.md", "aa", "bb"),
            (ConflictItem{"/v/a.md", "Checksum mismatch: expected aa, actual bb", "aa", "bb"}));
  // The lone byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(conflict("/v/\xff.md", "File already exists"),
            (ConflictItem{"/v/\xef\xbf\xbd.md", "File already exists", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tavo::vault::checksum
