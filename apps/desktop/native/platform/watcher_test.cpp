#include "platform/watcher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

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

// Folders made one inside the other while the watcher follows them: each entry is reported
// once, whether the kernel or the scan of its new parent saw it first.
TEST(TreeWatcher, EntriesOfNewDirectoriesAreReportedOnce) {
  Tree t;
  auto opened = TreeWatcher::open(t.root, {}, 100ms);
  ASSERT_TRUE(opened) << opened.error();
  TreeWatcher& w = **opened;
  constexpr int kTrees = 40;
  std::vector<WatchEvent> evs;
  std::thread maker([&] {
    for (int i = 0; i < kTrees; ++i) {
      const std::string d = t.root + "/d" + std::to_string(i);
      for (const std::string& p : {d, d + "/e", d + "/e/f"}) ::mkdir(p.c_str(), 0755);
      std::ofstream(d + "/e/f/n.md") << "x";
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string last = t.root + "/d" + std::to_string(kTrees - 1) + "/e/f/n.md";
  evs = collect(w, [&](const auto& e) { return has(e, WatchEvent::Kind::Create, last); });
  maker.join();
  for (auto& e : w.wait(50ms)) evs.push_back(std::move(e));
  std::map<std::string, int> created;
  for (const auto& e : evs)
    if (e.kind == WatchEvent::Kind::Create) ++created[e.path];
  EXPECT_EQ(created.size(), 4u * kTrees);
  for (const auto& [path, n] : created) EXPECT_EQ(n, 1) << path;
}

TEST(TreeWatcher, OpenFailsForAMissingRoot) {
  auto r = TreeWatcher::open("/nonexistent/tavo-root", {}, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to watch vault: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavo::platform
