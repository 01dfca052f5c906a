#pragma once
// Shared records of the AI plug-in: chat mode, editor context, messages, tool calls, usage,
// finish reasons, the seven event payloads and the AI configuration.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "tavo_ai/mutation.hpp"

namespace tavo_ai::types {

using tavo::Json;

enum class ChatMode { Ask, Agent, Inline };
// "Ask", "Agent", "Inline"
std::string_view mode_label(ChatMode mode);
// Reads "ask", "agent" or "inline"; the error is the reason text of the argument error.
std::expected<ChatMode, std::string> read_chat_mode(const Json& v);

struct EmbeddedFileContext {
  std::string path;
  std::string content;
  std::string checksum;
  uint64_t size_bytes = 0;
};

struct EditorContext {
  std::optional<std::string> active_file;
  std::optional<std::string> selected_text;
  std::vector<EmbeddedFileContext> embedded_files;
  std::vector<std::string> open_tabs;
  std::optional<uint32_t> cursor_line;
};
std::expected<EditorContext, std::string> read_editor_context(const Json& v);

struct ModelToolCall {
  std::string call_id;
  std::string tool_name;
  Json arguments;
  std::optional<std::vector<uint8_t>> signature;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> provider_call_id;
};

struct SystemMessage {
  std::string content;
};
struct UserMessage {
  std::string content;
  std::optional<EditorContext> editor_context;
};
struct AssistantMessage {
  std::string content;
  std::vector<ModelToolCall> tool_calls;
};
struct ToolResultMessage {
  std::string call_id;
  std::string tool_name;
  std::string output;
  bool is_error = false;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> provider_call_id;
};
using ChatMessage = std::variant<SystemMessage, UserMessage, AssistantMessage, ToolResultMessage>;

struct TokenUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t total_tokens = 0;
  uint64_t cached_input_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};
Json to_json(const TokenUsage& u);

enum class FinishReason { Stop, ToolCalls, ToolRoundLimit, Cancelled, Error };
std::string_view finish_reason_text(FinishReason r);

// ---- Event payloads ----

struct StreamChunkPayload {
  std::string session_id, delta;
};
struct ToolCallStartPayload {
  std::string session_id, call_id, tool_id, tool_name;
  Json arguments;
};
using ProxyToolCallPayload = ToolCallStartPayload;
struct ToolCallEndPayload {
  std::string session_id, call_id, tool_id, tool_name, output;
  bool is_error = false;
};
struct PendingApprovalPayload {
  std::string session_id, call_id, tool_id, tool_name;
  mutation::MutationPlan mutation;
  std::optional<std::string> preview_text;
};
struct ErrorPayload {
  std::string session_id, message;
};
struct DonePayload {
  std::string session_id;
  FinishReason finish_reason = FinishReason::Stop;
  std::optional<TokenUsage> usage;
};
Json to_json(const StreamChunkPayload& p);
Json to_json(const ToolCallStartPayload& p);
Json to_json(const ToolCallEndPayload& p);
Json to_json(const PendingApprovalPayload& p);
Json to_json(const ErrorPayload& p);
Json to_json(const DonePayload& p);

// ---- Configuration ----

enum class ProviderKind { Gemini, Remote };

// The service base URL the other service clients use (a build setting).
std::string_view service_base_url();

struct AiConfig {
  ProviderKind provider = ProviderKind::Remote;
  std::optional<std::string> api_key;
  std::string model = "gemini-3.1-flash-lite";
  std::optional<std::string> server_url = std::string(service_base_url());
  uint32_t round_limit = 12;
  uint64_t proxy_tool_timeout_ms = 15000;
};
std::expected<AiConfig, std::string> read_ai_config(const Json& v);
Json to_json(const AiConfig& c);

// A copy of a JSON value with every object's members in ascending byte order of their keys.
Json sorted_json(const Json& v);

}  // namespace tavo_ai::types
