/*
 * Checks the parser's event stream by writing it as one line of text and comparing that with
 * expected strings. Recorder is the sink that builds the line, and events runs the parser over one
 * body and returns the result. A change in the order, nesting or kind of events therefore shows up
 * as a plain string difference.
 */
#include "markdown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavo_indexer {
namespace {

using markdown::Event;
using markdown::EventKind;
using markdown::Tag;

// The event stream written compactly: "(" + tag on start, ")" on end, text in quotes.
class Recorder final : public markdown::EventSink {
 public:
  std::string out;
  void on_event(const Event& e) override {
    // Indexed by the numeric value of Tag, so the names must stay in the order of the enum. A tag
    // inserted in the middle shifts all names after it.
    static const char* names[] = {"p",  "h",    "quote", "code", "list", "item", "table", "head",
                                  "row", "cell", "fn",   "html", "em",   "strong", "del", "link",
                                  "img"};
    switch (e.kind) {
      case EventKind::Start:
        out.append("(").append(names[static_cast<int>(e.tag)]);
        if (e.tag == Tag::Heading) out += std::to_string(e.level);
        // The brackets appear even when the info string is empty, so "(code[] " is a fenced block
        // and "(code " an indented one.
        if (e.tag == Tag::CodeBlock && e.fenced) out.append("[").append(e.text).append("]");
        out += " ";
        break;
      case EventKind::End: out += ") "; break;
      case EventKind::Text: out.append("'").append(e.text).append("' "); break;
      case EventKind::Code: out.append("`").append(e.text).append("` "); break;
      case EventKind::SoftBreak: out += "SB "; break;
      case EventKind::HardBreak: out += "HB "; break;
      case EventKind::Rule: out += "HR "; break;
      // The text of HTML and footnote references is left out, so the cases check only where these
      // events occur.
      case EventKind::Html: out += "HTML "; break;
      case EventKind::FootnoteReference: out += "FN "; break;
      case EventKind::TaskListMarker: out += "TASK "; break;
    }
  }
};

std::string events(const std::string& body) {
  Recorder r;
  markdown::parse(body, r);
  // Events are written with a trailing space, and dropping the last one keeps the expected strings
  // tidy. The check is needed because pop_back on an empty string is undefined.
  if (!r.out.empty()) r.out.pop_back();
  return r.out;
}

// The last case reaches the second parse in parse_body: the open fence swallows the appended
// "[^n]", the body is parsed alone, and the unreferenced definition is lost, which leaves just the
// code block.
TEST(MarkdownEvents, MatchTheBlockModel) {
  const struct {
    const char* name;
    const char* body;
    const char* events;
  } cases[] = {
      {"tight list items hold their text", "- a\n- b\n", "(list (item 'a' ) (item 'b' ) )"},
      {"loose list items hold paragraphs", "- a\n\n- b\n",
       "(list (item (p 'a' ) ) (item (p 'b' ) ) )"},
      {"nested tight list", "- a\n  - b\n", "(list (item 'a' (list (item 'b' ) ) ) )"},
      {"task marker", "- [x] done\n", "(list (item TASK 'done' ) )"},
      {"table head has no row", "| h |\n|---|\n| a |\n",
       "(table (head (cell 'h' ) ) (row (cell 'a' ) ) )"},
      {"fenced code carries its info", "```ini x\na = 1\n```\n", "(code[ini x] 'a = 1\n' )"},
      {"indented code", "    x\n", "(code 'x\n' )"},
      {"heading levels and inlines", "## A *b* `c`\n",
       "(h2 'A ' (em 'b' ) ' ' `c` )"},
      {"breaks", "a\nb  \nc\n", "(p 'a' SB 'b' HB 'c' )"},
      {"html and rule", "<div>\nx\n</div>\n\n***\n", "(html HTML ) HR"},
      {"link and image text", "[t](u) ![d](i)", "(p (link 't' ) ' ' (img 'd' ) )"},
      {"strikethrough", "~~x~~", "(p (del 'x' ) )"},
      {"block quote", "> q\n", "(quote (p 'q' ) )"},
      // Footnote definitions come back at their source position, referenced or not.
      {"footnotes in source order", "a[^1]\n\n[^1]: one\n\n[^2]: two\n\nb\n",
       "(p 'a' FN ) (fn (p 'one' ) ) (fn (p 'two' ) ) (p 'b' )"},
      {"unreferenced footnote kept", "[^n]: note\n\ntext\n", "(fn (p 'note' ) ) (p 'text' )"},
      {"unclosed fence keeps its content", "[^n]: x\n\n```\ncode\n",
       "(code[] 'code\n' )"},
  };
  for (const auto& c : cases) EXPECT_EQ(events(c.body), c.events) << c.name;
}

}  // namespace
}  // namespace tavo_indexer
