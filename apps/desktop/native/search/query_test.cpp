#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "search/mod.hpp"
#include "search/test_support.hpp"

namespace tavo::search {
namespace {

using test::SearchFixture;

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.write("plan.md", "---\ntitle: Plan\n---\nThe quarterly roadmap lives here.\n");
    f_.write("notes/meta.md", "---\nowner: Zelda\n---\nNothing else.\n");
    f_.write("long.md", std::string(300, 'a') + " needle " + std::string(300, 'b') + "\n");
    f_.write("code.md", "# Setup\n\n```\nroadmap install\n```\n\n# Setup\n\nroadmap again\n");
    f_.write("cjk.md", "東京の地図\n");
    f_.open(IndexerConfig{});
  }

  SimpleSearchResult simple(std::string_view q, uint64_t max = 20) {
    auto r = f_.state().query_simple(q, max);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : SimpleSearchResult{};
  }
  SimpleSearchResult advanced(std::string q, bool cs, std::optional<uint64_t> max = std::nullopt) {
    auto r = f_.state().query_advanced({std::move(q), cs, max});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : SimpleSearchResult{};
  }

  SearchFixture f_;
};

std::vector<std::string> ids(const SimpleSearchResult& r) {
  std::vector<std::string> out;
  for (const auto& h : r.items) out.push_back(h.doc_id);
  return out;
}

TEST_F(QueryTest, PlanDecidesWhatRuns) {
  struct Case {
    const char* query;
    bool full_text;
  };
  // Whether any hit comes from the full-text index (metadata hits score 1000000).
  for (const Case& c : {Case{"   ", false}, Case{"a", false}, Case{"abc", false}, Case{"a b c", false},
                        Case{"東", false}, Case{"東京", true}, Case{"road", true}}) {
    SCOPED_TRACE(c.query);
    const auto r = simple(c.query);
    bool any_body = false;
    for (const auto& h : r.items) any_body |= h.score != 1000000.0;
    EXPECT_EQ(any_body, c.full_text);
  }
  const auto blank = simple("   ");
  EXPECT_EQ(Json(blank).dump(), R"({"query":"","total":0,"items":[]})");
}

TEST_F(QueryTest, MetadataHitsComeFirstAndFullTextFollows) {
  const auto r = simple("plan");
  ASSERT_FALSE(r.items.empty());
  EXPECT_EQ(r.items[0].doc_id, "plan.md");
  EXPECT_EQ(r.items[0].kind, "Heading");
  EXPECT_EQ(r.items[0].score, 1000000.0);
  EXPECT_EQ(r.items[0].snippet, "Plan");

  const auto meta = simple("zelda");
  ASSERT_GE(meta.items.size(), 1u);
  EXPECT_EQ(meta.items[0].doc_id, "notes/meta.md");
  EXPECT_EQ(meta.items[0].snippet, R"({"owner":"Zelda"})");
  EXPECT_FALSE(meta.items[0].title.has_value());

  const auto body = simple("roadmap");
  EXPECT_EQ(ids(body), (std::vector<std::string>{"code.md", "code.md", "plan.md"})) << Json(body).dump();
  for (const auto& h : body.items) EXPECT_GT(h.score, 0.0);
  EXPECT_TRUE(std::is_sorted(body.items.begin(), body.items.end(),
                             [](const auto& a, const auto& b) { return a.score > b.score; }));
  // Two "Setup" sections: ordinals 0 and 1.
  std::vector<uint64_t> ordinals;
  for (const auto& h : body.items)
    if (h.doc_id == "code.md") {
      EXPECT_EQ(h.section_path, std::vector<std::string>{"Setup"});
      ordinals.push_back(h.section_ordinal);
    }
  std::sort(ordinals.begin(), ordinals.end());
  EXPECT_EQ(ordinals, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(simple("roadmap", 1).items.size(), 1u);
  EXPECT_EQ(Json(simple("roadmap", 0)).dump(), R"({"query":"roadmap","total":0,"items":[]})");
  EXPECT_FALSE(simple("東京").items.empty());
}

TEST_F(QueryTest, SnippetWindowAroundTheMatch) {
  const auto r = simple("needle");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].snippet, "…" + std::string(79, 'a') + " needle " + std::string(79, 'b') + "…");
}

TEST_F(QueryTest, DuplicateChunkHitsCollapse) {
  f_.write("dup2.md", "zzzz text\n\nzzzz text\n");
  ASSERT_TRUE(f_.state().notify_written_with_source("dup2.md", "app-save"));
  f_.settle();
  const auto r = simple("zzzz");
  EXPECT_EQ(r.items.size(), 1u) << Json(r).dump();
}

TEST_F(QueryTest, AdvancedQuery) {
  auto r = advanced("plan", false);
  ASSERT_FALSE(r.items.empty());
  EXPECT_EQ(r.items[0].kind, "Title");
  EXPECT_EQ(r.items[0].score, 1.0);
  EXPECT_EQ(r.items[0].doc_id, "plan.md");
  EXPECT_TRUE(advanced("plan", true).items.empty());
  EXPECT_TRUE(advanced("x", true, 0).items.empty());

  r = advanced("road(map)? (install|again)", false);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].snippet, "roadmap install");
  EXPECT_EQ(r.items[0].kind, "Code");
  EXPECT_EQ(r.items[0].section_ordinal, 0u);
  EXPECT_EQ(r.items[1].section_ordinal, 1u);
  EXPECT_EQ(r.items[0].score, 0.0);

  r = advanced("needle", true);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].snippet, "…" + std::string(79, 'a') + " needle " + std::string(79, 'b') + "…");

  for (int i = 0; i < 25; ++i) f_.write("many/" + std::to_string(i) + ".md", "token here\n");
  f_.state().request_rebuild_with_reason("manual-rebuild");
  f_.settle();
  EXPECT_EQ(advanced("token", true).items.size(), 20u);
  EXPECT_EQ(ids(advanced("token", true, 3)), (std::vector<std::string>{"many/0.md", "many/1.md", "many/10.md"}));
  const std::string before = Json(advanced("road|token|needle", false, 30)).dump();
  // Row ids spread far apart: the scan is split across threads, with the same answer.
  ASSERT_TRUE(f_.db().exec("INSERT INTO chunk_rows (rowid, doc_id, section_path, kind, text, raw_text, global_start, "
                           "global_end) VALUES (5000000, 'zz.md', '[]', 'Prose', 'far', 'far', 0, 3)",
                           "far"));
  EXPECT_EQ(Json(advanced("road|token|needle", false, 30)).dump(), before);
  EXPECT_EQ(ids(advanced("token", true, 3)), (std::vector<std::string>{"many/0.md", "many/1.md", "many/10.md"}));

  auto bad = f_.state().query_advanced({"(", false, std::nullopt});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Invalid regex: ")) << bad.error();
  EXPECT_EQ(Json(advanced("  ", false)).dump(), R"({"query":"","total":0,"items":[]})");
}

TEST_F(QueryTest, ResolutionOnDemand) {
  f_.write("a/x.md", "x");
  f_.write("b/x.md", "x");
  ASSERT_TRUE(f_.state().notify_written_with_source("a/x.md", "app-save"));
  f_.settle();
  EXPECT_EQ(*f_.state().resolve_wikilink("c/n.md", "x"), (ResolveWikilinkResult{"a/x.md", "basename"}));
  ASSERT_TRUE(f_.state().notify_written_with_source("b/x.md", "app-save"));
  f_.settle();
  EXPECT_EQ(*f_.state().resolve_wikilink("c/n.md", "x"), (ResolveWikilinkResult{std::nullopt, "ambiguous"}));
  EXPECT_EQ(*f_.state().resolve_wikilink("c/n.md", "b/x"), (ResolveWikilinkResult{"b/x.md", "exact"}));
  EXPECT_EQ(*f_.state().resolve_wikilink("", "nothing"), (ResolveWikilinkResult{std::nullopt, "unresolved"}));
}

TEST_F(QueryTest, ReadersSeeCommittedStateDuringARebuild) {
  for (int i = 0; i < 400; ++i) f_.write("bulk/" + std::to_string(i) + ".md", "filler words " + std::to_string(i));
  f_.state().request_rebuild_with_reason("manual-rebuild");
  // Queries run while batches commit; each answers without an error.
  int answered = 0;
  while (!f_.state().runtime_snapshot()->sender.drained()) {
    auto r = f_.state().query_simple("filler", 1000);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(f_.state().get_graph_snapshot().has_value());
    ++answered;
  }
  f_.settle();
  EXPECT_GE(answered, 1);
  EXPECT_EQ(simple("filler", 1000).items.size(), 400u);
}

}  // namespace
}  // namespace tavo::search
