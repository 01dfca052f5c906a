/*
 * Turns one Markdown note into front matter entries, a title, sections of chunks and wikilinks.
 * extract_document splits off the front matter, takes a title from it if there is one, then has
 * the parser send events to a BlockWalk, which writes sections and chunks straight into the same
 * document. The title has to be settled before the walk, because a heading fills it only while it
 * is unset.
 */
#include "tavo_indexer/extract.hpp"

#include <yaml-cpp/yaml.h>

#include <unordered_map>

#include "frontmatter.hpp"
#include "markdown.hpp"
#include "tavo_indexer/chunk.hpp"
#include "tavo_indexer/normalize.hpp"
#include "text.hpp"

namespace tavo_indexer::extract {

std::string_view chunk_kind_name(ChunkKind kind) {
  switch (kind) {
    case ChunkKind::Prose: return "Prose";
    case ChunkKind::Code: return "Code";
    case ChunkKind::Heading: return "Heading";
  }
  return "Prose";
}

namespace {

enum class BlockKind : std::uint8_t { Paragraph, Heading, Quote, Code, Item, Row };

struct PendingBlock {
  BlockKind kind;
  std::string text;
  std::uint8_t level = 0;
};

// The block walk: keeps at most one pending block and turns each flushed block into chunks.
class BlockWalk final : public markdown::EventSink {
 public:
  // Section 0 exists before any heading is seen, so flush can rely on sections.back().
  explicit BlockWalk(ExtractedDocument& doc) : doc_(doc) { doc_.sections.emplace_back(); }

  void on_event(const markdown::Event& e) override {
    using markdown::EventKind;
    using markdown::Tag;
    switch (e.kind) {
      case EventKind::Start:
        switch (e.tag) {
          case Tag::Paragraph: begin(BlockKind::Paragraph); break;
          case Tag::Heading: begin(BlockKind::Heading, e.level); break;
          case Tag::BlockQuote: begin(BlockKind::Quote); break;
          case Tag::CodeBlock:
            begin(BlockKind::Code);
            // The info string becomes the first line of the code: a fence marked ini over "a = 1"
            // gives "ini\na = 1".
            if (e.fenced && !e.text.empty()) {
              pending_->text.append(e.text);
              pending_->text.push_back('\n');
            }
            break;
          case Tag::Item: begin(BlockKind::Item); break;
          case Tag::TableRow: begin(BlockKind::Row); break;
          default: break;
        }
        break;
      case EventKind::End:
        switch (e.tag) {
          // Once a nested block has flushed, the End of the block around it finds nothing pending
          // and does nothing.
          case Tag::Paragraph:
          case Tag::Heading:
          case Tag::BlockQuote:
          case Tag::CodeBlock:
          case Tag::Item:
          case Tag::TableRow: flush(); break;
          default: break;
        }
        break;
      case EventKind::Text:
      case EventKind::Code:
        if (pending_) pending_->text.append(e.text);
        break;
      case EventKind::SoftBreak:
      case EventKind::HardBreak:
        if (pending_) pending_->text.push_back('\n');
        break;
      case EventKind::Rule: flush(); break;
      case EventKind::Html:
      case EventKind::FootnoteReference:
      case EventKind::TaskListMarker: break;
    }
  }

  void finish() { flush(); }

 private:
  // Replaces the pending block without flushing it: with "- inner" nested under "- outer", the
  // second Item start discards "outer".
  void begin(BlockKind kind, std::uint8_t level = 0) { pending_ = PendingBlock{kind, {}, level}; }

  void flush() {
    if (!pending_) return;
    PendingBlock block = std::move(*pending_);
    pending_.reset();
    const std::string_view trimmed = text::trim(block.text);
    // Blank headings leave here, before they can set the title or open a section.
    if (trimmed.empty()) return;
    ChunkKind kind = ChunkKind::Prose;
    if (block.kind == BlockKind::Heading) {
      kind = ChunkKind::Heading;
      if (!doc_.title) doc_.title = std::string(trimmed);
      // Cuts the path to the levels above this heading but never pads it: after "# A", "### C"
      // gives A, C; then "## B" keeps one title and gives A, B.
      if (heading_stack_.size() > static_cast<std::size_t>(block.level - 1)) {
        heading_stack_.resize(block.level - 1);
      }
      heading_stack_.emplace_back(trimmed);
      Section section;
      section.heading_path = heading_stack_;
      section.level = block.level;
      doc_.sections.push_back(std::move(section));
    } else if (block.kind == BlockKind::Code) {
      kind = ChunkKind::Code;
    }
    // Taken after the push_back above, which may move the sections.
    Section& section = doc_.sections.back();
    for (std::string& piece : chunk::split_chunk_text(trimmed)) {
      std::string normalized = normalize::normalize_text(piece);
      if (normalized.empty()) continue;
      ExtractedChunk c;
      // Positions count characters of the raw piece and leave a gap of one between chunks: "Intro"
      // takes 0 to 5, so "text" runs from 6 to 10. A piece skipped above does not move the
      // counter.
      c.global_start = counter_;
      c.global_end = counter_ + text::char_count(piece);
      c.text = std::move(normalized);
      c.raw_text = std::move(piece);
      c.kind = kind;
      counter_ = c.global_end + 1;
      section.chunks.push_back(std::move(c));
    }
  }

  ExtractedDocument& doc_;
  std::optional<PendingBlock> pending_;
  std::vector<std::string> heading_stack_;
  std::uint64_t counter_ = 0;
};

}  // namespace

ExtractedDocument extract_document(std::string_view input) {
  ExtractedDocument doc;
  // The body may point into split.storage, so split has to outlive both the parse and the wikilink
  // search.
  const frontmatter::Split split = frontmatter::split(input);
  if (split.yaml) doc.frontmatter = frontmatter::read_entries(*split.yaml);

  // A "title" entry (the last one when repeated) wins over the first heading.
  for (auto it = doc.frontmatter.rbegin(); it != doc.frontmatter.rend(); ++it) {
    if (it->key == "title") {
      doc.title = it->value;
      break;
    }
  }

  BlockWalk walk(doc);
  markdown::parse(split.body, walk);
  walk.finish();
  doc.wikilinks = wikilink::extract_wikilinks(split.body);
  return doc;
}

}  // namespace tavo_indexer::extract
