#pragma once
// Application assembly shared by every transport: managed states, command registration and the
// one-time set-up step.
#include <string_view>

namespace tavo::platform {
class App;
}

namespace tavo::shell {

inline constexpr std::string_view kProductName = "Tavo";
inline constexpr std::string_view kVersion = "0.5.2";
inline constexpr std::string_view kIdentifier = "zoh.tavo.app";

// Registers the managed states (vault, search, sync, in that order) and every command.
void assemble(platform::App& app);

// The set-up step, run once when the event loop is ready and before the page can call any
// command: records the identifier that selects the build variant.
void setup_hook(platform::App& app, std::string_view identifier = kIdentifier);

}  // namespace tavo::shell
