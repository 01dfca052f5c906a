/*
 * Feeds small Markdown and YAML inputs to the extraction and compares the resulting entries,
 * titles, heading paths, chunks and wikilinks with expected values. Two helpers narrow a document
 * to one part: entries_of wraps YAML in a front matter block and returns its entries, and
 * raw_chunks lists the raw chunk texts across sections. Tests that loop over a table add the case
 * name or its input to the failure message, so a broken case can be told from its neighbours. The
 * alias, depth and deep nesting tests use extreme input that has to be refused or cut short
 * without exhausting memory or the stack.
 */
#include "tavo_indexer/extract.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace tavo_indexer {
namespace {

using extract::ChunkKind;
using extract::extract_document;
using extract::FrontmatterEntry;

using Entries = std::vector<FrontmatterEntry>;

}  // namespace
namespace extract {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// FrontmatterEntry; this is why the unnamed namespace is closed and reopened around it.
void PrintTo(const FrontmatterEntry& e, std::ostream* os) { *os << "{" << e.key << " => " << e.value << "}"; }
}  // namespace extract
namespace {
using Path = std::vector<std::string>;

// The YAML passed in must not hold a line that is just "---", since that would close the block
// early.
Entries entries_of(const std::string& yaml) {
  return extract_document("---\n" + yaml + "\n---\nbody").frontmatter;
}

TEST(ExtractDocument, FrontmatterTitleSectionsAndChunks) {
  const auto doc = extract_document("---\ntitle: Hello\ntags: [a, b]\n---\n# Intro\ntext");
  EXPECT_EQ(doc.frontmatter, (Entries{{"title", "Hello"}, {"tags[0]", "a"}, {"tags[1]", "b"}}));
  EXPECT_EQ(doc.title, "Hello");
  ASSERT_EQ(doc.sections.size(), 2u);
  EXPECT_TRUE(doc.sections[0].heading_path.empty());
  EXPECT_EQ(doc.sections[0].level, 0);
  // The heading is the first block, so the section before it exists but stays empty.
  EXPECT_TRUE(doc.sections[0].chunks.empty());
  EXPECT_EQ(doc.sections[1].heading_path, Path{"Intro"});
  EXPECT_EQ(doc.sections[1].level, 1);
  EXPECT_EQ(doc.sections[1].chunks,
            (std::vector<extract::ExtractedChunk>{{"intro", "Intro", 0, 5, ChunkKind::Heading},
                                                  {"text", "text", 6, 10, ChunkKind::Prose}}));
}

TEST(ExtractDocument, EmptyAndHeadingless) {
  const auto empty = extract_document("");
  EXPECT_FALSE(empty.title);
  EXPECT_TRUE(empty.frontmatter.empty());
  EXPECT_TRUE(empty.wikilinks.empty());
  // Even empty input yields the one section that holds text before the first heading.
  ASSERT_EQ(empty.sections.size(), 1u);
  EXPECT_TRUE(empty.sections[0].chunks.empty());

  const auto flat = extract_document("one\n\ntwo");
  ASSERT_EQ(flat.sections.size(), 1u);
  EXPECT_EQ(flat.sections[0].chunks.size(), 2u);
}

std::vector<std::string> raw_chunks(const extract::ExtractedDocument& doc) {
  std::vector<std::string> raw;
  for (const auto& section : doc.sections) {
    for (const auto& chunk : section.chunks) raw.push_back(chunk.raw_text);
  }
  return raw;
}

// A block opens only when the first line is exactly "---", and a later line of the same form must
// close it; otherwise all the text is body. An empty block still counts as front matter: it loads
// as a null root, which flattens to one entry with empty key and value. Invalid YAML loses its
// entries, but the block is still cut from the body.
TEST(ExtractDocument, FrontmatterSplitRules) {
  using Raw = std::vector<std::string>;
  const struct {
    const char* name;
    const char* text;
    Entries entries;
    Raw chunks;  // raw texts of every section
  } cases[] = {
      // Without front matter "---" is a thematic break and "a: 1" over "---" a setext heading.
      {"space after the hyphens", "--- \na: 1\n---\nbody", {}, {"a: 1", "body"}},
      {"four hyphens", "----\na: 1\n---\nbody", {}, {"a: 1", "body"}},
      {"no closing line", "---\na: 1", {}, {"a: 1"}},
      {"empty block", "---\n---\nbody", {{"", ""}}, {"body"}},
      {"invalid yaml", "---\n: [\n---\nbody", {}, {"body"}},
      {"crlf line endings", "---\r\na: 1\r\n---\r\nbody\r\n", {{"a", "1"}}, {"body"}},
  };
  for (const auto& c : cases) {
    const auto doc = extract_document(c.text);
    EXPECT_EQ(doc.frontmatter, c.entries) << c.name;
    EXPECT_EQ(raw_chunks(doc), c.chunks) << c.name;
  }
  // A byte-order mark before the first line means there is no front matter block.
  EXPECT_TRUE(extract_document("\xEF\xBB\xBF---\na: 1\n---\nbody").frontmatter.empty());
}

// Keys join with "." and "[i]". A key that types as a number is not a string and leaves its part
// empty, so "1: x" has key "" and the nested form has "a.". Values are rewritten in one form: 0x1F
// becomes 31 and 1e3 becomes 1000.0, while "yes" stays a string. The integer 18446744073709551616
// is one past the unsigned 64-bit range, so it is read as a float and gains ".0". Empty
// collections add no entry.
TEST(FlattenYaml, KeysAndScalarTyping) {
  const struct {
    const char* yaml;
    Entries entries;
  } cases[] = {
      {"a:\n  b: [x]", {{"a.b[0]", "x"}}},
      {"1: x", {{"", "x"}}},
      {"a:\n  1: x", {{"a.", "x"}}},
      {"- p\n- q", {{"[0]", "p"}, {"[1]", "q"}}},
      {"scalar", {{"", "scalar"}}},
      {"n: ~\nm: null\nb: True\nc: FALSE\nd: yes", {{"n", ""}, {"m", ""}, {"b", "true"}, {"c", "false"}, {"d", "yes"}}},
      {"i: 0x1F\nj: 0o17\nk: -42\nl: +7\nbig: 18446744073709551616", {{"i", "31"}, {"j", "15"}, {"k", "-42"}, {"l", "7"}, {"big", "18446744073709551616.0"}}},
      {"f: 1.50\ng: .5\nh: 1e3\ninf: -.inf\nnan: .NaN", {{"f", "1.5"}, {"g", "0.5"}, {"h", "1000.0"}, {"inf", "-.inf"}, {"nan", ".nan"}}},
      {"q: '1'\nr: \"true\"\ns: !!str 12", {{"q", "1"}, {"r", "true"}, {"s", "12"}}},
      {"t: !custom value", {{"t", "!<!custom> value"}}},  // the YAML writer's verbatim form
      {"!k key: v", {{"key", "v"}}},
      {"e: {}\nf: []\ng: z", {{"g", "z"}}},
      {"date: 2024-01-02", {{"date", "2024-01-02"}}},
      {"block: |\n  line one\n  line two\n", {{"block", "line one\nline two\n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(entries_of(c.yaml), c.entries) << c.yaml;
}

TEST(FlattenYaml, DepthLimitWritesTheRestAsYaml) {
  std::string yaml = "x";
  for (int i = 0; i < 40; ++i) yaml = "[" + yaml + "]";
  const auto entries = entries_of("a: " + yaml);
  ASSERT_EQ(entries.size(), 1u);
  // The mapping is depth 0, "a" depth 1, so 31 brackets are walked and the rest is YAML text.
  std::string key = "a";
  for (int i = 0; i < 31; ++i) key += "[0]";
  EXPECT_EQ(entries[0].key, key);
  // Of the 40 brackets, 31 became "[0]" steps in the key; the other 9 and the "x" stay in the
  // value.
  EXPECT_NE(entries[0].value.find('x'), std::string::npos);
  EXPECT_EQ(entries[0].value.front(), '[');
}

TEST(FlattenYaml, AliasBombIsRefused) {
  // Each level doubles the expanded size: 2^30 leaves if expanded.
  std::string yaml = "l0: &l0 [lol, lol]\n";
  // For i = 1 this writes "l1: &l1 [*l0, *l0]", so the text grows by one short line while the
  // expanded size doubles.
  for (int i = 1; i <= 30; ++i) {
    const std::string n = std::to_string(i), p = std::to_string(i - 1);
    yaml.append("l").append(n).append(": &l").append(n).append(" [*l").append(p).append(", *l");
    yaml.append(p).append("]\n");
  }
  // Refusal covers the whole block: even the small l0 list gives no entry.
  EXPECT_TRUE(entries_of(yaml).empty());
  // A few aliases stay fine.
  EXPECT_EQ(entries_of("a: &x v\nb: *x"), (Entries{{"a", "v"}, {"b", "v"}}));
}

TEST(FlattenYaml, CallableOnAParsedValue) {
  std::vector<FrontmatterEntry> out;
  // A direct call passes its own starting prefix and skips the size check that read_entries makes
  // first.
  extract::flatten_yaml("p", YAML::Load("{a: 1, b: [true]}"), out, 0);
  EXPECT_EQ(out, (Entries{{"p.a", "1"}, {"p.b[0]", "true"}}));
}

TEST(ExtractDocument, TitleRules) {
  // The empty "#" neither sets the title nor opens a section, so "Real" is the first heading that
  // counts and its path has a single part although its level is 2.
  EXPECT_EQ(extract_document("#\n\n## Real\n").title, "Real");
  const auto doc = extract_document("#\n\n## Real\n");
  ASSERT_EQ(doc.sections.size(), 2u);
  EXPECT_EQ(doc.sections[1].heading_path, Path{"Real"});
  // An empty title is still a title: it gives "" rather than falling back to "H". When the key is
  // repeated, the last value wins.
  EXPECT_EQ(extract_document("---\ntitle: \"\"\n---\n# H").title, "");
  EXPECT_EQ(extract_document("---\ntitle: a\ntitle: b\n---\n").title, "b");
  EXPECT_EQ(extract_document("---\nname: x\n---\nplain").title, std::nullopt);
}

TEST(ExtractDocument, HeadingPathsCollapseSkippedLevels) {
  const auto doc = extract_document("# A\n### C\n## B\n# D\n");
  // Four headings plus the section before the first one.
  ASSERT_EQ(doc.sections.size(), 5u);
  EXPECT_EQ(doc.sections[2].heading_path, (Path{"A", "C"}));
  EXPECT_EQ(doc.sections[2].level, 3);
  EXPECT_EQ(doc.sections[3].heading_path, (Path{"A", "B"}));
  EXPECT_EQ(doc.sections[4].heading_path, (Path{"D"}));
}

struct BlockCase {
  const char* name;
  const char* body;
  std::vector<std::pair<std::string, ChunkKind>> chunks;  // raw text and kind, all sections
};

// Each case pins what one block form leaves behind. Cells of a table row are joined with nothing
// between them, so a and b give "ab", and the header row gives no chunk. A tight item holds its
// text itself, while in a loose item the paragraph inside takes over from the still empty item;
// both end up as the same chunks.
TEST(ExtractDocument, BlockWalk) {
  const BlockCase cases[] = {
      {"block quote", "> quoted", {{"quoted", ChunkKind::Prose}}},
      {"fenced code with info", "```ini\na = 1\n```", {{"ini\na = 1", ChunkKind::Code}}},
      {"table rows", "| h1 | h2 |\n|---|---|\n| a | b |\n| c | d |",
       {{"ab", ChunkKind::Prose}, {"cd", ChunkKind::Prose}}},
      {"loose list", "- one\n\n- two", {{"one", ChunkKind::Prose}, {"two", ChunkKind::Prose}}},
      {"tight list", "- one\n- two", {{"one", ChunkKind::Prose}, {"two", ChunkKind::Prose}}},
      {"text before a nested list is discarded", "- outer\n  - inner\n- last",
       {{"inner", ChunkKind::Prose}, {"last", ChunkKind::Prose}}},
      {"html contributes nothing", "<div>\nhidden\n</div>\n\nshown <b>bold</b>",
       {{"shown bold", ChunkKind::Prose}}},
      {"link text kept, destination dropped", "[label](http://x.example) ![alt](i.png)",
       {{"label alt", ChunkKind::Prose}}},
      {"task marker dropped", "- [ ] todo", {{"todo", ChunkKind::Prose}}},
      {"footnote definition indexed", "a[^1]\n\n[^1]: note", {{"a", ChunkKind::Prose}, {"note", ChunkKind::Prose}}},
      {"thematic break and breaks", "a\nb\n\n---\n\nc", {{"a\nb", ChunkKind::Prose}, {"c", ChunkKind::Prose}}},
      {"heading kind", "## Head", {{"Head", ChunkKind::Heading}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, ChunkKind>> got;
    for (const auto& s : extract_document(c.body).sections) {
      for (const auto& chunk : s.chunks) got.emplace_back(chunk.raw_text, chunk.kind);
    }
    EXPECT_EQ(got, c.chunks) << c.name;
  }
  const auto code = extract_document("```ini\na = 1\n```");
  // The raw text keeps its line break; the normalized text has a space there.
  EXPECT_EQ(code.sections[0].chunks[0].text, "ini a = 1");
}

TEST(ExtractDocument, GlobalPositionsCountCharactersAndOverlaps) {
  std::string para;
  while (para.size() < 1500) para += "word word word. ";
  // The first paragraph is three characters but five bytes in UTF-8, which shows which of the two
  // is counted.
  const auto doc = extract_document("\u00e9t\u00e9\n\n" + para);
  const auto& chunks = doc.sections[0].chunks;
  // The long paragraph is 94 copies of 16 characters, 1504 in all, and is split in two; the short
  // one makes the third chunk.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].global_start, 0u);
  EXPECT_EQ(chunks[0].global_end, 3u);  // characters, not bytes
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].global_start, chunks[i - 1].global_end + 1);
    // Comparing with size(), a byte count, works because the loop starts after the accented chunk
    // and the rest is ASCII.
    EXPECT_EQ(chunks[i].global_end - chunks[i].global_start, chunks[i].raw_text.size());
  }
}

TEST(ExtractDocument, WikilinksComeFromTheBody) {
  // The link in the front matter must not be reported, as only the body is searched. In the body,
  // the part before "|" is the target and the part after it the alias.
  const auto doc = extract_document("---\nx: \"[[not]]\"\n---\nSee [[Plan|the plan]].");
  ASSERT_EQ(doc.wikilinks.size(), 1u);
  EXPECT_EQ(doc.wikilinks[0].raw_target, "Plan");
  EXPECT_EQ(doc.wikilinks[0].alias, "the plan");
}

TEST(ChunkKindName, StoredForms) {
  EXPECT_EQ(extract::chunk_kind_name(ChunkKind::Prose), "Prose");
  EXPECT_EQ(extract::chunk_kind_name(ChunkKind::Code), "Code");
  EXPECT_EQ(extract::chunk_kind_name(ChunkKind::Heading), "Heading");
}

}  // namespace
}  // namespace tavo_indexer

namespace tavo_indexer {
namespace {

TEST(ExtractDocument, DeepNestingDoesNotExhaustTheStack) {
  const std::string quotes = std::string(200000, '>') + " deep\n";
  // Each nested start replaces a pending block that is still empty, so the innermost text is the
  // one chunk left.
  EXPECT_EQ(raw_chunks(extract_document(quotes)), std::vector<std::string>{"deep"});
  std::string lists;
  for (int i = 0; i < 20000; ++i) lists += "- ";
  lists += "item\n";
  EXPECT_EQ(raw_chunks(extract_document(lists)), std::vector<std::string>{"item"});
  // Deeply nested YAML is refused by the reader: no entries, the body still extracted.
  const auto doc = extract_document("---\na: " + std::string(100000, '[') + "\n---\nbody");
  EXPECT_TRUE(doc.frontmatter.empty());
  EXPECT_EQ(raw_chunks(doc), std::vector<std::string>{"body"});
}

}  // namespace
}  // namespace tavo_indexer
