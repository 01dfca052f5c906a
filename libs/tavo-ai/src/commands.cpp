/*
 * Registers the plugin's async commands, through which a caller configures the AI, opens sessions,
 * sends messages, answers approvals and manages proxy tools. Handlers decode their arguments,
 * fetch the shared AiState from the app and reply with JSON or an error text. Plugin::install has
 * to run first, because it hands AiState and TurnThreads to the app, and the handlers,
 * register_host and register_tool look them up there. A chat turn runs on a thread owned by
 * TurnThreads, so the send command replies without waiting for it, and shutdown stops and joins
 * those threads.
 */
#include "tavo_ai/commands.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "platform/args.hpp"

namespace tavo::platform {

// The specializations sit in tavo::platform, where the primary template lives, and ahead of the
// handlers, since C++ forbids specializing a template after its first implicit instantiation.
template <>
struct Decode<tavo_ai::types::ChatMode> {
  static std::expected<tavo_ai::types::ChatMode, std::string> from(const Json& v) {
    return tavo_ai::types::read_chat_mode(v);
  }
};
template <>
struct Decode<tavo_ai::types::EditorContext> {
  static std::expected<tavo_ai::types::EditorContext, std::string> from(const Json& v) {
    return tavo_ai::types::read_editor_context(v);
  }
};
template <>
struct Decode<tavo_ai::types::AiConfig> {
  static std::expected<tavo_ai::types::AiConfig, std::string> from(const Json& v) {
    return tavo_ai::types::read_ai_config(v);
  }
};
template <>
struct Decode<tavo_ai::tools::proxy::ProxyToolDescriptor> {
  static std::expected<tavo_ai::tools::proxy::ProxyToolDescriptor, std::string> from(const Json& v) {
    return tavo_ai::tools::proxy::read_proxy_descriptor(v);
  }
};

}  // namespace tavo::platform

namespace tavo_ai {

namespace pf = tavo::platform;
using tavo::Json;
using state::AiState;

namespace {

// Expands to several statements and returns from the enclosing handler on error, so it can't be
// the body of an unbraced if. The helper var_r stays in scope, so a name can be used once per
// scope.
#define AI_TRY(var, expr)                                    \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());     \
  auto var = std::move(*var##_r)

pf::Reply ok_null() { return Json(nullptr); }
pf::Reply fail(const AiError& e) { return pf::fail(e.display()); }

void add(pf::App& app, const char* name, pf::Handler h) {
  app.add_plugin_command(kPluginName, name, pf::Exec::Async, std::move(h));
}

void register_commands(pf::App& app) {
  add(app, "ai_get_config", [](const pf::Call& c) -> pf::Reply {
    return types::to_json(c.app().state<AiState>().config());
  });
  add(app, "ai_set_config", [](const pf::Call& c) -> pf::Reply {
    AI_TRY(config, pf::arg<types::AiConfig>(c, "config"));
    if (auto r = c.app().state<AiState>().set_config(std::move(config)); !r) return fail(r.error());
    return ok_null();
  });
  add(app, "ai_new_session", [](const pf::Call& c) -> pf::Reply {
    AI_TRY(mode, pf::arg<types::ChatMode>(c, "mode"));
    auto s = c.app().state<AiState>().create_session(mode);
    Json j = Json::object();
    j["sessionId"] = s->id();
    return j;
  });
  add(app, "ai_reset_state", [](const pf::Call& c) -> pf::Reply {
    c.app().state<AiState>().reset_state();
    return ok_null();
  });
  add(app, "ai_send_message", [](const pf::Call& c) -> pf::Reply {
    AI_TRY(session_id, pf::arg<std::string>(c, "sessionId"));
    AI_TRY(mode, pf::arg<types::ChatMode>(c, "mode"));
    AI_TRY(content, pf::arg<std::string>(c, "content"));
    // A missing context is replaced by a default EditorContext when the lambda is built; a
    // decoding error still ends the command here.
    AI_TRY(ctx, pf::opt_arg<types::EditorContext>(c, "editorContext"));
    auto& app = c.app();
    // Taken as a copy, so the turn thread holds its own AiState. The app itself is captured by
    // reference and must outlive the turn.
    AiState st = app.state<AiState>();
    auto session = st.get_session(session_id);
    if (!session) return fail(session.error());
    app.state<commands::TurnThreads>().spawn(
        [&app, st, s = std::move(*session), mode, content = std::move(content),
         ctx = std::move(ctx).value_or(types::EditorContext{})](std::stop_token shutdown) mutable {
          commands::ai_send_message(app, st, std::move(s), mode, std::move(content), std::move(ctx), shutdown);
        });
    return ok_null();
  });
  // Cancels through the session object. The stop token handed to a turn is a separate signal,
  // raised for a running turn by TurnThreads::shutdown.
  add(app, "ai_cancel", [](const pf::Call& c) -> pf::Reply {
    AI_TRY(session_id, pf::arg<std::string>(c, "sessionId"));
    auto s = c.app().state<AiState>().get_session(session_id);
    if (!s) return fail(s.error());
    (*s)->cancel();
    return ok_null();
  });
  add(app, "ai_resolve_approval", [](const pf::Call& c) -> pf::Reply {
    AI_TRY(session_id, pf::arg<std::string>(c, "sessionId"));
    AI_TRY(call_id, pf::arg<std::string>(c, "callId"));
    AI_TRY(approved, pf::arg<bool>(c, "approved"));
    auto s = c.app().state<AiState>().get_session(session_id);
    if (!s) return fail(s.error());
    if (auto r = (*s)->resolve_approval(call_id, approved); !r) return fail(r.error());
    return ok_null();
  });
  add(app, "ai_list_tools", [](const pf::Call& c) -> pf::Reply {
    Json out = Json::array();
    for (const auto& d : c.app().state<AiState>().tools().descriptors()) out.push_back(tools::descriptor::to_json(d));
    return out;
  });
  add(app, "ai_register_proxy_tool", [](const pf::Call& c) -> pf::Reply {
    AI_TRY(d, pf::arg<tools::proxy::ProxyToolDescriptor>(c, "descriptor"));
    c.app().state<AiState>().tools().register_proxy(std::move(d));
    return ok_null();
  });
  add(app, "ai_unregister_proxy_tool", [](const pf::Call& c) -> pf::Reply {
    AI_TRY(name, pf::arg<std::string>(c, "name"));
    c.app().state<AiState>().tools().unregister_proxy(name);
    return ok_null();
  });
  // Addressed by call id alone, unlike an approval, because the broker hangs off AiState and not
  // off a session.
  add(app, "ai_submit_proxy_tool_result", [](const pf::Call& c) -> pf::Reply {
    AI_TRY(call_id, pf::arg<std::string>(c, "callId"));
    AI_TRY(output, pf::arg<std::string>(c, "output"));
    AI_TRY(is_error, pf::arg<bool>(c, "isError"));
    auto r = c.app().state<AiState>().proxy_broker().resolve(call_id, {std::move(output), is_error});
    if (!r) return fail(r.error());
    return ok_null();
  });
}

}  // namespace

void Plugin::install(pf::App& app) const {
  app.manage(std::make_shared<AiState>(build_backend));
  auto turns = std::make_shared<commands::TurnThreads>();
  app.manage(turns);
  // The hook holds its own shared_ptr, so TurnThreads is still alive when the app runs it.
  app.on_shutdown([turns] { turns->shutdown(); });
  register_commands(app);
}

Plugin init(state::BackendBuilder build_backend) { return Plugin{kPluginName, std::move(build_backend)}; }

void register_host(pf::App& app, std::shared_ptr<host::AiHostBindings> host) {
  app.state<AiState>().set_host(std::move(host));
}

void register_tool(pf::App& app, std::shared_ptr<tools::native::AiNativeTool> tool) {
  app.state<AiState>().tools().register_native(std::move(tool));
}

}  // namespace tavo_ai

namespace tavo_ai::commands {

// Members are destroyed in reverse order, so thread joins before done goes away. Swapping them
// would let a running turn write to a dead flag.
struct TurnThreads::Entry {
  std::atomic<bool> done{false};
  std::jthread thread;
};

TurnThreads::~TurnThreads() { shutdown(); }

// Starts a turn on a new thread, or returns false without running it once shutdown has begun.
// Finished entries are collected here, on the next spawn. The finished vector is declared before
// the lock, so it is destroyed after the unlock and its joins don't hold mu_.
bool TurnThreads::spawn(std::function<void(std::stop_token)> turn) {
  std::vector<std::unique_ptr<Entry>> finished;
  std::lock_guard lk(mu_);
  if (closed_) return false;
  // The acquire load pairs with the release store at the end of the thread. Moving an entry out
  // leaves a null pointer, which the erase below removes.
  for (auto& e : entries_)
    if (e->done.load(std::memory_order_acquire)) finished.push_back(std::move(e));
  std::erase(entries_, nullptr);
  auto e = std::make_unique<Entry>();
  // The raw pointer stays valid when entries_ grows or the entry is moved out, because the Entry
  // itself lives on the heap.
  Entry* p = e.get();
  p->thread = std::jthread([p, turn = std::move(turn)](std::stop_token st) {
    turn(st);
    p->done.store(true, std::memory_order_release);
  });
  entries_.push_back(std::move(e));
  return true;
}

// Closing and taking the entries happen under one lock, so no turn can slip in between. A second
// call finds nothing to join, which lets the destructor call it again. It must not run on a turn's
// own thread, which can't join itself.
void TurnThreads::shutdown() {
  std::vector<std::unique_ptr<Entry>> running;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    running.swap(entries_);
  }
  // Every turn is told to stop before the first join, so they wind down side by side. Clearing the
  // vector then joins them, outside the lock.
  for (auto& e : running) e->thread.request_stop();
  running.clear();
}

void ai_send_message(tavo::platform::App& app, state::AiState state, std::shared_ptr<session::SessionRuntime> session,
                     types::ChatMode mode, std::string content, types::EditorContext ctx, std::stop_token shutdown) {
  session::run_turn({app, state, std::move(session), mode, std::move(content), std::move(ctx), shutdown});
}

}  // namespace tavo_ai::commands
