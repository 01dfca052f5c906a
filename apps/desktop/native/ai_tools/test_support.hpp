#pragma once
// Fixture of the tool and turn tests: an application assembled as the shell does (vault, search
// index and the AI plug-in with a scripted back end, then the set-up hook), on a temp vault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib.hpp"
#include "platform/app.hpp"
#include "scripted.hpp"
#include "search/commands.hpp"
#include "search/test_support.hpp"
#include "tavo_ai/commands.hpp"
#include "tavo_ai/state.hpp"

namespace tavo::ai_tools::test {

using tavo_ai::types::ChatMode;
using tavo_ai::types::EditorContext;
using tavo_ai::tools::native::NativeToolContext;
using tavo_ai::tools::native::NativeToolError;

struct AiVault {
  search::test::SearchFixture f;
  vault::test::VaultApp vapp;
  std::shared_ptr<tavo_ai::testing::ScriptedBackend> backend = std::make_shared<tavo_ai::testing::ScriptedBackend>();

  AiVault() {
    auto& app = vapp.app();
    app.manage(f.handle());
    vapp.state().set_search(f.handle());
    search::register_commands(app);
    tavo_ai::init([b = backend](const tavo_ai::types::AiConfig&)
                      -> std::expected<std::shared_ptr<tavo_ai::provider::CompletionBackend>, tavo_ai::AiError> {
      return b;
    }).install(app);
    shell::setup_hook(app);
  }
  void open() {
    EXPECT_TRUE(f.state().set_config(search::test::SearchFixture::quiet_config()));
    vapp.ok("vault_open", {{"path", f.vault().path()}});
    f.settle();
  }
  const vault::test::TempDir& v() const { return f.vault(); }
  // Calls a command and waits for its reply.
  platform::Reply call(const std::string& name, Json args = Json::object()) { return vapp.call(name, std::move(args)); }
  tavo_ai::state::AiState& ai() { return vapp.app().state<tavo_ai::state::AiState>(); }
  std::string session() { return ai().create_session(ChatMode::Agent)->id(); }

  // One tool call: "invalid: …", "failed: …", "plan {json} preview …", or the output text.
  std::string run(const std::string& sid, const std::string& tool, Json args, ChatMode mode = ChatMode::Agent,
                  std::optional<std::string> active = std::nullopt) {
    auto t = ai().tools().get_native(tool);
    if (!t) return "no tool " + tool;
    EditorContext ec;
    ec.active_file = std::move(active);
    NativeToolContext ctx{vapp.app(), sid, ec, mode};
    auto r = t->call(ctx, std::move(args));
    if (!r) return (r.error().kind == NativeToolError::Kind::InvalidArguments ? "invalid: " : "failed: ") + r.error().message;
    if (r->mutation) return "plan " + tavo_ai::mutation::to_json(*r->mutation).dump() + " preview " + r->preview_text.value_or("-");
    return r->output;
  }
};

}  // namespace tavo::ai_tools::test
