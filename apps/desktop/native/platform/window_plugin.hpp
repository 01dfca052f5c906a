#pragma once
// The framework's "window" plug-in over one window. The desktop transport gives its GTK window;
// the headless transports (loopback bridge, JSON-lines driver) give a window that is never
// fullscreen, maximised or minimised, whose theme follows the requests and whose moves do
// nothing. State changes reach the page as events rather than through polling:
//   "window:state-changed" {"fullscreen", "maximized", "minimized"}
//   "window:resized"       {"width", "height"}      (logical pixels)
//   "window:theme-changed" {"theme": "light" | "dark"}
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavo::platform {

class App;
struct WindowConfig;

inline constexpr const char* kWindowStateEvent = "window:state-changed";
inline constexpr const char* kWindowResizedEvent = "window:resized";
inline constexpr const char* kWindowThemeEvent = "window:theme-changed";

// What the commands ask of a window. Called on the thread the transport runs synchronous
// commands on (the UI thread for the desktop window).
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool is_fullscreen() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_visible() = 0;
  virtual bool is_focused() = 0;
  // "light" or "dark": what the window draws now.
  virtual std::string theme() = 0;
  // A theme to draw, or none to follow the system again; answers the theme now drawn.
  virtual std::string set_theme(std::optional<std::string> theme) = 0;
  virtual std::expected<void, std::string> start_dragging() = 0;
  virtual void toggle_maximize() = 0;
  virtual void minimize() = 0;
  // Closing hides the window; it lives as long as the process.
  virtual void close() = 0;
};

// Registers the commands of "plugin:window|..." for `window`.
void register_window_plugin(App& app, std::shared_ptr<WindowControl> window, const WindowConfig& config);

// The window of the headless transports ("light" until a theme is set).
std::shared_ptr<WindowControl> make_headless_window();

}  // namespace tavo::platform
