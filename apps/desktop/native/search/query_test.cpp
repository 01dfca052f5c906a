/*
 * Runs simple and advanced queries against a small vault of real files and compares hits, order,
 * scores and snippets with fixed answers. SetUp writes five notes and opens the vault, which
 * indexes them. A test that adds files must notify the state or request a rebuild, then settle,
 * because a separate writer does the indexing. The advanced query is also compared with
 * ordered_scan, a plain reference that reads the same database. The last tests cover link
 * resolution and queries that run while a rebuild is still committing.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "search/db.hpp"
#include "search/mod.hpp"
#include "search/test_support.hpp"
#include "tavo_indexer/snippet.hpp"

namespace tavo::search {
namespace {

using test::SearchFixture;

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.write("plan.md", "---\ntitle: Plan\n---\nThe quarterly roadmap lives here.\n");
    f_.write("notes/meta.md", "---\nowner: Zelda\n---\nNothing else.\n");
    // With 300 letters on each side, the match is further from both ends than a snippet reaches,
    // so both ends get cut.
    f_.write("long.md", std::string(300, 'a') + " needle " + std::string(300, 'b') + "\n");
    // Both sections have the path ["Setup"], so the section ordinal alone tells them apart. The
    // word "roadmap" stands once in a code block and once in prose.
    f_.write("code.md", "# Setup\n\n```\nroadmap install\n```\n\n# Setup\n\nroadmap again\n");
    f_.write("cjk.md", "東京の地図\n");
    // The files must exist before this call: the default config indexes on open, and no
    // notification is sent for them.
    f_.open(IndexerConfig{});
  }

  // A failed query is recorded with its error and yields an empty result, so the calling test goes
  // on. It has to be EXPECT, since gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  SimpleSearchResult simple(std::string_view q, uint64_t max = 20) {
    auto r = f_.state().query_simple(q, max);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : SimpleSearchResult{};
  }
  // Leaving out `max` passes nullopt on, so the state applies its own default limit, which
  // AdvancedQuery finds to be 20.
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

// One Han character gives no full-text hit although cjk.md contains it, while two do. "road" finds
// "roadmap", so a query can be the start of a longer word.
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
  // The echoed query is the trimmed one: three spaces come back as "".
  EXPECT_EQ(Json(blank).dump(), R"({"query":"","total":0,"items":[]})");
}

TEST_F(QueryTest, MetadataHitsComeFirstAndFullTextFollows) {
  const auto r = simple("plan");
  ASSERT_FALSE(r.items.empty());
  EXPECT_EQ(r.items[0].doc_id, "plan.md");
  // A title hit has the kind "Heading" here, while the advanced query reports the same title as
  // "Title" with score 1.0.
  EXPECT_EQ(r.items[0].kind, "Heading");
  EXPECT_EQ(r.items[0].score, 1000000.0);
  EXPECT_EQ(r.items[0].snippet, "Plan");

  const auto meta = simple("zelda");
  ASSERT_GE(meta.items.size(), 1u);
  EXPECT_EQ(meta.items[0].doc_id, "notes/meta.md");
  // For a frontmatter hit the snippet is the frontmatter as JSON. It matched without regard to
  // case, and the note has no title to report.
  EXPECT_EQ(meta.items[0].snippet, R"({"owner":"Zelda"})");
  EXPECT_FALSE(meta.items[0].title.has_value());

  const auto body = simple("roadmap");
  EXPECT_EQ(ids(body), (std::vector<std::string>{"code.md", "code.md", "plan.md"})) << Json(body).dump();
  for (const auto& h : body.items) EXPECT_GT(h.score, 0.0);
  // The comparison is strict, so neighbours with equal scores still count as sorted.
  EXPECT_TRUE(std::is_sorted(body.items.begin(), body.items.end(),
                             [](const auto& a, const auto& b) { return a.score > b.score; }));
  // Two "Setup" sections: ordinals 0 and 1.
  std::vector<uint64_t> ordinals;
  for (const auto& h : body.items)
    if (h.doc_id == "code.md") {
      EXPECT_EQ(h.section_path, std::vector<std::string>{"Setup"});
      ordinals.push_back(h.section_ordinal);
    }
  // Hits arrive by score, not by position in the file, so the ordinals are sorted before they are
  // compared.
  std::sort(ordinals.begin(), ordinals.end());
  EXPECT_EQ(ordinals, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(simple("roadmap", 1).items.size(), 1u);
  EXPECT_EQ(Json(simple("roadmap", 0)).dump(), R"({"query":"roadmap","total":0,"items":[]})");
  EXPECT_FALSE(simple("東京").items.empty());
}

TEST_F(QueryTest, SnippetWindowAroundTheMatch) {
  const auto r = simple("needle");
  ASSERT_EQ(r.items.size(), 1u);
  // The window takes 80 characters on each side of the match: one space and 79 letters. The other
  // 221 letters on each side become an ellipsis.
  EXPECT_EQ(r.items[0].snippet, "…" + std::string(79, 'a') + " needle " + std::string(79, 'b') + "…");
}

TEST_F(QueryTest, DuplicateChunkHitsCollapse) {
  // Two paragraphs with the same text in one note must come back as a single hit.
  f_.write("dup2.md", "zzzz text\n\nzzzz text\n");
  ASSERT_TRUE(f_.state().notify_written_with_source("dup2.md", "app-save"));
  f_.settle();
  const auto r = simple("zzzz");
  EXPECT_EQ(r.items.size(), 1u) << Json(r).dump();
}

// The characters that LIKE gives a meaning match only themselves in a title or frontmatter.
TEST_F(QueryTest, MetadataMatchTakesWildCardCharactersLiterally) {
  f_.write("percent.md", "---\ntitle: Done 100% of it\n---\nbody\n");
  // This note is the decoy: read as LIKE patterns, "100%", "0_w" and "1%w" would each match "1000
  // ways".
  f_.write("thousand.md", "---\ntitle: 1000 ways\n---\nbody\n");
  f_.write("under.md", "---\ntitle: snake_case names\n---\nbody\n");
  f_.write("slash.md", "---\ntitle: a\\b path\n---\nbody\n");
  for (const char* rel : {"percent.md", "thousand.md", "under.md", "slash.md"})
    ASSERT_TRUE(f_.state().notify_written_with_source(rel, "app-save"));
  f_.settle();
  // Full-text hits may also turn up for these queries, so the fixed metadata score is used to
  // leave them out.
  auto metadata = [&](std::string_view q) {
    std::vector<std::string> out;
    for (const auto& h : simple(q).items)
      if (h.score == 1000000.0) out.push_back(h.doc_id);
    return out;
  };
  using V = std::vector<std::string>;
  // The backslash must be literal as well. If "\%" were taken as an escaped percent sign it would
  // find percent.md, but no title holds those two characters in a row.
  const std::vector<std::pair<const char*, V>> cases = {
      {"%", V{"percent.md"}},       {"100%", V{"percent.md"}}, {"_", V{"under.md"}},
      {"e_c", V{"under.md"}},       {"0_w", V{}},              {"1%w", V{}},
      {"\\", V{"slash.md"}},        {"a\\b", V{"slash.md"}},   {"\\%", V{}},
      {"1000", V{"thousand.md"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(metadata(q), want) << q;
}

TEST_F(QueryTest, AdvancedQuery) {
  auto r = advanced("plan", false);
  ASSERT_FALSE(r.items.empty());
  EXPECT_EQ(r.items[0].kind, "Title");
  EXPECT_EQ(r.items[0].score, 1.0);
  EXPECT_EQ(r.items[0].doc_id, "plan.md");
  // With case respected, "plan" does not match the title "Plan", and the note's body does not
  // contain the word.
  EXPECT_TRUE(advanced("plan", true).items.empty());
  EXPECT_TRUE(advanced("x", true, 0).items.empty());

  r = advanced("road(map)? (install|again)", false);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].snippet, "roadmap install");
  EXPECT_EQ(r.items[0].kind, "Code");
  // "install" stands under the first "Setup" and "again" under the second, hence ordinals 0 and 1.
  // Body hits score 0.0, title hits 1.0.
  EXPECT_EQ(r.items[0].section_ordinal, 0u);
  EXPECT_EQ(r.items[1].section_ordinal, 1u);
  EXPECT_EQ(r.items[0].score, 0.0);

  r = advanced("needle", true);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].snippet, "…" + std::string(79, 'a') + " needle " + std::string(79, 'b') + "…");

  for (int i = 0; i < 25; ++i) f_.write("many/" + std::to_string(i) + ".md", "token here\n");
  // One rebuild picks up the 25 new files without a notification for each.
  f_.state().request_rebuild_with_reason("manual-rebuild");
  f_.settle();
  EXPECT_EQ(advanced("token", true).items.size(), 20u);
  // Document ids sort as text, so "many/10.md" comes before "many/2.md".
  EXPECT_EQ(ids(advanced("token", true, 3)), (std::vector<std::string>{"many/0.md", "many/1.md", "many/10.md"}));
  // The pattern has 29 hits: 25 for "token", three for "road" and one for "needle". The limit of
  // 30 cuts nothing off, so the later comparison covers the whole answer.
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

// The advanced query as plainly stated: titles in doc id order, then every chunk in doc id,
// section path and start order, each hit in the order found, until the limit.
SimpleSearchResult ordered_scan(const db::Connection& c, const std::string& q, bool case_sensitive, uint64_t limit) {
  RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  const RE2 re(q, options);
  SimpleSearchResult r{q, {}};
  // Titles come before bodies and count towards the same limit. Notes without a title, or with an
  // empty one, are skipped.
  auto s = db::Statement::prepare(
      c, "SELECT doc_id, title FROM documents WHERE title IS NOT NULL AND title <> '' ORDER BY doc_id", "titles");
  EXPECT_TRUE(s.has_value());
  while (r.items.size() < limit && *s->step("titles")) {
    const std::string doc = *s->text_at(0, "titles"), title = *s->text_at(1, "titles");
    if (RE2::PartialMatch(title, re)) r.items.push_back({doc, title, {}, 0, title, "Title", 1.0});
  }
  std::string last_doc, last_section;
  uint64_t counter = 0;
  auto visit = [&](db::BodyRow&& row) {
    // The count restarts with each new document or section path. This relies on rows with an equal
    // path arriving one after another.
    if (row.doc_id != last_doc || row.section_path != last_section) counter = 0;
    last_doc = row.doc_id;
    last_section = row.section_path;
    uint64_t ordinal = 0;
    // A heading takes the next ordinal, and the rows below it share it. In code.md the first
    // "Setup" gets 0 and its code block 1 - 1 = 0, then the second heading gets 1 and its prose 2
    // - 1 = 1. A row before any heading gets 0, as the unsigned count must not drop below zero.
    if (row.section_path != "[]") ordinal = row.kind == "Heading" ? counter++ : (counter == 0 ? 0 : counter - 1);
    // Matching runs on the trimmed text, so `^` and `$` refer to its ends, and the offsets below
    // count from its start.
    std::string_view text = row.raw_text;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    re2::StringPiece m;
    // Returning true means "go on with the next row"; a row without a match must not end the
    // visit.
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) return true;
    const size_t at = static_cast<size_t>(m.data() - text.data());
    const auto path = Json::parse(row.section_path).get<std::vector<std::string>>();
    r.items.push_back({row.doc_id, row.title, path, ordinal,
                       tavo_indexer::snippet::build_snippet_for_range(text, at, at + m.size()), row.kind, 0.0});
    return r.items.size() < limit;
  };
  // The visitor checks the limit only after it has added a hit. If the titles had already filled
  // the list, visiting even one matching row would make it one too long.
  if (r.items.size() < limit) {
    EXPECT_TRUE(db::visit_advanced_body_rows(c, visit).has_value());
  }
  return r;
}

TEST_F(QueryTest, AdvancedQueryAnswersAsTheOrderedScan) {
  // The escapes are the Kelvin sign and the long s. Under Unicode case folding they equal "k" and
  // "s", which the two one-letter patterns without case rely on.
  f_.write("de/strasse.md", "---\ntitle: Straße\n---\n# Große Straße\n\nDie STRASSE und die Straße.\n\n## Maße\n\n"
                            "Fünf Kelvin: 5 \u212A, lange \u017Fache.\n");
  f_.write("de/zeit.md", "# Zeit\n\nEin Satz\u00A0mit festem Leerzeichen.\n\n# Zeit\n\nNoch einer endet hier.\n");
  f_.write("jp/東京.md", "# 東京\n\n東京タワーは赤い。\n\n```\ncode 東京 = 1\n```\n");
  // The number is i * 7, so "[0-9]{2} ends" matches from i = 2 (14) to i = 11 (77): ten hits, more
  // than the limits 1, 3 and 7 and fewer than 20.
  for (int i = 0; i < 12; ++i)
    f_.write("mixed/" + std::to_string(i) + ".md", "# Part " + std::to_string(i) + "\n\nWorking on item " +
                                                       std::to_string(i) + ".\n\n## Detail\n\nRoadmap detail " +
                                                       std::to_string(i * 7) + " ends here.\n");
  f_.state().request_rebuild_with_reason("manual-rebuild");
  f_.settle();

  struct Case {
    const char* pattern;
    bool case_sensitive;
  };
  // Besides plain words, the patterns include some that can match empty text, one match of 300
  // letters, which is longer than a snippet's context, and one whose row exists only in the second
  // round.
  const Case cases[] = {
      {"roadmap", false},        {"roadmap", true},          {"ROADMAP", false},      {"[a-z]+ing", true},
      {"^#", true},              {"here\\.$", true},         {"\\bneedle\\b", true},  {"東京", true},
      {"\\p{Han}+", true},       {"straße", false},          {"STRASSE", true},       {"k", false},
      {"s", false},              {"x*", true},               {".", false},            {"a{300}", true},
      {"(install|again)", true}, {"Satz\u00A0mit", true},    {"^$", true},            {"[0-9]{2} ends", true},
      {"^Far roadmap row$", true},
  };
  const std::optional<uint64_t> limits[] = {std::nullopt, 1, 3, 7, std::numeric_limits<uint64_t>::max()};
  // First on the one-thread path, then with row ids spread far apart, on the split scan.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // The raw text has spaces at both ends, so "^Far roadmap row$" finds it only once it is
      // trimmed. Its 18 bytes give the end offset.
      ASSERT_TRUE(f_.db().exec("INSERT INTO chunk_rows (rowid, doc_id, section_path, kind, text, raw_text, "
                               "global_start, global_end) VALUES (5000000, 'zz.md', '[\"Far\"]', 'Prose', 'far', "
                               "'  Far roadmap row ', 0, 18)",
                               "far"));
    }
    for (const auto& c : cases)
      for (const auto& limit : limits) {
        // The reference must be given the default of 20 explicitly, or a query without a limit
        // would be compared with a different cut.
        const auto expected = ordered_scan(f_.db(), c.pattern, c.case_sensitive, limit.value_or(20));
        // Comparing the JSON covers the echoed query, the total and each hit's fields at once, and
        // a failure prints both answers.
        EXPECT_EQ(Json(advanced(c.pattern, c.case_sensitive, limit)).dump(), Json(expected).dump())
            << c.pattern << (c.case_sensitive ? " (case)" : " (no case)") << " limit " << limit.value_or(0)
            << " round " << round;
      }
  }
  // The cases find something where they should: the comparison is not between two empty lists.
  EXPECT_EQ(advanced("k", false, 100).items.size(), advanced("k|\u212A", true, 100).items.size());
  EXPECT_FALSE(advanced("\\p{Han}+", true).items.empty());
  EXPECT_FALSE(advanced("^Far roadmap row$", true).items.empty());
}

TEST_F(QueryTest, ResolutionOnDemand) {
  f_.write("a/x.md", "x");
  f_.write("b/x.md", "x");
  // Only a/x.md is announced. Resolution goes by the index, not the disk, so b/x.md is not yet a
  // candidate.
  ASSERT_TRUE(f_.state().notify_written_with_source("a/x.md", "app-save"));
  f_.settle();
  EXPECT_EQ(*f_.state().resolve_wikilink("c/n.md", "x"), (ResolveWikilinkResult{"a/x.md", "basename"}));
  ASSERT_TRUE(f_.state().notify_written_with_source("b/x.md", "app-save"));
  f_.settle();
  // Both notes are now called "x" and neither lies in the folder of c/n.md, so no target is
  // chosen. The source note itself need not exist.
  EXPECT_EQ(*f_.state().resolve_wikilink("c/n.md", "x"), (ResolveWikilinkResult{std::nullopt, "ambiguous"}));
  EXPECT_EQ(*f_.state().resolve_wikilink("c/n.md", "b/x"), (ResolveWikilinkResult{"b/x.md", "exact"}));
  EXPECT_EQ(*f_.state().resolve_wikilink("", "nothing"), (ResolveWikilinkResult{std::nullopt, "unresolved"}));
}

TEST_F(QueryTest, ReadersSeeCommittedStateDuringARebuild) {
  for (int i = 0; i < 400; ++i) f_.write("bulk/" + std::to_string(i) + ".md", "filler words " + std::to_string(i));
  f_.state().request_rebuild_with_reason("manual-rebuild");
  // Queries run while batches commit; each answers without an error.
  int answered = 0;
  // There is deliberately no settle before this loop, since the queries are meant to overlap with
  // the writer's commits.
  while (!f_.state().runtime_snapshot()->sender.drained()) {
    auto r = f_.state().query_simple("filler", 1000);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(f_.state().get_graph_snapshot().has_value());
    ++answered;
  }
  f_.settle();
  // Without at least one pass the loop would have shown nothing about reading during a rebuild.
  EXPECT_GE(answered, 1);
  EXPECT_EQ(simple("filler", 1000).items.size(), 400u);
}

}  // namespace
}  // namespace tavo::search
