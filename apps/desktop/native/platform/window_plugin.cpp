/*
 * Exposes a window to the page as "plugin:window|..." commands, each forwarding to a shared
 * WindowControl or answering from values copied out of the configuration. Queries answer with
 * their value and actions with null, while a theme change is also emitted as an event. The
 * handlers share ownership of the window, so it lives at least as long as they do. A window that
 * only remembers its theme serves transports without a screen.
 */
#include "platform/window_plugin.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "platform/args.hpp"
#include "platform/context.hpp"

namespace tavo::platform {
namespace {

// Never fullscreen, maximised or minimised; always shown and focused; the theme is the last one
// asked for. Commands of the headless transports run on worker threads too, hence the lock.
class HeadlessWindow final : public WindowControl {
 public:
  bool is_fullscreen() override { return false; }
  bool is_maximized() override { return false; }
  bool is_minimized() override { return false; }
  bool is_visible() override { return true; }
  bool is_focused() override { return true; }
  std::string theme() override {
    std::lock_guard lk(mu_);
    return theme_.value_or("light");
  }
  // Storing and answering happen under one lock, so the caller gets the theme of its own request
  // even when another thread sets one. No theme gives "light" again.
  std::string set_theme(std::optional<std::string> theme) override {
    std::lock_guard lk(mu_);
    theme_ = std::move(theme);
    return theme_.value_or("light");
  }
  // Reports success, so a drag request is not an error where there is nothing to move.
  std::expected<void, std::string> start_dragging() override { return {}; }
  void toggle_maximize() override {}
  void minimize() override {}
  void close() override {}

 private:
  std::mutex mu_;
  std::optional<std::string> theme_;
};

}  // namespace

void register_window_plugin(App& app, std::shared_ptr<WindowControl> window, const WindowConfig& config) {
  auto add = [&app](const char* name, Handler fn) { app.add_plugin_command("window", name, Exec::Sync, std::move(fn)); };
  // The member pointer names a virtual method, so the call reaches the override of whichever
  // window was passed in.
  auto query = [&add, window](const char* name, bool (WindowControl::*get)()) {
    add(name, [window, get](const Call&) -> Reply { return Json(((*window).*get)()); });
  };
  query("is_fullscreen", &WindowControl::is_fullscreen);
  query("is_maximized", &WindowControl::is_maximized);
  query("is_minimized", &WindowControl::is_minimized);
  query("is_visible", &WindowControl::is_visible);
  query("is_focused", &WindowControl::is_focused);
  // Copied out because the handlers run after this function has returned and config may be gone.
  // One flag answers both questions: a window that cannot be resized cannot be maximised either.
  const bool resizable = config.resizable;
  for (const char* name : {"is_resizable", "is_maximizable"})
    add(name, [resizable](const Call&) -> Reply { return Json(resizable); });
  for (const char* name : {"is_minimizable", "is_closable", "is_decorated", "is_enabled"})
    add(name, [](const Call&) -> Reply { return Json(true); });
  add("title", [title = config.title](const Call&) -> Reply { return Json(title); });
  add("theme", [window](const Call&) -> Reply { return Json(window->theme()); });
  add("set_theme", [window](const Call& c) -> Reply {
    const Json& args = c.args();
    const Json* v = nullptr;
    // Both argument names are accepted, and "value" wins when both are present. With neither, or
    // with arguments that are not an object, the request means following the system.
    for (const char* key : {"theme", "value"})
      if (args.is_object() && args.contains(key)) v = &args[key];
    std::optional<std::string> theme;
    if (v && !v->is_null()) {
      // A value of another type, such as a number, differs from both strings and is refused here,
      // so the conversion below only sees a string.
      if (*v != "dark" && *v != "light") return fail("invalid theme: expected \"light\", \"dark\" or null");
      theme = v->get<std::string>();
    }
    // The event carries the theme the window now draws, not the one requested: a null request
    // still reports "light" or "dark".
    const std::string now = window->set_theme(std::move(theme));
    c.app().emit(kWindowThemeEvent, Json{{"theme", now}});
    return Json(nullptr);
  });
  add("start_dragging", [window](const Call&) -> Reply {
    if (auto r = window->start_dragging(); !r) return fail(r.error());
    return Json(nullptr);
  });
  add("internal_toggle_maximize", [window](const Call&) -> Reply {
    window->toggle_maximize();
    return Json(nullptr);
  });
  add("minimize", [window](const Call&) -> Reply {
    window->minimize();
    return Json(nullptr);
  });
  add("close", [window](const Call&) -> Reply {
    window->close();
    return Json(nullptr);
  });
}

std::shared_ptr<WindowControl> make_headless_window() { return std::make_shared<HeadlessWindow>(); }

}  // namespace tavo::platform
