/*
 * Turns the apply command's JSON into a typed request and its result back into JSON. Reading stops
 * at the first fault and returns a one-line description, which the type helpers build from the
 * offending value. The request keys are matched by position in one table, and that position also
 * selects the field to fill and the type to demand. Writing keeps a fixed key order, because
 * ordered_json holds keys as inserted.
 */
#include "knowledge/apply/records.hpp"

#include <array>

#include <fmt/format.h>

namespace tavo::knowledge::apply {
namespace {

using Json = nlohmann::ordered_json;

// Order matters: read_apply_request treats indexes 0 to 2 as required strings and index 3 as the
// optional boolean.
constexpr std::array<std::string_view, 4> kRequestKeys{"path", "expected_checksum", "source", "recover"};

// Scalars are shown with their value, containers only by kind. Signed and unsigned numbers both
// read as "integer"; dump() keeps a string quoted and escaped.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace

std::string_view to_string(ApplyDecisionDocumentStatus status) {
  switch (status) {
    case ApplyDecisionDocumentStatus::Applied: return "applied";
    case ApplyDecisionDocumentStatus::PartiallyApplied: return "partially_applied";
    case ApplyDecisionDocumentStatus::NeedsRevision: return "needs_revision";
  }
  // Reached only by a value outside the enumerators; the switch covers the declared ones.
  return "applied";
}

void to_json(Json& j, const ApplyDecisionDocumentResult& r) {
  j = Json::object();
  j["doc_id"] = r.doc_id;
  j["path"] = r.path;
  j["status"] = to_string(r.status);
  j["committed_memory_paths"] = r.committed_memory_paths;
  j["committed_wiki_paths"] = r.committed_wiki_paths;
  j["rejected_decision_ids"] = r.rejected_decision_ids;
  j["needs_revision_decision_ids"] = r.needs_revision_decision_ids;
  j["recovered_from_journal"] = r.recovered_from_journal;
  j["warnings"] = r.warnings;
  // Tests presence, not truth: an optional holding false is still written as false.
  if (r.journal_cleanup_required) j["journal_cleanup_required"] = *r.journal_cleanup_required;
  if (r.journal_path) j["journal_path"] = *r.journal_path;
}

std::expected<ApplyDecisionDocumentRequest, std::string> read_apply_request(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ApplyDecisionDocumentRequest"));
  ApplyDecisionDocumentRequest request;
  std::array<bool, 4> seen{};
  for (const auto& [key, v] : value.items()) {
    std::size_t index = kRequestKeys.size();
    for (std::size_t i = 0; i < kRequestKeys.size(); ++i) {
      if (kRequestKeys[i] == key) index = i;
    }
    // An index still equal to the table size means no key matched.
    if (index == kRequestKeys.size()) {
      return std::unexpected(fmt::format("unknown field `{}`, expected one of `path`, `expected_checksum`, "
                                         "`source`, `recover`",
                                         key));
    }
    seen[index] = true;
    if (index == 3) {
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      request.recover = v.get<bool>();
      continue;
    }
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    std::string& field = index == 0 ? request.path : index == 1 ? request.expected_checksum : request.source;
    field = v.get<std::string>();
  }
  // Runs after the loop, so a bad value is reported before an absent key: {"path":1} yields
  // "invalid type", not "missing field `expected_checksum`".
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kRequestKeys[i]));
  }
  return request;
}

}  // namespace tavo::knowledge::apply
