/*
 * Checks link extraction, target normalisation, folder distance and resolution against small
 * literal inputs. Two helpers carry most of the work: one reduces extracted links to target and
 * alias so that tables stay short, the other builds a fresh index from a list of note ids for each
 * query. The expected distances and kinds follow from those ids alone, and no test shares state
 * with another.
 */
#include "tavo_indexer/wikilink.hpp"

#include <gtest/gtest.h>

namespace tavo_indexer {
namespace {

using namespace wikilink;

struct Link {
  std::string target;
  std::optional<std::string> alias;
  bool operator==(const Link&) const = default;
};

// Checks on the way that ordinals run 0, 1, 2 without gaps, so the tables need not list them, even
// for bodies where some links are dropped.
std::vector<Link> links(const std::string& body) {
  std::vector<Link> out;
  const auto found = extract_wikilinks(body);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].ordinal, i);
    out.push_back({found[i].raw_target, found[i].alias});
  }
  return out;
}

// Each body stands for one rule of the scanner. Code inside a target leaves blanks rather than
// vanishing: `code` with its backticks is six characters, which with the space on either side
// makes the eight spaces expected between "a" and "b".
TEST(ExtractWikilinks, Cases) {
  const struct {
    const char* body;
    std::vector<Link> links;
  } cases[] = {
      {"See [[Plan]] and [[projects/Plan|the plan]].",
       {{"Plan", std::nullopt}, {"projects/Plan", "the plan"}}},
      {"[[  spaced  ]]", {{"spaced", std::nullopt}}},
      {"[[ ]] [[]]", {}},
      {"[[a|]] [[a| ]]", {}},
      {"[[a|b|c]]", {{"a", "b|c"}}},
      {"[[broken\n]] [[next]]", {{"next", std::nullopt}}},
      {"[[broken\r\n]]", {}},
      {"first\n[[second]]", {{"second", std::nullopt}}},
      {"`[[x]]` and [[y]]", {{"y", std::nullopt}}},
      {"```\n[[in fence]]\n```\n[[after]]", {{"after", std::nullopt}}},
      {"~~~~ info\n[[x]]\n~~~\n[[still code]]\n~~~~ trailing\n[[out]]", {{"out", std::nullopt}}},
      {"```\n[[unclosed fence]]", {}},
      {"~~ not a fence [[link]]", {{"link", std::nullopt}}},
      {"a ` lone backtick [[found]]", {{"found", std::nullopt}}},
      {"``x` [[y]]", {{"y", std::nullopt}}},
      {"`` ` `` [[z]]", {{"z", std::nullopt}}},
      {"[[a `code` b]]", {{"a        b", std::nullopt}}},
      {"[[a [[b]]", {{"a [[b", std::nullopt}}},
      {"[[x|y", {}},
      {"[[x|", {}},
      {"[[\u6771\u4eac]]", {{"\u6771\u4eac", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(links(c.body), c.links) << c.body;
}

// The "a " in front matters: at the start of a line the run would count as an unclosed fence and
// mask [[end]] as well. Here it is inline, no other run exists to close it, and the link must
// still be found.
TEST(ExtractWikilinks, LongBacktickRunsStayLinear) {
  // A long unclosed run is retried as shorter openings; each must not rescan the text.
  std::string body = "a " + std::string(20000, '`');
  body += std::string(200000, 'x') + " [[end]]";
  EXPECT_EQ(links(body), (std::vector<Link>{{"end", std::nullopt}}));
}

// Normalising trims, turns backslashes into slashes, lowers the case and drops one extension. The
// helpers below it are also checked alone, including a text shorter than the suffix, which gives
// no value instead of an empty string.
TEST(LinkTargets, Normalisation) {
  EXPECT_EQ(normalize_link_target(" Notes\\Plan.MD "), "notes/plan");
  EXPECT_EQ(normalize_link_target("a.markdown.md"), "a.markdown");
  EXPECT_EQ(normalize_link_target("X.Markdown"), "x");
  EXPECT_EQ(strip_ascii_suffix("file.MD", ".md"), "file");
  EXPECT_EQ(strip_ascii_suffix("md", ".md"), std::nullopt);
  EXPECT_EQ(strip_markdown_extension("x.txt"), "x.txt");
  EXPECT_EQ(basename_from_normalized("a/b/c"), "c");
  EXPECT_EQ(basename_from_normalized("c"), "c");
  EXPECT_EQ(basename_from_normalized("a/"), "");
  EXPECT_EQ(folder_label("a/b/c.md"), "a/b");
  EXPECT_EQ(folder_label("c.md"), "Root");
}

// The distance adds the folders on each side that lie beyond the common prefix; file names do not
// count. From notes/daily to archive nothing is shared, so it is 2 + 1 = 3.
TEST(FolderDistance, CountsSegments) {
  EXPECT_EQ(folder_distance_between("notes/daily/today.md", "notes/ideas/x.md"), 2u);
  EXPECT_EQ(folder_distance_between("notes/daily/today.md", "archive/x.md"), 3u);
  EXPECT_EQ(folder_distance_between("n/a.md", "n/b.md"), 0u);
  EXPECT_EQ(folder_distance_between("a//b/x.md", "a/b/y.md"), 0u);  // empty segments removed
  EXPECT_EQ(folder_distance_between("A/x.md", "a/x.md"), 2u);       // case-sensitive
  EXPECT_EQ(folder_distance_between("x.md", "a/b/y.md"), 2u);
}

// Gives each note its position plus one as uid, so the uids expected below are read off the order
// of `docs`.
LinkResolution resolve(const std::vector<std::string>& docs, const std::string& source,
                       const std::string& target) {
  std::vector<DocIdentity> ids;
  for (std::size_t i = 0; i < docs.size(); ++i) ids.push_back(to_doc_identity(static_cast<std::int64_t>(i + 1), docs[i]));
  return resolve_wikilink(source, target, DocIndex(ids));
}

TEST(ResolveWikilink, Rules) {
  const std::vector<std::string> vault = {"Archive/plan.markdown", "Inbox/Plan.md"};
  // Both notes have the basename "plan". From Inbox the first is 1 + 1 = 2 steps away and the
  // second 0, so the second wins.
  EXPECT_EQ(resolve(vault, "Inbox/today.md", "plan"),
            (LinkResolution{2, "Inbox/Plan.md", "basename", 0}));
  EXPECT_EQ(resolve(vault, "Inbox/today.md", "archive/plan"),
            (LinkResolution{1, "Archive/plan.markdown", "exact", 2}));
  // Both candidates are two steps from folder c, and a tie at the smallest distance gives no note
  // at all.
  EXPECT_EQ(resolve({"a/x.md", "b/x.md"}, "c/n.md", "x"),
            (LinkResolution{std::nullopt, std::nullopt, "ambiguous", std::nullopt}));
  EXPECT_EQ(resolve({"x.md"}, "n.md", "x.MD").resolved_doc_id, "x.md");
  EXPECT_EQ(resolve({"x.md"}, "n.md", "x.txt").resolution_kind, "unresolved");
  EXPECT_EQ(resolve({"x.md"}, "n.md", "  ").resolution_kind, "unresolved");
  // Without "/" a target never matches exactly, even when it names a top-level note.
  EXPECT_EQ(resolve({"x.md"}, "n.md", "x").resolution_kind, "basename");
  // A path that matches nothing falls back to its last segment.
  EXPECT_EQ(resolve({"a/x.md"}, "n.md", "zzz/x").resolution_kind, "basename");
  // The nearest of several wins.
  EXPECT_EQ(resolve({"a/x.md", "c/d/x.md"}, "c/n.md", "x").resolved_doc_id, "c/d/x.md");
}

// "A.md" and "a.MD" both normalise to "a", so the path map holds the later uid 2. The basename
// list has all three notes, since "b/a.md" ends in "a" too.
TEST(DocIndex, LaterPathWinsAndBasenameListsKeepOrder) {
  const std::vector<DocIdentity> ids = {to_doc_identity(1, "A.md"), to_doc_identity(2, "a.MD"),
                                        to_doc_identity(3, "b/a.md")};
  const DocIndex index(ids);
  EXPECT_EQ(index.by_path.at("a").note_uid, 2);
  ASSERT_EQ(index.by_basename.at("a").size(), 3u);
  EXPECT_EQ(index.by_basename.at("a")[0].note_uid, 1);
  EXPECT_EQ(index.by_basename.at("a")[2].note_uid, 3);
  EXPECT_EQ(ids[2].normalized_path, "b/a");
  EXPECT_EQ(ids[2].basename, "a");
}

}  // namespace
}  // namespace tavo_indexer
