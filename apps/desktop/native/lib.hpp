#pragma once
// Application assembly shared by every transport: managed states, command registration and the
// one-time set-up step.
#include <chrono>
#include <memory>
#include <string_view>

namespace tavo::platform {
class App;
class Launcher;
}  // namespace tavo::platform

namespace tavo::shell {

inline constexpr std::string_view kProductName = "Tavo";
inline constexpr std::string_view kVersion = "0.5.2";
inline constexpr std::string_view kIdentifier = "zoh.tavo.app";

// Registers the managed states (vault, search, sync, in that order), every command and the
// deep-link plug-in. `launcher` opens the sign-in page in the system browser.
void assemble(platform::App& app, std::shared_ptr<platform::Launcher> launcher = nullptr);

// The set-up step, run once when the event loop is ready and before the page can call any
// command: records the identifier that selects the build variant and listens for sign-in
// callbacks among the deep links.
void setup_hook(platform::App& app, std::string_view identifier = kIdentifier);

// Before the process ends on a quit: running AI turns are stopped, and a running sync run is
// given up to `sync_grace` to finish (its writes are safe to cut short after that).
void finish_before_exit(platform::App& app, std::chrono::milliseconds sync_grace = std::chrono::seconds(30));
// The sync runs that have answered are given up to `bound` to end, and joined (finish_before_exit
// does this last).
void finish_sync_runs(platform::App& app, std::chrono::milliseconds bound);

}  // namespace tavo::shell
