#pragma once
// The AI plug-in's one managed state: configuration, cached back end, sessions, host, tool
// registry and proxy broker. Each field has its own short-held lock.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tavo_ai/error.hpp"
#include "tavo_ai/host.hpp"
#include "tavo_ai/provider.hpp"
#include "tavo_ai/session.hpp"
#include "tavo_ai/tools/proxy.hpp"
#include "tavo_ai/tools/registry.hpp"
#include "tavo_ai/types.hpp"

namespace tavo_ai::state {

// Builds the back end of a configuration; a null pointer means none can be built (not an error).
using BackendBuilder =
    std::function<std::expected<std::shared_ptr<provider::CompletionBackend>, AiError>(const types::AiConfig&)>;

// The back end of a configuration (Gemini or remote); none for "gemini" without a key.
std::expected<std::shared_ptr<provider::CompletionBackend>, AiError> build_backend(const types::AiConfig& c);

struct AiStateInner {
  explicit AiStateInner(BackendBuilder b) : build(std::move(b)) {}
  BackendBuilder build;
  mutable std::shared_mutex config_mu;
  types::AiConfig config;
  mutable std::shared_mutex backend_mu;
  std::shared_ptr<provider::CompletionBackend> backend;
  mutable std::shared_mutex sessions_mu;
  std::map<std::string, std::shared_ptr<session::SessionRuntime>, std::less<>> sessions;
  mutable std::shared_mutex host_mu;
  std::shared_ptr<host::AiHostBindings> host;
  tools::ToolRegistry tools;
  tools::proxy::ProxyBroker proxy_broker;
};

class AiState {
 public:
  explicit AiState(BackendBuilder build);

  types::AiConfig config() const;
  std::expected<void, AiError> set_config(types::AiConfig config) const;
  std::expected<std::shared_ptr<provider::CompletionBackend>, AiError> backend() const;
  std::expected<std::shared_ptr<provider::CompletionBackend>, AiError> build_backend(const types::AiConfig& c) const;
  std::shared_ptr<session::SessionRuntime> create_session(types::ChatMode mode) const;
  std::expected<std::shared_ptr<session::SessionRuntime>, AiError> get_session(std::string_view id) const;
  void reset_state() const;
  void set_host(std::shared_ptr<host::AiHostBindings> host) const;
  std::shared_ptr<host::AiHostBindings> host() const;
  std::expected<std::optional<session::PathSnapshot>, AiError> path_snapshot(std::string_view session_id,
                                                                             const std::string& path) const;
  std::expected<void, AiError> remember_path_snapshot(std::string_view session_id, const std::string& path,
                                                      std::string checksum, session::PathSnapshotKind kind) const;

  tools::ToolRegistry& tools() const { return inner_->tools; }
  tools::proxy::ProxyBroker& proxy_broker() const { return inner_->proxy_broker; }

 private:
  std::shared_ptr<AiStateInner> inner_;
};

}  // namespace tavo_ai::state
