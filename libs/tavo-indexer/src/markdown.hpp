#pragma once
// Adapter from the CommonMark parser (with tables, footnotes, strikethrough and task lists) to the
// event stream the block walk of extraction consumes (internal).
//
// The stream differs from the parser's own tree in these ways:
// - the items of a tight list hold their inline content directly: no paragraph events;
// - a table is Table, TableHead (holding the header cells directly, no row), one TableRow per body
//   row, and the end of the table;
// - a fenced code block carries its info string on its start event; its content is one Text event;
// - footnote definitions are reported at their source position among the top-level blocks (the
//   parser moves them to the end of the document), also when nothing references them.

#include <cstdint>
#include <string_view>

namespace tavo_indexer::markdown {

enum class Tag : std::uint8_t {
  Paragraph,
  Heading,
  BlockQuote,
  CodeBlock,
  List,
  Item,
  Table,
  TableHead,
  TableRow,
  TableCell,
  FootnoteDefinition,
  HtmlBlock,
  Emphasis,
  Strong,
  Strikethrough,
  Link,
  Image,
};

enum class EventKind : std::uint8_t {
  Start,
  End,
  Text,
  Code,  // inline code, without its backticks
  SoftBreak,
  HardBreak,
  Rule,  // thematic break
  Html,  // an HTML block's or inline HTML's text
  FootnoteReference,
  TaskListMarker,
};

struct Event {
  EventKind kind;
  Tag tag = Tag::Paragraph;  // for Start and End
  std::string_view text;     // Text, Code, Html; the info string of a fenced code block's Start
  std::uint8_t level = 0;    // heading level on Start/End of a heading
  bool fenced = false;       // on Start of a code block
};

class EventSink {
 public:
  virtual void on_event(const Event& event) = 0;

 protected:
  ~EventSink() = default;
};

// Parses `body` and reports its events in document order. The parser's options are fixed: no smart
// punctuation, no math, no heading attributes, no metadata blocks.
void parse(std::string_view body, EventSink& sink);

}  // namespace tavo_indexer::markdown
