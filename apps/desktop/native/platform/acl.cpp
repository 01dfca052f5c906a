/*
 * Decides which plug-in commands a window may call and which addresses the opener may open. Both
 * checks compare text with fixed lists and refuse whatever matches nothing. App::invoke_checked
 * asks plugin_command_allowed before it looks a plug-in command up, so a command that is
 * registered but not listed here is still refused.
 */
#include "platform/acl.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tavo::platform {
namespace {

struct PluginGrant {
  std::string_view plugin;
  // Does not own its elements. The lists written in kAllowed last as long as that table; a grant
  // copied out of a local table would dangle.
  std::initializer_list<std::string_view> commands;
};

// Allowed commands of window "main", by plug-in (120 keys). The window's "minimize" and "close"
// (which hides) serve the page's own window buttons: on Linux the page draws the only title bar.
const PluginGrant kAllowed[] = {
    {"app", {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
             "remove_listener", "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
              "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
              "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
              "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
    {"resources", {"close"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
              "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
              "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows", "inner_position", "inner_size", "is_always_on_top",
                "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                "title", "start_dragging", "set_theme", "internal_toggle_maximize", "minimize",
                "close"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"opener", {"open_url", "open_path", "reveal_item_in_dir"}},
    {"process", {"exit", "restart"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"tavo-ai", {"ai_cancel", "ai_get_config", "ai_list_tools", "ai_new_session",
                 "ai_register_proxy_tool", "ai_reset_state", "ai_resolve_approval",
                 "ai_send_message", "ai_set_config", "ai_submit_proxy_tool_result",
                 "ai_unregister_proxy_tool"}},
};

}  // namespace

// Takes the key apart and compares both halves exactly, case included. "plugin:window|close" loses
// its prefix, splits at the bar into "window" and "close", and is allowed because the "window" row
// lists "close".
bool plugin_command_allowed(std::string_view window_label, std::string_view key) {
  // Every grant names the one window pattern "main".
  if (window_label != "main") return false;
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  const auto bar = key.find('|');
  // A key without a bar names no command and is refused.
  if (bar == std::string_view::npos) return false;
  const auto plugin = key.substr(0, bar);
  // Only the first bar splits the key: "plugin:app|name|x" gives the command "name|x", which no
  // row lists.
  const auto command = key.substr(bar + 1);
  for (const auto& g : kAllowed) {
    if (g.plugin != plugin) continue;
    // The first row for a plug-in decides, so new commands belong in its existing row; a second
    // row with the same name would not be read.
    return std::find(g.commands.begin(), g.commands.end(), command) != g.commands.end();
  }
  return false;
}

bool opener_url_in_scope(std::string_view url) {
  for (std::string_view p : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(p)) return true;
  return false;
}

}  // namespace tavo::platform
