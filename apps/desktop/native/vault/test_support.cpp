/*
 * Runs vault commands against a real application and records what they cause. VaultApp turns the
 * asynchronous invoke into a blocking call, while RecordingSearch and EventLog append search calls
 * and emitted events to lists under their own mutexes. Both wake waiting tests through a condition
 * variable, with timeouts scaled by the test helper. TempDir supplies the folders on disk, and
 * run_as_nobody forks a child for permission checks.
 */
#include "vault/test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/time.hpp"
#include "sync/base/state.hpp"
#include "test_time.hpp"

namespace tavo::vault::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs this writable string, which afterwards
  // holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "tavo-vault-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have removed, then clean up.
  sh("chmod -R u+rwx '" + path_ + "' 2>/dev/null");
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void TempDir::write(std::string_view rel, std::string_view content) const {
  const fs::path p = *this / rel;
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller goes on.
  std::ofstream(p, std::ios::binary) << content;
}

std::string TempDir::read(std::string_view rel) const {
  std::ifstream in(*this / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::exists(std::string_view rel) const {
  std::error_code ec;
  // Does not follow links, so a symbolic link whose target is missing still counts as existing.
  return fs::symlink_status(*this / rel, ec).type() != fs::file_type::not_found;
}

void TempDir::mkdir(std::string_view rel) const { fs::create_directories(*this / rel); }

int sh(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string sh_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// ---- RecordingSearch ----

SearchService::Status RecordingSearch::add(SearchCall call) {
  std::string fail_with;
  {
    std::lock_guard lk(mu_);
    // The loop does not stop at the first match, so the failure registered last for an op wins.
    // Entries are not used up: the op keeps failing on later calls, and those calls are still
    // recorded below.
    for (const auto& [op, message] : failures_)
      if (op == call.op) fail_with = message;
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
  if (!fail_with.empty()) return std::unexpected(fail_with);
  return {};
}

SearchService::Status RecordingSearch::switch_vault(const std::string& root, bool from_open) {
  return add({"switch", root, {}, {}, from_open});
}
// The interface returns nothing here, so a failure registered for "close" has no effect on the
// caller.
void RecordingSearch::close_runtime() { (void)add({"close"}); }
SearchService::Status RecordingSearch::reconcile_loaded_markdown(const std::string& path) {
  return add({"reconcile", path});
}
SearchService::Status RecordingSearch::notify_written(const std::string& path, std::string_view source) {
  return add({"written", path, {}, std::string(source)});
}
SearchService::Status RecordingSearch::notify_removed(const std::string& path, bool is_dir, std::string_view source) {
  return add({"removed", path, {}, std::string(source), is_dir});
}
SearchService::Status RecordingSearch::notify_renamed(const std::string& from, const std::string& to, bool is_dir,
                                                      std::string_view source) {
  // The destination goes first, so a test looks for the new name in `path` and the old one in
  // `other`.
  return add({"renamed", to, from, std::string(source), is_dir});
}
void RecordingSearch::request_rebuild(std::string_view reason) { (void)add({"rebuild", std::string(reason)}); }
void RecordingSearch::note_watcher_event(const FileChangeEvent& e, std::string_view source, bool matched) {
  (void)add({"note", e.path, e.old_path.value_or(""), std::string(source), matched});
}
SearchService::Status RecordingSearch::handle_watcher_event(const FileChangeEvent& e) {
  return add({"watcher", e.path, e.old_path.value_or(""), std::string(to_string(e.kind)), e.is_dir});
}

std::vector<SearchCall> RecordingSearch::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}
std::vector<SearchCall> RecordingSearch::calls(std::string_view op) const {
  std::vector<SearchCall> out;
  for (auto& c : calls())
    if (c.op == op) out.push_back(c);
  return out;
}
void RecordingSearch::clear() {
  std::lock_guard lk(mu_);
  // Registered failures remain in force; only the recorded calls go.
  calls_.clear();
}
void RecordingSearch::fail(std::string op, std::string message) {
  std::lock_guard lk(mu_);
  failures_.emplace_back(std::move(op), std::move(message));
}
bool RecordingSearch::wait_for(std::function<bool(const std::vector<SearchCall>&)> pred,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate runs with mu_ held and must use the list it is given: calling calls() on this
  // object from it would lock the mutex twice.
  return cv_.wait_for(lk, tavo_test::scaled(timeout), [&] { return pred(calls_); });
}

// ---- EventLog ----

EventLog::EventLog(platform::App& app) : app_(app) {
  // The callback keeps `this`, so the destructor has to unsubscribe, and the application must
  // outlive the log.
  id_ = app_.events().subscribe([this](const std::string& event, const Json& payload) {
    {
      std::lock_guard lk(mu_);
      events_.emplace_back(event, payload);
    }
    cv_.notify_all();
  });
}
EventLog::~EventLog() { app_.events().unsubscribe(id_); }

std::vector<Json> EventLog::payloads(std::string_view event) const {
  std::lock_guard lk(mu_);
  std::vector<Json> out;
  for (const auto& [name, payload] : events_)
    if (name == event) out.push_back(payload);
  return out;
}

bool EventLog::wait_for(std::function<bool(const EventLog&)> pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + tavo_test::scaled(timeout);
  // Here the predicate runs without the lock, because it reads through payloads(), which takes mu_
  // itself.
  while (!pred(*this)) {
    std::unique_lock lk(mu_);
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      lk.unlock();
      // One last check after the deadline counts events logged during the final wait.
      return pred(*this);
    }
  }
  return true;
}

void EventLog::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

// ---- VaultApp ----

VaultApp::VaultApp() : app_(std::make_unique<platform::App>()) {
  app_->manage(std::make_shared<VaultState>());
  app_->manage(std::make_shared<sync::SyncState>(now_unix_ms()));
  register_commands(*app_);
}

VaultApp::~VaultApp() {
  // Stop the watcher before the application's event bus goes away.
  (void)call("vault_close");
}

VaultState& VaultApp::state() { return app_->state<VaultState>(); }

platform::Reply VaultApp::call(const std::string& name, Json args) {
  std::promise<platform::Reply> done;
  auto f = done.get_future();
  // The callback refers to the local promise, which the blocking get() below keeps alive until the
  // reply arrives. There is no timeout, so a command that never replies hangs the test.
  app_->invoke("main", name, std::move(args), [&](platform::Reply r) { done.set_value(std::move(r)); });
  return f.get();
}

Json VaultApp::ok(const std::string& name, Json args) {
  // Dumped before args is moved away, for use in the failure message.
  const std::string shown = args.dump();
  auto r = call(name, std::move(args));
  EXPECT_TRUE(r.has_value()) << name << " " << shown << " failed: " << (r ? "" : r.error().dump());
  // The expectation above does not end the test, so a failed command yields a null value here.
  return r ? *platform::expand_text(std::move(r)) : Json();
}

std::string VaultApp::err(const std::string& name, Json args) {
  const std::string shown = args.dump();
  auto r = call(name, std::move(args));
  EXPECT_FALSE(r.has_value()) << name << " " << shown << " succeeded: " << (r ? r->dump() : "");
  if (r) return {};
  // A structured error comes back as its JSON text.
  return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

Json change(std::string_view kind, std::string_view path, bool is_dir, std::optional<std::string> old_path) {
  FileChangeEvent e;
  // A kind other than the three named here, "modify" included, becomes Modify.
  e.kind = kind == "create" ? ChangeKind::Create
           : kind == "delete" ? ChangeKind::Delete
           : kind == "rename" ? ChangeKind::Rename
                              : ChangeKind::Modify;
  e.path = std::string(path);
  e.is_dir = is_dir;
  e.old_path = std::move(old_path);
  return Json(e);
}

}  // namespace tavo::vault::test

#include <pwd.h>
#include <sys/wait.h>

namespace tavo::vault::test {

int run_as_nobody(const std::function<int()>& body) {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // Empties the stdio buffers first, so the child does not inherit pending output and print it a
  // second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The group must change first, since after setuid the process no longer has the right to
    // change it. When the tests do not run as root, the body runs as the current user.
    if (::getuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only the low eight bits of the body's result survive: 3 comes back as 3, but 256 as 0. A child
  // ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavo::vault::test
