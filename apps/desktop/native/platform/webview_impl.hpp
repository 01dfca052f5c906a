#pragma once
// Private to the desktop window: the state behind Desktop, shared by its parts (window and
// title bar in webview.cpp, script-message bridge, scheme handler, navigation policy and the
// self-check, one file each).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/context.hpp"
#include "platform/deep_link_bus.hpp"
#include "platform/webview.hpp"
#include "platform/window_plugin.hpp"

namespace tavo::platform {

// Tasks for the GTK main context, always queued (never run inside the caller).
class GMainExecutor final : public UiExecutor {
 public:
  void post(std::function<void()> task) override;
};

std::string dump_json(const Json& v);

// The page's own origin (tavo-app://localhost) and anything below it.
bool on_app_origin(std::string_view uri);

struct Desktop::Impl {
  const AppContext& ctx;
  GtkApplication* gapp = nullptr;
  App* app = nullptr;
  DesktopOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool page_requested = false;
  bool quit_pending = false;   // the page is asked whether the application may end
  unsigned keys_to_page = 0;   // key presses handed to the view since the page loaded
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  int last_width = 0, last_height = 0;
  std::optional<bool> system_dark;  // the GTK preference before set_theme changed it
  std::shared_ptr<UiExecutor> ui;   // held here: App::invoke may answer under its own lock
  std::shared_ptr<WindowControl> control;
  bool restart = false;
  bool remote = false;
  int exit_code = 0;
  std::unique_ptr<DeepLinkReceiver> receiver;  // Open(as) of later launches
  void (*start_hook)(Impl&) = nullptr;         // creates the window on first use

  // Self-check state.
  int passed = 0, failed = 0;
  bool selftest_started = false;

  explicit Impl(const AppContext& c) : ctx(c) {}

  // Window and title bar (webview.cpp).
  void create_window();
  void add_window_actions();
  void add_app_actions();
  void request_quit();
  void present();
  void create_view();
  void register_window_plugin();
  void load_page();
  void emit_deep_links(const std::vector<std::string>& urls);

  // Script-message bridge (webview_bridge.cpp).
  void install_bridge();
  gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void push_event(const std::string& event, const Json& payload);

  // Scheme handler (webview_scheme.cpp).
  void register_scheme(WebKitWebContext* wctx);
  void serve(WebKitURISchemeRequest* req);

  // Navigation policy (webview_policy.cpp).
  void install_policy();
  gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type);

  // Self-check (webview_selftest.cpp).
  void record(const std::string& name, bool ok, const std::string& detail = {});
  void finish_selftest();
  void run_js(const std::string& body, std::function<void(std::optional<Json>, std::string)> done);
  void on_loaded();
  void check_title_bar();
  void check_navigation();
};

}  // namespace tavo::platform
