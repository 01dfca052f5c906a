#pragma once
// The desktop window: one GTK 3 window with a WebKitGTK 4.1 web view, single instance per build
// variant (GApplication with the identifier as application id). The page is served from the
// embedded asset table under tavo-app://localhost/, reaches the command table through a script
// message handler with reply and receives every App event.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace tavo::platform {

class App;
class Launcher;
struct AppContext;

inline constexpr std::string_view kAppScheme = "tavo-app";
inline constexpr std::string_view kAppOrigin = "tavo-app://localhost";

struct DesktopOptions {
  // Runs once on the UI thread after the window exists and before the page loads; the page
  // loads when `ready` is called (from any thread).
  std::function<void(GtkWindow* window, std::function<void()> ready)> setup;
  // Checks the loaded page, prints "N passed, N failed" and quits.
  bool selftest = false;
  std::shared_ptr<Launcher> launcher;
};

class Desktop {
 public:
  explicit Desktop(const AppContext& ctx);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Opens the display and claims the application id. False when another instance of this
  // variant runs: the URLs (or a plain activation) were handed to it and this process should
  // exit. Fails with a message when there is no display.
  std::expected<bool, std::string> become_primary(const std::vector<std::string>& urls);

  // Runs the event loop until the application quits; returns the exit code. Installs the UI
  // executor, the exit handler and the "window" plug-in commands on `app`. URLs given here are
  // emitted as "deep-link://new-url" like those of a later launch.
  int run(App& app, const std::vector<std::string>& urls, DesktopOptions options);

  // Whether the exit that ended run() asked for a restart.
  bool restart_requested() const;

  struct Impl;  // the window's parts share it (webview_impl.hpp)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::platform
