// The apply engine's one error type; it crosses the command boundary as KnowledgeError.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "knowledge/knowledge_error.hpp"

namespace tavo::knowledge::apply {

// Filled by position in make(), so the order message, details, code must match there when a field
// is added or moved.
struct ApplyServiceError {
  std::string message;
  // Stays empty unless with_details is called.
  std::optional<nlohmann::ordered_json> details;
  KnowledgeErrorCode code = KnowledgeErrorCode::IoError;

  static ApplyServiceError make(KnowledgeErrorCode code, std::string message) {
    return {std::move(message), std::nullopt, code};
  }
  static ApplyServiceError validation(std::string m) { return make(KnowledgeErrorCode::ValidationFailed, std::move(m)); }
  static ApplyServiceError not_pending(std::string m) { return make(KnowledgeErrorCode::NotPending, std::move(m)); }
  static ApplyServiceError apply_in_progress(std::string m) {
    return make(KnowledgeErrorCode::ApplyInProgress, std::move(m));
  }
  static ApplyServiceError apply_recovery_required(std::string m) {
    return make(KnowledgeErrorCode::ApplyRecoveryRequired, std::move(m));
  }
  static ApplyServiceError apply_failed(std::string m) { return make(KnowledgeErrorCode::ApplyFailed, std::move(m)); }
  static ApplyServiceError io(std::string m) { return make(KnowledgeErrorCode::IoError, std::move(m)); }
  // "IO_ERROR" with the operating system's text, e.g. "No such file or directory (os error 2)".
  static ApplyServiceError io(const std::error_code& ec);

  // For an error just built: moves the text out instead of copying it, as in
  // `validation(...).with_details(...)`.
  ApplyServiceError with_details(nlohmann::ordered_json value) && {
    details = std::move(value);
    return std::move(*this);
  }
  // For a named or const error: the original keeps its own details and the copy gets the new ones,
  // which replace earlier details and are not merged with them.
  ApplyServiceError with_details(nlohmann::ordered_json value) const& {
    auto copy = *this;
    copy.details = std::move(value);
    return copy;
  }

  // Compares message, details and code; ordered_json keeps insertion order, so objects with the
  // same keys in another order are unequal.
  friend bool operator==(const ApplyServiceError&, const ApplyServiceError&) = default;
};

KnowledgeError to_knowledge_error(const ApplyServiceError& error);

}  // namespace tavo::knowledge::apply
