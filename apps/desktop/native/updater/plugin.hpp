#pragma once
// The "updater" plug-in commands: check, download, install, download_and_install.
// Download progress reaches the page as kProgressEvent {"event": "Started" | "Progress" |
// "Finished", "data": {...}}.
#include <string>

namespace tavo::platform {
class App;
struct AppContext;
}  // namespace tavo::platform

namespace tavo::updater {

inline constexpr const char* kProgressEvent = "updater://download-progress";

// Endpoint and key come from the context; TAVO_UPDATER_ENDPOINT and TAVO_UPDATER_PUBKEY
// replace them only for a loopback endpoint (tests).
void register_plugin(platform::App& app, const platform::AppContext& ctx);

}  // namespace tavo::updater
