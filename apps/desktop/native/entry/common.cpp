#include "entry/common.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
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

void open_vault(platform::App& app, const std::string& dir) {
  std::promise<platform::Reply> p;
  auto f = p.get_future();
  app.invoke("main", "vault_open", Json{{"path", dir}}, [&](platform::Reply r) { p.set_value(std::move(r)); });
  const platform::Reply r = f.get();
  if (!r) {
    const Json& e = r.error();
    std::fprintf(stderr, "failed to open vault %s: %s\n", dir.c_str(),
                 e.is_string() ? e.get<std::string>().c_str() : e.dump().c_str());
  }
}

void remember_argv(int argc, char** argv) {
  g_argv.assign(argv, argv + argc);
  std::error_code ec;
  g_exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

void restart() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> argv;
  for (auto& a : g_argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!g_exe.empty()) execv(g_exe.c_str(), argv.data());
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace tavo::entry
