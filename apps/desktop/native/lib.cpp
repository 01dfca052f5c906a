/*
 * Puts the application together for each transport and winds it down before exit. assemble fills
 * the App with states and commands; setup_hook, which has to run after it, records the identifier,
 * makes the data root private and connects the assistant host and the sign-in listener.
 * finish_before_exit stops AI turns and then waits for sync. The parts reach each other through
 * the App, which looks states up by type, so a state must be managed before any code asks for it.
 * The HAVE_TAVO_* macros choose the subsystems that are built in.
 */
#include "lib.hpp"

#include <algorithm>
#include <thread>

#include "app_settings.hpp"
#include "common/fs.hpp"
#include "common/time.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "platform/deep_links.hpp"
#include "platform/opener.hpp"
#include "platform/vault_files.hpp"
#include "plugin_fs.hpp"
#include "plugin_settings.hpp"
#include "sync/base/state.hpp"
#ifdef HAVE_TAVO_SYNC
#include "sync/run/commands.hpp"
#endif
#ifdef HAVE_TAVO_SYNC_COMMANDS
#include "sync/run/service.hpp"
#endif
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
#ifdef HAVE_TAVO_AUTH
#include "auth_commands.hpp"
#endif

namespace tavo::shell {

#if defined(HAVE_TAVO_AI_HOST) && defined(HAVE_TAVO_AI_TOOLS) && defined(HAVE_TAVO_AUTH)
namespace {

// The assistant host's view of the signed-in account.
class AccountAuth final : public ai_host::desktop_host::AuthBindings {
 public:
  // Keeps a reference only, so the App has to outlive this object and the host that shares it.
  explicit AccountAuth(platform::App& app) : app_(app) {}

  std::expected<std::optional<std::string>, std::string> authorization_header_for_plugin(
      std::string_view plugin_id) const override {
    return auth_commands::authorization_header_for_plugin(app_, plugin_id);
  }
  std::expected<bool, std::string> is_plugin_authorized(std::string_view plugin_id) const override {
    auto r = auth::is_plugin_authorized(plugin_id);
    if (!r) return std::unexpected(r.error().display());
    return *r;
  }
  std::expected<std::optional<ai_host::desktop_host::AuthTokens>, std::string> read_tokens() const override {
    auto r = auth::read_tokens(app_.state<platform::CredentialStore>());
    if (!r) {
      // Nothing stored means signed out, which is a valid answer and not an error: the caller gets
      // a success that holds no tokens.
      if (r.error().is_not_found()) return std::nullopt;
      return std::unexpected(r.error().display());
    }
    return wrap(std::move(*r));
  }
  std::expected<ai_host::desktop_host::AuthTokens, std::string> refresh_desktop_token(
      std::string_view refresh_token) const override {
    auto r = auth_commands::refresh_desktop_token(refresh_token);
    if (!r) return std::unexpected(std::move(r.error()));
    return wrap(std::move(*r));
  }
  std::expected<void, std::string> replace_tokens(const ai_host::desktop_host::AuthTokens& tokens) const override {
    auth::StoredTokens stored;
    // Starts from the full record that wrap attached, so that fields other than the two tokens
    // survive the round trip. The cast is not checked at run time: `stored` must point to a
    // StoredTokens. Without a record those fields keep their defaults.
    if (tokens.stored) stored = *static_cast<const auth::StoredTokens*>(tokens.stored.get());
    // The two visible tokens win over the copies in the record, which still holds the values from
    // before a refresh.
    stored.access_token = tokens.access_token;
    stored.refresh_token = tokens.refresh_token;
    auto r = auth::replace_tokens(app_.state<platform::CredentialStore>(), std::move(stored));
    if (!r) return std::unexpected(r.error().display());
    return {};
  }

 private:
  static ai_host::desktop_host::AuthTokens wrap(auth::StoredTokens t) {
    // Both tokens are copied out before `t` is moved into the shared record; the other order would
    // read emptied strings.
    ai_host::desktop_host::AuthTokens out{t.access_token, t.refresh_token, nullptr};
    out.stored = std::make_shared<const auth::StoredTokens>(std::move(t));
    return out;
  }
  platform::App& app_;
};

}  // namespace
#endif

void assemble(platform::App& app, std::shared_ptr<platform::Launcher> launcher) {
#ifdef HAVE_TAVO_AI
  // The AI plug-in comes first among the plug-ins; its set-up adds the AI state.
  tavo_ai::init(tavo_ai::state::build_backend).install(app);
#endif
  // Managed states, in registration order.
#ifdef HAVE_TAVO_VAULT
  app.manage(std::make_shared<vault::VaultState>());
#endif
#ifdef HAVE_TAVO_SEARCH
  // The path is worked out when the callback runs, not here, because setup_hook has yet to record
  // the identifier. Without a home directory there is no path.
  auto search = std::make_shared<search::SearchState>([]() -> std::optional<std::filesystem::path> {
    auto home = variant::home_dir();
    if (!home) return std::nullopt;
    return variant::data_root(*home);
  });
  app.manage(search);
  // Needs the vault state managed above. The App and the vault are given the same search object.
  app.state<vault::VaultState>().set_search(search);
#endif
#ifdef HAVE_TAVO_VAULT
  // Files of the open vault for the page (images in notes), read-only.
  app.manage(std::make_shared<platform::VaultFileSource>(platform::VaultFileSource{
      [&app]() -> std::optional<std::string> { return app.state<vault::VaultState>().root(); }}));
#endif
  // Managed in every build, because finish_before_exit looks it up without a macro around it.
  app.manage(std::make_shared<sync::SyncState>(now_unix_ms()));
  // The type is spelled out so that the store is filed under the interface, which is the type
  // AccountAuth asks for.
  app.manage<platform::CredentialStore>(platform::make_credential_store());
#ifdef HAVE_TAVO_SYNC
  // The window set-up in main.cpp looks this up to hand it the save dialog.
  app.manage(std::make_shared<sync::SyncPlatform>());
#endif

  // Commands, by subsystem.
  app_settings::register_commands(app);
  plugin_settings::register_commands(app);
  plugin_fs::register_commands(app);
#ifdef HAVE_TAVO_VAULT
  // App::add_command aborts on a name it already has, so no two subsystems may register the same
  // command.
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
#ifdef HAVE_TAVO_SYNC
  sync::register_commands(app);
#endif
#ifdef HAVE_TAVO_SYNC_COMMANDS
  sync::register_engine_commands(app);
  // Has to follow the manage calls above, since the vault state that receives the service is
  // looked up here.
  app.state<vault::VaultState>().set_sync(sync::make_sync_service(app));
#endif
#ifdef HAVE_TAVO_AUTH
  auth_commands::register_commands(app, std::move(launcher));
#else
  (void)launcher;
#endif
  platform::register_deep_link_plugin(app);
}

void setup_hook(platform::App& app, std::string_view identifier) {
  // Set before data_root is asked for below. When serving, main.cpp has already set the same
  // identifier to read its saved address.
  variant::set_identifier(identifier);
  // The account, the vault paths and the sync databases are the user's alone.
  if (auto home = variant::home_dir()) {
    // Without a home directory both steps are skipped and the set-up goes on.
    set_private_root(variant::data_root(*home));
    make_private_tree(variant::data_root(*home));
  }
#if defined(HAVE_TAVO_AI_HOST) && defined(HAVE_TAVO_AI_TOOLS)
  // The assistant's host, then its nine native tools, where the AI plug-in is installed.
  if (app.has_command(std::string("plugin:") + tavo_ai::kPluginName + "|ai_list_tools")) {
#ifdef HAVE_TAVO_AUTH
    auto account = std::make_shared<AccountAuth>(app);
#else
    auto account = ai_host::desktop_host::signed_out_auth();
#endif
    tavo_ai::register_host(app, std::make_shared<ai_host::desktop_host::DesktopAiHost>(app, std::move(account)));
    ai_tools::register_all(app);
  }
#endif
#ifdef HAVE_TAVO_AUTH
  // The bus keeps no past events, so a link emitted before this call does not reach the listener.
  // It captures the App by reference and runs on the thread that emits.
  app.events().listen(platform::kDeepLinkEvent,
                      [&app](const Json& payload) { auth_commands::deep_link_listener(app, payload); });
#else
  (void)app;
#endif
}

void finish_before_exit(platform::App& app, std::chrono::milliseconds sync_grace) {
#ifdef HAVE_TAVO_AI
  app.state<tavo_ai::commands::TurnThreads>().shutdown();
#endif
  // One deadline covers both waits below, and the time the AI shutdown took is not charged to it.
  // With 30 seconds of grace and a run that ends after 12, about 18 are left for joining the
  // threads.
  const auto deadline = std::chrono::steady_clock::now() + sync_grace;
  auto& sync = app.state<sync::SyncState>();
  // Looks every 50 ms, so the loop can end a little past the deadline.
  while (sync.is_sync_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The time left can be negative after that overshoot, so it is raised to zero.
  finish_sync_runs(app, std::max(left, std::chrono::milliseconds(0)));
}

void finish_sync_runs(platform::App& app, std::chrono::milliseconds bound) {
#ifdef HAVE_TAVO_SYNC_COMMANDS
  sync::join_run_threads(app, bound);
#else
  (void)app;
  (void)bound;
#endif
}

}  // namespace tavo::shell
