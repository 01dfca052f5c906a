#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "search/mod.hpp"
#include "search/test_support.hpp"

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

}  // namespace
}  // namespace tavo::search
