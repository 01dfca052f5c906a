// The one error record of the knowledge layer, and the error of the model's checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavo::knowledge {

enum class KnowledgeErrorCode {
  InvalidArgument,
  ValidationFailed,
  UnsafePath,
  AlreadyExists,
  NotPending,
  ApplyInProgress,
  ApplyRecoveryRequired,
  ApplyFailed,
  DocumentChanged,
  IoError,
};

// "INVALID_ARGUMENT", "VALIDATION_FAILED", ...
std::string_view to_string(KnowledgeErrorCode code);
std::optional<KnowledgeErrorCode> knowledge_error_code_from_string(std::string_view text);

struct KnowledgeError {
  KnowledgeErrorCode code = KnowledgeErrorCode::IoError;
  std::string message;
  std::optional<nlohmann::ordered_json> details;

  friend bool operator==(const KnowledgeError&, const KnowledgeError&) = default;
};

// Keys "code", "message", then "details" only when present.
void to_json(nlohmann::ordered_json& j, const KnowledgeError& error);
void from_json(const nlohmann::ordered_json& j, KnowledgeError& error);
void to_json(nlohmann::ordered_json& j, KnowledgeErrorCode code);
void from_json(const nlohmann::ordered_json& j, KnowledgeErrorCode& code);

// Failure of a check of the knowledge model: the caller's field name and a fixed phrase.
struct KnowledgeModelError {
  std::string field;
  std::string message;

  static KnowledgeModelError make(std::string field, std::string message) {
    return {std::move(field), std::move(message)};
  }
  friend bool operator==(const KnowledgeModelError&, const KnowledgeModelError&) = default;
};

// A command reporting a model error: "INVALID_ARGUMENT" with "{field}: {message}".
KnowledgeError to_knowledge_error(const KnowledgeModelError& error);

}  // namespace tavo::knowledge
