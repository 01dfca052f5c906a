// The desktop window and its title bar. The page draws the only title bar (drag region, window
// buttons); the GTK title-bar slot holds an empty widget so the window keeps client-side
// resize borders and shadow. The bridge, scheme handler, navigation policy and self-check are
// in the webview_*.cpp files beside this one.
#include "platform/webview.hpp"

#include <cstdio>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/deep_links.hpp"
#include "platform/webview_impl.hpp"
#include "platform/window_icons.hpp"

namespace tavo::platform {

void GMainExecutor::post(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string dump_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

constexpr const char* kTitleBarName = "tavo-titlebar";

// The title-bar slot's widget: nothing drawn, no height; themes give ".titlebar" a header bar's
// height and background, which this rule takes away again.
GtkWidget* empty_title_bar() {
  GtkWidget* bar = gtk_event_box_new();
  gtk_widget_set_name(bar, kTitleBarName);
  gtk_widget_set_size_request(bar, -1, 0);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css, "#tavo-titlebar { min-height: 0; padding: 0; margin: 0; border: none; background: none; box-shadow: none; }",
      -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return bar;
}

// The application icon in the sizes compiled in; the installed theme icon of the same name
// takes over where the desktop has one.
void set_window_icon(GtkWindow* window, const std::string& name) {
  GList* list = nullptr;
  for (const auto& icon : window_icons()) {
    GInputStream* in = g_memory_input_stream_new_from_data(icon.data, static_cast<gssize>(icon.size), nullptr);
    GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    if (pix) list = g_list_append(list, pix);
  }
  if (list) {
    gtk_window_set_icon_list(window, list);
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
  }
  gtk_window_set_default_icon_name(name.c_str());
}

// The GTK window behind the "window" plug-in.
class GtkWindowControl final : public WindowControl {
 public:
  explicit GtkWindowControl(Desktop::Impl& m) : m_(m) {}
  bool is_fullscreen() override { return m_.fullscreen; }
  bool is_maximized() override { return m_.maximized; }
  bool is_minimized() override { return m_.minimized; }
  bool is_visible() override { return m_.window && gtk_widget_get_visible(m_.window); }
  bool is_focused() override { return m_.window && gtk_window_is_active(GTK_WINDOW(m_.window)); }
  std::string theme() override {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  }
  std::string set_theme(std::optional<std::string> theme) override {
    GtkSettings* s = gtk_settings_get_default();
    if (!m_.system_dark) {
      gboolean dark = FALSE;
      g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
      m_.system_dark = dark;
    }
    const bool dark = theme ? *theme == "dark" : *m_.system_dark;
    g_object_set(s, "gtk-application-prefer-dark-theme", dark, nullptr);
    return dark ? "dark" : "light";
  }
  std::expected<void, std::string> start_dragging() override {
    if (!m_.window) return std::unexpected(std::string("no window"));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(std::string("no pointer device"));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(m_.window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  void toggle_maximize() override {
    if (!m_.window) return;
    if (m_.maximized) gtk_window_unmaximize(GTK_WINDOW(m_.window));
    else gtk_window_maximize(GTK_WINDOW(m_.window));
  }
  void minimize() override {
    if (m_.window) gtk_window_iconify(GTK_WINDOW(m_.window));
  }
  // The page's close button: as the window's own (see create_window).
  void close() override { m_.request_quit(); }

 private:
  Desktop::Impl& m_;
};

}  // namespace

void Desktop::Impl::create_window() {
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
  gtk_window_set_titlebar(GTK_WINDOW(window), empty_title_bar());
  set_window_icon(GTK_WINDOW(window), ctx.identifier);

  // Closing the window quits, as applications do on Linux (there is no dock to bring a hidden
  // window back): through the page first, so pending saves are written (see request_quit).
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->request_quit();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     auto* m = static_cast<Impl*>(self);
                     const bool full = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                     const bool max = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                     const bool min = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                     if (full == m->fullscreen && max == m->maximized && min == m->minimized) return FALSE;
                     m->fullscreen = full;
                     m->maximized = max;
                     m->minimized = min;
                     Json state = Json::object();
                     state["fullscreen"] = full;
                     state["maximized"] = max;
                     state["minimized"] = min;
                     m->app->emit(kWindowStateEvent, state);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* wdg, GdkEventConfigure*, gpointer self) -> gboolean {
                     auto* m = static_cast<Impl*>(self);
                     gint width = 0;
                     gint height = 0;
                     gtk_window_get_size(GTK_WINDOW(wdg), &width, &height);
                     if (width == m->last_width && height == m->last_height) return FALSE;
                     m->last_width = width;
                     m->last_height = height;
                     Json size = Json::object();
                     size["width"] = width;
                     size["height"] = height;
                     m->app->emit(kWindowResizedEvent, size);
                     return FALSE;
                   }),
                   this);
  add_window_actions();
  create_view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
}

void Desktop::Impl::add_window_actions() {
  GSimpleAction* close = g_simple_action_new("close", nullptr);
  g_signal_connect(close, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     static_cast<Impl*>(self)->request_quit();
                   }),
                   this);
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

// Quit, also on Ctrl+Q; the product and version are on the settings' About page.
void Desktop::Impl::add_app_actions() {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     static_cast<Impl*>(self)->request_quit();
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_keys[] = {"<Primary>q", nullptr};
  const char* full_keys[] = {"F11", nullptr};
  gtk_application_set_accels_for_action(gapp, "app.quit", quit_keys);
  gtk_application_set_accels_for_action(gapp, "win.fullscreen", full_keys);
}

// Quitting asks the page first. Key presses the window handed the view may still be on their
// way to the page, so it waits until the page has seen as many; then the page writes what was
// typed and answers whether the application may end (it asks the user only when a write
// failed). A page that cannot answer (not loaded, gone) lets the application end.
void Desktop::Impl::request_quit() {
  if (!view) {
    g_application_quit(G_APPLICATION(gapp));
    return;
  }
  present();
  if (quit_pending) return;
  quit_pending = true;
  const std::string keys = std::to_string(keys_to_page);
  const std::string body =
      "const until = Date.now() + 3000;\n"
      "while ((window.__TAVO_KEYS_SEEN__ ?? " + keys + ") < " + keys + " && Date.now() < until)\n"
      "  await new Promise((r) => setTimeout(r, 10));\n"
      "const quit = window.__TAVO_QUIT__;\n"
      "return typeof quit === 'function' ? (await quit()) !== false : true;";
  run_js(body, [this](std::optional<Json> answer, std::string err) {
    quit_pending = false;
    if (answer && answer->is_boolean() && !answer->get<bool>()) return;
    if (!answer) std::fprintf(stderr, "quitting without the page's answer: %s\n", err.c_str());
    g_application_quit(G_APPLICATION(gapp));
  });
}

// Counts, in the page, the key presses it receives (see request_quit).
static const char kKeyCountScript[] = R"JS((() => {
  let seen = 0;
  window.addEventListener("keydown", () => { seen += 1; }, true);
  Object.defineProperty(window, "__TAVO_KEYS_SEEN__", { get: () => seen });
})();)JS";

void Desktop::Impl::present() {
  if (!window) return;
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
}

void Desktop::Impl::create_view() {
  // Page storage per build variant, like the system keeps it per application.
  const std::string data = fmt::format("{}/{}/webview", g_get_user_data_dir(), ctx.identifier);
  const std::string cache = fmt::format("{}/{}/webview", g_get_user_cache_dir(), ctx.identifier);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(wctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_scheme(wctx);
  g_signal_connect(wctx, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) { webkit_download_cancel(d); }),
                   nullptr);

  install_bridge();
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  g_object_unref(wctx);

  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_zoom_text_only(s, FALSE);

  install_policy();
  // Key presses handed to the page since it loaded (see request_quit); they run before the view's own handler.
  const std::string own = std::string(kAppOrigin) + "/*";
  const char* own_list[] = {own.c_str(), nullptr};
  WebKitUserScript* keys = webkit_user_script_new(kKeyCountScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_list, nullptr);
  webkit_user_content_manager_add_script(ucm, keys);
  webkit_user_script_unref(keys);
  g_signal_connect(view, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer self) -> gboolean {
                     static_cast<Impl*>(self)->keys_to_page += 1;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     auto* m = static_cast<Impl*>(self);
                     if (e == WEBKIT_LOAD_COMMITTED) m->keys_to_page = 0;
                     if (e == WEBKIT_LOAD_FINISHED) m->on_loaded();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     std::fprintf(stderr, "web process ended; reloading the page\n");
                     webkit_web_view_reload(v);
                   }),
                   nullptr);
}

void Desktop::Impl::register_window_plugin() {
  control = std::make_shared<GtkWindowControl>(*this);
  tavo::platform::register_window_plugin(*app, control, ctx.main_window);
}

void Desktop::Impl::load_page() {
  if (page_requested) return;
  page_requested = true;
  const std::string uri = std::string(kAppOrigin) + "/" + ctx.main_window.page;
  webkit_web_view_load_uri(view, uri.c_str());
}

void Desktop::Impl::emit_deep_links(const std::vector<std::string>& urls) { deliver_deep_links(*app, urls); }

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
