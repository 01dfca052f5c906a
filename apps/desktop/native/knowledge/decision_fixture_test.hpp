// Decision documents shared by the parser, integrity and re-render tests.
#pragma once

#include <string>

namespace tavo::knowledge::decision_document::fixture {

// Nine keys: the eight known ones and custom_key, whose trailing comment is not part of its value.
// The text ends with the closing marker and its LF, so a block can be appended directly, and
// cutting the last 4 bytes makes room for more keys.
inline const std::string kFrontmatter =
    "---\n"
    "id: doc_review\n"
    "proposal_id: prop_review\n"
    "target_kind: memory\n"
    "request_source: ui_command\n"
    "status: pending\n"
    "created_at: 2024-05-06T07:08:09Z\n"
    "updated_at: 2024-05-06T07:08:09Z\n"
    "source_refs: []\n"
    "custom_key: kept # a comment\n"
    "---\n";

// The default change id is also the default target of decision(), so the two blocks pair up when
// both are called without arguments.
inline std::string memory_proposal(const std::string& change = "change_goals", const std::string& memory = "mem_goals") {
  return "```tavo-memory-proposal\n"
         "id: " + change + "\n"
         "operation: create_memory\n"
         "memory:\n"
         "  id: " + memory + "\n"
         "  title: Goals\n"
         "  tags: [plan]\n"
         "  body: |\n"
         "    Ship it.\n"
         "  source_refs: []\n"
         "```\n";
}

// As the editor writes it: plain "yes" and "no".
inline std::string decision(const std::string& id = "decision_goals", const std::string& target = "change_goals",
                            const std::string& selected = "yes") {
  // An empty `selected` leaves out the whole selected_option_id line, so the key is absent rather
  // than null.
  return "```tavo-decision\n"
         "id: " + id + "\n"
         "proposal_id: prop_review\n"
         "target_change_id: " + target + "\n"
         "question: \"Remember this memory?\"\n"
         "selection_mode: single\n"
         "required: true\n"
         "status: pending\n" +
         (selected.empty() ? std::string() : "selected_option_id: " + selected + "\n") +
         "options:\n"
         "- id: yes\n"
         "  label: Yes\n"
         "- id: no\n"
         "  label: No\n"
         "- id: other\n"
         "  label: Other\n"
         "  requires_input: true\n"
         "```\n";
}

inline std::string memory_document() {
  return kFrontmatter + "# Review\n\nSome prose.\n\n" + memory_proposal() + "\n" + decision() + "\nTrailing prose.\n";
}

inline std::string wiki_proposal(const std::string& change = "change_page", const std::string& operation = "create_wiki_page",
                                 const std::string& path = "Knowledge/wiki/concepts/Graphs.md",
                                 const std::string& checksum_line = "") {
  // checksum_line goes in verbatim between path and page_type, so it has to bring its own
  // two-space indent and its LF; an empty one adds nothing.
  return "```tavo-wiki-proposal\n"
         "id: " + change + "\n"
         "operation: " + operation + "\n"
         "page:\n"
         "  path: " + path + "\n" + checksum_line +
         "  page_type: concept\n"
         "  title: Graphs\n"
         "  tags: []\n"
         "  body: Nodes and edges.\n"
         "  source_refs: []\n"
         "```\n";
}

inline std::string wiki_document(const std::string& blocks) {
  std::string fm = kFrontmatter;
  // 19 is the length of "target_kind: memory" (13 up to the value, 6 for the value), so the LF
  // stays. Without that exact text in kFrontmatter, find returns npos and replace throws.
  fm.replace(fm.find("target_kind: memory"), 19, "target_kind: wiki");
  return fm + blocks;
}

}  // namespace tavo::knowledge::decision_document::fixture
