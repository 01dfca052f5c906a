// Two devices as separate tavo-cli processes against the loopback stand-in. Each device has its
// own home, vault folder and private D-Bus session with an unlocked gnome-keyring; its token is
// registered through the stand-in's control route and stored with secret-tool. Exits 77 (skipped)
// when dbus-run-session, gnome-keyring-daemon or secret-tool is missing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "standin/standin.hpp"
#include "sync/store/db.hpp"
#include "sync/keys/keys.hpp"
#include "sync/run/vault_config.hpp"
#include "variant.hpp"

extern char** environ;

namespace tavo::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The credential-store service of the signed-in tokens.
std::string token_service() { return variant::keychain_service("auth"); }

tavo::testing::Standin* g_standin = nullptr;
tavo::testing::Standin& standin() { return *g_standin; }

fs::path make_temp(const char* what) {
  std::string tmpl = std::string("/tmp/tavo-") + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// A child process with its standard input and output on pipes; its errors go to a file.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  // Closes its input and waits up to `grace` for it to end, then kills it.
  int finish(std::chrono::milliseconds grace = 10s) {
    if (in >= 0) ::close(in);
    in = -1;
    int status = 0;
    if (pid > 0) {
      const auto until = std::chrono::steady_clock::now() + grace;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    pid = -1;
    if (out >= 0) ::close(out);
    out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Starts argv with the current environment, `set` entries replaced or added, and without the
// display, the session bus and a credential-store override.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set,
            const fs::path& errors) {
  static const char* const unset[] = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                      "TAVO_CREDENTIAL_STORE"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string key(entry.substr(0, entry.find('=')));
    if (set.contains(key) || std::find(std::begin(unset), std::end(unset), key) != std::end(unset)) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (err >= 0) ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (err >= 0) ::close(err);
  return {pid, in[1], out[0]};
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One line from fd, waiting at most `limit`; none on end of input or time-out.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// One installation: home, vault folder, keyring session and, while it runs, its tavo-cli.
class CliDevice {
 public:
  // A device whose keyring holds a fresh token of `user` (none: signed out).
  explicit CliDevice(std::optional<std::string> user, fs::path vault = {}) {
    root_ = make_temp("device");
    home_ = root_ / "home";
    vault_ = vault.empty() ? root_ / "vault" : std::move(vault);
    fs::create_directories(home_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(vault_);
    start_keyring();
    if (user) {
      static int n = 0;
      token_ = "tok-" + *user + "-" + std::to_string(++n);
      standin().add_token(token_, *user);
      store_token();
    }
    start();
  }
  // A second application on `other`'s home, vault and keyring session, as the app in serve mode
  // beside tavo-cli; it must end before `other`.
  struct SameHome {};
  CliDevice(SameHome, const CliDevice& other)
      : root_(other.root_), home_(other.home_), vault_(other.vault_), bus_(other.bus_), token_(other.token_),
        shared_(true) {
    start();
  }
  ~CliDevice() {
    stop();
    if (shared_) return;
    keeper_.finish();
    // The keyring daemon may still write its files while it leaves after the session.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(root_, ec), fs::exists(root_)); ++i) std::this_thread::sleep_for(20ms);
  }
  CliDevice(const CliDevice&) = delete;
  CliDevice& operator=(const CliDevice&) = delete;

  // The application: started, its "core-sync" grant given (kept in the home across restarts).
  // `launcher` runs it (for example under resource limits).
  void start(std::vector<std::string> launcher = {}) {
    launcher.push_back(TAVO_CLI);
    cli_ = spawn(launcher, env(), root_ / (shared_ ? "cli-2.log" : "cli.log"));
    eof_ = false;
    reader_ = std::thread([this] { read_replies(); });
    ok("auth_set_plugin_authorized", {{"pluginId", "core-sync"}, {"authorized", true}});
  }
  // Quits the application at end of its input, as a closed window would.
  void stop() {
    if (cli_.pid < 0) return;
    ::close(cli_.in);
    cli_.in = -1;
    if (reader_.joinable()) reader_.join();
    EXPECT_EQ(cli_.finish(), 0) << "tavo-cli of " << root_;
  }
  void restart() {
    stop();
    start();
  }
  // After the application died: reaps it and answers how it ended (-1 for a signal).
  int reap() {
    if (cli_.pid < 0) return -1;
    if (reader_.joinable()) reader_.join();
    return cli_.finish();
  }
  // The application and its keyring session end; the keyring is reopened from its files.
  void restart_with_keyring() {
    stop();
    keeper_.finish();
    bus_.clear();
    const fs::path control = root_ / "run/keyring/control";
    for (int i = 0; i < 250 && fs::exists(control); ++i) std::this_thread::sleep_for(20ms);
    start_keyring();
    start();
  }

  json call(const std::string& cmd, const json& args = json::object()) {
    auto r = try_call(cmd, args);
    if (!r) {
      ADD_FAILURE() << cmd << ": no reply (see " << (root_ / "cli.log") << ")";
      return json{{"ok", false}, {"error", "no reply"}};
    }
    return std::move(*r);
  }
  // None when the application ends without replying.
  std::optional<json> try_call(const std::string& cmd, const json& args = json::object()) {
    const int id = ++next_id_;
    write_all(cli_.in, json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 120s, [&] { return replies_.contains(id) || eof_; }) || !replies_.contains(id))
      return std::nullopt;
    json r = std::move(replies_[id]);
    replies_.erase(id);
    return r;
  }
  // Sends `cmd` and closes the input at once, as a quit right after a click: the reply, none when
  // the application ends without one.
  std::optional<json> call_and_quit(const std::string& cmd) {
    const int id = ++next_id_;
    write_all(cli_.in, json{{"id", id}, {"cmd", cmd}, {"args", json::object()}}.dump() + "\n");
    ::close(cli_.in);
    cli_.in = -1;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 120s, [&] { return replies_.contains(id) || eof_; });
    if (!replies_.contains(id)) return std::nullopt;
    return replies_[id];
  }
  json ok(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    EXPECT_TRUE(r["ok"] == true) << cmd << " " << args.dump() << ": " << r.dump();
    return r.value("value", json());
  }
  json err(const std::string& cmd, const json& args = json::object()) {
    json r = call(cmd, args);
    EXPECT_TRUE(r["ok"] == false) << cmd << " " << args.dump() << " succeeded: " << r.dump();
    return r.value("error", json());
  }

  void open() { ok("vault_open", {{"path", vault_.string()}}); }
  json config(const std::string& vault_id, const std::string& workspace) const {
    return {{"vaultId", vault_id}, {"rootPath", vault_.string()}, {"remoteWorkspaceId", workspace},
            {"deviceId", ""}, {"rememberWorkspaceKey", true}};
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((vault_ / rel).parent_path());
    std::ofstream(vault_ / rel, std::ios::binary) << text;
  }

  std::vector<json> status_events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

  // The keyring through secret-tool, as another program on this device sees it.
  std::string lookup(const std::string& service, const std::string& account) const {
    return tool({"secret-tool", "lookup", "service", service, "account", account}, "").second;
  }
  bool has_item(const std::string& service, const std::string& account) const {
    return !lookup(service, account).empty();
  }
  void store(const std::string& service, const std::string& account, const std::string& value) const {
    EXPECT_EQ(tool({"secret-tool", "store", "--label=" + account, "service", service, "account", account}, value).first,
              0);
  }
  void clear(const std::string& service, const std::string& account) const {
    tool({"secret-tool", "clear", "service", service, "account", account}, "");
  }
  void store_token() const {
    auth::StoredTokens t{token_, "refresh", auth::rfc3339_after(std::chrono::system_clock::now(), 86400)};
    store(token_service(), std::string(auth::kTokenAccount), auth::stored_tokens_text(t));
  }

  const fs::path& vault() const { return vault_; }
  const fs::path& home() const { return home_; }
  const std::string& token() const { return token_; }

 private:
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {
        {"HOME", home_.string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"XDG_DATA_HOME", (home_ / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_CACHE_HOME", (home_ / ".cache").string()},
        {"TAVO_API_URL_OVERRIDE", standin().origin()},
    };
    if (!bus_.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    return e;
  }

  // The session lives while its shell waits on its input; it prints the bus address once unlocked.
  void start_keyring() {
    keeper_ = spawn({"dbus-run-session", "--", "sh", "-c",
                     "printf '\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1\n"
                     "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"\n"
                     "exec cat >/dev/null"},
                    env(), root_ / "keyring.log");
    auto line = read_line(keeper_.out, 30s);
    ASSERT_TRUE(line && !line->empty()) << "keyring session did not start (see " << (root_ / "keyring.log") << ")";
    bus_ = *line;
  }

  std::pair<int, std::string> tool(const std::vector<std::string>& argv, const std::string& input) const {
    Child c = spawn(argv, env(), root_ / "tools.log");
    write_all(c.in, input);
    ::close(c.in);
    c.in = -1;
    std::string out = read_all(c.out);
    return {c.finish(), out};
  }

  void read_replies() {
    const int fd = cli_.out;
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        json line = json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard lk(mu_);
        if (line.is_object() && line.contains("event")) {
          if (line["event"] == "sync:status-changed") events_.push_back(line["payload"]["status"]);
        } else if (line.is_object() && line["id"].is_number_integer()) {
          const int id = line["id"].get<int>();
          replies_[id] = std::move(line);
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  fs::path root_, home_, vault_;
  std::string bus_, token_;
  Child keeper_, cli_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, json> replies_;
  std::vector<json> events_;
  bool eof_ = false;
  int next_id_ = 0;
  bool shared_ = false;  // the home and keyring session are another device's
};

std::string capitalised_with_spaces(const std::string& phrase) {
  std::string out = "  ";
  for (char c : phrase) out += c == ' ' ? std::string("   ") : std::string(1, static_cast<char>(std::toupper(c)));
  return out + " \t";
}

// `diff -r` of the two vaults without their ".tavo" folders: empty when they are equal.
std::string vault_diff(const CliDevice& a, const CliDevice& b) {
  const std::string cmd = "diff -r -x .tavo '" + a.vault().string() + "' '" + b.vault().string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out = read_all(::fileno(p));
  const int rc = ::pclose(p);
  return rc == 0 ? out : (out.empty() ? "diff failed" : out);
}

bool has_vault_row(const CliDevice& d, const std::string& vault_id) {
  auto path = sync_db_path(d.home(), vault_id);
  if (!path || !fs::exists(*path)) return false;
  auto db = open_sync_db(*path);
  if (!db) return false;
  auto row = get_vault(*db, vault_id);
  return row && row->has_value();
}

std::string user() {
  static int n = 0;
  return "dev-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// A (new account) makes the key and a workspace and syncs; B joins with the phrase and syncs.
struct Pair {
  std::string u = user();
  CliDevice a{u};
  CliDevice b{u};
  std::string phrase, workspace;
  std::string va = "va-" + u, vb = "vb-" + u;

  Pair() {
    phrase = a.ok("sync_generate_recovery_phrase").get<std::string>();
    workspace = a.ok("sync_create_workspace", {{"request", {{"passphrase", phrase}}}})["workspaceId"];
    a.open();
    a.ok("sync_configure_vault", {{"config", a.config(va, workspace)}});
    a.ok("sync_set_enabled", {{"enabled", true}});
  }
  void join_b() {
    bool listed = false;
    for (const auto& w : b.ok("sync_list_workspaces", {{"passphrase", capitalised_with_spaces(phrase)}}))
      listed = listed || w["workspaceId"] == workspace;
    EXPECT_TRUE(listed);
    b.open();
    b.ok("sync_configure_vault", {{"config", b.config(vb, workspace)}});
    b.ok("sync_set_enabled", {{"enabled", true}});
  }
};

// Distinct phases of the events, in order, and whether a counter of `counter` went above zero.
std::pair<std::vector<std::string>, bool> phases_of(const std::vector<json>& events, const char* counter) {
  std::vector<std::string> phases;
  bool counted = false;
  for (const auto& e : events) {
    if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
    if (e["transfer"][counter].get<int64_t>() > 0) counted = true;
  }
  return {phases, counted};
}

bool contains(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class SyncDevices : public ::testing::Test {
 protected:
  void SetUp() override { standin().clear_rules(); }
};

TEST_F(SyncDevices, SetUpChangesRestartAndDisconnect) {
  Pair p;
  p.a.write("one.md", "first\n");
  p.a.write("dir/two.md", "second\n");
  p.a.write("Case.md", "case\n");
  p.a.clear_events();
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  auto [a_phases, uploads] = phases_of(p.a.status_events(), "uploadCompletedObjects");
  ASSERT_FALSE(a_phases.empty());
  EXPECT_TRUE(contains(a_phases, "planning") && contains(a_phases, "transferring")) << json(a_phases);
  EXPECT_EQ(a_phases.back(), "idle");
  EXPECT_TRUE(uploads);

  p.join_b();
  p.b.clear_events();
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  auto [b_phases, downloads] = phases_of(p.b.status_events(), "downloadCompletedObjects");
  EXPECT_TRUE(contains(b_phases, "transferring")) << json(b_phases);
  EXPECT_TRUE(downloads);
  EXPECT_EQ(vault_diff(p.a, p.b), "");
  EXPECT_TRUE(fs::exists(p.b.vault() / "dir/two.md"));

  // Edits, a deletion, a move and a case-only rename on B reach A ...
  p.b.write("one.md", "first\nmore\n");
  fs::remove(p.b.vault() / "dir/two.md");
  fs::rename(p.b.vault() / "Case.md", p.b.vault() / "case.md");
  p.b.write("moved/three.md", "third\n");
  p.b.ok("sync_run_once");
  p.a.ok("sync_run_once");
  EXPECT_EQ(vault_diff(p.a, p.b), "");
  EXPECT_TRUE(fs::exists(p.a.vault() / "case.md"));
  EXPECT_FALSE(fs::exists(p.a.vault() / "Case.md"));
  // ... and A's reach B, the deletion counted first by the page's status query.
  fs::rename(p.a.vault() / "moved/three.md", p.a.vault() / "three.md");
  fs::remove(p.a.vault() / "one.md");
  p.a.write("case.md", "case\nedited on a\n");
  EXPECT_GE(p.a.ok("sync_get_status", {{"scanLocal", true}})["pendingUploads"].get<int64_t>(), 2);
  p.a.ok("sync_run_once");
  p.b.ok("sync_run_once");
  EXPECT_EQ(vault_diff(p.a, p.b), "");
  EXPECT_FALSE(fs::exists(p.b.vault() / "one.md"));
  EXPECT_EQ(p.a.ok("sync_get_status", {{"scanLocal", true}})["pendingUploads"], 0);

  // B restarts, keyring session too: the status comes back from the vault and the remembered key
  // needs no passphrase.
  p.b.restart_with_keyring();
  p.b.open();
  auto restored = p.b.ok("sync_get_status");
  EXPECT_EQ(restored["configured"], true);
  EXPECT_EQ(restored["enabled"], true);
  EXPECT_EQ(restored["remoteWorkspaceId"], p.workspace);
  EXPECT_TRUE(restored["lastSyncedAtMs"].is_number());
  p.a.write("after.md", "after restart\n");
  p.a.ok("sync_run_once");
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(vault_diff(p.a, p.b), "");

  // Disconnect: the vault's three items, sync.json and the row go; the account's items stay.
  const std::string account = restored["accountKeyId"];
  const std::string svc = keys::service_name();
  EXPECT_TRUE(p.b.has_item(svc, keys::workspace_key_account(p.vb)));
  EXPECT_TRUE(p.b.has_item(svc, keys::device_signing_key_account(p.vb)));
  p.b.store(svc, keys::passphrase_account(p.vb), "stale passphrase");
  EXPECT_TRUE(has_vault_row(p.b, p.vb));
  EXPECT_EQ(p.b.ok("sync_disconnect_vault")["configured"], false);
  EXPECT_FALSE(p.b.has_item(svc, keys::workspace_key_account(p.vb)));
  EXPECT_FALSE(p.b.has_item(svc, keys::passphrase_account(p.vb)));
  EXPECT_FALSE(p.b.has_item(svc, keys::device_signing_key_account(p.vb)));
  EXPECT_TRUE(p.b.has_item(svc, keys::root_key_account(account)));
  EXPECT_TRUE(p.b.has_item(svc, keys::recovery_phrase_account(account)));
  EXPECT_FALSE(fs::exists(sync_config_path(p.b.vault())));
  EXPECT_FALSE(has_vault_row(p.b, p.vb));
  EXPECT_TRUE(p.b.has_item(token_service(), std::string(auth::kTokenAccount)));
  p.b.restart();
  p.b.open();
  EXPECT_EQ(p.b.ok("sync_get_status")["phase"], "notConfigured");
}

TEST_F(SyncDevices, FailedRuns) {
  Pair p;
  p.a.write("x.md", "x\n");
  p.a.ok("sync_run_once");

  // Not signed in: the token item removed from the keyring; then stored again.
  p.a.clear(token_service(), std::string(auth::kTokenAccount));
  EXPECT_EQ(p.a.err("sync_run_once")["category"], "loginRequired");
  EXPECT_EQ(p.a.ok("sync_get_status")["lastErrorCategory"], "loginRequired");
  p.a.store_token();

  // Not authorised.
  p.a.ok("auth_set_plugin_authorized", {{"pluginId", "core-sync"}, {"authorized", false}});
  EXPECT_EQ(p.a.err("sync_run_once"),
            (json{{"category", "permissionRequired"}, {"message", "sync account permission is required"}}));
  p.a.ok("auth_set_plugin_authorized", {{"pluginId", "core-sync"}, {"authorized", true}});

  // Sync disabled on the service, then the storage quota reached.
  standin().control({{"op", "sync.disable"}, {"user", p.u}});
  EXPECT_EQ(p.a.err("sync_run_once")["category"], "syncDisabled");
  standin().control({{"op", "sync.disable"}, {"user", p.u}, {"disabled", false}});
  p.a.write("y.md", "y\n");
  standin().rule({{"method", "ReserveObjectIds"}, {"bearer", p.a.token()}, {"times", 1},
                  {"action", {{"connectError", {{"code", "resource_exhausted"}, {"message", "quota"}}}}}});
  EXPECT_EQ(p.a.err("sync_run_once")["category"], "quotaExceeded");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");

  // A's vault folder on a new device: its keyring has no key, so the run needs the recovery
  // phrase, and another valid phrase is refused as a passphrase failure.
  const std::string other_phrase = p.a.ok("sync_generate_recovery_phrase").get<std::string>();
  p.a.stop();
  {
    CliDevice c(p.u, p.a.vault());
    c.open();
    c.ok("sync_rebuild_vault_state");
    EXPECT_EQ(c.ok("sync_get_status")["configured"], true);
    EXPECT_EQ(c.err("sync_run_once"),
              (json{{"category", "passphraseFailed"},
                    {"message", "sync crypto error: passphrase is required to unlock workspace key"}}));
    EXPECT_EQ(c.err("sync_run_once", {{"passphrase", other_phrase}}),
              (json{{"category", "passphraseFailed"},
                    {"message", "sync crypto error: account recovery phrase unwrap failed"}}));
    EXPECT_EQ(c.ok("sync_get_status")["lastErrorCategory"], "passphraseFailed");
  }
  p.a.start();
  p.a.open();

  // The workspace deleted from B (which first offers the wrong phrase): A's next run clears its binding.
  EXPECT_EQ(p.b.err("sync_list_workspaces", {{"passphrase", other_phrase}})["category"], "passphraseFailed");
  p.join_b();
  p.b.ok("sync_delete_workspace", {{"workspaceId", p.workspace}});
  p.a.clear_events();
  EXPECT_EQ(p.a.err("sync_run_once"), (json{{"category", "notConfigured"}, {"message", "sync is not configured"}}));
  EXPECT_EQ(p.a.ok("sync_get_status")["phase"], "notConfigured");
  EXPECT_FALSE(fs::exists(sync_config_path(p.a.vault())));
  EXPECT_FALSE(p.a.status_events().empty());
}

// The lock file of a vault's sync runs, beside its database.
fs::path run_lock_path(const CliDevice& d, const std::string& vault_id) {
  return sync_db_path(d.home(), vault_id)->replace_extension(".lock");
}

// Two applications on one vault and home (the app in serve mode beside tavo-cli) take turns: a
// run waits for the other process's run (or answers that it is going) and never overlaps it.
TEST_F(SyncDevices, TwoProcessesOnOneVaultTakeTurns) {
  Pair p;
  p.a.write("one.md", "one\n");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  p.join_b();
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  CliDevice a2(CliDevice::SameHome{}, p.a);
  a2.open();
  const std::string elsewhere = "invalid sync argument: sync of this vault is running in another Tavo process";

  // While another process holds the vault's run lock, a run asks the service nothing and answers
  // that sync is going elsewhere; the status is left as it was.
  {
    const fs::path lock = run_lock_path(p.a, p.va);
    fs::create_directories(lock.parent_path());
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    p.a.write("two.md", "two\n");
    standin().clear_log();
    EXPECT_EQ(a2.err("sync_run_once"), (json{{"category", "unknown"}, {"message", elsewhere}}));
    for (const auto& e : standin().log())
      EXPECT_EQ(e["path"].get<std::string>().find("SyncService"), std::string::npos) << e["path"];
    EXPECT_EQ(a2.ok("sync_get_status")["phase"], "idle");
    ::close(fd);
    EXPECT_EQ(a2.ok("sync_run_once")["phase"], "idle");
  }

  // Runs of both processes started together while the user saves a note every 0.1 s: each run
  // succeeds or answers that the other process's run is going (a run never sees the other's
  // commit as remote, so there is no head conflict either), and afterwards the last save reaches
  // the other device and nothing is left stuck.
  std::atomic<bool> saving{true};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    while (saving) {
      p.a.write("live.md", "save " + std::to_string(++saves) + "\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  auto runs = [&](CliDevice& d, std::vector<std::string>& failures) {
    for (int i = 0; i < 8; ++i) {
      json r = d.call("sync_run_once");
      if (r["ok"] != true && r["error"]["message"] != elsewhere) failures.push_back(r.dump());
    }
  };
  std::vector<std::string> first_failures, second_failures;
  std::thread first([&] { runs(p.a, first_failures); });
  std::thread second([&] { runs(a2, second_failures); });
  first.join();
  second.join();
  saving = false;
  saver.join();
  EXPECT_EQ(json(first_failures), json::array());
  EXPECT_EQ(json(second_failures), json::array());

  EXPECT_EQ(a2.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(vault_diff(p.a, p.b), "");
  EXPECT_EQ(p.b.ok("vault_read_text", {{"path", "live.md"}}), "save " + std::to_string(saves) + "\n");
  EXPECT_EQ(p.a.ok("sync_get_status", {{"scanLocal", true}})["pendingUploads"], 0);
  EXPECT_EQ(p.a.ok("sync_list_conflicts"), json::array());
  // Both processes go on syncing.
  p.a.write("after.md", "after\n");
  EXPECT_EQ(a2.ok("sync_run_once")["phase"], "idle");
  p.b.write("after-b.md", "after b\n");
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(vault_diff(p.a, p.b), "");
}

// A quit that comes while a run works (the input closed right after the request): the run
// answers, the process ends with 0, and it leaves the vault unlocked, its database whole and the
// next process's run with nothing left to publish.
TEST_F(SyncDevices, QuitWhileARunWorks) {
  Pair p;
  for (int i = 0; i < 300; ++i) p.a.write(fmt::format("d{}/n{}.md", i % 10, i), fmt::format("note {}\n", i));
  auto reply = p.a.call_and_quit("sync_run_once");
  ASSERT_TRUE(reply) << "no reply before the process ended";
  EXPECT_EQ((*reply)["ok"], true) << reply->dump();
  EXPECT_EQ(p.a.reap(), 0);

  const int fd = ::open(run_lock_path(p.a, p.va).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the run lock outlived the process";
  ::close(fd);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(sync_db_path(p.a.home(), p.va)->c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string check;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "";
        return 0;
      },
      &check, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(check, "ok");

  p.a.start();
  p.a.open();
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(p.a.ok("sync_get_status", {{"scanLocal", true}})["pendingUploads"], 0);
}

std::vector<std::string> vault_names(const CliDevice& d) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(d.vault()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".tavo") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), d.vault()).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file whose name is not UTF-8 stays on its device and is listed; a case pair and a note larger
// than a pack stop the push and are named; the last run's error outlives a restart.
TEST_F(SyncDevices, FilesThatCannotSyncAreNamed) {
  Pair p;
  const std::string latin = "r\xff.md", shown = "r\xEF\xBF\xBD.md";
  p.a.write("ok.md", "ok\n");
  p.a.write(latin, "latin-1 name\n");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  p.join_b();
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(vault_names(p.b), std::vector<std::string>{"ok.md"});
  auto a_status = p.a.ok("sync_get_status", {{"scanLocal", true}});
  EXPECT_EQ(a_status["pendingUploads"], 0);
  EXPECT_EQ(a_status["unsyncedFiles"], (json::array({{{"reason", "invalidName"}, {"paths", {shown}}}})));
  // Runs on both sides change nothing more: no lossy name arrives, no conflict copy appears.
  for (int i = 0; i < 2; ++i) {
    p.a.ok("sync_run_once");
    p.b.ok("sync_run_once");
  }
  EXPECT_EQ(vault_names(p.b), std::vector<std::string>{"ok.md"});
  EXPECT_EQ(vault_names(p.a), (std::vector<std::string>{"ok.md", latin}));
  EXPECT_EQ(p.a.ok("sync_list_conflicts"), json::array());
  EXPECT_EQ(p.b.ok("sync_list_conflicts"), json::array());

  // A case pair fails every push; the status names both notes, and the uploads are not counted.
  p.a.write("Notes.md", "upper\n");
  p.a.write("notes.md", "lower\n");
  p.a.write("edit.md", "waits behind the pair\n");
  auto failed = p.a.err("sync_run_once");
  EXPECT_EQ(failed["category"], "unknown");
  EXPECT_EQ(failed["message"], "invalid sync argument: duplicate normalized sync path: notes.md");
  a_status = p.a.ok("sync_get_status", {{"scanLocal", true}});
  EXPECT_EQ(a_status["phase"], "error");
  EXPECT_EQ(a_status["pendingUnknown"], true);
  ASSERT_TRUE(a_status["unsyncedFiles"].is_array());
  bool named = false;
  for (const auto& f : a_status["unsyncedFiles"])
    if (f["reason"] == "caseConflict") {
      std::vector<std::string> names = f["paths"];
      std::sort(names.begin(), names.end());
      named = names == std::vector<std::string>{"Notes.md", "notes.md"};
    }
  EXPECT_TRUE(named) << a_status.dump();
  p.b.ok("sync_run_once");
  EXPECT_FALSE(fs::exists(p.b.vault() / "edit.md"));

  // After a restart the error is there before any run.
  p.a.restart();
  p.a.open();
  auto restored = p.a.ok("sync_get_status");
  EXPECT_EQ(restored["phase"], "error");
  EXPECT_EQ(restored["lastErrorCategory"], "unknown");
  EXPECT_EQ(restored["lastError"], failed["message"]);
  EXPECT_EQ(restored["pendingUnknown"], true);

  // Renaming one mends it: the run goes through and the kept error is gone, also after a restart.
  fs::rename(p.a.vault() / "notes.md", p.a.vault() / "notes 2.md");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  p.a.restart();
  p.a.open();
  restored = p.a.ok("sync_get_status");
  EXPECT_EQ(restored["phase"], "idle");
  EXPECT_FALSE(restored.contains("lastError")) << restored.dump();

  // A note larger than a pack: sizes in MiB, and the status names the note.
  p.a.write("huge.md", std::string(29 << 20, 'h'));
  failed = p.a.err("sync_run_once");
  EXPECT_EQ(failed, (json{{"category", "quotaExceeded"},
                          {"message", "sync quota exceeded: file exceeds sync size limit: huge.md (29.0 MiB, limit 28.0 MiB)"}}));
  a_status = p.a.ok("sync_get_status", {{"scanLocal", true}});
  // After the failed run the counts are the scan's, not the zeros of the last success.
  EXPECT_EQ(a_status["phase"], "error");
  EXPECT_EQ(a_status["pendingUploads"], 1);
  EXPECT_FALSE(a_status.contains("pendingUnknown"));
  EXPECT_EQ(a_status["unsyncedFiles"],
            (json::array({{{"reason", "invalidName"}, {"paths", {shown}}},
                          {{"reason", "tooLarge"}, {"paths", {"huge.md"}}, {"sizeBytes", 29 << 20},
                           {"limitBytes", 28 << 20}}})))
      << a_status.dump();
  fs::remove(p.a.vault() / "huge.md");
  fs::remove(p.a.vault() / latin);
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(vault_diff(p.a, p.b), "");
  EXPECT_FALSE(p.a.ok("sync_get_status", {{"scanLocal", true}}).contains("unsyncedFiles"));
}

// A vault folder that goes away while the application has it open: renamed by a file manager
// (and a note saved after), or replaced by an empty folder at the same path, as the mount point an
// unmounted drive leaves. The save and the runs are refused, and the other device keeps every
// note; once the folder is back, sync goes on.
TEST_F(SyncDevices, VaultFolderMovedOrReplacedDeletesNothingElsewhere) {
  constexpr std::string_view kRefused = "the vault folder was moved or replaced";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by an empty folder" : "renamed, then a note saved");
    Pair p;
    for (int i = 0; i < 6; ++i) p.a.write("notes/n" + std::to_string(i) + ".md", "note " + std::to_string(i) + "\n");
    p.a.write("top.md", "top\n");
    EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
    p.join_b();
    EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
    const auto names = vault_names(p.b);
    ASSERT_EQ(names.size(), 7u);

    const fs::path aside = p.a.vault().string() + ".moved";
    fs::rename(p.a.vault(), aside);
    if (replaced) {
      fs::create_directory(p.a.vault());
    } else {
      EXPECT_EQ(p.a.err("vault_write_text", {{"path", "top.md"}, {"content", "saved after the move\n"}}), kRefused);
      EXPECT_EQ(p.a.err("vault_write_text", {{"path", "notes/n0.md"}, {"content", "x"}}), kRefused);
      EXPECT_FALSE(fs::exists(p.a.vault()));
    }
    const json refused = p.a.err("sync_run_once");
    EXPECT_NE(refused.dump().find(kRefused), std::string::npos) << refused.dump();
    EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
    EXPECT_EQ(vault_names(p.b), names);
    if (replaced) {
      EXPECT_TRUE(fs::is_empty(p.a.vault()));
    }

    // The folder comes back (moved back, the drive mounted again): the next runs sync as before.
    fs::remove_all(p.a.vault());
    fs::rename(aside, p.a.vault());
    p.a.write("after.md", "after\n");
    EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
    EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
    EXPECT_EQ(vault_diff(p.a, p.b), "");
    EXPECT_EQ(vault_names(p.b).size(), 8u);
  }
}

// A note replaced by a folder of its name (holding a note) on one device: every run on both
// sides goes through, and the vaults end equal.
TEST_F(SyncDevices, NoteReplacedByFolder) {
  Pair p;
  p.a.write("plan.md", "the plan\n");
  p.a.write("keep.md", "keep\n");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  p.join_b();
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  ASSERT_EQ(vault_diff(p.a, p.b), "");
  fs::remove(p.a.vault() / "plan.md");
  p.a.write("plan.md/inside.md", "now a folder\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (CliDevice* d : {&p.a, &p.b}) {
      const json run = d->call("sync_run_once");
      EXPECT_EQ(run["ok"], true) << run.dump();
    }
  }
  EXPECT_EQ(vault_diff(p.a, p.b), "");
  EXPECT_EQ(vault_names(p.b), (std::vector<std::string>{"keep.md", "plan.md/inside.md"}));
}

// Held copies as kills during a pull leave them beside notes: one holding its note's bytes, one
// its synced version (the note edited since) and one of a note the pull deleted go; one whose bytes
// are found nowhere else becomes a conflict copy, which reaches the other device.
TEST_F(SyncDevices, HeldCopiesLeftByAKilledPull) {
  Pair p;
  p.a.write("same.md", "same\n");
  p.a.write("edited.md", "synced\n");
  p.a.write("gone.md", "gone\n");
  p.a.write("dir/saved.md", "pulled\n");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  p.join_b();
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  auto held = [&](const std::string& note, const std::string& bytes) {
    const fs::path n(note);
    const fs::path name = "." + n.filename().string() + ".tavo-held-0123456789abcdef.tmp";
    p.b.write((n.parent_path() / name).string(), bytes);
  };
  held("same.md", "same\n");
  p.b.write("edited.md", "synced\nedited since\n");
  held("edited.md", "synced\n");
  fs::remove(p.b.vault() / "gone.md");
  held("gone.md", "gone\n");
  held("dir/saved.md", "a save that landed\n");

  p.b.restart();  // as after the kill: a living process leaves none behind
  p.b.open();
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  std::vector<std::string> copies;
  for (const auto& name : vault_names(p.b)) {
    EXPECT_EQ(name.find(".tavo-held-"), std::string::npos) << name;
    if (name.find(".conflict-") != std::string::npos) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u) << json(vault_names(p.b)).dump();
  EXPECT_TRUE(copies[0].starts_with("dir/saved.conflict-")) << copies[0];
  std::ifstream in(p.b.vault() / copies[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a save that landed\n");
  const json conflicts = p.b.ok("sync_list_conflicts");
  ASSERT_EQ(conflicts.size(), 1u) << conflicts.dump();
  EXPECT_EQ(conflicts[0]["path"], "dir/saved.md");
  EXPECT_EQ(conflicts[0]["conflictPath"], copies[0]);
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(vault_diff(p.a, p.b), "");
}

// A note that cannot be read and a folder that cannot be listed, with the application running as
// an ordinary user does (as root, without the capabilities that read past permissions): both are
// skipped and named, the other notes sync both ways, the other device keeps them, and once they
// can be read again everything converges.
TEST_F(SyncDevices, UnreadableNoteAndFolderAreSkippedAndNamed) {
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    as_user = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--inh-caps",
               "-dac_override,-dac_read_search"};
    if (std::system("setpriv --bounding-set -dac_override --inh-caps -dac_override true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "cannot drop the capabilities that read past permissions";
  }
  Pair p;
  p.a.write("open.md", "open\n");
  p.a.write("locked.md", "locked\n");
  p.a.write("private/inside.md", "inside\n");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  p.join_b();
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  ASSERT_EQ(vault_diff(p.a, p.b), "");
  p.a.stop();
  p.a.start(as_user);
  p.a.open();
  fs::permissions(p.a.vault() / "locked.md", fs::perms::none);
  fs::permissions(p.a.vault() / "private", fs::perms::none);
  p.a.write("open.md", "open\nedited on a\n");
  p.b.write("from-b.md", "from b\n");

  const json named = json::array({{{"reason", "unreadable"}, {"paths", {"locked.md"}}, {"error", "Permission denied"}},
                                  {{"reason", "unlistable"}, {"paths", {"private"}}, {"error", "Permission denied"}}});
  const json run = p.a.call("sync_run_once");
  ASSERT_EQ(run["ok"], true) << run.dump();
  EXPECT_EQ(run["value"]["phase"], "idle");
  EXPECT_EQ(run["value"]["unsyncedFiles"], named) << run.dump();
  const json status = p.a.call("sync_get_status", {{"scanLocal", true}});
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["value"]["unsyncedFiles"], named) << status.dump();
  EXPECT_EQ(status["value"]["pendingUploads"], 0) << status.dump();
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(vault_names(p.b),
            (std::vector<std::string>{"from-b.md", "locked.md", "open.md", "private/inside.md"}));
  std::ifstream edited(p.b.vault() / "open.md", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(edited), {}), "open\nedited on a\n");
  EXPECT_TRUE(fs::exists(p.a.vault() / "from-b.md"));

  fs::permissions(p.a.vault() / "locked.md", fs::perms(0644));
  fs::permissions(p.a.vault() / "private", fs::perms(0755));
  p.a.write("locked.md", "locked\nreadable again\n");
  EXPECT_FALSE(p.a.ok("sync_run_once").contains("unsyncedFiles"));
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(vault_diff(p.a, p.b), "");
}

// A device killed while the pull writes a note leaves its temporary; the next open removes it,
// and nothing of another name.
TEST_F(SyncDevices, KillDuringPullThenReopen) {
  Pair p;
  p.a.write("small.md", "small\n");
  p.a.write("r3/big.md", std::string(3 << 20, 'b'));
  EXPECT_EQ(p.a.ok("sync_run_once")["phase"], "idle");
  p.join_b();
  // B's files may not grow past 2 MiB: the write of big.md's temporary is where it dies.
  p.b.stop();
  p.b.start({"prlimit", "--fsize=2097152", "--core=0"});
  p.b.open();
  EXPECT_EQ(p.b.try_call("sync_run_once"), std::nullopt);
  EXPECT_EQ(p.b.reap(), -1);
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& name : vault_names(p.b))
      if (name.find(".tavo-") != std::string::npos) out.push_back(name);
    return out;
  };
  // The pull writes new files' temporaries in batches: big.md's is among those it left.
  const auto left = temporaries();
  ASSERT_FALSE(left.empty()) << json(vault_names(p.b)).dump();
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const auto& n) { return n.starts_with("r3/.big.md.tavo-"); }))
      << json(left).dump();
  const std::vector<std::string> others = {"r3/.big.md.tavo-notours.tmp", "r3/.big.md.0123456789abcdef.tmp"};
  for (const auto& name : others) {
    p.b.write(name, "someone else's\n");
    struct timeval past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimes((p.b.vault() / name).c_str(), past), 0);
  }

  p.b.start();
  p.b.open();
  EXPECT_EQ(temporaries(), std::vector<std::string>{"r3/.big.md.tavo-notours.tmp"});
  for (const auto& name : others) EXPECT_TRUE(fs::exists(p.b.vault() / name)) << name;
  for (const auto& name : others) fs::remove(p.b.vault() / name);
  EXPECT_EQ(p.b.ok("sync_run_once")["phase"], "idle");
  EXPECT_EQ(vault_diff(p.a, p.b), "");
}

}  // namespace
}  // namespace tavo::sync

int main(int argc, char** argv) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
      std::printf("skipping: %s is not installed\n", tool);
      return 77;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  tavo::variant::set_identifier(TAVO_IDENTIFIER);  // the item names of tavo-cli's build
  ::testing::InitGoogleTest(&argc, argv);
  tavo::testing::Standin standin;
  if (!standin.ok()) {
    std::fprintf(stderr, "%s\n", standin.error().c_str());
    return 1;
  }
  tavo::sync::g_standin = &standin;
  const int rc = RUN_ALL_TESTS();
  tavo::sync::g_standin = nullptr;
  return rc;
}
