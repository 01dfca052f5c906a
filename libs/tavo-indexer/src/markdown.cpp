/*
 * Turns Markdown text into a flat stream of start, end and leaf events for a sink. The body is
 * parsed into a cmark tree, with a temporary paragraph of footnote references added when it may
 * hold definitions; then the definitions are moved back to their source places, and one pass over
 * the tree calls the sink. That order matters, because events follow tree order and the temporary
 * paragraph must be gone before the walk. Event text points into the tree, which is freed when
 * parse returns, so a sink must copy whatever it wants to keep.
 */
#include "markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavo_indexer::markdown {

namespace {

// Freeing a node frees its whole subtree, so holding the root is enough. The raw child pointers
// used below are valid only while that root lives.
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

// Footnotes are a parser option here, not one of the extensions attached by name. The UTF-8 option
// replaces invalid sequences with U+FFFD.
constexpr int kOptions = CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8;

NodePtr parse_tree(const std::string& input) {
  static std::once_flag registered;
  // The extension registry is shared by the whole process, so it is filled once even when several
  // threads parse at the same time. The lookups by name below depend on it.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kOptions));
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), input.data(), input.size());
  // The finished tree is separate from the parser, which is freed on return, and passes to the
  // caller.
  return NodePtr(cmark_parser_finish(parser.get()));
}

// Labels of lines that may be footnote definitions ("[^label]:" after container markers). The
// parser drops definitions that nothing references; a paragraph of references to every candidate,
// appended after the body and removed from the tree again, keeps them.
std::vector<std::string> footnote_label_candidates(std::string_view body) {
  // The set drops duplicates, while the vector keeps the labels in order of first appearance.
  std::set<std::string> seen;
  std::vector<std::string> labels;
  std::size_t line = 0;
  while (line < body.size()) {
    std::size_t eol = body.find('\n', line);
    if (eol == std::string_view::npos) eol = body.size();
    std::size_t p = line;
    while (p < eol && std::strchr(" \t>-+*.)0123456789", body[p]) != nullptr) ++p;
    // In "> - [^a]: x" the skip loop stops at the bracket and the label becomes "a". An empty
    // label, "[^]:", is refused because the closing bracket must lie beyond p + 2.
    if (p + 2 < eol && body[p] == '[' && body[p + 1] == '^') {
      // Cutting the body at eol but not at the line start keeps close an index into body.
      const std::size_t close = body.substr(0, eol).find(']', p + 2);  // within the line
      if (close != std::string_view::npos && close + 1 < eol && body[close + 1] == ':' &&
          close > p + 2) {
        std::string label(body.substr(p + 2, close - p - 2));
        // Labels with white space, an opening bracket or a backslash are passed over, so their
        // definitions survive only if the body itself refers to them.
        const bool plain = label.find_first_of(" \t\r[\\") == std::string::npos;
        if (plain && seen.insert(label).second) labels.push_back(std::move(label));
      }
    }
    line = eol + 1;
  }
  return labels;
}

bool is_type(cmark_node* node, const char* name) {
  return std::strcmp(cmark_node_get_type_string(node), name) == 0;
}

// Orders two blocks by source line, then by column. Equal positions count as not before.
bool before(cmark_node* a, cmark_node* b) {
  const int la = cmark_node_get_start_line(a), lb = cmark_node_get_start_line(b);
  return la < lb || (la == lb && cmark_node_get_start_column(a) < cmark_node_get_start_column(b));
}

// Moves the footnote definitions that the parser gathered at the end of the document back among
// the top-level blocks, each before the first block that starts after it.
void restore_footnote_positions(cmark_node* root) {
  // The children are sorted into two lists first, because moving nodes while following their next
  // pointers would derail the loop.
  std::vector<cmark_node*> definitions, blocks;
  for (cmark_node* child = cmark_node_first_child(root); child; child = cmark_node_next(child)) {
    (cmark_node_get_type(child) == CMARK_NODE_FOOTNOTE_DEFINITION ? definitions : blocks)
        .push_back(child);
  }
  for (cmark_node* def : definitions) {
    // A definition goes directly in front of its block, so a second one for the same block lands
    // after the first. With no later block, the definition stays at the end, where the parser put
    // it.
    for (cmark_node* block : blocks) {
      if (before(def, block)) {
        cmark_node_insert_before(block, def);
        break;
      }
    }
  }
}

NodePtr parse_body(std::string_view body) {
  std::string input(body);
  const std::vector<std::string> labels = footnote_label_candidates(body);
  if (labels.empty()) return parse_tree(input);

  // The blank line closes an open paragraph; without it the references would run on as part of the
  // body's last one.
  input.append("\n\n");
  const int refs_line =
      1 + static_cast<int>(std::count(input.begin(), input.end(), '\n'));
  for (const std::string& label : labels) input.append("[^").append(label).append("]");
  NodePtr root = parse_tree(input);
  // The reference paragraph must stand on its own at the top level; otherwise (for example an
  // unclosed fence swallowed it) parse the body alone and accept the parser's loss.
  cmark_node* refs = nullptr;
  for (cmark_node* child = cmark_node_first_child(root.get()); child; child = cmark_node_next(child)) {
    if (cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH &&
        cmark_node_get_start_line(child) == refs_line) {
      refs = child;
    }
  }
  // The body is parsed again without the references when no top-level paragraph starts on their
  // line, or when the block in front of it reaches that line.
  cmark_node* previous = refs ? cmark_node_previous(refs) : nullptr;
  if (refs == nullptr || (previous != nullptr && cmark_node_get_end_line(previous) >= refs_line)) {
    return parse_tree(std::string(body));
  }
  // An unlinked node is no longer reached by freeing the root, so it has to be freed here.
  cmark_node_unlink(refs);
  cmark_node_free(refs);
  return root;
}

// Translates the tree into events with the parser's own iterator, which needs no recursion, so
// deeply nested input cannot exhaust the stack.
class Walker {
 public:
  explicit Walker(EventSink& sink) : sink_(sink) {}

  void walk(cmark_node* root) {
    // The iterator follows live links between nodes, so the tree must not change during the walk.
    // All moving and unlinking is done before this point.
    std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(root), cmark_iter_free);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      // The document node has no tag of its own, so neither its enter nor its exit is reported.
      if (node == root) continue;
      if (ev == CMARK_EVENT_ENTER) {
        enter(node);
      } else if (ev == CMARK_EVENT_EXIT) {
        exit(node);
      }
    }
  }

 private:
  void emit(EventKind kind, std::string_view text = {}) {
    Event e{kind};
    e.text = text;
    sink_.on_event(e);
  }
  void boundary(EventKind kind, Tag tag, std::uint8_t level = 0) {
    Event e{kind, tag};
    e.level = level;
    sink_.on_event(e);
  }
  static std::string_view literal(cmark_node* node) {
    const char* s = cmark_node_get_literal(node);
    return s ? std::string_view(s) : std::string_view();
  }
  // Tightness is stored on the list, two levels above the paragraph. A paragraph in a block quote
  // inside an item is not a direct child of the item and keeps its events.
  static bool in_tight_item(cmark_node* paragraph) {
    cmark_node* item = cmark_node_parent(paragraph);
    if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list != nullptr && cmark_node_get_list_tight(list) != 0;
  }

  // The container tag of a node; none for leaves, tight-item paragraphs and unknown nodes.
  static std::optional<Tag> container_tag(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        if (in_tight_item(node)) return std::nullopt;
        return Tag::Paragraph;
      case CMARK_NODE_HEADING: return Tag::Heading;
      case CMARK_NODE_BLOCK_QUOTE: return Tag::BlockQuote;
      case CMARK_NODE_LIST: return Tag::List;
      case CMARK_NODE_ITEM: return Tag::Item;
      case CMARK_NODE_FOOTNOTE_DEFINITION: return Tag::FootnoteDefinition;
      case CMARK_NODE_EMPH: return Tag::Emphasis;
      case CMARK_NODE_STRONG: return Tag::Strong;
      case CMARK_NODE_LINK: return Tag::Link;
      case CMARK_NODE_IMAGE: return Tag::Image;
      default: break;
    }
    // The node types of extensions are assigned at run time and cannot be case labels, so these
    // nodes are told apart by their type strings.
    if (is_type(node, "table")) return Tag::Table;
    if (is_type(node, "table_header")) return Tag::TableHead;
    if (is_type(node, "table_row")) return Tag::TableRow;
    if (is_type(node, "table_cell")) return Tag::TableCell;
    if (is_type(node, "strikethrough")) return Tag::Strikethrough;
    return std::nullopt;
  }

  static std::uint8_t level_of(cmark_node* node) {
    return cmark_node_get_type(node) == CMARK_NODE_HEADING
               ? static_cast<std::uint8_t>(cmark_node_get_heading_level(node))
               : 0;
  }

  void enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      // The iterator gives a code block an enter event but no exit, so both ends are sent here. An
      // empty block yields Start and End with no Text between them.
      case CMARK_NODE_CODE_BLOCK: {
        int fence_length = 0, fence_offset = 0;
        char fence_char = 0;
        Event e{EventKind::Start, Tag::CodeBlock};
        // The three output arguments only satisfy the call; the result alone tells a fenced block
        // from an indented one.
        e.fenced = cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) != 0;
        if (e.fenced) {
          const char* info = cmark_node_get_fence_info(node);
          e.text = info ? std::string_view(info) : std::string_view();
        }
        sink_.on_event(e);
        if (const std::string_view content = literal(node); !content.empty()) {
          emit(EventKind::Text, content);
        }
        boundary(EventKind::End, Tag::CodeBlock);
        return;
      }
      case CMARK_NODE_HTML_BLOCK:
        boundary(EventKind::Start, Tag::HtmlBlock);
        emit(EventKind::Html, literal(node));
        boundary(EventKind::End, Tag::HtmlBlock);
        return;
      case CMARK_NODE_THEMATIC_BREAK: emit(EventKind::Rule); return;
      case CMARK_NODE_TEXT: emit(EventKind::Text, literal(node)); return;
      case CMARK_NODE_SOFTBREAK: emit(EventKind::SoftBreak); return;
      case CMARK_NODE_LINEBREAK: emit(EventKind::HardBreak); return;
      case CMARK_NODE_CODE: emit(EventKind::Code, literal(node)); return;
      case CMARK_NODE_HTML_INLINE: emit(EventKind::Html, literal(node)); return;
      case CMARK_NODE_FOOTNOTE_REFERENCE: emit(EventKind::FootnoteReference, literal(node)); return;
      default: break;
    }
    // A node without a tag is silent, but the walk still visits its children, so the text of a
    // tight item's paragraph appears directly inside the item.
    if (const auto tag = container_tag(node)) {
      boundary(EventKind::Start, *tag, level_of(node));
      // A task item keeps the ordinary item type and differs only in the type string its extension
      // supplies. The marker follows the item's Start and does not say whether the box is checked.
      if (*tag == Tag::Item && is_type(node, "tasklist")) emit(EventKind::TaskListMarker);
    }
  }

  // The tag depends only on the tree, which stays fixed during the walk, so each container that
  // got a Start here gets the matching End.
  void exit(cmark_node* node) {
    if (const auto tag = container_tag(node)) boundary(EventKind::End, *tag, level_of(node));
  }

  // Borrowed, not owned: the sink must outlive the walker.
  EventSink& sink_;
};

}  // namespace

void parse(std::string_view body, EventSink& sink) {
  NodePtr root = parse_body(body);
  if (!root) return;
  restore_footnote_positions(root.get());
  Walker(sink).walk(root.get());
}

}  // namespace tavo_indexer::markdown
