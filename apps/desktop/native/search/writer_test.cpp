/*
 * Runs the writer's job handlers against a temporary vault of real files and an SQLite database in
 * a second temporary directory, then checks rows, status and debug counters. Jobs run on the
 * test's own thread through Writer::run, so their effects can be checked as soon as the call
 * returns. Requests that a handler sends go into the fixture's channel and wait there until a test
 * takes them out. Rebuilds first pass through queue_rebuild, so that the shared flags move as they
 * do for a request from elsewhere. Row ids serve as probes: a kept id means that the row was not
 * rewritten.
 */
#include "search/writer.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <tuple>
#include <thread>

#include "search/test_support.hpp"

namespace tavo::search::writer {
namespace {

using test::scalar;
using test::TempDir;

// A writer run synchronously on the test's thread; jobs it sends itself stay in `channel`.
class WriterTest : public ::testing::Test {
 protected:
  WriterTest()
      : root_(test::canonical(vault_.path())),
        shared_(RuntimeShared::create(IndexerConfig{})),
        channel_(std::make_shared<WriterChannel>()),
        conn_(*db::open_connection(std::filesystem::path(data_.path()) / "i.sqlite3")),
        writer_(conn_, root_, shared_, WriterSender(channel_)) {}

  void write(std::string_view rel, std::string_view text) { vault_.write(rel, text); }
  void remove(std::string_view rel) { std::filesystem::remove(vault_ / rel); }
  void move(std::string_view from, std::string_view to) { std::filesystem::rename(vault_ / from, vault_ / to); }

  void run(WriterJob job) { writer_.run(job); }
  void index(std::string path) { run(IndexFile{std::move(path), "app-save"}); }
  // Queues the request, takes the resulting job off the channel and runs it here. No other job may
  // be waiting, because the first one taken must be this rebuild, and no rebuild may already be
  // queued, because the new request would be absorbed instead of sent.
  void rebuild(std::string reason = "manual-rebuild") {
    queue_rebuild(shared_, WriterSender(channel_), reason);
    ASSERT_TRUE(std::holds_alternative<FullRebuild>(*channel_->jobs.try_recv()));
    run(FullRebuild{std::move(reason)});
  }

  IndexerStatus status() const { return shared_.status->copy(); }
  IndexerDebugStatus debug() const { return shared_.debug->copy(); }
  std::optional<int64_t> uid(std::string_view id) { return *db::find_note_uid_by_doc_id(conn_, id); }
  // resolution_kind and resolved doc id of every link of `source`, in order.
  std::vector<std::pair<std::string, std::string>> links_of(std::string_view source) {
    std::vector<std::pair<std::string, std::string>> out;
    auto rows = db::load_wikilink_rows(conn_);
    auto ids = db::load_doc_identities(conn_);
    // Joins links to documents in memory. A link without a resolved uid, or whose uid no document
    // holds, is reported with an empty target.
    for (const auto& r : *rows) {
      if (r.source_doc_id != source) continue;
      std::string target;
      for (const auto& d : *ids)
        if (r.resolved_target_uid && d.note_uid == *r.resolved_target_uid) target = d.doc_id;
      out.emplace_back(r.resolution_kind, target);
    }
    return out;
  }
  // Empties the channel and returns the reasons of the rebuilds found in it; jobs of other kinds
  // are dropped. A second call therefore returns nothing unless something was sent in between.
  std::vector<std::string> queued_jobs() {
    std::vector<std::string> out;
    while (auto j = channel_->jobs.try_recv())
      if (auto* r = std::get_if<FullRebuild>(&*j)) out.push_back(r->reason);
    return out;
  }

  // Members are initialised in this order: root_ needs vault_, conn_ opens its file inside data_,
  // and writer_ keeps a reference to conn_. Destruction runs backwards, so the connection closes
  // before the directory object that holds its file goes away.
  TempDir vault_;
  TempDir data_;
  std::string root_;
  RuntimeShared shared_;
  std::shared_ptr<WriterChannel> channel_;
  db::Connection conn_;
  Writer writer_;
};

using Pair = std::pair<std::string, std::string>;

TEST_F(WriterTest, IndexesResolvesAndSkipsUnchangedContent) {
  write("a.md", "# Alpha\n\nSee [[b]] and [[missing]].\n");
  write("b.md", "# Beta\n");
  index("a.md");
  // b.md is already on disk but has no row yet: links resolve against indexed documents, not
  // against files.
  EXPECT_EQ(links_of("a.md"), (std::vector<Pair>{{"unresolved", ""}, {"unresolved", ""}}));
  index("b.md");
  // The job for b.md also updated the stored link of a.md, which was not indexed again.
  EXPECT_EQ(links_of("a.md"), (std::vector<Pair>{{"basename", "b.md"}, {"unresolved", ""}}));
  IndexerStatus s = status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.total_docs, 2u);
  EXPECT_EQ(s.resolved_links, 1u);
  EXPECT_EQ(s.unresolved_links, 1u);
  EXPECT_EQ(debug().last_job_kind, "index-file");

  // Same bytes, newer time: only the freshness changes.
  const int64_t chunk = scalar(conn_, "SELECT MIN(rowid) FROM chunk_rows WHERE doc_id = 'a.md'");
  // The first entry is the access time, where UTIME_NOW makes the seconds field irrelevant; the
  // second is the modification time. 4102444800 seconds must show up below as 4102444800000
  // milliseconds.
  struct timespec times[2] = {{0, UTIME_NOW}, {4102444800, 0}};  // 2100-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (vault_ / "a.md").c_str(), times, 0), 0);
  const auto before = *status().last_indexed_at;
  // The pause lets the clock move on, since the check below asks for a strictly later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  index("a.md");
  EXPECT_EQ(debug().last_job_kind, "index-file-skip");
  EXPECT_EQ(scalar(conn_, "SELECT mtime_ms FROM documents WHERE doc_id = 'a.md'"), 4102444800000);
  // The same lowest chunk row id shows that the skip left the chunks in place.
  EXPECT_EQ(scalar(conn_, "SELECT MIN(rowid) FROM chunk_rows WHERE doc_id = 'a.md'"), chunk);
  EXPECT_GT(*status().last_indexed_at, before);

  // A row without a checksum is rewritten in full.
  ASSERT_TRUE(conn_.exec("UPDATE documents SET content_checksum = NULL", "x"));
  // With no stored checksum there is nothing to compare the bytes with, so the job may not take
  // the skip path even though the file is the same.
  index("a.md");
  EXPECT_EQ(debug().last_job_kind, "index-file");
  // Rewritten chunks are inserted as new rows, and their ids lie above the old ones.
  EXPECT_GT(scalar(conn_, "SELECT MIN(rowid) FROM chunk_rows WHERE doc_id = 'a.md'"), chunk);
}

TEST_F(WriterTest, GoneFileIsRemovedAndLinksToItRecomputed) {
  write("a.md", "[[b]]");
  write("b.md", "[[a]]");
  index("a.md");
  index("b.md");
  ASSERT_EQ(links_of("a.md"), (std::vector<Pair>{{"basename", "b.md"}}));
  remove("b.md");
  // An index job for a file that no longer exists acts as a removal, yet it is still recorded as
  // index-file with its path.
  index("b.md");
  EXPECT_EQ(test::doc_ids(conn_), std::vector<std::string>{"a.md"});
  EXPECT_EQ(links_of("a.md"), (std::vector<Pair>{{"unresolved", ""}}));
  // Only the link out of a.md is left; the one that b.md held went with its document.
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM wikilink_refs"), 1);
  EXPECT_EQ(debug().last_job_kind, "index-file");
  EXPECT_EQ(debug().last_job_path, "b.md");
}

TEST_F(WriterTest, NonMarkdownPathsChangeNothing) {
  write("pic.png", "x");
  write("Notes/Plan.MD", "plan");
  write("x.markdown", "x");
  run(IndexFile{"pic.png", "app-save"});
  run(RemoveFile{"pic.png", false, "app-delete"});
  run(RenameFile{"pic.png", "pic2.png", false, "app-rename"});
  // Jobs for paths that are not Markdown end before anything is recorded, so neither the debug
  // counters nor the freshness time are set.
  EXPECT_FALSE(debug().last_job_kind.has_value());
  EXPECT_FALSE(status().last_indexed_at.has_value());
  // The extension is matched without regard to case, and the long form .markdown counts too. The
  // stored doc id keeps the spelling of the path.
  index("Notes/Plan.MD");
  index("x.markdown");
  EXPECT_EQ(test::doc_ids(conn_), (std::vector<std::string>{"Notes/Plan.MD", "x.markdown"}));
}

TEST_F(WriterTest, DirectoryMutationsQueueOneRebuild) {
  run(RemoveFile{"dir", true, "app-delete"});
  run(RenameFile{"dir", "dir2", true, "app-rename"});
  // Both directory jobs ask for a rebuild instead of touching rows. The first request is sent and
  // the second absorbed into it, hence one job and a coalesced count of 1.
  EXPECT_EQ(queued_jobs(), std::vector<std::string>{"directory-mutation"});
  EXPECT_EQ(debug().coalesced_rebuild_count, 1u);
  EXPECT_FALSE(debug().last_job_kind.has_value());
  // The flag is still set because the job was only taken off the channel, not run.
  EXPECT_TRUE(shared_.flags->copy().queued);
}

TEST_F(WriterTest, RenamesKeepIdentity) {
  write("a.md", "alpha");
  write("c.md", "[[a]] [[b]]");
  write("pic.png", "x");
  index("a.md");
  index("c.md");
  const auto a = uid("a.md");
  ASSERT_EQ(links_of("c.md"), (std::vector<Pair>{{"basename", "a.md"}, {"unresolved", ""}}));

  move("a.md", "b.md");
  run(RenameFile{"a.md", "b.md", false, "app-rename"});
  // The row moves to the new doc id with its uid, so links that store the uid as their target need
  // no new document.
  EXPECT_EQ(uid("b.md"), a);
  EXPECT_EQ(uid("a.md"), std::nullopt);
  // Both link targets are affected by one rename: [[a]] loses its note and [[b]], unresolved until
  // now, gains it.
  EXPECT_EQ(links_of("c.md"), (std::vector<Pair>{{"unresolved", ""}, {"basename", "b.md"}}));
  EXPECT_EQ(debug().last_job_path, "b.md");
  EXPECT_EQ(debug().last_job_kind, "rename-file");

  // A rename that leaves Markdown is a removal of the old note.
  move("b.md", "b.txt");
  run(RenameFile{"b.md", "b.txt", false, "app-rename"});
  EXPECT_EQ(test::doc_ids(conn_), std::vector<std::string>{"c.md"});

  // A rename into Markdown has no old row to carry over, so the file is indexed as a new note. Its
  // uid is above that of the note removed just before, which shows that the old uid was not handed
  // out again.
  move("pic.png", "pic.md");
  run(RenameFile{"pic.png", "pic.md", false, "app-rename"});
  ASSERT_TRUE(uid("pic.md").has_value());
  EXPECT_GT(*uid("pic.md"), *a);
}

TEST_F(WriterTest, RenameOverAnIndexedNoteLeavesNoOrphans) {
  write("a.md", "[[c]]");
  write("b.md", "[[c]] [[c]]");
  write("c.md", "c");
  rebuild();
  // The move replaces b.md on disk while the index still holds a row for it. The renamed note must
  // take over that doc id, and the two links of the overwritten note have to go, which leaves the
  // single link that came from a.md.
  move("a.md", "b.md");
  run(RenameFile{"a.md", "b.md", false, "app-rename"});
  EXPECT_EQ(test::doc_ids(conn_), (std::vector<std::string>{"b.md", "c.md"}));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM wikilink_refs"), 1);
  EXPECT_EQ(links_of("b.md"), (std::vector<Pair>{{"basename", "c.md"}}));
}

// Needs a file system that tells upper and lower case apart, since Notes/B.md and notes/b.md must
// be two files.
TEST_F(WriterTest, CaseOnlyRenameReusesOnlyAVanishedRow) {
  write("Notes/B.md", "upper");
  write("a.md", "lower");
  rebuild();
  const auto upper = uid("Notes/B.md");
  const auto a = uid("a.md");

  // Both spellings exist as files: two notes.
  write("notes/b.md", "another note");
  // A case-insensitive match exists in the index, but its own file is still there, so the new path
  // may not take its uid.
  index("notes/b.md");
  EXPECT_EQ(uid("Notes/B.md"), upper);
  ASSERT_TRUE(uid("notes/b.md").has_value());
  EXPECT_NE(uid("notes/b.md"), upper);

  // a.md became A.md: the old row's file is gone, so the note keeps its uid.
  move("a.md", "A.md");
  // No rename job is sent here. The index job alone finds the old spelling, sees that its file has
  // vanished and takes over its uid.
  index("A.md");
  EXPECT_EQ(uid("A.md"), a);
  EXPECT_EQ(uid("a.md"), std::nullopt);

  // A rebuild keeps all three notes.
  rebuild();
  EXPECT_EQ(test::doc_ids(conn_), (std::vector<std::string>{"A.md", "Notes/B.md", "notes/b.md"}));
  EXPECT_EQ(uid("Notes/B.md"), upper);
  EXPECT_EQ(uid("A.md"), a);
}

TEST_F(WriterTest, RebuildCommitsInBatchesAndReportsProgress) {
  // Each note links to the next by its three-digit basename and the last wraps round to 000, so
  // all 120 links can resolve.
  for (int i = 0; i < 120; ++i) write(fmt::format("n/{:03}.md", i), fmt::format("# Note {}\n[[{:03}]]", i, (i + 1) % 120));
  std::vector<uint64_t> progress;
  // Collects the count of each progress report. The callback refers to a local vector, so it is
  // cleared again once the rebuild has returned.
  writer_.on_status = [&](const IndexerStatus& s) {
    if (s.state == "indexing") {
      EXPECT_EQ(s.total_docs, 120u);
      progress.push_back(s.indexed_docs);
    }
  };
  rebuild();
  writer_.on_status = nullptr;
  // One report comes before the first batch and one after each batch of kRebuildBatch: 120 notes
  // in steps of 50 give 50, 100 and a last short batch ending at 120.
  EXPECT_EQ(progress, (std::vector<uint64_t>{0, 50, 100, 120}));
  const IndexerStatus s = status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.total_docs, 120u);
  EXPECT_EQ(s.indexed_docs, 120u);
  EXPECT_EQ(s.resolved_links, 120u);
  const RebuildFlags f = shared_.flags->copy();
  // A finished rebuild with no request made meanwhile must clear every flag; one left set would
  // make later requests count as absorbed.
  EXPECT_FALSE(f.queued || f.running || f.rerun);
  EXPECT_EQ(debug().last_job_kind, "full-rebuild");
  EXPECT_EQ(debug().last_job_source, "manual-rebuild");
  EXPECT_EQ(debug().last_rebuild_reason, "manual-rebuild");
  EXPECT_FALSE(debug().last_job_path.has_value());

  // Everything gone: every document goes, counts 0.
  std::filesystem::remove_all(vault_ / "n");
  rebuild();
  EXPECT_TRUE(test::doc_ids(conn_).empty());
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM wikilink_refs"), 0);
  EXPECT_EQ(status().total_docs, 0u);
  EXPECT_EQ(status().resolved_links, 0u);
}

// A rebuild that rewrites indexed notes leaves the entries of their old rows in older segments:
// the final merge drops them.
TEST_F(WriterTest, RebuildThatReplacesRowsEndsWithOneFullTextSegmentAndTheUsualMergePolicy) {
  for (int i = 0; i < 8; ++i) {
    write(fmt::format("n{}.md", i), fmt::format("# Note {}\n\nSome words {}.\n", i, i));
    // Indexing after each write makes every note a job of its own, which spreads the full-text
    // entries over several segments.
    index(fmt::format("n{}.md", i));
  }
  // chunks_fts_idx is an internal table of FTS5 in which rows carry the id of their segment, so
  // the distinct ids count the segments in use.
  const auto segments = [&] { return scalar(conn_, "SELECT COUNT(DISTINCT segid) FROM chunks_fts_idx"); };
  ASSERT_GT(segments(), 1);
  rebuild();
  EXPECT_EQ(segments(), 1);
  // FTS5 stores this setting in the database, so a value changed for the length of a rebuild would
  // outlast it if it were not put back.
  EXPECT_EQ(scalar(conn_, "SELECT v FROM chunks_fts_config WHERE k = 'automerge'"), db::kDefaultAutomerge);
  // This special insert adds no row: it makes FTS5 check its own index, and the statement fails if
  // the check does.
  ASSERT_TRUE(conn_.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'words'"), 8);
  EXPECT_EQ(status().state, "idle");
}

// A build into an empty index leaves its segments (several here: about 400 KB of distinct words)
// on one level as the inputs of a merge under way, so that no later save finds them spread over
// levels and merges one of them whole; the index stays sound and later writes carry on.
TEST_F(WriterTest, BuildIntoAnEmptyIndexLeavesItsSegmentsOnOneLevelUnderOneMerge) {
  uint32_t seed = 1;
  for (int i = 0; i < 100; ++i) {
    std::string text = fmt::format("# Note {}\n\n", i);
    for (int w = 0; w < 400; ++w) {
      // A fixed seed gives the same words on every run. The unsigned product wraps by definition,
      // and the shift drops the lowest bits, which vary least in this kind of generator.
      seed = seed * 1103515245u + 12345u;
      text += fmt::format("w{} ", (seed >> 8) % 100000);
    }
    // The word common stands in every note, so that a search for it counts the notes that can be
    // found.
    write(fmt::format("n{:03}.md", i), text + "\ncommon\n");
  }
  rebuild("vault-open");
  std::vector<test::FtsLevel> occupied;
  for (const auto& l : test::fts_levels(conn_))
    if (l.segments) occupied.push_back(l);
  ASSERT_EQ(occupied.size(), 2u);
  EXPECT_GT(occupied[0].segments, 1);
  // All segments of the first occupied level are inputs of one merge; the single segment on the
  // other level is not itself being merged.
  EXPECT_EQ(occupied[0].merging, occupied[0].segments);
  EXPECT_EQ(occupied[1], (test::FtsLevel{1, 0}));
  EXPECT_EQ(scalar(conn_, "SELECT v FROM chunks_fts_config WHERE k = 'automerge'"), db::kDefaultAutomerge);
  ASSERT_TRUE(conn_.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'common'"), 100);

  write("n000.md", "# Note 0\n\nedited\n");
  // The edited text no longer contains common, so 99 matches show that the old entries of this
  // note were removed while the merge was still unfinished.
  index("n000.md");
  ASSERT_TRUE(conn_.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'common'"), 99);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'edited'"), 1);
  EXPECT_EQ(status().state, "idle");
}

// A rebuild over an index without documents writes its chunks without deleting first, but only
// when no chunk row is there either: a stray row under a note's path still goes.
TEST_F(WriterTest, RebuildOverAnIndexWithoutDocumentsDropsStrayChunks) {
  write("a.md", "# A\n\nfresh words\n");
  write("b.md", "# B\n\nother words [[a]]\n");
  // Puts a chunk under a path that the rebuild is about to write, while the documents table is
  // empty. Looking at documents alone would miss it, and the old text would stay searchable next
  // to the new.
  ASSERT_TRUE(conn_.exec("INSERT INTO chunk_rows (doc_id, section_path, kind, text, raw_text, global_start, global_end) "
                         "VALUES ('a.md', '[]', 'Prose', 'stray', 'stray', 0, 5)",
                         "stray row"));
  rebuild("vault-open");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM chunk_rows WHERE text = 'stray'"), 0);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'stray'"), 0);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'words'"), 2);
  EXPECT_EQ(links_of("b.md"), (std::vector<Pair>{{"basename", "a.md"}}));
  ASSERT_TRUE(conn_.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
}

TEST_F(WriterTest, RequestsDuringARebuildGiveOneRerun) {
  write("a.md", "a");
  writer_.on_status = [&](const IndexerStatus& s) {
    // The report with a count of 0 comes once, inside the running rebuild, so both requests below
    // arrive while it is under way.
    if (s.state == "indexing" && s.indexed_docs == 0) {
      queue_rebuild(shared_, WriterSender(channel_), "manual-rebuild");
      queue_rebuild(shared_, WriterSender(channel_), "watcher-storm");
    }
  };
  const uint64_t before = debug().coalesced_rebuild_count;
  rebuild();
  writer_.on_status = nullptr;
  // Both requests are counted as absorbed; the fixture's own request, made while nothing was
  // queued or running, is not.
  EXPECT_EQ(debug().coalesced_rebuild_count, before + 2);
  EXPECT_EQ(debug().queued_rebuild_reason, "watcher-storm");
  // However many requests were absorbed, the end of the rebuild sends one further job. The debug
  // status keeps the reason of the latest request, while the job carries its own.
  EXPECT_EQ(queued_jobs(), std::vector<std::string>{"rebuild-rerun"});
  const RebuildFlags f = shared_.flags->copy();
  // The rerun request has turned into a queued job, which is why queued is set while running and
  // rerun are clear.
  EXPECT_TRUE(f.queued);
  EXPECT_FALSE(f.running || f.rerun);
}

TEST_F(WriterTest, UnreadableFilesAreSkippedNotFatal) {
  write("a.md", "first [[b]]");
  write("b.md", "second");
  write("c.md", "third");
  rebuild();
  const auto b = uid("b.md");
  // The bytes FF and FE cannot occur in UTF-8, so reading this file as text fails although it
  // exists.
  write("b.md", std::string("bad \xff\xfe bytes"));
  write("d.md", "fourth");
  rebuild();
  // The rebuild goes on past the bad file: d.md is added, and b.md keeps its uid and its old
  // chunks, so the link from a.md still resolves.
  EXPECT_EQ(test::doc_ids(conn_), (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md"}));
  EXPECT_EQ(uid("b.md"), b);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM chunk_rows WHERE doc_id = 'b.md' AND text = 'second'"), 1);
  EXPECT_EQ(links_of("a.md"), (std::vector<Pair>{{"basename", "b.md"}}));
  IndexerStatus s = status();
  // The work is complete for the other notes, but the status still ends as error and names the
  // skipped file.
  EXPECT_EQ(s.state, "error");
  ASSERT_TRUE(s.error.has_value());
  EXPECT_NE(s.error->find("b.md"), std::string::npos) << *s.error;
  EXPECT_NE(s.error->find("valid UTF-8"), std::string::npos) << *s.error;
  EXPECT_EQ(s.total_docs, 4u);
  EXPECT_FALSE(shared_.flags->copy().running);

  // The single-file job for it fails and keeps the old rows.
  index("b.md");
  s = status();
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(s.error->starts_with("Failed to read markdown file: ")) << *s.error;
  EXPECT_EQ(uid("b.md"), b);
}

TEST_F(WriterTest, CollectionSkipsIgnoredNamesAndStaysInsideTheVault) {
  TempDir outside;
  outside.write("secret.md", "outside");
  outside.write("sub/deep.md", "outside");
  write("keep.md", "k");
  write(".hidden.md", "h");
  write(".dir/x.md", "h");
  write("real/inner.md", "i");
  write("x.md.tmp", "t");
  // Four links: a directory and a file outside the vault, which must be left out; one back to the
  // root, which would make the walk endless; and one to a directory inside, which is followed.
  ASSERT_EQ(::symlink(outside.path().c_str(), (vault_ / "out").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.md").c_str(), (vault_ / "leak.md").c_str()), 0);
  ASSERT_EQ(::symlink(root_.c_str(), (vault_ / "real/loop").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/real").c_str(), (vault_ / "alias").c_str()), 0);

  auto files = collect_markdown_files(root_);
  ASSERT_TRUE(files.has_value()) << files.error();
  // Directory order depends on the file system, so the paths are sorted before they are compared.
  std::sort(files->begin(), files->end());
  // real/inner.md is listed a second time through alias, as a path of its own.
  EXPECT_EQ(*files, (std::vector<std::string>{"alias/inner.md", "keep.md", "real/inner.md"}));

  // Single-file jobs refuse paths that lead outside as well.
  index("leak.md");
  index("out/secret.md");
  // This path climbs out of the root with a parent step instead of a symbolic link.
  index("../" + std::filesystem::path(outside.path()).filename().string() + "/secret.md");
  EXPECT_TRUE(test::doc_ids(conn_).empty());
}

TEST_F(WriterTest, RebuildPurgesLinksOfVanishedSources) {
  write("a.md", "[[b]]");
  write("b.md", "b");
  rebuild();
  // Plants a link whose source uid belongs to no document. No note's own rewrite would reach it,
  // so the rebuild has to look for such rows itself.
  ASSERT_TRUE(conn_.exec("INSERT INTO wikilink_refs (source_note_uid, source_doc_id, raw_target, normalized_target, "
                         "target_basename, resolved_target_uid, resolution_kind, ordinal) "
                         "VALUES (999, 'gone.md', 'b', 'b', 'b', NULL, 'unresolved', 0)",
                         "x"));
  rebuild();
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM wikilink_refs WHERE source_note_uid NOT IN "
                          "(SELECT note_uid FROM documents)"),
            0);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM wikilink_refs"), 1);
}

// Every row of `sql`, its columns joined by "|" (NULL as "~").
std::vector<std::string> rows_of(const db::Connection& c, const char* sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  // A failed prepare leaves the statement null. The loop then does not start, and finalizing a
  // null statement does nothing.
  EXPECT_EQ(sqlite3_prepare_v2(c.get(), sql, -1, &s, nullptr), SQLITE_OK) << sql;
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const auto* t = sqlite3_column_text(s, i);
      // The text pointer is valid only until the next step, so it is copied into the row at once.
      row += (i ? "|" : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : std::string("~"));
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  return out;
}

// What an index holds, without the row ids a write assigns.
std::vector<std::string> contents(const db::Connection& c) {
  std::vector<std::string> out;
  // Each query has an order of its own, so that two lists can be compared although the rows were
  // written in a different sequence. Note uids are included on purpose: a rebuild has to keep
  // them. The last query reads through the full-text index and not just the stored text.
  for (const char* sql : {
           "SELECT note_uid, doc_id, title, mtime_ms, content_checksum, meta_json FROM documents ORDER BY doc_id",
           "SELECT doc_id, section_path, kind, text, raw_text, global_start, global_end FROM chunk_rows "
           "ORDER BY doc_id, global_start, kind",
           "SELECT source_note_uid, source_doc_id, raw_target, alias, normalized_target, target_basename, "
           "resolved_target_uid, resolution_kind, folder_distance, ordinal FROM wikilink_refs "
           "ORDER BY source_doc_id, ordinal",
           "SELECT doc_id, text FROM chunks_fts WHERE chunks_fts MATCH 'words OR changed' ORDER BY doc_id, text",
       }) {
    for (auto& r : rows_of(c, sql)) out.push_back(std::move(r));
    // The marker keeps the results of the queries apart, so a row missing from one cannot be made
    // up for by a row in the next.
    out.push_back("--");
  }
  return out;
}

void set_mtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A rebuild keeps the rows of notes whose bytes are those the rows were made from, writes only
// what changed, and ends with the index a rebuild that rewrites every note gives.
TEST_F(WriterTest, RebuildKeepsUnchangedNotesAndMatchesAFullRebuild) {
  // Every note has four links: the next note by basename, the seventh after it by path with an
  // alias, dup, which two notes share at first, and later, which has no note yet.
  for (int i = 0; i < 120; ++i)
    write(fmt::format("n/{:03}.md", i), fmt::format("---\ntags: [t{}]\n---\n# Note {}\n\nwords {} [[{:03}]] "
                                                    "[[n/{:03}|alias]] [[dup]] [[later]]\n",
                                                    i % 3, i, i, (i + 1) % 120, (i + 7) % 120));
  write("a/dup.md", "# Dup A\n");
  write("b/dup.md", "# Dup B\n");
  rebuild();
  const auto chunk_rowid = [&](const char* doc) {
    return scalar(conn_, fmt::format("SELECT MIN(rowid) FROM chunk_rows WHERE doc_id = '{}'", doc));
  };
  const auto link_rowid = [&](const char* doc) {
    return scalar(conn_, fmt::format("SELECT MIN(rowid) FROM wikilink_refs WHERE source_doc_id = '{}'", doc));
  };
  const int64_t unchanged_chunk = chunk_rowid("n/005.md"), unchanged_link = link_rowid("n/005.md");
  const int64_t touched_chunk = chunk_rowid("n/020.md");

  // Changed bytes, a new time only, a new note, a removed one, a moved one; [[dup]] now resolves
  // to one note and [[later]] to a note that did not exist.
  write("n/010.md", "# Changed\n\nchanged words [[n/011]]\n");
  // Only the time changes here, so the document row must get the new time while the chunks stay as
  // they are.
  set_mtime(vault_ / "n/020.md", 1600000000);
  remove("n/030.md");
  write("n/new.md", "# New\n\nwords [[030]] [[missing]]\n");
  std::filesystem::create_directories(vault_ / "m");
  move("n/040.md", "m/040.md");
  remove("b/dup.md");
  write("later.md", "# Later\n");

  rebuild("vault-open");
  // These row ids would differ if the note had been deleted and inserted again.
  EXPECT_EQ(chunk_rowid("n/005.md"), unchanged_chunk);
  EXPECT_EQ(link_rowid("n/005.md"), unchanged_link);
  EXPECT_EQ(chunk_rowid("n/020.md"), touched_chunk);
  EXPECT_EQ(scalar(conn_, "SELECT mtime_ms FROM documents WHERE doc_id = 'n/020.md'"), int64_t(1600000000) * 1000);
  const auto kept = contents(conn_);
  const IndexerStatus after_skip = status();
  EXPECT_EQ(after_skip.state, "idle");
  // The first rebuild had 120 numbered notes and two named dup. Since then two were added and two
  // removed, and the move changes no count, so it is 122 again.
  EXPECT_EQ(after_skip.total_docs, 122u);
  // n/000.md was not touched, yet its third and fourth links changed: kept notes still have their
  // links resolved against the new set of documents.
  EXPECT_EQ(links_of("n/000.md")[2], (Pair{"basename", "a/dup.md"}));
  EXPECT_EQ(links_of("n/000.md")[3], (Pair{"basename", "later.md"}));

  // With this reason the rebuild rewrites every note, whereas vault-open keeps those that have not
  // changed. Equal contents show that the shorter way loses nothing.
  rebuild("manual-rebuild");
  EXPECT_NE(chunk_rowid("n/005.md"), unchanged_chunk);  // every note written again
  EXPECT_EQ(contents(conn_), kept);
  const IndexerStatus after_full = status();
  EXPECT_EQ(std::tie(after_full.total_docs, after_full.resolved_links, after_full.unresolved_links,
                     after_full.ambiguous_links),
            std::tie(after_skip.total_docs, after_skip.resolved_links, after_skip.unresolved_links,
                     after_skip.ambiguous_links));

  // Nothing changed since: the rebuild writes no row at all.
  const int64_t changes = sqlite3_total_changes64(conn_.get());
  rebuild("vault-open");
  EXPECT_EQ(sqlite3_total_changes64(conn_.get()), changes);
  EXPECT_EQ(contents(conn_), kept);
  EXPECT_EQ(status().state, "idle");
  ASSERT_TRUE(conn_.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check')", "integrity"));
}

TEST_F(WriterTest, DocumentRows) {
  write("n.md",
        "---\nb: 1\na:\n  - x\n  - é\ntitle: Front\n---\n# Top\n\nBody text.\n\n## Sub\n\n```\ncode\n```\n"
        "[[Target|Alias]]\n");
  auto built = build_document(conn_, root_, "n.md");
  ASSERT_TRUE(built.has_value() && *built);
  const db::IndexedDocument& d = **built;
  EXPECT_EQ(d.doc_id, "n.md");
  EXPECT_EQ(d.title, "Front");
  // Nested front matter is flattened to one level: list items get their index in the key, scalars
  // become strings, and the keys come out sorted, so a stands before b although the file has b
  // first.
  EXPECT_EQ(d.meta_json, R"({"a[0]":"x","a[1]":"é","b":"1","title":"Front"})");
  EXPECT_EQ(d.note_uid, std::nullopt);
  ASSERT_FALSE(d.chunks.empty());
  EXPECT_EQ(d.chunks.front().section_path, R"(["Top"])");
  // The section path is a JSON array of the headings above the chunk, from the outermost inwards.
  EXPECT_EQ(d.chunks.back().section_path, R"(["Top","Sub"])");
  ASSERT_EQ(d.wikilinks.size(), 1u);
  EXPECT_EQ(d.wikilinks[0].normalized_target, "target");
  EXPECT_EQ(d.wikilinks[0].alias, "Alias");
  EXPECT_EQ(d.content_checksum.size(), 64u);
  // A missing file and a path that is not Markdown both give a successful result without a
  // document, not an error.
  EXPECT_EQ(*build_document(conn_, root_, "missing.md"), std::nullopt);
  EXPECT_EQ(*build_document(conn_, root_, "n.txt"), std::nullopt);
}

}  // namespace
}  // namespace tavo::search::writer
