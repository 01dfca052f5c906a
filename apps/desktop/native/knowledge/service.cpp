/*
 * Sets up and inspects the Knowledge directories below a vault root and publishes decision
 * documents there. A create call first makes the directories, then normalises the request, renders
 * it to markdown and hands the text to the publishing step, with wiki requests also checked
 * against the pages on disk. Publishing parses the text back, then tries numbered file names, each
 * under its own lock file, until one can be created exclusively and reads back with the right
 * checksum. Nothing is kept in memory between calls: the file system holds the state, and failures
 * travel back as KnowledgeError values.
 */
#include "knowledge/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "knowledge/checksums.hpp"
#include "knowledge/decision_parser.hpp"
#include "knowledge/safe_paths.hpp"
#include "knowledge/timestamps.hpp"

namespace tavo::knowledge::service {
namespace {

namespace dd = decision_document;

constexpr int kCandidates = 100;
// Bounds the stem of a numbered candidate, suffix included; the first candidate uses the slug at
// its full length.
constexpr std::size_t kMaxStemChars = 80;

KnowledgeError error(KnowledgeErrorCode code, std::string message) { return {code, std::move(message), std::nullopt}; }
KnowledgeError io_error(std::string message) { return error(KnowledgeErrorCode::IoError, std::move(message)); }

// stat() following links: 0, or the errno.
int stat_errno(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }

// Folds A to Z only and compares other bytes exactly, so "Plan.md" equals "PLAN.md" but accented
// letters in different case stay different. The early size check is valid because this folding
// never changes a length.
bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// One write() may take fewer bytes than offered, so the loop drops what was taken and goes on, and
// an interrupted call is repeated. The fsync() at the end makes success mean that the system has
// been asked to put the data on the device, not just into its cache. The caller keeps ownership of
// the descriptor.
ServiceResult<void> write_all_synced(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(last_os_error_text()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(io_error(last_os_error_text()));
  return {};
}

// The composed text must parse into the frontmatter and blocks it was composed from: request
// text can never add, drop or reshape a block.
ServiceResult<void> verify_composition(const proposal::RenderedDecisionDocument& doc) {
  auto parsed = dd::parse_decision_document(doc.markdown);
  if (!parsed) {
    return std::unexpected(error(KnowledgeErrorCode::ValidationFailed,
                                 "Composed decision document does not read back: " + parsed.error().message));
  }
  // The block counts must be equal before the loop indexes both lists with the same i. Once a
  // difference is found, the condition on `same` ends the loop.
  bool same = parsed->frontmatter.known == doc.frontmatter && parsed->blocks.size() == doc.blocks.size();
  for (std::size_t i = 0; same && i < doc.blocks.size(); ++i) same = parsed->blocks[i].payload == doc.blocks[i].payload;
  if (!same) {
    return std::unexpected(
        error(KnowledgeErrorCode::ValidationFailed, "Composed decision document does not read back as composed"));
  }
  return {};
}

// The suffix is paid for out of the 80, so numbered stems do not grow past it. With an 80-byte
// slug and n = 12, the suffix "-12" takes 3 and the slug is cut to 77. A short slug is kept whole:
// "plan" becomes "plan-2".
std::string candidate_stem(std::string_view slug, int n) {
  if (n == 1) return std::string(slug);
  const std::string suffix = fmt::format("-{}", n);
  std::string stem(slug.substr(0, std::min(slug.size(), kMaxStemChars - suffix.size())));
  return stem + suffix;
}

}  // namespace

// ordered_json writes keys in the order they are inserted, so the order of these assignments is
// the order in the output.
void to_json(nlohmann::ordered_json& j, const KnowledgeStatusResult& r) {
  j = nlohmann::ordered_json::object();
  j["initialized"] = r.initialized;
  j["root_exists"] = r.root_exists;
  j["memory_dir_exists"] = r.memory_dir_exists;
  j["proposals_dir_exists"] = r.proposals_dir_exists;
  j["decisions_dir_exists"] = r.decisions_dir_exists;
  j["wiki_dir_exists"] = r.wiki_dir_exists;
  j["cache_dir_exists"] = r.cache_dir_exists;
}

void to_json(nlohmann::ordered_json& j, const KnowledgeInitResult& r) {
  // Has to come first: the status overload replaces j with a new object and would discard a key
  // added earlier. The result is one flat object, not a nested status.
  to_json(j, r.status);
  j["created_dirs"] = r.created_dirs;
}

void to_json(nlohmann::ordered_json& j, const CreateDecisionDocumentResult& r) {
  j = nlohmann::ordered_json::object();
  j["doc_id"] = r.doc_id;
  j["proposal_id"] = r.proposal_id;
  j["path"] = r.path;
  j["title"] = r.title;
  j["created"] = r.created;
  j["should_open"] = r.should_open;
}

// Links are followed, so a link to a directory counts as one. Only ENOENT means "no"; other
// failures, such as a denied permission or a file in the middle of the path, are returned as
// errors instead of passing for a missing directory.
ServiceResult<bool> is_dir(const fs::path& path) {
  struct stat st {};
  const int err = stat_errno(path, st);
  if (err == 0) return S_ISDIR(st.st_mode);
  if (err == ENOENT) return false;
  return std::unexpected(io_error(os_error_text(err)));
}

// Accepts any file type. The error is bare text, which leaves the choice of error code to the
// caller.
std::expected<bool, std::string> path_exists(const fs::path& path) {
  struct stat st {};
  const int err = stat_errno(path, st);
  if (err == 0) return true;
  if (err == ENOENT) return false;
  return std::unexpected(os_error_text(err));
}

// Compares paths with links resolved, so a directory inside the vault that links elsewhere is
// refused. The root must exist, but the path need not: weakly_canonical() resolves the part that
// exists and appends the rest. This lets callers check a directory before they create it.
ServiceResult<void> ensure_inside_vault(const fs::path& root, const fs::path& path, std::string_view relative) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(io_error(os_error_text(ec)));
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return std::unexpected(io_error(os_error_text(ec)));
  std::string base = canonical_root.native();
  // The closing slash keeps siblings out: with the root "/data/vault", the path "/data/vault2/x"
  // starts with the root's text but not with "/data/vault/". A root of "/" already ends in one and
  // gets no second.
  if (!base.ends_with('/')) base += '/';
  const std::string& target = resolved.native();
  if (target == canonical_root.native() || target.starts_with(base)) return {};
  return std::unexpected(
      error(KnowledgeErrorCode::UnsafePath, fmt::format("Knowledge path resolves outside the vault: {}", relative)));
}

// A missing entry passes, since initialisation is about to create it. A regular file is reported
// as AlreadyExists here, with the entry named, before any directory creation is attempted.
ServiceResult<void> reject_file_at_required_dir(const fs::path& root, std::string_view entry) {
  struct stat st {};
  const int err = stat_errno(root / entry, st);
  if (err != 0 && err != ENOENT) {
    return std::unexpected(io_error(fmt::format("Failed to inspect {}: {}", entry, os_error_text(err))));
  }
  if (err == 0 && S_ISREG(st.st_mode)) {
    return std::unexpected(error(KnowledgeErrorCode::AlreadyExists,
                                 fmt::format("Required Knowledge directory path exists as a file: {}", entry)));
  }
  return ensure_inside_vault(root, root / entry, entry);
}

ServiceResult<KnowledgeStatusResult> knowledge_status_for_root(const fs::path& root) {
  KnowledgeStatusResult r;
  // The two arrays are parallel: field i receives the answer for entry i. The entries are picked
  // from kRequiredDirs by position, so reordering that list changes which directory a flag
  // describes. Entries 5 to 8 are not looked at and do not affect `initialized`.
  bool* fields[] = {&r.root_exists,          &r.memory_dir_exists, &r.proposals_dir_exists,
                    &r.decisions_dir_exists, &r.wiki_dir_exists,   &r.cache_dir_exists};
  const std::string_view entries[] = {kRequiredDirs[0], kRequiredDirs[1], kRequiredDirs[2],
                                      kRequiredDirs[3], kRequiredDirs[4], kRequiredDirs[9]};
  for (std::size_t i = 0; i < 6; ++i) {
    auto d = is_dir(root / entries[i]);
    if (!d) return std::unexpected(d.error());
    *fields[i] = *d;
  }
  r.initialized = r.root_exists && r.memory_dir_exists && r.proposals_dir_exists && r.decisions_dir_exists &&
                  r.wiki_dir_exists && r.cache_dir_exists;
  return r;
}

ServiceResult<KnowledgeInitResult> knowledge_init_for_root(const fs::path& root) {
  // The whole list is inspected before anything is created.
  for (auto entry : kRequiredDirs) {
    // Inspecting the full list in a separate pass means that a conflict at a late entry is found
    // while the vault is still untouched.
    if (auto r = reject_file_at_required_dir(root, entry); !r) return std::unexpected(r.error());
  }
  KnowledgeInitResult result;
  for (auto entry : kRequiredDirs) {
    const fs::path path = root / entry;
    // Asked before the creation because create_directories() also succeeds on a directory that is
    // already there. It makes missing parents too, so created_dirs can name a parent only if the
    // list has it before its children. A second run on a complete tree reports nothing created.
    auto exists = path_exists(path);
    if (!exists) return std::unexpected(io_error(exists.error()));
    if (!*exists) result.created_dirs.emplace_back(entry);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(io_error(fmt::format("Failed to create {}: {}", entry, os_error_text(ec))));
  }
  // The status is read back from disk rather than assumed from the successful calls above.
  auto status = knowledge_status_for_root(root);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

// Hashing turns a path with slashes into a single file name of fixed length. The text is hashed
// exactly as given, so callers contend for the same lock only when they spell the document path
// identically.
std::string document_write_lock_name(std::string_view document) {
  return markdown::sha256_hex(document) + ".lock";
}

// The lock is the existence of the file: O_CREAT with O_EXCL lets exactly one caller create it,
// and the descriptor is closed at once because it carries no meaning. There is no waiting; a lock
// that is already held comes back as ApplyInProgress. The directory is checked against the vault
// before it is created, so no directory is made through a link that leads outside.
ServiceResult<DocumentWriteLock> DocumentWriteLock::acquire(const fs::path& root, std::string_view document) {
  const fs::path dir = root / kDocumentWriteLockDir;
  if (auto r = ensure_inside_vault(root, dir, kDocumentWriteLockDir); !r) return std::unexpected(r.error());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(os_error_text(ec)));
  fs::path path = dir / document_write_lock_name(document);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(error(KnowledgeErrorCode::ApplyInProgress, std::string(kDocumentWriteBusy)));
    return std::unexpected(io_error(last_os_error_text()));
  }
  ::close(fd);
  return DocumentWriteLock(std::move(path));
}

// The standard does not promise that a moved-from path is empty, so it is cleared explicitly.
// Otherwise both objects could unlink the file, and the later one might remove a lock that someone
// else has taken in the meantime.
DocumentWriteLock::DocumentWriteLock(DocumentWriteLock&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

DocumentWriteLock::~DocumentWriteLock() {
  // An empty path marks an object that no longer owns a lock.
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Finds a name that differs only in ASCII case even on a case-sensitive file system, so that two
// documents cannot end up differing by case alone. Only the last component is compared this way;
// the parent must match as spelled. A dangling link looks missing to stat() but is still found by
// the directory scan.
ServiceResult<bool> exact_or_case_insensitive_exists(const fs::path& path) {
  struct stat st {};
  const int err = stat_errno(path, st);
  if (err == 0) return true;
  if (err != ENOENT) return std::unexpected(io_error(os_error_text(err)));
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().native();
  // A name that is not valid UTF-8 gets the exact check only, as the scan below compares valid
  // names.
  if (parent.empty() || !is_valid_utf8(name)) return false;
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) {
    if (errno == ENOENT) return false;
    return std::unexpected(io_error(last_os_error_text()));
  }
  bool found = false;
  // readdir() returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero beforehand.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view entry = e->d_name;
    if (is_valid_utf8(entry) && ascii_fold_equal(entry, name)) {
      found = true;
      break;
    }
  }
  // Saved before closedir(), which may overwrite errno. After a match the loop ended by choice, so
  // errno says nothing about the scan.
  const int read_err = found ? 0 : errno;
  ::closedir(dir);
  if (read_err != 0) return std::unexpected(io_error(os_error_text(read_err)));
  return found;
}

// Returns the checksum of the written bytes, or AlreadyExists when the name is taken, which is a
// normal outcome that lets the caller try another name. Other failures are errors.
ServiceResult<std::variant<std::string, AlreadyExists>> write_exclusive_verified(const fs::path& root,
                                                                                std::string_view relative,
                                                                                std::string_view bytes) {
  const fs::path path = root / relative;
  const fs::path parent = path.parent_path();
  if (auto r = ensure_inside_vault(root, parent, relative); !r) return std::unexpected(r.error());
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_error(os_error_text(ec)));

  // O_EXCL makes the check for an existing file and the creation one atomic step, so an existing
  // document is never overwritten. A link in the final position is refused as well, even a
  // dangling one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return AlreadyExists{};
    return std::unexpected(io_error(last_os_error_text()));
  }
  auto written = write_all_synced(fd, bytes);
  // The close runs whether or not the write succeeded, and its error is used only after a
  // successful write, so the first failure is the one reported.
  if (::close(fd) != 0 && written) written = std::unexpected(io_error(last_os_error_text()));
  if (!written) return std::unexpected(written.error());
  (void)sync_directory(parent);  // the new entry's durability; the file itself is complete

  // Reads the file again and compares checksums, so success depends on what the file now returns
  // and not only on write() having accepted the bytes.
  auto back = read_file(path);
  if (!back) return std::unexpected(io_error(os_error_text(back.error())));
  std::string expected = markdown::sha256_checksum_bytes(bytes);
  const std::string actual = markdown::sha256_checksum_bytes(*back);
  if (actual == expected) return expected;

  // A file with the wrong content is removed so that it is not taken for a published document. If
  // that fails too, the message and the details both say so, because the file is then still there.
  const bool removal_failed = ::unlink(path.c_str()) != 0;
  const std::string message = removal_failed ? "Decision document verification failed and cleanup failed: " +
                                                   last_os_error_text()
                                             : std::string("Decision document verification failed");
  return std::unexpected(KnowledgeError{KnowledgeErrorCode::IoError, message,
                                        proposal::verification_failure_details(relative, expected, actual,
                                                                               removal_failed)});
}

ServiceResult<CreateDecisionDocumentResult> publish_decision_document(const fs::path& root,
                                                                      const proposal::RenderedDecisionDocument& doc,
                                                                      std::string_view slug,
                                                                      std::chrono::system_clock::time_point now) {
  // Comes before any lock or file is made, so a document that does not read back leaves nothing
  // behind.
  if (auto v = verify_composition(doc); !v) return std::unexpected(v.error());
  // Formatted once, so the candidates share one timestamp and differ only in the stem: slug,
  // slug-2, slug-3 and so on up to slug-100.
  const std::string stamp = markdown::format_path_timestamp(now);
  for (int n = 1; n <= kCandidates; ++n) {
    const std::string candidate = fmt::format("Knowledge/decisions/{}-{}.md", stamp, candidate_stem(slug, n));
    if (auto safe = markdown::validate_safe_vault_relative_path(candidate, "path"); !safe) {
      return std::unexpected(to_knowledge_error(safe.error()));
    }
    // Covers the existence check and the write for this one candidate. Its scope is the loop body,
    // so `continue` releases it before the next name is locked. A lock held elsewhere ends the
    // whole call instead of moving on to the next number.
    auto lock = DocumentWriteLock::acquire(root, candidate);
    if (!lock) return std::unexpected(lock.error());
    auto exists = exact_or_case_insensitive_exists(root / candidate);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) continue;
    auto written = write_exclusive_verified(root, candidate, doc.markdown);
    if (!written) return std::unexpected(written.error());
    // The earlier check also catches names that differ in case; this one catches a file that
    // appeared after it, made by something that does not take the lock. Both lead to the next
    // number.
    if (std::holds_alternative<AlreadyExists>(*written)) continue;
    return CreateDecisionDocumentResult{doc.doc_id, doc.proposal_id, candidate, doc.title, true, true};
  }
  return std::unexpected(error(KnowledgeErrorCode::AlreadyExists,
                               fmt::format("No available decision document path after {} attempts", kCandidates)));
}

// A create needs each page to be absent and an update needs each to be present, and the first page
// that breaks the rule ends the check. The lookup ignores ASCII case, so creating "Plan.md" is
// refused when "plan.md" is there. Nothing is written.
ServiceResult<void> validate_wiki_proposal_paths_for_root(const fs::path& root,
                                                          const proposal::NormalizedWikiProposal& proposal) {
  const bool create = proposal.operation == proposal::WikiOperation::Create;
  for (const auto& page : proposal.pages) {
    auto exists = exact_or_case_insensitive_exists(root / page.path);
    if (!exists) return std::unexpected(exists.error());
    if (create && *exists) {
      return std::unexpected(
          error(KnowledgeErrorCode::AlreadyExists, fmt::format("Wiki page already exists: {}", page.path)));
    }
    if (!create && !*exists) {
      return std::unexpected(
          error(KnowledgeErrorCode::InvalidArgument, fmt::format("Wiki page does not exist: {}", page.path)));
    }
  }
  return {};
}

namespace {

// Directories first (they stay when the request is refused), then one clock reading.
ServiceResult<std::chrono::system_clock::time_point> begin_pipeline(const fs::path& root) {
  auto init = knowledge_init_for_root(root);
  // Passes on only the code and the message; details attached to the original error are dropped.
  if (!init) return std::unexpected(error(init.error().code, init.error().message));
  return std::chrono::system_clock::now();
}

// The path check works on the normalised pages, since their paths are joined to the root as they
// are. It runs before rendering, so a request that conflicts with the pages on disk never becomes
// a document. The operation decides which way the check goes.
ServiceResult<CreateDecisionDocumentResult> wiki_pipeline(const fs::path& root, const WikiProposalRequest& request,
                                                          ProposalRequestSource source,
                                                          proposal::WikiOperation operation,
                                                          std::string_view list_key) {
  auto now = begin_pipeline(root);
  if (!now) return std::unexpected(now.error());
  auto normalized = proposal::normalize_wiki_request_parts(request.title, request.context, request.source_refs,
                                                           request.items, request.default_selection, operation,
                                                           source, *now, list_key);
  if (!normalized) return std::unexpected(normalized.error());
  if (auto v = validate_wiki_proposal_paths_for_root(root, *normalized); !v) return std::unexpected(v.error());
  auto doc = proposal::render_wiki_decision_document(*normalized);
  if (!doc) return std::unexpected(doc.error());
  return publish_decision_document(root, *doc, normalized->slug, *now);
}

}  // namespace

// The same clock reading goes into normalising and into the file name, so both rest on one instant
// even if the second changes in between. The slug also comes from the normalised request, not from
// the raw title.
ServiceResult<CreateDecisionDocumentResult> create_decision_document_for_root(
    const fs::path& root, const CreateDecisionDocumentRequest& request, ProposalRequestSource source) {
  auto now = begin_pipeline(root);
  if (!now) return std::unexpected(now.error());
  auto normalized = proposal::normalize_request(request, source, *now);
  if (!normalized) return std::unexpected(normalized.error());
  auto doc = proposal::render_decision_document(*normalized);
  if (!doc) return std::unexpected(doc.error());
  return publish_decision_document(root, *doc, normalized->slug, *now);
}

// Differs from the update variant below only in the operation and in the list key handed to
// normalising.
ServiceResult<CreateDecisionDocumentResult> create_wiki_decision_document_for_root(
    const fs::path& root, const WikiProposePageRequest& request, ProposalRequestSource source) {
  return wiki_pipeline(root, request, source, proposal::WikiOperation::Create, kProposedPagesKey);
}

ServiceResult<CreateDecisionDocumentResult> create_wiki_update_decision_document_for_root(
    const fs::path& root, const WikiProposeUpdateRequest& request, ProposalRequestSource source) {
  return wiki_pipeline(root, request, source, proposal::WikiOperation::Update, kProposedUpdatesKey);
}

}  // namespace tavo::knowledge::service
