/*
 * Checks the YAML reader and writer separately and then against each other. Fixed cases pin down
 * scalar typing, key order, refusals and exact output; random texts and a corpus file are then
 * written, read back and compared with the original. The written text is also scanned for lines
 * that a fence or frontmatter scan would take as its own. The last test feeds the corpus to the
 * decision document parser.
 */
#include "knowledge/yaml.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "knowledge/decision_parser.hpp"

namespace tavo::knowledge {
namespace {

// On failure the expectation is recorded and a null node returned, so the caller runs on and must
// not assume that a key is there.
YamlNode read_ok(std::string_view text, YamlReadOptions options = {}) {
  auto node = read_yaml_document(text, options);
  EXPECT_TRUE(node.has_value()) << text << "\n" << (node ? "" : node.error());
  return node ? *node : YamlNode();
}

// True when a line could open or close a fence, or end a frontmatter.
bool structural_line(std::string_view line) {
  // Compared with the whole line, so an indented "---" does not count.
  if (line == "---") return true;
  const auto spaces = line.find_first_not_of(' ');
  // Four or more spaces turn a Markdown line into something other than a fence, so "   ```" is
  // structural and "    ```" is not. Blank lines have no first character to test.
  if (spaces == std::string_view::npos || spaces > 3) return false;
  const char c = line[spaces];
  std::size_t run = 0;
  while (spaces + run < line.size() && line[spaces + run] == c) ++run;
  // The run may be followed by other text, as in "```sh", since an opening fence can carry an info
  // string.
  return (c == '`' || c == '~') && run >= 3;
}

void expect_no_structural_lines(const std::string& yaml) {
  std::istringstream lines(yaml);
  // Splits at LF only, so a CR inside a line stays part of it.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(structural_line(line)) << "line: " << line << "\nin:\n" << yaml;
  }
}

// Each value is read as the value of `k`. The text must keep its spelling, as with "False" and
// "0x1F", while quotes and the `!!str` tag change the type and leave no trace in the text.
TEST(YamlRead, TypesPlainScalarsByTheCoreSchema) {
  struct Case {
    const char* value;
    YamlScalarType type;
    const char* text;
  };
  const Case cases[] = {
      {"yes", YamlScalarType::String, "yes"},   {"no", YamlScalarType::String, "no"},
      {"on", YamlScalarType::String, "on"},     {"true", YamlScalarType::Bool, "true"},
      {"False", YamlScalarType::Bool, "False"}, {"\"true\"", YamlScalarType::String, "true"},
      {"5", YamlScalarType::Int, "5"},          {"0x1F", YamlScalarType::Int, "0x1F"},
      {"-2.5e3", YamlScalarType::Float, "-2.5e3"}, {".inf", YamlScalarType::Float, ".inf"},
      {"null", YamlScalarType::Null, ""},       {"~", YamlScalarType::Null, ""},
      {"", YamlScalarType::Null, ""},           {"'null'", YamlScalarType::String, "null"},
      {"!!str 5", YamlScalarType::String, "5"}, {"2024-05-06T07:08:09Z", YamlScalarType::String, "2024-05-06T07:08:09Z"},
      {"1.2.3", YamlScalarType::String, "1.2.3"},
  };
  for (const auto& c : cases) {
    const YamlNode root = read_ok(std::string("k: ") + c.value + "\n");
    const YamlNode* v = root.find("k");
    // Must stop the test here, as `v` is dereferenced next.
    ASSERT_NE(v, nullptr) << c.value;
    EXPECT_EQ(v->scalar_type(), c.type) << c.value;
    // Null cases are checked by type alone, so the text column means nothing for them.
    if (c.type != YamlScalarType::Null) {
      EXPECT_EQ(v->text(), c.text) << c.value;
    }
  }
}

// "b" stands before "a" so that a reader that sorted its keys would fail.
TEST(YamlRead, KeepsKeyOrderAndExpandsAliases) {
  const YamlNode root = read_ok("b: &x [1, 2]\na: *x\nc: {d: e}\n");
  ASSERT_EQ(root.entries().size(), 3u);
  EXPECT_EQ(root.entries()[0].key.text(), "b");
  EXPECT_EQ(root.entries()[1].key.text(), "a");
  EXPECT_EQ(*root.find("a"), *root.find("b"));
  EXPECT_EQ(root.find("a")->items().size(), 2u);
}

TEST(YamlRead, DuplicateKeysAreRefusedOnlyWhenAsked) {
  const char* text = "a: 1\nn:\n  x: 1\n  \"x\": 2\n";
  EXPECT_TRUE(read_yaml_document(text).has_value());
  auto refused = read_yaml_document(text, {.refuse_duplicate_keys = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Duplicate key"), std::string::npos);
  EXPECT_NE(refused.error().find("line 4"), std::string::npos) << refused.error();
  // 1 and "1" are different keys.
  EXPECT_TRUE(read_yaml_document("1: a\n\"1\": b\n", {.refuse_duplicate_keys = true}).has_value());
}

// Each text must be refused with a message holding the given fragment, so a refusal for another
// reason fails as well.
TEST(YamlRead, RefusesWhatItCannotHoldOrBound) {
  // Every level lists the one before it ten times: `a` holds 10 scalars, `b` 100, and `j` would
  // hold 10^10 if fully expanded. The text stays small, so only a limit on expanded nodes can stop
  // it.
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  std::string block_nesting;
  // Nests 100 mappings through indentation, since block nesting has to be limited as well as the
  // flow brackets in the case list.
  for (int i = 0; i < 100; ++i) block_nesting += std::string(2 * i, ' ') + "a:\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "No YAML document"},
      {"# only a comment\n", "No YAML document"},
      {"a: 1\n---\nb: 2\n", "More than one YAML document"},
      {std::string(5000, '[') + std::string(5000, ']'), "nesting"},
      {block_nesting, "nesting"},
      {bomb, "nodes"},
      {"a: !!int 5\n", "Unsupported YAML tag"},
      {"a: !custom [1]\n", "Unsupported YAML tag"},
      {"? [a, b]\n: c\n", "Mapping keys must be scalars"},
      {"a: [1, 2\n", "line"},
  };
  for (const auto& [text, expected] : cases) {
    auto node = read_yaml_document(text);
    // The text is cut in the message because some cases run to thousands of characters.
    ASSERT_FALSE(node.has_value()) << text.substr(0, 80);
    EXPECT_NE(node.error().find(expected), std::string::npos) << node.error();
  }
}

// The expected text follows the order of the `set` calls. "5" needs quotes to stay a string, while
// "yes" and the timestamp do not, as the core schema already reads them as strings.
TEST(YamlWrite, WritesBlockStyleThatReadsBack) {
  YamlNode tags = YamlNode::sequence({YamlNode::string("release")});
  YamlNode range = YamlNode::mapping({{YamlNode::string("start_line"), YamlNode::integer(3)},
                                      {YamlNode::string("end_line"), YamlNode::integer(9)}});
  YamlNode ref = YamlNode::mapping({{YamlNode::string("path"), YamlNode::string("Notes/Release.md")},
                                    {YamlNode::string("range"), range}});
  YamlNode root = YamlNode::mapping();
  root.set("id", YamlNode::string("mem_release_checklist"));
  root.set("tags", tags);
  root.set("empty", YamlNode::sequence());
  root.set("source_refs", YamlNode::sequence({ref}));
  root.set("number_text", YamlNode::string("5"));
  root.set("answer", YamlNode::string("yes"));
  root.set("flag", YamlNode::boolean(true));
  root.set("at", YamlNode::string("2024-05-06T07:08:09Z"));
  auto yaml = write_yaml_block(root);
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(*yaml,
            "id: mem_release_checklist\n"
            "tags:\n"
            "- release\n"
            "empty: []\n"
            "source_refs:\n"
            "- path: Notes/Release.md\n"
            "  range:\n"
            "    start_line: 3\n"
            "    end_line: 9\n"
            "number_text: \"5\"\n"
            "answer: yes\n"
            "flag: true\n"
            "at: 2024-05-06T07:08:09Z\n");
  // The nodes read back have positions and the built ones have none, so this also requires
  // equality to ignore line and column.
  EXPECT_EQ(read_ok(*yaml), root);
}

// The same text takes two forms. At the top level a literal block would be indented by two spaces,
// where "```sh" still opens a fence, so it is quoted on one line; inside `memory` the indent is
// four and the literal form is used. `plain_lines` has no fence and may stay literal at two
// spaces, with `|-` because it lacks a final newline.
TEST(YamlWrite, MultiLineTextIsLiteralOnlyWhereNoLineCanActAsAFence) {
  YamlNode root = YamlNode::mapping();
  root.set("body", YamlNode::string("Intro\n\n```sh\nmake\n```\n"));
  YamlNode nested = YamlNode::mapping();
  nested.set("body", YamlNode::string("Intro\n\n```sh\nmake\n```\n"));
  root.set("memory", nested);
  root.set("plain_lines", YamlNode::string("one\ntwo"));
  auto yaml = write_yaml_block(root);
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(*yaml,
            "body: \"Intro\\n\\n```sh\\nmake\\n```\\n\"\n"
            "memory:\n"
            "  body: |\n"
            "    Intro\n"
            "\n"
            "    ```sh\n"
            "    make\n"
            "    ```\n"
            "plain_lines: |-\n"
            "  one\n"
            "  two\n");
  EXPECT_EQ(read_ok(*yaml), root);
  expect_no_structural_lines(*yaml);
}

TEST(YamlWrite, LongKeysUseTheExplicitForm) {
  YamlNode root = YamlNode::mapping();
  // YAML limits a key written as `key: value` to 1024 characters, so 1500 forces the `? ` form.
  // The entry after it shows that an ordinary key can follow.
  const std::string key(1500, 'k');
  root.set(key, YamlNode::sequence({YamlNode::string("a")}));
  root.set("after", YamlNode::string("b"));
  auto yaml = write_yaml_block(root);
  ASSERT_TRUE(yaml.has_value());
  EXPECT_TRUE(yaml->starts_with("? " + key + "\n:\n")) << yaml->substr(0, 20);
  EXPECT_EQ(read_ok(*yaml), root);
}

TEST(YamlWrite, RefusesInvalidUtf8) {
  YamlNode root = YamlNode::mapping();
  // The byte 0xFF cannot occur in UTF-8.
  root.set("bad", YamlNode::string("a\xff"));
  EXPECT_FALSE(write_yaml_block(root).has_value());
}

// Random texts built from the characters that matter to YAML, fences and markers, in
// every position a value can take: they must read back exactly and never produce a
// line that a fence or frontmatter scan would take.
TEST(YamlWrite, HostileTextsRoundTripAndStayInsideTheirValue) {
  const std::vector<std::string> pieces = {
      "\n", " ", "  ", "\t", "```", "~~~", "````", "---", "...", "-", "- ", "#", ": ", ":", "?", "|", ">",
      "'", "\"", "\\", "&a", "*a", "!tag", "%", "@", "`", "{", "}", "[", "]", ",", "yes", "null", "true",
      "5", "0x1", "é", "\u00a0", "\u2028", "\u0085", "\r", "\r\n", "\x01", "\x7f", "\ufeff", "text", "tavo-decision",
      "\U0001F600",
  };
  // The fixed seed lets a failure be repeated with the same standard library.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Zero pieces are allowed, so the empty string is tried as a value and as a key.
  std::uniform_int_distribution<int> length(0, 12);
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::string value;
    for (int i = length(rng); i > 0; --i) value += pieces[pick(rng)];
    YamlNode inner = YamlNode::mapping();
    inner.set("body", YamlNode::string(value));
    // No combination of pieces spells "body", so this adds a second entry and does not replace the
    // first.
    inner.set(value, YamlNode::string("as key"));
    YamlNode root = YamlNode::mapping();
    root.set("top", YamlNode::string(value));
    // Puts the value straight after a dash, in a mapping inside a sequence, and in a sequence
    // inside a sequence, as each has its own indentation.
    root.set("list", YamlNode::sequence({YamlNode::string(value), inner, YamlNode::sequence({YamlNode::string(value)})}));
    root.set("nested", inner);
    auto yaml = write_yaml_block(root);
    ASSERT_TRUE(yaml.has_value()) << value;
    // Duplicates are refused so that a text breaking out of its value as a repeated key would show
    // up as a read error.
    auto back = read_yaml_document(*yaml, {.refuse_duplicate_keys = true});
    ASSERT_TRUE(back.has_value()) << *yaml << "\n" << back.error();
    ASSERT_EQ(*back, root) << *yaml;
    expect_no_structural_lines(*yaml);
  }
}

// The id serves only to name the case in failure messages.
struct CorpusCase {
  std::string id;
  std::string yaml;
};

// A file that is not JSON, or a case without either field, throws and so fails the test instead of
// quietly shrinking the corpus.
std::vector<CorpusCase> load_corpus() {
  std::ifstream in(std::string(TAVO_KNOWLEDGE_TESTDATA) + "/yaml_corpus.json");
  EXPECT_TRUE(in.good());
  const auto json = nlohmann::json::parse(in);
  std::vector<CorpusCase> cases;
  for (const auto& c : json) cases.push_back({c.at("id").get<std::string>(), c.at("yaml").get<std::string>()});
  return cases;
}

// Every case of a real YAML corpus, valid or not: reading never crashes, and whatever
// mapping is read writes out and reads back to the same value.
TEST(YamlCorpus, ReadsOrRefusesEveryCaseAndRoundTripsMappings) {
  const auto cases = load_corpus();
  // Guards against a corpus cut short, with which the loop would pass having checked little.
  ASSERT_GT(cases.size(), 300u);
  std::size_t mappings = 0;
  for (const auto& c : cases) {
    auto node = read_yaml_document(c.yaml, {.refuse_duplicate_keys = true});
    // Refusal is a valid outcome here, and other kinds of node are skipped because the writer
    // takes a mapping.
    if (!node || !node->is_mapping()) continue;
    ++mappings;
    auto yaml = write_yaml_block(*node);
    if (!yaml) continue;  // text YAML cannot hold, such as invalid UTF-8
    auto back = read_yaml_document(*yaml, {.refuse_duplicate_keys = true});
    ASSERT_TRUE(back.has_value()) << c.id << "\n" << *yaml << "\n" << back.error();
    EXPECT_EQ(*back, *node) << c.id << "\n" << *yaml;
    expect_no_structural_lines(*yaml);
  }
  // Without this the test would pass even if the reader refused every case and the loop skipped
  // them all.
  EXPECT_GT(mappings, 100u);
}

// The same corpus as the frontmatter of a decision document and as a block payload.
TEST(YamlCorpus, DecisionDocumentParserSurvivesEveryCase) {
  for (const auto& c : load_corpus()) {
    // The LF is added only where the case lacks one, so that the closing marker starts its own
    // line and no extra blank line is put in.
    std::string doc = "---\n" + c.yaml + (c.yaml.ends_with('\n') ? "" : "\n") + "---\n";
    doc += "```tavo-decision\n" + c.yaml + (c.yaml.ends_with('\n') ? "" : "\n") + "```\n";
    auto parsed = decision_document::parse_decision_document(doc);
    EXPECT_FALSE(parsed.has_value()) << c.id;  // no case holds a whole decision document
  }
}

}  // namespace
}  // namespace tavo::knowledge
