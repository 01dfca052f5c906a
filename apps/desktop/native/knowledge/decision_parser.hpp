// The one parser of decision documents: structure and types only.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "knowledge/decision_document.hpp"

namespace tavo::knowledge::decision_document {

std::expected<ParsedDecisionDocument, DecisionDocumentError> parse_decision_document(std::string_view text);

struct Line {
  std::string_view text;  // without its LF; a CR before the LF stays
  std::size_t start = 0;
  std::size_t next = 0;  // after the LF, or the text's length
};
// `position` must be a line start.
Line line_at(std::string_view text, std::size_t position);

struct FenceLine {
  std::size_t start = 0;
  std::size_t next = 0;
  friend bool operator==(const FenceLine&, const FenceLine&) = default;
};
// The first line from `from` on that closes a fence of `fence_char` with at least
// `min_run` characters.
std::optional<FenceLine> find_closing_fence(std::string_view text, std::size_t from, char fence_char,
                                            std::size_t min_run);

}  // namespace tavo::knowledge::decision_document
