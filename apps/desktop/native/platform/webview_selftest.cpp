// The desktop window's self-check (TAVO_SELFTEST=1): checks the loaded page, the bridge, the
// permission set, the title bar and the window commands, prints "N passed, N failed" and quits.
#include <cstdio>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/webview_impl.hpp"

namespace tavo::platform {

// Counts one check and prints it; the detail appears only on failure. The flush makes each line
// visible at once when the output is a pipe, and keeps earlier results if the process dies during
// a later check.
void Desktop::Impl::record(const std::string& name, bool ok, const std::string& detail) {
  if (ok) {
    ++passed;
    std::printf("ok - %s\n", name.c_str());
  } else {
    ++failed;
    std::printf("not ok - %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  std::fflush(stdout);
}

// Ends the chain of checks. One failure is enough for exit code 1, and both the last check and a
// script that could not run arrive here, so the totals are printed in either case.
void Desktop::Impl::finish_selftest() {
  std::printf("%d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  exit_code = failed ? 1 : 0;
  g_application_quit(G_APPLICATION(gapp));
}

// Runs body as the body of an async JavaScript function, which is why the scripts can use await
// and return. This call returns at once; done runs later from the main loop with either the result
// as JSON or nullopt and a message. A result that cannot be parsed gives nullopt with an empty
// message.
void Desktop::Impl::run_js(const std::string& body, std::function<void(std::optional<Json>, std::string)> done) {
  // The C callback carries only one pointer, so the function moves to the heap. The callback wraps
  // it in a unique_ptr first, which frees it on the error path as well.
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
        // Parsing is told not to throw, because an exception must not travel through WebKit's C
        // frames. When the conversion yields no text, "null" is parsed instead, so done receives a
        // JSON null rather than nullopt.
        Json parsed = Json::parse(json ? json : "null", nullptr, false);
        g_free(json);
        (*fn)(parsed.is_discarded() ? std::nullopt : std::optional<Json>(parsed), "");
      },
      cb);
}

// Starts the self-check once, even if the page loads again. The stages run strictly in sequence,
// each started from the previous one's callback: page checks, event delivery, title bar and window
// commands, navigation, then the totals.
void Desktop::Impl::on_loaded() {
  if (!options.selftest || selftest_started) return;
  selftest_started = true;
  const char* uri = webkit_web_view_get_uri(view);
  record("page loads from the app origin", uri && on_app_origin(uri), uri ? uri : "");
  gint w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  // The expected size comes from the configuration; the numbers in the check's name are fixed text
  // and do not follow it.
  record("window opens at 1100 x 720", w == ctx.main_window.width && h == ctx.main_window.height,
         fmt::format("{} x {}", w, h));

  // This text goes through fmt: doubled braces become single ones in the script, {0} is the page
  // origin and {1} the application version. A single brace added to the JavaScript would be read
  // as a placeholder. The wait for #root lasts at most 400 x 50 ms, or 20 s. The ping listener is
  // stored on window because a later script, with its own local scope, has to await it; it
  // resolves to null after 5 s.
  const std::string page_checks = fmt::format(R"JS(
    const out = [];
    const check = (name, ok, detail) => out.push({{ name, ok: !!ok, detail: detail === undefined ? "" : String(detail) }});
    const b = window.__TAVO_BRIDGE__;
    check("document title", document.title === "Tavo", document.title);
    check("bridge defined", b && typeof b.invoke === "function" && typeof b.listen === "function");
    check("bridge is read-only", Object.isFrozen(b));
    const root = document.getElementById("root");
    // The load can finish while the deferred entry module still runs (the document is then
    // "interactive"); a loaded machine shows it.
    for (let i = 0; i < 400 && !(root && root.childElementCount > 0); i++) await new Promise((r) => setTimeout(r, 50));
    check("page mounted into #root", root && root.childElementCount > 0, root ? document.readyState : "no #root");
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
    // The later stages rely on this script having run, so a failure here is recorded as one failed
    // check and the run ends.
    if (!r || !r->is_array()) {
      record("page checks run", false, err);
      return finish_selftest();
    }
    // A result without an "ok" member counts as failed.
    for (const auto& c : *r) record(c.value("name", "?"), c.value("ok", false), c.value("detail", ""));
    // Sent only now, since the script that just finished registered the listener. The payload
    // holds a non-ASCII letter, a line break and a closing script tag, which would arrive damaged
    // if the bridge escaped them wrongly.
    app->emit("selftest:ping", Json{{"n", 1}, {"text", "\u00e9\n</script>"}});
    // If the event never arrives the promise gives null, which differs from the expected object
    // and fails the check.
    run_js("return await window.__tavoSelftestEvent;", [this](std::optional<Json> p, std::string e) {
      // Member order is not kept by the script-result conversion; compare as plain JSON.
      const nlohmann::json want = {{"n", 1}, {"text", "\u00e9\n</script>"}};
      record("event reaches the page", p && nlohmann::json::parse(p->dump()) == want,
             p ? dump_json(*p) : e);
      check_title_bar();
    });
  });
}

// One title bar: the GTK slot holds an empty widget and the page draws the window buttons; the
// window commands the page sends answer. (Closing quits: scripts/window-quit-check.)
void Desktop::Impl::check_title_bar() {
  GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(window));
  record("the GTK title bar is empty, no header bar",
         bar && !GTK_IS_HEADER_BAR(bar) && gtk_widget_get_allocated_height(bar) <= 1,
         bar ? fmt::format("{} of height {}", G_OBJECT_TYPE_NAME(bar), gtk_widget_get_allocated_height(bar)) : "none");
  // The caller owns the list cells but not the icons, so only the list is freed.
  GList* icons = gtk_window_get_icon_list(GTK_WINDOW(window));
  record("the window carries the application icon", icons != nullptr);
  g_list_free(icons);

  // Unlike the page checks, this text is not formatted by fmt, so its braces are single. The theme
  // listener is added before the first set_theme, and 100 ms are left for late events. The order
  // matters: "dark light light" passes with dark at 0 and light at 1, while "light dark" fails
  // because no light follows the dark. The last request is null, so the window ends up following
  // the system again.
  const std::string checks = R"JS(
    const out = [];
    const check = (name, ok, detail) => out.push({ name, ok: !!ok, detail: detail === undefined ? "" : String(detail) });
    const b = window.__TAVO_BRIDGE__;
    const w = (c, a) => b.invoke("plugin:window|" + c, a || {});
    const bar = document.querySelector("header.titlebar");
    check("the page's title bar is at the top of the window", bar && bar.getBoundingClientRect().top === 0);
    for (const id of ["window-minimize", "window-maximize", "window-close"])
      check("the page draws " + id, document.querySelector(`[data-testid="${id}"]`));
    check("window reports not maximized", (await w("is_maximized")) === false);
    check("window reports not minimized", (await w("is_minimized")) === false);
    // The page answers a change of the drawn theme with its own choice (WebKit's colour scheme
    // follows the window), so the drawn theme is read from the events, not queried afterwards.
    const themes = [];
    const id = b.listen("window:theme-changed", (p) => themes.push(p.theme));
    await w("set_theme", { theme: "dark" });
    await w("set_theme", { theme: "light" });
    await w("set_theme", { theme: null });
    await new Promise((r) => setTimeout(r, 100));
    b.unlisten(id);
    const dark = themes.indexOf("dark");
    check("set_theme draws the theme and reports it as an event", dark >= 0 && themes.indexOf("light", dark) > dark, themes.join(" "));
    check("theme answers the drawn theme", ["light", "dark"].includes(await w("theme")));
    // Vault files come through the scheme too; without a vault every one is missing.
    const file = await fetch("/vault-file/Missing.png");
    check("a vault file answers through the scheme (404 without a vault)", file.status === 404, file.status);
    return out;)JS";
  run_js(checks, [this](std::optional<Json> r, std::string err) {
    if (!r || !r->is_array()) {
      record("window checks run", false, err);
      return finish_selftest();
    }
    for (const auto& c : *r) record(c.value("name", "?"), c.value("ok", false), c.value("detail", ""));
    check_navigation();
  });
}

// A navigation off the app origin is refused and the page stays.
void Desktop::Impl::check_navigation() {
  // The script's own result is ignored, because what counts is the address the view shows after
  // 500 ms. decide() should have dropped the file address by then, leaving the view on the app
  // origin.
  run_js("location.href = 'file:///etc/hostname'; await new Promise((r) => setTimeout(r, 500)); return location.href;",
         [this](std::optional<Json>, std::string) {
           const char* now = webkit_web_view_get_uri(view);
           record("navigation off the app origin is refused", now && on_app_origin(now), now ? now : "");
           finish_selftest();
         });
}

}  // namespace tavo::platform
