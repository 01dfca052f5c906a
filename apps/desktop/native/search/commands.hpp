#pragma once
// The nine search_* commands. SearchState must be managed.

namespace tavo::platform {
class App;
}

namespace tavo::search {

void register_commands(platform::App& app);

}  // namespace tavo::search
