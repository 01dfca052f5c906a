#pragma once
#include <string_view>

namespace tavo::platform {

// The permission set of the main window: whether the plug-in command key
// ("plugin:NAME|command") may be called from the window with this label.
bool plugin_command_allowed(std::string_view window_label, std::string_view key);

// Opener scope: addresses the opener may open ("mailto:*", "tel:*", "http://*", "https://*").
bool opener_url_in_scope(std::string_view url);

}  // namespace tavo::platform
