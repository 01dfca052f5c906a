// Runs of a device whose vault is open with its watcher: they look only at the paths the watcher
// reported, and at every file when it cannot answer for the rest. Two real applications against
// the loopback stand-in, a real watcher over real files.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "sync/run/service_test_support.hpp"

namespace tavo::sync {
namespace {

using namespace command_testing;
using namespace std::chrono_literals;

// The stand-in and home come from the environment service_test.cpp adds to this binary.

// The vault's notes (tree_of without other files).
std::map<std::string, std::string> notes_of(const fs::path& root) {
  auto out = tree_of(root);
  std::erase_if(out, [](const auto& entry) { return !entry.first.ends_with(".md"); });
  return out;
}

// The paths of "vault:file-changed" events a device's watcher sent; a listener that can hold the
// watcher's thread.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;
  bool hold = false;

  explicit Changes(platform::App& app) {
    app.events().listen("vault:file-changed", [this](const Json& payload) {
      std::unique_lock lk(mu);
      paths.push_back(json::parse(payload.dump())["path"].get<std::string>());
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
    });
  }
  bool wait_for(const std::string& path) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return std::find(paths.begin(), paths.end(), path) != paths.end(); });
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
};

// Two devices of one account on one workspace, A's vault open and watched. Its notes are in sync
// and their last changes lie past the margin within which a recorded stat is not trusted.
class WatchedRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    standin().clear_rules();
    const std::string u = "watched-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
    a_ = std::make_unique<Device>(u);
    b_ = std::make_unique<Device>(u);
    const std::string phrase = a_->ok("sync_generate_recovery_phrase");
    const std::string ws = a_->ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}})["workspaceId"];
    b_->ok("sync_list_workspaces", {{"passphrase", phrase}});
    for (Device* d : {a_.get(), b_.get()}) {
      d->open();
      d->ok("sync_configure_vault", {{"config", d->config((d == a_.get() ? "wa-" : "wb-") + u, ws)}});
      d->ok("sync_set_enabled", {{"enabled", true}});
    }
    changes_ = std::make_unique<Changes>(a_->app());
    for (int i = 0; i < 4; ++i) a_->write(fmt::format("dir/sub/n{}.md", i), fmt::format("note {}\n", i));
    a_->write("top.md", "top\n");
    outside_ = make_temp("outside");
    // A second name for a note, outside the vault: writes through it reach no watcher.
    ASSERT_EQ(::link((a_->vault() / "top.md").c_str(), (outside_ / "top.md").c_str()), 0);
    run_both();
    std::this_thread::sleep_for(2100ms);
    run_both();  // the stats of the notes are recorded now
    run_both();  // and found as recorded: no path is left to look at
    ASSERT_EQ(notes_of(a_->vault()), notes_of(b_->vault()));
  }
  void TearDown() override {
    changes_.reset();
    b_.reset();
    a_.reset();
    fs::remove_all(outside_);
  }
  void run_both() {
    a_->ok("sync_run_once");
    b_->ok("sync_run_once");
  }
  // Writes through the outside name, in place.
  void write_unseen(const std::string& text) {
    int fd = ::open((outside_ / "top.md").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  static inline int count_ = 0;
  std::unique_ptr<Device> a_, b_;
  std::unique_ptr<Changes> changes_;
  fs::path outside_;
};

TEST_F(WatchedRuns, ARunLooksOnlyAtReportedPathsAndANewProcessAtEveryFile) {
  write_unseen("changed where no watcher sees it\n");
  a_->write("dir/sub/n1.md", "note 1 changed\n");
  run_both();
  EXPECT_EQ(*read_file(b_->vault() / "dir/sub/n1.md"), "note 1 changed\n");
  EXPECT_EQ(*read_file(b_->vault() / "top.md"), "top\n");  // not looked at

  // The first run of another process (its watcher new) looks at every file.
  changes_.reset();
  a_->restart();
  a_->open();
  run_both();
  EXPECT_EQ(*read_file(b_->vault() / "top.md"), "changed where no watcher sees it\n");
}

TEST_F(WatchedRuns, FolderRenamesMovesOutAndNewNotesAreSeen) {
  fs::rename(a_->vault() / "dir", a_->vault() / "moved");
  a_->write("moved/sub/new.md", "new\n");
  fs::rename(a_->vault() / "top.md", outside_ / "gone.md");  // its source half is still held
  run_both();
  EXPECT_EQ(notes_of(b_->vault()), notes_of(a_->vault()));
  EXPECT_TRUE(notes_of(b_->vault()).contains("moved/sub/new.md"));
  EXPECT_FALSE(fs::exists(b_->vault() / "top.md"));
}

TEST_F(WatchedRuns, AfterAnOverflowTheRunLooksAtEveryFile) {
  // The watcher's thread is held on an event while more notifications arrive than its queue holds.
  {
    std::lock_guard lk(changes_->mu);
    changes_->hold = true;
  }
  a_->write("hold.txt", "");
  ASSERT_TRUE(changes_->wait_for("hold.txt"));
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int queued = 16384;
  limit >> queued;
  a_->write("flood.txt", "");
  const fs::path x = a_->vault() / "hold.txt", y = a_->vault() / "flood.txt";
  for (int i = 0; i <= queued; ++i) ASSERT_EQ(::utimensat(AT_FDCWD, (i % 2 ? x : y).c_str(), nullptr, 0), 0);
  write_unseen("changed while notifications were lost\n");
  changes_->release();
  a_->write("after.txt", "");
  ASSERT_TRUE(changes_->wait_for("after.txt"));
  run_both();
  EXPECT_EQ(*read_file(b_->vault() / "top.md"), "changed while notifications were lost\n");
}

}  // namespace
}  // namespace tavo::sync
