// Writing a changed decision document back: the frontmatter and every block are
// regenerated from the records and spliced into their byte ranges; all other text stays.
#pragma once

#include <expected>
#include <string>

#include "knowledge/decision_document.hpp"

namespace tavo::knowledge::decision_document {

// The new text reads back through the parser into the same mapping and records;
// a render that would not fails instead.
std::expected<std::string, DecisionDocumentError> render_decision_document(const ParsedDecisionDocument& document);

// The YAML text of a block's payload record, ending with LF (no fences).
std::expected<std::string, DecisionDocumentError> render_block_payload(const ParsedTavoBlock& block);

}  // namespace tavo::knowledge::decision_document
