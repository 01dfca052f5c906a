/*
 * Converts chat, editor and configuration values between JSON and C++ structs. Each reader checks
 * the JSON kind first, then pulls members through the file-local helpers; the first failure ends
 * the read and its text is returned as the error, so no half-filled struct gets out. The writers
 * build a new object with camelCase keys and call one another for nested values. No state is
 * shared between calls.
 */
#include "tavo_ai/types.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/args.hpp"

#ifndef TAVO_API_URL
#define TAVO_API_URL "https://api.tavo.invalid"
#endif

namespace tavo_ai::types {

namespace pf = tavo::platform;

std::string_view mode_label(ChatMode mode) {
  switch (mode) {
    case ChatMode::Ask:
      return "Ask";
    case ChatMode::Agent:
      return "Agent";
    case ChatMode::Inline:
      return "Inline";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Ask";
}

// Matching is exact and case-sensitive: "agent" reads as Agent, while the label "Agent" from
// mode_label is refused.
std::expected<ChatMode, std::string> read_chat_mode(const Json& v) {
  // This check must come first, because get_ref throws when the value is not a string.
  if (!v.is_string()) return std::unexpected(pf::invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "ask") return ChatMode::Ask;
  if (s == "agent") return ChatMode::Agent;
  if (s == "inline") return ChatMode::Inline;
  return std::unexpected(pf::unknown_variant(s, {"ask", "agent", "inline"}));
}

namespace {

// The pointer refers into obj, so it is good only while obj lives unchanged. A key that is present
// with null gives a pointer to that null, not nullptr; callers rely on the difference.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

template <class T>
std::expected<T, std::string> required(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  // Only an absent key counts as missing; a null goes on to the decoder of T.
  if (!m) return std::unexpected(pf::missing_field(key));
  return pf::Decode<T>::from(*m);
}

// Absent or null: none.
template <class T>
std::expected<std::optional<T>, std::string> optional_member(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return std::optional<T>{};
  return pf::Decode<std::optional<T>>::from(*m);
}

// Returns from the enclosing function on failure, so it fits only functions whose error type takes
// the string. The do/while makes it one statement, usable as the body of an unbraced if. A comma
// in a template argument list outside parentheses would split the macro argument.
#define TRY_SET(target, expr)                                   \
  do {                                                          \
    auto _r = (expr);                                           \
    if (!_r) return std::unexpected(std::move(_r.error()));     \
    target = std::move(*_r);                                    \
  } while (0)

std::expected<EmbeddedFileContext, std::string> read_embedded(const Json& v) {
  if (!v.is_object()) return std::unexpected(pf::invalid_type(v, "struct EmbeddedFileContext"));
  EmbeddedFileContext f;
  TRY_SET(f.path, required<std::string>(v, "path"));
  TRY_SET(f.content, required<std::string>(v, "content"));
  TRY_SET(f.checksum, required<std::string>(v, "checksum"));
  TRY_SET(f.size_bytes, required<uint64_t>(v, "sizeBytes"));
  return f;
}

}  // namespace

std::expected<EditorContext, std::string> read_editor_context(const Json& v) {
  if (!v.is_object()) return std::unexpected(pf::invalid_type(v, "struct EditorContext"));
  EditorContext c;
  TRY_SET(c.active_file, optional_member<std::string>(v, "activeFile"));
  TRY_SET(c.selected_text, optional_member<std::string>(v, "selectedText"));
  // An absent list leaves the vector empty, but an explicit null is present and fails the array
  // check, unlike activeFile, where null means none.
  if (const Json* files = member(v, "embeddedFiles")) {
    if (!files->is_array()) return std::unexpected(pf::invalid_type(*files, "a sequence"));
    c.embedded_files.reserve(files->size());
    for (const auto& f : *files) {
      auto r = read_embedded(f);
      // One bad element fails the whole context; earlier elements are discarded with it.
      if (!r) return std::unexpected(r.error());
      c.embedded_files.push_back(std::move(*r));
    }
  }
  if (const Json* tabs = member(v, "openTabs")) TRY_SET(c.open_tabs, pf::Decode<std::vector<std::string>>::from(*tabs));
  TRY_SET(c.cursor_line, optional_member<uint32_t>(v, "cursorLine"));
  return c;
}

Json to_json(const TokenUsage& u) {
  Json j = Json::object();
  j["inputTokens"] = u.input_tokens;
  j["outputTokens"] = u.output_tokens;
  j["totalTokens"] = u.total_tokens;
  j["cachedInputTokens"] = u.cached_input_tokens;
  return j;
}

std::string_view finish_reason_text(FinishReason r) {
  switch (r) {
    case FinishReason::Stop:
      return "stop";
    case FinishReason::ToolCalls:
      return "toolCalls";
    case FinishReason::ToolRoundLimit:
      return "toolRoundLimit";
    case FinishReason::Cancelled:
      return "cancelled";
    case FinishReason::Error:
      return "error";
  }
  return "error";
}

Json to_json(const StreamChunkPayload& p) {
  Json j = Json::object();
  j["sessionId"] = p.session_id;
  j["delta"] = p.delta;
  return j;
}

Json to_json(const ToolCallStartPayload& p) {
  Json j = Json::object();
  j["sessionId"] = p.session_id;
  j["callId"] = p.call_id;
  j["toolId"] = p.tool_id;
  j["toolName"] = p.tool_name;
  // Sorting the keys at every depth makes the text independent of the order in which the arguments
  // arrived.
  j["arguments"] = sorted_json(p.arguments);
  return j;
}

Json to_json(const ToolCallEndPayload& p) {
  Json j = Json::object();
  j["sessionId"] = p.session_id;
  j["callId"] = p.call_id;
  j["toolId"] = p.tool_id;
  j["toolName"] = p.tool_name;
  j["output"] = p.output;
  j["isError"] = p.is_error;
  return j;
}

Json to_json(const PendingApprovalPayload& p) {
  Json j = Json::object();
  j["sessionId"] = p.session_id;
  j["callId"] = p.call_id;
  j["toolId"] = p.tool_id;
  j["toolName"] = p.tool_name;
  j["mutation"] = mutation::to_json(p.mutation);
  // Without a preview the key is left out altogether, not written as null.
  if (p.preview_text) j["previewText"] = *p.preview_text;
  return j;
}

Json to_json(const ErrorPayload& p) {
  Json j = Json::object();
  j["sessionId"] = p.session_id;
  j["message"] = p.message;
  return j;
}

Json to_json(const DonePayload& p) {
  Json j = Json::object();
  j["sessionId"] = p.session_id;
  j["finishReason"] = finish_reason_text(p.finish_reason);
  if (p.usage) j["usage"] = to_json(*p.usage);
  return j;
}

// Fixed when this file is compiled; the fallback at the top applies only if the build does not
// define the macro.
std::string_view service_base_url() { return TAVO_API_URL; }

std::expected<AiConfig, std::string> read_ai_config(const Json& v) {
  if (!v.is_object()) return std::unexpected(pf::invalid_type(v, "struct AiConfig"));
  AiConfig c;
  {
    // Absent, not a string and unknown name each give their own error.
    const Json* p = member(v, "provider");
    if (!p) return std::unexpected(pf::missing_field("provider"));
    if (!p->is_string()) return std::unexpected(pf::invalid_type(*p, "variant identifier"));
    const auto& s = p->get_ref<const std::string&>();
    if (s == "gemini")
      c.provider = ProviderKind::Gemini;
    else if (s == "remote")
      c.provider = ProviderKind::Remote;
    else
      return std::unexpected(pf::unknown_variant(s, {"gemini", "remote"}));
  }
  // apiKey and serverUrl may be absent or null for either provider; the model and both limits must
  // be present.
  TRY_SET(c.api_key, optional_member<std::string>(v, "apiKey"));
  TRY_SET(c.model, required<std::string>(v, "model"));
  TRY_SET(c.server_url, optional_member<std::string>(v, "serverUrl"));
  TRY_SET(c.round_limit, required<uint32_t>(v, "roundLimit"));
  TRY_SET(c.proxy_tool_timeout_ms, required<uint64_t>(v, "proxyToolTimeoutMs"));
  return c;
}

// Absent optionals are written as null, so all six keys appear in the output, and read_ai_config
// turns those nulls back into none.
Json to_json(const AiConfig& c) {
  Json j = Json::object();
  j["provider"] = c.provider == ProviderKind::Gemini ? "gemini" : "remote";
  j["apiKey"] = c.api_key ? Json(*c.api_key) : Json(nullptr);
  j["model"] = c.model;
  j["serverUrl"] = c.server_url ? Json(*c.server_url) : Json(nullptr);
  j["roundLimit"] = c.round_limit;
  j["proxyToolTimeoutMs"] = c.proxy_tool_timeout_ms;
  return j;
}

// Recursive copy with object keys in byte order and array elements left in place:
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
Json sorted_json(const Json& v) {
  if (v.is_object()) {
    const auto& src = v.get_ref<const Json::object_t&>();
    // Pointers are sorted because the stored pairs have const keys and cannot be swapped; this
    // also avoids copying values before their final place is known.
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(src.size());
    for (const auto& m : src) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Json out = Json::object();
    // Appending to the underlying vector skips the linear key search the ordered map makes on each
    // insert. That is sound because the source keys are already unique.
    auto& dst = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    dst.reserve(members.size());
    for (auto* m : members) dst.emplace_back(m->first, sorted_json(m->second));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    auto& dst = out.get_ref<Json::array_t&>();
    dst.reserve(v.size());
    for (const auto& e : v) dst.push_back(sorted_json(e));
    return out;
  }
  return v;
}

}  // namespace tavo_ai::types
