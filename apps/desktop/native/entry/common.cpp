/*
 * Assembles the application for the process entries, opens a vault at start, keeps the serve
 * address on disk and restarts the process. Entries call assemble first, because the vault helpers
 * invoke the vault_open command and read state that it registers. The serve address goes through a
 * small JSON file in the data root, and its reader checks each field again instead of relying on
 * the writer. restart works from the arguments and executable path that remember_argv saved, so
 * remember_argv has to run early, before an update can move the executable.
 */
#include "entry/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "lib.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"
#include "platform/assets.hpp"
#include "platform/opener.hpp"
#include "platform/window_plugin.hpp"
#include "variant.hpp"
#ifdef HAVE_TAVO_VAULT
#include "vault/vault.hpp"
#endif
#ifdef HAVE_TAVO_UPDATER
#include "updater/plugin.hpp"
#endif

namespace tavo::entry {
namespace {

std::vector<std::string> g_argv;
// The executable's path at start: after an update swapped the install directory, this path
// holds the new version while /proc/self/exe still names the previous one.
std::string g_exe;

void register_process_plugin(platform::App& app) {
  app.add_plugin_command("process", "exit", platform::Exec::Async, [](const platform::Call& c) -> platform::Reply {
    // A missing code means 0, while an argument that cannot be read as an integer returns its
    // error and requests no exit.
    TAVO_TRY(auto code, platform::opt_arg<int64_t>(c, "code"));
    c.app().request_exit(static_cast<int>(code.value_or(0)), false);
    return Json(nullptr);
  });
  app.add_plugin_command("process", "restart", platform::Exec::Async, [](const platform::Call& c) -> platform::Reply {
    c.app().request_exit(0, true);
    return Json(nullptr);
  });
}

}  // namespace

// The launcher is copied into shell::assemble and only then moved into the opener, so these two
// calls cannot swap places as written. The opener gets a callback instead of a list, so the roots
// are worked out when it asks and a vault opened later is included. The callback refers to app,
// which must outlive it.
platform::AppContext assemble(platform::App& app, std::shared_ptr<platform::Launcher> launcher) {
  shell::assemble(app, launcher);
  platform::register_opener(app, std::move(launcher), [&app] { return reveal_roots(app); });
  register_process_plugin(app);
  platform::AppContext ctx = platform::build_context_on_thread(platform::embedded_assets());
  platform::register_app_plugin(app, ctx);
#ifdef HAVE_TAVO_UPDATER
  updater::register_plugin(app, ctx);
#endif
  return ctx;
}

void register_headless_window(platform::App& app, const platform::AppContext& ctx) {
  platform::register_window_plugin(app, platform::make_headless_window(), ctx.main_window);
}

// Either root may be absent: without a home directory or an open vault the list is shorter, and it
// can be empty.
std::vector<std::filesystem::path> reveal_roots(platform::App& app) {
  std::vector<std::filesystem::path> roots;
  if (auto home = variant::home_dir()) roots.push_back(variant::data_root(*home));
#ifdef HAVE_TAVO_VAULT
  if (auto root = app.state<vault::VaultState>().root()) roots.emplace_back(*root);
#else
  (void)app;
#endif
  return roots;
}

namespace {

void report_open_failure(const std::string& dir, const platform::Reply& r) {
  if (r) return;
  const Json& e = r.error();
  std::fprintf(stderr, "failed to open vault %s: %s\n", dir.c_str(),
               e.is_string() ? e.get<std::string>().c_str() : e.dump().c_str());
}

}  // namespace

void open_vault(platform::App& app, const std::string& dir) {
  std::promise<platform::Reply> p;
  auto f = p.get_future();
  // The callback refers to the local promise, which is sound only because f.get() below blocks
  // until the reply has been set.
  app.invoke("main", "vault_open", Json{{"path", dir}}, [&](platform::Reply r) { p.set_value(std::move(r)); });
  report_open_failure(dir, f.get());
}

void start_opening_vault(platform::App& app, const std::string& dir) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
  };
  auto pending = std::make_shared<Pending>();
  // The callback may run after this function has returned, so it holds the shared state and a copy
  // of dir, not references.
  app.invoke("main", "vault_open", Json{{"path", dir}}, [pending, dir](platform::Reply r) {
    report_open_failure(dir, r);
    {
      std::lock_guard lk(pending->mu);
      pending->answered = true;
    }
    pending->cv.notify_all();
  });
  // The lock is taken only after invoke, so a reply delivered during that call can set the flag
  // without deadlock. The flag also ends the wait when the open fails and no root ever appears.
  std::unique_lock lk(pending->mu);
#ifdef HAVE_TAVO_VAULT
  // The open records its root after its own checks, before the index and the watcher: a few
  // system calls, so a short poll finds it.
  auto& vaults = app.state<vault::VaultState>();
  while (!pending->answered && !vaults.root()) pending->cv.wait_for(lk, std::chrono::milliseconds(1));
#else
  pending->cv.wait(lk, [&] { return pending->answered; });
#endif
}

namespace {

std::optional<std::filesystem::path> serve_address_path() {
  const auto home = variant::home_dir();
  if (!home) return std::nullopt;
  return variant::data_root(*home) / "serve.json";
}

// Uppercase digits are refused too, so a token has just one accepted spelling.
bool is_token(std::string_view t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

ServeAddress read_serve_address() {
  ServeAddress out;
  const auto path = serve_address_path();
  if (!path) return out;
  // With O_NOFOLLOW a symbolic link in place of serve.json fails to open and yields the empty
  // address.
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st{};
  std::string text;
  // A token others could have read is not kept: only the port is.
  const bool private_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                            (st.st_mode & 077) == 0 && st.st_size < 4096;
  // If fstat failed, st is still all zero and not a regular file, so nothing is read and the empty
  // text fails to parse below.
  if (S_ISREG(st.st_mode) && st.st_size < 4096) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const Json v = Json::parse(text, nullptr, false);
  if (!v.is_object()) return out;
  // Port and token are judged separately: a file with mode 0644 gives 0644 & 077 = 044, so its
  // token is dropped but a port such as 8080 is kept. Port 80 is below 1024 and leaves 0.
  if (auto it = v.find("port"); it != v.end() && it->is_number_unsigned() && it->get<uint64_t>() >= 1024 &&
                                it->get<uint64_t>() <= 65535)
    out.port = static_cast<uint16_t>(it->get<uint64_t>());
  if (auto it = v.find("token"); private_file && it != v.end() && it->is_string() && is_token(it->get<std::string>()))
    out.token = it->get<std::string>();
  return out;
}

void write_serve_address(const ServeAddress& address) {
  namespace fs = std::filesystem;
  const auto path = serve_address_path();
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  Json v = Json::object();
  v["port"] = address.port;
  v["token"] = address.token;
  const std::string text = v.dump() + "\n";
  // The text goes to a temporary name first, so a failed write leaves the old serve.json in place.
  // A leftover temporary file must be unlinked, because O_EXCL refuses an existing name.
  const fs::path tmp = path->string() + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    // A short write counts as failure. The data is synced before the rename, so the final name is
    // not given to contents still waiting to reach the disk.
    ok = fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
         fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
  }
  if (ok) ok = ::rename(tmp.c_str(), path->c_str()) == 0;
  if (!ok) {
    std::fprintf(stderr, "tavo: cannot store the serve address in %s: %s\n", path->c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

void remember_argv(int argc, char** argv) {
  g_argv.assign(argv, argv + argc);
  std::error_code ec;
  // On error the path is empty, and restart then goes straight to /proc/self/exe.
  g_exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

void restart() {
  // execv discards the process memory, and buffered output with it, so both streams are flushed
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> argv;
  for (auto& a : g_argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv returns only on failure, so reaching the next line means this path could not be started.
  if (!g_exe.empty()) execv(g_exe.c_str(), argv.data());
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace tavo::entry
