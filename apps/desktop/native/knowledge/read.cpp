/*
 * Answers a request for one memory item, wiki page or decision document with the parsed record and
 * the file's unchanged text. Each read first checks the id or path, then loads the whole file,
 * parses it and moves the pieces into the result; the first step to fail ends the read with a
 * KnowledgeError. Bad requests and unparsable memory or wiki content count as validation failures,
 * while disk errors and invalid UTF-8 count as I/O errors. The JSON converters shape the finished
 * results for output.
 */
#include "knowledge/read.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "knowledge/checksums.hpp"
#include "knowledge/decision_parser.hpp"
#include "knowledge/ids.hpp"
#include "knowledge/memory.hpp"
#include "knowledge/safe_paths.hpp"
#include "knowledge/text.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::read {
namespace {

// The closing slash keeps out the directory itself and siblings that merely begin alike, such as
// "Knowledge/decisions-old/a.md".
constexpr std::string_view kDecisionsPrefix = "Knowledge/decisions/";
constexpr std::string_view kNotUtf8 = "file is not valid UTF-8";

KnowledgeError failed(KnowledgeErrorCode code, std::string message) { return {code, std::move(message), std::nullopt}; }
KnowledgeError validation(std::string message) {
  return failed(KnowledgeErrorCode::ValidationFailed, std::move(message));
}
// Puts the field in front of the message, so an empty path reads "path: Path is empty".
KnowledgeError validation(const KnowledgeModelError& e) { return validation(e.field + ": " + e.message); }

// The whole file as UTF-8; a missing file is `not_found` when one is given.
ReadResult<std::string> read_text(const std::filesystem::path& path, std::optional<std::string_view> not_found) {
  auto bytes = read_file(path);
  if (!bytes) {
    // Only a missing file gets the friendlier text, and it changes the code to a validation
    // failure. Other errors, such as the path being a directory, stay I/O errors with the system's
    // wording.
    if (not_found && bytes.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(validation(std::string(*not_found)));
    }
    return std::unexpected(failed(KnowledgeErrorCode::IoError, os_error_text(bytes.error())));
  }
  // Checked before parsing, so the parsers and the JSON output receive only valid UTF-8 from here.
  if (!is_valid_utf8(*bytes)) return std::unexpected(failed(KnowledgeErrorCode::IoError, std::string(kNotUtf8)));
  return std::move(*bytes);
}

// The request's path taken as written, when that is a plain "/"-separated wiki path other than
// its normalised form: the wiki search names files as they are on disk ("my%20page.md"), and
// such a name must open as it was given.
std::optional<std::string> as_written_wiki_path(std::string_view requested, const std::string& normalized) {
  const std::string_view written = text::trim(requested);
  // Nothing to choose when both forms agree, and a backslash means the request is not in the plain
  // form.
  if (written == normalized || written.find('\\') != std::string_view::npos) return std::nullopt;
  // Validation looked at the decoded path, so prefix and ending are tested again on the raw text.
  // "Knowledge/%77iki/a.md" fails here and the normalised path is used.
  if (!written.starts_with("Knowledge/wiki/") || !written.ends_with(".md")) return std::nullopt;
  return std::string(written);
}

// stat follows links, so a link to a regular file counts. A failure of any kind answers false,
// which sends the caller back to the decoded path.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Starting from an explicit array makes an empty list come out as [] rather than null.
void source_ref_list(nlohmann::ordered_json& j, const std::vector<SourceRef>& refs) {
  j = nlohmann::ordered_json::array();
  for (const auto& r : refs) j.push_back(r);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output.
void to_json(nlohmann::ordered_json& j, const ReadMemoryResult& r) {
  const MemoryItem& m = r.memory;
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["id"] = m.id;
  // An absent kind leaves the key out altogether instead of writing null.
  if (m.kind) item["kind"] = *m.kind;
  item["title"] = m.title;
  item["body"] = m.body;
  item["tags"] = m.tags;
  source_ref_list(item["source_refs"], m.source_refs);
  item["status"] = m.status;
  item["created_at"] = m.created_at;
  item["updated_at"] = m.updated_at;
  item["proposal_id"] = m.proposal_id;
  item["decision_document"] = m.decision_document;
  j = nlohmann::ordered_json::object();
  j["memory"] = std::move(item);
  j["path"] = r.path;
  j["markdown"] = r.markdown;
}

void to_json(nlohmann::ordered_json& j, const ReadWikiPageResult& r) {
  const WikiPage& p = r.page;
  nlohmann::ordered_json page = nlohmann::ordered_json::object();
  page["id"] = p.id;
  page["page_type"] = p.page_type;
  page["title"] = p.title;
  page["body"] = p.body;
  page["tags"] = p.tags;
  source_ref_list(page["source_refs"], p.source_refs);
  page["status"] = p.status;
  page["created_at"] = p.created_at;
  page["updated_at"] = p.updated_at;
  page["proposal_id"] = p.proposal_id;
  page["decision_document"] = p.decision_document;
  j = nlohmann::ordered_json::object();
  j["page"] = std::move(page);
  j["path"] = r.path;
  j["markdown"] = r.markdown;
  // Unlike a memory result, a page carries the checksum of the same text returned as markdown.
  j["checksum"] = r.checksum;
}

// Gives the identifying fields and the raw markdown; the parsed decisions are not part of the
// answer.
void to_json(nlohmann::ordered_json& j, const ReadDecisionDocumentResult& r) {
  j = nlohmann::ordered_json::object();
  j["doc_id"] = r.doc_id;
  j["proposal_id"] = r.proposal_id;
  j["path"] = r.path;
  j["markdown"] = r.markdown;
  j["checksum"] = r.checksum;
  j["status"] = r.status;
}

ReadResult<std::string> validate_wiki_read_path(std::string_view path) {
  auto normalized = markdown::validate_wiki_page_path(path, "path");
  if (!normalized) return std::unexpected(validation(normalized.error()));
  return std::move(*normalized);
}

ReadResult<std::string> validate_decision_document_path(std::string_view path) {
  auto normalized = markdown::validate_safe_vault_relative_path(path, "path");
  if (!normalized) return std::unexpected(validation(normalized.error()));
  // Runs on the normalised path, so escapes are already resolved. The comparison respects case:
  // "knowledge/decisions/a.md" and "a.MD" are both refused, while subdirectories are allowed.
  if (normalized->size() < kDecisionsPrefix.size() || !normalized->starts_with(kDecisionsPrefix) ||
      !normalized->ends_with(".md")) {
    return std::unexpected(validation("Decision document path must be under Knowledge/decisions/"));
  }
  return std::move(*normalized);
}

ReadResult<ReadMemoryResult> read_memory_for_root(const std::filesystem::path& root, const ReadMemoryRequest& request) {
  const std::string& id = request.id;
  // The id becomes a file name below, so it is checked before the path is built.
  if (id.size() < 4 || !id.starts_with("mem_") || !markdown::is_valid_knowledge_id(id)) {
    return std::unexpected(validation("Invalid memory id"));
  }
  std::string path = "Knowledge/memory/" + id + ".md";
  auto text = read_text(root / path, "Memory not found");
  if (!text) return std::unexpected(text.error());
  auto item = markdown::parse_memory_item(*text);
  if (!item) return std::unexpected(validation(item.error()));
  // The file name and the id in the frontmatter must agree: "mem_other.md" holding "mem_else" is
  // refused, so a caller cannot receive a different item from the one asked for.
  if (item->id != id) return std::unexpected(validation("Memory file id does not match requested id"));
  return ReadMemoryResult{std::move(*item), std::move(path), std::move(*text)};
}

ReadResult<ReadWikiPageResult> read_wiki_page_for_root(const std::filesystem::path& root,
                                                       const ReadWikiPageRequest& request) {
  // Validation comes first even when the path is later used as written, so a request whose
  // normalised form is refused never reaches the disk.
  auto path = validate_wiki_read_path(request.path);
  if (!path) return std::unexpected(path.error());
  // A file named exactly as written is read as such; otherwise the decoded path.
  if (auto written = as_written_wiki_path(request.path, *path); written && names_regular_file(root / *written)) {
    *path = std::move(*written);
  }
  auto text = read_text(root / *path, "Wiki page not found");
  if (!text) return std::unexpected(text.error());
  // Taken over the file's exact bytes, and before the text is moved into the result. The page's id
  // is not compared with the file name, as it is for memory items.
  std::string checksum = markdown::sha256_checksum_bytes(*text);
  auto page = markdown::parse_wiki_page(*text);
  if (!page) return std::unexpected(validation(page.error()));
  return ReadWikiPageResult{std::move(*page), std::move(*path), std::move(*text), std::move(checksum)};
}

ReadResult<ReadDecisionDocumentResult> read_decision_document_for_root(const std::filesystem::path& root,
                                                                       const ReadDecisionDocumentRequest& request) {
  auto path = validate_decision_document_path(request.path);
  if (!path) return std::unexpected(path.error());
  // With no message given, a missing document is reported as an I/O error, unlike a missing memory
  // item or wiki page.
  auto text = read_text(root / *path, std::nullopt);
  if (!text) return std::unexpected(text.error());
  auto parsed = decision_document::parse_decision_document(*text);
  if (!parsed) return std::unexpected(decision_document::to_knowledge_error(parsed.error()));
  std::string checksum = markdown::sha256_checksum_bytes(*text);
  // Refers into `parsed`, which must stay alive until the result is built; the fields are copied
  // from it.
  const auto& fm = parsed->frontmatter.known;
  return ReadDecisionDocumentResult{fm.id, fm.proposal_id, std::move(*path), std::move(*text), std::move(checksum),
                                    fm.status};
}

}  // namespace tavo::knowledge::read
