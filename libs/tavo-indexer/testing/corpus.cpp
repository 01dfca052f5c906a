#include "corpus.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavo_indexer::testing {

namespace fs = std::filesystem;

fs::path source_dir(const char* fallback) {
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
  auto spec = commonmark_spec_text(source);
  if (!spec) return std::nullopt;
  const std::string fence(32, '`');
  const std::string open = fence + " example\n";
  std::vector<Note> notes;
  std::size_t pos = 0;
  while ((pos = spec->find(open, pos)) != std::string::npos) {
    if (pos != 0 && (*spec)[pos - 1] != '\n') {
      pos += open.size();
      continue;
    }
    const std::size_t start = pos + open.size();
    // The Markdown ends at a line holding only ".", or directly at it for an empty example.
    std::size_t dot = start;
    if (spec->compare(start, 2, ".\n") != 0) {
      dot = spec->find("\n.\n", start);
      if (dot == std::string::npos) break;
      dot += 1;
    }
    std::string markdown = spec->substr(start, dot - start);
    for (std::size_t t; (t = markdown.find("\u2192")) != std::string::npos;) {
      markdown.replace(t, 3, "\t");
    }
    notes.push_back({"example-" + std::to_string(notes.size() + 1), std::move(markdown)});
    pos = spec->find("\n" + fence, dot);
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
    if (files.empty()) continue;
    std::sort(files.begin(), files.end());
    std::vector<Note> notes;
    for (const fs::path& f : files) {
      if (auto text = gunzip(f)) notes.push_back({f.filename().string(), std::move(*text)});
    }
    return notes;
  }
  return std::nullopt;
}

}  // namespace tavo_indexer::testing
