#pragma once
// Real Markdown inputs for the tests and the benchmark: the examples of the CommonMark test
// suite (npm package commonmark-spec under tests/corpora) and Debian's gzipped Markdown API pages
// of nodejs-doc. Each loader answers nothing when its corpus is absent.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavo_indexer::testing {

struct Note {
  std::string name;
  std::string text;
};

// TAVO_SOURCE_DIR, or `fallback` when the variable is unset.
std::filesystem::path source_dir(const char* fallback = nullptr);

// spec.txt of commonmark-spec, whole.
std::optional<std::string> commonmark_spec_text(const std::filesystem::path& source);

// Every example of spec.txt as one note ("→" read as a tab, as the suite's own runner does).
std::optional<std::vector<Note>> commonmark_examples(const std::filesystem::path& source);

// The *.md.gz pages of nodejs-doc, gunzipped, in name order: from the installed package, or from
// tests/corpora/debian where tests/corpora/fetch-debian-docs unpacked it.
std::optional<std::vector<Note>> debian_markdown_docs(const std::filesystem::path& source);

}  // namespace tavo_indexer::testing
