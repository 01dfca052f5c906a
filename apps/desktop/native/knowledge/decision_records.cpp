/*
 * Converts the records of a decision document between YAML nodes and plain structs, and decision
 * option ids between enum, text and JSON. Each reader wraps its node in Fields, takes the keys in
 * a fixed order and returns at the first fault, so a half-filled struct is dropped and does not
 * reach the caller. The writers build mappings in that same key order and leave out empty
 * optionals. Values such as status or operation pass through here as plain text; their meaning is
 * checked in integrity.cpp.
 */
#include <array>

#include <nlohmann/json.hpp>

#include "knowledge/decision_document.hpp"
#include "knowledge/decision_yaml.hpp"
#include "knowledge/record_yaml.hpp"

namespace tavo::knowledge {
namespace {

// Indexed by the enum's numeric value, and the reverse lookup casts an index back, so the order
// here must match the values of DecisionOptionId, counted from 0.
constexpr std::array<std::string_view, 3> kOptionTexts{"yes", "no", "other"};

// A template because the ordered and the plain JSON type each need a from_json overload. Failures
// are thrown as library exceptions, and id is assigned only after the text has matched, so a
// failed read leaves it as it was.
template <class J>
void option_from_json(const J& j, DecisionOptionId& id) {
  // Tested before get_ref, which would otherwise throw its own message about reference types
  // instead of naming the type that was found.
  if (!j.is_string()) {
    throw J::type_error::create(302, std::string("type must be string, but is ") + j.type_name(), &j);
  }
  const auto& text = j.template get_ref<const std::string&>();
  auto parsed = decision_option_id_from_string(text);
  if (!parsed) {
    // The accepted names in this message are written out by hand, so they must change together
    // with kOptionTexts.
    throw J::other_error::create(
        501, "unknown variant `" + text + "`, expected one of `yes`, `no`, `other`", &j);
  }
  id = *parsed;
}

}  // namespace

// The id must be one of the table's three values, as the index is not checked. The returned view
// points at a literal and stays valid.
std::string_view to_string(DecisionOptionId id) { return kOptionTexts[static_cast<std::size_t>(id)]; }

// An exact, case-sensitive scan: "no" matches at index 1 and is cast to that enum value, while
// "No" gives nullopt.
std::optional<DecisionOptionId> decision_option_id_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kOptionTexts.size(); ++i) {
    if (kOptionTexts[i] == text) return static_cast<DecisionOptionId>(i);
  }
  return std::nullopt;
}

// Found by argument-dependent lookup, so the library stores the option's text instead of its
// default for enums, the number.
void to_json(nlohmann::ordered_json& j, DecisionOptionId id) { j = std::string(to_string(id)); }
void from_json(const nlohmann::ordered_json& j, DecisionOptionId& id) { option_from_json(j, id); }
void from_json(const nlohmann::json& j, DecisionOptionId& id) { option_from_json(j, id); }

}  // namespace tavo::knowledge

namespace tavo::knowledge::decision_document {

// Everything built here carries the same code, so callers can tell these errors apart by message
// only.
DecisionDocumentError validation_failed(std::string message) {
  return {KnowledgeErrorCode::ValidationFailed, std::move(message)};
}

KnowledgeError to_knowledge_error(const DecisionDocumentError& error) {
  return {error.code, error.message, std::nullopt};
}

// Relies on the order of the alternatives in payload. Reordering them would mislabel blocks
// without a compile error, and a newly added alternative would fall into the wiki default.
std::string_view ParsedTavoBlock::info_word() const {
  switch (payload.index()) {
    case 0:
      return kDecisionWord;
    case 1:
      return kMemoryProposalWord;
    default:
      return kWikiProposalWord;
  }
}

namespace detail {

using yaml_read::Fields;
using yaml_read::Result;

namespace {

// Reads each listed text key into its field, stopping at the first fault.
Result<void> read_texts(const Fields& f, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Each pointer leads into the caller's struct, so keys ahead of a fault have already been stored
  // when the error returns. List order decides which fault is reported when several keys are bad.
  for (auto [key, out] : fields) {
    auto v = f.text(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return {};
}

// path is the place of this node inside the decision, for example "options[1]", and goes to Fields
// along with the node.
Result<DecisionOptionBlock> read_option(const YamlNode& node, std::string path) {
  auto f = Fields::of(node, std::move(path));
  if (!f) return std::unexpected(f.error());
  DecisionOptionBlock o;
  if (auto r = read_texts(*f, {{"id", &o.id}, {"label", &o.label}}); !r) return std::unexpected(r.error());
  // Two layers: the outer result reports a fault, the inner optional may be empty. An empty one is
  // kept as such, so write_decision can leave the key out again.
  auto requires_input = f->optional_boolean("requires_input");
  if (!requires_input) return std::unexpected(requires_input.error());
  o.requires_input = *requires_input;
  return o;
}

}  // namespace

// Reads from the top-level mapping, hence the empty path. An unsupported target_kind or a
// malformed created_at still passes as text here and is caught by
// validate_decision_document_integrity.
Result<FrontmatterKnown> read_frontmatter_known(const YamlNode& mapping) {
  auto f = Fields::of(mapping, "");
  if (!f) return std::unexpected(f.error());
  FrontmatterKnown k;
  if (auto r = read_texts(*f, {{"id", &k.id},
                               {"proposal_id", &k.proposal_id},
                               {"target_kind", &k.target_kind},
                               {"request_source", &k.request_source},
                               {"status", &k.status},
                               {"created_at", &k.created_at},
                               {"updated_at", &k.updated_at}});
      !r) {
    return std::unexpected(r.error());
  }
  auto refs = record_yaml::read_source_refs(*f, "source_refs");
  if (!refs) return std::unexpected(refs.error());
  k.source_refs = std::move(*refs);
  return k;
}

// Follows the key order of write_decision, which is why status is read on its own after required
// instead of joining the first list.
Result<DecisionBlock> read_decision(const YamlNode& node) {
  auto f = Fields::of(node, "");
  if (!f) return std::unexpected(f.error());
  DecisionBlock d;
  if (auto r = read_texts(*f, {{"id", &d.id},
                               {"proposal_id", &d.proposal_id},
                               {"target_change_id", &d.target_change_id},
                               {"question", &d.question},
                               {"selection_mode", &d.selection_mode}});
      !r) {
    return std::unexpected(r.error());
  }
  auto required = f->boolean("required");
  if (!required) return std::unexpected(required.error());
  d.required = *required;
  auto status = f->text("status");
  if (!status) return std::unexpected(status.error());
  d.status = std::move(*status);
  auto selected = f->optional_text("selected_option_id");
  if (!selected) return std::unexpected(selected.error());
  d.selected_option_id = std::move(*selected);
  auto options = f->require("options");
  if (!options) return std::unexpected(options.error());
  // The double dereference goes through the result and then the pointer it holds. The kind is
  // checked before items() is walked. An empty sequence passes here and fails later in
  // validate_decision_options, which wants yes, no and other.
  if (!(*options)->is_sequence()) {
    return std::unexpected(yaml_read::fault("options", **options, "invalid type, expected a sequence"));
  }
  for (std::size_t i = 0; i < (*options)->items().size(); ++i) {
    auto o = read_option((*options)->items()[i], "options[" + std::to_string(i) + "]");
    if (!o) return std::unexpected(o.error());
    d.options.push_back(std::move(*o));
  }
  // One loop can serve both keys because the two fields have the same type; the braced list
  // deduces a single pair type, so a field of another type could not join it.
  for (auto [key, out] : {std::pair{"other_text", &d.other_text}, std::pair{"resolved_at", &d.resolved_at}}) {
    auto v = f->optional_text(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return d;
}

// Texts are read in several small calls so that kind and tags keep their places between id, title
// and body, the order that write_memory_proposal uses.
Result<MemoryProposalBlock> read_memory_proposal(const YamlNode& node) {
  auto f = Fields::of(node, "");
  if (!f) return std::unexpected(f.error());
  MemoryProposalBlock b;
  if (auto r = read_texts(*f, {{"id", &b.id}, {"operation", &b.operation}}); !r) return std::unexpected(r.error());
  auto memory = f->require("memory");
  if (!memory) return std::unexpected(memory.error());
  // The nested mapping gets its own Fields, which keeps its id apart from the id of the block
  // around it.
  auto m = Fields::of(**memory, "memory");
  if (!m) return std::unexpected(m.error());
  if (auto r = read_texts(*m, {{"id", &b.memory.id}}); !r) return std::unexpected(r.error());
  auto kind = m->optional_text("kind");
  if (!kind) return std::unexpected(kind.error());
  b.memory.kind = std::move(*kind);
  if (auto r = read_texts(*m, {{"title", &b.memory.title}}); !r) return std::unexpected(r.error());
  auto tags = m->text_list("tags");
  if (!tags) return std::unexpected(tags.error());
  b.memory.tags = std::move(*tags);
  if (auto r = read_texts(*m, {{"body", &b.memory.body}}); !r) return std::unexpected(r.error());
  auto refs = record_yaml::read_source_refs(*m, "source_refs");
  if (!refs) return std::unexpected(refs.error());
  b.memory.source_refs = std::move(*refs);
  return b;
}

Result<WikiProposalBlock> read_wiki_proposal(const YamlNode& node) {
  auto f = Fields::of(node, "");
  if (!f) return std::unexpected(f.error());
  WikiProposalBlock b;
  if (auto r = read_texts(*f, {{"id", &b.id}, {"operation", &b.operation}}); !r) return std::unexpected(r.error());
  auto page = f->require("page");
  if (!page) return std::unexpected(page.error());
  auto p = Fields::of(**page, "page");
  if (!p) return std::unexpected(p.error());
  if (auto r = read_texts(*p, {{"path", &b.page.path}}); !r) return std::unexpected(r.error());
  // Optional for both operations at this stage. check_wiki_proposals later refuses it on a create
  // and demands it on an update.
  auto checksum = p->optional_text("expected_checksum");
  if (!checksum) return std::unexpected(checksum.error());
  b.page.expected_checksum = std::move(*checksum);
  if (auto r = read_texts(*p, {{"page_type", &b.page.page_type}, {"title", &b.page.title}}); !r) {
    return std::unexpected(r.error());
  }
  auto tags = p->text_list("tags");
  if (!tags) return std::unexpected(tags.error());
  b.page.tags = std::move(*tags);
  if (auto r = read_texts(*p, {{"body", &b.page.body}}); !r) return std::unexpected(r.error());
  auto refs = record_yaml::read_source_refs(*p, "source_refs");
  if (!refs) return std::unexpected(refs.error());
  b.page.source_refs = std::move(*refs);
  return b;
}

// The order of the set calls is the written key order, so moving a line changes the output.
YamlNode write_decision(const DecisionBlock& d) {
  YamlNode m = YamlNode::mapping();
  m.set("id", YamlNode::string(d.id));
  m.set("proposal_id", YamlNode::string(d.proposal_id));
  m.set("target_change_id", YamlNode::string(d.target_change_id));
  m.set("question", YamlNode::string(d.question));
  m.set("selection_mode", YamlNode::string(d.selection_mode));
  m.set("required", YamlNode::boolean(d.required));
  m.set("status", YamlNode::string(d.status));
  // Tests presence, not content: an optional that holds an empty string is still written, and an
  // absent one adds no key at all instead of a null.
  if (d.selected_option_id) m.set("selected_option_id", YamlNode::string(*d.selected_option_id));
  std::vector<YamlNode> options;
  for (const auto& o : d.options) {
    YamlNode om = YamlNode::mapping();
    om.set("id", YamlNode::string(o.id));
    om.set("label", YamlNode::string(o.label));
    // An explicit false is written as false; only an absent value drops the key.
    if (o.requires_input) om.set("requires_input", YamlNode::boolean(*o.requires_input));
    options.push_back(std::move(om));
  }
  // Set even when the list is empty, because read_decision requires the key.
  m.set("options", YamlNode::sequence(std::move(options)));
  if (d.other_text) m.set("other_text", YamlNode::string(*d.other_text));
  if (d.resolved_at) m.set("resolved_at", YamlNode::string(*d.resolved_at));
  return m;
}

// The inner mapping is completed first because it is moved into the outer one, where it still
// comes last, after id and operation.
YamlNode write_memory_proposal(const MemoryProposalBlock& b) {
  YamlNode memory = YamlNode::mapping();
  memory.set("id", YamlNode::string(b.memory.id));
  if (b.memory.kind) memory.set("kind", YamlNode::string(*b.memory.kind));
  memory.set("title", YamlNode::string(b.memory.title));
  // tags and source_refs are set without a test, so both keys are there for empty lists too.
  memory.set("tags", record_yaml::text_list(b.memory.tags));
  memory.set("body", YamlNode::string(b.memory.body));
  memory.set("source_refs", record_yaml::source_refs(b.memory.source_refs));
  YamlNode m = YamlNode::mapping();
  m.set("id", YamlNode::string(b.id));
  m.set("operation", YamlNode::string(b.operation));
  m.set("memory", std::move(memory));
  return m;
}

YamlNode write_wiki_proposal(const WikiProposalBlock& b) {
  YamlNode page = YamlNode::mapping();
  page.set("path", YamlNode::string(b.page.path));
  // Leaving the key out when there is no checksum matters for creates, since check_wiki_proposals
  // rejects a create that carries one.
  if (b.page.expected_checksum) page.set("expected_checksum", YamlNode::string(*b.page.expected_checksum));
  page.set("page_type", YamlNode::string(b.page.page_type));
  page.set("title", YamlNode::string(b.page.title));
  page.set("tags", record_yaml::text_list(b.page.tags));
  page.set("body", YamlNode::string(b.page.body));
  page.set("source_refs", record_yaml::source_refs(b.page.source_refs));
  YamlNode m = YamlNode::mapping();
  m.set("id", YamlNode::string(b.id));
  m.set("operation", YamlNode::string(b.operation));
  m.set("page", std::move(page));
  return m;
}

}  // namespace detail
}  // namespace tavo::knowledge::decision_document
