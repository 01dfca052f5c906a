#pragma once
// The AI plug-in's one error type. Its display text is the only form in which it leaves the
// plug-in: command error, "ai:error" message, or the output of a failed tool call.
#include <string>

namespace tavo_ai::error {

struct AiError {
  enum class Kind {
    NotConfigured,
    SessionNotFound,
    AlreadyRunning,
    Cancelled,
    HostNotRegistered,
    ApprovalNotFound,
    AuthorizationExpired,
    ProviderInit,
    ProviderRequest,
    InvalidArguments,
    ToolNotFound,
    ProxyTimeout,
    State,
    Io,
  };
  Kind kind;
  std::string detail;  // the text inserted into the display text, for the kinds that carry one

  std::string display() const;
  bool is(Kind k) const { return kind == k; }

  static AiError not_configured() { return {Kind::NotConfigured, {}}; }
  static AiError session_not_found() { return {Kind::SessionNotFound, {}}; }
  static AiError already_running() { return {Kind::AlreadyRunning, {}}; }
  static AiError cancelled() { return {Kind::Cancelled, {}}; }
  static AiError host_not_registered() { return {Kind::HostNotRegistered, {}}; }
  static AiError approval_not_found() { return {Kind::ApprovalNotFound, {}}; }
  static AiError authorization_expired() { return {Kind::AuthorizationExpired, {}}; }
  static AiError provider_init(std::string t) { return {Kind::ProviderInit, std::move(t)}; }
  static AiError provider_request(std::string t) { return {Kind::ProviderRequest, std::move(t)}; }
  static AiError invalid_arguments(std::string t) { return {Kind::InvalidArguments, std::move(t)}; }
  static AiError tool_not_found(std::string t) { return {Kind::ToolNotFound, std::move(t)}; }
  static AiError proxy_timeout(std::string t) { return {Kind::ProxyTimeout, std::move(t)}; }
  static AiError state(std::string t) { return {Kind::State, std::move(t)}; }
  static AiError io(std::string t) { return {Kind::Io, std::move(t)}; }
};

}  // namespace tavo_ai::error

namespace tavo_ai {
using error::AiError;
}
