#pragma once
// The AI plug-in "tavo-ai": its set-up, the eleven commands, the host and tool registration,
// and the turn threads.
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tavo_ai/host.hpp"
#include "tavo_ai/state.hpp"
#include "tavo_ai/tools/native.hpp"

namespace tavo::platform {
class App;
}

namespace tavo_ai {

inline constexpr const char* kPluginName = "tavo-ai";

// The plug-in: `install` runs its set-up (adds AiState with the defaults) and registers its
// commands as "plugin:tavo-ai|NAME".
struct Plugin {
  std::string name;
  state::BackendBuilder build_backend;
  void install(tavo::platform::App& app) const;
};

Plugin init(state::BackendBuilder build_backend);
// Both stop the process when the plug-in is not installed.
void register_host(tavo::platform::App& app, std::shared_ptr<host::AiHostBindings> host);
void register_tool(tavo::platform::App& app, std::shared_ptr<tools::native::AiNativeTool> tool);

}  // namespace tavo_ai

namespace tavo_ai::commands {

// Turn threads of one application: each turn on its own thread; at shutdown every running turn
// is cancelled and joined.
class TurnThreads {
 public:
  TurnThreads() = default;
  ~TurnThreads();
  TurnThreads(const TurnThreads&) = delete;
  TurnThreads& operator=(const TurnThreads&) = delete;
  // Starts the turn; false after shutdown.
  bool spawn(std::function<void(std::stop_token)> turn);
  void shutdown();

 private:
  struct Entry;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The turn task of "ai_send_message".
void ai_send_message(tavo::platform::App& app, state::AiState state, std::shared_ptr<session::SessionRuntime> session,
                     types::ChatMode mode, std::string content, types::EditorContext ctx, std::stop_token shutdown);

}  // namespace tavo_ai::commands
