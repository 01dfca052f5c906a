/*
 * Checks the request readers from JSON text to result, in two halves. The first runs a table of
 * malformed requests and compares the complete error text, so the wording and the order of checks
 * are both fixed by it. The second reads valid requests and looks at what absent, null and given
 * members leave in the records.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "knowledge/requests.hpp"

namespace tavo::knowledge {
namespace {

using Json = nlohmann::ordered_json;

// Returns the error text, or "accepted" when the read succeeds, so a request that should fail but
// passes shows up as a plain text mismatch. The JSON itself must be well formed, because
// Json::parse throws on a syntax error before the reader runs.
template <class F>
std::string refusal(F read, const char* text) {
  auto r = read(Json::parse(text));
  return r ? "accepted" : r.error();
}

TEST(KnowledgeRequests, ShapeRefusals) {
  // std::function gives lambdas of different types one common type, so all readers fit in a single
  // table.
  struct Case {
    std::function<std::string(const char*)> read;
    const char* json;
    std::string reason;
  };
  auto memory = [](const char* t) { return refusal(read_memory_request, t); };
  auto search = [](const char* t) { return refusal(read_search_memory_request, t); };
  auto wiki = [](const char* t) { return refusal(read_search_wiki_request, t); };
  // The wrapper is needed because the reader takes a second argument, and its default is lost when
  // the function is passed as a template argument. Naming another record here also goes through
  // the parameter itself.
  auto propose = [](const char* t) {
    return refusal([](const Json& v) { return read_create_decision_document_request(v, "MemoryProposeRequest"); }, t);
  };
  auto pages = [](const char* t) {
    return refusal([](const Json& v) { return read_wiki_proposal_request(v, kProposedPagesKey); }, t);
  };
  auto context = [](const char* t) { return refusal(read_knowledge_context_request, t); };
  // The cases pair inputs that look alike but fail differently. For limit, -1 is an invalid value,
  // while 2.5, 5.0 and "5" are invalid types. A null is refused for a required key and for a
  // defaulted one such as tags. Nested errors, such as the unknown key "answer" inside a decision,
  // arrive without any mention of the memory that holds them.
  const Case cases[] = {
      {memory, R"({"id":"mem_a","extra":1})", "unknown field `extra`, expected `id`"},
      {memory, R"({})", "missing field `id`"},
      {memory, R"({"id":null})", "invalid type: null, expected a string"},
      {memory, R"({"id":"mem_\u0000a"})", "invalid value: string \"mem_\\u0000a\", expected a text without NUL bytes"},
      {memory, R"([])", "invalid type: sequence, expected struct ReadMemoryRequest"},
      {search, R"({"query":"q","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {search, R"({"query":"q","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {search, R"({"query":"q","limit":5.0})", "invalid type: floating point `5.0`, expected usize"},
      {search, R"({"query":"q","limit":"5"})", "invalid type: string \"5\", expected usize"},
      {search, R"({"query":"q","tags":null})", "invalid type: null, expected a sequence"},
      {search, R"({"query":"q","limt":1})",
       "unknown field `limt`, expected one of `query`, `limit`, `tags`, `kinds`"},
      {wiki, R"({"query":"q","page_types":["Concept"]})",
       "unknown variant `Concept`, expected one of `source`, `concept`, `entity` or `synthesis`"},
      {context, R"({"query":"q","include":["all"]})", "unknown variant `all`, expected one of `memory` or `wiki`"},
      {propose, R"({"title":"t"})", "missing field `proposed_memories`"},
      {propose, R"({"proposed_memories":[],"default_selection":null})", "invalid type: null, expected a string"},
      {propose, R"({"proposed_memories":[],"source_refs":null})", "invalid type: null, expected a sequence"},
      {propose, R"({"proposed_memories":[{"title":"t","body":"b","decision":{"answer":"yes"}}]})",
       "unknown field `answer`, expected one of `question`, `selected_option_id`, `other_text`"},
      {propose, R"({"proposed_memories":[{"title":"t","body":"b","decision":{"selected_option_id":"maybe"}}]})",
       "unknown variant `maybe`, expected one of `yes`, `no` or `other`"},
      {pages, R"({"proposed_pages":[{"path":"Knowledge/wiki/a.md","body":"b"}]})", "missing field `title`"},
      {pages, R"({"proposed_memories":[]})",
       "unknown field `proposed_memories`, expected one of `title`, `context`, `source_refs`, `proposed_pages`, "
       "`request_source`, `default_selection`"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the JSON text identifies the one
  // that failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.reason) << c.json;
}

TEST(KnowledgeRequests, DefaultsAndNulls) {
  // A null optional limit and a missing tags key are both accepted: the first stays unset, the
  // second stays an empty vector.
  auto search = read_search_memory_request(Json::parse(R"({"query":"q","limit":null})"));
  ASSERT_TRUE(search);
  EXPECT_FALSE(search->limit);
  EXPECT_TRUE(search->tags.empty());

  // Nulls are given at two levels, title in the request and kind in the memory, since both go
  // through the same optional rule in read_record. default_selection is left out to show that the
  // initializer Yes remains.
  auto propose = read_create_decision_document_request(Json::parse(
      R"({"title":null,"proposed_memories":[{"title":"t","body":"b","kind":null,"source_refs":[{"path":"a.md"}]}],
          "request_source":"ai_tool"})"));
  ASSERT_TRUE(propose) << propose.error();
  EXPECT_EQ(propose->default_selection, ProposalDefaultSelection::Yes);
  EXPECT_FALSE(propose->title);
  EXPECT_EQ(propose->request_source, ProposalRequestSource::AiTool);
  ASSERT_EQ(propose->proposed_memories.size(), 1u);
  EXPECT_FALSE(propose->proposed_memories[0].kind);
  EXPECT_EQ(propose->proposed_memories[0].source_refs[0].path, "a.md");

  // Here the values differ from the record initializers, Entity instead of Concept and None
  // instead of Yes, so the checks can only pass if the texts were really read.
  auto update = read_wiki_proposal_request(
      Json::parse(R"({"proposed_updates":[{"path":"p","title":"t","page_type":"entity","body":"b",
                      "expected_checksum":"c"}],"default_selection":"none"})"),
      kProposedUpdatesKey);
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->items[0].page_type, WikiPageType::Entity);
  EXPECT_EQ(update->default_selection, ProposalDefaultSelection::None);
}

}  // namespace
}  // namespace tavo::knowledge
