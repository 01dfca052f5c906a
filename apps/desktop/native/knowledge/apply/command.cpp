#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "knowledge/apply/apply.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"

namespace tavo::knowledge::apply {

void register_commands(platform::App& app, ApplyServices services) {
  app.add_command(std::string(kCommandName), platform::Exec::Async,
                  [services = std::move(services)](const platform::Call& call) -> platform::Reply {
                    TAVO_TRY(auto value, platform::arg<Json>(call, "request"));
                    auto request = read_apply_request(value);
                    if (!request) return platform::fail(platform::invalid_args("request", call.name(), request.error()));
                    if (has_nul(request->path)) {
                      return platform::fail(platform::invalid_args("request", call.name(), "contains a NUL byte"));
                    }
                    return run_apply_command(default_env(), services, *request);
                  });
}

}  // namespace tavo::knowledge::apply
