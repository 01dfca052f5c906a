#include "lib.hpp"

#include "common/time.hpp"
#include "platform/app.hpp"
#include "sync/state.hpp"
#include "variant.hpp"

namespace tavo::shell {

void assemble(platform::App& app) {
  // Managed states, in registration order.
  app.manage(std::make_shared<sync::SyncState>(now_unix_ms()));

  // Commands, by subsystem.
}

void setup_hook(platform::App&, std::string_view identifier) { variant::set_identifier(identifier); }

}  // namespace tavo::shell
