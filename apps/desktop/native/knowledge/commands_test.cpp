/*
 * Drives the registered commands through a real app object, by name and with JSON arguments, as
 * the front end would. The fixture shares one vault state with the app, so a test chooses between
 * no vault and a temporary one by calling open() or not. The tests cover the reply without a
 * vault, the line between failed calls and error envelopes, and a round trip from proposal to
 * search.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "knowledge/commands.hpp"
#include "knowledge/services_test_support.hpp"
#include "platform/app.hpp"
#include "vault/vault.hpp"

namespace tavo::knowledge {
namespace {

using test::TempVault;

class KnowledgeCommands : public ::testing::Test {
 protected:
  // The fixture and the app hold the same state object, so a later open() is seen by commands that
  // are already registered.
  void SetUp() override {
    state = std::make_shared<vault::VaultState>();
    app.manage(state);
    register_commands(app);
  }

  void open() { state->begin_open(vault.root().string(), false); }

  // The commands are asynchronous, so the reply is passed through a promise and get() blocks until
  // the callback has run. The wait also keeps `done` alive for the callback, which holds it by
  // reference.
  platform::Reply call(const std::string& name, Json args) {
    std::promise<platform::Reply> done;
    auto f = done.get_future();
    app.invoke("main", name, std::move(args), [&](platform::Reply r) { done.set_value(std::move(r)); });
    return f.get();
  }

  // The envelope of a call that must resolve.
  Json envelope(const std::string& name, const char* args) {
    auto r = call(name, Json::parse(args));
    // EXPECT does not leave the function, so a failed call is recorded here and a null value
    // returned instead of reading an empty reply.
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().dump());
    return r ? *r : Json();
  }

  platform::App app;
  std::shared_ptr<vault::VaultState> state;
  TempVault vault;
};

// The vault is checked first, before ids, paths and queries that are also invalid.
TEST_F(KnowledgeCommands, WithoutAVaultEveryCommandResolvesWithTheError) {
  // Each request can be read but many hold values that the command would reject, such as "../x" or
  // a blank query. Getting the vault error for them shows which check comes first.
  const std::map<std::string_view, const char*> args{
      {"knowledge_status", "{}"},
      {"knowledge_init", "{}"},
      {"knowledge_create_decision_document", R"({"request":{"proposed_memories":[]}})"},
      {"memory_propose", R"({"request":{"proposed_memories":[]}})"},
      {"knowledge_create_wiki_decision_document", R"({"request":{"proposed_pages":[]}})"},
      {"wiki_propose_page", R"({"request":{"proposed_pages":[]}})"},
      {"wiki_propose_update", R"({"request":{"proposed_updates":[]}})"},
      {"knowledge_read_decision_document", R"({"request":{"path":"../x"}})"},
      {"knowledge_read_memory", R"({"request":{"id":"not an id"}})"},
      {"knowledge_read_wiki_page", R"({"request":{"path":""}})"},
      {"knowledge_search_memory", R"({"request":{"query":" "}})"},
      {"knowledge_search_wiki", R"({"request":{"query":" "}})"},
      {"knowledge_memory_context", R"({"request":{"query":" ","active_path":"../x"}})"},
      {"knowledge_context", R"({"request":{"query":" "}})"},
  };
  // Equal counts, together with at() below, which throws for a missing name, keep this table and
  // the command list in step.
  ASSERT_EQ(args.size(), kKnowledgeCommands.size());
  for (auto name : kKnowledgeCommands) {
    ASSERT_TRUE(app.has_command(name)) << name;
    auto r = call(std::string(name), Json::parse(args.at(name)));
    ASSERT_TRUE(r) << name << ": " << r.error().dump();
    // Comparing the whole text also fixes the key order and shows that no details key is written
    // when there are none.
    EXPECT_EQ(to_compact_text(*r), R"({"ok":false,"error":{"code":"IO_ERROR","message":"No vault is currently open"}})")
        << name;
  }
}

TEST_F(KnowledgeCommands, UnreadableRequestsFailAtTheBridge) {
  open();
  // An unknown field makes the request unreadable, so the call itself fails and the error is plain
  // text, not an envelope.
  auto extra = call("knowledge_read_memory", Json::parse(R"({"request":{"id":"mem_a","x":1}})"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), Json("invalid args `request` for command `knowledge_read_memory`: unknown field `x`, "
                                "expected `id`"));
  EXPECT_FALSE(call("knowledge_search_memory", Json::object()));
  // Leaving out proposed_memories fails the call, while the empty list further down can be read
  // and is refused inside the envelope.
  EXPECT_FALSE(call("memory_propose", Json::parse(R"({"request":{"title":"t"}})")));

  // Other argument keys are ignored; the command body reports inside the envelope.
  auto missing = envelope("knowledge_read_memory", R"({"request":{"id":"mem_a"},"other":true})");
  EXPECT_EQ(to_compact_text(missing),
            R"({"ok":false,"error":{"code":"VALIDATION_FAILED","message":"Memory not found"}})");
  auto empty = envelope("memory_propose", R"({"request":{"proposed_memories":[]}})");
  EXPECT_EQ(empty["error"]["message"], "proposed_memories must contain at least one item");
}

TEST_F(KnowledgeCommands, ProposeReadAndSearchRoundTrip) {
  open();
  // A fresh vault reports every folder as absent, so asking for the status has not created them.
  auto status = envelope("knowledge_status", R"({"anything":1})");
  EXPECT_EQ(to_compact_text(status),
            R"({"ok":true,"value":{"initialized":false,"root_exists":false,"memory_dir_exists":false,)"
            R"("proposals_dir_exists":false,"decisions_dir_exists":false,"wiki_dir_exists":false,)"
            R"("cache_dir_exists":false}})");

  // The command fixes the source written, whatever the request says.
  auto ai = envelope("memory_propose",
                     R"({"request":{"request_source":"ui_command","proposed_memories":[{"title":"Goals","body":"b"}]}})");
  ASSERT_TRUE(ai["ok"].get<bool>()) << ai.dump();
  const Json& value = ai["value"];
  EXPECT_EQ(value["doc_id"], "doc_memory_proposal_goals");
  EXPECT_EQ(value["title"], "Memory Proposal - Goals");
  EXPECT_TRUE(value["created"].get<bool>() && value["should_open"].get<bool>());
  const std::string path = value["path"].get<std::string>();

  // The path comes from the reply before, so this also shows that a path handed out by a proposal
  // is accepted for reading.
  auto read = envelope("knowledge_read_decision_document", (R"({"request":{"path":")" + path + R"("}})").c_str());
  ASSERT_TRUE(read["ok"].get<bool>()) << read.dump();
  EXPECT_EQ(read["value"]["status"], "pending");
  // The request claimed "ui_command", yet the document says ai_tool, because memory_propose binds
  // its own source.
  EXPECT_NE(read["value"]["markdown"].get<std::string>().find("request_source: ai_tool\n"), std::string::npos);

  // The same check the other way round: the request claims "ai_tool" and the UI command still
  // writes ui_command.
  auto ui = envelope("knowledge_create_decision_document",
                     R"({"request":{"request_source":"ai_tool","title":"Other","proposed_memories":[{"title":"G","body":"b"}]}})");
  ASSERT_TRUE(ui["ok"].get<bool>()) << ui.dump();
  auto ui_doc = vault.read(ui["value"]["path"].get<std::string>());
  EXPECT_NE(ui_doc.find("request_source: ui_command\n"), std::string::npos);

  // The proposals above are still pending and are not memory items, so the search below finds only
  // this stored one.
  test::put_memory(vault, {.id = "mem_goals", .title = "Goals"});
  auto found = envelope("knowledge_search_memory", R"({"request":{"query":"goals"}})");
  ASSERT_TRUE(found["ok"].get<bool>());
  ASSERT_EQ(found["value"]["hits"].size(), 1u);
  // The query "goals" matches the title "Goals" despite the capital.
  EXPECT_EQ(to_compact_text(found["value"]["hits"][0]),
            R"({"id":"mem_goals","path":"Knowledge/memory/mem_goals.md","title":"Goals","snippet":"Body text.\n",)"
            R"("tags":[],"source_refs":[],"score":100})");
  auto memory = envelope("knowledge_read_memory", R"({"request":{"id":"mem_goals"}})");
  ASSERT_TRUE(memory["ok"].get<bool>());
  // An unset kind is left out of the JSON instead of being written as null.
  EXPECT_FALSE(memory["value"]["memory"].contains("kind"));
  auto context = envelope("knowledge_context", R"({"request":{"query":"goals","include":["memory"]}})");
  // The request gave no active_path, so the reply has no such key either.
  EXPECT_FALSE(context["value"].contains("active_path"));
  EXPECT_EQ(context["value"]["memory_hits"].size(), 1u);
}

}  // namespace
}  // namespace tavo::knowledge
