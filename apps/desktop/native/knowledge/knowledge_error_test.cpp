/*
 * Pins the JSON and text forms of the knowledge errors, down to key order and letter case, by
 * comparing serialised strings and reading values back. It also covers the conversions from the
 * narrower error types and the JSON form of decision option ids.
 */
#include "knowledge/knowledge_error.hpp"

#include <gtest/gtest.h>

#include "knowledge/decision_document.hpp"

namespace tavo::knowledge {
namespace {

TEST(KnowledgeErrorJson, KeysInOrderAndDetailsOnlyWhenPresent) {
  const KnowledgeError plain{KnowledgeErrorCode::IoError, "No vault is currently open", std::nullopt};
  EXPECT_EQ(nlohmann::ordered_json(plain).dump(), R"({"code":"IO_ERROR","message":"No vault is currently open"})");

  // "path" is set before "journal_path", the reverse of alphabetical order, so the string
  // comparison fails if the keys are ever sorted.
  nlohmann::ordered_json details;
  details["path"] = "Knowledge/decisions/a.md";
  details["journal_path"] = ".tavo/knowledge/apply-journal/doc_a.json";
  const KnowledgeError with{KnowledgeErrorCode::ApplyRecoveryRequired, "m", details};
  const auto json = nlohmann::ordered_json(with);
  EXPECT_EQ(json.dump(),
            R"({"code":"APPLY_RECOVERY_REQUIRED","message":"m","details":{"path":"Knowledge/decisions/a.md","journal_path":".tavo/knowledge/apply-journal/doc_a.json"}})");
  EXPECT_EQ(json.get<KnowledgeError>(), with);
}

TEST(KnowledgeErrorJson, EveryCodeHasItsText) {
  // The texts are spelled out again rather than taken from the implementation, so a changed
  // spelling there is caught. A new code has to be added here by hand.
  const std::pair<KnowledgeErrorCode, const char*> codes[] = {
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
  };
  for (const auto& [code, text] : codes) {
    EXPECT_EQ(to_string(code), text);
    EXPECT_EQ(knowledge_error_code_from_string(text), code);
  }
  // Lookup is case-sensitive, and the two readers differ on unknown text: the plain function
  // returns nothing, the JSON one throws.
  EXPECT_FALSE(knowledge_error_code_from_string("io_error").has_value());
  EXPECT_THROW(nlohmann::ordered_json("NOPE").get<KnowledgeErrorCode>(), nlohmann::ordered_json::exception);
}

// A model error becomes InvalidArgument with its field put before the message; a document error
// keeps its own code and message unchanged.
TEST(KnowledgeErrorJson, ConversionsFromTheModelErrors) {
  EXPECT_EQ(to_knowledge_error(KnowledgeModelError::make("source_refs.path", "Path is empty")),
            (KnowledgeError{KnowledgeErrorCode::InvalidArgument, "source_refs.path: Path is empty", std::nullopt}));
  EXPECT_EQ(decision_document::to_knowledge_error(decision_document::validation_failed("Missing document frontmatter")),
            (KnowledgeError{KnowledgeErrorCode::ValidationFailed, "Missing document frontmatter", std::nullopt}));
}

TEST(KnowledgeErrorJson, DecisionOptionIds) {
  EXPECT_EQ(nlohmann::ordered_json(DecisionOptionId::Other).dump(), "\"other\"");
  EXPECT_EQ(nlohmann::json("no").get<DecisionOptionId>(), DecisionOptionId::No);
  // Option ids are lowercase only, and a value of the wrong JSON type throws just as an unknown
  // text does.
  EXPECT_THROW(nlohmann::json("Yes").get<DecisionOptionId>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json(1).get<DecisionOptionId>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace tavo::knowledge
