/*
 * Turns an apply journal into JSON text and back, and compares what it records with the files in
 * the vault. A fresh journal starts from the planned destinations and decision outcomes, in the
 * staged state. Reading goes the other way: the text is parsed with duplicate keys refused, small
 * typed readers pull out one field at a time, and the first problem found becomes the error
 * message. Those messages stay plain strings until the file-level functions wrap them as service
 * errors. The writer and the reader must agree on key names, state words and which keys may be
 * absent, or a journal written by one run could not be read by the next.
 */
#include "knowledge/apply/journal.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "knowledge/checksums.hpp"
#include "knowledge/safe_paths.hpp"

namespace tavo::knowledge::apply {
namespace {

using Json = nlohmann::ordered_json;
// Result of one reading step. The error is a bare message, which read_journal later prefixes and
// turns into a validation error.
template <class T>
using Read = std::expected<T, std::string>;

// Drops the dashes and colons so the time can sit inside an id: "2026-03-14T09:15:02Z" becomes
// "20260314T091502Z".
std::string compact_time(std::string_view timestamp) {
  std::string out;
  for (char c : timestamp) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

// The words carry their article because they are placed straight into a sentence. Signed, unsigned
// and floating values have separate type tags in the JSON library and fall together into the
// default case.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a number";
  }
}

// For a numeric `state` this gives "invalid type for `state`: a number, expected a string".
std::string wrong_type(std::string_view key, const Json& v, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", key, type_name(v), expected);
}

// Returns a pointer into `obj`, so it is valid only while that object lives unchanged. nullptr
// means the key is absent; a key holding JSON null gives a non-null pointer, and the readers below
// rely on that difference.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A null value is reported as a wrong type, not as a missing field.
Read<std::string> text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return v->get<std::string>();
}

// Absent and null both read as empty, while any other non-string is still an error. The outer
// layer tells whether reading worked, the inner one whether there was a value.
Read<std::optional<std::string>> optional_text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// `required` decides only what an absent key means: an error, or an empty list. A key that is
// present must hold an array of strings either way, so null fails even for an optional list.
// Element order is kept.
Read<std::vector<std::string>> texts(const Json& obj, std::string_view key, bool required) {
  const Json* v = member(obj, key);
  if (!v) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return std::vector<std::string>{};
  }
  if (!v->is_array()) return std::unexpected(wrong_type(key, *v, "an array of strings"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(wrong_type(key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Follows the same rule for `required` as texts. A bad value is reported under its own inner key,
// here a path, rather than under the name of the map.
Read<std::map<std::string, std::string>> text_map(const Json& obj, std::string_view key, bool required) {
  const Json* v = member(obj, key);
  if (!v) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return std::map<std::string, std::string>{};
  }
  if (!v->is_object()) return std::unexpected(wrong_type(key, *v, "a map of strings"));
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v->items()) {
    if (!item.is_string()) return std::unexpected(wrong_type(k, item, "a string"));
    out.emplace(k, item.get<std::string>());
  }
  return out;
}

// Reads one entry of `decision_results` and stops at its first bad field. The option must be a
// word that the option parser knows, but the status is taken as free text and is not compared with
// the option.
Read<JournalDecisionResult> decision_result(const Json& v) {
  if (!v.is_object()) return std::unexpected(wrong_type("decision_results", v, "an object"));
  JournalDecisionResult r;
  auto id = text(v, "decision_id");
  if (!id) return std::unexpected(id.error());
  auto target = text(v, "target_change_id");
  if (!target) return std::unexpected(target.error());
  auto option = text(v, "selected_option_id");
  if (!option) return std::unexpected(option.error());
  auto parsed = decision_option_id_from_string(*option);
  if (!parsed) return std::unexpected(fmt::format("unknown selected_option_id `{}`", *option));
  auto status = text(v, "status");
  if (!status) return std::unexpected(status.error());
  auto memory_path = optional_text(v, "memory_path");
  if (!memory_path) return std::unexpected(memory_path.error());
  auto wiki_path = optional_text(v, "wiki_path");
  if (!wiki_path) return std::unexpected(wiki_path.error());
  // Positional initialisation: the values must follow the member order of JournalDecisionResult.
  // Several neighbours are strings, so swapping two of them would still compile.
  return JournalDecisionResult{std::move(*id),     std::move(*target),      *parsed,
                               std::move(*status), std::move(*memory_path), std::move(*wiki_path)};
}

// The exact inverse of to_string for the state, and case-sensitive: "Staged" is refused. A new
// state needs its word in both functions, or journals holding it will be written but not read
// back.
std::optional<ApplyJournalState> state_from_string(std::string_view s) {
  if (s == "staged") return ApplyJournalState::Staged;
  if (s == "finalized") return ApplyJournalState::Finalized;
  if (s == "document_saved") return ApplyJournalState::DocumentSaved;
  if (s == "cleanup_required") return ApplyJournalState::CleanupRequired;
  return std::nullopt;
}

// JSON parse that refuses a key given twice in one object.
Read<Json> parse_unique_keys(std::string_view text) {
  // One set of seen keys for each object that is still open, innermost last. A nested object may
  // therefore reuse a key of its parent: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end: open.pop_back(); break;
      case Json::parse_event_t::key:
        // insert reports false when the key is already in the set. Throwing is what ends the
        // parse; returning false from the callback would merely drop the value and carry on. The
        // name is saved first because the catch block needs it for the message.
        if (!open.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
          throw std::invalid_argument("duplicate");
        }
        break;
      default: break;
    }
    // Keeps every value. It also keeps the start and end events paired, which the push and pop
    // above depend on.
    return true;
  };
  // The two catches are independent, since the JSON library's exceptions do not derive from
  // std::invalid_argument. Ordinary syntax errors, including empty input and text after the
  // closing brace, arrive through the second one.
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const std::invalid_argument&) {
    return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Moves a reading into `out`, or its message into `error`. The bool lets calls be chained with &&,
// so the chain ends at the first failure and that message is not overwritten. On failure `out`
// keeps its old value.
template <class T>
bool take(Read<T>&& r, T& out, std::string& error) {
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  out = std::move(*r);
  return true;
}

// Fills what memory and wiki journals have in common. The state is left at its default, Staged,
// and both times start out equal.
ApplyJournal base_journal(std::string doc_id, std::string proposal_id, std::string path, std::string before,
                          const std::vector<ZeroWriteOutcome>& outcomes, const std::string& timestamp) {
  ApplyJournal j;
  // Must come before doc_id is moved from on the next line. The id depends only on the document
  // and the time, so the same pair gives the same id again.
  j.apply_id = fmt::format("apply_{}_{}", doc_id, compact_time(timestamp));
  j.doc_id = std::move(doc_id);
  j.proposal_id = std::move(proposal_id);
  j.decision_document_path = std::move(path);
  j.decision_document_checksum_before = std::move(before);
  for (const auto& o : outcomes) j.decision_results.push_back(JournalDecisionResult::from_outcome(o));
  j.created_at = timestamp;
  j.updated_at = timestamp;
  return j;
}

}  // namespace

std::string default_apply_target_kind() { return "memory"; }

// These words are the stored format that state_from_string reads. The return after the switch is
// reached only by a value outside the enumerators.
std::string_view to_string(ApplyJournalState state) {
  switch (state) {
    case ApplyJournalState::Staged: return "staged";
    case ApplyJournalState::Finalized: return "finalized";
    case ApplyJournalState::DocumentSaved: return "document_saved";
    case ApplyJournalState::CleanupRequired: return "cleanup_required";
  }
  return "staged";
}

// The status is derived from the selected option and not supplied by the outcome: yes gives
// "committed", other gives "needs_revision".
JournalDecisionResult JournalDecisionResult::from_outcome(const ZeroWriteOutcome& o) {
  return {o.decision_id, o.target_change_id, o.selected_option_id, std::string(decision_status_word(o.selected_option_id)),
          o.memory_path, o.wiki_path};
}

// The path list keeps the planning order, while the checksum map is sorted by path. If a path came
// twice, the list would hold both entries and the map the last checksum. Any expected_checksum is
// ignored here.
ApplyJournal ApplyJournal::make(std::string doc_id, std::string proposal_id, std::string path, std::string before,
                                const std::vector<PlannedDestination>& planned,
                                const std::vector<ZeroWriteOutcome>& outcomes, const std::string& timestamp) {
  auto j = base_journal(std::move(doc_id), std::move(proposal_id), std::move(path), std::move(before), outcomes,
                        timestamp);
  j.target_kind = "memory";
  for (const auto& p : planned) {
    j.planned_memory_paths.push_back(p.path);
    j.memory_checksums[p.path] = p.checksum;
  }
  return j;
}

// Same shape as make, with one addition: a plan that carries an expected checksum is recorded as
// an update of an existing page, a plan without one as a new page.
ApplyJournal ApplyJournal::make_wiki(std::string doc_id, std::string proposal_id, std::string path, std::string before,
                                     const std::vector<PlannedDestination>& planned,
                                     const std::vector<ZeroWriteOutcome>& outcomes, const std::string& timestamp) {
  auto j = base_journal(std::move(doc_id), std::move(proposal_id), std::move(path), std::move(before), outcomes,
                        timestamp);
  j.target_kind = "wiki";
  for (const auto& p : planned) {
    j.planned_wiki_paths.push_back(p.path);
    j.wiki_checksums[p.path] = p.checksum;
    // The presence of this entry is the only mark of an update in the journal, and
    // is_wiki_update_path tests exactly that.
    if (p.expected_checksum) j.wiki_update_expected_checksums[p.path] = *p.expected_checksum;
  }
  return j;
}

std::optional<std::string> ApplyJournal::checksum_for_path(std::string_view path) const {
  // The maps use the default comparator, which cannot look up a string_view, so the key is copied
  // once for both searches.
  const std::string key(path);
  if (auto it = memory_checksums.find(key); it != memory_checksums.end()) return it->second;
  if (auto it = wiki_checksums.find(key); it != wiki_checksums.end()) return it->second;
  return std::nullopt;
}

// False covers two cases: a page planned as new, and a path that was not planned at all.
// is_planned tells them apart.
bool ApplyJournal::is_wiki_update_path(std::string_view path) const {
  return wiki_update_expected_checksums.contains(std::string(path));
}

// Compares whole strings, so the caller must use the same spelling of the path as the plan did.
bool ApplyJournal::is_planned(std::string_view path) const {
  return std::ranges::find(planned_memory_paths, path) != planned_memory_paths.end() ||
         std::ranges::find(planned_wiki_paths, path) != planned_wiki_paths.end();
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the layout of
// the file. Moving one changes the text.
std::expected<std::string, std::string> journal_to_text(const ApplyJournal& j) {
  Json out = Json::object();
  out["apply_id"] = j.apply_id;
  out["doc_id"] = j.doc_id;
  out["proposal_id"] = j.proposal_id;
  out["decision_document_path"] = j.decision_document_path;
  out["decision_document_checksum_before"] = j.decision_document_checksum_before;
  out["target_kind"] = j.target_kind;
  out["state"] = to_string(j.state);
  out["planned_memory_paths"] = j.planned_memory_paths;
  out["planned_wiki_paths"] = j.planned_wiki_paths;
  out["created_paths"] = j.created_paths;
  out["updated_paths"] = j.updated_paths;
  // An empty optional is left out instead of being written as null. The reader accepts both forms.
  if (j.inflight_publish_path) out["inflight_publish_path"] = *j.inflight_publish_path;
  out["finalized_memory_paths"] = j.finalized_memory_paths;
  out["finalized_wiki_paths"] = j.finalized_wiki_paths;
  for (const auto* key : {"memory_checksums", "wiki_checksums", "wiki_update_expected_checksums"}) {
    const auto& map = std::string_view(key) == "memory_checksums" ? j.memory_checksums
                      : std::string_view(key) == "wiki_checksums" ? j.wiki_checksums
                                                                  : j.wiki_update_expected_checksums;
    // Starting from an explicit object makes an empty map come out as {}. A default JSON value
    // would be null, which text_map refuses.
    Json obj = Json::object();
    for (const auto& [k, v] : map) obj[k] = v;  // std::map: ascending byte order
    out[key] = std::move(obj);
  }
  // An explicit array for the same reason: no results must give [], because the reader rejects
  // null here.
  Json results = Json::array();
  for (const auto& r : j.decision_results) {
    Json e = Json::object();
    e["decision_id"] = r.decision_id;
    e["target_change_id"] = r.target_change_id;
    e["selected_option_id"] = to_string(r.selected_option_id);
    e["status"] = r.status;
    if (r.memory_path) e["memory_path"] = *r.memory_path;
    if (r.wiki_path) e["wiki_path"] = *r.wiki_path;
    results.push_back(std::move(e));
  }
  out["decision_results"] = std::move(results);
  out["created_at"] = j.created_at;
  out["updated_at"] = j.updated_at;
  if (j.error) out["error"] = *j.error;
  // Building the tree accepts any bytes, but dump throws on a string that is not valid UTF-8, such
  // as an oddly encoded path. That becomes an ordinary error for the caller.
  try {
    return out.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<ApplyJournal, std::string> journal_from_text(std::string_view text_in) {
  auto parsed = parse_unique_keys(text_in);
  if (!parsed) return std::unexpected(parsed.error());
  // Refers into `parsed`, which must stay alive until the last field is read.
  const Json& o = *parsed;
  if (!o.is_object()) return std::unexpected(wrong_type("journal", o, "an object"));
  ApplyJournal j;
  std::string err;
  std::string state;
  std::optional<std::string> target_kind;
  // Evaluation stops at the first false, so `err` names the first bad field in this order and
  // later fields stay unread. In the list and map calls, true marks a key that must exist. Unknown
  // keys are ignored because nothing looks them up.
  const bool ok =
      take(text(o, "apply_id"), j.apply_id, err) && take(text(o, "doc_id"), j.doc_id, err) &&
      take(text(o, "proposal_id"), j.proposal_id, err) &&
      take(text(o, "decision_document_path"), j.decision_document_path, err) &&
      take(text(o, "decision_document_checksum_before"), j.decision_document_checksum_before, err) &&
      take(optional_text(o, "target_kind"), target_kind, err) && take(text(o, "state"), state, err) &&
      take(texts(o, "planned_memory_paths", true), j.planned_memory_paths, err) &&
      take(texts(o, "planned_wiki_paths", false), j.planned_wiki_paths, err) &&
      take(texts(o, "created_paths", true), j.created_paths, err) &&
      take(texts(o, "updated_paths", false), j.updated_paths, err) &&
      take(optional_text(o, "inflight_publish_path"), j.inflight_publish_path, err) &&
      take(texts(o, "finalized_memory_paths", true), j.finalized_memory_paths, err) &&
      take(texts(o, "finalized_wiki_paths", false), j.finalized_wiki_paths, err) &&
      take(text_map(o, "memory_checksums", true), j.memory_checksums, err) &&
      take(text_map(o, "wiki_checksums", false), j.wiki_checksums, err) &&
      take(text_map(o, "wiki_update_expected_checksums", false), j.wiki_update_expected_checksums, err) &&
      take(text(o, "created_at"), j.created_at, err) && take(text(o, "updated_at"), j.updated_at, err) &&
      take(optional_text(o, "error"), j.error, err);
  if (!ok) return std::unexpected(err);
  // An absent or null kind counts as "memory". Any other text is kept unchecked.
  j.target_kind = target_kind.value_or(default_apply_target_kind());
  auto s = state_from_string(state);
  if (!s) return std::unexpected(fmt::format("unknown state `{}`", state));
  j.state = *s;
  // The key must exist, though its array may be empty. One bad entry fails the whole journal.
  const Json* results = member(o, "decision_results");
  if (!results) return std::unexpected(std::string("missing field `decision_results`"));
  if (!results->is_array()) return std::unexpected(wrong_type("decision_results", *results, "an array"));
  for (const auto& item : *results) {
    auto r = decision_result(item);
    if (!r) return std::unexpected(r.error());
    j.decision_results.push_back(std::move(*r));
  }
  return j;
}

// The file name depends on the document alone, so a document has one journal file, whatever the
// apply id inside it says.
fs::path journal_path(const fs::path& root, std::string_view doc_id) {
  return root / std::string(kJournalDir) / (std::string(doc_id) + ".json");
}

// Must name the same file as journal_path; both build on kJournalDir.
std::string journal_relative_path(std::string_view doc_id) {
  return fmt::format("{}/{}.json", kJournalDir, doc_id);
}

std::expected<std::optional<ApplyJournal>, ApplyServiceError> read_journal(const ApplyEnv& env, const fs::path& root,
                                                                          std::string_view doc_id) {
  auto bytes = env.fs.read(journal_path(root, doc_id));
  if (!bytes) {
    // Only a missing file means "no journal". Any other failure is returned as an error, so a
    // journal that exists but cannot be read is not taken for an apply that did not start.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<ApplyJournal>{};
    return std::unexpected(ApplyServiceError::io(bytes.error()));
  }
  // An empty file gets this far and is reported as malformed, not as absent.
  auto journal = journal_from_text(*bytes);
  if (!journal) return std::unexpected(ApplyServiceError::validation("Malformed apply journal: " + journal.error()));
  return std::optional<ApplyJournal>(std::move(*journal));
}

std::expected<JournalPathState, ApplyServiceError> journal_path_state(const ApplyEnv& env, const fs::path& root,
                                                                      std::string_view path,
                                                                      std::string_view expected_checksum) {
  // Runs before the path is joined to the root, so a path that leaves the vault is refused without
  // touching the disk.
  if (auto safe = markdown::validate_safe_vault_relative_path(path, "journal memory path"); !safe) {
    return std::unexpected(ApplyServiceError::validation(safe.error().message));
  }
  auto bytes = env.fs.read(root / std::string(path));
  if (!bytes) {
    // A missing file is an answer here, not a failure. Only other read errors make the call fail.
    if (bytes.error() == std::errc::no_such_file_or_directory) return JournalPathState::Missing;
    return std::unexpected(ApplyServiceError::io(bytes.error()));
  }
  // Hashes the whole file and compares text, so the expected value must be in the form
  // sha256_checksum_bytes returns.
  return markdown::sha256_checksum_bytes(*bytes) == expected_checksum ? JournalPathState::Matches
                                                                       : JournalPathState::Differs;
}

}  // namespace tavo::knowledge::apply
