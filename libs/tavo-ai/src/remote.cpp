/*
 * Sends a chat turn to a remote AI service and turns its streamed replies back into the library's
 * own events. stream_turn requires an authorization value, builds the wire request from the
 * messages and tools, and opens a raw stream; RemoteStream then decodes payloads as the caller
 * asks for items. Tool arguments and schemas cross through a pair of JSON converters in which
 * numbers travel as doubles. Transport failures go through map_error, so a rejected login reaches
 * the caller as its own kind of error.
 */
#include "tavo_ai/provider/remote.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "http.hpp"
#include "tavo_ai/tools/descriptor.hpp"

namespace tavo_ai::provider::remote {

using tavo::Json;
using namespace types;
namespace tc = tavo_contract;

namespace {

constexpr std::string_view kService = "tavo.ai.v1.AIService";

std::string json_type(const Json& j) { return j.type_name(); }

// Declared ahead because objects and values convert each other recursively.
std::expected<tc::Value, std::string> value_from(const Json& j, int depth);

// Refuses anything but an object, since a Struct holds named fields, and gives up at the first
// member that fails. depth is this object's level: the outermost is 0, its members are 1, and an
// object at level 65 is refused.
std::expected<tc::Struct, std::string> struct_from(const Json& j, int depth = 0) {
  if (!j.is_object()) return std::unexpected(fmt::format("expected a JSON object, got {}", json_type(j)));
  // Bounds the recursion, so deeply nested input gives an error instead of using up the stack.
  if (depth > 64) return std::unexpected("nesting too deep");
  tc::Struct s;
  for (const auto& [k, v] : j.items()) {
    auto val = value_from(v, depth + 1);
    if (!val) return std::unexpected(std::move(val.error()));
    s.fields.emplace(k, std::move(*val));
  }
  return s;
}

std::expected<tc::Value, std::string> value_from(const Json& j, int depth) {
  tc::Value v;
  if (j.is_null()) {
    v.kind = tc::NullValue{};
  } else if (j.is_boolean()) {
    v.kind = j.get<bool>();
  } else if (j.is_number()) {
    // Numbers have only a double to travel in, so integers beyond 2^53 can be rounded:
    // 9007199254740993 becomes 9007199254740992.
    v.kind = j.get<double>();
  } else if (j.is_string()) {
    v.kind = j.get<std::string>();
  } else if (j.is_object()) {
    // The depth is passed on unchanged because struct_from adds one for the members; the array
    // branch below adds it itself.
    auto s = struct_from(j, depth);
    if (!s) return std::unexpected(std::move(s.error()));
    v.kind = tc::Box<tc::Struct>(std::move(*s));
  } else if (j.is_array()) {
    if (depth > 64) return std::unexpected("nesting too deep");
    tc::ListValue l;
    for (const auto& e : j) {
      auto val = value_from(e, depth + 1);
      if (!val) return std::unexpected(std::move(val.error()));
      l.values.push_back(std::move(*val));
    }
    v.kind = tc::Box<tc::ListValue>(std::move(l));
  } else {
    // Reached by kinds that JSON text cannot produce, such as binary values.
    return std::unexpected(fmt::format("unsupported JSON value {}", json_type(j)));
  }
  return v;
}

Json json_of(const tc::Struct& s);

// Reverse of value_from. Unset values and non-finite doubles both become null, as JSON has no form
// for NaN or infinity.
Json json_of(const tc::Value& v) {
  return std::visit(
      [](const auto& k) -> Json {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, std::monostate> || std::is_same_v<K, tc::NullValue>) {
          return nullptr;
        } else if constexpr (std::is_same_v<K, double>) {
          if (!std::isfinite(k)) return nullptr;
          // Whole numbers read back as integers, as they were written.
          if (std::trunc(k) == k && std::fabs(k) < 9007199254740992.0) return static_cast<int64_t>(k);
          // Fractions such as 2.5 and values of 2^53 or more in size stay doubles. The bound above
          // also keeps the cast to int64_t in range.
          return k;
        } else if constexpr (std::is_same_v<K, std::string> || std::is_same_v<K, bool>) {
          return k;
        } else if constexpr (std::is_same_v<K, tc::Box<tc::Struct>>) {
          return json_of(*k);
        } else {
          Json a = Json::array();
          for (const auto& e : k->values) a.push_back(json_of(e));
          return a;
        }
      },
      v.kind);
}

Json json_of(const tc::Struct& s) {
  Json o = Json::object();
  for (const auto& [k, v] : s.fields) o[k] = json_of(v);
  return o;
}

AiError struct_error(const std::string& why) {
  return AiError::invalid_arguments("tool parameters not encodable as proto Struct: " + why);
}

// Supplies the text in map_error when an error carries no message. Codes outside the list fall
// through to Unknown.
std::string_view code_label(tc::Code c) {
  switch (c) {
    case tc::Code::canceled: return "Canceled";
    case tc::Code::unknown: return "Unknown";
    case tc::Code::invalid_argument: return "InvalidArgument";
    case tc::Code::deadline_exceeded: return "DeadlineExceeded";
    case tc::Code::not_found: return "NotFound";
    case tc::Code::already_exists: return "AlreadyExists";
    case tc::Code::permission_denied: return "PermissionDenied";
    case tc::Code::resource_exhausted: return "ResourceExhausted";
    case tc::Code::failed_precondition: return "FailedPrecondition";
    case tc::Code::aborted: return "Aborted";
    case tc::Code::out_of_range: return "OutOfRange";
    case tc::Code::unimplemented: return "Unimplemented";
    case tc::Code::internal: return "Internal";
    case tc::Code::unavailable: return "Unavailable";
    case tc::Code::data_loss: return "DataLoss";
    case tc::Code::unauthenticated: return "Unauthenticated";
  }
  return "Unknown";
}

// Adapts raw payloads to stream items. done_ is set at the first error or at the end, and from
// then on next returns nullopt without touching raw_. finished_ remembers that a finished event
// came, which separates a complete reply from one cut short.
class RemoteStream final : public CompletionStream {
 public:
  explicit RemoteStream(tc::RawStream raw) : raw_(std::move(raw)) {}

  std::optional<StreamItem> next(std::stop_token st) override {
    // Loops because some messages yield no item: an empty text delta, a tool call list without
    // calls, or a message of none of the three kinds is skipped and the next payload read.
    while (!done_) {
      auto payload = raw_.next(st);
      if (!payload) {
        done_ = true;
        // After a stop request the failure is reported as a plain end, so cancelling does not look
        // like a failed request.
        if (st.stop_requested()) return std::nullopt;
        return StreamItem(std::unexpected(map_error(payload.error())));
      }
      if (!*payload) {
        done_ = true;
        // The end of the raw stream is normal only after a finished event. Otherwise the caller
        // gets an error and cannot take a cut reply for a whole one.
        if (finished_) return std::nullopt;
        return StreamItem(std::unexpected(AiError::provider_request("remote stream ended without finished event")));
      }
      auto msg = ai_v1::CompleteResponse::from_json(**payload);
      if (!msg) {
        done_ = true;
        return StreamItem(std::unexpected(
            map_error(tc::ConnectError::make(tc::Code::internal, "failed to decode JSON response: " + msg.error()))));
      }
      if (const auto* t = msg->text_delta()) {
        if (t->text && !t->text->empty()) return StreamItem(TextDelta{*t->text});
      } else if (const auto* c = msg->tool_calls()) {
        if (c->tool_calls.empty()) continue;
        ToolCalls out;
        for (const auto& call : c->tool_calls) out.calls.push_back(model_tool_call_from(call));
        return StreamItem(std::move(out));
      } else if (const auto* f = msg->finished()) {
        // done_ stays false, so the next call still reads the raw stream and can report an error
        // that follows this event.
        finished_ = true;
        Finished out;
        // Any reason other than tool calls, an unset one included, becomes Stop.
        out.reason = f->finish_reason == ai_v1::FinishReason::FINISH_REASON_TOOL_CALLS ? FinishReason::ToolCalls
                                                                                       : FinishReason::Stop;
        // Usage stays empty if the service sent none; if it sent some, each missing count reads as
        // 0.
        if (f->usage)
          out.usage = TokenUsage{f->usage->input_tokens.value_or(0), f->usage->output_tokens.value_or(0),
                                 f->usage->total_tokens.value_or(0), f->usage->cached_input_tokens.value_or(0)};
        return StreamItem(std::move(out));
      }
    }
    return std::nullopt;
  }

 private:
  tc::RawStream raw_;
  bool finished_ = false;
  bool done_ = false;
};

}  // namespace

// An unauthenticated code gets its own kind and drops the server's message. Other codes become
// request errors with that message or, without one, the code's label, as in "Remote AI request
// failed: Unavailable".
AiError map_error(const tc::ConnectError& e) {
  if (e.code == tc::Code::unauthenticated) return AiError::authorization_expired();
  return AiError::provider_request(
      fmt::format("Remote AI request failed: {}", e.message ? *e.message : std::string(code_label(e.code))));
}

// Reads the mode from the prompt's wording, so it depends on the texts in base_prompt. "Inline" is
// tested before "Ask mode". The Agent base text contains neither, so the tool count decides: with
// tools the turn goes out as Agent, without any as Ask.
ai_v1::ConversationMode conversation_mode(const CompletionTurnRequest& request) {
  if (request.system_prompt) {
    if (request.system_prompt->find("Inline") != std::string::npos) return ai_v1::ConversationMode::CONVERSATION_MODE_INLINE;
    if (request.system_prompt->find("Ask mode") != std::string::npos) return ai_v1::ConversationMode::CONVERSATION_MODE_ASK;
  }
  return request.tools.empty() ? ai_v1::ConversationMode::CONVERSATION_MODE_ASK
                               : ai_v1::ConversationMode::CONVERSATION_MODE_AGENT;
}

// Fails if the arguments are neither null nor an object, or nest too deeply.
std::expected<ai_v1::ModelToolCall, AiError> proto_model_tool_call_from(const ModelToolCall& c) {
  ai_v1::ModelToolCall out;
  out.call_id = c.call_id;
  out.tool_name = c.tool_name;
  // A call without arguments travels with an empty object.
  auto args = struct_from(c.arguments.is_null() ? Json::object() : c.arguments);
  if (!args) return std::unexpected(struct_error(args.error()));
  out.arguments = std::move(*args);
  if (c.signature) out.signature = tc::Bytes(c.signature->begin(), c.signature->end());
  out.tool_call_id = c.tool_call_id;
  out.provider_call_id = c.provider_call_id;
  return out;
}

// Refuses nothing: a missing id or name reads as empty text, and missing arguments as an empty
// object, so later code still finds an object there.
ModelToolCall model_tool_call_from(const ai_v1::ModelToolCall& c) {
  ModelToolCall out;
  out.call_id = c.call_id.value_or("");
  out.tool_name = c.tool_name.value_or("");
  out.arguments = c.arguments ? json_of(*c.arguments) : Json::object();
  if (c.signature) out.signature = std::vector<uint8_t>(c.signature->begin(), c.signature->end());
  out.tool_call_id = c.tool_call_id;
  out.provider_call_id = c.provider_call_id;
  return out;
}

std::expected<ai_v1::ChatMessage, AiError> proto_message_from(const ChatMessage& m) {
  ai_v1::ChatMessage out;
  if (const auto* s = std::get_if<SystemMessage>(&m)) {
    out.role = ai_v1::ChatMessageRole::CHAT_MESSAGE_ROLE_SYSTEM;
    out.content = s->content;
  } else if (const auto* u = std::get_if<UserMessage>(&m)) {
    out.role = ai_v1::ChatMessageRole::CHAT_MESSAGE_ROLE_USER;
    out.content = u->content;
  } else if (const auto* a = std::get_if<AssistantMessage>(&m)) {
    out.role = ai_v1::ChatMessageRole::CHAT_MESSAGE_ROLE_ASSISTANT;
    // A turn made only of tool calls leaves content unset instead of sending empty text.
    if (!a->content.empty()) out.content = a->content;
    for (const auto& c : a->tool_calls) {
      auto pc = proto_model_tool_call_from(c);
      if (!pc) return std::unexpected(std::move(pc.error()));
      out.tool_calls.push_back(std::move(*pc));
    }
  } else {
    // std::get throws on any other alternative, so a new message type needs its own branch above.
    const auto& r = std::get<ToolResultMessage>(m);
    out.role = ai_v1::ChatMessageRole::CHAT_MESSAGE_ROLE_TOOL_RESULT;
    out.content = r.output;
    out.call_id = r.call_id;
    out.tool_name = r.tool_name;
    out.is_error = r.is_error;
    out.tool_call_id = r.tool_call_id;
    out.provider_call_id = r.provider_call_id;
  }
  return out;
}

std::expected<ai_v1::ToolDescriptor, AiError> proto_tool_from(const tools::descriptor::ToolDescriptor& d) {
  ai_v1::ToolDescriptor out;
  out.name = d.name;
  out.description = d.description;
  // Unlike call arguments, null parameters are not replaced by an empty object here and are
  // refused.
  auto p = struct_from(d.parameters);
  if (!p) return std::unexpected(struct_error(p.error()));
  out.parameters = std::move(*p);
  return out;
}

std::expected<ai_v1::CompleteRequest, AiError> complete_request(const CompletionTurnRequest& request,
                                                                const std::string& model) {
  ai_v1::CompleteRequest out;
  out.mode = conversation_mode(request);
  out.message = std::string();
  // Walks backwards to find the newest user text. For user "a", assistant "b", user "c" the
  // message is "c", which also stays in the list below. Without a user message it remains an empty
  // string.
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    if (const auto* u = std::get_if<UserMessage>(&*it)) {
      out.message = u->content;
      break;
    }
  }
  out.model = model;
  for (const auto& m : request.messages) {
    auto pm = proto_message_from(m);
    if (!pm) return std::unexpected(std::move(pm.error()));
    out.messages.push_back(std::move(*pm));
  }
  for (const auto& t : request.tools) {
    auto pt = proto_tool_from(t);
    if (!pt) return std::unexpected(std::move(pt.error()));
    out.tools.push_back(std::move(*pt));
  }
  out.system_prompt = request.system_prompt;
  return out;
}

std::expected<std::shared_ptr<RemoteBackend>, AiError> RemoteBackend::create(std::string_view base_url,
                                                                             std::string model,
                                                                             std::chrono::milliseconds timeout) {
  auto client = tc::make_service_client(base_url, timeout, "invalid AI base URL");
  if (!client) return std::unexpected(AiError::provider_init(client.error()));
  // stream_turn sends the authorization header, which plain HTTP would expose on the network.
  // Without TLS only an http address with a loopback host is accepted, and one that does not parse
  // is refused.
  if (!client->uses_tls()) {
    auto parsed = http::parse_url(base_url);
    if (!parsed || !(parsed->scheme == "http" && http::is_loopback_host(parsed->host)))
      return std::unexpected(AiError::provider_init(
          fmt::format("AI base URL '{}' is not https; plain HTTP is allowed only to a loopback address", base_url)));
  }
  return std::make_shared<RemoteBackend>(std::move(*client), std::move(model));
}

// Makes no request; the configured model is the whole list.
std::expected<std::vector<std::string>, AiError> RemoteBackend::list_models() const {
  return std::vector<std::string>{model_};
}

std::expected<std::unique_ptr<CompletionStream>, AiError> RemoteBackend::stream_turn(CompletionTurnRequest request) const {
  // Checked first, so nothing is built or sent without an authorization value.
  if (!request.authorization) return std::unexpected(AiError::not_configured());
  auto req = complete_request(request, model_);
  if (!req) return std::unexpected(std::move(req.error()));
  tc::CallOptions options;
  options.insert_header("authorization", *request.authorization);
  options.stop = request.stop;
  // Captures the local req by reference, so the writer is valid only until this function returns.
  const tc::detail::BodyWriter writer = [&req](std::string& out) { return ai_v1::write_json(out, *req); };
  auto raw = tc::start_raw_stream(client_, kService, "Complete", writer, options);
  if (!raw) return std::unexpected(map_error(raw.error()));
  return std::make_unique<RemoteStream>(std::move(*raw));
}

}  // namespace tavo_ai::provider::remote
