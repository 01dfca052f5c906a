/*
 * Keeps the plug-in's shared state behind one pointer: configuration, back end, sessions and host,
 * each under its own shared mutex. set_config builds and stores a back end; backend() returns the
 * stored one or builds it from the current configuration. Replaced back ends, hosts and sessions
 * are moved out under the lock and released after it, so their destructors do not run while others
 * wait.
 */
#include "tavo_ai/state.hpp"

namespace tavo_ai::state {

AiState::AiState(BackendBuilder build) : inner_(std::make_shared<AiStateInner>(std::move(build))) {}

types::AiConfig AiState::config() const {
  std::shared_lock lk(inner_->config_mu);
  return inner_->config;
}

std::expected<std::shared_ptr<provider::CompletionBackend>, AiError> AiState::build_backend(
    const types::AiConfig& c) const {
  if (!inner_->build) return std::shared_ptr<provider::CompletionBackend>{};
  return inner_->build(c);
}

std::expected<void, AiError> AiState::set_config(types::AiConfig config) const {
  // Built before anything is stored, so a failed build leaves the old configuration and back end
  // in place.
  auto built = build_backend(config);
  if (!built) return std::unexpected(std::move(built.error()));
  {
    std::unique_lock lk(inner_->config_mu);
    inner_->config = std::move(config);
  }
  std::shared_ptr<provider::CompletionBackend> previous;
  {
    std::unique_lock lk(inner_->backend_mu);
    previous = std::exchange(inner_->backend, std::move(*built));
  }
  return {};
}

std::expected<std::shared_ptr<provider::CompletionBackend>, AiError> AiState::backend() const {
  {
    std::shared_lock lk(inner_->backend_mu);
    if (inner_->backend) return inner_->backend;
  }
  // Built with no lock held, so a slow build does not block other callers.
  auto built = build_backend(config());
  if (!built) return std::unexpected(std::move(built.error()));
  // Without a builder, build_backend succeeds with null, which becomes an error here.
  if (!*built) return std::unexpected(AiError::not_configured());
  std::shared_ptr<provider::CompletionBackend> previous;
  {
    std::unique_lock lk(inner_->backend_mu);
    previous = std::exchange(inner_->backend, *built);
  }
  return *built;
}

std::shared_ptr<session::SessionRuntime> AiState::create_session(types::ChatMode mode) const {
  auto s = std::make_shared<session::SessionRuntime>(mode);
  std::shared_ptr<session::SessionRuntime> replaced;
  {
    std::unique_lock lk(inner_->sessions_mu);
    auto& slot = inner_->sessions[s->id()];
    replaced = std::exchange(slot, s);
  }
  return s;
}

std::expected<std::shared_ptr<session::SessionRuntime>, AiError> AiState::get_session(std::string_view id) const {
  std::shared_lock lk(inner_->sessions_mu);
  auto it = inner_->sessions.find(id);
  if (it == inner_->sessions.end()) return std::unexpected(AiError::session_not_found());
  // The caller shares ownership, so a session in use outlives reset_state.
  return it->second;
}

// Leaves the host and the builder in place, so the next backend() builds from a default
// configuration.
void AiState::reset_state() const {
  std::map<std::string, std::shared_ptr<session::SessionRuntime>, std::less<>> old;
  {
    std::unique_lock lk(inner_->sessions_mu);
    old.swap(inner_->sessions);
    // A run that holds its session keeps the object alive, so dropping the map entry alone would
    // not stop it.
    for (auto& [_, s] : old) s->cancel();
  }
  old.clear();
  {
    std::unique_lock lk(inner_->config_mu);
    inner_->config = types::AiConfig{};
  }
  std::shared_ptr<provider::CompletionBackend> previous;
  {
    std::unique_lock lk(inner_->backend_mu);
    previous = std::move(inner_->backend);
    inner_->backend.reset();
  }
}

void AiState::set_host(std::shared_ptr<host::AiHostBindings> host) const {
  // Declared before the lock, so the old host is released after the unlock.
  std::shared_ptr<host::AiHostBindings> previous;
  std::unique_lock lk(inner_->host_mu);
  previous = std::exchange(inner_->host, std::move(host));
}

std::shared_ptr<host::AiHostBindings> AiState::host() const {
  std::shared_lock lk(inner_->host_mu);
  return inner_->host;
}

std::expected<std::optional<session::PathSnapshot>, AiError> AiState::path_snapshot(std::string_view session_id,
                                                                                    const std::string& path) const {
  // An error means an unknown session; an empty optional means a known one with no snapshot of the
  // path.
  auto s = get_session(session_id);
  if (!s) return std::unexpected(s.error());
  return (*s)->path_snapshot(path);
}

std::expected<void, AiError> AiState::remember_path_snapshot(std::string_view session_id, const std::string& path,
                                                             std::string checksum,
                                                             session::PathSnapshotKind kind) const {
  auto s = get_session(session_id);
  if (!s) return std::unexpected(s.error());
  (*s)->remember_path_snapshot(path, std::move(checksum), kind);
  return {};
}

}  // namespace tavo_ai::state
