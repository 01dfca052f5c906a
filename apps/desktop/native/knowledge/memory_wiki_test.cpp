/*
 * Checks the knowledge records against their file, YAML and JSON forms. The memory and wiki tests
 * parse and serialize whole files, using two sample texts that helpers vary one line at a time;
 * the source reference tests call validation, normalisation and JSON reading directly. Many cases
 * come in pairs on either side of a limit, so a changed limit fails on one side. Error fields and
 * many messages are compared exactly, which makes them part of the tested behaviour.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "knowledge/frontmatter.hpp"
#include "knowledge/memory.hpp"
#include "knowledge/source_refs.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::markdown {
namespace {

// Compared byte for byte with the serializer's output, so key order, list indentation and unquoted
// timestamps all matter here.
const char* kExampleMemory =
    "---\n"
    "id: mem_release_checklist\n"
    "kind: procedure\n"
    "title: Release checklist\n"
    "status: active\n"
    "tags:\n"
    "- release\n"
    "source_refs:\n"
    "- path: Notes/Release.md\n"
    "  range:\n"
    "    start_line: 3\n"
    "    end_line: 9\n"
    "  captured_at: 2024-05-06T07:08:09Z\n"
    "created_at: 2024-05-06T07:08:09Z\n"
    "updated_at: 2024-05-06T07:08:09Z\n"
    "proposal_id: prop_release_checklist\n"
    "decision_document: Knowledge/decisions/2024-05-06T070809Z-release-checklist.md\n"
    "---\n"
    "Run the tests, then tag the build.\n";

// The record that kExampleMemory describes; change the two together. Status is left at its
// default, Active, which matches "status: active" in the text.
MemoryItem example_memory() {
  MemoryItem item;
  item.id = "mem_release_checklist";
  item.kind = "procedure";
  item.title = "Release checklist";
  item.tags = {"release"};
  item.source_refs = {SourceRef{"Notes/Release.md", {}, {}, SourceRange{3, 9}, {}, "2024-05-06T07:08:09Z"}};
  item.created_at = item.updated_at = "2024-05-06T07:08:09Z";
  item.proposal_id = "prop_release_checklist";
  item.decision_document = "Knowledge/decisions/2024-05-06T070809Z-release-checklist.md";
  item.body = "Run the tests, then tag the build.\n";
  return item;
}

// Holds the lines between the markers, without the markers themselves. It ends in a line break so
// that tests can append further lines, and it follows the writer's own style because one test
// expects it back unchanged.
const char* kWikiFrontmatter =
    "id: wiki_graphs\n"
    "page_type: concept\n"
    "title: Graphs\n"
    "status: active\n"
    "tags: []\n"
    "source_refs: []\n"
    "created_at: 2024-05-06T07:08:09Z\n"
    "updated_at: 2024-05-06T07:08:09Z\n"
    "proposal_id: prop_graphs\n"
    "decision_document: Knowledge/decisions/d.md\n";

std::string wiki_text(std::string frontmatter, std::string body = "Body\n") {
  return "---\n" + frontmatter + "---\n" + body;
}

// Replaces the first line that starts with `key` (or appends) in a frontmatter.
std::string with_line(std::string frontmatter, const std::string& key, const std::string& line) {
  // The search matches anywhere in the text, so the first occurrence of `key` has to be the line
  // meant. "id" works because the id line comes before "proposal_id".
  const auto at = frontmatter.find(key);
  if (at == std::string::npos) return frontmatter + line;
  // The replaced span includes the line break, so `line` must bring its own. An empty `line`
  // removes the entry, which is how the missing source_refs case is made.
  const auto end = frontmatter.find('\n', at) + 1;
  return frontmatter.replace(at, end - at, line);
}

// The byte comparison pins the written form, and the second half shows that reading it loses
// nothing.
TEST(MemoryFiles, SerializesTheExampleByteForByteAndReadsItBack) {
  auto text = serialize_memory_item(example_memory());
  ASSERT_TRUE(text.has_value()) << text.error().field << ": " << text.error().message;
  EXPECT_EQ(*text, kExampleMemory);
  auto item = parse_memory_item(*text);
  ASSERT_TRUE(item.has_value()) << item.error().message;
  EXPECT_EQ(*item, example_memory());
}

// A removed line, an explicit null and an empty value must all read as no kind, and writing such
// an item must not bring the key back.
TEST(MemoryFiles, KindIsOptionalAndNullMeansAbsent) {
  std::string text = kExampleMemory;
  for (const char* kind_line : {"", "kind: null\n", "kind:\n"}) {
    std::string variant = text;
    // 16 is the length of "kind: procedure" plus its line break, so the whole line is swapped out.
    variant.replace(variant.find("kind: procedure\n"), 16, kind_line);
    auto item = parse_memory_item(variant);
    ASSERT_TRUE(item.has_value()) << kind_line << item.error().message;
    EXPECT_FALSE(item->kind.has_value());
    EXPECT_EQ(serialize_memory_item(*item)->find("kind"), std::string::npos);
  }
}

TEST(WikiFiles, FileShapeErrors) {
  // Markers need a plain LF: a CRLF or a byte order mark at the opening one counts as no
  // frontmatter. The closing marker needs its LF too, so "---" at the very end of the text does
  // not close.
  const std::pair<std::string, const char*> cases[] = {
      {"---\r\nid: x\r\n---\r\nbody", "Missing frontmatter"},
      {"\xef\xbb\xbf---\n", "Missing frontmatter"},
      {"--", "Missing frontmatter"},
      {"---\nid: x\n---\r\nbody", "Missing closing frontmatter marker"},
      {"---\nid: x\n---", "Missing closing frontmatter marker"},
      {"---\n---\nbody", "Missing closing frontmatter marker"},
  };
  for (const auto& [text, message] : cases) {
    auto split = split_frontmatter(text);
    ASSERT_FALSE(split.has_value()) << text;
    EXPECT_EQ(split.error(), KnowledgeModelError::make("frontmatter", message)) << text;
  }
  // One blank line between the markers is enough for an empty frontmatter, whereas two adjacent
  // markers in the table above are rejected.
  auto empty = split_frontmatter("---\n\n---\nbody");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->frontmatter, "");
  EXPECT_EQ(empty->body, "body");
  // The split succeeds here, but an empty frontmatter is no mapping with the required keys, so the
  // page still fails under "frontmatter".
  auto page = parse_wiki_page("---\n\n---\nbody");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().field, "frontmatter");
}

// The expected field shows which stage refuses the page. "frontmatter" means the YAML or its types
// could not be read, such as a repeated title or a tags value that is not a list; another name
// means the value was read and then failed validation.
TEST(WikiFiles, FrontmatterReading) {
  const std::string fm = kWikiFrontmatter;
  struct Case {
    std::string frontmatter;
    const char* field;  // nullptr: accepted
  };
  // Unknown keys may repeat, known ones may not. Limits are tested at both sides: a title of 160
  // characters passes and 161 fails, a tag of 40 passes and 41 fails. A title of 2024 is accepted
  // although it looks like a number.
  const Case cases[] = {
      {fm + "aliases: [x]\n", nullptr},
      {fm + "aliases: [x]\naliases: [y]\n", nullptr},
      {with_line(fm, "source_refs", ""), "frontmatter"},
      {fm + "title: Again\n", "frontmatter"},
      {with_line(fm, "status", "status: deleted\n"), "frontmatter"},
      {with_line(fm, "page_type", "page_type: Concept\n"), "frontmatter"},
      {with_line(fm, "tags", "tags: release\n"), "frontmatter"},
      {with_line(fm, "title", "title: [a]\n"), "frontmatter"},
      {with_line(fm, "title", "title: 2024\n"), nullptr},
      {with_line(fm, "title", "title: \"   \"\n"), "title"},
      {with_line(fm, "title", "title: " + std::string(160, 'x') + "\n"), nullptr},
      {with_line(fm, "title", "title: " + std::string(161, 'x') + "\n"), "title"},
      {with_line(fm, "tags", "tags: [" + std::string(40, 't') + "]\n"), nullptr},
      {with_line(fm, "tags", "tags: [" + std::string(41, 't') + "]\n"), "tags"},
      {with_line(fm, "id", "id: mem_graphs\n"), "id"},
      {with_line(fm, "proposal_id", "proposal_id: doc_graphs\n"), "proposal_id"},
      {with_line(fm, "created_at", "created_at: 2024-05-06T07:08:09.1Z\n"), "created_at"},
      {with_line(fm, "decision_document", "decision_document: knowledge/decisions/x.md\n"), "decision_document"},
      {with_line(fm, "decision_document", "decision_document: 'Knowledge\\decisions\\x.md'\n"), nullptr},
      {fm + "extra: &a [1]\nother: *a\n", nullptr},
  };
  for (const auto& c : cases) {
    auto page = parse_wiki_page(wiki_text(c.frontmatter));
    // A null field marks a case that must parse; the other cases must fail with exactly the named
    // field.
    if (!c.field) {
      EXPECT_TRUE(page.has_value()) << c.frontmatter << (page ? "" : page.error().message);
    } else {
      ASSERT_FALSE(page.has_value()) << c.frontmatter;
      EXPECT_EQ(page.error().field, c.field) << c.frontmatter << page.error().message;
    }
  }
  // The folder prefix is case-sensitive: a lowercase "knowledge/" is refused with this message.
  const std::string rejected = "decision_document: knowledge/decisions/x.md\n";
  EXPECT_EQ(parse_wiki_page(wiki_text(with_line(fm, "decision_document", rejected))).error().message,
            "Decision document must be under Knowledge/decisions/");
}

// Parsing ignores the aliases key, so the record has nowhere to keep it and the rewritten file
// lacks it. The body is kept raw on reading and normalised when written.
TEST(WikiFiles, UnknownKeysAreDroppedAndBodiesNormalisedOnWrite) {
  auto page = parse_wiki_page(wiki_text(std::string(kWikiFrontmatter) + "aliases: [x]\n", "Text\r\n\r\n\r\n"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->body, "Text\r\n\r\n\r\n");
  auto text = serialize_wiki_page(*page);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, wiki_text(kWikiFrontmatter, "Text\n"));
  auto again = parse_wiki_page(*text);
  ASSERT_TRUE(again.has_value());
  // The written body was normalised, so the first page needs the same body before the two can be
  // equal.
  page->body = "Text\n";
  EXPECT_EQ(*again, *page);

  // A lone CR becomes LF, and the end of the body is brought to exactly one line break. Leading
  // blank lines stay, as do spaces and tabs after the last word.
  EXPECT_EQ(normalize_markdown_body_for_serialization("a\rb"), "a\nb\n");
  EXPECT_EQ(normalize_markdown_body_for_serialization("\n\nx \t\n\n"), "\n\nx \t\n");
  EXPECT_EQ(normalize_markdown_body_for_serialization(""), "\n");

  // A body of nothing but whitespace is refused before it is written, although the normaliser
  // itself accepts an empty string.
  page->body = " \t\n \n";
  auto empty = serialize_wiki_page(*page);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), KnowledgeModelError::make("body", "Body is empty"));
}

// A body or title that holds the file's own markers stays inside its value.
TEST(WikiFiles, HostileTextsStayInsideTheirValues) {
  auto page = parse_wiki_page(wiki_text(kWikiFrontmatter));
  ASSERT_TRUE(page.has_value());
  // The title equals a marker line, and the tags look like a list entry, a comment and a boolean.
  // Written without quoting, they could read back as something else.
  page->title = "---";
  page->tags = {"- x", "#tag", "yes"};
  page->body = "---\nnot: frontmatter\n---\n";
  // A line of "---" inside a multi-line title would end the frontmatter early if it were written
  // as it stands. The round trip shows that it is escaped or quoted.
  page->source_refs = {SourceRef{"a.md", "x\n---\ny", std::vector<std::string>{"---"}, {}, {}, "2024-05-06T07:08:09Z"}};
  auto text = serialize_wiki_page(*page);
  ASSERT_TRUE(text.has_value());
  auto back = parse_wiki_page(*text);
  ASSERT_TRUE(back.has_value()) << *text;
  EXPECT_EQ(*back, *page);
}

TEST(SourceRefs, Validate) {
  // Applies one change to an otherwise valid reference, so a failure can come from that change
  // alone.
  auto ref = [](auto change) {
    SourceRef r{"Notes/a.md", {}, {}, {}, {}, "2024-05-06T07:08:09Z"};
    change(r);
    return validate_source_refs({r});
  };
  EXPECT_TRUE(validate_source_refs({}).has_value());
  // Both ends are inclusive, so 5 to 5 is a valid range of one line. Below, 0 to 3 fails because
  // lines count from 1, and 6 to 5 because the end precedes the start.
  EXPECT_TRUE(ref([](SourceRef& r) { r.range = SourceRange{5, 5}; }).has_value());
  for (auto range : {SourceRange{0, 3}, SourceRange{6, 5}}) {
    EXPECT_EQ(ref([&](SourceRef& r) { r.range = range; }).error(),
              KnowledgeModelError::make("source_refs.range", "Invalid source range"));
  }
  // Up to 16 entries are accepted, each of at most 120 characters; the path limit further down is
  // 1024.
  EXPECT_TRUE(ref([](SourceRef& r) { r.section_path = std::vector<std::string>(16, "h"); }).has_value());
  EXPECT_EQ(ref([](SourceRef& r) { r.section_path = std::vector<std::string>(17, "h"); }).error(),
            KnowledgeModelError::make("source_refs.section_path", "Too many section path entries"));
  EXPECT_TRUE(ref([](SourceRef& r) { r.section_path = {{std::string(120, 'h')}}; }).has_value());
  EXPECT_EQ(ref([](SourceRef& r) { r.section_path = {{std::string(121, 'h')}}; }).error().message, "Value is too long");
  EXPECT_TRUE(ref([](SourceRef& r) { r.path = std::string(1024, 'p'); }).has_value());
  EXPECT_EQ(ref([](SourceRef& r) { r.path = std::string(1025, 'p'); }).error(),
            KnowledgeModelError::make("source_refs.path", "Path is too long"));
  EXPECT_EQ(ref([](SourceRef& r) { r.title = " "; }).error().field, "source_refs.title");
  EXPECT_EQ(ref([](SourceRef& r) { r.checksum = "sha1:x"; }).error().field, "source_refs.checksum");
  EXPECT_EQ(ref([](SourceRef& r) { r.captured_at = "now"; }).error().field, "source_refs.captured_at");
}

TEST(SourceRefs, NormaliseRequestForm) {
  // The path is trimmed, its backslash becomes a slash and "%20" becomes a space. The blank title
  // turns into an absent one, and the input's 1999 time gives way to the time passed as the second
  // argument.
  SourceRefInput in{" Notes\\a%20b.md ", "   ", std::vector<std::string>{" H1 ", "H2"}, SourceRange{1, 2}, {},
                    "1999-01-01T00:00:00Z"};
  auto ref = normalize_source_ref(in, "2024-05-06T07:08:09Z");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(*ref, (SourceRef{"Notes/a b.md", {}, std::vector<std::string>{"H1", "H2"}, SourceRange{1, 2}, {},
                             "2024-05-06T07:08:09Z"}));
  // An empty section path stays present and empty, while a blank entry inside one is an error,
  // unlike a blank title.
  in.section_path = std::vector<std::string>{};
  EXPECT_EQ(normalize_source_ref(in, "t")->section_path, std::vector<std::string>{});
  in.section_path = std::vector<std::string>{"  "};
  EXPECT_EQ(normalize_source_ref(in, "t").error(), KnowledgeModelError::make("source_refs.section_path", "Value is empty"));
  in.section_path.reset();
  // The limit applies after trimming: these 162 characters shrink to 160 and pass.
  in.title = " " + std::string(160, 't') + " ";
  EXPECT_TRUE(normalize_source_ref(in, "t").has_value());
  in.title = std::string(161, 't');
  EXPECT_EQ(normalize_source_ref(in, "t").error().message, "Value is too long");
}

TEST(SourceRefs, JsonForms) {
  // The ordered JSON type keeps insertion order, so the dumped text also checks the key order. The
  // absent section path and checksum leave no keys.
  const SourceRef ref{"a.md", "T", {}, SourceRange{1, 2}, {}, "2024-05-06T07:08:09Z"};
  EXPECT_EQ(nlohmann::ordered_json(ref).dump(),
            R"({"path":"a.md","title":"T","range":{"start_line":1,"end_line":2},"captured_at":"2024-05-06T07:08:09Z"})");

  // The reader checks types and the 32-bit range, not whether a range makes sense, so a start of 0
  // passes here and is left to validate_source_refs. 4294967295 is the largest value that fits.
  auto in = read_source_ref_input(nlohmann::json::parse(
      R"({"path":"a.md","title":null,"range":{"start_line":0,"end_line":4294967295},"unknown":1})"));
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ(in->range, (SourceRange{0, 4294967295u}));
  EXPECT_FALSE(in->title.has_value());
  // The bad inputs cover a missing and a mistyped path, a missing line number, a negative one, a
  // fraction, a value one above the 32-bit maximum, and a section entry that is not a string.
  for (const char* bad : {R"({"title":"x"})", R"({"path":1})", R"({"path":"a","range":{"start_line":1}})",
                          R"({"path":"a","range":{"start_line":-1,"end_line":1}})",
                          R"({"path":"a","range":{"start_line":1.5,"end_line":2}})",
                          R"({"path":"a","range":{"start_line":1,"end_line":4294967296}})",
                          R"({"path":"a","section_path":[1]})"}) {
    EXPECT_FALSE(read_source_ref_input(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

TEST(WikiFiles, PagePath) {
  EXPECT_EQ(*validate_wiki_page_path("Knowledge/wiki/concepts/Graphs.md", "path"), "Knowledge/wiki/concepts/Graphs.md");
  // Backslashes are turned into slashes before the prefix is compared.
  EXPECT_EQ(*validate_wiki_page_path("Knowledge\\wiki\\a.md", "path"), "Knowledge/wiki/a.md");
  // The prefix has 15 characters and ".md" has 3, so 1007 letters give 1025, one over the limit.
  // The 1006 letters used after the loop give exactly 1024 and pass.
  const std::pair<std::string, const char*> cases[] = {
      {"Knowledge/memory/x.md", "Wiki page path must be under Knowledge/wiki/"},
      {"Knowledge/Wiki/a.md", "Wiki page path must be under Knowledge/wiki/"},
      {"Knowledge/wiki/a.MD", "Wiki page path must end with .md"},
      {"Knowledge/wiki/" + std::string(1007, 'a') + ".md", "Path is too long"},
      {"Knowledge/wiki/../a.md", "Path contains a dot segment"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(validate_wiki_page_path(path, "path").error(), KnowledgeModelError::make("path", message)) << path;
  }
  EXPECT_TRUE(validate_wiki_page_path("Knowledge/wiki/" + std::string(1006, 'a') + ".md", "path").has_value());
}

}  // namespace
}  // namespace tavo::knowledge::markdown
