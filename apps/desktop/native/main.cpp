// tavo: the desktop window; `tavo --serve` runs the same application on the loopback bridge.
//
//   tavo [--vault DIR] [URL...]     window; a launch with URLs while an instance runs hands them
//                                   to it over the session bus and exits 0, without a display
//   tavo --serve [--vault DIR] [--deep-links]
//                                   loopback bridge; first stdout line is the address to open;
//                                   --deep-links claims the application id for later launches
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "common/thread_pool.hpp"
#include "entry/common.hpp"
#include "lib.hpp"
#include "platform/app.hpp"
#include "platform/assets.hpp"
#include "platform/deep_link_bus.hpp"
#include "platform/deep_links.hpp"
#include "platform/loopback_bridge.hpp"
#include "platform/opener.hpp"
#include "variant.hpp"
#ifdef TAVO_WITH_WINDOW
#include "platform/folder_picker_gtk.hpp"
#include "platform/save_dialog_gtk.hpp"
#ifdef HAVE_TAVO_SYNC
#include "sync/run/commands.hpp"
#endif
#include "platform/webview.hpp"
#ifdef HAVE_TAVO_VAULT
#include "vault/vault.hpp"
#endif
#endif

namespace {

struct Options {
  bool serve = false;
  bool deep_links = false;
  std::optional<std::string> vault;
  std::vector<std::string> urls;
};

[[noreturn]] void usage(const char* msg) {
  if (msg) std::fprintf(stderr, "tavo: %s\n", msg);
  std::fprintf(stderr, "usage: tavo [--vault DIR] [URL...]\n       tavo --serve [--vault DIR] [--deep-links]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serve") {
      o.serve = true;
    } else if (a == "--deep-links") {
      o.deep_links = true;
    } else if (a == "--vault") {
      if (i + 1 >= argc) usage("--vault needs a directory");
      o.vault = argv[++i];
    } else if (a.starts_with("--vault=")) {
      o.vault = a.substr(8);
    } else if (a == "--help" || a == "-h") {
      usage(nullptr);
    } else if (a.starts_with("-")) {
      usage(("unknown option " + a).c_str());
    } else {
      o.urls.push_back(a);
    }
  }
  if (o.serve && !o.urls.empty()) usage("--serve takes no URLs");
  if (o.deep_links && !o.serve) usage("--deep-links goes with --serve");
  return o;
}

int serve(const Options& o) {
  using namespace tavo;
  signal(SIGPIPE, SIG_IGN);
  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  platform::App app;
  const platform::AppContext ctx = entry::assemble(app, platform::gio_launcher());
  entry::register_headless_window(app, ctx);
  app.set_exit_handler([](int code, bool restart) {
    if (restart) entry::restart();
    std::fflush(stdout);
    std::_Exit(code);
  });
  // Read before the start-up makes the application's files private: a token others could read
  // by then is not kept.
  variant::set_identifier(ctx.identifier);
  const entry::ServeAddress last = entry::read_serve_address();
  shell::setup_hook(app, ctx.identifier);
  std::unique_ptr<platform::DeepLinkReceiver> receiver;
  if (o.deep_links) {
    auto r = platform::DeepLinkReceiver::claim(
        ctx.identifier, [&app](std::vector<std::string> urls) { platform::deliver_deep_links(app, urls); });
    if (!r) {
      std::fprintf(stderr, "tavo: deep links unavailable: %s\n", r.error().c_str());
      return 1;
    }
    receiver = std::move(*r);
  }
  // The address goes out before any work that grows with the vault: the vault of the command line
  // has its root recorded first (a page loaded at once finds it), and its index and watcher start
  // after the address is printed.
  if (o.vault) entry::start_opening_vault(app, *o.vault);

  // The last port and token when the port is free, so that a page left open reconnects.
  platform::LoopbackOptions bridge_options;
  bridge_options.preferred_port = last.port;
  bridge_options.token = last.token;
  platform::LoopbackBridge bridge(app, *ctx.assets, bridge_options);
  if (auto r = bridge.start(); !r) {
    std::fprintf(stderr, "tavo: %s\n", r.error().c_str());
    return 1;
  }
  if (bridge.port() != last.port || bridge.token() != last.token)
    entry::write_serve_address({.port = bridge.port(), .token = bridge.token()});
  std::printf("%s\n", bridge.start_url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::fflush(stdout);
  std::_Exit(0);  // no clean-up of our own: whatever runs ends with the process
}

#ifdef TAVO_WITH_WINDOW
int window(const Options& o) {
  using namespace tavo;
  signal(SIGPIPE, SIG_IGN);
  // The context decides the application id, so build it before claiming the single instance.
  const platform::AppContext probe = platform::build_context_on_thread(platform::embedded_assets());
  // Addresses for a running instance go over the session bus, before any display is needed.
  if (!o.urls.empty()) {
    auto handed = platform::forward_deep_links(probe.identifier, o.urls);
    if (handed && *handed == platform::Handover::Delivered) return 0;
    if (!handed) std::fprintf(stderr, "tavo: deep links not handed over: %s\n", handed.error().c_str());
  }
  platform::Desktop desktop(probe);
  auto primary = desktop.become_primary(o.urls);
  if (!primary) {
    std::fprintf(stderr, "tavo: %s (use --serve without a display)\n", primary.error().c_str());
    return 1;
  }
  const char* selftest = std::getenv("TAVO_SELFTEST");
  const bool selftesting = selftest && std::strcmp(selftest, "1") == 0;
  if (!*primary) {
    // Handed over to the running instance; a self-check here would check nothing.
    if (!selftesting) return 0;
    std::printf("not ok - another instance of this variant runs on this session bus\n0 passed, 1 failed\n");
    return 1;
  }

  platform::App app;
  auto launcher = platform::gio_launcher();
  const platform::AppContext ctx = entry::assemble(app, launcher);
  platform::DesktopOptions opt;
  opt.launcher = launcher;
  opt.selftest = selftesting;
  const std::optional<std::string> vault = o.vault;
  opt.setup = [&app, &ctx, vault](GtkWindow* win, std::function<void()> ready) {
#ifdef HAVE_TAVO_VAULT
    auto& vaults = app.state<vault::VaultState>();
    vaults.set_folder_picker(platform::make_gtk_folder_picker(win, [&vaults] { return vaults.root(); }));
#endif
#ifdef HAVE_TAVO_SYNC
    app.state<sync::SyncPlatform>().set_save_dialog(platform::make_gtk_save_dialog(win));
#endif
    (void)win;
    shell::setup_hook(app, ctx.identifier);
    if (!vault) return ready();
    // Opening may post work to this thread, so wait for it off the UI thread.
    app.workers().post([&app, dir = *vault, ready] {
      entry::open_vault(app, dir);
      ready();
    });
  };
  const int code = desktop.run(app, o.urls, std::move(opt));
  shell::finish_before_exit(app);
  if (desktop.restart_requested()) entry::restart();
  std::fflush(stdout);
  std::_Exit(code);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  tavo::keep_freed_memory_for_reuse();
  tavo::entry::remember_argv(argc, argv);
  const Options o = parse(argc, argv);
  if (o.serve) return serve(o);
#ifdef TAVO_WITH_WINDOW
  return window(o);
#else
  std::fprintf(stderr, "tavo: built without the window; use --serve\n");
  return 2;
#endif
}
