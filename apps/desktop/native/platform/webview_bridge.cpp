// The script-message bridge of the desktop window: window.__TAVO_BRIDGE__ in the page's top
// frame, command calls through a script message with reply, and events pushed as scripts.
#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "platform/webview_impl.hpp"

namespace tavo::platform {
namespace {

// Defines window.__TAVO_BRIDGE__ in the app's own top frame, before any page script runs.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__TAVO_BRIDGE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavo;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  let next = 1;
  const bridge = {
    invoke(name, args) {
      let message;
      try {
        message = JSON.stringify({ cmd: String(name), args: args === undefined || args === null ? {} : args });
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

}  // namespace

// Creates the content manager that create_view passes to the new view, so it has to run before
// that view is built. The handler name "tavo" must match the one kBridgeScript looks up; without
// that handler the script returns early and defines no bridge.
void Desktop::Impl::install_bridge() {
  ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tavo", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::tavo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     return static_cast<Impl*>(self)->on_message(value, reply);
                   }),
                   this);
  // Limits the injected script to pages of the app's origin; on_message checks the origin again,
  // since this list governs only the script.
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

// Turns one page message into a command call. Each path returns TRUE because the reply is given
// here or kept for later. Errors returned directly reject the page's postMessage promise, while a
// failed command still resolves it, with an "ok":false envelope that the script rethrows.
gboolean Desktop::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* current = webkit_web_view_get_uri(view);
  if (!current || !on_app_origin(current) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  CheckedJson checked = parse_checked(text);
  g_free(text);
  if (checked.too_deep) {
    webkit_script_message_reply_return_error_message(reply, json_too_deep_text().c_str());
    return TRUE;
  }
  // A reference into checked, so the args moved out below leave checked.value changed.
  Json& msg = checked.value;
  std::optional<RepeatedKey> repeated;
  // A repeated key is passed on to invoke only if repeated_in_member places it in "args";
  // otherwise the message is refused as malformed.
  if (checked.repeated) repeated = repeated_in_member(*checked.repeated, "args");
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string() ||
      (checked.repeated && !repeated)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return TRUE;
  }
  std::string name = msg["cmd"].get<std::string>();
  Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
  Caller caller{.page = true};

  JSCContext* js = jsc_value_get_context(value);
  // The reply is sent after this handler has returned, so the context and the reply each need a
  // reference of their own. The posted task drops both, which means the callback must run exactly
  // once.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  app->invoke(ctx.main_window.label, std::move(name), std::move(args), std::move(repeated), [this, js, reply](Reply r) {
    // The envelope is written as text around the value's own text (a result already written as
    // text goes in as it is).
    std::string text = r ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    // A value of 5 gives {"ok":true,"value":5}, which the page's script parses and unwraps.
    if (r && r.text()) {
      text.append(reinterpret_cast<const char*>(r.text()->data()), r.text()->size());
    } else {
      append_compact_text(text, r ? *r : r.error());
    }
    text += '}';
    // Posting brings the JavaScriptCore and WebKit calls to the GTK main loop, whichever thread
    // the command finished on.
    ui->post([js, reply, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }, std::move(caller));
  return TRUE;
}

// Runs on the UI thread, through the subscription in Desktop::run. Events are not queued: one that
// arrives before the view or the page's bridge exists is dropped.
void Desktop::Impl::push_event(const std::string& event, const Json& payload) {
  if (!view) return;
  // Dumping the name as JSON makes it a quoted script literal, so a"b becomes "a\"b" and cannot
  // end the string early.
  const std::string script = "window.__TAVO_BRIDGE__&&window.__TAVO_BRIDGE__.__emit(" + dump_json(Json(event)) + "," +
                             dump_json(payload) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace tavo::platform
