// A restart through tavo-cli: the vault indexed by one process, opened by the next, and opened
// there again while another connection holds the index's write lock.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One tavo-cli process with its standard input and output on pipes.
class Cli {
 public:
  explicit Cli(const fs::path& home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("TAVO_CREDENTIAL_STORE", "memory", 1);
      ::execl(TAVO_CLI, TAVO_CLI, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Cli() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  // The reply to one command ({"ok": ..., "value"/"error": ...}); events are passed over.
  json call(const std::string& cmd, const json& args = json::object(),
            std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const int id = next_id_++;
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return json{{"ok", false}};
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto next = read_line(deadline);
      if (!next) break;
      json v = json::parse(*next, nullptr, false);
      if (v.is_object() && v.contains("id") && v["id"] == id) return v;
    }
    return json{{"ok", false}, {"error", "no reply to " + cmd}};
  }

  // Polls search_get_status until `done` holds for it.
  json wait_status(const std::function<bool(const json&)>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    json last;
    while (Clock::now() < deadline) {
      last = call("search_get_status")["value"];
      if (done(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "status never settled: " << last.dump();
    return last;
  }

  // Closes the input; the process answers what is pending and exits.
  int finish() {
    ::close(in_);
    in_ = -1;
    char buf[4096];
    while (::read(out_, buf, sizeof buf) > 0) {
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return status_;
  }

 private:
  std::optional<std::string> read_line(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  int next_id_ = 1;
  std::string buf_;
};

// Holds the write lock of a database file from a connection of the test's own.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 20000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~WriteLock() { release(); }
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

constexpr int kNotes = 300;

TEST(CliReopen, TheOpenVaultStaysOpenAndNoOpenWaitsForTheIndexLock) {
  const fs::path dir = fs::temp_directory_path() / ("tavo-cli-reopen-" + std::to_string(::getpid()));
  const fs::path home = dir / "home", vault = dir / "vault";
  fs::create_directories(home);
  for (int i = 0; i < kNotes; ++i) {
    fs::create_directories(vault / ("d" + std::to_string(i % 7)));
    std::ofstream(vault / ("d" + std::to_string(i % 7)) / ("n" + std::to_string(i) + ".md"))
        << "# Note " << i << "\n\nwords about streams [[n" << (i + 1) % kNotes << "]]\n";
  }
  const json open_args = {{"path", vault.string()}};
  const auto indexed = [](const json& s) { return s["state"] == "idle" && s["totalDocs"] == kNotes; };

  {  // The first start builds the index and quits.
    Cli first(home);
    ASSERT_EQ(first.call("vault_open", open_args), (json{{"id", 1}, {"ok", true}, {"value", nullptr}}));
    first.wait_status(indexed);
    EXPECT_EQ(first.finish(), 0);
  }

  Cli cli(home);
  ASSERT_TRUE(cli.call("vault_open", open_args)["ok"].get<bool>());
  cli.wait_status(indexed);
  const std::string db = cli.call("search_get_debug_status")["value"]["dbPath"];
  const std::string reason = cli.call("search_get_debug_status")["value"]["lastRebuildReason"];
  EXPECT_EQ(reason, "vault-open");

  WriteLock lock(db);
  // The page opens the vault the process already has open: it is answered as it stands.
  const json again = cli.call("vault_open", open_args);
  EXPECT_TRUE(again["ok"].get<bool>()) << again.dump();
  const json status = cli.call("search_get_status")["value"];
  EXPECT_TRUE(indexed(status)) << status.dump();
  const json hits = cli.call("search_query_simple", {{"query", "streams"}, {"maxResults", 5}});
  ASSERT_TRUE(hits["ok"].get<bool>()) << hits.dump();
  EXPECT_EQ(hits["value"]["items"].size(), 5u);
  EXPECT_EQ(cli.call("vault_get_current")["value"], vault.string());

  // Closed and opened again: the open does not wait for the lock either; the new writer does.
  ASSERT_TRUE(cli.call("vault_close")["ok"].get<bool>());
  const json reopened = cli.call("vault_open", open_args);
  EXPECT_TRUE(reopened["ok"].get<bool>()) << reopened.dump();
  lock.release();
  cli.wait_status(indexed);
  EXPECT_EQ(cli.finish(), 0);
  fs::remove_all(dir);
}

}  // namespace
