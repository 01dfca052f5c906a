#include "lib.hpp"

#include "app_settings.hpp"
#include "common/time.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "plugin_fs.hpp"
#include "plugin_settings.hpp"
#include "sync/state.hpp"
#include "variant.hpp"
#ifdef HAVE_TAVO_VAULT
#include "vault/vault.hpp"
#endif
#ifdef HAVE_TAVO_AI
#include "tavo_ai/commands.hpp"
#endif
#ifdef HAVE_TAVO_APPLY
#include "knowledge/apply/apply.hpp"
#endif
#ifdef HAVE_TAVO_KNOWLEDGE_SERVICES
#include "knowledge/commands.hpp"
#endif
#ifdef HAVE_TAVO_SEARCH
#include "search/commands.hpp"
#include "search/mod.hpp"
#endif
#if defined(HAVE_TAVO_AI_HOST) && defined(HAVE_TAVO_AI_TOOLS)
#include "ai_host/desktop_host.hpp"
#include "ai_tools/ai_tools.hpp"
#include "tavo_ai/commands.hpp"
#endif

namespace tavo::shell {

void assemble(platform::App& app) {
#ifdef HAVE_TAVO_AI
  // The AI plug-in comes first among the plug-ins; its set-up adds the AI state.
  tavo_ai::init(tavo_ai::state::build_backend).install(app);
#endif
  // Managed states, in registration order.
#ifdef HAVE_TAVO_VAULT
  app.manage(std::make_shared<vault::VaultState>());
#endif
#ifdef HAVE_TAVO_SEARCH
  auto search = std::make_shared<search::SearchState>([]() -> std::optional<std::filesystem::path> {
    auto home = variant::home_dir();
    if (!home) return std::nullopt;
    return variant::data_root(*home);
  });
  app.manage(search);
  app.state<vault::VaultState>().set_search(search);
#endif
  app.manage(std::make_shared<sync::SyncState>(now_unix_ms()));
  app.manage<platform::CredentialStore>(platform::make_credential_store());

  // Commands, by subsystem.
  app_settings::register_commands(app);
  plugin_settings::register_commands(app);
  plugin_fs::register_commands(app);
#ifdef HAVE_TAVO_VAULT
  vault::register_commands(app);
#endif
#ifdef HAVE_TAVO_KNOWLEDGE_SERVICES
  knowledge::register_commands(app);
#endif
#ifdef HAVE_TAVO_APPLY
  knowledge::apply::register_commands(app);
#endif
#ifdef HAVE_TAVO_SEARCH
  search::register_commands(app);
#endif
}

void setup_hook(platform::App& app, std::string_view identifier) {
  variant::set_identifier(identifier);
#if defined(HAVE_TAVO_AI_HOST) && defined(HAVE_TAVO_AI_TOOLS)
  // The assistant's host, then its nine native tools, where the AI plug-in is installed.
  if (app.has_command(std::string("plugin:") + tavo_ai::kPluginName + "|ai_list_tools")) {
    tavo_ai::register_host(app, std::make_shared<ai_host::desktop_host::DesktopAiHost>(
                                    app, ai_host::desktop_host::signed_out_auth()));
    ai_tools::register_all(app);
  }
#endif
}

}  // namespace tavo::shell
