#pragma once
// One chat session (history, run control, approvals, read-time snapshots), the texts the model
// reads (turn context, compacted history, apply results) and the agent loop of one user turn.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "tavo_ai/error.hpp"
#include "tavo_ai/mutation.hpp"
#include "tavo_ai/types.hpp"

namespace tavo::platform {
class App;
}

namespace tavo_ai::state {
class AiState;
}

namespace tavo_ai::session {

using types::ChatMessage;
using types::ChatMode;
using types::EditorContext;

enum class SessionRunState : uint8_t { Idle, Running, AwaitingApproval, ApplyingMutation };
enum class PathSnapshotKind { File, Directory };
enum class ApprovalDecision { Approved, Rejected };

struct PathSnapshot {
  std::string checksum;
  PathSnapshotKind kind = PathSnapshotKind::File;
  bool operator==(const PathSnapshot&) const = default;
};

class SessionRuntime {
 public:
  explicit SessionRuntime(ChatMode mode);
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;

  const std::string& id() const { return id_; }

  // The turn's cancellation source; the session keeps a handle to the same one.
  std::expected<std::stop_source, AiError> start_run();
  // Whether a cancel was requested while a mutation was being applied.
  bool complete_run();
  void cancel();
  SessionRunState run_state() const;
  void set_run_state(SessionRunState s);

  tavo::OneShotReceiver<ApprovalDecision> begin_awaiting_approval(const std::string& call_id);
  std::expected<void, AiError> resolve_approval(const std::string& call_id, bool approved);
  void clear_approval(const std::string& call_id);

  void remember_path_snapshot(const std::string& path, std::string checksum, PathSnapshotKind kind);
  std::optional<PathSnapshot> path_snapshot(const std::string& path) const;
  void apply_successful_mutation(const std::vector<mutation::MutationOp>& ops);
  void clear_mutation_snapshots(const std::vector<mutation::MutationOp>& ops);

  // Mode, editor context and history, read and replaced under their own locks.
  ChatMode mode() const;
  ChatMode replace_mode(ChatMode mode);  // gives the previous mode
  EditorContext editor_context() const;
  void set_editor_context(EditorContext ctx);
  std::vector<ChatMessage> history() const;
  size_t history_size() const;
  void append(ChatMessage m);
  // Runs f on the history under the shared lock.
  template <class F>
  auto with_history(F&& f) const {
    std::shared_lock lk(history_mu_);
    return f(static_cast<const std::vector<ChatMessage>&>(history_));
  }

 private:
  const std::string id_;
  mutable std::shared_mutex mode_mu_;
  ChatMode mode_;
  mutable std::shared_mutex history_mu_;
  std::vector<ChatMessage> history_;
  mutable std::shared_mutex editor_mu_;
  EditorContext editor_;
  std::mutex approvals_mu_;
  std::map<std::string, tavo::OneShotSender<ApprovalDecision>, std::less<>> approvals_;
  mutable std::mutex snapshots_mu_;
  std::map<std::string, PathSnapshot, std::less<>> snapshots_;
  mutable std::mutex control_mu_;
  SessionRunState run_state_ = SessionRunState::Idle;
  std::optional<std::stop_source> token_;
  bool cancel_requested_ = false;
};

// A random UUID v4 in canonical lowercase form.
std::string new_uuid_v4();
// Lowercase hexadecimal BLAKE3 of the bytes.
std::string blake3_hex(std::string_view bytes);

// ---- Texts the model reads ----

std::string content_with_turn_context(ChatMode previous, ChatMode current, std::string_view text,
                                      const EditorContext& ctx);
std::vector<ChatMessage> compact_history_for_model(const std::vector<ChatMessage>& history);
uint64_t model_input_size(const ChatMessage& m);
std::string truncate_text_bytes(std::string_view text, size_t limit);
std::string normalize_summary_text(std::string_view text);
void push_summary_section(std::vector<std::string>& sections, std::string_view title,
                          const std::vector<std::string>& items_newest_first);
std::string describe_apply_result(const mutation::MutationApplyResult& r);

// ---- Agent loop ----

struct TurnOutcome {
  types::FinishReason finish_reason = types::FinishReason::Stop;
  std::optional<types::TokenUsage> usage;
};

struct TurnInputs {
  tavo::platform::App& app;
  const state::AiState& state;
  std::shared_ptr<SessionRuntime> session;
  ChatMode mode;
  std::string content;
  EditorContext editor_context;
  // Stop requested when the application shuts down; forwarded to the turn's own token.
  std::stop_token shutdown;
};

void run_turn(const TurnInputs& in);
std::expected<TurnOutcome, AiError> run_turn_inner(const TurnInputs& in);
std::string fallback_tool_id(std::string_view tool_name);
// First 600 characters and "..." for a longer output.
std::string cut_tool_output(std::string_view output);

void emit_stream_chunk(tavo::platform::App& app, const std::string& session_id, const std::string& delta);
void emit_tool_start(tavo::platform::App& app, const types::ToolCallStartPayload& p);
void emit_proxy_call(tavo::platform::App& app, const types::ProxyToolCallPayload& p);
void emit_pending_approval(tavo::platform::App& app, const types::PendingApprovalPayload& p);
void emit_tool_end(tavo::platform::App& app, types::ToolCallEndPayload p);
void emit_error(tavo::platform::App& app, const std::string& session_id, const AiError& e);

}  // namespace tavo_ai::session
