#include "platform/watcher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Tree {
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "tavo-watch-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~Tree() { fs::remove_all(root); }
  std::string root;
};

// Collects events until `done` holds or two seconds pass.
std::vector<WatchEvent> collect(TreeWatcher& w, const std::function<bool(const std::vector<WatchEvent>&)>& done) {
  std::vector<WatchEvent> all;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!done(all) && std::chrono::steady_clock::now() < deadline)
    for (auto& e : w.wait(20ms)) all.push_back(std::move(e));
  return all;
}

bool has(const std::vector<WatchEvent>& evs, WatchEvent::Kind kind, const std::string& path) {
  return std::any_of(evs.begin(), evs.end(), [&](const auto& e) { return e.kind == kind && e.path == path; });
}

TEST(TreeWatcher, WatchesFollowDirectoriesAndPairMoves) {
  Tree t;
  fs::create_directories(t.root + "/a/b");
  fs::create_directories(t.root + "/.skip/c");
  auto opened = TreeWatcher::open(
      t.root, [](const std::string& p) { return fs::path(p).filename().string().starts_with("."); }, 100ms);
  ASSERT_TRUE(opened) << opened.error();
  TreeWatcher& w = **opened;
  EXPECT_EQ(w.watch_count(), 3u);  // root, a, a/b; the excluded tree has none

  fs::create_directories(t.root + "/n/m");
  std::ofstream(t.root + "/n/m/f.md") << "x";
  auto evs = collect(w, [&](const auto& e) { return has(e, WatchEvent::Kind::Create, t.root + "/n/m/f.md"); });
  EXPECT_TRUE(has(evs, WatchEvent::Kind::Create, t.root + "/n"));
  EXPECT_EQ(w.watch_count(), 5u);

  fs::rename(t.root + "/a", t.root + "/z");
  evs = collect(w, [&](const auto& e) { return !e.empty(); });
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, WatchEvent::Kind::Rename);
  EXPECT_EQ(evs[0].old_path, t.root + "/a");
  EXPECT_EQ(evs[0].path, t.root + "/z");
  EXPECT_TRUE(evs[0].is_dir);
  std::ofstream(t.root + "/z/b/g.md") << "x";  // the moved watch reports its new path
  evs = collect(w, [&](const auto& e) { return has(e, WatchEvent::Kind::Modify, t.root + "/z/b/g.md"); });
  EXPECT_TRUE(has(evs, WatchEvent::Kind::Modify, t.root + "/z/b/g.md"));

  // Moved out of the tree: reported once the pairing window passed, its watches dropped.
  Tree other;
  fs::rename(t.root + "/z", other.root + "/z");
  evs = collect(w, [&](const auto& e) { return has(e, WatchEvent::Kind::MovedOut, t.root + "/z"); });
  EXPECT_TRUE(has(evs, WatchEvent::Kind::MovedOut, t.root + "/z"));
  EXPECT_EQ(w.watch_count(), 3u);

  // Into an excluded name: still a paired rename, and no watch is kept for it.
  fs::rename(t.root + "/n", t.root + "/.n");
  evs = collect(w, [&](const auto& e) { return !e.empty(); });
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, WatchEvent::Kind::Rename);
  EXPECT_EQ(w.watch_count(), 1u);
}

TEST(TreeWatcher, OpenFailsForAMissingRoot) {
  auto r = TreeWatcher::open("/nonexistent/tavo-root", {}, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to watch vault: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavo::platform
