// Integrity of the index after a random script of edits, saves through temporary files, renames
// (also over existing notes and in letter case only), deletes and directory moves.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>

#include "search/mod.hpp"
#include "search/test_support.hpp"
#include "vault/paths.hpp"

namespace tavo::search {
namespace {

namespace fs = std::filesystem;
using test::scalar;
using test::SearchFixture;

// Every non-ignored Markdown file below the vault, vault-relative.
std::set<std::string> markdown_files(const std::string& root) {
  std::set<std::string> out;
  // A default-made iterator is the end of any walk.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (vault::should_ignore_path(rel)) {
      // Has to be called before the iterator moves on; it keeps the walk out of an ignored
      // directory, whose files would otherwise each be visited.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && is_markdown_path(rel)) out.insert(rel);
  }
  return out;
}

// Gets the checksum from the b3sum tool, so the value in the index is held against a second
// implementation. The buffer takes the 64 hex digits and the line break. If the tool can't be run,
// the result is empty and the comparison fails.
std::string b3sum(const std::string& path) {
  std::string cmd = "b3sum --no-names '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Changes files on disk and then tells the index about each change, the way the application or its
// file watcher would. It keeps no list of the files: each step reads the vault again, so the disk
// alone decides what exists.
class Churn {
 public:
  Churn(SearchFixture& f, unsigned seed) : f_(f), rng_(seed) {}

  void step() {
    const int op = pick(100);
    auto existing = markdown_files(f_.root());
    // The set is sorted, so the same seed picks the same victim whatever order the directory lists
    // its files in.
    std::vector<std::string> files(existing.begin(), existing.end());
    // Of 100 draws 35 are edits, 15 saves through a temporary file, 30 renames of three kinds, 12
    // deletes and 8 directory moves. An empty vault always gets an edit, which also keeps pick()
    // from being called with 0.
    if (op < 35 || files.empty()) return edit(name());
    const std::string victim = files[pick(files.size())];
    if (op < 50) return save_through_temp(victim);
    if (op < 62) return rename(victim, name());
    if (op < 70) return rename(victim, files[pick(files.size())]);  // over another note (or itself)
    if (op < 80) return rename(victim, flip_case(victim));
    if (op < 92) return remove(victim);
    return move_dir();
  }

 private:
  // Both bounds are inclusive, hence n - 1; n must be at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Few names on purpose of collision: 4 folders, 8 bases and 3 different endings give 96 paths,
  // so edits often meet an existing note and renames often replace one. "Notes/" and "notes/"
  // differ in letter case alone.
  std::string name() {
    static const char* dirs[] = {"", "Notes/", "notes/", "deep/er/"};
    static const char* bases[] = {"alpha", "Beta", "gamma", "Delta", "eps", "zeta", "Eta", "theta"};
    static const char* exts[] = {".md", ".md", ".MD", ".markdown"};
    return std::string(dirs[pick(4)]) + bases[pick(8)] + exts[pick(4)];
  }

  // Changes the first letter of the file name and leaves the folder: "Notes/Beta.md" becomes
  // "Notes/beta.md".
  std::string flip_case(const std::string& path) {
    std::string out = path;
    const size_t slash = out.rfind('/');
    const size_t i = slash == std::string::npos ? 0 : slash + 1;
    out[i] = std::isupper(static_cast<unsigned char>(out[i])) ? static_cast<char>(std::tolower(out[i]))
                                                               : static_cast<char>(std::toupper(out[i]));
    return out;
  }

  std::string content() {
    // The targets mix letter case, bare names and paths. "missing" is never a note's name, so some
    // links always stay unresolved.
    static const char* targets[] = {"alpha", "beta", "Notes/Beta", "gamma", "delta", "missing", "eps", "deep/er/zeta"};
    std::string out = "# Heading " + std::to_string(pick(1000)) + "\n\n";
    for (size_t i = 0, n = pick(4); i < n; ++i) out += "Text [[" + std::string(targets[pick(8)]) + "]] more.\n";
    if (pick(4) == 0) out += "\n## Part\n\n```\ncode\n```\n";
    return out;
  }

  void edit(const std::string& path) {
    f_.write(path, content());
    ASSERT_TRUE(f_.state().notify_written_with_source(path, "app-save"));
  }

  void save_through_temp(const std::string& path) {
    const std::string tmp = path + ".tmp";
    f_.write(tmp, content());
    fs::rename(f_.vault() / tmp, f_.vault() / path);
    // The write of the temporary file is not announced, so the index hears of a rename from a path
    // it was never told about onto a note it may already hold, and has to read that note anew.
    ASSERT_TRUE(f_.state().notify_renamed_with_source(tmp, path, false, "external-watch"));
  }

  void rename(const std::string& from, const std::string& to) {
    if (from == to) return;
    // A rename does not create folders, and the target's may not exist yet.
    fs::create_directories((fs::path(f_.vault() / to)).parent_path());
    fs::rename(f_.vault() / from, f_.vault() / to);
    ASSERT_TRUE(f_.state().notify_renamed_with_source(from, to, false, "app-rename"));
  }

  void remove(const std::string& path) {
    fs::remove(f_.vault() / path);
    ASSERT_TRUE(f_.state().notify_removed_with_source(path, false, "app-delete"));
  }

  void move_dir() {
    if (!fs::exists(f_.vault() / "deep")) return;
    // A new number for each move, since a directory can't be renamed onto one that has files in
    // it. Later edits may create "deep" again and make another move possible.
    const std::string to = "moved" + std::to_string(++moves_);
    fs::rename(f_.vault() / "deep", f_.vault() / to);
    ASSERT_TRUE(f_.state().notify_renamed_with_source("deep", to, true, "app-rename"));
  }

  SearchFixture& f_;
  std::mt19937 rng_;
  int moves_ = 0;
};

void expect_consistent(SearchFixture& f) {
  auto c = f.db();
  // A special command of FTS5: it stores no row, but the statement fails if the full-text index is
  // damaged.
  EXPECT_TRUE(c.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM wikilink_refs WHERE source_note_uid NOT IN "
                      "(SELECT note_uid FROM documents)"),
            0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM chunk_rows WHERE doc_id NOT IN (SELECT doc_id FROM documents)"), 0);
  const auto files = markdown_files(f.root());
  const auto ids = test::doc_ids(c);
  // Compares both ways: a note missing from the index fails as much as a row left behind by a
  // delete or rename.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), files);
  for (const auto& id : ids) {
    auto s = db::Statement::prepare(c, "SELECT content_checksum FROM documents WHERE doc_id = ?1", "sum");
    s->bind(1, std::string_view(id));
    ASSERT_TRUE(*s->step("sum"));
    // Equal sums show that the row comes from the last content written, even if the note changed
    // several times before the writer got to it.
    EXPECT_EQ(*s->text_at(0, "sum"), b3sum(f.vault() / id)) << id;
  }
}

// Every stored link with its resolution, the target named by its doc id.
std::vector<std::string> resolutions(const db::Connection& c) {
  std::vector<std::string> out;
  // Rows are named by doc id because a rebuild may number the notes differently. The fixed order
  // lets two lists be compared entry by entry, and the COALESCE defaults give links without a
  // target a value to compare as well.
  auto s = db::Statement::prepare(c,
                                  "SELECT w.source_doc_id, w.ordinal, w.raw_target, w.resolution_kind, "
                                  "COALESCE(d.doc_id, ''), COALESCE(w.folder_distance, -1) FROM wikilink_refs w "
                                  "LEFT JOIN documents d ON d.note_uid = w.resolved_target_uid "
                                  "ORDER BY w.source_doc_id, w.ordinal",
                                  "links");
  while (*s->step("links"))
    out.push_back(*s->text_at(0, "l") + "#" + std::to_string(*s->int_at(1, "l")) + " " + *s->text_at(2, "l") + " -> " +
                  *s->text_at(3, "l") + " " + *s->text_at(4, "l") + " " + std::to_string(*s->int_at(5, "l")));
  return out;
}

// The status counts agree with the rows.
void expect_counts(SearchFixture& f) {
  auto c = f.db();
  const IndexerStatus s = f.state().get_status();
  EXPECT_EQ(s.total_docs, static_cast<uint64_t>(scalar(c, "SELECT COUNT(*) FROM documents")));
  EXPECT_EQ(s.resolved_links,
            static_cast<uint64_t>(scalar(c, "SELECT COUNT(*) FROM wikilink_refs WHERE resolved_target_uid IS NOT NULL")));
  EXPECT_EQ(s.unresolved_links,
            static_cast<uint64_t>(scalar(c, "SELECT COUNT(*) FROM wikilink_refs WHERE resolution_kind = 'unresolved'")));
  EXPECT_EQ(s.ambiguous_links,
            static_cast<uint64_t>(scalar(c, "SELECT COUNT(*) FROM wikilink_refs WHERE resolution_kind = 'ambiguous'")));
}

TEST(ChurnTest, IndexStaysConsistent) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    SearchFixture f;
    f.open();
    Churn churn(f, seed);
    for (int i = 0; i < 300; ++i) {
      churn.step();
      // Settles after steps 60, 120 and so on up to 300. In between, notifications can pile up and
      // files can change again before the writer reads them, which is the case this test is after.
      if (i % 60 == 59) f.settle();
    }
    f.settle();
    EXPECT_NE(f.state().get_status().state, "error") << f.state().get_status().error.value_or("");
    expect_consistent(f);
    expect_counts(f);
    // Taken before the rebuild replaces the rows; it is what the incremental updates alone arrived
    // at.
    const auto incremental = resolutions(f.db());
    // A full rebuild agrees, link by link.
    f.state().request_rebuild_with_reason("manual-rebuild");
    f.settle();
    expect_consistent(f);
    expect_counts(f);
    EXPECT_EQ(resolutions(f.db()), incremental);
  }
}

}  // namespace
}  // namespace tavo::search
