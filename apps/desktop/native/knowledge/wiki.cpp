/*
 * Turns wiki page files into WikiPage values and back, with helpers in detail that memory items
 * share. Parsing splits off the frontmatter, reads its fields, attaches the body and validates the
 * result; serialising validates first, then builds a YAML mapping and puts it between fences above
 * the body. Both directions go through validate_wiki_page, so a rule added there applies to
 * reading and writing alike. Work stops at the first failure, which is the only one reported.
 */
#include "knowledge/wiki.hpp"

#include "knowledge/frontmatter.hpp"
#include "knowledge/ids.hpp"
#include "knowledge/knowledge_file.hpp"
#include "knowledge/record_yaml.hpp"
#include "knowledge/safe_paths.hpp"
#include "knowledge/source_refs.hpp"
#include "knowledge/text.hpp"
#include "knowledge/timestamps.hpp"

namespace tavo::knowledge::markdown {

// ---- Shared by memory items and wiki pages -----------------------------------------

namespace detail {

// Gives back the parsed YAML and sets body on the way. The body is set before the YAML is read, so
// it may have changed even when an error comes back. YAML errors are plain text and are wrapped
// under the field "frontmatter".
std::expected<YamlNode, KnowledgeModelError> read_frontmatter(std::string_view text, std::string_view& body) {
  auto split = split_frontmatter(text);
  if (!split) return std::unexpected(split.error());
  body = split->body;
  auto root = read_yaml_document(split->frontmatter);
  if (!root) return std::unexpected(KnowledgeModelError::make("frontmatter", root.error()));
  return std::move(*root);
}

// Reads the fields that both kinds of record carry, without judging their contents; validate_title
// and validate_tail do that later. The first field that cannot be read ends the work.
yaml_read::Result<CommonFields> read_common(const yaml_read::Fields& f) {
  CommonFields c;
  // Each key is paired with the member it fills, so a new text field needs only another pair.
  for (auto [key, out] : {std::pair{"id", &c.id}, std::pair{"title", &c.title}}) {
    auto v = f.text(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto tags = f.text_list("tags");
  if (!tags) return std::unexpected(tags.error());
  c.tags = std::move(*tags);
  auto refs = record_yaml::read_source_refs(f, "source_refs");
  if (!refs) return std::unexpected(refs.error());
  c.source_refs = std::move(*refs);
  for (auto [key, out] : {std::pair{"created_at", &c.created_at}, std::pair{"updated_at", &c.updated_at},
                          std::pair{"proposal_id", &c.proposal_id},
                          std::pair{"decision_document", &c.decision_document}}) {
    auto v = f.text(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return c;
}

// Trimming serves only the emptiness test. The length counts the title as given, so 160 letters
// and a trailing space make 161 and fail.
std::expected<void, KnowledgeModelError> validate_title(std::string_view title) {
  if (text::trim(title).empty()) return std::unexpected(KnowledgeModelError::make("title", "Value is empty"));
  if (text::char_count(title) > kMaxTitleChars) {
    return std::unexpected(KnowledgeModelError::make("title", "Value is too long"));
  }
  return {};
}

// Checks what follows the title in a record. The order decides which error a record with several
// faults reports: tags first, body last.
std::expected<void, KnowledgeModelError> validate_tail(const std::vector<std::string>& tags,
                                                       const std::vector<SourceRef>& refs, std::string_view created_at,
                                                       std::string_view updated_at, std::string_view proposal_id,
                                                       std::string_view decision_document, std::string_view body) {
  for (const auto& tag : tags) {
    if (text::trim(tag).empty()) return std::unexpected(KnowledgeModelError::make("tags", "Value is empty"));
    if (text::char_count(tag) > kMaxTagChars) {
      return std::unexpected(KnowledgeModelError::make("tags", "Value is too long"));
    }
  }
  if (auto r = validate_source_refs(refs); !r) return r;
  if (auto r = validate_timestamp(created_at, "created_at"); !r) return r;
  if (auto r = validate_timestamp(updated_at, "updated_at"); !r) return r;
  if (auto r = validate_prefixed_id(proposal_id, KnowledgeIdPrefix::Proposal, "proposal_id"); !r) return r;
  auto doc = validate_safe_vault_relative_path(decision_document, "decision_document");
  if (!doc) return std::unexpected(doc.error());
  // The prefix is tested on the normalised path, not on the text that was passed in.
  if (!doc->starts_with("Knowledge/decisions/")) {
    return std::unexpected(
        KnowledgeModelError::make("decision_document", "Decision document must be under Knowledge/decisions/"));
  }
  if (text::trim(body).empty()) return std::unexpected(KnowledgeModelError::make("body", "Body is empty"));
  return {};
}

// Builds the whole file: opening fence, YAML, closing fence, normalised body.
std::expected<std::string, KnowledgeModelError> write_file(const YamlNode& frontmatter, std::string_view body) {
  auto yaml = write_yaml_block(frontmatter);
  if (!yaml) return std::unexpected(KnowledgeModelError::make("frontmatter", yaml.error()));
  std::string_view y = *yaml;
  // An opening marker from the YAML writer is dropped, because the fence is already written below.
  if (y.starts_with("---\n")) y.remove_prefix(4);
  std::string out = "---\n";
  out += y;
  // The closing fence must start on a line of its own.
  if (y.empty() || !y.ends_with('\n')) out += '\n';
  out += "---\n";
  out += normalize_markdown_body_for_serialization(body);
  return out;
}

}  // namespace detail

// ---- Wiki pages --------------------------------------------------------------------

std::expected<WikiPage, KnowledgeModelError> parse_wiki_page(std::string_view text) {
  std::string_view body;
  auto root = detail::read_frontmatter(text, body);
  if (!root) return std::unexpected(root.error());
  // The reading steps sit in a lambda because their errors have another type than this function's;
  // a single place below wraps them all under "frontmatter".
  auto read = [&]() -> yaml_read::Result<WikiPage> {
    auto f = yaml_read::Fields::of(*root, "");
    if (!f) return std::unexpected(f.error());
    auto common = detail::read_common(*f);
    if (!common) return std::unexpected(common.error());
    auto type = f->variant("page_type", {"source", "concept", "entity", "synthesis"});
    if (!type) return std::unexpected(type.error());
    auto status = f->variant("status", {"active", "archived", "superseded"});
    if (!status) return std::unexpected(status.error());
    WikiPage page;
    page.id = std::move(common->id);
    // The result is dereferenced without a test, so each name in the variant list above must be
    // one that wiki_page_type_from_string knows. The same holds for the status below.
    page.page_type = *wiki_page_type_from_string(*type);
    page.title = std::move(common->title);
    page.status = *wiki_page_status_from_string(*status);
    page.tags = std::move(common->tags);
    page.source_refs = std::move(common->source_refs);
    page.created_at = std::move(common->created_at);
    page.updated_at = std::move(common->updated_at);
    page.proposal_id = std::move(common->proposal_id);
    page.decision_document = std::move(common->decision_document);
    page.body = std::string(body);
    return page;
  };
  auto page = read();
  if (!page) return std::unexpected(KnowledgeModelError::make("frontmatter", page.error()));
  // Validation errors keep their own field, such as "title", unlike the reading errors above.
  if (auto v = validate_wiki_page(*page); !v) return std::unexpected(v.error());
  return std::move(*page);
}

// The id and title come first, then the shared tail, so their errors win over those of the other
// fields.
std::expected<void, KnowledgeModelError> validate_wiki_page(const WikiPage& page) {
  if (auto r = validate_prefixed_id(page.id, KnowledgeIdPrefix::Wiki, "id"); !r) return r;
  if (auto r = detail::validate_title(page.title); !r) return r;
  return detail::validate_tail(page.tags, page.source_refs, page.created_at, page.updated_at, page.proposal_id,
                               page.decision_document, page.body);
}

std::expected<std::string, KnowledgeModelError> serialize_wiki_page(const WikiPage& page) {
  if (auto v = validate_wiki_page(page); !v) return std::unexpected(v.error());
  // The order of the set calls is the order of the keys in the file, since set appends a new key
  // and the YAML writer follows the entries as stored.
  YamlNode m = YamlNode::mapping();
  m.set("id", YamlNode::string(page.id));
  m.set("page_type", YamlNode::string(std::string(to_string(page.page_type))));
  m.set("title", YamlNode::string(page.title));
  m.set("status", YamlNode::string(std::string(to_string(page.status))));
  m.set("tags", record_yaml::text_list(page.tags));
  m.set("source_refs", record_yaml::source_refs(page.source_refs));
  m.set("created_at", YamlNode::string(page.created_at));
  m.set("updated_at", YamlNode::string(page.updated_at));
  m.set("proposal_id", YamlNode::string(page.proposal_id));
  m.set("decision_document", YamlNode::string(page.decision_document));
  return detail::write_file(m, page.body);
}

// Every rule below the first call is applied to the normalised path, which is also what the caller
// gets back and should store. The error carries the caller's field name, so one check can serve
// several request fields.
std::expected<std::string, KnowledgeModelError> validate_wiki_page_path(std::string_view path,
                                                                        std::string_view field) {
  auto normalised = validate_safe_vault_relative_path(path, field);
  if (!normalised) return normalised;
  auto fail = [&](const char* message) {
    return std::unexpected(KnowledgeModelError::make(std::string(field), message));
  };
  // Counted in characters, not bytes, so a path with accented letters may take more than 1024
  // bytes.
  if (text::char_count(*normalised) > kMaxSourcePathChars) return fail("Path is too long");
  // The final slash in the prefix matters: "Knowledge/wikis/a.md" is refused.
  if (!normalised->starts_with("Knowledge/wiki/")) return fail("Wiki page path must be under Knowledge/wiki/");
  if (!normalised->ends_with(".md")) return fail("Wiki page path must end with .md");
  return normalised;
}

}  // namespace tavo::knowledge::markdown
