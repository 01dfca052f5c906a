/*
 * Decides how a search query is run and builds its full-text expression. The planner trims and
 * normalizes the query and picks a mode from its length and script; the builder then turns a
 * full-text plan into prefix terms.
 */
#include "tavo_indexer/plan.hpp"

#include "tavo_indexer/normalize.hpp"
#include "text.hpp"

namespace tavo_indexer::plan {

SimpleQueryPlan plan_simple_query(std::string_view query) {
  SimpleQueryPlan plan;
  plan.raw = std::string(text::trim(query));
  if (plan.raw.empty()) return plan;
  plan.normalized = normalize::normalize_text(plan.raw);
  const std::u32string raw = text::decode(plan.raw);
  if (raw.size() == 1) {
    plan.mode = SimpleQueryMode::MetadataOnly;
    return plan;
  }
  // Two CJK characters are enough for full text, so this test must come before the minimum of four
  // below.
  for (char32_t c : raw) {
    if (text::is_cjk(c)) {
      plan.mode = SimpleQueryMode::MetadataAndFullText;
      return plan;
    }
  }
  std::size_t non_space = 0;
  // Normalizing has left the plain space as the sole white space. "a b c" counts 3 and stays with
  // metadata.
  for (char32_t c : text::decode(plan.normalized)) non_space += c != U' ';
  plan.mode = non_space < 4 ? SimpleQueryMode::MetadataOnly : SimpleQueryMode::MetadataAndFullText;
  return plan;
}

std::optional<std::string> build_fts_query(const SimpleQueryPlan& plan) {
  if (plan.mode != SimpleQueryMode::MetadataAndFullText || plan.normalized.empty()) {
    return std::nullopt;
  }
  std::string out;
  bool in_token = false;
  for (char32_t c : text::decode(plan.normalized)) {
    if (text::is_alphanumeric(c) || text::is_cjk(c)) {
      if (!in_token && !out.empty()) out.push_back(' ');
      text::append_utf8(out, c);
      in_token = true;
    } else {
      if (in_token) out.push_back('*');
      in_token = false;
    }
  }
  if (in_token) out.push_back('*');
  // A query such as "----" is long enough for full text but holds no token.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tavo_indexer::plan
