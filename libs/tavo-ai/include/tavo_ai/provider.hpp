#pragma once
// The model back-end interface: one streamed completion per round.
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "tavo_ai/error.hpp"
#include "tavo_ai/tools/descriptor.hpp"
#include "tavo_ai/types.hpp"

namespace tavo_ai::provider {

struct CompletionTurnRequest {
  std::string model;
  std::optional<std::string> system_prompt;
  std::vector<types::ChatMessage> messages;
  std::vector<tools::descriptor::ToolDescriptor> tools;
  std::optional<std::string> authorization;
  // The turn's stop: opening the stream gives up with AiError::cancelled() once it is requested,
  // whether or not the server has answered.
  std::stop_token stop;
};

struct TextDelta {
  std::string text;
};
struct ToolCalls {
  std::vector<types::ModelToolCall> calls;
};
struct Finished {
  types::FinishReason reason = types::FinishReason::Stop;
  std::optional<types::TokenUsage> usage;
};
using CompletionEvent = std::variant<TextDelta, ToolCalls, Finished>;
using StreamItem = std::expected<CompletionEvent, AiError>;

// A streamed answer. `next` waits for the next item; none means the stream ended, or that stop
// was requested (the caller tells them apart by its token).
class CompletionStream {
 public:
  virtual ~CompletionStream() = default;
  virtual std::optional<StreamItem> next(std::stop_token st) = 0;
};

// A stream fed through a channel by whatever produces the answer; closing the channel ends it.
class ChannelStream final : public CompletionStream {
 public:
  explicit ChannelStream(std::shared_ptr<tavo::Channel<StreamItem>> ch) : ch_(std::move(ch)) {}
  ~ChannelStream() override { ch_->close(); }
  std::optional<StreamItem> next(std::stop_token st) override { return ch_->recv(st); }

 private:
  std::shared_ptr<tavo::Channel<StreamItem>> ch_;
};

class CompletionBackend {
 public:
  virtual ~CompletionBackend() = default;
  // Opens the stream of one round; an error means the request could not be started.
  virtual std::expected<std::unique_ptr<CompletionStream>, AiError> stream_turn(CompletionTurnRequest request) const = 0;
  virtual std::expected<std::vector<std::string>, AiError> list_models() const = 0;
};

}  // namespace tavo_ai::provider
