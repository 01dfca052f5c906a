/*
 * Decides whether a parsed decision document is consistent as a whole and lists the files its
 * accepted changes would write. The frontmatter is checked first, then the proposals of the one
 * kind the document targets, then the decisions. The two are joined by a map keyed by change id,
 * which must be complete before the decisions are read, because each decision looks up its target
 * there and adds to its count. The first failure ends the run with its message, and the disk is
 * only queried.
 */
#include "knowledge/integrity.hpp"

#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "knowledge/checksums.hpp"
#include "knowledge/memory.hpp"
#include "knowledge/safe_paths.hpp"
#include "knowledge/source_refs.hpp"
#include "knowledge/text.hpp"
#include "knowledge/timestamps.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::decision_document {
namespace {

using Check = std::expected<void, DecisionDocumentError>;

// The bare unexpected converts to any expected with this error type, so the same helper serves
// functions that return nothing and the one that returns a result.
std::unexpected<DecisionDocumentError> fail(std::string message) {
  return std::unexpected(validation_failed(std::move(message)));
}

Check non_empty(std::string_view value, std::string_view label) {
  // Trimming comes first, so text made only of white space counts as empty.
  if (text::trim(value).empty()) return fail(fmt::format("{} is empty", label));
  return {};
}

Check non_empty_limited(std::string_view value, std::string_view label, std::size_t limit) {
  if (auto r = non_empty(value, label); !r) return r;
  // The limit is inclusive and is compared with a character count, not the byte size. The
  // untrimmed value is counted, so spaces around the text use up room.
  if (text::char_count(value) > limit) return fail(fmt::format("{} is too long", label));
  return {};
}

bool exists(const std::filesystem::path& root, std::string_view relative) {
  // The error_code overload keeps this from throwing; a missing file and a failed query both come
  // out as false.
  std::error_code ec;
  const auto status = std::filesystem::status(root / std::filesystem::path(std::string(relative)), ec);
  return !ec && std::filesystem::exists(status);
}

// What the decision pass needs to know about a proposal: where it would write, whether that file
// should already be there, and how many decisions point at it.
struct Proposal {
  bool wiki = false;
  bool update = false;
  std::string output_path;  // memory file or normalised page path
  // Raised for each decision on the proposal, whichever option was selected, and must end at
  // exactly 1.
  std::size_t decisions = 0;
};

// Goes over the blocks three times: for the wrong kind, for missing kinds, then for details. A
// fault of the whole document is therefore reported ahead of a fault in a single block.
Check check_memory_proposals(const ParsedDecisionDocument& doc, std::map<std::string, Proposal>& proposals) {
  for (const auto& block : doc.blocks) {
    if (block.wiki_proposal()) return fail("Memory decision document cannot contain wiki proposal blocks");
  }
  bool any_proposal = false;
  bool any_decision = false;
  for (const auto& block : doc.blocks) {
    // The accessor gives a pointer that is null for other kinds of block, used here as a truth
    // value.
    any_proposal = any_proposal || block.memory_proposal();
    any_decision = any_decision || block.decision();
  }
  if (!any_proposal) return fail("Decision document has no memory proposal blocks");
  if (!any_decision) return fail("Decision document has no decision blocks");

  // Kept apart from the map of change ids, because two proposals with different change ids could
  // still name the same memory and so the same file.
  std::set<std::string> memory_ids;
  for (const auto& block : doc.blocks) {
    const auto* p = block.memory_proposal();
    if (!p) continue;
    if (!block.spans) return fail("Memory proposal block is missing byte span data");
    if (auto r = validate_prefixed_id(p->id, KnowledgeIdPrefix::Change, "memory proposal id"); !r) return r;
    if (p->operation != "create_memory") return fail("Unsupported memory proposal operation: " + p->operation);
    const auto& m = p->memory;
    if (auto r = validate_prefixed_id(m.id, KnowledgeIdPrefix::Memory, "proposed memory id"); !r) return r;
    if (auto r = non_empty_limited(m.title, "memory title", markdown::kMaxTitleChars); !r) return r;
    if (auto r = non_empty(m.body, "memory body"); !r) return r;
    // Leaving kind out is fine, but a kind that is present may not be blank.
    if (m.kind) {
      if (auto r = validate_non_empty_limited(*m.kind); !r) return r;
    }
    for (const auto& tag : m.tags) {
      if (auto r = non_empty_limited(tag, "memory tag", markdown::kMaxTagChars); !r) return r;
    }
    if (auto r = validate_source_refs(m.source_refs); !r) return r;
    Proposal entry;
    // Must follow the id check above, which limits m.id to lower-case letters, digits and
    // underscores, so no slash or dot can enter the path. For example, mem_goals gives
    // Knowledge/memory/mem_goals.md.
    entry.output_path = "Knowledge/memory/" + m.id + ".md";
    // emplace leaves an existing entry alone and reports the repeat through second.
    if (!proposals.emplace(p->id, std::move(entry)).second) return fail("Duplicate memory proposal id: " + p->id);
    if (!memory_ids.insert(m.id).second) return fail("Duplicate proposed memory id: " + m.id);
  }
  return {};
}

// Runs the same three passes as the memory version. It differs in tying the checksum to the
// operation and in taking the output path from the document instead of deriving it from an id.
Check check_wiki_proposals(const ParsedDecisionDocument& doc, std::map<std::string, Proposal>& proposals) {
  for (const auto& block : doc.blocks) {
    if (block.memory_proposal()) return fail("Wiki decision document cannot contain memory proposal blocks");
  }
  bool any_proposal = false;
  bool any_decision = false;
  for (const auto& block : doc.blocks) {
    any_proposal = any_proposal || block.wiki_proposal();
    any_decision = any_decision || block.decision();
  }
  if (!any_proposal) return fail("Decision document has no wiki proposal blocks");
  if (!any_decision) return fail("Decision document has no decision blocks");

  std::set<std::string> paths;
  for (const auto& block : doc.blocks) {
    const auto* p = block.wiki_proposal();
    if (!p) continue;
    if (!block.spans) return fail("Wiki proposal block is missing byte span data");
    if (auto r = validate_prefixed_id(p->id, KnowledgeIdPrefix::Change, "wiki proposal id"); !r) return r;
    const auto& page = p->page;
    bool update = false;
    if (p->operation == "create_wiki_page") {
      // The checksum follows the operation: a create has no earlier page to compare with, while an
      // update must say which content it expects.
      if (page.expected_checksum) return fail("Wiki create proposal must not include expected_checksum");
    } else if (p->operation == "update_wiki_page") {
      if (!page.expected_checksum) return fail("Wiki update proposal requires expected_checksum");
      if (auto r = markdown::validate_sha256_checksum(*page.expected_checksum, "wiki expected_checksum"); !r) {
        // The markdown helpers return another error type, so only the message is carried over.
        return fail(r.error().message);
      }
      update = true;
    } else {
      return fail("Unsupported wiki proposal operation: " + p->operation);
    }
    auto path = markdown::validate_wiki_page_path(page.path, "wiki page path");
    if (!path) return fail(path.error().message);
    if (page.page_type != "source" && page.page_type != "concept" && page.page_type != "entity" &&
        page.page_type != "synthesis") {
      return fail("Unsupported wiki page_type: " + page.page_type);
    }
    if (auto r = non_empty_limited(page.title, "wiki title", markdown::kMaxTitleChars); !r) return r;
    if (auto r = non_empty(page.body, "wiki body"); !r) return r;
    for (const auto& tag : page.tags) {
      if (auto r = non_empty_limited(tag, "wiki tag", markdown::kMaxTagChars); !r) return r;
    }
    if (auto r = validate_source_refs(page.source_refs); !r) return r;
    // Filled by position, so the order must match the fields of Proposal. The path is copied, not
    // moved, because the duplicate check below still reads it.
    Proposal entry{true, update, *path, 0};
    if (!proposals.emplace(p->id, std::move(entry)).second) return fail("Duplicate wiki proposal id: " + p->id);
    // Compares the path as returned by the validator, so two spellings that it maps to one path
    // are caught as duplicates.
    if (!paths.insert(*path).second) return fail("Duplicate proposed wiki path: " + *path);
  }
  return {};
}

}  // namespace

std::expected<void, DecisionDocumentError> validate_prefixed_id(std::string_view value, KnowledgeIdPrefix prefix,
                                                                std::string_view label) {
  // Drops the inner error and builds a message from the label, such as "Invalid document id".
  if (!markdown::validate_prefixed_id(value, prefix, label)) return fail(fmt::format("Invalid {}", label));
  return {};
}

std::expected<void, DecisionDocumentError> validate_timestamp(std::string_view value, std::string_view label) {
  auto r = markdown::validate_timestamp(value, label);
  if (r) return {};
  // The two kinds of failure can be told apart only by message text, so rewording "Invalid
  // timestamp" in the markdown helper would send that case to the UTC message below.
  if (r.error().message == "Invalid timestamp") return fail(fmt::format("{} must be a valid RFC 3339 timestamp", label));
  return fail(fmt::format("{} must be UTC seconds precision", label));
}

// The label and limit are fixed, so despite its general name this fits only a memory kind.
std::expected<void, DecisionDocumentError> validate_non_empty_limited(std::string_view value) {
  return non_empty_limited(value, "memory kind", markdown::kMaxKindChars);
}

// Used for the frontmatter and for both kinds of proposal. An empty list passes. Title, section
// path, range and checksum are checked only when present, while path and captured_at are checked
// for each reference.
std::expected<void, DecisionDocumentError> validate_source_refs(const std::vector<SourceRef>& refs) {
  for (const auto& ref : refs) {
    if (auto p = markdown::validate_safe_vault_relative_path(ref.path, "source_refs.path"); !p) {
      return fail(p.error().message);
    }
    if (ref.title) {
      if (auto r = non_empty_limited(*ref.title, "source_refs.title", markdown::kMaxTitleChars); !r) return r;
    }
    if (ref.section_path) {
      for (const auto& entry : *ref.section_path) {
        if (auto r = non_empty_limited(entry, "source_refs.section_path", 160); !r) return r;
      }
    }
    // Lines count from 1, and a range may cover a single line: 3 to 3 passes, 0 to 5 and 5 to 4 do
    // not.
    if (ref.range && (ref.range->start_line == 0 || ref.range->end_line < ref.range->start_line)) {
      return fail("Invalid source reference range");
    }
    if (ref.checksum) {
      if (auto c = markdown::validate_sha256_checksum(*ref.checksum, "source_refs.checksum"); !c) {
        return fail(c.error().message);
      }
    }
    if (auto t = validate_timestamp(ref.captured_at, "source_refs.captured_at"); !t) return t;
  }
  return {};
}

// Ids beyond the three required ones are accepted here, but validate_decision refuses them once
// one is selected.
std::expected<void, DecisionDocumentError> validate_decision_options(const std::vector<DecisionOptionBlock>& options) {
  std::set<std::string> ids;
  for (const auto& option : options) {
    if (auto r = non_empty_limited(option.id, "decision option id", 84); !r) return r;
    if (auto r = non_empty_limited(option.label, "decision option label", 160); !r) return r;
    if (!ids.insert(option.id).second) return fail("Duplicate decision option id: " + option.id);
  }
  for (const char* required : {"yes", "no", "other"}) {
    if (!ids.contains(required)) return fail(std::string("Decision is missing required option: ") + required);
  }
  for (const auto& option : options) {
    // Ids are known to be unique by now, so the search can stop at the first match.
    if (option.id != "other") continue;
    // A missing requires_input counts as false, so the "other" option has to state true outright.
    if (!option.requires_input.value_or(false)) return fail("Decision other option must require input");
    break;
  }
  return {};
}

// Checks the decision by itself and against the document's proposal id. Whether target_change_id
// names a real proposal is left to the caller, which holds the map.
std::expected<void, DecisionDocumentError> validate_decision(const DecisionBlock& d,
                                                             std::string_view document_proposal_id) {
  if (auto r = validate_prefixed_id(d.id, KnowledgeIdPrefix::Decision, "decision id"); !r) return r;
  if (auto r = validate_prefixed_id(d.proposal_id, KnowledgeIdPrefix::Proposal, "decision proposal_id"); !r) return r;
  if (d.proposal_id != document_proposal_id) return fail("Decision proposal_id does not match document proposal_id");
  if (auto r = validate_prefixed_id(d.target_change_id, KnowledgeIdPrefix::Change, "decision target_change_id"); !r) {
    return r;
  }
  if (auto r = non_empty_limited(d.question, "decision question", 160); !r) return r;
  if (d.selection_mode != "single") return fail("Unsupported decision selection_mode");
  if (!d.required) return fail("MVP decisions must be required");
  if (d.status != "pending" && d.status != "committed" && d.status != "rejected" && d.status != "needs_revision") {
    return fail("Unsupported decision status");
  }
  if (auto r = validate_decision_options(d.options); !r) return r;
  if (d.selected_option_id) {
    const auto& selected = *d.selected_option_id;
    bool known = false;
    for (const auto& option : d.options) known = known || option.id == selected;
    // Two different faults: an id such as "later" that the options do not list is unknown, while
    // one that they do list is reported below as unsupported.
    if (!known) return fail("Unknown selected option id: " + selected);
    if (selected != "yes" && selected != "no" && selected != "other") {
      return fail("Unsupported selected option id: " + selected);
    }
  }
  if (d.resolved_at) {
    if (auto r = validate_timestamp(*d.resolved_at, "resolved_at"); !r) return r;
  }
  return {};
}

// Without a vault_root the file checks are skipped and the rest runs unchanged, so a document can
// be checked with no vault at hand.
std::expected<DecisionDocumentIntegrity, DecisionDocumentError> validate_decision_document_integrity(
    const ParsedDecisionDocument& doc, const std::optional<std::filesystem::path>& vault_root) {
  const auto& fm = doc.frontmatter.known;
  if (auto r = validate_prefixed_id(fm.id, KnowledgeIdPrefix::Document, "document id"); !r) return std::unexpected(r.error());
  if (auto r = validate_prefixed_id(fm.proposal_id, KnowledgeIdPrefix::Proposal, "document proposal_id"); !r) {
    return std::unexpected(r.error());
  }
  // Must come before the memory flag is set below, which treats anything other than "memory" as
  // wiki.
  if (fm.target_kind != "memory" && fm.target_kind != "wiki") return fail("Unsupported decision document target_kind");
  if (fm.request_source != "ai_tool" && fm.request_source != "ui_command") {
    return fail("Unsupported decision document request_source");
  }
  // Built once, on the first call. The views point at literals, so they stay valid for the life of
  // the set.
  static const std::set<std::string_view> kStatuses{"pending",        "applied",      "partially_applied",
                                                    "needs_revision", "apply_failed", "superseded"};
  if (!kStatuses.contains(fm.status)) return fail("Unsupported decision document status");
  if (auto r = validate_timestamp(fm.created_at, "created_at"); !r) return std::unexpected(r.error());
  if (auto r = validate_timestamp(fm.updated_at, "updated_at"); !r) return std::unexpected(r.error());
  if (auto r = validate_source_refs(fm.source_refs); !r) return std::unexpected(r.error());

  const bool memory = fm.target_kind == "memory";
  std::map<std::string, Proposal> proposals;
  // Collects the proposals of the whole document before any decision is read, so a decision may
  // stand ahead of its proposal in the file.
  if (auto r = memory ? check_memory_proposals(doc, proposals) : check_wiki_proposals(doc, proposals); !r) {
    return std::unexpected(r.error());
  }

  DecisionDocumentIntegrity result{fm.id, fm.proposal_id, {}, {}};
  // Selects the list for this kind of document; the other one stays empty in the result.
  auto& outputs = memory ? result.memory_output_paths : result.wiki_output_paths;
  std::set<std::string> decision_ids;
  std::set<std::string> yes_paths;
  for (const auto& block : doc.blocks) {
    const auto* d = block.decision();
    if (!d) continue;
    if (!block.spans) return fail("Decision block is missing byte span data");
    if (auto r = validate_decision(*d, fm.proposal_id); !r) return std::unexpected(r.error());
    if (!decision_ids.insert(d->id).second) return fail("Duplicate decision id: " + d->id);
    auto target = proposals.find(d->target_change_id);
    if (target == proposals.end()) return fail("Decision target_change_id has no matching proposal: " + d->target_change_id);
    Proposal& proposal = target->second;
    // Counted before the test for "yes", so a rejected or still open decision also covers its
    // proposal.
    ++proposal.decisions;
    // An empty optional compares unequal to "yes", so an unanswered decision adds no output path.
    if (d->selected_option_id != "yes") continue;
    const std::string& path = proposal.output_path;
    // Proposals already have distinct paths, so a repeat here means two "yes" decisions on the
    // same proposal. It is reported with this message before the count below is reached.
    if (!yes_paths.insert(path).second) {
      return fail(fmt::format("Duplicate yes {} output path: {}", memory ? "memory" : "wiki", path));
    }
    if (vault_root) {
      // A new memory or wiki page must not exist yet, while an updated page must. Only accepted
      // decisions get this far, so a clash under a "no" is not reported.
      const bool present = exists(*vault_root, path);
      if (memory && present) return fail("Memory output path already exists: " + path);
      if (!memory && !proposal.update && present) return fail("Wiki output path already exists: " + path);
      if (!memory && proposal.update && !present) return fail("Wiki update path does not exist: " + path);
    }
    outputs.push_back(path);
  }
  // Walks the map in order of change id, not document order, so with several faulty proposals the
  // smallest id is named.
  for (const auto& [change_id, proposal] : proposals) {
    if (proposal.decisions == 0) return fail("Proposal has no matching decision: " + change_id);
    if (proposal.decisions > 1) return fail("Proposal has more than one matching decision: " + change_id);
  }
  return result;
}

}  // namespace tavo::knowledge::decision_document
