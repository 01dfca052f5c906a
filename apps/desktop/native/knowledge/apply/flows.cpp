/*
 * Carries out the write decisions of a decision document, either creating memory files or creating
 * and updating wiki pages. Both flows plan and check every file first, then write a journal, stage
 * all the files, publish them one at a time and save the document last. The journal is rewritten
 * around each publication and handed to the rollback calls, so it has to say truthfully what this
 * run has put in place. It must be on disk before staging begins and finalized before the document
 * is replaced. Once it is finalized, a failure asks for recovery and no longer rolls back.
 */
#include "knowledge/apply/flows.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "knowledge/apply/crash_point.hpp"
#include "knowledge/apply/file_ops.hpp"
#include "knowledge/apply/journal.hpp"
#include "knowledge/apply/recovery.hpp"
#include "knowledge/checksums.hpp"
#include "knowledge/ids.hpp"
#include "knowledge/memory.hpp"
#include "knowledge/rerender.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::apply {
namespace {

using Void = std::expected<void, ApplyServiceError>;

// Returning std::unexpected lets one helper serve functions with different result types, since it
// converts to each of them.
std::unexpected<ApplyServiceError> fail(KnowledgeErrorCode code, std::string message) {
  return std::unexpected(ApplyServiceError::make(code, std::move(message)));
}

// Write, fsync, read back and compare; `what` names the file in the verification message.
Void stage_file(const ApplyEnv& env, const fs::path& staged, std::string_view bytes, std::string_view checksum,
                const std::string& verify_message) {
  if (auto d = env.fs.create_directories(staged.parent_path()); !d) {
    return std::unexpected(ApplyServiceError::io(d.error()));
  }
  if (auto w = env.fs.write_synced(staged, bytes); !w) return std::unexpected(ApplyServiceError::io(w.error()));
  // New files are published by linking this very file, so the bytes verified here are the ones
  // that will show up in the vault.
  auto back = env.fs.read(staged);
  if (!back) return std::unexpected(ApplyServiceError::io(back.error()));
  if (markdown::sha256_checksum_bytes(*back) != checksum) return fail(KnowledgeErrorCode::IoError, verify_message);
  return {};
}

// Read back a published destination, then drop the staged copy.
Void verify_published(const ApplyEnv& env, const fs::path& destination, const fs::path& staged,
                      std::string_view checksum, const std::string& verify_message) {
  auto back = env.fs.read(destination);
  if (!back) return std::unexpected(ApplyServiceError::io(back.error()));
  if (markdown::sha256_checksum_bytes(*back) != checksum) return fail(KnowledgeErrorCode::IoError, verify_message);
  // Reached only after the checksum matched. For a hard-linked file this drops the second name and
  // the destination keeps its content; for a wiki update the staged file is a separate copy.
  if (auto r = env.fs.remove_file(staged); !r) return std::unexpected(ApplyServiceError::io(r.error()));
  return {};
}

// Stamps the caller's journal as well as the file, which is why it takes a reference that is not
// const.
Void write_journal(const ApplyEnv& env, const fs::path& file, ApplyJournal& journal) {
  journal.updated_at = env.timestamp();
  return write_journal_atomic(env, file, journal);
}

// A publication failed part-way: nothing this run published may outlive the journal that
// records it, so the run's verified files are rolled back before the journal goes.
ApplyServiceError after_publish_failure(const ApplyEnv& env, const ApplyJournal& journal, ApplyServiceError error,
                                        const fs::path& root, const fs::path& journal_file) {
  // When the rollback succeeds the caller gets the error that caused it; when it fails, the
  // rollback's own error is returned instead.
  auto r = rollback_staged_journal(env, journal, root, journal_file);
  if (r) return error;
  return r.error();
}

struct Kind {
  std::string_view name;             // "memory" or "wiki"
  std::string_view save_failed;      // journal error after a failed document save
};

// Finalized journal on disk: save the document, then clear the journal and staging area.
FlowResult finish(const ApplyEnv& env, FlowInput& in, ApplyJournal& journal, const fs::path& journal_file,
                  const Kind& kind, std::vector<std::string> memory_paths, std::vector<std::string> wiki_paths) {
  // Outcomes go into the parsed document, which is then rendered whole; the file on disk keeps its
  // old text until guarded_replace_file below.
  apply_decision_updates(in.document, in.outcomes, to_string(in.status), in.apply_time);
  auto text = decision_document::render_decision_document(in.document);
  // The knowledge files are already published and the journal finalized, so a failure leaves both
  // in place and reports that recovery is required.
  if (!text) {
    return std::unexpected(
        ApplyServiceError::apply_recovery_required(text.error().message).with_details(recovery_error_details(journal)));
  }
  // checksum_before ties the save to the text this run started from: a document edited in the
  // meantime is not overwritten, and the caller gets the same recovery error as for a failed
  // write.
  if (auto saved = guarded_replace_file(env, in.document_file, in.checksum_before, *text); !saved) {
    journal.error = std::string(kind.save_failed);
    (void)write_journal(env, journal_file, journal);
    return std::unexpected(ApplyServiceError::apply_recovery_required(std::string(kind.save_failed))
                               .with_details(recovery_error_details(journal)));
  }
  crash_point(fmt::format("{}.document_saved", kind.name));
  const std::string& doc_id = journal.doc_id;
  std::vector<std::string> warnings;
  std::optional<bool> cleanup_required;
  std::optional<std::string> left_journal;
  // The document is saved, so the apply has succeeded and later failures become warnings in a
  // successful result. The chain below stops at its first failure: if the journal cannot be
  // removed, for example, the staging directory is left alone too.
  journal.state = ApplyJournalState::DocumentSaved;
  if (auto w = write_journal(env, journal_file, journal); !w) {
    warnings.push_back("Decision document saved, but apply journal update failed: " + w.error().message);
    cleanup_required = true;
    left_journal = journal_relative_path(doc_id);
  } else if (auto r = remove_journal_file(env, journal_file); !r) {
    warnings.push_back("Decision document saved, but apply journal cleanup failed: " + r.error().message);
    cleanup_required = true;
    left_journal = journal_relative_path(doc_id);
  } else if (auto c = cleanup_staging_dir(env, in.root, doc_id); !c) {
    // The journal is already gone at this point, so a leftover staging directory earns a warning
    // but does not set cleanup_required.
    warnings.push_back("Apply staging cleanup failed: " + c.error().message);
  }
  return apply_result_from_outcomes(doc_id, in.document_path, in.status, in.outcomes, std::move(memory_paths),
                                    std::move(wiki_paths), false, cleanup_required, std::move(warnings),
                                    std::move(left_journal));
}

// A staging failure leaves nothing published: the staging area and the journal go.
ApplyServiceError after_staging_failure(const ApplyEnv& env, const fs::path& root, std::string_view doc_id,
                                        const fs::path& journal_file, ApplyServiceError error) {
  (void)cleanup_staging_dir(env, root, doc_id);
  (void)remove_journal_file(env, journal_file);
  // Results of the two cleanups are ignored so that the caller learns why staging failed.
  return error;
}

}  // namespace

// Works out the exact bytes, checksum, destination and staging path of each file without writing
// anything. One bad outcome fails the whole plan, so a partial list is not returned.
std::expected<std::vector<PlannedMemoryWrite>, ApplyServiceError> plan_memory_writes(
    const fs::path& root, const ParsedDecisionDocument& document, const std::vector<ZeroWriteOutcome>& outcomes,
    const std::string& document_path, const std::string& apply_time) {
  // Keys are views of the proposal ids and the values point at the proposals, so the document must
  // stay unchanged while the map is in use. If two proposals share an id, emplace keeps the first.
  std::map<std::string_view, const decision_document::MemoryProposalBlock*> proposals;
  for (const auto& block : document.blocks) {
    if (const auto* p = block.memory_proposal()) proposals.emplace(p->id, p);
  }
  const auto& fm = document.frontmatter.known;
  std::vector<PlannedMemoryWrite> plans;
  for (const auto& outcome : outcomes) {
    if (!outcome.is_write()) continue;
    auto it = proposals.find(outcome.target_change_id);
    if (it == proposals.end()) return fail(KnowledgeErrorCode::ValidationFailed, "Decision target has no proposal");
    const auto& m = it->second->memory;
    MemoryItem item;
    item.id = m.id;
    item.title = m.title;
    item.body = m.body;
    item.kind = m.kind;
    item.tags = m.tags;
    item.source_refs = m.source_refs;
    item.status = MemoryStatus::Active;
    item.created_at = apply_time;
    item.updated_at = apply_time;
    item.proposal_id = fm.proposal_id;
    item.decision_document = document_path;
    auto bytes = markdown::serialize_memory_item(item);
    if (!bytes) return fail(KnowledgeErrorCode::ValidationFailed, bytes.error().message);
    PlannedMemoryWrite plan;
    plan.memory_id = m.id;
    plan.path = outcome.memory_path.value_or("Knowledge/memory/" + m.id + ".md");
    plan.staged_path = staging_dir(root, fm.id) / (m.id + ".md");
    // Must come before the next line, which moves the bytes away.
    plan.checksum = markdown::sha256_checksum_bytes(*bytes);
    plan.bytes = std::move(*bytes);
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Turns down repeated paths, paths that leave the vault and names already taken, all before a
// journal exists. A file may still appear between this check and publication; the hard link in
// publish_memory_file catches that case.
std::expected<void, ApplyServiceError> preflight_memory_paths(const ApplyEnv& env, const fs::path& root,
                                                              const std::vector<PlannedMemoryWrite>& plans) {
  std::set<std::string_view> seen;
  for (const auto& plan : plans) {
    if (!seen.insert(plan.path).second) {
      return fail(KnowledgeErrorCode::ValidationFailed, "Duplicate memory output path: " + plan.path);
    }
    if (auto inside = ensure_parent_inside_vault(root, plan.path); !inside) return std::unexpected(inside.error());
    auto exists = exact_or_case_insensitive_exists(env, root / plan.path);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return fail(KnowledgeErrorCode::AlreadyExists, "Memory output path already exists: " + plan.path);
  }
  return {};
}

// Makes the staged file visible under its final name, then checks it and drops the staged name.
std::expected<void, ApplyServiceError> publish_memory_file(const ApplyEnv& env, const fs::path& root,
                                                           const PlannedMemoryWrite& plan) {
  const fs::path destination = root / plan.path;
  if (auto d = env.fs.create_directories(destination.parent_path()); !d) {
    return std::unexpected(ApplyServiceError::io(d.error()));
  }
  // Linking fails when the destination exists, whereas a plain rename would silently replace a
  // file created since the preflight. It also puts the complete, already flushed content under the
  // name in one step.
  if (auto l = env.fs.hard_link(plan.staged_path, destination); !l) {
    if (l.error() == std::errc::file_exists) {
      return fail(KnowledgeErrorCode::AlreadyExists, "Memory output path already exists: " + plan.path);
    }
    return std::unexpected(ApplyServiceError::io(l.error()));
  }
  crash_point("memory.linked");
  return verify_published(env, destination, plan.staged_path, plan.checksum,
                          "Published memory checksum verification failed for " + plan.path);
}

FlowResult apply_with_memory_writes(const ApplyEnv& env, FlowInput in) {
  const std::string doc_id = in.document.frontmatter.known.id;
  auto plans = plan_memory_writes(in.root, in.document, in.outcomes, in.document_path, in.apply_time);
  if (!plans) return std::unexpected(plans.error());
  // The last check before anything is written to disk, so an error up to here needs no undoing.
  if (auto p = preflight_memory_paths(env, in.root, *plans); !p) return std::unexpected(p.error());

  std::vector<PlannedDestination> destinations;
  // Memory files are only created, so there is no earlier checksum to record.
  for (const auto& plan : *plans) destinations.push_back({plan.path, plan.checksum, std::nullopt});
  ApplyJournal journal = ApplyJournal::make(doc_id, in.document.frontmatter.known.proposal_id, in.document_path,
                                            in.checksum_before, destinations, in.outcomes, in.apply_time);
  const fs::path journal_file = journal_path(in.root, doc_id);
  if (auto w = write_journal_atomic(env, journal_file, journal); !w) return std::unexpected(w.error());

  // All files are staged before the first is published: if the third of three fails, no
  // destination has been touched yet.
  for (const auto& plan : *plans) {
    if (auto s = stage_file(env, plan.staged_path, plan.bytes, plan.checksum,
                            "Staged memory checksum verification failed for " + plan.memory_id);
        !s) {
      return std::unexpected(after_staging_failure(env, in.root, doc_id, journal_file, s.error()));
    }
  }

  for (const auto& plan : *plans) {
    // Recorded on disk before the link is made. If the process dies between the link and the next
    // journal write, the journal still names the one path whose state is uncertain.
    journal.inflight_publish_path = plan.path;
    if (auto w = write_journal(env, journal_file, journal); !w) return std::unexpected(w.error());
    // On failure inflight_publish_path is still set in the journal passed on, so the rollback can
    // see which file was being published.
    if (auto p = publish_memory_file(env, in.root, plan); !p) {
      return std::unexpected(after_publish_failure(env, journal, p.error(), in.root, journal_file));
    }
    // One journal write moves the path from in flight to created. With files a and b, the journal
    // on disk reads: a in flight; a created; a created and b in flight; a and b created.
    journal.created_paths.push_back(plan.path);
    journal.memory_checksums[plan.path] = plan.checksum;
    journal.inflight_publish_path.reset();
    // The file is published but the journal on disk may still call it in flight; the rollback is
    // given the journal in memory, which already lists it as created.
    if (auto w = write_journal(env, journal_file, journal); !w) {
      return std::unexpected(
          rollback_after_publish_journal_update_failure(env, journal, w.error(), in.root, journal_file));
    }
  }

  // Marks the end of publishing. If this write fails the files are still taken back; once it
  // succeeds, finish() keeps them whatever happens to the document.
  journal.state = ApplyJournalState::Finalized;
  journal.finalized_memory_paths = journal.created_paths;
  if (auto w = write_journal(env, journal_file, journal); !w) {
    return std::unexpected(rollback_after_publish_journal_update_failure(env, journal, w.error(), in.root, journal_file));
  }
  std::vector<std::string> committed;
  for (const auto& plan : *plans) committed.push_back(plan.path);
  return finish(env, in, journal, journal_file, {"memory", "Decision document save failed after memory finalization"},
                std::move(committed), {});
}

// A null `existing` means a new page. For an update the id, status and created_at carry over from
// the current page, while title, tags, sources, body and page type come from the proposal and
// updated_at moves to the apply time.
std::expected<std::string, ApplyServiceError> render_wiki_page_bytes(
    const decision_document::WikiProposalPage& page, const std::string& path, const WikiPage* existing,
    const std::string& proposal_id, const std::string& document_path, const std::string& apply_time) {
  auto type = wiki_page_type_from_string(page.page_type);
  if (!type) return fail(KnowledgeErrorCode::ValidationFailed, "Unsupported wiki page_type: " + page.page_type);
  WikiPage out;
  // A new page's id is derived from its path, so it does not depend on the title.
  out.id = existing ? existing->id : "wiki_" + markdown::sanitize_id_body(path);
  out.page_type = *type;
  out.title = page.title;
  out.tags = page.tags;
  out.source_refs = page.source_refs;
  out.body = page.body;
  out.status = existing ? existing->status : WikiPageStatus::Active;
  out.created_at = existing ? existing->created_at : apply_time;
  out.updated_at = apply_time;
  out.proposal_id = proposal_id;
  out.decision_document = document_path;
  auto bytes = markdown::serialize_wiki_page(out);
  if (!bytes) return fail(KnowledgeErrorCode::ValidationFailed, bytes.error().message);
  return std::move(*bytes);
}

// Checks and renders in one pass, because an update can be rendered only from the page now on
// disk. It reads the vault but writes nothing, and any failure drops the whole plan.
std::expected<std::vector<PlannedWikiWrite>, ApplyServiceError> plan_wiki_writes(
    const ApplyEnv& env, const fs::path& root, const ParsedDecisionDocument& document,
    const std::vector<ZeroWriteOutcome>& outcomes, const std::string& document_path, const std::string& apply_time) {
  std::map<std::string_view, const decision_document::WikiProposalBlock*> proposals;
  for (const auto& block : document.blocks) {
    if (const auto* p = block.wiki_proposal()) proposals.emplace(p->id, p);
  }
  const auto& fm = document.frontmatter.known;
  std::set<std::string> seen;
  std::vector<PlannedWikiWrite> plans;
  for (const auto& outcome : outcomes) {
    if (!outcome.is_write()) continue;
    auto it = proposals.find(outcome.target_change_id);
    if (it == proposals.end()) return fail(KnowledgeErrorCode::ValidationFailed, "Decision target has no wiki proposal");
    const auto& block = *it->second;
    const bool update = block.operation == "update_wiki_page";
    if (!update && block.operation != "create_wiki_page") {
      return fail(KnowledgeErrorCode::ValidationFailed, "Unsupported wiki proposal operation: " + block.operation);
    }
    std::string path;
    // A path in the outcome takes precedence; otherwise the proposal's path is validated and its
    // normalized form is used from here on.
    if (outcome.wiki_path) {
      path = *outcome.wiki_path;
    } else {
      auto normalized = markdown::validate_wiki_page_path(block.page.path, "wiki page path");
      if (!normalized) return fail(KnowledgeErrorCode::ValidationFailed, normalized.error().message);
      path = std::move(*normalized);
    }
    // Each check below looks at the disk as it is before publishing, so a second write to the same
    // path would be planned against content the first is about to change.
    if (!seen.insert(path).second) return fail(KnowledgeErrorCode::ValidationFailed, "Duplicate wiki output path: " + path);
    // Comes before the destination is tested or read, so a link leading out of the vault is
    // refused first.
    if (auto inside = ensure_parent_inside_vault(root, path); !inside) return std::unexpected(inside.error());
    const fs::path destination = root / path;
    std::optional<WikiPage> existing;
    if (!update) {
      auto exists = exact_or_case_insensitive_exists(env, destination);
      if (!exists) return std::unexpected(exists.error());
      if (*exists) return fail(KnowledgeErrorCode::AlreadyExists, "Wiki output path already exists: " + path);
    } else {
      // The checksum states which version of the page the proposal was written against; without it
      // an edit made since could not be told apart.
      if (!block.page.expected_checksum) {
        return fail(KnowledgeErrorCode::ValidationFailed, "Wiki update proposal requires expected_checksum");
      }
      auto current = env.fs.read(destination);
      if (!current) {
        if (current.error() == std::errc::no_such_file_or_directory) {
          return fail(KnowledgeErrorCode::ValidationFailed, "Wiki update path does not exist: " + path);
        }
        return std::unexpected(ApplyServiceError::io(current.error()));
      }
      // Tested before decoding and parsing, so a page that was edited into something malformed is
      // reported as changed and not as invalid.
      if (markdown::sha256_checksum_bytes(*current) != *block.page.expected_checksum) {
        return fail(KnowledgeErrorCode::DocumentChanged, "Wiki page changed before apply: " + path);
      }
      if (!is_valid_utf8(*current)) return fail(KnowledgeErrorCode::ValidationFailed, "Wiki page is not UTF-8: " + path);
      auto parsed = markdown::parse_wiki_page(*current);
      if (!parsed) {
        return fail(KnowledgeErrorCode::ValidationFailed,
                    fmt::format("{}: {}", parsed.error().field, parsed.error().message));
      }
      existing = std::move(*parsed);
    }
    auto bytes = render_wiki_page_bytes(block.page, path, existing ? &*existing : nullptr, fm.proposal_id,
                                        document_path, apply_time);
    if (!bytes) return std::unexpected(bytes.error());
    PlannedWikiWrite plan;
    // Hashing the full path gives one flat file name per page: a/x.md and b/x.md do not clash, and
    // no subdirectories are needed in the staging area.
    plan.staged_path = staging_dir(root, fm.id) / (markdown::sha256_hex(path) + ".md");
    // The path is moved only now, after the rendering and the staged name have used it.
    plan.path = std::move(path);
    plan.checksum = markdown::sha256_checksum_bytes(*bytes);
    plan.bytes = std::move(*bytes);
    // Left empty for new pages; for updates it goes into the journal and guards the replacement in
    // publish_wiki_file.
    if (update) plan.expected_checksum = block.page.expected_checksum;
    plan.is_update = update;
    plans.push_back(std::move(plan));
  }
  return plans;
}

std::expected<void, ApplyServiceError> stage_wiki_file(const ApplyEnv& env, const PlannedWikiWrite& plan) {
  return stage_file(env, plan.staged_path, plan.bytes, plan.checksum,
                    "Staged wiki checksum verification failed for " + plan.path);
}

// A new page is linked from its staged file, as for memory. An update replaces the page from
// plan.bytes, and its staged copy is simply removed once the result is verified.
std::expected<void, ApplyServiceError> publish_wiki_file(const ApplyEnv& env, const fs::path& root,
                                                         const PlannedWikiWrite& plan) {
  const fs::path destination = root / plan.path;
  if (plan.is_update) {
    // Compares the checksum again, since the page may have been edited after planning read it.
    if (auto r = guarded_replace_file(env, destination, plan.expected_checksum.value_or(""), plan.bytes); !r) {
      // The guard's message speaks of a decision document, so the text is replaced with one naming
      // the page. The code must stay DocumentChanged: apply_with_wiki_writes tests it to decide
      // whether the page is still in flight.
      if (r.error().code == KnowledgeErrorCode::DocumentChanged) {
        auto e = r.error();
        e.message = "Wiki page changed during apply: " + plan.path;
        return std::unexpected(std::move(e));
      }
      return std::unexpected(r.error());
    }
  } else {
    if (auto d = env.fs.create_directories(destination.parent_path()); !d) {
      return std::unexpected(ApplyServiceError::io(d.error()));
    }
    // As with memory files, an existing destination makes the link fail and is left untouched.
    if (auto l = env.fs.hard_link(plan.staged_path, destination); !l) {
      if (l.error() == std::errc::file_exists) {
        return fail(KnowledgeErrorCode::AlreadyExists, "Wiki output path already exists: " + plan.path);
      }
      return std::unexpected(ApplyServiceError::io(l.error()));
    }
  }
  crash_point("wiki.published");
  return verify_published(env, destination, plan.staged_path, plan.checksum,
                          "Published wiki checksum verification failed for " + plan.path);
}

// Follows the same order as the memory flow; the difference lies in failures after a page has been
// updated, which ask for recovery where a run of new pages would be rolled back.
FlowResult apply_with_wiki_writes(const ApplyEnv& env, FlowInput in) {
  const std::string doc_id = in.document.frontmatter.known.id;
  auto plans = plan_wiki_writes(env, in.root, in.document, in.outcomes, in.document_path, in.apply_time);
  if (!plans) return std::unexpected(plans.error());

  std::vector<PlannedDestination> destinations;
  // expected_checksum is set for updates and empty for new pages.
  for (const auto& plan : *plans) destinations.push_back({plan.path, plan.checksum, plan.expected_checksum});
  ApplyJournal journal = ApplyJournal::make_wiki(doc_id, in.document.frontmatter.known.proposal_id, in.document_path,
                                                 in.checksum_before, destinations, in.outcomes, in.apply_time);
  const fs::path journal_file = journal_path(in.root, doc_id);
  if (auto w = write_journal_atomic(env, journal_file, journal); !w) return std::unexpected(w.error());

  for (const auto& plan : *plans) {
    if (auto s = stage_wiki_file(env, plan); !s) {
      return std::unexpected(after_staging_failure(env, in.root, doc_id, journal_file, s.error()));
    }
  }

  bool any_update = false;
  for (const auto& plan : *plans) {
    journal.inflight_publish_path = plan.path;
    if (auto w = write_journal(env, journal_file, journal); !w) return std::unexpected(w.error());
    if (auto p = publish_wiki_file(env, in.root, plan); !p) {
      // A page found changed was left as it was: it is not this run's to take back.
      if (plan.is_update && p.error().code == KnowledgeErrorCode::DocumentChanged) journal.inflight_publish_path.reset();
      return std::unexpected(after_publish_failure(env, journal, p.error(), in.root, journal_file));
    }
    (plan.is_update ? journal.updated_paths : journal.created_paths).push_back(plan.path);
    // Remembered for the finalizing step, where a single update rules out rolling back the run.
    any_update = any_update || plan.is_update;
    journal.wiki_checksums[plan.path] = plan.checksum;
    journal.inflight_publish_path.reset();
    if (auto w = write_journal(env, journal_file, journal); !w) {
      // The plan holds only the new text of an updated page, so the old text cannot be restored
      // from it. The error therefore calls for recovery, while a newly created page can be taken
      // back by deleting it.
      if (plan.is_update) {
        return std::unexpected(persist_cleanup_required_error(
            env, journal, "Journal update failed after wiki update publish: " + w.error().message, journal_file,
            KnowledgeErrorCode::ApplyRecoveryRequired));
      }
      return std::unexpected(
          rollback_after_publish_journal_update_failure(env, journal, w.error(), in.root, journal_file));
    }
  }

  journal.state = ApplyJournalState::Finalized;
  std::vector<std::string> committed;
  for (const auto& plan : *plans) committed.push_back(plan.path);
  // Lists new and updated pages together in plan order, unlike created_paths and updated_paths,
  // which keep them apart.
  journal.finalized_wiki_paths = committed;
  if (auto w = write_journal(env, journal_file, journal); !w) {
    // One update among several new pages is enough to take this branch; the new pages then stay in
    // place too.
    if (any_update) {
      return std::unexpected(persist_cleanup_required_error(
          env, journal, "Journal finalization failed after wiki update publish: " + w.error().message, journal_file,
          KnowledgeErrorCode::ApplyRecoveryRequired));
    }
    return std::unexpected(rollback_after_publish_journal_update_failure(env, journal, w.error(), in.root, journal_file));
  }
  // Passes the pages as wiki paths and leaves the memory list empty; the memory flow does the
  // reverse.
  return finish(env, in, journal, journal_file, {"wiki", "Decision document save failed after wiki finalization"}, {},
                std::move(committed));
}

}  // namespace tavo::knowledge::apply
