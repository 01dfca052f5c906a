// Exact JSON of the records, the readers' refusals, the error texts, the registry and the broker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tavo_ai/error.hpp"
#include "tavo_ai/mutation.hpp"
#include "tavo_ai/tools/descriptor.hpp"
#include "tavo_ai/tools/proxy.hpp"
#include "tavo_ai/tools/registry.hpp"
#include "tavo_ai/types.hpp"
#include "scripted.hpp"

namespace tavo_ai {
namespace {

using tavo::Json;
using namespace types;
using namespace mutation;
using tools::descriptor::ToolAccess;

std::string dump(const Json& j) { return j.dump(); }

// The expected strings are whole messages, so a change of wording or punctuation in one of them
// fails here.
TEST(AiRecords, ErrorTexts) {
  using K = AiError::Kind;
  // The first seven kinds have fixed texts and get an empty detail; the others append the detail
  // after a colon. An empty detail keeps the trailing space, as in "Provider request failed: ".
  const std::vector<std::pair<AiError, std::string>> cases = {
      {{K::NotConfigured, {}}, "AI is not configured. Set a Gemini API key first."},
      {{K::SessionNotFound, {}}, "AI session not found."},
      {{K::AlreadyRunning, {}}, "AI session is already running."},
      {{K::Cancelled, {}}, "AI request was cancelled."},
      {{K::HostNotRegistered, {}}, "AI host is not registered."},
      {{K::ApprovalNotFound, {}}, "Approval request not found."},
      {{K::AuthorizationExpired, {}}, "Authorization expired or invalid."},
      {{K::ProviderInit, "x"}, "Provider init failed: x"},
      {{K::ProviderRequest, ""}, "Provider request failed: "},
      {{K::InvalidArguments, "x"}, "Invalid arguments: x"},
      {{K::ToolNotFound, "x"}, "Tool not found: x"},
      {{K::ProxyTimeout, "x"}, "Proxy tool timeout: x"},
      {{K::State, "x"}, "State error: x"},
      {{K::Io, "x"}, "I/O error: x"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

// Compares whole dumped strings, so key spelling, key order and the absence of optional fields are
// all checked at once.
TEST(AiRecords, EventPayloads) {
  // The keys arrive as z, a and y, b and are expected out sorted at both levels, while the payload
  // around them keeps its own order with sessionId first.
  const Json args = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  // An empty optional, here the preview text or the usage, drops its key instead of writing null.
  // A TokenUsage that is present but all zero is still written in full.
  const std::vector<std::pair<Json, std::string>> cases = {
      {to_json(StreamChunkPayload{"s", "hi"}), R"({"sessionId":"s","delta":"hi"})"},
      {to_json(ToolCallStartPayload{"s", "c", "builtin.t", "t", args}),
       R"({"sessionId":"s","callId":"c","toolId":"builtin.t","toolName":"t","arguments":{"a":{"b":3,"y":2},"z":1}})"},
      {to_json(ToolCallEndPayload{"s", "c", "i", "t", "out", true}),
       R"({"sessionId":"s","callId":"c","toolId":"i","toolName":"t","output":"out","isError":true})"},
      {to_json(PendingApprovalPayload{"s", "c", "i", "t", MutationPlan{"Edit a", {}}, std::nullopt}),
       R"({"sessionId":"s","callId":"c","toolId":"i","toolName":"t","mutation":{"summary":"Edit a","operations":[]}})"},
      {to_json(PendingApprovalPayload{"s", "c", "i", "t", MutationPlan{"Edit a", {}}, "p"}),
       R"({"sessionId":"s","callId":"c","toolId":"i","toolName":"t","mutation":{"summary":"Edit a","operations":[]},"previewText":"p"})"},
      {to_json(ErrorPayload{"s", "m"}), R"({"sessionId":"s","message":"m"})"},
      {to_json(DonePayload{"s", FinishReason::Stop, std::nullopt}), R"({"sessionId":"s","finishReason":"stop"})"},
      {to_json(DonePayload{"s", FinishReason::ToolRoundLimit, TokenUsage{}}),
       R"({"sessionId":"s","finishReason":"toolRoundLimit","usage":{"inputTokens":0,"outputTokens":0,"totalTokens":0,"cachedInputTokens":0}})"},
  };
  for (const auto& [j, text] : cases) EXPECT_EQ(dump(j), text);
  // The proxy call has the tool start's form.
  EXPECT_EQ(dump(to_json(ProxyToolCallPayload{"s", "c", "i", "t", args})),
            dump(to_json(ToolCallStartPayload{"s", "c", "i", "t", args})));
  // The done payloads above show only stop and toolRoundLimit, so the text of each listed reason
  // is checked directly here.
  const std::vector<std::pair<FinishReason, std::string>> reasons = {{FinishReason::Stop, "stop"},
                                                                     {FinishReason::ToolCalls, "toolCalls"},
                                                                     {FinishReason::ToolRoundLimit, "toolRoundLimit"},
                                                                     {FinishReason::Cancelled, "cancelled"},
                                                                     {FinishReason::Error, "error"}};
  for (const auto& [r, s] : reasons) EXPECT_EQ(finish_reason_text(r), s);
}

TEST(AiRecords, MutationPlanJson) {
  // ReplaceFile appears twice because its before_excerpt key exists only when the excerpt does.
  // Kinds are camel case while expected_checksum and before_excerpt are snake case, and these
  // strings hold both spellings in place.
  const std::vector<std::pair<MutationOp, std::string>> cases = {
      {CreateFile{"a.md", "x"}, R"({"kind":"createFile","path":"a.md","content":"x"})"},
      {CreateDirectory{"d"}, R"({"kind":"createDirectory","path":"d"})"},
      {ReplaceFile{"a.md", "y", "c1", std::nullopt},
       R"({"kind":"replaceFile","path":"a.md","content":"y","expected_checksum":"c1"})"},
      {ReplaceFile{"a.md", "y", "c1", "before"},
       R"({"kind":"replaceFile","path":"a.md","content":"y","expected_checksum":"c1","before_excerpt":"before"})"},
      {DeleteFile{"a.md", "c1"}, R"({"kind":"deleteFile","path":"a.md","expected_checksum":"c1"})"},
      {DeleteDirectory{"d", "c2"}, R"({"kind":"deleteDirectory","path":"d","expected_checksum":"c2"})"},
      {RenameFile{"a.md", "b.md"}, R"({"kind":"renameFile","from":"a.md","to":"b.md"})"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(dump(to_json(op)), text);
  // A plan without operations must give an empty array, not null or a missing key.
  EXPECT_EQ(dump(to_json(MutationPlan{"s", {}})), R"({"summary":"s","operations":[]})");
  // Rename is the summary that names two paths; the checksum of a deleted directory must stay out
  // of its text.
  EXPECT_EQ(operation_summary(RenameFile{"a", "b"}), "Renamed a -> b");
  EXPECT_EQ(operation_summary(DeleteDirectory{"d", "c"}), "Deleted directory d");
}

TEST(AiRecords, ConfigReadingAndWriting) {
  // A missing API key is written as null here, unlike the event payloads, which leave empty fields
  // out.
  const AiConfig defaults;
  EXPECT_EQ(dump(to_json(defaults)),
            R"({"provider":"remote","apiKey":null,"model":"gemini-3.1-flash-lite","serverUrl":")" +
                std::string(TAVO_API_URL_FOR_TEST) + R"(","roundLimit":12,"proxyToolTimeoutMs":15000})");

  // Shared tail of the two accepted configs. It sits on the edges: zero rounds, and a timeout of
  // 18446744073709551615, the largest unsigned 64-bit value.
  const std::string base = R"("model":"m","roundLimit":0,"proxyToolTimeoutMs":18446744073709551615)";
  // apiKey is absent and an unknown key is present; neither may stop the read.
  auto ok = read_ai_config(Json::parse(R"({"provider":"remote","serverUrl":"http://x",)" + base + R"(,"extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->round_limit, 0u);
  // Reading this number through a double would lose it, because 2^64 - 1 has no exact double.
  EXPECT_EQ(ok->proxy_tool_timeout_ms, UINT64_MAX);
  EXPECT_EQ(dump(to_json(*ok)),
            R"({"provider":"remote","apiKey":null,"model":"m","serverUrl":"http://x","roundLimit":0,"proxyToolTimeoutMs":18446744073709551615})");
  // Explicit nulls must read as empty optionals, the same result as leaving apiKey out above.
  auto nulls = read_ai_config(Json::parse(R"({"provider":"gemini","apiKey":null,"serverUrl":null,)" + base + "}"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->api_key);
  EXPECT_FALSE(nulls->server_url);

  // Each text breaks one rule, such as an unknown provider, a missing model or an apiKey that is
  // not a string. 4294967296 is one past the largest unsigned 32-bit round limit, and 1e30 is past
  // the 64-bit range of the timeout.
  const std::vector<std::string> refused = {
      R"({"provider":"openai","model":"m","roundLimit":1,"proxyToolTimeoutMs":1})",
      R"({"provider":"gemini","model":"m","proxyToolTimeoutMs":1})",
      R"({"provider":"gemini","model":"m","roundLimit":-1,"proxyToolTimeoutMs":1})",
      R"({"provider":"gemini","model":"m","roundLimit":1.5,"proxyToolTimeoutMs":1})",
      R"({"provider":"gemini","model":"m","roundLimit":4294967296,"proxyToolTimeoutMs":1})",
      R"({"provider":"gemini","model":"m","roundLimit":1,"proxyToolTimeoutMs":-5})",
      R"({"provider":"gemini","model":"m","roundLimit":1,"proxyToolTimeoutMs":2.5})",
      R"({"provider":"gemini","model":"m","roundLimit":1,"proxyToolTimeoutMs":1e30})",
      R"({"provider":"gemini","roundLimit":1,"proxyToolTimeoutMs":1})",
      R"({"provider":"gemini","apiKey":5,"model":"m","roundLimit":1,"proxyToolTimeoutMs":1})",
      R"([])",
  };
  // The text is streamed into the failure message because the entries share this one line.
  for (const auto& text : refused) EXPECT_FALSE(read_ai_config(Json::parse(text))) << text;
}

TEST(AiRecords, EditorContextReading) {
  struct Case {
    const char* json;
    // Whether the reader must accept the text.
    bool ok;
  };
  // Null is accepted for the single-value fields but refused for the two lists, which may only be
  // left out. 4294967295 is the largest cursor line read, and 4294967296 is refused. One bad
  // element, such as a tab that is a number or an embedded file without sizeBytes, fails the whole
  // context.
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"activeFile":null,"cursorLine":null,"selectedText":null})", true},
      {R"({"openTabs":null})", false},
      {R"({"embeddedFiles":null})", false},
      {R"({"cursorLine":-1})", false},
      {R"({"cursorLine":4294967296})", false},
      {R"({"cursorLine":1.5})", false},
      {R"({"cursorLine":4294967295,"unknown":true})", true},
      {R"({"embeddedFiles":[{"path":"a.md","content":"x","checksum":"c"}]})", false},
      {R"({"embeddedFiles":[{"path":"a.md","content":"x","checksum":"c","sizeBytes":1}]})", true},
      {R"({"openTabs":["a",1]})", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_editor_context(Json::parse(c.json)).has_value(), c.ok) << c.json;
  // The table above checks only acceptance and would not notice a dropped field, so one full
  // context is read and several of its values are compared.
  auto full = read_editor_context(Json::parse(
      R"({"activeFile":"a.md","selectedText":"s","openTabs":["a.md"],"cursorLine":3,"embeddedFiles":[{"path":"p","content":"c","checksum":"k","sizeBytes":1}]})"));
  // ASSERT ends the test here on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->active_file, "a.md");
  EXPECT_EQ(full->cursor_line, 3u);
  ASSERT_EQ(full->embedded_files.size(), 1u);
  EXPECT_EQ(full->embedded_files[0].size_bytes, 1u);

  // Mode names match exactly and in lower case. Capitals, empty text, unknown words and values
  // that are not strings are refused.
  for (const char* m : {"ask", "agent", "inline"}) EXPECT_TRUE(read_chat_mode(m)) << m;
  for (const char* m : {"Ask", "Agent", "", "edit"}) EXPECT_FALSE(read_chat_mode(m)) << m;
  EXPECT_FALSE(read_chat_mode(Json(1)));
}

// Without an id the name gets the prefix "plug.", so proxy("a") has the id plug.a, while
// proxy("zz", "old") keeps old. The schema's keys are given as type, a; the descriptor dump below
// expects them sorted.
tools::proxy::ProxyToolDescriptor proxy(const std::string& name, const std::string& id = "") {
  return {id.empty() ? "plug." + name : id, name, "d " + name, Json::parse(R"({"type":"object","a":1})"), "x"};
}

TEST(AiRecords, RegistryOrderAndModeFilter) {
  tools::ToolRegistry reg;
  // The tool function is null because this test reads descriptors and never calls a tool.
  auto ro = [](const char* n) {
    return std::make_shared<testing::ScriptedTool>(n, ToolAccess::ReadOnly, nullptr);
  };
  reg.register_native(ro("b"));
  reg.register_native(ro("a"));
  reg.register_native(ro("B"));
  reg.register_native(std::make_shared<testing::ScriptedTool>("edit_file", ToolAccess::ProposesMutation, nullptr));
  reg.register_native(std::make_shared<testing::ScriptedTool>("create_file", ToolAccess::ProposesMutation, nullptr));
  reg.register_proxy(proxy("a"));
  reg.register_proxy(proxy("zz", "old"));
  // A second proxy under the same name replaces the first, which the id "new" confirms below.
  reg.register_proxy(proxy("zz", "new"));
  auto all = reg.descriptors();
  std::vector<std::string> names, ids;
  for (const auto& d : all) {
    names.push_back(d.name);
    ids.push_back(d.tool_id);
  }
  // Eight registrations give seven entries, since zz counts once. The order is by bytes, not
  // alphabet, so capital B comes before a.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "b", "create_file", "edit_file", "zz"}));
  EXPECT_EQ(ids[1], "builtin.a");  // native before proxy on a tie
  EXPECT_EQ(ids[2], "plug.a");
  EXPECT_EQ(ids[6], "new");
  // proxy() supplies no access value, yet the listing reports readOnly, and proxies pass the Ask
  // and Inline filters below.
  EXPECT_EQ(dump(tools::descriptor::to_json(all[2])),
            R"({"toolId":"plug.a","name":"a","description":"d a","parameters":{"a":1,"type":"object"},"category":"x","access":"readOnly","source":"proxy"})");
  EXPECT_EQ(dump(tools::descriptor::to_json(all[5])),
            R"({"toolId":"builtin.edit_file","name":"edit_file","description":"Scripted edit_file","parameters":{},"category":"file","access":"proposesMutation","source":"native"})");

  auto names_of = [](const std::vector<tools::descriptor::ToolDescriptor>& v) {
    std::vector<std::string> out;
    for (const auto& d : v) out.push_back(d.name);
    return out;
  };
  using tools::descriptor::allowed_tools;
  // Agent keeps the whole list. Ask drops both mutating tools, and Inline lets edit_file back in
  // but not create_file. The order is the same in all three.
  EXPECT_EQ(names_of(allowed_tools(ChatMode::Agent, all)), names);
  EXPECT_EQ(names_of(allowed_tools(ChatMode::Ask, all)), (std::vector<std::string>{"B", "a", "a", "b", "zz"}));
  EXPECT_EQ(names_of(allowed_tools(ChatMode::Inline, all)),
            (std::vector<std::string>{"B", "a", "a", "b", "edit_file", "zz"}));

  reg.unregister_proxy("zz");
  // This name was never registered, and removing it must pass quietly.
  reg.unregister_proxy("never");
  EXPECT_FALSE(reg.get_proxy("zz"));
  EXPECT_TRUE(reg.get_native("a"));
  // Lookup is exact about case: a was registered, A was not.
  EXPECT_FALSE(reg.get_native("A"));

  // Leaving parameters out is refused, but an explicit null is accepted, and unknown keys are
  // ignored.
  EXPECT_FALSE(tools::proxy::read_proxy_descriptor(Json::parse(R"({"toolId":"a","name":"n","description":"d","category":"c"})")));
  EXPECT_TRUE(tools::proxy::read_proxy_descriptor(
      Json::parse(R"({"toolId":"a","name":"n","description":"d","category":"c","parameters":null,"more":1})")));
}

// Each block takes a pending call through a different ending. It all runs on one thread, so a wait
// returns only because the channel already holds a value or is closed; a broker that left it open
// would hang the test.
TEST(AiRecords, ProxyBroker) {
  tools::proxy::ProxyBroker broker;
  // Answered twice: delivered once, then unknown.
  {
    auto p = broker.register_pending("c1");
    ASSERT_TRUE(p.registered);
    // The answer comes before the wait, so the channel has to hold it until it is read.
    EXPECT_TRUE(broker.resolve("c1", {"out", true}));
    auto r = p.receiver.wait();
    ASSERT_EQ(r.status, tavo::RecvStatus::Value);
    EXPECT_EQ(r.value->output, "out");
    EXPECT_TRUE(r.value->is_error);
    // The first answer took the entry out, so the id is no longer known.
    EXPECT_EQ(broker.resolve("c1", {"again", false}).error().display(), "Tool not found: c1");
  }
  // Cleared (timed out): a late answer is refused.
  {
    auto p = broker.register_pending("c2");
    broker.clear("c2");
    // Clearing must wake the waiter with Closed instead of leaving it blocked.
    EXPECT_EQ(p.receiver.wait().status, tavo::RecvStatus::Closed);
    EXPECT_EQ(broker.resolve("c2", {}).error().display(), "Tool not found: c2");
  }
  // The waiter is gone: the answer fails, and the entry is gone too.
  {
    { auto p = broker.register_pending("c3"); }
    // The braces above destroy the receiver before this answer. The first error is a State error
    // because the id was still known; the second differs because the failed attempt removed it.
    EXPECT_EQ(broker.resolve("c3", {}).error().display(), "State error: Proxy call c3 is no longer pending");
    EXPECT_EQ(broker.resolve("c3", {}).error().display(), "Tool not found: c3");
  }
  // A second call under a pending id is refused; the first keeps its channel.
  {
    auto first = broker.register_pending("dup");
    auto second = broker.register_pending("dup");
    // The refused caller still gets a receiver, but one already closed, so waiting on it cannot
    // block.
    EXPECT_FALSE(second.registered);
    EXPECT_EQ(second.receiver.wait().status, tavo::RecvStatus::Closed);
    // Had the second registration replaced the first, this answer would not reach the first
    // receiver.
    EXPECT_TRUE(broker.resolve("dup", {"one", false}));
    EXPECT_EQ(first.receiver.wait().value->output, "one");
  }
}

}  // namespace
}  // namespace tavo_ai
