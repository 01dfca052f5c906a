/*
 * Turns an AiError into the text shown for it: kinds whose wording says everything return a fixed
 * sentence, while the others put a prefix in front of the detail string.
 */
#include "tavo_ai/error.hpp"

namespace tavo_ai::error {

std::string AiError::display() const {
  switch (kind) {
    case Kind::NotConfigured:
      return "AI is not configured. Set a Gemini API key first.";
    case Kind::SessionNotFound:
      return "AI session not found.";
    case Kind::AlreadyRunning:
      return "AI session is already running.";
    case Kind::Cancelled:
      return "AI request was cancelled.";
    case Kind::HostNotRegistered:
      return "AI host is not registered.";
    case Kind::ApprovalNotFound:
      return "Approval request not found.";
    case Kind::AuthorizationExpired:
      return "Authorization expired or invalid.";
    case Kind::ProviderInit:
      return "Provider init failed: " + detail;
    case Kind::ProviderRequest:
      return "Provider request failed: " + detail;
    case Kind::InvalidArguments:
      return "Invalid arguments: " + detail;
    case Kind::ToolNotFound:
      return "Tool not found: " + detail;
    case Kind::ProxyTimeout:
      return "Proxy tool timeout: " + detail;
    case Kind::State:
      return "State error: " + detail;
    case Kind::Io:
      return "I/O error: " + detail;
  }
  // Reached only when kind holds a value outside the cases above. With no default label, a
  // compiler that checks switches can point out a newly added kind.
  return {};
}

}  // namespace tavo_ai::error
