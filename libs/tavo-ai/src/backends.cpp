#include "tavo_ai/provider/gemini.hpp"
#include "tavo_ai/provider/remote.hpp"
#include "tavo_ai/state.hpp"
#include "tavo_contract/connect.hpp"

namespace tavo_ai::state {

std::expected<std::shared_ptr<provider::CompletionBackend>, AiError> build_backend(const types::AiConfig& c) {
  if (c.provider == types::ProviderKind::Remote) {
    // The page pushes the build's service address; the override that points sign-in and sync at
    // another origin points this client there too.
    const std::string base = tavo_contract::service_url_override().value_or(
        c.server_url.value_or(std::string(types::service_base_url())));
    auto r = provider::remote::RemoteBackend::create(base, c.model);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::shared_ptr<provider::CompletionBackend>(std::move(*r));
  }
  if (!c.api_key) return std::shared_ptr<provider::CompletionBackend>{};
  auto g = provider::gemini::GeminiBackend::create(*c.api_key, c.model);
  if (!g) return std::unexpected(std::move(g.error()));
  return std::shared_ptr<provider::CompletionBackend>(std::move(*g));
}

}  // namespace tavo_ai::state
