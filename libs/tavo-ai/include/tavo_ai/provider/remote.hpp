#pragma once
// The back end of the provider "remote": the service's AI over its Connect streaming method.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_ai/provider.hpp"
#include "tavo_contract/ai_v1.hpp"
#include "tavo_contract/connect.hpp"

namespace tavo_ai::provider::remote {

namespace ai_v1 = tavo_contract::ai_v1;

class RemoteBackend final : public CompletionBackend {
 public:
  // Builds the client for `base_url` (nothing is sent). The bearer token never travels in
  // clear text: a URL that is not https must name a loopback host. `timeout` is the call
  // deadline; only tests shorten it.
  static std::expected<std::shared_ptr<RemoteBackend>, AiError> create(
      std::string_view base_url, std::string model, std::chrono::milliseconds timeout = tavo_contract::kAiTimeout);

  std::expected<std::unique_ptr<CompletionStream>, AiError> stream_turn(CompletionTurnRequest request) const override;
  std::expected<std::vector<std::string>, AiError> list_models() const override;

  RemoteBackend(tavo_contract::ServiceClient client, std::string model)
      : client_(std::move(client)), model_(std::move(model)) {}

 private:
  tavo_contract::ServiceClient client_;
  std::string model_;
};

ai_v1::ConversationMode conversation_mode(const CompletionTurnRequest& request);
// The request of one round (conversions only; nothing is sent).
std::expected<ai_v1::CompleteRequest, AiError> complete_request(const CompletionTurnRequest& request,
                                                                const std::string& model);
std::expected<ai_v1::ChatMessage, AiError> proto_message_from(const types::ChatMessage& m);
std::expected<ai_v1::ToolDescriptor, AiError> proto_tool_from(const tools::descriptor::ToolDescriptor& d);
std::expected<ai_v1::ModelToolCall, AiError> proto_model_tool_call_from(const types::ModelToolCall& c);
types::ModelToolCall model_tool_call_from(const ai_v1::ModelToolCall& c);
AiError map_error(const tavo_contract::ConnectError& e);

}  // namespace tavo_ai::provider::remote
