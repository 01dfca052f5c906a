/*
 * Turns a request to apply a decision document into file changes in the vault and an answer
 * envelope. The command finds the vault root, runs the apply and then reports the committed paths
 * to the search index. The apply reads the document once without locks to learn its id, takes the
 * locks, and reads it again; later decisions rest on that second reading. A journal left by an
 * earlier apply is dealt with before the document is judged afresh. Documents whose outcomes write
 * nothing are saved directly, and the others go to the memory or wiki flow.
 */
#include "knowledge/apply/apply.hpp"

#include "common/utf8.hpp"
#include "knowledge/apply/crash_point.hpp"
#include "knowledge/apply/file_ops.hpp"
#include "knowledge/apply/flows.hpp"
#include "knowledge/apply/journal.hpp"
#include "knowledge/apply/locks.hpp"
#include "knowledge/apply/outcomes.hpp"
#include "knowledge/apply/recovery.hpp"
#include "knowledge/checksums.hpp"
#include "knowledge/decision_parser.hpp"
#include "knowledge/envelope.hpp"
#include "knowledge/ids.hpp"
#include "knowledge/integrity.hpp"
#include "knowledge/rerender.hpp"
#include "knowledge/safe_paths.hpp"

namespace tavo::knowledge::apply {
namespace {

// Bytes that are not valid UTF-8 are reported as an I/O error, so the parser only sees valid text.
std::expected<std::string, ApplyServiceError> read_text(const ApplyEnv& env, const fs::path& file) {
  auto bytes = env.fs.read(file);
  if (!bytes) return std::unexpected(ApplyServiceError::io(bytes.error()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(ApplyServiceError::io("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// Parses, then checks the id before any lock, journal or staging path is built from it.
std::expected<ParsedDecisionDocument, ApplyServiceError> parse_document(std::string_view text) {
  auto parsed = decision_document::parse_decision_document(text);
  if (!parsed) return std::unexpected(ApplyServiceError::make(parsed.error().code, parsed.error().message));
  if (auto id = decision_document::validate_prefixed_id(parsed->frontmatter.known.id, KnowledgeIdPrefix::Document,
                                                        "document id");
      !id) {
    return std::unexpected(ApplyServiceError::make(id.error().code, id.error().message));
  }
  return std::move(*parsed);
}

// Only the document itself changes here, so a single guarded replacement is enough and no journal
// is written. The document is updated in place, rendered, and swapped in against the checksum of
// the bytes read under the locks.
ApplyResult apply_without_writes(const ApplyEnv& env, ParsedDecisionDocument& document, const fs::path& file,
                                 const std::string& path, const std::string& checksum,
                                 const std::vector<ZeroWriteOutcome>& outcomes, ApplyDecisionDocumentStatus status,
                                 const std::string& apply_time) {
  apply_decision_updates(document, outcomes, to_string(status), apply_time);
  auto text = decision_document::render_decision_document(document);
  if (!text) return std::unexpected(ApplyServiceError::make(text.error().code, text.error().message));
  if (auto saved = guarded_replace_file(env, file, checksum, *text); !saved) return std::unexpected(saved.error());
  return apply_result_from_outcomes(document.frontmatter.known.id, path, status, outcomes, {}, {}, false, std::nullopt,
                                    {}, std::nullopt);
}

}  // namespace

// Looks only at the form of the request and touches no file. The source must match exactly, so
// even a trailing space is refused.
std::expected<void, ApplyServiceError> validate_apply_request(const ApplyDecisionDocumentRequest& request) {
  if (request.source != kApplySource) {
    return std::unexpected(ApplyServiceError::validation("Unsupported decision document apply source"));
  }
  if (auto c = markdown::validate_sha256_checksum(request.expected_checksum, "expected_checksum"); !c) {
    return std::unexpected(ApplyServiceError::validation(c.error().message));
  }
  return {};
}

// The prefix is tested on the normalised path, so a spelling with backslashes can pass, while
// "knowledge/decisions/x.md" fails because case counts.
std::expected<std::string, ApplyServiceError> validate_decision_document_path(std::string_view path) {
  auto normalized = markdown::validate_safe_vault_relative_path(path, "path");
  if (!normalized) return std::unexpected(ApplyServiceError::validation(normalized.error().message));
  if (!normalized->starts_with(kDecisionsPrefix)) {
    return std::unexpected(ApplyServiceError::validation("Decision document path must be under Knowledge/decisions/"));
  }
  return std::move(*normalized);
}

ApplyResult apply_decision_document_with_locks(const ApplyEnv& env, const fs::path& root,
                                               const ApplyDecisionDocumentRequest& request) {
  if (auto v = validate_apply_request(request); !v) return std::unexpected(v.error());
  auto normalized = validate_decision_document_path(request.path);
  if (!normalized) return std::unexpected(normalized.error());
  const std::string& path = *normalized;
  const fs::path document_file = root / path;
  // Checked before the first read, so a linked folder leading out of the vault is not followed
  // even for reading.
  if (auto inside = ensure_parent_inside_vault(root, path); !inside) return std::unexpected(inside.error());

  // This reading serves to find the document id, which names the apply lock, the journal and the
  // staging folder.
  auto first_text = read_text(env, document_file);
  if (!first_text) return std::unexpected(first_text.error());
  auto first = parse_document(*first_text);
  if (!first) return std::unexpected(first.error());
  // Locks, journal and staging area are only ever made inside the vault.
  const std::string staging = std::string(kStagingDir) + "/" + first->frontmatter.known.id;
  for (std::string_view dir : {kApplyLockDir, kDocumentWriteLockDir, kJournalDir, std::string_view(staging)}) {
    if (auto inside = ensure_inside_vault(root, dir, dir); !inside) return std::unexpected(inside.error());
  }
  // A leftover journal naming files out of the vault is refused before its stale locks are
  // taken over; it is checked again under the locks.
  if (auto leftover = read_journal(env, root, first->frontmatter.known.id); leftover && *leftover) {
    if (auto inside = ensure_journal_inside_vault(root, **leftover); !inside) return std::unexpected(inside.error());
  }

  // The apply lock goes by document id and the write lock by normalised path, so different
  // spellings of one path meet at the same lock. Both are locals and stay held until this function
  // returns, through the flows called at the end.
  auto apply_lock = ApplyLock::acquire(env, root, first->frontmatter.known.id);
  if (!apply_lock) return std::unexpected(apply_lock.error());
  auto write_lock = DocumentWriteLock::acquire(env, root, path);
  if (!write_lock) return std::unexpected(write_lock.error());
  crash_point("apply.locked");

  // From here on only the reading made under the locks counts.
  auto text = read_text(env, document_file);
  if (!text) return std::unexpected(text.error());
  const std::string checksum = markdown::sha256_checksum_bytes(*text);
  auto document = parse_document(*text);
  if (!document) return std::unexpected(document.error());
  const std::string doc_id = document->frontmatter.known.id;

  auto journal = read_journal(env, root, doc_id);
  if (!journal) return std::unexpected(journal.error());
  // This comes before the checksum comparison, because an interrupted apply may already have
  // rewritten the document, and the caller's checksum would then no longer match. An empty answer
  // means that the apply goes on as a fresh one.
  if (*journal) {
    auto handled = handle_existing_journal(env, std::move(**journal), root, document_file, path, request, checksum,
                                           journal_path(root, doc_id), *document);
    if (!handled) return std::unexpected(handled.error());
    if (*handled) return std::move(**handled);
  }

  // Tested before the status, so a document that was edited and is also no longer pending is
  // reported as changed.
  if (checksum != request.expected_checksum) {
    return std::unexpected(
        ApplyServiceError::make(KnowledgeErrorCode::DocumentChanged, "Decision document changed before apply"));
  }
  if (document->frontmatter.known.status != "pending") {
    return std::unexpected(ApplyServiceError::not_pending("Decision document is not pending"));
  }
  if (auto integrity = decision_document::validate_decision_document_integrity(*document, root); !integrity) {
    return std::unexpected(ApplyServiceError::make(integrity.error().code, integrity.error().message));
  }
  auto outcomes = collect_decision_outcomes(*document);
  if (!outcomes) return std::unexpected(outcomes.error());
  const auto status = status_for_outcomes(*outcomes);
  // Taken once and handed on, so that the records of one apply carry the same time.
  const std::string apply_time = env.timestamp();

  bool any_write = false;
  for (const auto& o : *outcomes) any_write = any_write || o.is_write();
  // One writing outcome is enough to take the journaled path: with yes, no and other answers
  // together, the rejected and revised ones travel along in the same input.
  if (!any_write) {
    return apply_without_writes(env, *document, document_file, path, checksum, *outcomes, status, apply_time);
  }
  // Copied out now because the next statement moves the document away.
  const std::string target_kind = document->frontmatter.known.target_kind;
  FlowInput input{root, document_file, path, std::move(*document), checksum, std::move(*outcomes), status, apply_time};
  if (target_kind == "memory") return apply_with_memory_writes(env, std::move(input));
  if (target_kind == "wiki") return apply_with_wiki_writes(env, std::move(input));
  return std::unexpected(ApplyServiceError::validation("Unsupported decision document target_kind"));
}

ApplyResult apply_decision_document_for_root(const ApplyEnv& env, const fs::path& root,
                                             const ApplyDecisionDocumentRequest& request) {
  return apply_decision_document_with_locks(env, root, request);
}

// Failures become error envelopes instead of leaving by another route. A missing vault_root
// function is treated like a vault that is not open.
nlohmann::ordered_json run_apply_command(const ApplyEnv& env, const ApplyServices& services,
                                         const ApplyDecisionDocumentRequest& request) {
  auto root = services.vault_root ? services.vault_root()
                                  : std::expected<std::string, std::string>(std::unexpected("No vault is currently open"));
  if (!root) return error_envelope(KnowledgeError{KnowledgeErrorCode::IoError, root.error(), std::nullopt});
  auto result = apply_decision_document_for_root(env, fs::path(*root), request);
  if (!result) return error_envelope(to_knowledge_error(result.error()));
  // Runs after the apply has returned and its locks are gone. The files are already committed by
  // then, so a refused notice becomes a warning and the answer stays ok.
  if (services.notify_written) {
    for (const auto* list : {&result->committed_memory_paths, &result->committed_wiki_paths}) {
      for (const auto& path : *list) {
        if (auto n = services.notify_written(path, kSearchSource); !n) result->warnings.push_back(n.error());
      }
    }
  }
  return ok_envelope(*result);
}

}  // namespace tavo::knowledge::apply
