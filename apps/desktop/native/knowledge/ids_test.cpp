/*
 * Pins the exact text that the id and slug helpers return, with most weight on the edges: empty
 * results, the 80-character cut, prefix matching and the last numbered candidate. The tests share
 * no state and can run in any order.
 */
#include "knowledge/ids.hpp"

#include <gtest/gtest.h>

namespace tavo::knowledge::markdown {
namespace {

TEST(Ids, SanitizeIdBody) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "memory"},
      {"!!!", "memory"},
      {"mem_", "memory"},
      {"mem_Hello World", "hello_world"},
      {"MEM_x", "mem_x"},
      {"wiki_mem_a", "mem_a"},
      {"a__b--c", "a_b_c"},
      {"\u00dcn\u00efcode", "n_code"},
      {"  trailing!! ", "trailing"},
      {std::string(100, 'A'), std::string(80, 'a')},
      // The cut comes after trailing separators are removed, so a cut body may end in "_".
      {std::string(79, 'a') + " b", std::string(79, 'a') + "_"},
  };
  for (const auto& [seed, body] : cases) {
    EXPECT_EQ(sanitize_id_body(seed), body) << seed;
    // Checks the result against the validator as well, so a new row also tests that sanitizing
    // yields a valid body.
    EXPECT_TRUE(valid_id_body(sanitize_id_body(seed))) << seed;
  }
}

TEST(Ids, SlugifyTitle) {
  EXPECT_EQ(slugify_title(""), "memory-proposal");
  EXPECT_EQ(slugify_title("?!., "), "memory-proposal");
  EXPECT_EQ(slugify_title("  Hello, World!  "), "hello-world");
  // The colon, the space and the non-ASCII letter form one run and become a single "-", which
  // leaves "ber".
  EXPECT_EQ(slugify_title("Q3 Review: \u00dcber-plan!"), "q3-review-ber-plan");
  EXPECT_EQ(slugify_title(std::string(90, 'x')), std::string(80, 'x'));
}

TEST(Ids, IsValidKnowledgeId) {
  // The last entry shows that underscores may repeat and may end a body; they are barred only from
  // its start.
  for (const char* id : {"mem_abc", "decision_a_b", "doc_2024_review", "wiki_graph_theory_2", "mem_a__"}) {
    EXPECT_TRUE(is_valid_knowledge_id(id)) << id;
  }
  // The entries break different rules: "memo_abc" has an unknown prefix, "mem-abc" has no
  // underscore and "mem__a" has a body that starts with one.
  for (const char* id : {"mem_", "mem_Abc", "memo_abc", "mem-abc", "mem_-a", "Mem_abc", "mem", "mem__a", "mem_\u00e9"}) {
    EXPECT_FALSE(is_valid_knowledge_id(id)) << id;
  }
  // The limit covers the body alone, so this id is valid at 84 characters in total.
  EXPECT_TRUE(is_valid_knowledge_id("mem_" + std::string(80, 'a')));
  EXPECT_FALSE(is_valid_knowledge_id("mem_" + std::string(81, 'a')));
}

TEST(Ids, ValidatePrefixedId) {
  EXPECT_TRUE(validate_prefixed_id("wiki_x", KnowledgeIdPrefix::Wiki, "id").has_value());
  auto error = validate_prefixed_id("wiki_x", KnowledgeIdPrefix::Memory, "id");
  ASSERT_FALSE(error.has_value());
  // Compares the whole error, so the field name passed in is pinned along with the message.
  EXPECT_EQ(error.error(), KnowledgeModelError::make("id", "Invalid Knowledge id"));
  // A well-formed id still fails when its prefix is not the one asked for.
  EXPECT_FALSE(validate_prefixed_id("decision_x", KnowledgeIdPrefix::Document, "id").has_value());
}

TEST(Ids, CollisionFreeIds) {
  using Taken = std::set<std::string, std::less<>>;
  EXPECT_EQ(*make_collision_free_knowledge_id(KnowledgeIdPrefix::Memory, "Goals", Taken{}), "mem_goals");
  EXPECT_EQ(*make_collision_free_knowledge_id(KnowledgeIdPrefix::Memory, "Goals", Taken{"mem_goals"}), "mem_goals_2");
  EXPECT_EQ(*make_collision_free_knowledge_id(KnowledgeIdPrefix::Memory, "Goals", Taken{"mem_goals", "mem_goals_2"}),
            "mem_goals_3");

  // A body at the full limit forces the cut: two characters go to make room for "_2".
  const std::string body(80, 'b');
  auto second = make_collision_free_knowledge_id(KnowledgeIdPrefix::Change, body, Taken{"change_" + body});
  EXPECT_EQ(*second, "change_" + std::string(78, 'b') + "_2");

  Taken all;
  // Takes all hundred candidates; the first has no number, as in the generator.
  for (int n = 1; n <= 100; ++n) all.insert(n == 1 ? "mem_goals" : "mem_goals_" + std::to_string(n));
  auto exhausted = make_collision_free_knowledge_id(KnowledgeIdPrefix::Memory, "Goals", all);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), KnowledgeModelError::make("id", "No collision-free Knowledge id is available"));
  // Freeing only the last one proves that the search includes 100 itself.
  all.erase("mem_goals_100");
  EXPECT_EQ(*make_collision_free_knowledge_id(KnowledgeIdPrefix::Memory, "Goals", all), "mem_goals_100");

  // This overload returns a plain string, so there is nothing to dereference.
  EXPECT_EQ(make_collision_free_knowledge_id(KnowledgeIdPrefix::Document, "2024 Review"), "doc_2024_review");
}

}  // namespace
}  // namespace tavo::knowledge::markdown
