#pragma once
// Shared fixtures of the vault tests: temporary directories, an application with the vault
// commands, a recording search index and an event recorder.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "models.hpp"
#include "platform/app.hpp"
#include "vault/services.hpp"
#include "vault/vault.hpp"

namespace tavo::vault::test {

// A fresh directory under the system temp dir, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const;
  void write(std::string_view rel, std::string_view content) const;  // parents created
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  void mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

// Runs a shell command; answers its exit status.
int sh(const std::string& command);
// Standard output of a shell command.
std::string sh_output(const std::string& command);

// One recorded call of the search interface.
struct SearchCall {
  std::string op;      // "written", "removed", "renamed", "rebuild", "note", "watcher", "switch", "close", "reconcile"
  std::string path;    // the path (a rename's destination), the rebuild reason, or the root
  std::string other;   // a rename's source
  std::string source;  // the source label
  bool flag = false;   // the directory flag, or the matched flag of a note
};

class RecordingSearch final : public SearchService {
 public:
  Status switch_vault(const std::string& root, bool from_open) override;
  void close_runtime() override;
  Status reconcile_loaded_markdown(const std::string& path) override;
  Status notify_written(const std::string& path, std::string_view source) override;
  Status notify_removed(const std::string& path, bool is_dir, std::string_view source) override;
  Status notify_renamed(const std::string& from, const std::string& to, bool is_dir, std::string_view source) override;
  void request_rebuild(std::string_view reason) override;
  void note_watcher_event(const FileChangeEvent& event, std::string_view source, bool matched) override;
  Status handle_watcher_event(const FileChangeEvent& event) override;

  std::vector<SearchCall> calls() const;
  std::vector<SearchCall> calls(std::string_view op) const;
  void clear();
  // Failures to answer, by op name ("switch", "written", ...).
  void fail(std::string op, std::string message);
  bool wait_for(std::function<bool(const std::vector<SearchCall>&)> pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  Status add(SearchCall call);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SearchCall> calls_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

// Every event the application emits.
class EventLog {
 public:
  explicit EventLog(platform::App& app);
  ~EventLog();
  std::vector<Json> payloads(std::string_view event) const;
  // File-change payloads.
  std::vector<Json> changes() const { return payloads("vault:file-changed"); }
  bool wait_for(std::function<bool(const EventLog&)> pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  platform::App& app_;
  platform::EventBus::Id id_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// An application with VaultState, SyncState and the vault commands.
class VaultApp {
 public:
  VaultApp();
  ~VaultApp();
  platform::App& app() { return *app_; }
  VaultState& state();
  // Invokes a command and waits for its reply.
  platform::Reply call(const std::string& name, Json args = Json::object());
  // The reply's value as a tree (a result sent as text is parsed), failing the test on an error.
  Json ok(const std::string& name, Json args = Json::object());
  // The reply's error text, failing the test on success.
  std::string err(const std::string& name, Json args = Json::object());

 private:
  std::unique_ptr<platform::App> app_;
};

// A change payload as {"kind","path","is_dir"[, "old_path"]}.
Json change(std::string_view kind, std::string_view path, bool is_dir = false,
            std::optional<std::string> old_path = std::nullopt);

}  // namespace tavo::vault::test

namespace tavo::vault::test {
// Runs `body` in a child process with the identity of the unprivileged user "nobody" (so that
// permission bits apply even when the tests run as root); answers the child's exit status, or
// -1 when the identity cannot be taken.
int run_as_nobody(const std::function<int()>& body);
}  // namespace tavo::vault::test
