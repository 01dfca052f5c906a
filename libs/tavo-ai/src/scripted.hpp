#pragma once
// Scripted implementations of the plug-in's interfaces for tests and benchmarks: a back end that
// plays rounds from a script (and can fail, stall or count), a host, a native tool, and an
// application with the plug-in installed whose events are recorded.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "tavo_ai/commands.hpp"
#include "tavo_ai/host.hpp"
#include "tavo_ai/provider.hpp"
#include "tavo_ai/tools/native.hpp"

namespace tavo_ai::testing {

using tavo::Json;

// One round as the back end plays it.
struct Round {
  std::optional<AiError> open_error;      // stream_turn fails with this
  std::vector<provider::StreamItem> items;  // then these items, in order
  bool stall = false;                     // then wait until the turn is cancelled
};

Round text_round(std::vector<std::string> deltas, std::optional<types::TokenUsage> usage = std::nullopt);
Round call_round(std::vector<types::ModelToolCall> calls, std::optional<types::TokenUsage> usage = std::nullopt);
types::ModelToolCall tool_call(std::string id, std::string name, Json args = Json::object());

class ScriptedBackend final : public provider::CompletionBackend {
 public:
  void push(Round r);
  // Played when the script is empty; without it an empty script ends the stream at once.
  void set_repeat(std::function<Round()> f);
  std::expected<std::unique_ptr<provider::CompletionStream>, AiError> stream_turn(
      provider::CompletionTurnRequest request) const override;
  std::expected<std::vector<std::string>, AiError> list_models() const override { return std::vector<std::string>{}; }
  std::vector<provider::CompletionTurnRequest> requests() const;
  size_t request_count() const;

 private:
  mutable std::mutex mu_;
  mutable std::deque<Round> script_;
  std::function<Round()> repeat_;
  mutable std::vector<provider::CompletionTurnRequest> requests_;
};

class ScriptedHost final : public host::AiHostBindings {
 public:
  std::function<std::expected<mutation::MutationApplyResult, AiError>(const mutation::MutationPlan&)> apply;
  std::function<std::expected<std::optional<std::string>, AiError>(bool refresh)> header;
  // When set, apply_mutation waits until open_gate() and signals entered_apply first.
  bool gated = false;
  void open_gate();
  void wait_entered() const;

  std::expected<mutation::MutationApplyResult, AiError> apply_mutation(mutation::MutationPlan plan) const override;
  std::expected<std::optional<std::string>, AiError> authorization_header(const std::string& plugin_id) const override;
  std::expected<std::optional<std::string>, AiError> refresh_authorization_header(
      const std::string& plugin_id) const override;
  int applies() const;
  int refreshes() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  bool open_ = false;
  mutable int applies_ = 0;
  mutable int refreshes_ = 0;
};

class ScriptedTool final : public tools::native::AiNativeTool {
 public:
  using Fn = std::function<std::expected<tools::native::NativeToolResult, tools::native::NativeToolError>(
      const tools::native::NativeToolContext&, const Json&)>;
  ScriptedTool(std::string name, tools::descriptor::ToolAccess access, Fn fn);
  tools::descriptor::ToolDescriptor descriptor() const override;
  std::expected<tools::native::NativeToolResult, tools::native::NativeToolError> call(
      const tools::native::NativeToolContext& ctx, Json arguments) const override;

 private:
  std::string name_;
  tools::descriptor::ToolAccess access_;
  Fn fn_;
};

struct Event {
  std::string name;
  Json payload;
};

// An application with the plug-in installed, the given back end, and every event recorded.
class Harness {
 public:
  explicit Harness(std::shared_ptr<provider::CompletionBackend> backend, bool gemini = true);
  ~Harness();
  tavo::platform::App& app() { return *app_; }
  state::AiState& state() { return app_->state<state::AiState>(); }

  // Calls "plugin:tavo-ai|NAME" and waits for its reply.
  tavo::platform::Reply call(const std::string& name, Json args = Json::object());
  std::string new_session(const std::string& mode = "agent");
  // Waits until an event satisfies the predicate (at most a generous safety limit); gives it.
  Event wait_for(const std::function<bool(const Event&)>& pred);
  Event wait_for(const std::string& name, const std::string& session_id);
  // Waits until the session has had n events of that name.
  void wait_count(const std::string& name, const std::string& session_id, size_t n);
  // Waits for the session's "ai:done".
  Event wait_done(const std::string& session_id);
  std::vector<Event> events(const std::string& session_id) const;
  std::vector<std::string> event_names(const std::string& session_id) const;

 private:
  std::unique_ptr<tavo::platform::App> app_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace tavo_ai::testing
