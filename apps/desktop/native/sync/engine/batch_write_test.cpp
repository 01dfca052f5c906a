#include "sync/engine/batch_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sync/base/test_tools.hpp"

namespace tavo::sync {
namespace {

// The pull's stamps of the files it wrote follow the same margin: a file renamed into place a
// tenth of a second before its stamp was taken is still read again, whatever the file system's
// timestamp tick.
TEST(BatchWrite, FreshWritesAreReadAgain) {
  testing::TempDir temp;
  const std::string dir = temp.path().string();
  const int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  std::vector<BatchFile> files(2);
  files[0].target = dir + "/a.md";
  files[0].bytes = "a\n";
  files[1].target = dir + "/b.md";
  files[1].bytes = "b\n";
  write_temporaries(files, 2);
  const auto ec = commit_temporaries(
      root, files, 2, nullptr, [](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
      dir + "/v.scan-start");
  ::close(root);
  ASSERT_FALSE(ec) << ec.message();
  for (const auto& f : files) {
    EXPECT_EQ(f.outcome, BatchFile::Outcome::Written) << f.target;
    EXPECT_TRUE(f.racy) << f.target;
  }
}

}  // namespace
}  // namespace tavo::sync
