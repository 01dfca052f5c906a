/*
 * Converts a memory item between its file text and the MemoryItem record. Reading splits the text,
 * fills a record from the frontmatter and then validates it; writing validates first and then
 * builds the frontmatter tree for detail::write_file. Both directions pass through
 * validate_memory_item, so they share one set of rules. Work stops at the first fault, and the
 * error names the field at fault.
 */
#include "knowledge/memory.hpp"

#include "knowledge/ids.hpp"
#include "knowledge/knowledge_file.hpp"
#include "knowledge/record_yaml.hpp"
#include "knowledge/text.hpp"

namespace tavo::knowledge::markdown {

std::expected<MemoryItem, KnowledgeModelError> parse_memory_item(std::string_view text) {
  std::string_view body;
  auto root = detail::read_frontmatter(text, body);
  if (!root) return std::unexpected(root.error());
  // Gathers the reader's failures in one place, so the code below can put them all under field
  // "frontmatter". A status outside the list is therefore reported there, while an overlong title
  // is found later by validation and reported under its own field.
  auto read = [&]() -> yaml_read::Result<MemoryItem> {
    auto f = yaml_read::Fields::of(*root, "");
    if (!f) return std::unexpected(f.error());
    auto common = detail::read_common(*f);
    if (!common) return std::unexpected(common.error());
    auto kind = f->optional_text("kind");
    if (!kind) return std::unexpected(kind.error());
    auto status = f->variant("status", {"active", "archived", "superseded"});
    if (!status) return std::unexpected(status.error());
    MemoryItem item;
    item.id = std::move(common->id);
    item.kind = std::move(*kind);
    item.title = std::move(common->title);
    // The dereference relies on the list given to variant holding no text that
    // memory_status_from_string rejects; change both together.
    item.status = *memory_status_from_string(*status);
    item.tags = std::move(common->tags);
    item.source_refs = std::move(common->source_refs);
    item.created_at = std::move(common->created_at);
    item.updated_at = std::move(common->updated_at);
    item.proposal_id = std::move(common->proposal_id);
    item.decision_document = std::move(common->decision_document);
    // Copies the characters, so the returned record owns its body.
    item.body = std::string(body);
    return item;
  };
  auto item = read();
  if (!item) return std::unexpected(KnowledgeModelError::make("frontmatter", item.error()));
  if (auto v = validate_memory_item(*item); !v) return std::unexpected(v.error());
  return std::move(*item);
}

std::expected<void, KnowledgeModelError> validate_memory_item(const MemoryItem& item) {
  if (auto r = validate_prefixed_id(item.id, KnowledgeIdPrefix::Memory, "id"); !r) return r;
  // An absent kind is valid, a blank one is not. Length is measured on the untrimmed text, so 40
  // letters plus a trailing space count as 41 and fail.
  if (item.kind) {
    if (text::trim(*item.kind).empty()) return std::unexpected(KnowledgeModelError::make("kind", "Value is empty"));
    if (text::char_count(*item.kind) > kMaxKindChars) {
      return std::unexpected(KnowledgeModelError::make("kind", "Value is too long"));
    }
  }
  if (auto r = detail::validate_title(item.title); !r) return r;
  return detail::validate_tail(item.tags, item.source_refs, item.created_at, item.updated_at, item.proposal_id,
                               item.decision_document, item.body);
}

std::expected<std::string, KnowledgeModelError> serialize_memory_item(const MemoryItem& item) {
  if (auto v = validate_memory_item(item); !v) return std::unexpected(v.error());
  // The order of the set calls is the order of the keys in the written file.
  YamlNode m = YamlNode::mapping();
  m.set("id", YamlNode::string(item.id));
  // An absent kind leaves no key at all, rather than a null.
  if (item.kind) m.set("kind", YamlNode::string(*item.kind));
  m.set("title", YamlNode::string(item.title));
  m.set("status", YamlNode::string(std::string(to_string(item.status))));
  m.set("tags", record_yaml::text_list(item.tags));
  m.set("source_refs", record_yaml::source_refs(item.source_refs));
  m.set("created_at", YamlNode::string(item.created_at));
  m.set("updated_at", YamlNode::string(item.updated_at));
  m.set("proposal_id", YamlNode::string(item.proposal_id));
  m.set("decision_document", YamlNode::string(item.decision_document));
  return detail::write_file(m, item.body);
}

}  // namespace tavo::knowledge::markdown
