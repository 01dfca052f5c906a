// The desktop window's navigation policy: the page stays on its own origin, no new windows,
// no permissions, a pruned context menu; clicked web, mail and phone links go to the system.
#include <cstdio>

#include "common/thread_pool.hpp"
#include "platform/opener.hpp"
#include "platform/webview_impl.hpp"

namespace tavo::platform {
namespace {

// Only editing items stay: no link, image or media actions, no history navigation.
void prune_context_menu(WebKitContextMenu* menu) {
  // The loop removes entries from the menu's own list, so it walks a shallow copy; following the
  // live list would step through a node that has just been unlinked. Only the copied list cells
  // are freed at the end, since the items belong to the menu.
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
      // Separators carry no stock action and land here too, so the surviving items form one
      // unbroken group. Any action not listed above is dropped, including ones a newer WebKit may
      // add.
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
}

}  // namespace

bool on_app_origin(std::string_view uri) {
  return uri == kAppOrigin || (uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
                               (uri[kAppOrigin.size()] == '/' || uri[kAppOrigin.size()] == '?' ||
                                uri[kAppOrigin.size()] == '#'));
}

// The view must exist before this runs. decide() receives this object as a raw pointer, so the
// object has to outlive the view's signals.
void Desktop::Impl::install_policy() {
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer self) -> gboolean { return static_cast<Impl*>(self)->decide(d, t); }),
                   this);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no new windows
                   }),
                   nullptr);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                     webkit_permission_request_deny(r);
                     // TRUE marks the request as answered and keeps WebKit's default handler from
                     // running.
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean {
                     prune_context_menu(menu);
                     // FALSE lets WebKit show the menu that was just pruned; TRUE would suppress
                     // it altogether.
                     return FALSE;
                   }),
                   nullptr);
}

gboolean Desktop::Impl::decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  // This must come before the cast below: a response decision is a different GObject type and has
  // no navigation action.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = target ? target : "";
  // New-window requests fail this test even for the app's own pages, so they are ignored below. A
  // missing URI becomes an empty string and is ignored as well.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (on_app_origin(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // Off the app origin: never in the web view; a clicked web, mail or phone link goes to the
  // system's handler.
  webkit_policy_decision_ignore(d);
  const bool user = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    webkit_navigation_action_is_user_gesture(action);
  // A redirect or script navigation without a user gesture is dropped silently. The self-check
  // navigates away on purpose and must not start other programs.
  if (user && options.launcher && openable_url(uri) && !options.selftest) {
    auto launcher = options.launcher;
    // Opening runs on a worker, so a slow system handler does not stall the window.
    app->workers().post([launcher, uri] {
      if (auto r = launcher->open_uri(uri); !r) std::fprintf(stderr, "failed to open %s: %s\n", uri.c_str(), r.error().c_str());
    });
  }
  return TRUE;
}

}  // namespace tavo::platform
