/*
 * Exercises the search database on real SQLite files: opening by stored state, replacing and
 * removing documents, full-text merges, case-folded lookup, checked reads and link resolution.
 * Tests of opening first lay down a file through a raw connection, close it, then let the module
 * open it. The others start from an index the module created, write sample documents into it and
 * mostly judge the result with plain SQL counts, so that a wrong write is not hidden by the
 * module's own reads.
 */
#include "search/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "search/test_support.hpp"

namespace tavo::search::db {
namespace {

using test::scalar;
using test::TempDir;

// GoogleTest builds a new fixture for each test, so no index carries over from one test to the
// next. A test that loops over several stored states has to remove the file itself between rounds.
class DbTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return std::filesystem::path(dir_.path()) / "index.sqlite3"; }

  // A failed open is recorded as a test failure and yields an empty connection instead of
  // dereferencing the missing value. The error text is read only when the expectation fails, since
  // a successful result has no error.
  Connection open() {
    auto c = open_connection(file());
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? std::move(*c) : Connection();
  }

  // Runs a script on a raw connection to the file (before the module opens it).
  void prepare(const char* sql) {
    // sqlite3_open creates the file when it is missing, so a script can start from nothing. The
    // Connection then owns the handle and closes it when this method returns, which leaves no lock
    // behind for the module's own open.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
    Connection c(raw);
    // A fatal assertion in a helper ends only the helper; the calling test goes on.
    ASSERT_TRUE(c.exec(sql, "prepare").has_value());
  }

  // Returns the stored text rather than a number, so "01" and "1" stay distinct and a test can see
  // whether the value was rewritten.
  static std::string version(const Connection& c) {
    auto s = Statement::prepare(c, "SELECT value FROM search_metadata WHERE key = 'index_version'", "v");
    EXPECT_TRUE(s.has_value());
    auto row = s->step("v");
    EXPECT_TRUE(row && *row);
    return *s->text_at(0, "v");
  }

  // Connections held in a test body are destroyed before this member, so the database is closed by
  // the time the directory object goes.
  TempDir dir_;
};

// The chunk holds folded text for the index beside the raw text, and its range 0 to 11 is the
// length of "Hello world". Without a uid the document asks for a row of its own; with one it takes
// over that note's row.
IndexedDocument doc(std::string id, std::optional<int64_t> uid = std::nullopt, int links = 1) {
  IndexedDocument d;
  d.note_uid = uid;
  d.doc_id = std::move(id);
  d.title = "T";
  d.mtime_ms = 1;
  d.content_checksum = "c";
  d.meta_json = "{}";
  d.chunks.push_back({"[]", "Prose", "hello world", "Hello world", 0, 11});
  // The links differ only in ordinal: links = 2 gives ordinals 0 and 1 with the same target. Tests
  // can therefore tell old rows from new ones by their number alone.
  for (int i = 0; i < links; ++i) d.wikilinks.push_back({"x", "x", "x", std::nullopt, i});
  return d;
}

// Gives -1 on failure, after recording the error, so that later comparisons of uids fail instead
// of reading a missing value.
int64_t put(const Connection& c, const IndexedDocument& d) {
  auto r = replace_document(c, d);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : -1;
}

// Lacks content_checksum on purpose. Scripts that need the column add it with ALTER TABLE, while
// the test of the column's addition uses the table as it stands.
constexpr const char* kOldDocuments =
    "CREATE TABLE documents (note_uid INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL UNIQUE, "
    "title TEXT, mtime_ms INTEGER NOT NULL, meta_json TEXT NOT NULL);";

TEST_F(DbTest, OpeningByStoredState) {
  struct Case {
    const char* name;
    const char* setup;  // nullptr: a new file
    bool reset;
    bool keeps_row;
  };
  // Has the checksum column and a metadata table without a version row; the version cases below
  // append just their own value, so nothing else differs between them.
  const std::string with_row = std::string(kOldDocuments) +
                               "ALTER TABLE documents ADD COLUMN content_checksum TEXT;"
                               "INSERT INTO documents (doc_id, mtime_ms, meta_json) VALUES ('a.md', 1, '{}');"
                               "CREATE TABLE search_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
  const std::string v2 = with_row + "INSERT INTO search_metadata VALUES ('index_version', '2');";
  // "01" and "+1" both read as the number 1. The comparison is by value, so the row survives, and
  // the check further down finds the version stored as plain "1".
  const std::string v01 = with_row + "INSERT INTO search_metadata VALUES ('index_version', '01');";
  const std::string plus1 = with_row + "INSERT INTO search_metadata VALUES ('index_version', '+1');";
  const std::string no_version = with_row;
  const std::string no_metadata = std::string(kOldDocuments) +
                                  "ALTER TABLE documents ADD COLUMN content_checksum TEXT;"
                                  "INSERT INTO documents (doc_id, mtime_ms, meta_json) VALUES ('a.md', 1, '{}');";
  const std::string legacy = "CREATE TABLE documents (doc_id TEXT PRIMARY KEY, title TEXT);"
                             "INSERT INTO documents VALUES ('a.md', 't');";
  // No version here either, but also no documents table: there is nothing outdated to discard, so
  // the open counts as a first creation and not as a reset.
  const std::string only_meta = "CREATE TABLE search_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
  // The cases hold pointers into the strings above, which must outlive the loop.
  const Case cases[] = {
      {"new file", nullptr, false, false},
      {"only metadata", only_meta.c_str(), false, false},
      {"version 2", v2.c_str(), true, false},
      {"version 01", v01.c_str(), false, true},
      {"version +1", plus1.c_str(), false, true},
      {"no version row", no_version.c_str(), true, false},
      {"no metadata table", no_metadata.c_str(), true, false},
      {"no note_uid column", legacy.c_str(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the tables of the previous case would still be there and its script's CREATE
    // TABLE statements would fail.
    std::filesystem::remove(file());
    if (c.setup) prepare(c.setup);
    auto opened = open_connection_with_outcome(file());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->reset, c.reset);
    const Connection& conn = opened->connection;
    EXPECT_EQ(version(conn), "1");
    for (const char* t : {"documents", "chunk_rows", "chunks_fts", "wikilink_refs", "search_metadata"})
      EXPECT_TRUE(*table_exists(conn, t)) << t;
    EXPECT_TRUE(*table_has_column(conn, "note_uid"));
    // A count of zero has two causes: the file never had a row, or the reset dropped it. The reset
    // flag checked above tells them apart.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM documents"), c.keeps_row ? 1 : 0);
  }
}

TEST_F(DbTest, UnparsableVersionFailsAndKeepsEverything) {
  // Covers text without digits, digits followed by something else, a lone sign and a number of
  // twenty digits, which exceeds 64 bits. "1x" shows that a valid beginning is not enough.
  for (const char* stored : {"abc", "", "1x", "-", "99999999999999999999"}) {
    SCOPED_TRACE(stored);
    std::filesystem::remove(file());
    prepare((std::string(kOldDocuments) +
             "INSERT INTO documents (doc_id, mtime_ms, meta_json) VALUES ('a.md', 1, '{}');"
             "CREATE TABLE search_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
             "INSERT INTO search_metadata VALUES ('index_version', '" + stored + "');")
                .c_str());
    auto opened = open_connection_with_outcome(file());
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().starts_with("Failed to parse stored index version: ")) << opened.error();
    // The module refuses this file, so the row is counted through a raw connection. Finding it
    // proves that the failed open did not fall into the reset path.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
    Connection c(raw);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM documents"), 1);
  }
}

TEST_F(DbTest, MissingChecksumColumnIsAdded) {
  // The version is already current, so the open must repair the table in place; a reset would lose
  // the row whose time of 5 is checked below.
  prepare((std::string(kOldDocuments) +
           "INSERT INTO documents (doc_id, mtime_ms, meta_json) VALUES ('a.md', 5, '{}');"
           "CREATE TABLE search_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "INSERT INTO search_metadata VALUES ('index_version', '1');")
              .c_str());
  Connection c = open();
  EXPECT_TRUE(*table_has_column(c, "content_checksum"));
  auto fresh = load_document_freshness(c, "a.md");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->mtime_ms, 5);
  // A column added by ALTER TABLE without a default is NULL in existing rows, which reads as no
  // checksum and not as an empty one.
  EXPECT_FALSE((*fresh)->content_checksum.has_value());
}

// A current index opens without writing, so another connection's write lock does not hold it
// up; one that needs its version stored waits for the lock like any writer.
TEST_F(DbTest, OpeningACurrentIndexTakesNoWriteLock) {
  { Connection first = open(); }
  Connection holder = open();
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, and the open
  // transaction keeps it during the next open.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO documents (doc_id, mtime_ms, meta_json) "
                          "VALUES ('held.md', 1, '{}');",
                          "lock"));
  auto again = open_connection_with_outcome(file());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->reset);
  EXPECT_EQ(version(again->connection), "1");
  // The lock has to go before the next part, where opening does need to write.
  ASSERT_TRUE(holder.exec("ROLLBACK", "unlock"));

  // "01" reads as the current version and is written back as "1".
  ASSERT_TRUE(holder.exec("UPDATE search_metadata SET value = '01'", "x"));
  auto rewritten = open_connection_with_outcome(file());
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
  EXPECT_FALSE(rewritten->reset);
  EXPECT_EQ(version(rewritten->connection), "1");
}

TEST_F(DbTest, OpenFailureCarriesPhrase) {
  // SQLite creates a missing file but not a missing directory, which makes this open fail
  // reliably.
  auto r = open_connection(std::filesystem::path(dir_.path()) / "missing-dir" / "x.sqlite3");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to open search DB: ")) << r.error();
}

TEST_F(DbTest, MovedNoteKeepsUidAndDropsOldRows) {
  Connection c = open();
  const int64_t uid = put(c, doc("a/Note.md", std::nullopt, 2));
  // Stray chunks under the new id go as well.
  ASSERT_TRUE(c.exec("INSERT INTO chunk_rows (doc_id, section_path, kind, text, raw_text, global_start, global_end) "
                     "VALUES ('b/Note.md', '[]', 'Prose', 'stale', 'stale', 0, 5)",
                     "x"));
  // Same uid, new id, and one link where the old version had two: a link count of 1 afterwards
  // shows that the old rows were deleted and not added to.
  auto moved = doc("b/Note.md", uid, 1);
  EXPECT_EQ(put(c, moved), uid);
  EXPECT_EQ(test::doc_ids(c), std::vector<std::string>{"b/Note.md"});
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM chunk_rows"), 1);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM chunk_rows WHERE doc_id = 'b/Note.md' AND text = 'hello world'"), 1);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM wikilink_refs"), 1);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM wikilink_refs WHERE source_doc_id = 'b/Note.md' "
                      "AND resolution_kind = 'unresolved' AND resolved_target_uid IS NULL"),
            1);
}

TEST_F(DbTest, ReplacedRowsTakeTheirLinksAlong) {
  Connection c = open();
  const int64_t a = put(c, doc("a.md", std::nullopt, 2));
  const int64_t b = put(c, doc("b.md", std::nullopt, 3));
  // a moves over b: b's row and its links go.
  EXPECT_EQ(put(c, doc("b.md", a, 1)), a);
  // Of the five links stored before the move, b's three go with its row and a's two give way to
  // the single new one.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM wikilink_refs WHERE source_note_uid = " + std::to_string(b)), 0);
  // A new row for an id whose old row is replaced without a uid.
  const int64_t fresh = put(c, doc("b.md", std::nullopt, 1));
  EXPECT_NE(fresh, a);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM wikilink_refs"), 1);
  // Looks for links whose source note no longer has a document row, whichever write left them.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM wikilink_refs WHERE source_note_uid NOT IN "
                      "(SELECT note_uid FROM documents)"),
            0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM chunk_rows"), 1);
}

TEST_F(DbTest, RemoveDocument) {
  Connection c = open();
  // Removing an unknown id succeeds with no uid; it is not an error.
  EXPECT_EQ(*remove_document(c, "none.md"), std::nullopt);
  const int64_t uid = put(c, doc("a.md"));
  // A document without chunks or links still gets its row, and it must outlast the removal of the
  // other one.
  auto empty = doc("e.md", std::nullopt, 0);
  empty.chunks.clear();
  put(c, empty);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM chunk_rows WHERE doc_id = 'e.md'"), 0);
  EXPECT_EQ(*remove_document(c, "a.md"), uid);
  EXPECT_EQ(test::doc_ids(c), std::vector<std::string>{"e.md"});
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM chunk_rows"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM wikilink_refs"), 0);
  // This FTS5 command checks the index structure and fails the statement when it finds damage, so
  // it catches what row counts cannot.
  ASSERT_TRUE(c.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
}

TEST_F(DbTest, FullTextMergePolicy) {
  Connection c = open();
  // One segment per write, each with words of its own.
  for (int i = 0; i < 40; ++i) {
    // Note i gets the words from i * 50 to i * 50 + 49, so the forty notes hold w0 to w1999
    // without overlap, and w1999 occurs in the last note only.
    auto d = doc("n" + std::to_string(i) + ".md");
    for (int w = 0; w < 50; ++w) d.chunks[0].text += " w" + std::to_string(i * 50 + w);
    put(c, d);
  }
  // Counts segments in the full-text index's own shadow table, where each entry carries the id of
  // its segment.
  const auto segments = [&] { return scalar(c, "SELECT COUNT(DISTINCT segid) FROM chunks_fts_idx"); };
  const int64_t before = segments();
  // With a single segment there would be nothing to merge and the checks below would prove
  // nothing.
  ASSERT_GT(before, 1);
  // Stopped at once: rolled back, every segment still there and sound.
  EXPECT_FALSE(optimize_fts(c, [] { return true; }).has_value());
  EXPECT_EQ(segments(), before);
  ASSERT_TRUE(c.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));

  // The automatic merge left them on several levels; the bounded merge puts every one on a single
  // level as the inputs of one merge, whose output holds no more than the page it may write yet.
  const auto occupied = [&] {
    std::vector<test::FtsLevel> out;
    for (const auto& l : test::fts_levels(c))
      if (l.segments) out.push_back(l);
    return out;
  };
  ASSERT_GT(occupied().size(), 1u);
  // A budget of one page leaves the merge unfinished, which makes its intermediate state visible
  // and lets the queries below run in the middle of it.
  ASSERT_TRUE(start_fts_merge(c, 1));
  EXPECT_EQ(occupied(), (std::vector<test::FtsLevel>{{before, before}, {1, 0}}));
  ASSERT_TRUE(c.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'hello'"), 40);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'w1999'"), 1);

  // Also has to cope with the merge that the previous step left under way.
  ASSERT_TRUE(optimize_fts(c, [] { return false; }));
  EXPECT_EQ(segments(), 1);
  ASSERT_TRUE(c.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'hello'"), 40);

  // A policy a stopped rebuild left behind is put back when the writer opens.
  ASSERT_TRUE(set_fts_automerge(c, kRebuildAutomerge));
  // FTS5 keeps this setting in the database, not in the connection, which is why it can outlive a
  // rebuild that stopped.
  EXPECT_EQ(scalar(c, "SELECT v FROM chunks_fts_config WHERE k = 'automerge'"), kRebuildAutomerge);
  ASSERT_TRUE(configure_writer(c));
  EXPECT_EQ(scalar(c, "SELECT v FROM chunks_fts_config WHERE k = 'automerge'"), kDefaultAutomerge);
  // A second call finds the default already set and must succeed as well.
  ASSERT_TRUE(configure_writer(c));
}

TEST_F(DbTest, CaseInsensitiveLookup) {
  Connection c = open();
  const int64_t upper = put(c, doc("Notes/A.md"));
  EXPECT_EQ(*find_note_uid_by_doc_id_nocase(c, "notes/a.md"), upper);
  EXPECT_EQ(*find_note_uid_by_doc_id(c, "notes/a.md"), std::nullopt);
  put(c, doc("notes/A.md"));
  // Two rows now differ only in case. The lookup gives none instead of picking one, since either
  // could be the wrong note.
  EXPECT_EQ(*find_note_uid_by_doc_id_nocase(c, "notes/a.md"), std::nullopt);
  // Non-ASCII letters are not folded.
  put(c, doc("Ä.md"));
  EXPECT_EQ(*find_note_uid_by_doc_id_nocase(c, "ä.md"), std::nullopt);
}

TEST_F(DbTest, CaseInsensitiveLookupUsesTheFoldedIndex) {
  Connection c = open();
  // The query is spelled out here, so it has to be kept in step with the lookup it stands for.
  // LIMIT 2 is enough to tell a unique match from several.
  auto s = Statement::prepare(c,
                              "EXPLAIN QUERY PLAN SELECT note_uid, doc_id FROM documents "
                              "WHERE doc_id = ?1 COLLATE NOCASE ORDER BY doc_id ASC LIMIT 2",
                              "plan");
  ASSERT_TRUE(s.has_value());
  std::string plan;
  while (*s->step("plan")) plan += *s->text_at(3, "plan") + "\n";
  // Column 3 of the plan is its readable detail. A step that walks a whole table or index says
  // SCAN there; a keyed lookup says SEARCH.
  EXPECT_NE(plan.find("idx_documents_doc_id_nocase"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
}

TEST_F(DbTest, ReadsRefuseUnexpectedTypes) {
  Connection c = open();
  // x'61' is a blob holding the byte of "a". Text affinity does not convert blobs, so the value
  // keeps its type and the read must refuse it instead of coercing it.
  ASSERT_TRUE(c.exec("INSERT INTO documents (doc_id, mtime_ms, meta_json) VALUES (x'61', 1, '{}')", "x"));
  auto ids = list_indexed_doc_ids(c);
  ASSERT_FALSE(ids.has_value());
  EXPECT_TRUE(ids.error().starts_with("Failed to read doc row: ")) << ids.error();
}

TEST_F(DbTest, WikilinkRowsAndResolution) {
  Connection c = open();
  const int64_t a = put(c, doc("b.md", std::nullopt, 2));
  auto rows = load_wikilink_rows(c);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].ordinal, 1);
  // Only the first of the two links gets this resolution, so the counts below must come out as one
  // resolved, one unresolved and none ambiguous.
  wikilink::LinkResolution r{a, "b.md", "basename", 3};
  ASSERT_TRUE(update_wikilink_resolution(c, (*rows)[0].rowid, r));
  EXPECT_EQ(*count_by_resolution(c, ResolutionCount::Resolved), 1u);
  EXPECT_EQ(*count_by_resolution(c, ResolutionCount::Unresolved), 1u);
  EXPECT_EQ(*count_by_resolution(c, ResolutionCount::Ambiguous), 0u);
  auto again = load_wikilink_rows(c);
  EXPECT_EQ((*again)[0].folder_distance, 3);
  EXPECT_EQ((*again)[0].resolved_target_uid, a);
  // Both links have this note as their source but only one resolves to it, so a result of 1 shows
  // that the last filter looks at the target and not the source.
  auto matched = load_wikilink_rows_matching(c, {}, {}, {}, {a});
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(matched->size(), 1u);
  // With no filter filled in the result is empty, not the whole table.
  EXPECT_TRUE(load_wikilink_rows_matching(c, {}, {}, {}, {})->empty());
}

}  // namespace
}  // namespace tavo::search::db
