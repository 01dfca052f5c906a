/*
 * Converts knowledge errors to and from text and JSON, and wraps model errors as error records.
 * One table serves both directions of the code conversion, and the JSON functions go through it,
 * so the two forms cannot drift apart. The nlohmann library finds the to_json and from_json
 * overloads by argument type.
 */
#include "knowledge/knowledge_error.hpp"

#include <array>
#include <utility>

namespace tavo::knowledge {
namespace {

// A new code needs a row here and a larger array size. Without a row, to_string falls back to
// "IO_ERROR", and the code would read back as IoError.
constexpr std::array<std::pair<KnowledgeErrorCode, std::string_view>, 10> kCodeTexts{{
    {KnowledgeErrorCode::InvalidArgument, "INVALID_ARGUMENT"},
    {KnowledgeErrorCode::ValidationFailed, "VALIDATION_FAILED"},
    {KnowledgeErrorCode::UnsafePath, "UNSAFE_PATH"},
    {KnowledgeErrorCode::AlreadyExists, "ALREADY_EXISTS"},
    {KnowledgeErrorCode::NotPending, "NOT_PENDING"},
    {KnowledgeErrorCode::ApplyInProgress, "APPLY_IN_PROGRESS"},
    {KnowledgeErrorCode::ApplyRecoveryRequired, "APPLY_RECOVERY_REQUIRED"},
    {KnowledgeErrorCode::ApplyFailed, "APPLY_FAILED"},
    {KnowledgeErrorCode::DocumentChanged, "DOCUMENT_CHANGED"},
    {KnowledgeErrorCode::IoError, "IO_ERROR"},
}};

}  // namespace

std::string_view to_string(KnowledgeErrorCode code) {
  for (const auto& [c, text] : kCodeTexts) {
    if (c == code) return text;
  }
  return "IO_ERROR";
}

std::optional<KnowledgeErrorCode> knowledge_error_code_from_string(std::string_view text) {
  for (const auto& [c, t] : kCodeTexts) {
    if (t == text) return c;
  }
  return std::nullopt;
}

void to_json(nlohmann::ordered_json& j, KnowledgeErrorCode code) { j = std::string(to_string(code)); }

void from_json(const nlohmann::ordered_json& j, KnowledgeErrorCode& code) {
  // Throws a type error if the value is not a string, so a number never reaches the lookup.
  const auto& text = j.get_ref<const std::string&>();
  auto parsed = knowledge_error_code_from_string(text);
  if (!parsed) {
    throw nlohmann::ordered_json::other_error::create(
        501, "unknown knowledge error code: " + text, &j);
  }
  code = *parsed;
}

void to_json(nlohmann::ordered_json& j, const KnowledgeError& error) {
  j = nlohmann::ordered_json::object();
  j["code"] = error.code;
  j["message"] = error.message;
  if (error.details) j["details"] = *error.details;
}

void from_json(const nlohmann::ordered_json& j, KnowledgeError& error) {
  error.code = j.at("code").get<KnowledgeErrorCode>();
  error.message = j.at("message").get<std::string>();
  // Clears details left in a reused record; an absent or null "details" then reads as none. A
  // missing "code" or "message" throws instead.
  error.details.reset();
  if (auto it = j.find("details"); it != j.end() && !it->is_null()) error.details = *it;
}

KnowledgeError to_knowledge_error(const KnowledgeModelError& error) {
  return {KnowledgeErrorCode::InvalidArgument, error.field + ": " + error.message, std::nullopt};
}

}  // namespace tavo::knowledge
