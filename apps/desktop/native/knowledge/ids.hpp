// Prefixed knowledge identifiers ("mem_project_goals") and title slugs.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "knowledge/knowledge_error.hpp"

namespace tavo::knowledge {

enum class KnowledgeIdPrefix { Memory, Wiki, Proposal, Change, Decision, Document };

// "mem", "wiki", "prop", "change", "decision", "doc".
std::string_view prefix_text(KnowledgeIdPrefix prefix);

inline constexpr std::size_t kMaxIdBodyChars = 80;

}  // namespace tavo::knowledge

namespace tavo::knowledge::markdown {

// 1..80 characters of [a-z0-9_], the first not "_".
bool valid_id_body(std::string_view body);

// One of the six prefixes, "_", then a valid body.
bool is_valid_knowledge_id(std::string_view id);

// Fails with `field` and "Invalid Knowledge id".
std::expected<void, KnowledgeModelError> validate_prefixed_id(std::string_view id, KnowledgeIdPrefix prefix,
                                                              std::string_view field);

// Any text to a valid id body; never empty.
std::string sanitize_id_body(std::string_view seed);

// First of "{prefix}_{body}", "{prefix}_{body}_2" ... "_100" not in `taken`.
std::expected<std::string, KnowledgeModelError> make_collision_free_knowledge_id(
    KnowledgeIdPrefix prefix, std::string_view seed, const std::set<std::string, std::less<>>& taken);
std::string make_collision_free_knowledge_id(KnowledgeIdPrefix prefix, std::string_view seed);

// Lower-case ASCII words joined by "-"; "memory-proposal" when nothing is left.
std::string slugify_title(std::string_view title);

}  // namespace tavo::knowledge::markdown
