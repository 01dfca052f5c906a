#pragma once
// The back end of the provider "gemini": the Gemini API's streaming content generation with the
// user's API key, over libcurl.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tavo_ai/provider.hpp"

namespace tavo_ai::provider::gemini {

// The origin requests go to: the build setting TAVO_GEMINI_URL, or TAVO_GEMINI_URL_OVERRIDE
// when that is a loopback origin (http or https to 127.0.0.1, ::1 or localhost).
std::string base_url();

// Largest server-sent event accepted.
inline constexpr std::size_t kMaxEventBytes = 4 * 1024 * 1024;

class GeminiBackend final : public CompletionBackend {
 public:
  // Fails with ProviderInit when the key cannot travel in an HTTP header. Sends nothing.
  static std::expected<std::shared_ptr<GeminiBackend>, AiError> create(std::string api_key, std::string model);

  std::expected<std::unique_ptr<CompletionStream>, AiError> stream_turn(CompletionTurnRequest request) const override;
  std::expected<std::vector<std::string>, AiError> list_models() const override;

  // The JSON body of a request (conversions only; nothing is sent).
  static std::expected<tavo::Json, AiError> request_body(const CompletionTurnRequest& request);

  GeminiBackend(std::string api_key, std::string model, std::string base)
      : api_key_(std::move(api_key)), model_(std::move(model)), base_(std::move(base)) {}

 private:
  std::string api_key_;
  std::string model_;
  std::string base_;
};

}  // namespace tavo_ai::provider::gemini
