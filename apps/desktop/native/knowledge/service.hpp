// The knowledge tree of a vault (its fourteen directories, their creation and status) and the
// publication of composed decision documents under their document write lock, with the five
// proposal pipelines from request to file.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "knowledge/knowledge_error.hpp"
#include "knowledge/proposal.hpp"
#include "knowledge/requests.hpp"

namespace tavo::knowledge::service {

namespace fs = std::filesystem;

template <class T>
using ServiceResult = std::expected<T, KnowledgeError>;

// In order of inspection, creation and `created_dirs`.
inline constexpr std::array<std::string_view, 14> kRequiredDirs{
    "Knowledge",
    "Knowledge/memory",
    "Knowledge/proposals",
    "Knowledge/decisions",
    "Knowledge/wiki",
    "Knowledge/wiki/sources",
    "Knowledge/wiki/concepts",
    "Knowledge/wiki/entities",
    "Knowledge/wiki/synthesis",
    ".tavo/knowledge",
    ".tavo/knowledge/apply-journal",
    ".tavo/knowledge/apply-tmp",
    ".tavo/knowledge/apply-lock",
    ".tavo/knowledge/document-write-lock",
};
inline constexpr std::string_view kDocumentWriteLockDir = ".tavo/knowledge/document-write-lock";
inline constexpr std::string_view kDocumentWriteBusy = "Decision document write is already in progress";

struct KnowledgeStatusResult {
  bool initialized = false;
  bool root_exists = false;
  bool memory_dir_exists = false;
  bool proposals_dir_exists = false;
  bool decisions_dir_exists = false;
  bool wiki_dir_exists = false;
  bool cache_dir_exists = false;
  friend bool operator==(const KnowledgeStatusResult&, const KnowledgeStatusResult&) = default;
};

struct KnowledgeInitResult {
  KnowledgeStatusResult status;
  std::vector<std::string> created_dirs;
};

struct CreateDecisionDocumentResult {
  std::string doc_id;
  std::string proposal_id;
  std::string path;
  std::string title;
  bool created = true;
  bool should_open = true;
};

void to_json(nlohmann::ordered_json& j, const KnowledgeStatusResult& r);
void to_json(nlohmann::ordered_json& j, const KnowledgeInitResult& r);
void to_json(nlohmann::ordered_json& j, const CreateDecisionDocumentResult& r);

// Metadata following links: a directory, not one, or "IO_ERROR" with the system's text (also
// for a path under a regular file).
ServiceResult<bool> is_dir(const fs::path& path);
std::expected<bool, std::string> path_exists(const fs::path& path);
// The inspection of one required entry: a regular file refuses, and so does an entry that
// would lie outside the vault through a symbolic link ("UNSAFE_PATH").
ServiceResult<void> reject_file_at_required_dir(const fs::path& root, std::string_view entry);

ServiceResult<KnowledgeInitResult> knowledge_init_for_root(const fs::path& root);
ServiceResult<KnowledgeStatusResult> knowledge_status_for_root(const fs::path& root);

// "UNSAFE_PATH" when `path` (absolute, below `root`) resolves through a symbolic link to a
// place outside the vault; `relative` names it in the message.
ServiceResult<void> ensure_inside_vault(const fs::path& root, const fs::path& path, std::string_view relative);

// The write lock of one decision document path: its lock file, removed on release.
class DocumentWriteLock {
 public:
  // root/.tavo/knowledge/document-write-lock/{sha256 hex of `document`}.lock, made exclusively;
  // an existing one answers "APPLY_IN_PROGRESS" at once.
  static ServiceResult<DocumentWriteLock> acquire(const fs::path& root, std::string_view document);

  DocumentWriteLock(DocumentWriteLock&& other) noexcept;
  DocumentWriteLock& operator=(DocumentWriteLock&&) = delete;
  DocumentWriteLock(const DocumentWriteLock&) = delete;
  ~DocumentWriteLock();
  const fs::path& path() const { return path_; }

 private:
  explicit DocumentWriteLock(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The lock file name of a vault-relative document path.
std::string document_write_lock_name(std::string_view document);

// The path itself (links followed), or a sibling whose UTF-8 name equals its name after
// folding ASCII capitals.
ServiceResult<bool> exact_or_case_insensitive_exists(const fs::path& path);

struct AlreadyExists {};
// Exclusive creation of root/`relative` with `bytes`, fsync, read-back check: the checksum
// of the bytes, or AlreadyExists when a file of that name is there.
ServiceResult<std::variant<std::string, AlreadyExists>> write_exclusive_verified(const fs::path& root,
                                                                                std::string_view relative,
                                                                                std::string_view bytes);

// Refuses a composed text whose parse differs from the records composed, then writes it as
// "Knowledge/decisions/{path time}-{stem}.md" under the first free of 100 stems.
ServiceResult<CreateDecisionDocumentResult> publish_decision_document(const fs::path& root,
                                                                      const proposal::RenderedDecisionDocument& doc,
                                                                      std::string_view slug,
                                                                      std::chrono::system_clock::time_point now);

ServiceResult<void> validate_wiki_proposal_paths_for_root(const fs::path& root,
                                                          const proposal::NormalizedWikiProposal& proposal);

ServiceResult<CreateDecisionDocumentResult> create_decision_document_for_root(
    const fs::path& root, const CreateDecisionDocumentRequest& request, ProposalRequestSource source);
ServiceResult<CreateDecisionDocumentResult> create_wiki_decision_document_for_root(
    const fs::path& root, const WikiProposePageRequest& request, ProposalRequestSource source);
ServiceResult<CreateDecisionDocumentResult> create_wiki_update_decision_document_for_root(
    const fs::path& root, const WikiProposeUpdateRequest& request, ProposalRequestSource source);

}  // namespace tavo::knowledge::service
