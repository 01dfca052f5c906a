/*
 * Pins down the JSON side of the apply command with GoogleTest: which requests are accepted, how
 * refusals are worded, and the exact key order of a result. Both tests work purely on in-memory
 * JSON.
 */
#include <gtest/gtest.h>

#include "knowledge/apply/records.hpp"

namespace tavo::knowledge::apply {
namespace {

using Json = nlohmann::ordered_json;

TEST(ApplyRequest, RecoverDefaultsToTrueAndBadShapesAreRefused) {
  auto r = read_apply_request(Json::parse(R"({"path":"p","expected_checksum":"c","source":"s"})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->recover);
  r = read_apply_request(Json::parse(R"({"path":"p","expected_checksum":"c","source":"s","recover":false})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->recover);

  // Reasons are compared as prefixes, since the unknown-field message goes on to list the accepted
  // names.
  const struct {
    const char* json;
    const char* reason;
  } refused[] = {
      {R"({"path":"p","expected_checksum":"c","source":"s","recover":null})", "invalid type: null, expected a boolean"},
      {R"({"path":"p","expected_checksum":"c","source":"s","force":true})", "unknown field `force`"},
      {R"({"path":"p","source":"s"})", "missing field `expected_checksum`"},
      {R"({"path":1,"expected_checksum":"c","source":"s"})", "invalid type: integer `1`, expected a string"},
  };
  // Streaming the JSON or the full error identifies the failing case, as the whole table shares
  // one loop.
  for (const auto& c : refused) {
    auto e = read_apply_request(Json::parse(c.json));
    ASSERT_FALSE(e) << c.json;
    EXPECT_TRUE(e.error().starts_with(c.reason)) << e.error();
  }
}

TEST(ApplyResult, JournalKeysOnlyWhenPresent) {
  ApplyDecisionDocumentResult r;
  r.doc_id = "doc_a";
  r.path = "Knowledge/decisions/a.md";
  r.status = ApplyDecisionDocumentStatus::PartiallyApplied;
  // Comparing the whole dump fixes key order as well as values, and shows empty lists are written
  // as [] while the unset journal keys are absent.
  EXPECT_EQ(Json(r).dump(),
            R"({"doc_id":"doc_a","path":"Knowledge/decisions/a.md","status":"partially_applied",)"
            R"("committed_memory_paths":[],"committed_wiki_paths":[],"rejected_decision_ids":[],)"
            R"("needs_revision_decision_ids":[],"recovered_from_journal":false,"warnings":[]})");
  r.journal_cleanup_required = true;
  r.journal_path = ".tavo/knowledge/apply-journal/doc_a.json";
  const Json j = r;
  EXPECT_EQ(j.at("journal_cleanup_required"), true);
  // ordered_json iterates in insertion order, so the last element is the key written last.
  EXPECT_EQ(std::prev(j.end()).key(), "journal_path");
}

}  // namespace
}  // namespace tavo::knowledge::apply
