/*
 * Turns the options chosen in a parsed decision document into outcomes, and carries those back
 * into the document and the apply's result. collect_decision_outcomes validates the decisions and
 * resolves the output path of each accepted one; its list is the input for status_for_outcomes,
 * apply_decision_updates and apply_result_from_outcomes. The updates change only the parsed
 * document in memory, so saving it is left to the caller. Status and update time live twice, as
 * known fields and in the YAML mapping, so a change has to set both.
 */
#include "knowledge/apply/outcomes.hpp"

#include <set>

#include "knowledge/text.hpp"
#include "knowledge/timestamps.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::apply {

std::string_view decision_status_word(DecisionOptionId option) {
  switch (option) {
    case DecisionOptionId::Yes: return "committed";
    case DecisionOptionId::No: return "rejected";
    case DecisionOptionId::Other: return "needs_revision";
  }
  return "rejected";
}

std::expected<std::vector<ZeroWriteOutcome>, ApplyServiceError> collect_decision_outcomes(
    const ParsedDecisionDocument& document) {
  using decision_document::MemoryProposalBlock;
  using decision_document::WikiProposalBlock;
  // The keys are views into the document's own strings, so the document must outlive these maps. A
  // repeated id keeps the first proposal, because emplace does not overwrite.
  std::map<std::string_view, const MemoryProposalBlock*> memory;
  std::map<std::string_view, const WikiProposalBlock*> wiki;
  // Proposals are indexed in a pass of their own so that a decision can stand before its proposal
  // in the document.
  for (const auto& block : document.blocks) {
    if (const auto* m = block.memory_proposal()) memory.emplace(m->id, m);
    if (const auto* w = block.wiki_proposal()) wiki.emplace(w->id, w);
  }
  const std::string& target_kind = document.frontmatter.known.target_kind;
  std::vector<ZeroWriteOutcome> outcomes;
  // The first invalid decision ends the whole collection with an error, so a caller gets outcomes
  // for all decisions or for none.
  for (const auto& block : document.blocks) {
    const auto* d = block.decision();
    if (!d) continue;
    if (!d->selected_option_id) {
      return std::unexpected(ApplyServiceError::validation("Required decision is missing selected_option_id"));
    }
    const auto option = decision_option_id_from_string(*d->selected_option_id);
    if (!option) {
      return std::unexpected(ApplyServiceError::validation("Unsupported selected option id: " + *d->selected_option_id));
    }
    // Text of only whitespace counts as empty; the other two options ignore other_text.
    if (*option == DecisionOptionId::Other && text::trim(d->other_text.value_or("")).empty()) {
      return std::unexpected(ApplyServiceError::validation("Other decisions require non-empty other_text"));
    }
    // Both paths start empty and are filled only for Yes, so No and Other decisions need no
    // matching proposal.
    ZeroWriteOutcome outcome{d->id, d->target_change_id, std::nullopt, std::nullopt, *option};
    if (target_kind == "wiki") {
      if (*option == DecisionOptionId::Yes) {
        auto it = wiki.find(d->target_change_id);
        if (it == wiki.end()) return std::unexpected(ApplyServiceError::validation("Decision target has no wiki proposal"));
        // The path that is checked is the path that is written.
        auto path = markdown::validate_wiki_page_path(it->second->page.path, "wiki page path");
        if (!path) return std::unexpected(ApplyServiceError::validation(path.error().message));
        outcome.wiki_path = std::move(*path);
      }
    } else if (target_kind == "memory") {
      if (*option == DecisionOptionId::Yes) {
        auto it = memory.find(d->target_change_id);
        if (it == memory.end()) {
          return std::unexpected(ApplyServiceError::validation("Decision target has no memory proposal"));
        }
        // The lookup uses the proposal's id but the file is named after the memory's own id, so a
        // memory with id mem_a goes to Knowledge/memory/mem_a.md.
        outcome.memory_path = "Knowledge/memory/" + it->second->memory.id + ".md";
      }
    } else {
      return std::unexpected(ApplyServiceError::validation("Unsupported decision document target_kind"));
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

// A No does not affect the status. Yes with No gives Applied, Yes with Other PartiallyApplied,
// Other with No NeedsRevision, and only No, or an empty list, Applied.
ApplyDecisionDocumentStatus status_for_outcomes(const std::vector<ZeroWriteOutcome>& outcomes) {
  bool any_yes = false;
  bool any_other = false;
  for (const auto& o : outcomes) {
    any_yes = any_yes || o.selected_option_id == DecisionOptionId::Yes;
    any_other = any_other || o.selected_option_id == DecisionOptionId::Other;
  }
  if (any_yes) return any_other ? ApplyDecisionDocumentStatus::PartiallyApplied : ApplyDecisionDocumentStatus::Applied;
  return any_other ? ApplyDecisionDocumentStatus::NeedsRevision : ApplyDecisionDocumentStatus::Applied;
}

void set_frontmatter_string(YamlNode& mapping, std::string_view key, std::string_view value) {
  mapping.set(key, YamlNode::string(std::string(value)));
}

void apply_decision_updates(ParsedDecisionDocument& document, const std::vector<ZeroWriteOutcome>& outcomes,
                            std::string_view status, std::string_view time) {
  // One set per option, indexed by the enumerator's value, so the values have to stay within 0 to
  // 2.
  std::set<std::string, std::less<>> sets[3];
  for (const auto& o : outcomes) sets[static_cast<int>(o.selected_option_id)].insert(o.decision_id);
  auto& fm = document.frontmatter;
  fm.known.status = std::string(status);
  fm.known.updated_at = std::string(time);
  set_frontmatter_string(fm.mapping, "status", status);
  set_frontmatter_string(fm.mapping, "updated_at", time);
  for (auto& block : document.blocks) {
    auto* d = block.decision();
    if (!d) continue;
    // The first match in this order wins: if one id was recorded with both Yes and No, each block
    // with that id becomes committed.
    const DecisionOptionId order[] = {DecisionOptionId::Yes, DecisionOptionId::No, DecisionOptionId::Other};
    const DecisionOptionId* found = nullptr;
    for (const auto& option : order) {
      if (sets[static_cast<int>(option)].contains(d->id)) {
        found = &option;
        break;
      }
    }
    // A decision without an outcome keeps its old status and resolved_at.
    if (!found) continue;
    d->status = std::string(decision_status_word(*found));
    d->resolved_at = std::string(time);
  }
}

// Decision blocks stay as they are; only the front matter changes. The error text goes into the
// mapping alone.
void mark_document_apply_failed(ParsedDecisionDocument& document, std::string_view message, const Clock& clock) {
  const std::string now = markdown::format_utc_timestamp(clock.now());
  auto& fm = document.frontmatter;
  fm.known.status = "apply_failed";
  fm.known.updated_at = now;
  set_frontmatter_string(fm.mapping, "status", "apply_failed");
  set_frontmatter_string(fm.mapping, "updated_at", now);
  set_frontmatter_string(fm.mapping, "last_apply_error", message);
}

// A count above 1 shows a duplicated decision id; an id that does not occur has no entry, not a
// zero.
std::map<std::string, std::size_t> decision_id_counts(const ParsedDecisionDocument& document) {
  std::map<std::string, std::size_t> counts;
  for (const auto& block : document.blocks) {
    if (const auto* d = block.decision()) ++counts[d->id];
  }
  return counts;
}

ApplyDecisionDocumentResult apply_result_from_outcomes(std::string doc_id, std::string path,
                                                       ApplyDecisionDocumentStatus status,
                                                       const std::vector<ZeroWriteOutcome>& outcomes,
                                                       std::vector<std::string> committed_memory_paths,
                                                       std::vector<std::string> committed_wiki_paths,
                                                       bool recovered_from_journal,
                                                       std::optional<bool> journal_cleanup_required,
                                                       std::vector<std::string> warnings,
                                                       std::optional<std::string> journal_path) {
  ApplyDecisionDocumentResult r;
  r.doc_id = std::move(doc_id);
  r.path = std::move(path);
  r.status = status;
  r.committed_memory_paths = std::move(committed_memory_paths);
  r.committed_wiki_paths = std::move(committed_wiki_paths);
  // Yes outcomes go into neither list, since the written files come in through the committed path
  // arguments. Both lists keep the order of the outcomes.
  for (const auto& o : outcomes) {
    if (o.selected_option_id == DecisionOptionId::No) r.rejected_decision_ids.push_back(o.decision_id);
    if (o.selected_option_id == DecisionOptionId::Other) r.needs_revision_decision_ids.push_back(o.decision_id);
  }
  r.recovered_from_journal = recovered_from_journal;
  r.warnings = std::move(warnings);
  r.journal_cleanup_required = journal_cleanup_required;
  r.journal_path = std::move(journal_path);
  return r;
}

}  // namespace tavo::knowledge::apply
