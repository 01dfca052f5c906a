// Extraction over real Markdown no one here wrote: every example of the CommonMark test suite as a
// note, the suite's own text, and Debian's Markdown API pages of nodejs-doc. Each document must
// extract without a crash (the sanitizer build runs this too), keep the document invariants, and
// lose no text: an independent walk of the parser's tree lists the words each indexed block must
// hold, and they must appear in the chunks in order.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <set>

#include "corpus.hpp"
#include "frontmatter.hpp"
#include "tavo_indexer/extract.hpp"
#include "tavo_indexer/normalize.hpp"
#include "text.hpp"

namespace tavo_indexer {
namespace {

std::vector<std::string> words(std::string_view normalized) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t pos = 0; pos < normalized.size();) {
    const char32_t c = text::decode_at(normalized, pos);
    if (text::is_alphanumeric(c)) {
      text::append_utf8(current, c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The words the block walk must keep, from the parser's tree walked directly.
class Oracle {
 public:
  std::vector<std::string> ordered;  // in document order
  std::set<std::string> footnotes;   // footnote definitions: the parser moves them, so by set

  explicit Oracle(std::string_view body) {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8);
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, body.data(), body.size());
    cmark_node* root = cmark_parser_finish(parser);
    cmark_parser_free(parser);
    blocks(root, false);
    cmark_node_free(root);
  }

 private:
  static std::string type(cmark_node* n) { return cmark_node_get_type_string(n); }

  static void inline_text(cmark_node* n, std::string& out) {
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
      switch (cmark_node_get_type(c)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE: out += cmark_node_get_literal(c); break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK: out += '\n'; break;
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_FOOTNOTE_REFERENCE: break;
        default: inline_text(c, out);
      }
    }
  }

  void keep(const std::string& block, bool footnote) {
    for (std::string& w : words(normalize::normalize_text(block))) {
      if (text::char_count(w) > 90) continue;  // may straddle a hard cut between pieces
      if (footnote) {
        footnotes.insert(std::move(w));
      } else {
        ordered.push_back(std::move(w));
      }
    }
  }

  void blocks(cmark_node* n, bool footnote) {
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
      const std::string t = type(c);
      std::string text;
      if (t == "paragraph") {
        cmark_node* parent = cmark_node_parent(c);
        const bool tight_item = cmark_node_get_type(parent) == CMARK_NODE_ITEM &&
                                cmark_node_get_list_tight(cmark_node_parent(parent));
        // In a tight item the text is the item's own block: it survives only when nothing else
        // in the item starts a block after it.
        if (tight_item && (cmark_node_first_child(parent) != c || cmark_node_next(c) != nullptr)) {
          continue;
        }
        inline_text(c, text);
        keep(text, footnote);
      } else if (t == "heading") {
        inline_text(c, text);
        keep(text, footnote);
      } else if (t == "code_block") {
        keep(cmark_node_get_literal(c), footnote);
      } else if (t == "table_row") {
        for (cmark_node* cell = cmark_node_first_child(c); cell; cell = cmark_node_next(cell)) {
          inline_text(cell, text);
        }
        keep(text, footnote);
      } else if (t == "table_header" || t == "html_block") {
        continue;
      } else {
        blocks(c, footnote || cmark_node_get_type(c) == CMARK_NODE_FOOTNOTE_DEFINITION);
      }
    }
  }
};

void check_document(const testing::Note& note) {
  SCOPED_TRACE(note.name);
  const extract::ExtractedDocument doc = extract::extract_document(note.text);
  ASSERT_FALSE(doc.sections.empty());
  EXPECT_TRUE(doc.sections[0].heading_path.empty());
  EXPECT_EQ(doc.sections[0].level, 0);
  std::uint64_t next = 0;
  std::vector<std::string> chunk_words;
  std::set<std::string> chunk_word_set;
  for (std::size_t i = 0; i < doc.sections.size(); ++i) {
    const auto& s = doc.sections[i];
    if (i > 0) {
      EXPECT_GE(s.level, 1);
      EXPECT_LE(s.level, 6);
      EXPECT_FALSE(s.heading_path.empty());
    }
    for (const auto& c : s.chunks) {
      ASSERT_FALSE(c.text.empty());
      ASSERT_EQ(c.global_start, next);
      ASSERT_EQ(c.global_end - c.global_start, text::char_count(c.raw_text));
      ASSERT_LE(text::char_count(c.raw_text), 1000u);
      next = c.global_end + 1;
      for (std::string& w : words(c.text)) {
        chunk_word_set.insert(w);
        chunk_words.push_back(std::move(w));
      }
    }
  }
  for (std::size_t i = 0; i < doc.wikilinks.size(); ++i) EXPECT_EQ(doc.wikilinks[i].ordinal, i);

  const frontmatter::Split split = frontmatter::split(note.text);
  const Oracle oracle(split.body);
  std::size_t at = 0;
  for (const std::string& w : oracle.ordered) {
    while (at < chunk_words.size() && chunk_words[at] != w) ++at;
    ASSERT_LT(at, chunk_words.size()) << "lost word '" << w << "'";
    ++at;
  }
  for (const std::string& w : oracle.footnotes) {
    EXPECT_TRUE(chunk_word_set.contains(w)) << "lost footnote word '" << w << "'";
  }
}

TEST(RealCorpus, CommonMarkExamples) {
  const auto examples = testing::commonmark_examples(testing::source_dir());
  if (!examples) GTEST_SKIP() << "commonmark-spec is not installed under tests/corpora";
  ASSERT_GT(examples->size(), 600u);
  for (const auto& note : *examples) check_document(note);
}

TEST(RealCorpus, CommonMarkSuiteText) {
  const auto suite = testing::commonmark_spec_text(testing::source_dir());
  if (!suite) GTEST_SKIP() << "commonmark-spec is not installed under tests/corpora";
  check_document({"spec.txt", *suite});
}

TEST(RealCorpus, DebianNodejsDocPages) {
  const auto pages = testing::debian_markdown_docs(testing::source_dir());
  if (!pages) GTEST_SKIP() << "nodejs-doc Markdown pages not found";
  ASSERT_FALSE(pages->empty());
  for (const auto& note : *pages) check_document(note);
}

}  // namespace
}  // namespace tavo_indexer
