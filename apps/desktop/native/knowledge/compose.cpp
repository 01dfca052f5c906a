// Composition of a new decision document from a normalised proposal.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "knowledge/proposal.hpp"
#include "knowledge/record_yaml.hpp"
#include "knowledge/rerender.hpp"

namespace tavo::knowledge::proposal {
namespace {

namespace dd = decision_document;

ProposalServiceError io_error(std::string message) {
  return {KnowledgeErrorCode::IoError, std::move(message), std::nullopt};
}

// target_change_id repeats the change id of the proposal block built from the same item; that id
// is what ties a decision to its change in the finished document.
dd::DecisionBlock decision_block(const NormalizedProposalHead& head, const std::string& decision_id,
                                 const std::string& change_id, const NormalizedDecisionDraft& draft) {
  dd::DecisionBlock d;
  d.id = decision_id;
  d.proposal_id = head.proposal_id;
  d.target_change_id = change_id;
  d.question = draft.question;
  d.selection_mode = "single";
  d.required = true;
  d.status = "pending";
  // A draft may carry a choice already. It is copied as its text form, and the status stays
  // "pending" all the same.
  if (draft.selected_option_id) d.selected_option_id = std::string(to_string(*draft.selected_option_id));
  d.options = {{"yes", "Yes", std::nullopt}, {"no", "No", std::nullopt}, {"other", "Other", true}};
  d.other_text = draft.other_text;
  return d;
}

// The braces fill the block by position, so the order must follow the members of the struct. Two
// strings swapped here would still compile.
dd::MemoryProposalBlock memory_block(const NormalizedProposedMemory& m) {
  return {m.change_id, std::string(kCreateMemory), {m.id, m.kind, m.title, m.tags, m.body, m.source_refs}};
}

dd::WikiProposalBlock wiki_block(const NormalizedProposedWikiPage& p, WikiOperation operation) {
  return {p.change_id,
          std::string(to_string(operation)),
          {p.path, p.expected_checksum, std::string(to_string(p.page_type)), p.title, p.tags, p.body, p.source_refs}};
}

// Filled by position as well. Any source other than UiCommand is written as "ai_tool", so a new
// enum value would need its own case here.
dd::FrontmatterKnown frontmatter(const NormalizedProposalHead& head, std::string_view target_kind) {
  return {head.doc_id,
          head.proposal_id,
          std::string(target_kind),
          head.request_source == ProposalRequestSource::UiCommand ? "ui_command" : "ai_tool",
          head.status,
          head.created_at,
          head.updated_at,
          head.source_refs};
}

// Every scalar is passed as a string node, timestamps included, so the writer is never handed a
// date or another type.
YamlNode frontmatter_node(const dd::FrontmatterKnown& f) {
  YamlNode m = YamlNode::mapping();
  m.set("id", YamlNode::string(f.id));
  m.set("proposal_id", YamlNode::string(f.proposal_id));
  m.set("target_kind", YamlNode::string(f.target_kind));
  m.set("request_source", YamlNode::string(f.request_source));
  m.set("status", YamlNode::string(f.status));
  m.set("created_at", YamlNode::string(f.created_at));
  m.set("updated_at", YamlNode::string(f.updated_at));
  m.set("source_refs", record_yaml::source_refs(f.source_refs));
  return m;
}

// The payload is rendered before anything is appended, so a failure leaves `out` as it was. The
// closing fence follows the payload directly, so the payload has to end with a newline or the
// fence would not start its own line.
ProposalResult<void> append_block(std::string& out, const dd::ParsedTavoBlock& block) {
  auto payload = dd::render_block_payload(block);
  if (!payload) return std::unexpected(io_error(payload.error().message));
  out += "```";
  out += block.info_word();
  out += '\n';
  out += *payload;
  out += "```\n\n";
  return {};
}

// The document text: frontmatter, the fixed headings, the context, the reference paths, one
// proposal block and one decision block per item.
ProposalResult<RenderedDecisionDocument> compose(const NormalizedProposalHead& head, std::string_view target_kind,
                                                 std::string_view heading,
                                                 std::vector<dd::ParsedTavoBlock> proposals,
                                                 std::vector<dd::ParsedTavoBlock> decisions) {
  RenderedDecisionDocument doc;
  doc.doc_id = head.doc_id;
  doc.proposal_id = head.proposal_id;
  doc.title = head.title;
  // The same record is written as YAML and returned in the result, so the two cannot differ.
  doc.frontmatter = frontmatter(head, target_kind);

  // canonical_yaml drops an opening "---" line, because both marker lines are written here.
  auto yaml = canonical_yaml(frontmatter_node(doc.frontmatter));
  if (!yaml) return std::unexpected(yaml.error());
  std::string& out = doc.markdown;
  out += "---\n";
  out += *yaml;
  out += "---\n\n";
  out += heading;
  out += "\n\n## Context\n\n";
  // The heading stays even without a context. A given context is escaped first, since a fence
  // opened inside it could swallow the blocks that follow.
  if (head.context) {
    out += escape_fence_lines(*head.context);
    out += "\n\n";
  }
  out += "## Source References\n\n";
  for (const auto& ref : head.source_refs) {
    out += "- ";
    out += ref.path;
    out += '\n';
  }
  out += "\n## Proposed Changes\n\n";
  for (const auto& block : proposals) {
    if (auto r = append_block(out, block); !r) return std::unexpected(r.error());
  }
  out += "## Decisions\n\n";
  for (const auto& block : decisions) {
    if (auto r = append_block(out, block); !r) return std::unexpected(r.error());
  }
  out += "## Notes\n\n## Final Approval\n";
  doc.markdown = ensure_one_final_newline(out);

  // The blocks are moved only now, after the text has been made from them. Their order matches the
  // text: two items give change 1, change 2, decision 1, decision 2.
  doc.blocks = std::move(proposals);
  for (auto& d : decisions) doc.blocks.push_back(std::move(d));
  return doc;
}

// Counts repeats of one character only, so "```" and "~~~~" are fences but "``~" is not. A
// position past the end is not a fence.
bool is_fence_run(std::string_view line, std::size_t at) {
  if (at >= line.size() || (line[at] != '`' && line[at] != '~')) return false;
  std::size_t run = 0;
  while (at + run < line.size() && line[at + run] == line[at]) ++run;
  return run >= 3;
}

}  // namespace

// Gives the record's YAML without an opening "---" line and with a newline at the end, so callers
// can place it between their own markers. A writer error comes back as an IoError.
ProposalResult<std::string> canonical_yaml(const YamlNode& record) {
  auto written = write_yaml_block(record);
  if (!written) return std::unexpected(io_error(written.error()));
  std::string_view text = *written;
  if (text.starts_with("---\n")) text.remove_prefix(4);
  std::string out(text);
  if (out.empty() || !out.ends_with('\n')) out += '\n';
  return out;
}

// "a\n\n\n" becomes "a\n", and empty text becomes a single newline.
std::string ensure_one_final_newline(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string out(text);
  out += '\n';
  return out;
}

// Puts a backslash before the fence characters of a line that would open or close a code block: "
// ```js" becomes "  \```js". Other lines are copied unchanged.
std::string escape_fence_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t begin = 0;
  // The test is <= so that text ending in a newline gets one more pass with an empty last line.
  // For "a\n" that pass starts at 2, adds nothing and stops, so the newline count is kept.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    const std::size_t spaces = line.find_first_not_of(' ');
    // Markdown allows a fence at most three spaces of indent; with four the line is indented code
    // and needs no escape. A line that is blank or all spaces gives npos.
    if (spaces != std::string_view::npos && spaces <= 3 && is_fence_run(line, spaces)) {
      out.append(line.substr(0, spaces));
      out += '\\';
      out.append(line.substr(spaces));
    } else {
      out.append(line);
    }
    if (last) break;
    out += '\n';
    begin = end + 1;
  }
  return out;
}

// Each memory adds one entry to both lists, so equal positions belong together and share a change
// id.
ProposalResult<RenderedDecisionDocument> render_decision_document(const NormalizedProposal& proposal) {
  std::vector<dd::ParsedTavoBlock> proposals, decisions;
  for (const auto& m : proposal.memories) {
    proposals.push_back({memory_block(m), std::nullopt});
    decisions.push_back({decision_block(proposal, m.decision_id, m.change_id, m.decision), std::nullopt});
  }
  return compose(proposal, "memory", "# Memory Proposal", std::move(proposals), std::move(decisions));
}

// The operation belongs to the whole proposal, so all its pages are written with the same one.
ProposalResult<RenderedDecisionDocument> render_wiki_decision_document(const NormalizedWikiProposal& proposal) {
  std::vector<dd::ParsedTavoBlock> proposals, decisions;
  for (const auto& p : proposal.pages) {
    proposals.push_back({wiki_block(p, proposal.operation), std::nullopt});
    decisions.push_back({decision_block(proposal, p.decision_id, p.change_id, p.decision), std::nullopt});
  }
  return compose(proposal, "wiki", "# Wiki Proposal", std::move(proposals), std::move(decisions));
}

// The checksums are given in either case. The cleanup keys appear only when the file could not be
// removed, so their presence tells the caller that `path` is still there.
nlohmann::ordered_json verification_failure_details(std::string_view path, std::string_view expected,
                                                    std::string_view actual, bool removal_failed) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["actual_checksum"] = actual;
  if (removal_failed) {
    details["cleanup_required"] = true;
    details["created_paths"] = nlohmann::ordered_json::array({path});
  }
  details["expected_checksum"] = expected;
  return details;
}

}  // namespace tavo::knowledge::proposal
