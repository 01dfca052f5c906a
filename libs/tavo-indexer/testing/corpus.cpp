/*
 * Loads real Markdown texts from disk for use as test inputs. One source is a single specification
 * file, cut into its numbered examples; the other is a directory of gzipped pages, unpacked one by
 * one. A missing source gives no value, which callers can tell apart from a source that was read
 * but held no notes.
 */
#include "corpus.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavo_indexer::testing {

namespace fs = std::filesystem;

fs::path source_dir(const char* fallback) {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("TAVO_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
  return fallback != nullptr ? fs::path(fallback) : fs::path();
}

std::optional<std::string> commonmark_spec_text(const fs::path& source) {
  std::ifstream in(source / "tests/corpora/node_modules/commonmark-spec/spec.txt", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::vector<Note>> commonmark_examples(const fs::path& source) {
  auto suite = commonmark_spec_text(source);
  if (!suite) return std::nullopt;
  const std::string fence(32, '`');
  const std::string open = fence + " example\n";
  std::vector<Note> notes;
  std::size_t pos = 0;
  while ((pos = suite->find(open, pos)) != std::string::npos) {
    // The opening marker counts only at the start of a line; one found in mid-line is skipped.
    if (pos != 0 && (*suite)[pos - 1] != '\n') {
      pos += open.size();
      continue;
    }
    const std::size_t start = pos + open.size();
    // The Markdown ends at a line holding only ".", or directly at it for an empty example.
    std::size_t dot = start;
    if (suite->compare(start, 2, ".\n") != 0) {
      dot = suite->find("\n.\n", start);
      if (dot == std::string::npos) break;
      // Moves from the line break to the dot itself, so the Markdown keeps its final newline.
      dot += 1;
    }
    const std::string_view raw = std::string_view(*suite).substr(start, dot - start);
    const std::string_view arrow = "\u2192";
    std::string markdown;
    for (std::size_t from = 0;;) {
      const std::size_t t = raw.find(arrow, from);
      markdown.append(raw.substr(from, t == std::string_view::npos ? raw.npos : t - from));
      if (t == std::string_view::npos) break;
      markdown.push_back('\t');
      from = t + arrow.size();
    }
    notes.push_back({std::string("example-").append(std::to_string(notes.size() + 1)), std::move(markdown)});
    // Jumps over the expected output, the part after the dot, to the closing fence. The search for
    // the next example starts there.
    pos = suite->find(std::string("\n").append(fence), dot);
    if (pos == std::string::npos) break;
  }
  return notes;
}

namespace {
std::optional<std::string> gunzip(const fs::path& file) {
  gzFile in = gzopen(file.c_str(), "rb");
  if (in == nullptr) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // gzread gives 0 at the end of the data and a negative number on error; after an error the
  // partial text is discarded.
  const bool ok = n == 0;
  gzclose(in);
  if (!ok) return std::nullopt;
  return out;
}
}  // namespace

std::optional<std::vector<Note>> debian_markdown_docs(const fs::path& source) {
  const fs::path candidates[] = {"/usr/share/doc/nodejs/api",
                                 source / "tests/corpora/debian/usr/share/doc/nodejs/api"};
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 6 && name.ends_with(".md.gz")) files.push_back(entry.path());
    }
    // A directory that cannot be opened also ends up here with no files, and the next candidate is
    // tried.
    if (files.empty()) continue;
    // Directory iteration has no defined order; sorting keeps the notes in the same order on every
    // run.
    std::sort(files.begin(), files.end());
    std::vector<Note> notes;
    for (const fs::path& f : files) {
      // A page that fails to unpack is left out, and the others are still returned.
      if (auto text = gunzip(f)) notes.push_back({f.filename().string(), std::move(*text)});
    }
    return notes;
  }
  return std::nullopt;
}

}  // namespace tavo_indexer::testing
