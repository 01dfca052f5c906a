/*
 * Drives the search commands by name through the vault's test application and compares their JSON
 * answers and error texts. One search state, held by the fixture, is shared by the application and
 * the vault, so a test can write through a vault command or straight to disk and see the effect in
 * the index. Indexing runs apart from the calls that cause it, so the tests settle or poll before
 * they look at results.
 */
#include "search/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "search/mod.hpp"
#include "search/test_support.hpp"
#include "vault/vault.hpp"

namespace tavo::search {
namespace {

using test::SearchFixture;
using test::wait_until;

// The vault's application with this search state installed, as the shell assembles it.
class CommandsTest : public ::testing::Test {
 protected:
  // The same handle goes to the application, where the commands look for it, and to the vault
  // state, through which vault writes reach the index.
  CommandsTest() {
    app_.app().manage(f_.handle());
    app_.state().set_search(f_.handle());
    register_commands(app_.app());
  }
  // Runs while both members still exist. The result is dropped because a test may have closed the
  // vault already or not opened it.
  ~CommandsTest() override { (void)app_.call("vault_close"); }

  // The configuration is set before the vault opens, so opening already follows it. A failed
  // ASSERT leaves this helper but not the test that called it.
  void open_vault() {
    ASSERT_TRUE(f_.state().set_config(SearchFixture::quiet_config()));
    app_.ok("vault_open", {{"path", f_.vault().path()}});
    f_.settle();
  }

  // Declared before app_, so it is destroyed after it and the search state outlives the
  // application that uses it.
  SearchFixture f_;
  vault::test::VaultApp app_;
};

// Without an open vault the queries answer with empty results instead of errors.
TEST_F(CommandsTest, NineCommandsWithoutAVault) {
  for (const char* name : {"search_get_status", "search_get_debug_status", "search_get_config", "search_set_config",
                           "search_request_rebuild", "search_query_simple", "search_query_advanced",
                           "search_resolve_wikilink", "search_get_graph_snapshot"})
    EXPECT_TRUE(app_.app().has_command(name)) << name;
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(app_.ok("search_get_config").dump(),
            R"({"storageLocation":"app-global","incrementalUpdates":true,"reindexOnVaultOpen":true,"resolutionPolicy":"closest-folder"})");
  EXPECT_EQ(app_.ok("search_get_status")["state"], "idle");
  EXPECT_EQ(app_.ok("search_get_debug_status")["runtimeActive"], false);
  EXPECT_TRUE(app_.ok("search_request_rebuild").is_null());
  EXPECT_EQ(app_.ok("search_query_simple", {{"query", " hello "}}).dump(), R"({"query":"hello","total":0,"items":[]})");
  EXPECT_EQ(app_.ok("search_resolve_wikilink", {{"sourcePath", "a.md"}, {"rawTarget", "b"}}).dump(),
            R"({"resolvedPath":null,"resolutionKind":"unresolved"})");
  EXPECT_EQ(app_.ok("search_get_graph_snapshot").dump(),
            R"({"nodes":[],"links":[],"adjacencyMap":{},"unresolvedCount":0,"ambiguousCount":0})");
}

TEST_F(CommandsTest, ArgumentDecoding) {
  open_vault();
  f_.write("a.md", "# A\n");
  for (int i = 0; i < 7; ++i) f_.write("n" + std::to_string(i) + ".md", "# Alpha " + std::to_string(i));
  app_.ok("search_request_rebuild");
  f_.settle();
  EXPECT_EQ(app_.ok("search_get_debug_status")["lastRebuildReason"], "manual-rebuild");
  // Seven title hits and seven heading chunks.
  EXPECT_EQ(app_.ok("search_query_simple", {{"query", "alpha"}})["total"], 14);
  // An explicit null counts as a missing argument.
  EXPECT_EQ(app_.ok("search_query_simple", {{"query", "alpha"}, {"maxResults", nullptr}})["total"], 14);
  for (int i = 0; i < 10; ++i) f_.write("m" + std::to_string(i) + ".md", "# Alpha more " + std::to_string(i));
  app_.ok("search_request_rebuild");
  f_.settle();
  // Seventeen notes now match; at two hits each that would be 34, so 20 is the limit that applies
  // when none is given.
  EXPECT_EQ(app_.ok("search_query_simple", {{"query", "alpha"}})["total"], 20);
  EXPECT_EQ(app_.ok("search_query_simple", {{"query", "alpha"}, {"maxResults", 5}})["total"], 5);
  EXPECT_EQ(app_.err("search_query_simple", {{"query", "alpha"}, {"maxResults", -1}}),
            "invalid args `maxResults` for command `search_query_simple`: invalid value: integer `-1`, expected u64");
  EXPECT_TRUE(app_.err("search_query_simple", {{"query", "alpha"}, {"maxResults", 2.5}}).starts_with("invalid args"));
  EXPECT_TRUE(app_.err("search_query_simple", Json::object()).starts_with("invalid args `query`"));
  EXPECT_EQ(app_.ok("search_query_advanced", {{"request", {{"query", "alpha"}, {"caseSensitive", false}}}})["total"], 20);
  EXPECT_TRUE(app_.err("search_query_advanced", {{"request", {{"query", "("}, {"caseSensitive", false}}}})
                  .starts_with("Invalid regex: "));
  EXPECT_EQ(app_.err("search_query_advanced", {{"request", {{"query", "x"}}}}),
            "invalid args `request` for command `search_query_advanced`: missing field `caseSensitive`");
  // The explicit length keeps the NUL inside the string; without it the literal would end after
  // "a".
  EXPECT_TRUE(app_.err("search_resolve_wikilink", {{"sourcePath", std::string("a\0b", 3)}, {"rawTarget", "x"}})
                  .find("NUL") != std::string::npos);
  // The source path goes through unchanged.
  EXPECT_EQ(app_.ok("search_resolve_wikilink", {{"sourcePath", "Sub\\x.md"}, {"rawTarget", "a"}})["resolvedPath"], "a.md");
  EXPECT_TRUE(app_.err("search_set_config", {{"config", {{"storageLocation", "cloud"}}}}).starts_with("invalid args `config`"));
  // Changes one field of the current configuration, so the rebuild reason checked below can only
  // come from the resolution policy.
  Json config = app_.ok("search_get_config");
  config["resolutionPolicy"] = "other";
  EXPECT_TRUE(app_.ok("search_set_config", {{"config", config}}).is_null());
  f_.settle();
  EXPECT_EQ(app_.ok("search_get_debug_status")["lastRebuildReason"], "config-resolution-policy");
}

TEST_F(CommandsTest, VaultCommandsKeepTheIndexCurrent) {
  f_.write("a.md", "# Alpha\n[[b]]\n");
  open_vault();
  EXPECT_TRUE(app_.ok("search_get_debug_status")["runtimeActive"]);
  app_.ok("vault_write_text", {{"path", "b.md"}, {"content", "# Beta\n"}});
  // One document although two files exist: opening did not index a.md. The rebuild below picks it
  // up, and its link to b then resolves.
  ASSERT_TRUE(wait_until([&] { return app_.ok("search_get_status")["totalDocs"] == 1; }));
  f_.settle();
  app_.ok("search_request_rebuild");
  f_.settle();
  EXPECT_EQ(app_.ok("search_get_status")["resolvedLinks"], 1);
  app_.ok("vault_rename", {{"from", "b.md"}, {"to", "c.md"}});
  f_.settle();
  EXPECT_EQ(test::doc_ids(f_.db()), (std::vector<std::string>{"a.md", "c.md"}));
  // The link in a.md still says b, which no longer names a note after the rename.
  EXPECT_EQ(app_.ok("search_get_status")["unresolvedLinks"], 1);
  EXPECT_EQ(app_.ok("search_get_debug_status")["lastJobSource"], "app-rename");
  // An external change arrives through the watcher.
  f_.write("ext.md", "# External\n");
  // Settling inside the poll lets work that the watcher has just queued finish before the ids are
  // counted.
  ASSERT_TRUE(wait_until([&] {
    f_.settle();
    return test::doc_ids(f_.db()).size() == 3;
  }));
  app_.ok("vault_close");
  EXPECT_EQ(app_.ok("search_get_debug_status")["runtimeActive"], false);
}

TEST_F(CommandsTest, EachSpellingOfAPathIsOneDocument) {
  open_vault();
  struct Case {
    const char* sent;
    const char* doc;
  };
  // The last two cases name one file, so the third write must update the document of the second
  // and not add another.
  for (const Case& c : {Case{"./a.md", "a.md"}, Case{"x//c.md", "x/c.md"}, Case{"x/./c.md", "x/c.md"}}) {
    SCOPED_TRACE(c.sent);
    app_.ok("vault_write_text", {{"path", c.sent}, {"content", std::string("# Note ") + c.sent}});
    f_.settle();
    (void)app_.ok("vault_read_with_checksum", {{"path", c.sent}});
    f_.settle();
    const auto ids = test::doc_ids(f_.db());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.doc), 1);
    for (const auto& id : ids) EXPECT_TRUE(id == "a.md" || id == "x/c.md") << id;
  }
  // A notice that names a file in another form is refused.
  EXPECT_EQ(f_.state().notify_written_with_source("./a.md", "app-save").error(),
            "Path is not in canonical form: './a.md'");
  EXPECT_FALSE(f_.state().notify_renamed_with_source("a.md", "x//d.md", false, "app-rename"));
  EXPECT_FALSE(f_.state().notify_removed_with_source("x/../a.md", false, "app-delete"));
}

}  // namespace
}  // namespace tavo::search
