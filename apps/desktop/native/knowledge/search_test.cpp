/*
 * Runs the knowledge search and context functions against vaults built on disk in a temporary
 * directory, one fresh vault per test that touches files. The cases write memory and wiki files,
 * valid or broken, call the function with a request and compare hits, order, scores, warnings and
 * skipped paths with literal values. Two outcomes are kept apart throughout: a broken file leaves
 * the call successful and shows up in the skipped paths, while a bad request or an unusable
 * directory makes the call itself fail. Snippet cutting and text normalisation are tested
 * directly, without files.
 */
#include <gtest/gtest.h>

#include "knowledge/search.hpp"
#include "knowledge/services_test_support.hpp"
#include "knowledge/text.hpp"

namespace tavo::knowledge::search {
namespace {

using test::MemoryFixture;
using test::TempVault;
using test::WikiFixture;

// Leaves both the tag and the kind filter unset, so only the query and the limit decide which
// items come back.
SearchMemoryRequest memory_query(std::string q, std::optional<std::uint64_t> limit = {}) {
  return {std::move(q), limit, {}, {}};
}

std::string fmt_id(int i) { return "mem_n" + std::to_string(i); }

// Keeps the order of the hits, so comparing with a literal list checks ranking and membership in
// one step.
std::vector<std::string> hit_ids(const MemorySearchResult& r) {
  std::vector<std::string> ids;
  for (const auto& h : r.hits) ids.push_back(h.id);
  return ids;
}

std::vector<std::string> hit_paths(const WikiSearchResult& r) {
  std::vector<std::string> paths;
  for (const auto& h : r.hits) paths.push_back(h.path);
  return paths;
}

// A vault without the directories is an ordinary empty result, with no warning. A regular file in
// the directory's place is different: it fails the call with IoError, so that an unreadable store
// is not mistaken for an empty one.
TEST(KnowledgeSearch, MissingDirectoriesGiveNothing) {
  TempVault v;
  auto m = search_memory_for_root(v.root(), memory_query("x"));
  auto w = search_wiki_for_root(v.root(), SearchWikiRequest{"x", {}, {}, {}});
  ASSERT_TRUE(m && w);
  EXPECT_TRUE(m->hits.empty() && m->warnings.empty() && m->skipped_paths.empty());
  EXPECT_TRUE(w->hits.empty() && w->warnings.empty() && w->skipped_paths.empty());

  v.write("Knowledge/memory", "not a directory");
  auto refused = search_memory_for_root(v.root(), memory_query("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, KnowledgeErrorCode::IoError);
  EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
}

// The limit applies to the trimmed query and counts characters, not bytes. The second case is 502
// characters long but trims to 500 and passes. The third is 499 letters plus a two-byte character,
// which makes 501 bytes but 500 characters, so it passes too.
TEST(KnowledgeSearch, QueryValidation) {
  struct Case {
    std::string query;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"   ", "query must not be empty"},
      {" " + std::string(500, 'q') + " ", std::nullopt},
      {std::string(499, 'q') + "é", std::nullopt},
      {std::string(501, 'q'), "query must be at most 500 characters"},
  };
  TempVault v;
  for (const auto& c : cases) {
    auto r = search_memory_for_root(v.root(), memory_query(c.query));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, KnowledgeErrorCode::InvalidArgument);
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

// Each item holds the word in a different field, and the match is by substring: "graph" is found
// in the tag "Graphs" and the kind "GraphNote". The score is the best single weight, not a sum,
// and an item scoring 0 is left out of the hits.
TEST(KnowledgeSearch, ScoresByTheBestField) {
  TempVault v;
  test::put_memory(v, {.id = "mem_title", .title = "graph theory"});
  test::put_memory(v, {.id = "mem_tag", .title = "Edges", .tags = {"Graphs"}});
  test::put_memory(v, {.id = "mem_kind", .title = "Edges", .kind = "GraphNote"});
  test::put_memory(v, {.id = "mem_body", .title = "Edges", .body = "A graph of things.\n"});
  test::put_memory(v, {.id = "mem_none", .title = "Edges"});
  auto r = search_memory_for_root(v.root(), memory_query("Graph"));
  ASSERT_TRUE(r);
  ASSERT_EQ(hit_ids(*r), (std::vector<std::string>{"mem_title", "mem_tag", "mem_kind", "mem_body"}));
  EXPECT_EQ(r->hits[0].score, 100u);
  EXPECT_EQ(r->hits[1].score, 75u);
  EXPECT_EQ(r->hits[2].score, 50u);
  EXPECT_EQ(r->hits[3].score, 25u);
  EXPECT_EQ(r->hits[0].path, "Knowledge/memory/mem_title.md");

  // Compared after NFC and full lower case; stored values come back unchanged.
  test::put_memory(v, {.id = "mem_cafe", .title = "CAF\u00C9 notes"});
  // The query spells the accent as a separate combining character while the title has the composed
  // capital. NFC joins the query's pair into one character and lower-casing brings both sides to
  // the same text.
  auto accented = search_memory_for_root(v.root(), memory_query("cafe\u0301"));
  ASSERT_TRUE(accented);
  ASSERT_EQ(hit_ids(*accented), std::vector<std::string>{"mem_cafe"});
  EXPECT_EQ(accented->hits[0].title, "CAF\u00C9 notes");
  // The capital sigma at the end of the word becomes the ordinary small sigma, not the word-final
  // form. The mapping ignores position, so a letter normalises alike in a query and in the middle
  // of a longer word.
  EXPECT_EQ(normalize_search_text("ΟΔΟΣ"), "οδοσ");
}

// Score decides first, which puts mem_d last although it is the newest: it matches in the body
// alone. Among the title matches the later update wins, and mem_a precedes mem_b by path because
// their times are equal. Writing mem_b before mem_a shows that creation order plays no part.
TEST(KnowledgeSearch, OrdersByScoreThenUpdateThenPath) {
  TempVault v;
  test::put_memory(v, {.id = "mem_b", .title = "Plan", .updated_at = "2024-01-01T00:00:00Z"});
  test::put_memory(v, {.id = "mem_a", .title = "Plan", .updated_at = "2024-01-01T00:00:00Z"});
  test::put_memory(v, {.id = "mem_c", .title = "Plan", .updated_at = "2024-06-01T00:00:00Z"});
  test::put_memory(v, {.id = "mem_d", .title = "Other", .body = "plan\n", .updated_at = "2025-01-01T00:00:00Z"});
  auto r = search_memory_for_root(v.root(), memory_query("plan"));
  ASSERT_TRUE(r);
  EXPECT_EQ(hit_ids(*r), (std::vector<std::string>{"mem_c", "mem_a", "mem_b", "mem_d"}));
}

TEST(KnowledgeSearch, LimitsCutOnlyTheHits) {
  TempVault v;
  // 55 matches are more than the maximum of 50, so the cases for 51 and 1000 show the clamp rather
  // than a shortage of items.
  for (int i = 0; i < 55; ++i) test::put_memory(v, {.id = fmt_id(i), .title = "Same"});
  v.write("Knowledge/memory/mem_broken.md", "no frontmatter");
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t hits;
  };
  // No limit gives the default of 10, while an explicit 0 is honoured and gives no hits. Even then
  // the directory is read, so the broken file is reported in each case.
  for (const auto& c : {Case{std::nullopt, 10}, Case{0, 0}, Case{3, 3}, Case{51, 50}, Case{1000, 50}}) {
    auto r = search_memory_for_root(v.root(), memory_query("same", c.limit));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hits.size(), c.hits);
    EXPECT_EQ(r->skipped_paths, std::vector<std::string>{"Knowledge/memory/mem_broken.md"});
  }
}

// Separates files that are passed over silently from files that are reported. The upper-case
// extension, the other extension, the subdirectory and the symbolic link leave no trace. A listed
// ".md" file whose name, bytes or id is wrong gets one warning and one skipped path, both in path
// order.
TEST(KnowledgeSearch, MemoryListingAndSkips) {
  TempVault v;
  test::put_memory(v, {.id = "mem_good", .title = "Note"});
  v.write("Knowledge/memory/mem_a.md", test::memory_file({.id = "mem_b", .title = "Note"}));
  // A leading dot does not hide a file: it is read, and then refused because the stem ".mem_c"
  // differs from the id "mem_c".
  v.write("Knowledge/memory/.mem_c.md", test::memory_file({.id = "mem_c", .title = "Note"}));
  v.write("Knowledge/memory/Notes.MD", test::memory_file({.id = "mem_notes", .title = "Note"}));
  v.write("Knowledge/memory/x.markdown", "x");
  v.write("Knowledge/memory/sub/mem_sub.md", test::memory_file({.id = "mem_sub", .title = "Note"}));
  v.write("Knowledge/memory/mem_bytes.md", "---\nid: mem_bytes\n\xff\xfe---\n");
  // The name itself is not valid UTF-8, so the result reports it with U+FFFD in place of the bad
  // byte. The file system under the test must accept such names.
  v.write("Knowledge/memory/mem_\xff.md", test::memory_file({.id = "mem_x", .title = "Note"}));
  v.write("elsewhere.md", test::memory_file({.id = "mem_link", .title = "Note"}));
  v.symlink(v / "elsewhere.md", "Knowledge/memory/mem_link.md");

  auto r = search_memory_for_root(v.root(), memory_query("note"));
  ASSERT_TRUE(r);
  EXPECT_EQ(hit_ids(*r), std::vector<std::string>{"mem_good"});
  EXPECT_EQ(r->skipped_paths, (std::vector<std::string>{"Knowledge/memory/.mem_c.md", "Knowledge/memory/mem_a.md",
                                                        "Knowledge/memory/mem_bytes.md",
                                                        "Knowledge/memory/mem_\uFFFD.md"}));
  ASSERT_EQ(r->warnings.size(), 4u);
  EXPECT_EQ(r->warnings[0],
            "Skipped malformed MemoryItem Knowledge/memory/.mem_c.md: filename does not match MemoryItem id mem_c");
  EXPECT_EQ(r->warnings[1],
            "Skipped malformed MemoryItem Knowledge/memory/mem_a.md: filename does not match MemoryItem id mem_b");
  EXPECT_EQ(r->warnings[2],
            "Skipped malformed MemoryItem Knowledge/memory/mem_bytes.md: failed to read file: file is not valid UTF-8");
  EXPECT_EQ(r->warnings[3],
            "Skipped malformed MemoryItem Knowledge/memory/mem_\uFFFD.md: file name is not valid UTF-8");
}

// Unlike the memory directory, the wiki is walked into its subdirectories, dotted ones included,
// but not through a symbolic link to a directory. Hits carry the name as stored, so "my%20page.md"
// is not decoded, yet a malformed escape such as "%zz" gets the file skipped.
TEST(KnowledgeSearch, WikiTreeNamesFilesAsOnDisk) {
  TempVault v;
  v.write("Knowledge/wiki/concepts/deep/x.md", test::wiki_file({.id = "wiki_x", .title = "Topic"}));
  v.write("Knowledge/wiki/my%20page.md", test::wiki_file({.id = "wiki_p", .title = "Topic"}));
  v.write("Knowledge/wiki/bad%zz.md", test::wiki_file({.id = "wiki_b", .title = "Topic"}));
  v.write("Knowledge/wiki/raw\xfe.md", test::wiki_file({.id = "wiki_r", .title = "Topic"}));
  v.write("Knowledge/wiki/.hidden/h.md", test::wiki_file({.id = "wiki_h", .title = "Topic"}));
  v.write("Knowledge/wiki/broken.md", "---\nid: wiki_broken\n---\n");
  v.mkdir("other");
  v.write("other/o.md", test::wiki_file({.id = "wiki_o", .title = "Topic"}));
  v.symlink(v / "other", "Knowledge/wiki/linked");

  auto r = search_wiki_for_root(v.root(), SearchWikiRequest{"topic", {}, {}, {}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(hit_paths(*r), (std::vector<std::string>{"Knowledge/wiki/.hidden/h.md", "Knowledge/wiki/concepts/deep/x.md",
                                                      "Knowledge/wiki/my%20page.md"}));
  EXPECT_EQ(r->skipped_paths, (std::vector<std::string>{"Knowledge/wiki/bad%zz.md", "Knowledge/wiki/broken.md",
                                                        "Knowledge/wiki/raw\uFFFD.md"}));
  ASSERT_EQ(r->warnings.size(), 3u);
  EXPECT_EQ(r->warnings[0], "Skipped malformed WikiPage Knowledge/wiki/bad%zz.md: path: Malformed percent encoding");
  EXPECT_TRUE(r->warnings[1].starts_with("Skipped malformed WikiPage Knowledge/wiki/broken.md: "));
  EXPECT_EQ(r->warnings[2], "Skipped malformed WikiPage Knowledge/wiki/raw\uFFFD.md: file name is not valid UTF-8");

  // The type name takes part in the score: a one-letter query finds every page.
  auto e = search_wiki_for_root(v.root(), SearchWikiRequest{"e", {}, {}, {}});
  ASSERT_TRUE(e);
  // 50 is the page type weight; a page that also matches in its title or a tag scores higher,
  // hence the lower bound instead of an exact value.
  for (const auto& h : e->hits) EXPECT_GE(h.score, 50u);
}

TEST(KnowledgeSearch, Filters) {
  TempVault v;
  test::put_memory(v, {.id = "mem_phys", .title = "Note", .tags = {"PHYSICS"}, .kind = "Fact"});
  test::put_memory(v, {.id = "mem_notes", .title = "Note", .tags = {"physics-notes"}});
  test::put_memory(v, {.id = "mem_plain", .title = "Note"});
  // The wanted tag is trimmed and lower-cased and the empty entry is dropped. The remaining
  // "physics" must equal a whole tag, so "PHYSICS" passes and "physics-notes" does not, in
  // contrast to the substring match used for scoring.
  auto tags = search_memory_for_root(v.root(), {"note", {}, {"  Physics ", ""}, {}});
  ASSERT_TRUE(tags);
  EXPECT_EQ(hit_ids(*tags), std::vector<std::string>{"mem_phys"});
  // Lists with nothing but blank entries count as no filter; otherwise they would exclude every
  // item.
  auto no_filter = search_memory_for_root(v.root(), {"note", {}, {" ", ""}, {""}});
  ASSERT_TRUE(no_filter);
  EXPECT_EQ(no_filter->hits.size(), 3u);
  auto kinds = search_memory_for_root(v.root(), {"note", {}, {}, {"fact"}});
  ASSERT_TRUE(kinds);
  EXPECT_EQ(hit_ids(*kinds), std::vector<std::string>{"mem_phys"});

  v.write("Knowledge/wiki/a.md", test::wiki_file({.id = "wiki_a", .title = "Note", .page_type = WikiPageType::Entity}));
  v.write("Knowledge/wiki/b.md", test::wiki_file({.id = "wiki_b", .title = "Note"}));
  // Several page types are alternatives: a page passes when its type is one of them.
  auto types = search_wiki_for_root(v.root(), {"note", {}, {}, {WikiPageType::Entity, WikiPageType::Source}});
  ASSERT_TRUE(types);
  EXPECT_EQ(hit_paths(*types), std::vector<std::string>{"Knowledge/wiki/a.md"});
}

TEST(KnowledgeSearch, Snippets) {
  std::string body(300, '.');
  body.replace(10, 6, "needle");
  // The match at 10 lies too near the start to cut there, so the text begins at 0. With the end
  // cut, 237 characters plus the three dots make exactly 240.
  EXPECT_EQ(make_snippet(body, "needle"), body.substr(0, 237) + "...");
  body = std::string(300, '.');
  body.replace(200, 6, "needle");
  // The window opens 120 characters before the match, 200 - 120 = 80. The remaining 220 characters
  // reach the end of the body, so only the front is marked.
  EXPECT_EQ(make_snippet(body, "needle"), "..." + body.substr(80));
  EXPECT_EQ(make_snippet("short body", "zzz"), "short body");
  EXPECT_EQ(make_snippet("", "x"), "");
  const std::string exact(240, 'a');
  EXPECT_EQ(make_snippet(exact, "a"), exact);

  // Lower-casing 'İ' gives two characters, so positions in the normalised body run past the
  // stored one; the snippet is still made.
  std::string shifted;
  // Normalised, the body has 400 characters before the "x", while the stored body has 201 in
  // total. Position 400 therefore cannot be used on the stored text unchecked.
  for (int i = 0; i < 200; ++i) shifted += "\u0130";
  shifted += "x";
  const std::string s = make_snippet(shifted, "x");
  EXPECT_LE(text::char_count(s), 240u);
  EXPECT_TRUE(text::is_valid_utf8(s));
}

TEST(KnowledgeContext, IncludeOrderAndActivePath) {
  TempVault v;
  test::put_memory(v, {.id = "mem_a", .title = "Topic"});
  v.write("Knowledge/memory/mem_bad.md", "x");
  v.write("Knowledge/wiki/a.md", test::wiki_file({.id = "wiki_a", .title = "Topic"}));
  v.write("Knowledge/wiki/bad.md", "x");
  using I = KnowledgeContextInclude;

  // Memory is asked for last, yet its skipped path comes first: the merged lists do not follow the
  // order of the include list. The query comes back trimmed with its case kept, and a blank active
  // path is accepted and returned as given.
  auto both = knowledge_context_for_root(v.root(), {" Topic ", "   ", {}, {I::Wiki, I::Memory}});
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(both->query, "Topic");
  EXPECT_EQ(both->active_path, "   ");
  EXPECT_EQ(both->memory_hits.size(), 1u);
  EXPECT_EQ(both->wiki_hits.size(), 1u);
  EXPECT_EQ(both->skipped_paths, (std::vector<std::string>{"Knowledge/memory/mem_bad.md", "Knowledge/wiki/bad.md"}));

  // A repeated include runs its search once, as the single skipped path shows. Memory is not
  // searched at all, so its broken file goes unreported.
  auto wiki_only = knowledge_context_for_root(v.root(), {"topic", {}, {}, {I::Wiki, I::Wiki}});
  ASSERT_TRUE(wiki_only);
  EXPECT_TRUE(wiki_only->memory_hits.empty());
  EXPECT_EQ(wiki_only->skipped_paths, std::vector<std::string>{"Knowledge/wiki/bad.md"});
  EXPECT_FALSE(wiki_only->active_path);

  auto memory = memory_context_for_root(v.root(), {"  topic ", "Notes/a.md", 5});
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->query, "topic");
  EXPECT_EQ(memory->memories.size(), 1u);

  // Both context functions check the active path and refuse the same input with the same code and
  // message.
  for (auto r : {knowledge_context_for_root(v.root(), {"topic", "../x", {}, {}}).error(),
                 [&] { return memory_context_for_root(v.root(), {"topic", "../x", {}}).error(); }()}) {
    EXPECT_EQ(r.code, KnowledgeErrorCode::InvalidArgument);
    EXPECT_EQ(r.message, "active_path: Path contains a dot segment");
  }
}

}  // namespace
}  // namespace tavo::knowledge::search
