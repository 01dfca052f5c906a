#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "search/commands.hpp"
#include "search/mod.hpp"
#include "search/test_support.hpp"
#include "vault/test_support.hpp"

namespace tavo::search {
namespace {

using test::SearchFixture;

TEST(GraphTest, NodesLinksAndCounts) {
  SearchFixture f;
  f.write("x.md", "[[x]] self only");
  f.write("a.md", "[[b]] [[b]] [[nowhere]]");
  f.write("b.md", "[[a]] [[dup]]");
  f.write("Notes/Plan.MD", "plain");
  f.write("p/dup.md", "");
  f.write("q/dup.md", "");
  f.open(IndexerConfig{});
  auto g = f.state().get_graph_snapshot();
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(Json(*g).dump(),
            R"({"nodes":[)"
            R"({"id":"Notes/Plan.MD","name":"Plan","filePath":"Notes/Plan.MD","folder":"Notes","clusterIndex":0,"linkCount":0,"isOrphan":true},)"
            R"({"id":"a.md","name":"a","filePath":"a.md","folder":"Root","clusterIndex":1,"linkCount":1,"isOrphan":false},)"
            R"({"id":"b.md","name":"b","filePath":"b.md","folder":"Root","clusterIndex":1,"linkCount":1,"isOrphan":false},)"
            R"({"id":"p/dup.md","name":"dup","filePath":"p/dup.md","folder":"p","clusterIndex":2,"linkCount":0,"isOrphan":true},)"
            R"({"id":"q/dup.md","name":"dup","filePath":"q/dup.md","folder":"q","clusterIndex":3,"linkCount":0,"isOrphan":true},)"
            R"({"id":"x.md","name":"x","filePath":"x.md","folder":"Root","clusterIndex":1,"linkCount":0,"isOrphan":true}],)"
            R"("links":[{"source":"a.md","target":"b.md"},{"source":"b.md","target":"a.md"}],)"
            R"("adjacencyMap":{"Notes/Plan.MD":[],"a.md":["b.md"],"b.md":["a.md"],"p/dup.md":[],"q/dup.md":[],"x.md":[]},)"
            R"("unresolvedCount":1,"ambiguousCount":1})");
}

TEST(GraphTest, LinksOfRemovedSourcesDoNotShow) {
  SearchFixture f;
  f.write("a.md", "[[b]]");
  f.write("b.md", "b");
  f.open(IndexerConfig{});
  // A stored link whose source row is gone (left by an older build) is not drawn.
  {
    auto c = f.db();
    ASSERT_TRUE(c.exec("UPDATE documents SET doc_id = 'a-moved.md' WHERE doc_id = 'a.md'", "x"));
    ASSERT_TRUE(c.exec("DELETE FROM documents WHERE doc_id = 'a-moved.md'", "x"));
  }
  auto g = f.state().get_graph_snapshot();
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->links.empty());
  ASSERT_EQ(g->nodes.size(), 1u);
  EXPECT_TRUE(g->nodes[0].is_orphan);
}

// The command writes its text straight from the rows; it must be the text the record gives through
// a tree, byte for byte, whatever the names hold.
TEST(GraphTest, TextIsTheTreeBuiltTextForAwkwardNames) {
  SearchFixture f;
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"say \"hi\".md", "[[back\\slash]] [[caf\u00e9]]"},
      {"back slash.md", "[[say \"hi\"]]"},
      {"caf\u00e9.md", "[[\u65e5\u672c/\u8a9e]] [[\U0001f600 grin]]"},
      {"\u65e5\u672c/\u8a9e.markdown", "[[caf\u00e9]]"},
      {"\U0001f600 grin.md", "[[tab\there]]"},
      {"tab\there.md", "[[ctl\x01\x1f\x7f]]"},
      {"ctl\x01\x1f\x7f.md", "[[say \"hi\"]] [[missing]]"},
      {"q\"/d\u00e9ep/Line\rFeed.MD", "[[caf\u00e9]]"},
      {"<tag>&amp;/'apos'.md", "[[say \"hi\"]] [[dup]]"},
      {"p/dup.md", ""},
      {"q/dup.md", ""},
  };
  for (const auto& [name, text] : notes) f.write(name, text);
  f.open(IndexerConfig{});

  auto record = f.state().get_graph_snapshot();
  ASSERT_TRUE(record.has_value()) << record.error();
  ASSERT_EQ(record->nodes.size(), notes.size());  // every awkward name was indexed
  EXPECT_GE(record->links.size(), 8u);
  const Json tree = graph_json(std::move(*record));
  const std::string expected = tree.dump(-1, ' ', false, Json::error_handler_t::replace);

  auto text = f.state().get_graph_snapshot_text();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(std::string((*text)->begin(), (*text)->end()), expected);

  // Through the command the kept text itself goes out, and reads back as the same value.
  vault::test::VaultApp app;
  app.app().manage(f.handle());
  register_commands(app.app());
  auto reply = app.call("search_get_graph_snapshot");
  ASSERT_TRUE(reply.has_value());
  ASSERT_NE(reply.text(), nullptr);
  EXPECT_EQ(reply.text(), *text);
  EXPECT_EQ(platform::expand_text(std::move(reply)), tree);

  // No vault open: the empty snapshot, as text too.
  SearchState closed([] { return std::optional<std::filesystem::path>(); });
  auto empty = closed.get_graph_snapshot_text();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(std::string((*empty)->begin(), (*empty)->end()), Json(GraphSnapshot{}).dump());
}

// The command's text is kept between calls; every committed change to the index, by the writer
// or by any other connection to the file, must show in the next call.
TEST(GraphTest, KeptTextFollowsEveryIndexWrite) {
  namespace fs = std::filesystem;
  SearchFixture f;
  f.write("a.md", "[[b]]");
  f.write("b.md", "b");
  f.open(IndexerConfig{});
  // The last reply's text, held as a transport still writing it would hold it.
  std::shared_ptr<const std::vector<uint8_t>> held;
  auto text = [&f, &held]() -> std::string {
    auto t = f.state().get_graph_snapshot_text();
    EXPECT_TRUE(t.has_value()) << t.error();
    if (!t) return {};
    held = *t;
    return std::string(held->begin(), held->end());
  };
  auto tree_built = [&f]() -> std::string {
    auto g = f.state().get_graph_snapshot();
    EXPECT_TRUE(g.has_value()) << g.error();
    return g ? graph_json(std::move(*g)).dump() : std::string();
  };
  std::string last = text();
  ASSERT_EQ(last, tree_built());
  const auto first = held;
  EXPECT_EQ(text(), last);  // unchanged index: the kept text itself again, not a copy
  EXPECT_EQ(held, first);

  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"note added", [&] {
         f.write("c.md", "[[a]]");
         ASSERT_TRUE(f.state().notify_written_with_source("c.md", "app-save"));
       }},
      {"link changed", [&] {
         f.write("a.md", "[[c]]");
         ASSERT_TRUE(f.state().notify_written_with_source("a.md", "app-save"));
       }},
      {"note renamed into a folder", [&] {
         fs::create_directories(f.vault() / "sub");
         fs::rename(f.vault() / "b.md", f.vault() / "sub/b.md");
         ASSERT_TRUE(f.state().notify_renamed_with_source("b.md", "sub/b.md", false, "app-rename"));
       }},
      {"note removed", [&] {
         fs::remove(f.vault() / "c.md");
         ASSERT_TRUE(f.state().notify_removed_with_source("c.md", false, "app-delete"));
       }},
      {"folder renamed", [&] {
         fs::rename(f.vault() / "sub", f.vault() / "moved");
         ASSERT_TRUE(f.state().notify_renamed_with_source("sub", "moved", true, "app-rename"));
       }},
      {"row changed by another connection", [&] {
         ASSERT_TRUE(f.db().exec("DELETE FROM documents WHERE doc_id = 'a.md'", "x"));
       }},
      {"rebuild", [&] { f.state().request_rebuild_with_reason(kReasonManualRebuild); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    f.settle();
    const auto earlier = held;
    const std::string now = text();
    EXPECT_NE(now, last);
    EXPECT_EQ(now, tree_built());
    // The earlier reply's text outlives its replacement in the cache, unchanged.
    EXPECT_EQ(std::string(earlier->begin(), earlier->end()), last);
    const auto kept = held;
    EXPECT_EQ(text(), now);
    EXPECT_EQ(held, kept);
    // One text is kept, replaced by the next.
    EXPECT_EQ(graph_text_cache_bytes(*f.state().runtime_snapshot()->graph_text), now.size());
    last = now;
  }
}

// Replies go on reading their text while later calls, after writes, replace the kept one: each
// reply's text stays as it was handed out, whole.
TEST(GraphTest, RepliesKeepTheirTextWhileLaterCallsReplaceIt) {
  SearchFixture f;
  f.write("n0.md", "first");
  f.open(IndexerConfig{});
  vault::test::VaultApp app;
  app.app().manage(f.handle());
  register_commands(app.app());

  std::atomic<bool> writing{true};
  std::atomic<int> replies{0}, torn{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      for (int n = 0; writing || n < 5; ++n) {
        auto r = app.call("search_get_graph_snapshot");
        if (!r || !r.text()) {
          ++torn;
          continue;
        }
        const auto held = r.text();
        r = platform::Reply();  // the transport's own reference is all that is left
        const std::vector<uint8_t> at_reply(*held);
        const Json v = Json::parse(held->begin(), held->end(), nullptr, false);
        std::this_thread::yield();
        if (v.is_discarded() || !v["nodes"].is_array() || *held != at_reply) ++torn;
        ++replies;
      }
    });
  for (int i = 1; i <= 20; ++i) {
    const std::string rel = "n" + std::to_string(i) + ".md";
    f.write(rel, "[[n0]]");
    EXPECT_TRUE(f.state().notify_written_with_source(rel, "app-save"));
  }
  f.settle();
  writing = false;
  callers.clear();
  EXPECT_EQ(torn, 0);
  EXPECT_GE(replies, 15);
  EXPECT_EQ(app.ok("search_get_graph_snapshot")["nodes"].size(), 21u);
}

}  // namespace
}  // namespace tavo::search
