/*
 * Checks the JSON shapes, the reader errors and the path helpers of the search records. Shapes are
 * compared as whole dumped strings, so a changed key order, or an optional key that appears or
 * vanishes, fails a test. Reader errors are compared as full texts for the same reason. The tests
 * share no state and need no vault or database.
 */
#include "search/models.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavo::search {
namespace {

TEST(ModelsTest, IndexerConfigReading) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // Rows with a null error must be accepted, the others must fail with exactly that text. The
  // first row covers both an absent storageLocation and an unknown key.
  const Case cases[] = {
      {R"({"incrementalUpdates":false,"reindexOnVaultOpen":true,"resolutionPolicy":"any","extra":1})", nullptr},
      {R"({"storageLocation":"vault-local","incrementalUpdates":true,"reindexOnVaultOpen":false,"resolutionPolicy":""})",
       nullptr},
      {R"({"reindexOnVaultOpen":true,"resolutionPolicy":"x"})", "missing field `incrementalUpdates`"},
      {R"({"storageLocation":"cloud","incrementalUpdates":true,"reindexOnVaultOpen":true,"resolutionPolicy":"x"})",
       "unknown variant `cloud`, expected one of `app-global` or `vault-local`"},
      {R"({"incrementalUpdates":"yes","reindexOnVaultOpen":true,"resolutionPolicy":"x"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"incrementalUpdates":true,"reindexOnVaultOpen":true,"resolutionPolicy":3})",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    // Names the JSON under test in a failure message. The ASSERT checks below leave the whole test
    // at the first bad case.
    SCOPED_TRACE(c.json);
    auto r = read_indexer_config(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
    }
  }
  // Relies on row 0 having no storageLocation, so a new row must not be put in front of it.
  auto first = read_indexer_config(Json::parse(cases[0].json));
  EXPECT_EQ(first->storage_location, IndexerStorageLocation::AppGlobal);
  EXPECT_EQ(Json(*first).dump(),
            R"({"storageLocation":"app-global","incrementalUpdates":false,"reindexOnVaultOpen":true,"resolutionPolicy":"any"})");
  EXPECT_EQ(Json(IndexerConfig{}).dump(),
            R"({"storageLocation":"app-global","incrementalUpdates":true,"reindexOnVaultOpen":true,"resolutionPolicy":"closest-folder"})");
}

TEST(ModelsTest, AdvancedRequestReading) {
  EXPECT_EQ(read_advanced_query_request(Json::parse(R"({"query":"x"})")).error(), "missing field `caseSensitive`");
  EXPECT_EQ(read_advanced_query_request(Json::parse(R"({"query":"x","caseSensitive":true,"maxResults":null})"))
                ->max_results,
            std::nullopt);
  EXPECT_EQ(read_advanced_query_request(Json::parse(R"({"query":"x","caseSensitive":true,"maxResults":3})"))
                ->max_results,
            3u);
  // A negative count must be refused, not wrapped into a huge unsigned limit.
  EXPECT_FALSE(read_advanced_query_request(Json::parse(R"({"query":"x","caseSensitive":true,"maxResults":-1})")));
}

TEST(ModelsTest, StatusShapes) {
  IndexerStatus s;
  s.state = "error";
  s.last_indexed_at = 5;
  s.error = "boom";
  EXPECT_EQ(Json(s).dump(),
            R"({"state":"error","totalDocs":0,"indexedDocs":0,"lastIndexedAt":5,"resolvedLinks":0,)"
            R"("unresolvedLinks":0,"ambiguousLinks":0,"error":"boom"})");
  IndexerDebugStatus d;
  d.runtime_active = true;
  d.db_path = "/x";
  // A held false has to appear in the text, unlike the unset optionals, which are left out.
  d.last_watcher_event_skipped = false;
  d.last_watcher_event_at = 9;
  EXPECT_EQ(Json(d).dump(),
            R"({"runtimeActive":true,"dbPath":"/x","coalescedRebuildCount":0,"coalescedIndexCount":0,)"
            R"("rebuildQueued":false,"rebuildRunning":false,"rebuildRerun":false,"lastWatcherEventSkipped":false,)"
            R"("lastWatcherEventAt":9})");
}

TEST(ModelsTest, PathHelpers) {
  for (const char* yes : {"Notes/Plan.MD", "x.markdown", "a.md", "A.MarkDown"}) EXPECT_TRUE(is_markdown_path(yes)) << yes;
  for (const char* no : {"x.md.bak", "md", "x.md ", "pic.png", ""}) EXPECT_FALSE(is_markdown_path(no)) << no;
  EXPECT_EQ(to_relative_path("/v", "/v/a/b.md"), "a/b.md");
  EXPECT_EQ(to_relative_path("/v", "/w/c.md"), "/w/c.md");
  // "/vv" starts with the text "/v" but is a different component, so nothing may be removed.
  EXPECT_EQ(to_relative_path("/v", "/vv/c.md"), "/vv/c.md");
}

}  // namespace
}  // namespace tavo::search
