#pragma once
// What the three process entries (window, loopback bridge, JSON-lines driver) share: assembly of
// the application in the start-up order, the framework plug-ins that are not transport-specific,
// and process restart.
#include <cstdint>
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
// Starts opening `dir` through vault_open while no vault is open, and returns once the open has
// recorded its root (so vault_get_current names it, and a page's own open of it waits for this
// one) or has answered; the rest of the open goes on in the background. A failure is one line on
// stderr, as for open_vault.
void start_opening_vault(platform::App& app, const std::string& dir);

// The address serve mode keeps across starts, so that an open page finds it again: port and
// bearer token in "serve.json" of the data root, readable by its owner only.
struct ServeAddress {
  uint16_t port = 0;
  std::string token;  // 64 lowercase hex digits, or empty
};
// The stored address; empty fields for what is missing, malformed, or readable by others.
ServeAddress read_serve_address();
// Stores `address`; a failure is one line on stderr (never with the token).
void write_serve_address(const ServeAddress& address);

// Remembers the command line for restart().
void remember_argv(int argc, char** argv);
// Replaces the process with a fresh start of the same executable and arguments.
[[noreturn]] void restart();

}  // namespace tavo::entry
