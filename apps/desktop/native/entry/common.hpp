#pragma once
// What the three process entries (window, loopback bridge, JSON-lines driver) share: assembly of
// the application in the start-up order, the framework plug-ins that are not transport-specific,
// and process restart.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.hpp"

namespace tavo::platform {
class App;
class Launcher;
}  // namespace tavo::platform

namespace tavo::entry {

// Managed states and commands (shell::assemble), then the plug-ins "opener", "process" and
// "app", then the generated context built on its own thread.
platform::AppContext assemble(platform::App& app, std::shared_ptr<platform::Launcher> launcher);

// The "window" plug-in of the transports without a window (loopback bridge, JSON lines).
void register_headless_window(platform::App& app, const platform::AppContext& ctx);

// Roots under which the opener may reveal items: the data root and the open vault.
std::vector<std::filesystem::path> reveal_roots(platform::App& app);

// Opens `dir` through vault_open and waits for the answer; a failure is one line on stderr.
void open_vault(platform::App& app, const std::string& dir);

// Remembers the command line for restart().
void remember_argv(int argc, char** argv);
// Replaces the process with a fresh start of the same executable and arguments.
[[noreturn]] void restart();

}  // namespace tavo::entry
