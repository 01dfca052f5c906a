/*
 * Starts helper programs for tests and talks to them over pipes and HTTP. Child forks and executes
 * a command, then exchanges whole lines with it. StandIn uses it to run a Node.js script, takes
 * the first output line as the port and sends its later requests there. Destroying the owner ends
 * the process: closing its input lets it exit, and a kill follows if it does not.
 */
#pragma once
// Test helpers: a child process with piped standard streams, and the loopback stand-ins of
// tests/standin (started on an OS-chosen port, scripted and read over HTTP).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tavo_ai::testing {

// A child process; its standard input and output are pipes, its standard error a file.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string stderr_file = "/dev/null") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::close(in[1]);
      ::close(out[0]);
      // putenv keeps the pointer, which stays good because env lives in this process until the
      // exec; entries have the form NAME=value.
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Closes the input first, so a child that stops at end of input can exit by itself within about
  // 2 s (200 waits of 10 ms).
  ~Child() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      int status;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
      // Gives 0 just while the child still runs; if the loop has already reaped it, this returns
      // -1 and no signal goes to a pid that may be in use again.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    // Marks it closed, so the destructor does not close the descriptor a second time.
    in_ = -1;
  }
  // The next line of output, or none at its end or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check above.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(out_, b, sizeof b);
      // At the end of output, a last line without a line feed stays in buf_ and is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

inline std::filesystem::path source_dir() {
  const char* src = std::getenv("TAVO_SOURCE_DIR");
  return src ? std::filesystem::path(src) : std::filesystem::current_path();
}

// One stand-in: "gemini.mjs" or "ai-server.mjs".
class StandIn {
 public:
  explicit StandIn(const std::string& script)
      : child_({"node", (source_dir() / "tests" / "standin" / script).string()}) {
    // If this step or the parse below throws, child_ is already built, so its destructor still
    // ends the process.
    auto port = child_.read_line();
    if (!port || port->empty()) throw std::runtime_error("stand-in did not start: " + script);
    port_ = std::stoi(*port);
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  nlohmann::ordered_json control(const nlohmann::ordered_json& body) const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/__control", body.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("stand-in control failed");
    return nlohmann::ordered_json::parse(r->body);
  }
  nlohmann::ordered_json dump() const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/__dump");
    if (!r || r->status != 200) throw std::runtime_error("stand-in dump failed");
    return nlohmann::ordered_json::parse(r->body);
  }

 private:
  Child child_;
  int port_ = 0;
};

// Monotonic microseconds, the stand-ins' clock.
inline int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace tavo_ai::testing
