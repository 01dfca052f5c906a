#include "platform/webview.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/thread_pool.hpp"
#include "platform/app.hpp"
#include "platform/deep_link_bus.hpp"
#include "platform/deep_links.hpp"
#include "platform/args.hpp"
#include "platform/assets.hpp"
#include "platform/context.hpp"
#include "platform/opener.hpp"

namespace tavo::platform {
namespace {

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Tasks for the GTK main context, always queued (never run inside the caller).
class GMainExecutor final : public UiExecutor {
 public:
  void post(std::function<void()> task) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
};

// Defines window.__TAVO_BRIDGE__ in the app's own top frame, before any page script runs.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__TAVO_BRIDGE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavo;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  let next = 1;
  const bridge = {
    invoke(name, args, plugin) {
      let message;
      try {
        const m = { cmd: String(name), args: args === undefined || args === null ? {} : args };
        if (typeof plugin === "string") m.plugin = plugin;
        message = JSON.stringify(m);
      } catch (err) {
        return Promise.reject(String(err));
      }
      return post(message).then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value === undefined ? null : reply.value;
        throw reply.error;
      });
    },
    listen(event, fn) {
      const id = next++;
      listeners.set(id, { event: String(event), fn });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
  };
  Object.defineProperty(bridge, "__emit", {
    value(event, payload) {
      for (const { event: e, fn } of [...listeners.values()]) {
        if (e !== event) continue;
        try {
          fn(payload);
        } catch (err) {
          console.error("[EventBus]", err);
        }
      }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, "__TAVO_BRIDGE__", { value: bridge, writable: false, configurable: false });
})();)JS";

bool on_app_origin(std::string_view uri) {
  return uri == kAppOrigin || (uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
                               (uri[kAppOrigin.size()] == '/' || uri[kAppOrigin.size()] == '?' ||
                                uri[kAppOrigin.size()] == '#'));
}

}  // namespace

struct Desktop::Impl {
  const AppContext& ctx;
  GtkApplication* gapp = nullptr;
  App* app = nullptr;
  DesktopOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool page_requested = false;
  bool fullscreen = false;
  bool maximized = false;
  std::optional<bool> system_dark;  // the GTK preference before set_theme changed it
  std::shared_ptr<UiExecutor> ui;  // held here: App::invoke may answer under its own lock
  bool restart = false;
  bool remote = false;
  int exit_code = 0;
  std::unique_ptr<DeepLinkReceiver> receiver;  // Open(as) of later launches
  void (*start_hook)(Impl&) = nullptr;         // creates the window on first use

  // Self-check state.
  int passed = 0, failed = 0;
  bool selftest_started = false;

  explicit Impl(const AppContext& c) : ctx(c) {}

  // ---- window ----

  void create_window() {
    if (window) return;
    const WindowConfig& w = ctx.main_window;
    window = gtk_application_window_new(gapp);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    if (w.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    // Client-side title bar: window buttons on the left, no title text, a menu with About and
    // Quit (the nearest equivalent of the application menu).
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:menu");
    if (w.hidden_title) gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
    GMenu* menu = g_menu_new();
    g_menu_append(menu, fmt::format("About {}", ctx.product_name).c_str(), "app.about");
    g_menu_append(menu, "Quit", "app.quit");
    GtkWidget* menu_button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu_button), G_MENU_MODEL(menu));
    gtk_button_set_image(GTK_BUTTON(menu_button),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    g_object_unref(menu);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), menu_button);
    gtk_window_set_titlebar(GTK_WINDOW(window), bar);

    // Closing hides; the window lives as long as the process.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* wdg, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(wdg);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       auto* m = static_cast<Impl*>(self);
                       m->fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                       m->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                       return FALSE;
                     }),
                     this);
    add_window_actions();
    create_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
  }

  void add_window_actions() {
    GSimpleAction* close = g_simple_action_new("close", nullptr);
    g_signal_connect(close, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
                       gtk_widget_hide(GTK_WIDGET(w));
                     }),
                     window);
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(close));
    g_object_unref(close);
    GSimpleAction* full = g_simple_action_new("fullscreen", nullptr);
    g_signal_connect(full, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       auto* m = static_cast<Impl*>(self);
                       if (m->fullscreen) gtk_window_unfullscreen(GTK_WINDOW(m->window));
                       else gtk_window_fullscreen(GTK_WINDOW(m->window));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(full));
    g_object_unref(full);
  }

  void add_app_actions() {
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       static_cast<Impl*>(self)->request_quit();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(quit));
    g_object_unref(quit);
    GSimpleAction* about = g_simple_action_new("about", nullptr);
    g_signal_connect(about, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       auto* m = static_cast<Impl*>(self);
                       gtk_show_about_dialog(GTK_WINDOW(m->window), "program-name", m->ctx.product_name.c_str(),
                                             "version", m->ctx.version.c_str(), nullptr);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(about));
    g_object_unref(about);
    const char* quit_keys[] = {"<Primary>q", nullptr};
    const char* full_keys[] = {"F11", nullptr};
    gtk_application_set_accels_for_action(gapp, "app.quit", quit_keys);
    gtk_application_set_accels_for_action(gapp, "win.fullscreen", full_keys);
  }

  // Quitting lets the page finish first: its unload handler writes pending edits and, while any
  // remain unsaved, has the view ask before it closes. The view's "close" ends the application.
  void request_quit() {
    if (!view) {
      g_application_quit(G_APPLICATION(gapp));
      return;
    }
    present();
    webkit_web_view_try_close(view);
  }

  void present() {
    if (!window) return;
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  // ---- web view ----

  void create_view() {
    // Page storage per build variant, like the system keeps it per application.
    const std::string data = fmt::format("{}/{}/webview", g_get_user_data_dir(), ctx.identifier);
    const std::string cache = fmt::format("{}/{}/webview", g_get_user_cache_dir(), ctx.identifier);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(wctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(
        wctx, scheme.c_str(),
        +[](WebKitURISchemeRequest* req, gpointer self) { static_cast<Impl*>(self)->serve(req); }, this,
        nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
    g_signal_connect(wctx, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) { webkit_download_cancel(d); }),
                     nullptr);

    ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tavo", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::tavo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       return static_cast<Impl*>(self)->on_message(value, reply);
                     }),
                     this);
    const std::string allow = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                        nullptr));
    g_object_unref(wctx);

    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    webkit_settings_set_zoom_text_only(s, FALSE);

    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer self) -> gboolean { return static_cast<Impl*>(self)->decide(d, t); }),
                     this);
    // Emitted once the page's unload handler has let a quit go ahead (see request_quit).
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       g_application_quit(G_APPLICATION(static_cast<Impl*>(self)->gapp));
                     }),
                     this);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no new windows
                     }),
                     nullptr);
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                       webkit_permission_request_deny(r);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean {
                       prune_context_menu(menu);
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(self)->on_loaded();
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                       std::fprintf(stderr, "web process ended; reloading the page\n");
                       webkit_web_view_reload(v);
                     }),
                     nullptr);
  }

  // Only editing items stay: no link, image or media actions, no history navigation.
  static void prune_context_menu(WebKitContextMenu* menu) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM:
          break;
        default:
          webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
  }

  void serve(WebKitURISchemeRequest* req) {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_ENCODED, nullptr);
    const char* host = uri ? g_uri_get_host(uri) : nullptr;
    if (!uri || !host || std::string_view(host) != "localhost") {
      if (uri) g_uri_unref(uri);
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "foreign host");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      return;
    }
    const std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);

    auto found = serve_asset(*ctx.assets, path);
    std::string body, type;
    guint status = 200;
    if (found) {
      body = std::move(found->body);
      type = std::move(found->content_type);
    } else {
      body = found.error();
      type = "text/plain; charset=utf-8";
      status = 404;
    }
    const gsize size = body.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(res, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(res, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(ctx.assets->csp).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(res, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
  }

  gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = target ? target : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (on_app_origin(uri) || uri == "about:blank")) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    // Off the app origin: never in the web view; a clicked web, mail or phone link goes to the
    // system's handler.
    webkit_policy_decision_ignore(d);
    const bool user = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                      webkit_navigation_action_is_user_gesture(action);
    if (user && options.launcher && openable_url(uri) && !options.selftest) {
      auto launcher = options.launcher;
      app->workers().post([launcher, uri] {
        if (auto r = launcher->open_uri(uri); !r) std::fprintf(stderr, "failed to open %s: %s\n", uri.c_str(), r.error().c_str());
      });
    }
    return TRUE;
  }

  // ---- bridge ----

  gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* current = webkit_web_view_get_uri(view);
    if (!current || !on_app_origin(current) || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    Json msg = Json::parse(text, nullptr, false);
    g_free(text);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
      return TRUE;
    }
    std::string name = msg["cmd"].get<std::string>();
    Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
    Caller caller{.page = true, .plugin = std::nullopt};
    if (msg.contains("plugin") && msg["plugin"].is_string()) caller.plugin = msg["plugin"].get<std::string>();

    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    app->invoke(ctx.main_window.label, std::move(name), std::move(args), [this, js, reply](Reply r) {
      Json envelope = Json::object();
      if (r) {
        envelope["ok"] = true;
        envelope["value"] = std::move(*r);
      } else {
        envelope["ok"] = false;
        envelope["error"] = std::move(r.error());
      }
      ui->post([js, reply, text = dump(envelope)] {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    }, false, std::move(caller));
    return TRUE;
  }

  void push_event(const std::string& event, const Json& payload) {
    if (!view) return;
    const std::string script = "window.__TAVO_BRIDGE__&&window.__TAVO_BRIDGE__.__emit(" + dump(Json(event)) + "," +
                               dump(payload) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void load_page() {
    if (page_requested) return;
    page_requested = true;
    const std::string uri = std::string(kAppOrigin) + "/" + ctx.main_window.page;
    webkit_web_view_load_uri(view, uri.c_str());
  }

  void emit_deep_links(const std::vector<std::string>& urls) { deliver_deep_links(*app, urls); }

  // ---- "window" plug-in ----

  void register_window_plugin() {
    auto add = [this](const char* name, std::function<Reply(const Call&)> fn) {
      app->add_plugin_command("window", name, Exec::Sync, std::move(fn));
    };
    add("is_fullscreen", [this](const Call&) -> Reply { return Json(fullscreen); });
    add("is_maximized", [this](const Call&) -> Reply { return Json(maximized); });
    add("is_visible", [this](const Call&) -> Reply { return Json(window && gtk_widget_get_visible(window)); });
    add("is_focused", [this](const Call&) -> Reply { return Json(window && gtk_window_is_active(GTK_WINDOW(window))); });
    add("title", [this](const Call&) -> Reply { return Json(ctx.main_window.title); });
    add("theme", [](const Call&) -> Reply {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return Json(dark ? "dark" : "light");
    });
    add("set_theme", [this](const Call& c) -> Reply {
      const Json& args = c.args();
      const Json* v = nullptr;
      for (const char* key : {"theme", "value"})
        if (args.is_object() && args.contains(key)) v = &args[key];
      GtkSettings* s = gtk_settings_get_default();
      if (!system_dark) {
        gboolean dark = FALSE;
        g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
        system_dark = dark;
      }
      bool dark;
      if (!v || v->is_null()) {
        dark = *system_dark;
      } else if (*v == "dark") {
        dark = true;
      } else if (*v == "light") {
        dark = false;
      } else {
        return fail("invalid theme: expected \"light\", \"dark\" or null");
      }
      g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
      return Json(nullptr);
    });
    add("start_dragging", [this](const Call&) -> Reply {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return fail("no pointer device");
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
      return Json(nullptr);
    });
    add("internal_toggle_maximize", [this](const Call&) -> Reply {
      if (maximized) gtk_window_unmaximize(GTK_WINDOW(window));
      else gtk_window_maximize(GTK_WINDOW(window));
      return Json(nullptr);
    });
  }

  // ---- self-check ----

  void record(const std::string& name, bool ok, const std::string& detail = {}) {
    if (ok) {
      ++passed;
      std::printf("ok - %s\n", name.c_str());
    } else {
      ++failed;
      std::printf("not ok - %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    std::fflush(stdout);
  }

  void finish_selftest() {
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    exit_code = failed ? 1 : 0;
    g_application_quit(G_APPLICATION(gapp));
  }

  void run_js(const std::string& body, std::function<void(std::optional<Json>, std::string)> done) {
    auto* cb = new std::function<void(std::optional<Json>, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(std::optional<Json>, std::string)>> fn(
              static_cast<std::function<void(std::optional<Json>, std::string)>*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            std::string msg = err ? err->message : "script failed";
            if (err) g_error_free(err);
            (*fn)(std::nullopt, msg);
            return;
          }
          char* json = jsc_value_to_json(v, 0);
          g_object_unref(v);
          Json parsed = Json::parse(json ? json : "null", nullptr, false);
          g_free(json);
          (*fn)(parsed.is_discarded() ? std::nullopt : std::optional<Json>(parsed), "");
        },
        cb);
  }

  void on_loaded() {
    if (!options.selftest || selftest_started) return;
    selftest_started = true;
    const char* uri = webkit_web_view_get_uri(view);
    record("page loads from the app origin", uri && on_app_origin(uri), uri ? uri : "");
    gint w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    record("window opens at 1100 x 720", w == ctx.main_window.width && h == ctx.main_window.height,
           fmt::format("{} x {}", w, h));

    const std::string page_checks = fmt::format(R"JS(
      const out = [];
      const check = (name, ok, detail) => out.push({{ name, ok: !!ok, detail: detail === undefined ? "" : String(detail) }});
      const b = window.__TAVO_BRIDGE__;
      check("document title", document.title === "Tavo", document.title);
      check("bridge defined", b && typeof b.invoke === "function" && typeof b.listen === "function");
      check("bridge is read-only", Object.isFrozen(b));
      const root = document.getElementById("root");
      check("page mounted into #root", root && root.childElementCount > 0);
      check("entry module from the asset table",
            [...document.scripts].some((s) => s.src.startsWith("{0}/assets/")),
            [...document.scripts].map((s) => s.src).join(" "));
      let evalBlocked = false;
      try {{ (0, eval)("1"); }} catch (e) {{ evalBlocked = true; }}
      check("content-security policy blocks eval", evalBlocked);
      const rejection = async (name) => {{
        try {{ await b.invoke(name, {{}}); return "resolved"; }} catch (e) {{ return e; }}
      }};
      const unknown = await rejection("selftest_unknown");
      check("unknown command rejects with its name", unknown === "Command selftest_unknown not found", JSON.stringify(unknown));
      const refused = await rejection("plugin:window|set_size");
      check("permission set refuses window set_size", refused === "Command plugin:window|set_size not allowed by ACL", JSON.stringify(refused));
      const version = await b.invoke("plugin:app|version");
      check("app version answers", version === "{1}", JSON.stringify(version));
      check("window reports not fullscreen", (await b.invoke("plugin:window|is_fullscreen")) === false);
      window.__tavoSelftestEvent = new Promise((resolve) => {{
        const id = b.listen("selftest:ping", (p) => {{ b.unlisten(id); resolve(p); }});
        setTimeout(() => resolve(null), 5000);
      }});
      return out;)JS",
                                                  kAppOrigin, ctx.version);
    run_js(page_checks, [this](std::optional<Json> r, std::string err) {
      if (!r || !r->is_array()) {
        record("page checks run", false, err);
        return finish_selftest();
      }
      for (const auto& c : *r) record(c.value("name", "?"), c.value("ok", false), c.value("detail", ""));
      app->emit("selftest:ping", Json{{"n", 1}, {"text", "\u00e9\n</script>"}});
      run_js("return await window.__tavoSelftestEvent;", [this](std::optional<Json> p, std::string e) {
        // Member order is not kept by the script-result conversion; compare as plain JSON.
        const nlohmann::json want = {{"n", 1}, {"text", "\u00e9\n</script>"}};
        record("event reaches the page", p && nlohmann::json::parse(p->dump()) == want,
               p ? dump(*p) : e);
        // A navigation off the app origin is refused and the page stays.
        run_js("location.href = 'file:///etc/hostname'; await new Promise((r) => setTimeout(r, 500)); return location.href;",
               [this](std::optional<Json> href, std::string) {
                 const char* now = webkit_web_view_get_uri(view);
                 record("navigation off the app origin is refused", now && on_app_origin(now), now ? now : "");
                 (void)href;
                 finish_selftest();
               });
      });
    });
  }
};

Desktop::Desktop(const AppContext& ctx) : impl_(std::make_unique<Impl>(ctx)) {}

Desktop::~Desktop() {
  // A remote instance keeps its handle: it only forwarded a request and the process ends.
  if (impl_->gapp && !impl_->remote) g_object_unref(impl_->gapp);
}

std::expected<bool, std::string> Desktop::become_primary(const std::vector<std::string>& urls) {
  Impl& m = *impl_;
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display"));
  g_set_prgname(m.ctx.identifier.c_str());
  g_set_application_name(m.ctx.product_name.c_str());
  m.gapp = gtk_application_new(m.ctx.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(m.gapp), nullptr, &err)) {
    // No session bus: run without the single-instance guarantee.
    std::fprintf(stderr, "single instance unavailable: %s\n", err ? err->message : "unknown error");
    g_clear_error(&err);
    g_object_unref(m.gapp);
    m.gapp = gtk_application_new(m.ctx.identifier.c_str(),
                                 GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(G_APPLICATION(m.gapp), nullptr, &err)) {
      std::string msg = err ? err->message : "unknown error";
      g_clear_error(&err);
      return std::unexpected(msg);
    }
  }
  if (!g_application_get_is_remote(G_APPLICATION(m.gapp))) return true;

  m.remote = true;
  // Another instance runs: hand it the command line (URLs, or nothing to show its window).
  std::vector<std::string> args{m.ctx.identifier};
  args.insert(args.end(), urls.begin(), urls.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_application_run(G_APPLICATION(m.gapp), static_cast<int>(args.size()), argv.data());
  return false;
}

int Desktop::run(App& app, const std::vector<std::string>& urls, DesktopOptions options) {
  Impl& m = *impl_;
  m.app = &app;
  m.options = std::move(options);
  m.ui = std::make_shared<GMainExecutor>();
  app.set_ui_executor(m.ui);
  app.set_exit_handler([&m, &app](int code, bool restart) {
    m.ui->post([&m, code, restart] {
      m.exit_code = code;
      m.restart = restart;
      g_application_quit(G_APPLICATION(m.gapp));
    });
  });
  m.register_window_plugin();
  app.events().subscribe([&m, &app](const std::string& event, const Json& payload) {
    m.ui->post([&m, event, payload] { m.push_event(event, payload); });
  });
  m.add_app_actions();

  // The window is created once; activation and URLs from later launches present it.
  auto start = [](Impl& m) {
    if (m.window) return;
    m.create_window();
    auto ready = [&m] { m.ui->post([&m] { m.load_page(); }); };
    if (m.options.setup) {
      m.options.setup(GTK_WINDOW(m.window), ready);
    } else {
      ready();
    }
    if (m.options.selftest) {
      g_timeout_add_seconds(60, +[](gpointer self) -> gboolean {
        auto* mm = static_cast<Impl*>(self);
        mm->record("self-check finishes within 60 s", false);
        mm->finish_selftest();
        return G_SOURCE_REMOVE;
      }, &m);
    }
  };
  struct Hooks {
    Impl* m;
    void (*start)(Impl&);
  };
  auto* hooks = new Hooks{&m, +start};
  m.start_hook = +start;
  g_signal_connect(m.gapp, "activate", G_CALLBACK(+[](GApplication*, gpointer p) {
                     auto* h = static_cast<Hooks*>(p);
                     h->start(*h->m);
                     h->m->present();
                   }),
                   hooks);
  // Launch arguments arrive here, from this process or handed over by a later launch, as
  // written (a GFile would rewrite the URL).
  g_signal_connect(m.gapp, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer p) -> gint {
                     auto* h = static_cast<Hooks*>(p);
                     h->start(*h->m);
                     h->m->present();
                     // A later launch hands its addresses over Open, which checks the sender;
                     // here only this process's own launch addresses count.
                     if (g_application_command_line_get_is_remote(cl)) return 0;
                     gint argc = 0;
                     gchar** argv = g_application_command_line_get_arguments(cl, &argc);
                     std::vector<std::string> list;
                     for (gint i = 1; i < argc; ++i) list.emplace_back(argv[i]);
                     g_strfreev(argv);
                     h->m->emit_deep_links(list);
                     return 0;
                   }),
                   hooks);

  // Addresses from later launches of this variant.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(m.gapp))) {
    auto r = DeepLinkReceiver::serve_on(bus, m.ctx.identifier, [&m](std::vector<std::string> list) {
      m.ui->post([&m, list = std::move(list)] {
        if (m.start_hook) m.start_hook(m);
        m.present();
        m.emit_deep_links(list);
      });
    });
    if (r) m.receiver = std::move(*r);
    else std::fprintf(stderr, "deep links from later launches unavailable: %s\n", r.error().c_str());
  }

  std::vector<std::string> args{m.ctx.identifier};
  args.insert(args.end(), urls.begin(), urls.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(m.gapp), static_cast<int>(args.size()), argv.data());
  delete hooks;
  return status != 0 ? status : m.exit_code;
}

bool Desktop::restart_requested() const { return impl_->restart; }

}  // namespace tavo::platform
