#pragma once
// The generated application context: identity, the one window, deep-link schemes, updater
// settings and the embedded assets. Built once at start from values fixed at build time (CMake
// cache settings), never changed afterwards.
#include <string>
#include <vector>

namespace tavo::platform {

class App;
struct AssetTable;

struct WindowConfig {
  std::string label;  // "main"
  std::string title;
  std::string page;  // the embedded page the window loads
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = true;
  bool resizable = true;
  bool hidden_title = true;
  int buttons_x = 0, buttons_y = 0;  // where the window buttons sit, from the top-left corner
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // selects the build variant
  std::string package_name;
  WindowConfig main_window;
  std::string dev_url;                         // used only in development mode
  std::vector<std::string> deep_link_schemes;  // registered with the system
  std::string updater_endpoint;                // HTTPS address of the update manifest; may be empty
  std::string updater_pubkey;                  // minisign public key, base64 (152 chars); may be empty
  const AssetTable* assets = nullptr;
};

// Builds the context from the build settings. Throws std::runtime_error when a build setting is
// malformed (a build-time mistake, never a run-time condition).
AppContext generate_context(const AssetTable& assets);

// Runs generate_context on a thread of its own with an 8 MiB stack and joins it. On failure
// writes one line to standard error and exits with status 101.
AppContext build_context_on_thread(const AssetTable& assets);

// The framework's "app" plug-in queries: "plugin:app|version", "name", "identifier".
void register_app_plugin(App& app, const AppContext& ctx);

}  // namespace tavo::platform
