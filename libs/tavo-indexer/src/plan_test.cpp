/*
 * Runs a table of queries through the planner and passes each plan on to the full-text builder,
 * checking the trimmed query, the mode and the expression.
 */
#include "tavo_indexer/plan.hpp"

#include <gtest/gtest.h>

namespace tavo_indexer {
namespace {

using plan::SimpleQueryMode;

// Some rows pin down less obvious rules. "OR" and "NOT" come out as lower-case prefix terms like
// other words. "----" selects full text by its length but has nothing to search for. The
// ideographic full stop U+3002 lies inside the ranges of is_cjk, so it does not split its token.
TEST(PlanSimpleQuery, ModesAndFullTextQueries) {
  const struct {
    const char* query;
    const char* raw;
    SimpleQueryMode mode;
    std::optional<std::string> fts;
  } cases[] = {
      {"   ", "", SimpleQueryMode::Empty, std::nullopt},
      {"a", "a", SimpleQueryMode::MetadataOnly, std::nullopt},
      {"abc", "abc", SimpleQueryMode::MetadataOnly, std::nullopt},
      {"abcd", "abcd", SimpleQueryMode::MetadataAndFullText, "abcd*"},
      {"\u6771", "\u6771", SimpleQueryMode::MetadataOnly, std::nullopt},
      {"\u6771\u4eac", "\u6771\u4eac", SimpleQueryMode::MetadataAndFullText, "\u6771\u4eac*"},
      {"a b c", "a b c", SimpleQueryMode::MetadataOnly, std::nullopt},
      {"  Hello Wor ", "Hello Wor", SimpleQueryMode::MetadataAndFullText, "hello* wor*"},
      {"c++ guide", "c++ guide", SimpleQueryMode::MetadataAndFullText, "c* guide*"},
      {"\"quote\" OR NOT x", "\"quote\" OR NOT x", SimpleQueryMode::MetadataAndFullText,
       "quote* or* not* x*"},
      {"----", "----", SimpleQueryMode::MetadataAndFullText, std::nullopt},
      {"\u6771\u4eac\u3002\u99c5", "\u6771\u4eac\u3002\u99c5", SimpleQueryMode::MetadataAndFullText,
       "\u6771\u4eac\u3002\u99c5*"},
      {"caf\u00c9 \u2167x", "caf\u00c9 \u2167x", SimpleQueryMode::MetadataAndFullText,
       "caf\u00e9* \u2177x*"},
  };
  for (const auto& c : cases) {
    const auto p = plan::plan_simple_query(c.query);
    EXPECT_EQ(p.raw, c.raw) << c.query;
    EXPECT_EQ(p.mode, c.mode) << c.query;
    EXPECT_EQ(plan::build_fts_query(p), c.fts) << c.query;
  }
  // The normalized form is checked separately, as the table has no column for it.
  EXPECT_EQ(plan::plan_simple_query(" A\tB ").normalized, "a b");
}

}  // namespace
}  // namespace tavo_indexer
