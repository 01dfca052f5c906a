/*
 * Registers the apply command with the platform app and turns each call into one apply run. The
 * request argument is parsed and checked, then handed to run_apply_command with the default
 * environment and a set of services. Those services are either given once at registration or built
 * from the app for each call.
 */
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "knowledge/apply/apply.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"
#ifdef TAVO_APPLY_WITH_VAULT
#include "vault/vault.hpp"
#endif

namespace tavo::knowledge::apply {
namespace {

platform::Reply handle(const platform::Call& call, const ApplyServices& services) {
  TAVO_TRY(auto value, platform::arg<Json>(call, "request"));
  auto request = read_apply_request(value);
  if (!request) return platform::fail(platform::invalid_args("request", call.name(), request.error()));
  // A std::string can hold a NUL, but a C call given c_str() would stop there and act on a shorter
  // path.
  if (has_nul(request->path)) return platform::fail(platform::invalid_args("request", call.name(), "contains a NUL byte"));
  return run_apply_command(default_env(), services, *request);
}

#ifdef TAVO_APPLY_WITH_VAULT
// The open root from the managed VaultState; search notices through the search service the
// shell installed in it, when there is one.
ApplyServices services_of(platform::App& app) {
  ApplyServices s;
  // The app is captured by reference and must outlive the services; the root is looked up at each
  // use.
  s.vault_root = [&app] { return vault::get_vault_root(app.state<vault::VaultState>()); };
  s.notify_written = [&app](const std::string& path, std::string_view source) -> std::expected<void, std::string> {
    auto search = app.state<vault::VaultState>().search();
    // Having no search service counts as success, not as a failed notice.
    if (!search) return {};
    return search->notify_written(path, source);
  };
  return s;
}
#else
ApplyServices services_of(platform::App&) { return {}; }
#endif

}  // namespace

void register_commands(platform::App& app, ApplyServices services) {
  app.add_command(std::string(kCommandName), platform::Exec::Async,
                  [services = std::move(services)](const platform::Call& call) { return handle(call, services); });
}

void register_commands(platform::App& app) {
  app.add_command(std::string(kCommandName), platform::Exec::Async,
                  [](const platform::Call& call) { return handle(call, services_of(call.app())); });
}

}  // namespace tavo::knowledge::apply
