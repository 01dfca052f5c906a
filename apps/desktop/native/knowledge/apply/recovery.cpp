/*
 * Settles an apply journal found beside a decision document, so that an interrupted apply is
 * either undone or completed. handle_existing_journal dispatches on the journal state: a staged
 * journal is rolled back, a finalized one is replayed into a pending document or dropped beside a
 * completed one, and a saved one is simply removed. An empty optional means the journal was
 * settled with no result to report, a filled one carries a recovered result, and an error stops
 * the apply. When files on disk contradict a staged journal, it is rewritten as cleanup required,
 * and later calls then refuse it until it has been dealt with by hand. Journal removal comes last
 * wherever a retry would still need it.
 */
#include "knowledge/apply/recovery.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "knowledge/apply/crash_point.hpp"
#include "knowledge/apply/outcomes.hpp"
#include "knowledge/checksums.hpp"
#include "knowledge/rerender.hpp"

namespace tavo::knowledge::apply {
namespace {

using Json = nlohmann::ordered_json;
using Finished = std::expected<std::optional<ApplyDecisionDocumentResult>, ApplyServiceError>;

// Passed where only existence matters: the caller tests for Missing alone, so the checksum
// comparison has no bearing on the outcome.
constexpr std::string_view kUnusedChecksum = "sha256:unused";

// Marks the journal as cleanup required before returning the error, so the next call stops at that
// state instead of trying the rollback again. If the journal cannot be written, the caller gets an
// apply_failed error in place of the recovery one.
std::unexpected<ApplyServiceError> refuse(const ApplyEnv& env, const ApplyJournal& journal,
                                          const fs::path& journal_file, std::string message) {
  return std::unexpected(
      persist_cleanup_required_error(env, journal, message, journal_file, KnowledgeErrorCode::ApplyRecoveryRequired));
}

// A replaced wiki page keeps no copy of its old text, so nothing can take it back: a person
// has to look at it. Without this the journal would be dropped and the page left changed
// under a document that is still pending.
std::optional<std::string> published_update_refusal(const ApplyJournal& journal) {
  if (journal.updated_paths.empty()) return std::nullopt;
  return "Wiki update was published and requires manual recovery: " + journal.updated_paths.front();
}

// {"cleanup_error", "journal_cleanup_required": true, "journal_path"}
Json journal_cleanup_details(const ApplyJournal& journal, std::string_view error) {
  Json d = Json::object();
  d["cleanup_error"] = error;
  d["journal_cleanup_required"] = true;
  d["journal_path"] = journal_relative_path(journal.doc_id);
  return d;
}

// Undoes an apply that stopped before it was finalized. Success yields an empty optional, as the
// document itself has not been decided by this journal.
Finished recover_staged_journal(const ApplyEnv& env, const ApplyJournal& journal, const fs::path& root,
                                const fs::path& journal_file) {
  if (auto m = published_update_refusal(journal)) return refuse(env, journal, journal_file, *m);
  // Nothing was published and nothing was in the middle of being published, so only the staging
  // directory and the journal are left to clear.
  if (journal.created_paths.empty() && !journal.inflight_publish_path) {
    // The journal goes second: if clearing the staging directory fails, the journal is still
    // there, still staged, and the next call tries again.
    Status cleaned = cleanup_staging_dir(env, root, journal.doc_id);
    if (cleaned) cleaned = remove_journal_file(env, journal_file);
    if (!cleaned) {
      Json d = Json::object();
      d["cleanup_error"] = cleaned.error().message;
      d["journal_path"] = journal_relative_path(journal.doc_id);
      return std::unexpected(
          ApplyServiceError::apply_recovery_required("Staged apply journal cleanup failed").with_details(std::move(d)));
    }
    return std::optional<ApplyDecisionDocumentResult>{};
  }
  if (auto r = rollback_staged_journal(env, journal, root, journal_file); !r) return std::unexpected(r.error());
  return std::optional<ApplyDecisionDocumentResult>{};
}

// Handles a finalized journal whose document is no longer pending, as happens when the run stopped
// between saving the document and updating the journal. The journal is dropped only if the
// document's status, the finalized files and the decision statuses all bear it out; a mismatch
// leaves both journal and document as they are.
Finished cleanup_completed_orphan_journal(const ApplyEnv& env, const ApplyJournal& journal, const fs::path& root,
                                          const fs::path& journal_file, const ParsedDecisionDocument& document) {
  auto mismatch = [&] {
    return std::unexpected(
        ApplyServiceError::apply_recovery_required("Finalized journal does not match completed decision document")
            .with_details(recovery_error_details(journal)));
  };
  const auto& status = document.frontmatter.known.status;
  // These are the words to_string gives for a finished apply. Others, such as "apply_failed",
  // count as a mismatch.
  if (status != "applied" && status != "partially_applied" && status != "needs_revision") return mismatch();
  for (const auto* list : {&journal.finalized_memory_paths, &journal.finalized_wiki_paths}) {
    for (const auto& path : *list) {
      auto checksum = journal.checksum_for_path(path);
      if (!checksum) return mismatch();
      auto state = journal_path_state(env, root, path, *checksum);
      if (!state) return std::unexpected(state.error());
      if (*state != JournalPathState::Matches) return mismatch();
    }
  }
  // Keyed by decision id, so repeated ids in the journal collapse into one entry and the last
  // status wins.
  std::map<std::string, std::string> statuses;
  for (const auto& r : journal.decision_results) statuses[r.decision_id] = r.status;
  std::size_t blocks = 0;
  for (const auto& block : document.blocks) {
    const auto* d = block.decision();
    if (!d) continue;
    ++blocks;
    auto it = statuses.find(d->id);
    if (it == statuses.end() || it->second != d->status) return mismatch();
  }
  // The loop above only shows that document decisions are in the journal. The count catches the
  // reverse: with results for a and b but a block only for a, it compares 1 with 2 and refuses.
  if (blocks != statuses.size()) return mismatch();
  // The document is already complete here, so a failed removal is reported as "not pending", with
  // details pointing to the journal left behind.
  if (auto r = remove_journal_file(env, journal_file); !r) {
    return std::unexpected(ApplyServiceError::not_pending("Decision document is not pending")
                               .with_details(journal_cleanup_details(journal, r.error().message)));
  }
  return std::optional<ApplyDecisionDocumentResult>{};
}

// Checks that a finalized journal still describes this document and the files on disk before it is
// replayed. Returns the first mismatch as a message, or nullopt when none is found; an error while
// inspecting a path also comes back as a message. Nothing is modified here, so the caller decides
// how to record the failure.
std::optional<std::string> validate_finalized_journal_match(const ApplyEnv& env, const ApplyJournal& journal,
                                                            const fs::path& root, std::string_view request_path,
                                                            const ApplyDecisionDocumentRequest& request,
                                                            std::string_view current,
                                                            const ParsedDecisionDocument& document) {
  const auto& fm = document.frontmatter.known;
  if (journal.doc_id != fm.id) return "Journal doc_id does not match decision document";
  if (journal.proposal_id != fm.proposal_id) return "Journal proposal_id does not match decision document";
  if (journal.decision_document_path != request_path) return "Journal decision document path does not match request path";
  if (current != request.expected_checksum) return "Decision document checksum does not match request";
  // The request check above ties the document to what the caller saw; this one ties it to what the
  // journal was built from. Replaying decisions over text edited in between would mix two
  // versions.
  if (current != journal.decision_document_checksum_before) {
    return "Decision document checksum does not match finalized journal";
  }
  std::set<std::string> finalized;
  for (const auto* list : {&journal.finalized_memory_paths, &journal.finalized_wiki_paths}) {
    for (const auto& path : *list) {
      finalized.insert(path);
      auto checksum = journal.checksum_for_path(path);
      if (!checksum) return "Finalized path has no checksum: " + path;
      auto state = journal_path_state(env, root, path, *checksum);
      if (!state) return state.error().message;
      if (*state == JournalPathState::Missing) return "Finalized path is missing: " + path;
      if (*state == JournalPathState::Differs) return "Finalized path checksum mismatch: " + path;
    }
  }
  // Updates are applied by decision id, so each journal id must name exactly one block: a count of
  // 0 or 2 is refused.
  const auto counts = decision_id_counts(document);
  for (const auto& r : journal.decision_results) {
    auto it = counts.find(r.decision_id);
    if (it == counts.end() || it->second != 1) return "Journal decision id is missing or duplicated: " + r.decision_id;
  }
  auto outcomes = collect_decision_outcomes(document);
  if (!outcomes) return std::nullopt;
  // Looks at the document's own answers rather than the journal's. A target the journal did not
  // finalize must not exist yet: if b.md is chosen, is not in the finalized set and is already on
  // disk, the replay is refused. Answers without a target path are skipped.
  for (const auto& o : *outcomes) {
    const auto& target = o.memory_path ? o.memory_path : o.wiki_path;
    if (!target || finalized.contains(*target)) continue;
    auto state = journal_path_state(env, root, *target, kUnusedChecksum);
    if (!state) return state.error().message;
    if (*state != JournalPathState::Missing) return "Target collision is not covered by finalized journal: " + *target;
  }
  return std::nullopt;
}

// Completes an apply whose files were published but whose document was not saved. Outcomes are
// rebuilt from the journal and written into the document, then the journal is retired. Expects
// validate_finalized_journal_match to have passed, since neither the files nor the ids are checked
// again here.
Finished recover_finalized_journal(const ApplyEnv& env, ApplyJournal journal, const fs::path& root,
                                   const fs::path& document_file,
                                   std::string_view current, const fs::path& journal_file,
                                   ParsedDecisionDocument& document) {
  std::vector<ZeroWriteOutcome> outcomes;
  for (const auto& r : journal.decision_results) {
    outcomes.push_back({r.decision_id, r.target_change_id, r.memory_path, r.wiki_path, r.selected_option_id});
  }
  const auto status = status_for_outcomes(outcomes);
  // Uses the journal's timestamp, not the current time, so the decisions carry the time the
  // journal recorded rather than that of the recovery. It must be read before updated_at is
  // overwritten below.
  apply_decision_updates(document, outcomes, to_string(status), journal.updated_at);
  auto text = decision_document::render_decision_document(document);
  if (!text) return std::unexpected(ApplyServiceError::validation(text.error().message));
  // The journal has not been touched yet, so after a failed save it is still finalized and the
  // recovery can be requested again.
  if (auto saved = guarded_replace_file(env, document_file, current, *text); !saved) {
    Json d = Json::object();
    d["journal_path"] = journal_relative_path(journal.doc_id);
    d["save_error"] = saved.error().message;
    return std::unexpected(
        ApplyServiceError::apply_recovery_required("Finalized journal recovery could not save decision document")
            .with_details(std::move(d)));
  }
  // Stopping here leaves a finalized journal beside a completed document, the case
  // cleanup_completed_orphan_journal settles.
  crash_point("recovery.document_saved");
  std::vector<std::string> warnings;
  std::optional<bool> cleanup_required;
  std::optional<std::string> left_journal;
  // From here on the document is saved, so failures become warnings on a successful result instead
  // of errors.
  journal.state = ApplyJournalState::DocumentSaved;
  journal.updated_at = env.timestamp();
  // Each step runs only if the one before succeeded, giving at most one warning. Recording
  // DocumentSaved before the removal means that, if the removal fails, the next call only has to
  // delete the journal.
  if (auto w = write_journal_atomic(env, journal_file, journal); !w) {
    warnings.push_back("Recovered decision document, but journal update failed: " + w.error().message);
    cleanup_required = true;
    left_journal = journal_relative_path(journal.doc_id);
  } else if (auto r = remove_journal_file(env, journal_file); !r) {
    warnings.push_back("Recovered decision document, but journal cleanup failed: " + r.error().message);
    cleanup_required = true;
    left_journal = journal_relative_path(journal.doc_id);
  } else if (auto c = cleanup_staging_dir(env, root, journal.doc_id); !c) {
    // No journal path or cleanup flag is reported, because the journal is already removed at this
    // point.
    warnings.push_back("Recovered decision document, but staging cleanup failed: " + c.error().message);
  }
  return std::optional<ApplyDecisionDocumentResult>(apply_result_from_outcomes(
      journal.doc_id, journal.decision_document_path, status, outcomes, journal.finalized_memory_paths,
      journal.finalized_wiki_paths, true, cleanup_required, std::move(warnings), std::move(left_journal)));
}

// Records a finalized journal that failed validation, in the journal first and then in the
// document, and always returns an error. The error tells how far this got: apply_failed once the
// document has been marked, recovery required when it could not be marked or was left alone.
std::unexpected<ApplyServiceError> handle_finalized_journal_mismatch(
    const ApplyEnv& env, const ApplyJournal& journal, const ApplyDecisionDocumentRequest& request,
    std::string_view current, const fs::path& document_file, const fs::path& journal_file,
    ParsedDecisionDocument& document, const std::string& message) {
  auto persisted = persist_cleanup_required(env, journal, journal_file, message);
  // The document is not the one the caller asked about, so it is left unmarked and only the
  // journal carries the mismatch.
  if (current != request.expected_checksum) {
    if (persisted) {
      return std::unexpected(ApplyServiceError::apply_recovery_required("Finalized journal mismatch requires recovery")
                                 .with_details(recovery_error_details(*persisted)));
    }
    return std::unexpected(ApplyServiceError::apply_recovery_required(persisted.error().message)
                               .with_details(recovery_error_details(journal)));
  }
  mark_document_apply_failed(document, message, env.clock);
  auto text = decision_document::render_decision_document(document);
  if (!text) {
    return std::unexpected(
        ApplyServiceError::apply_recovery_required(text.error().message).with_details(recovery_error_details(journal)));
  }
  if (auto saved = guarded_replace_file(env, document_file, current, *text); !saved) {
    return std::unexpected(ApplyServiceError::apply_recovery_required("Finalized journal mismatch requires recovery")
                               .with_details(recovery_error_details(journal)));
  }
  if (persisted) {
    return std::unexpected(
        ApplyServiceError::apply_failed("Finalized journal mismatch marked decision document apply_failed")
            .with_details(recovery_error_details(*persisted)));
  }
  // The document was marked but the journal was not. The flag is set by hand because this copy of
  // the journal still has its earlier state, from which recovery_error_details would derive false.
  Json d = Json::object();
  d["cleanup_required"] = true;
  d["created_paths"] = journal.created_paths;
  d["journal_path"] = journal_relative_path(journal.doc_id);
  return std::unexpected(
      ApplyServiceError::apply_failed("Finalized journal mismatch could not persist cleanup_required journal")
          .with_details(std::move(d)));
}

}  // namespace

// cleanup_required follows the state of the journal passed in: staged or finalized gives false. To
// report true, pass the copy returned by persist_cleanup_required rather than the one given to it.
Json recovery_error_details(const ApplyJournal& journal) {
  Json d = Json::object();
  d["cleanup_required"] = journal.state == ApplyJournalState::CleanupRequired;
  d["created_paths"] = journal.created_paths;
  d["journal_path"] = journal_relative_path(journal.doc_id);
  d["updated_paths"] = journal.updated_paths;
  return d;
}

// Works on its own copy: the caller's journal keeps its old state, and the changed one is returned
// only once it has been written.
std::expected<ApplyJournal, ApplyServiceError> persist_cleanup_required(const ApplyEnv& env, ApplyJournal journal,
                                                                        const fs::path& journal_file,
                                                                        std::string_view message) {
  journal.state = ApplyJournalState::CleanupRequired;
  journal.error = std::string(message);
  journal.updated_at = env.timestamp();
  if (auto w = write_journal_atomic(env, journal_file, journal); !w) return std::unexpected(w.error());
  return journal;
}

// The given code and message are used only when the journal write succeeds. Otherwise the error is
// apply_failed, and journal_update_error says why the write failed.
ApplyServiceError persist_cleanup_required_error(const ApplyEnv& env, const ApplyJournal& journal,
                                                 std::string_view message, const fs::path& journal_file,
                                                 KnowledgeErrorCode code) {
  auto persisted = persist_cleanup_required(env, journal, journal_file, message);
  if (persisted) {
    return ApplyServiceError::make(code, std::string(message)).with_details(recovery_error_details(*persisted));
  }
  // Built by hand because the journal at hand may still have an earlier state, which would make
  // the flag false.
  Json d = Json::object();
  d["cleanup_required"] = true;
  d["created_paths"] = journal.created_paths;
  d["journal_path"] = journal_relative_path(journal.doc_id);
  d["journal_update_error"] = persisted.error().message;
  return ApplyServiceError::apply_failed("Could not persist cleanup_required apply journal").with_details(std::move(d));
}

// Deletes the files a staged apply created, then its staging directory, then the journal. A file
// is deleted only if it was planned and its content still matches the recorded checksum, so a file
// edited since then is kept and the rollback refused. Paths are checked and removed one at a time,
// so a refusal can come after earlier files are already gone.
Status rollback_staged_journal(const ApplyEnv& env, const ApplyJournal& journal, const fs::path& root,
                               const fs::path& journal_file) {
  if (auto m = published_update_refusal(journal)) return refuse(env, journal, journal_file, *m);
  // A set, so an inflight path that is also listed as created is handled once.
  std::set<std::string> remove(journal.created_paths.begin(), journal.created_paths.end());
  // An inflight publish may or may not have reached the disk, so the file decides. Missing means
  // there is nothing to undo, a match on a created file means it must be removed, and other
  // content is refused.
  if (const auto& inflight = journal.inflight_publish_path) {
    if (!journal.is_planned(*inflight)) {
      return refuse(env, journal, journal_file, "Inflight publish path is not planned: " + *inflight);
    }
    auto checksum = journal.checksum_for_path(*inflight);
    if (!checksum) return refuse(env, journal, journal_file, "Inflight publish path has no checksum: " + *inflight);
    auto state = journal_path_state(env, root, *inflight, *checksum);
    // Returned without marking the journal, unlike the refusals: it stays staged, so a later call
    // can retry once the path can be read.
    if (!state) return std::unexpected(state.error());
    const bool update = journal.is_wiki_update_path(*inflight);
    if (*state == JournalPathState::Differs && update) {
      // An update that was not replaced yet still holds the text it was planned against.
      auto before = journal_path_state(env, root, *inflight, journal.wiki_update_expected_checksums.at(*inflight));
      if (!before) return std::unexpected(before.error());
      // Missing stands here for "not published": the page exists, but there is nothing to undo and
      // it must not enter the removal set.
      if (*before == JournalPathState::Matches) state = JournalPathState::Missing;
    }
    // For an update, this is now text that is neither the new page nor the one it was planned
    // against.
    if (*state == JournalPathState::Differs) {
      return refuse(env, journal, journal_file, "Inflight publish checksum mismatch: " + *inflight);
    }
    // The new text has replaced the page, and deleting it would not bring the old text back.
    if (*state == JournalPathState::Matches && update) {
      return refuse(env, journal, journal_file, "Inflight wiki update was published and requires manual recovery: " + *inflight);
    }
    if (*state == JournalPathState::Matches) remove.insert(*inflight);
  }
  for (const auto& path : remove) {
    if (!journal.is_planned(path)) return refuse(env, journal, journal_file, "Created path is not planned: " + path);
    auto checksum = journal.checksum_for_path(path);
    if (!checksum) return refuse(env, journal, journal_file, "Created path has no checksum: " + path);
    auto state = journal_path_state(env, root, path, *checksum);
    if (!state) return std::unexpected(state.error());
    // Already gone, for example removed by an earlier rollback that stopped partway; this is what
    // lets a rollback be repeated.
    if (*state == JournalPathState::Missing) continue;
    if (*state == JournalPathState::Differs) {
      return refuse(env, journal, journal_file, "Created path checksum mismatch: " + path);
    }
    // A file that vanishes between the check above and the removal counts as removed.
    if (auto r = env.fs.remove_file(root / path); !r && r.error() != std::errc::no_such_file_or_directory) {
      return refuse(env, journal, journal_file,
                    fmt::format("Failed to rollback created path {}: {}", path, ApplyServiceError::io(r.error()).message));
    }
    crash_point("rollback.removed");
  }
  // The journal is removed only after this, so a stop in between leaves the record needed to run
  // the rollback again.
  if (auto c = cleanup_staging_dir(env, root, journal.doc_id); !c) {
    return refuse(env, journal, journal_file, c.error().message);
  }
  if (auto r = remove_journal_file(env, journal_file); !r) return refuse(env, journal, journal_file, r.error().message);
  return {};
}

// Called when a file was published but the journal could not be updated to say so. If the rollback
// succeeds, the original error is returned unchanged; if not, a new apply_failed error carries the
// rollback's message and details in its place.
ApplyServiceError rollback_after_publish_journal_update_failure(const ApplyEnv& env, const ApplyJournal& journal,
                                                                ApplyServiceError error, const fs::path& root,
                                                                const fs::path& journal_file) {
  auto r = rollback_staged_journal(env, journal, root, journal_file);
  if (r) return error;
  ApplyServiceError out = ApplyServiceError::apply_failed(
      "Journal update failed after publish and rollback did not complete: " + r.error().message);
  out.details = r.error().details;
  return out;
}

// Must pass before recovery uses the journal, because its paths are later joined to the root and
// may be deleted. Covers all six path lists and the inflight path, and returns the first failure.
Status ensure_journal_inside_vault(const fs::path& root, const ApplyJournal& journal) {
  for (const auto* list : {&journal.planned_memory_paths, &journal.planned_wiki_paths, &journal.created_paths,
                           &journal.updated_paths, &journal.finalized_memory_paths, &journal.finalized_wiki_paths}) {
    for (const auto& p : *list) {
      if (auto inside = ensure_parent_inside_vault(root, p); !inside) return inside;
    }
  }
  if (journal.inflight_publish_path) return ensure_parent_inside_vault(root, *journal.inflight_publish_path);
  return {};
}

// Entry point for a journal that already exists. Checks the journal's identity and paths first,
// then acts on its state; request.recover matters only for a finalized journal with a pending
// document.
std::expected<std::optional<ApplyDecisionDocumentResult>, ApplyServiceError> handle_existing_journal(
    const ApplyEnv& env, ApplyJournal journal, const fs::path& root, const fs::path& document_file,
    std::string_view request_path, const ApplyDecisionDocumentRequest& request, std::string_view current,
    const fs::path& journal_file, ParsedDecisionDocument& document) {
  // The journal's own doc_id names the staging directory and the journal it rewrites; one
  // that is not the document's is refused before any of them is touched.
  if (journal.doc_id != document.frontmatter.known.id) {
    // Built from the document's id, since the journal's own id is the value in doubt.
    Json d = Json::object();
    d["journal_path"] = journal_relative_path(document.frontmatter.known.id);
    return std::unexpected(
        ApplyServiceError::apply_recovery_required("Journal doc_id does not match decision document").with_details(d));
  }
  if (auto inside = ensure_journal_inside_vault(root, journal); !inside) return std::unexpected(inside.error());
  // Splits the finalized case: still pending means the decisions have yet to be written to the
  // document, anything else means the document has already moved on.
  const bool pending = document.frontmatter.known.status == "pending";
  switch (journal.state) {
    case ApplyJournalState::Staged: return recover_staged_journal(env, journal, root, journal_file);
    case ApplyJournalState::Finalized: {
      if (!pending) return cleanup_completed_orphan_journal(env, journal, root, journal_file, document);
      // The caller declined recovery, so both journal and document stay as they are and a later
      // request with recover set can still replay them.
      if (!request.recover) {
        return std::unexpected(ApplyServiceError::apply_recovery_required("Finalized apply journal requires recovery")
                                   .with_details(recovery_error_details(journal)));
      }
      if (auto m = validate_finalized_journal_match(env, journal, root, request_path, request, current, document)) {
        return handle_finalized_journal_mismatch(env, journal, request, current, document_file, journal_file, document,
                                                 *m);
      }
      return recover_finalized_journal(env, std::move(journal), root, document_file, current, journal_file, document);
    }
    // The document was saved before this state was recorded, so deleting the journal is all that
    // is done here.
    case ApplyJournalState::DocumentSaved:
      if (auto r = remove_journal_file(env, journal_file); !r) {
        return std::unexpected(ApplyServiceError::not_pending("Decision document is not pending")
                                   .with_details(journal_cleanup_details(journal, r.error().message)));
      }
      return std::optional<ApplyDecisionDocumentResult>{};
    // Nothing is changed in this state; each call returns the same refusal until the journal is
    // dealt with by hand.
    case ApplyJournalState::CleanupRequired:
      return std::unexpected(ApplyServiceError::apply_recovery_required("Apply journal requires manual cleanup")
                                 .with_details(recovery_error_details(journal)));
  }
  // Reached only by a state outside the enumerators, as each case above returns.
  return std::optional<ApplyDecisionDocumentResult>{};
}

}  // namespace tavo::knowledge::apply
