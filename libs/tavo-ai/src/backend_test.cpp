// The two model back ends against their loopback stand-ins (tests/standin), alone and through
// the real agent loop; the event-stream reader; request conversions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "scripted.hpp"
#include "sse.hpp"
#include "standin.hpp"
#include "tavo_ai/provider/gemini.hpp"
#include "tavo_ai/provider/remote.hpp"
#include "test_time.hpp"

namespace tavo_ai {
namespace {

using namespace std::chrono_literals;
using namespace types;
using provider::CompletionTurnRequest;
using provider::StreamItem;
using provider::gemini::GeminiBackend;
using provider::remote::RemoteBackend;
using testing::Harness;
namespace ai_v1 = tavo_contract::ai_v1;
using testing::ScriptedHost;
using testing::StandIn;
using tools::descriptor::ToolDescriptor;
using J = nlohmann::json;

// Order-insensitive form for comparisons.
J norm(const Json& j) { return J::parse(j.dump()); }

// The back ends under test send this key and the tests search recorded requests for it, so the
// text must be unusual enough not to turn up in another header or in the body by chance.
constexpr const char* kKey = "k-3f9c-DISTINCTIVE-77a1";

// Flattens one stream item to a line, so that a whole stream can be compared as a list of strings.
// Usage follows a slash as input, output, total and cached tokens and is left out when absent: a
// stop with 5, 0, 9 and 0 gives "finished:stop/5,0,9,0".
std::string render(const StreamItem& item) {
  if (!item) return "error:" + item.error().display();
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, provider::TextDelta>) {
          return "text:" + e.text;
        } else if constexpr (std::is_same_v<E, provider::ToolCalls>) {
          std::string out = "calls:";
          // Name and arguments are joined without a separator, and so are several calls in one
          // item: a call of t with no arguments reads "calls:t{}".
          for (const auto& c : e.calls) out += c.tool_name + c.arguments.dump();
          return out;
        } else {
          // This branch takes whatever is neither text nor calls. An event type added to the
          // variant without a reason and a usage stops the build here instead of being rendered
          // wrongly.
          std::string out = "finished:" + std::string(finish_reason_text(e.reason));
          if (e.usage)
            out += fmt::format("/{},{},{},{}", e.usage->input_tokens, e.usage->output_tokens, e.usage->total_tokens,
                               e.usage->cached_input_tokens);
          return out;
        }
      },
      *item);
}

// Reads a turn's stream to its end. A failure to start gives the single line "open:...", a failure
// while reading gives an "error:..." line, so the prefix pins the stage at which a back end
// reports a fault. The loop goes on after an error item and stops only at an empty one; a back end
// that kept producing items after an error would therefore show up as extra lines.
std::vector<std::string> drain(const provider::CompletionBackend& b, CompletionTurnRequest req) {
  auto s = b.stream_turn(std::move(req));
  if (!s) return {"open:" + s.error().display()};
  std::vector<std::string> out;
  while (auto item = (*s)->next({})) out.push_back(render(*item));
  return out;
}

// Expected lines ending in "*" match by prefix.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want, const std::string& name) {
  // The fatal assertion leaves only this helper, which keeps the loop below from indexing past the
  // shorter list while the caller's table goes on with its next case.
  ASSERT_EQ(got.size(), want.size()) << name << ": " << Json(got).dump();
  for (size_t i = 0; i < want.size(); ++i) {
    // "error:x*" accepts "error:x" followed by anything. It serves messages whose tail comes from
    // a library and may differ between systems.
    if (want[i].ends_with("*"))
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1))) << name << ": " << got[i];
    else
      EXPECT_EQ(got[i], want[i]) << name;
  }
}

// The smallest valid turn: one user message. The model named here must not reach the wire, because
// both back ends use the model given to create; the URL and body checks further down look for that
// one.
CompletionTurnRequest hello(std::optional<std::string> auth = std::nullopt) {
  CompletionTurnRequest r;
  r.model = "ignored";
  r.messages = {UserMessage{"hi", std::nullopt}};
  r.authorization = std::move(auth);
  return r;
}

// The two trailing empty braces give the first enumerators, ReadOnly and Native. The parameters
// can be replaced by null to provoke the refusals of the request conversions.
ToolDescriptor tool(std::string name, Json params = {{"type", "object"}}) {
  return ToolDescriptor{"builtin." + name, name, "d " + name, std::move(params), "c", {}, {}};
}

struct Case {
  std::string name;
  Json round;
  std::vector<std::string> want;
};

// ---- the event-stream reader ----

TEST(EventStream, AnySplitOfTheBytesGivesTheSameEvents) {
  // Mixes the three line endings the event-stream format allows (CRLF, LF and CR) with a comment
  // and with event, id and retry fields, none of which may leak into the data. The last event has
  // no blank line after it and so must never be delivered.
  const std::string input =
      ": keepalive\r\n"
      "data: one\r\n\r\n"
      "event: x\nid: 7\ndata: two\ndata:  lines\n\n"
      "data: caf\xC3\xA9 \xF0\x9F\x98\x80\r\r"
      "retry: 5\r\n"
      "data\n\n"
      "data: unfinished";
  // Two data lines join with a newline, and only one space after the colon is dropped, hence the
  // space before "lines". A bare "data" line still makes an event, with empty text.
  const std::vector<std::string> want = {"one", "two\n lines", "caf\xC3\xA9 \xF0\x9F\x98\x80", ""};
  // The first cut visits each byte position, both ends included, and the second piece is 0, 1 or 7
  // bytes long. That splits CRLF pairs, field names and multi-byte characters, and also feeds
  // empty pieces, so the parser has to carry its state from one call to the next.
  for (size_t cut1 = 0; cut1 <= input.size(); ++cut1) {
    for (size_t cut2 : {cut1, cut1 + 1, cut1 + 7}) {
      if (cut2 > input.size()) continue;
      // A new parser for each pair of cuts, since the unfinished tail stays behind in the old one.
      // The bound of 1024 is larger than the whole input and plays no part here.
      provider::sse::Parser p(1024);
      std::vector<std::string> got;
      ASSERT_TRUE(p.feed(std::string_view(input).substr(0, cut1), got));
      ASSERT_TRUE(p.feed(std::string_view(input).substr(cut1, cut2 - cut1), got));
      ASSERT_TRUE(p.feed(std::string_view(input).substr(cut2), got));
      ASSERT_EQ(got, want) << "cuts " << cut1 << "," << cut2;
    }
  }
}

// The first event is one line of exactly 16 bytes and passes. The second carries 20 bytes of data
// in two lines and must fail although no blank line has closed it yet, so the bound applies while
// an event is still being gathered.
TEST(EventStream, AnEventPastTheBoundFails) {
  provider::sse::Parser p(16);
  std::vector<std::string> got;
  EXPECT_TRUE(p.feed("data: 0123456789\n\n", got));
  auto r = p.feed("data: 0123456789\ndata: 0123456789\n", got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "server-sent event exceeds 16 bytes");
  // A line that never ends must count against the bound too; otherwise a server could make the
  // buffer grow without limit by leaving out line ends.
  provider::sse::Parser q(16);
  EXPECT_FALSE(q.feed(std::string(40, 'x'), got));  // one line without an end
}

// ---- Gemini ----

TEST(GeminiRequest, Conversions) {
  // Carries three different ids to show which one goes out: the provider's "p1" becomes the id,
  // while "c1" and "t1" stay local. The signature holds the byte 0xFF, which is not valid UTF-8
  // and is expected back as the replacement character U+FFFD.
  ModelToolCall a{"c1", "read_file", Json{{"path", "a.md"}}, std::vector<uint8_t>{'s', 0xFF, 'g'}, "t1", "p1"};
  // The counterpart with nothing optional: null arguments must become an empty object, and with no
  // provider id the id member is left out altogether instead of being sent empty.
  ModelToolCall b{"c2", "list_files", Json(nullptr), std::nullopt, std::nullopt, std::nullopt};
  CompletionTurnRequest r;
  r.system_prompt = "sys";
  r.messages = {UserMessage{"q", std::nullopt},
                AssistantMessage{"", {a, b}},
                ToolResultMessage{"c1", "read_file", "body", false, "t1", "p1"},
                ToolResultMessage{"c2", "list_files", "[]", true, std::nullopt, std::nullopt}};
  r.tools = {tool("read_file")};
  auto body = GeminiBackend::request_body(r);
  ASSERT_TRUE(body) << body.error().display();
  // The two tool results in a row share one user entry, in the order of the calls they answer. The
  // assistant's empty text makes no part of its own, and the error flag of the second result does
  // not appear in the body. The comparison goes through norm, so the order of members does not
  // matter.
  EXPECT_EQ(norm(*body), J::parse(R"({
    "contents": [
      {"role": "user", "parts": [{"text": "q"}]},
      {"role": "model", "parts": [
        {"functionCall": {"name": "read_file", "args": {"path": "a.md"}, "id": "p1"}, "thoughtSignature": "s\ufffdg"},
        {"functionCall": {"name": "list_files", "args": {}}}]},
      {"role": "user", "parts": [
        {"functionResponse": {"name": "read_file", "id": "p1", "response": {"result": "body"}}},
        {"functionResponse": {"name": "list_files", "response": {"result": "[]"}}}]}],
    "systemInstruction": {"parts": [{"text": "sys"}]},
    "tools": [{"functionDeclarations": [{"name": "read_file", "description": "d read_file", "parameters": {"type": "object"}}]}]
  })"));

  // Each request breaks one rule. The system and assistant cases also hold a good user message,
  // which makes sure that the refusal is about the bad message and not about an empty list.
  const std::vector<std::pair<CompletionTurnRequest, std::string>> bad = {
      {CompletionTurnRequest{}, "Invalid arguments: Completion request requires at least one message"},
      {CompletionTurnRequest{"m", {}, {SystemMessage{"s"}, UserMessage{"q", {}}}, {}, {}},
       "Invalid arguments: System messages should be passed via the system prompt"},
      {CompletionTurnRequest{"m", {}, {AssistantMessage{}, UserMessage{"q", {}}}, {}, {}},
       "Invalid arguments: Assistant message cannot be empty"},
      {CompletionTurnRequest{"m", {}, {UserMessage{"q", {}}}, {tool("t", Json(nullptr))}, {}},
       "Invalid arguments: tool parameters of 't' are not a JSON object"},
  };
  for (const auto& [req, text] : bad) {
    auto e = GeminiBackend::request_body(req);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), text);
  }
}

class GeminiStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { si_ = new StandIn("gemini.mjs"); }
  static void TearDownTestSuite() {
    delete si_;
    si_ = nullptr;
  }
  void SetUp() override { ::setenv("TAVO_GEMINI_URL_OVERRIDE", si_->origin().c_str(), 1); }
  void TearDown() override { ::unsetenv("TAVO_GEMINI_URL_OVERRIDE"); }
  static void script(Json rounds, std::string key = kKey) {
    si_->control({{"op", "script"}, {"key", key}, {"rounds", std::move(rounds)}});
  }
  // Unwrapped without a check: creation sends nothing and fails only for a key that cannot go in a
  // header, which kKey can.
  static std::shared_ptr<GeminiBackend> backend() { return *GeminiBackend::create(kKey, "gemini-test"); }
  static StandIn* si_;
};
StandIn* GeminiStandIn::si_ = nullptr;

// Builds one round. The extra members sit beside the steps and shape the whole answer, such as its
// line endings or the way the connection ends.
Json steps(Json s, Json extra = Json::object()) {
  extra["steps"] = std::move(s);
  return extra;
}

// Text of `depth` nested arrays.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// A stream chunk whose one tool call has arguments {"a": <depth arrays>}: the chunk nests 8 levels
// down to the arguments object, so 248 arrays make 256 levels in all.
std::string deep_call_chunk(size_t depth) {
  return R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"t","args":{"a":)" + nested(depth) +
         "}}}]}}]}";
}

// Beyond the texts of the errors, the table fixes some quieter rules: empty text makes no item, a
// missing token count reads as 0, thoughts are dropped, and a reply with a tool call finishes as
// toolCalls. A stream that ends without a final chunk still gets its finished item, and a second
// final chunk adds none.
TEST_F(GeminiStandIn, FaultTable) {
  // The text alone is as long as the largest accepted event, so the JSON around it is what takes
  // the event past the bound.
  const std::string big(provider::gemini::kMaxEventBytes, 'x');
  // The nesting cases sit on both sides of the cap: 248 arrays are accepted, 249 are refused, and
  // 50,000 must be refused with the same message without exhausting the stack. In the reset case
  // the delay gives the text time to reach the client before the connection breaks. The HTTP error
  // is the one row that fails on opening, since its status is known before any event.
  const std::vector<Case> cases = {
      {"pieces and usage without candidates count",
       steps({{{"text", "Hel"}}, {{"text", ""}}, {{"text", "lo"}},
              {{"final", {{"usage", {{"promptTokenCount", 5}, {"totalTokenCount", 9}}}}}}}),
       {"text:Hel", "text:lo", "finished:stop/5,0,9,0"}},
      {"thought skipped, call with signature",
       steps({{{"text", "hmm"}, {"thought", true}},
              {{"call", {{"name", "read_file"}, {"args", {{"path", "a"}}}, {"signature", "sig"}}}},
              {{"final", {{"usage", {{"promptTokenCount", 1}, {"candidatesTokenCount", 2}, {"totalTokenCount", 3}}}}}}}),
       {"calls:read_file{\"path\":\"a\"}", "finished:toolCalls/1,2,3,0"}},
      {"call without arguments and no final chunk", steps({{{"call", {{"name", "t"}}}}}),
       {"calls:t{}", "finished:toolCalls"}},
      {"text after the final chunk", steps({{{"text", "a"}}, {{"final", Json::object()}}, {{"text", "b"}}, {{"final", Json::object()}}}),
       {"text:a", "finished:stop", "text:b"}},
      {"LF endings and keepalive comments",
       steps({{{"comment", "keepalive"}}, {{"text", "a"}}, {{"comment", "keepalive"}}, {{"final", Json::object()}}},
             {{"eol", "\n"}}),
       {"text:a", "finished:stop"}},
      {"CR endings written byte by byte",
       steps({{{"text", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}, {{"final", Json::object()}}}, {{"eol", "\r"}, {"byteByByte", true}}),
       {"text:caf\xC3\xA9 \xF0\x9F\x98\x80", "finished:stop"}},
      {"malformed chunk ends the stream",
       steps({{{"text", "a"}}, {{"raw", "{not json"}}, {{"text", "b"}}}),
       {"text:a", "error:Provider request failed: malformed stream chunk: not a JSON object"}},
      {"tool arguments nested to the cap", steps({{{"raw", deep_call_chunk(248)}}}),
       {"calls:t{\"a\":[[[*", "finished:toolCalls"}},
      {"tool arguments nested past the cap", steps({{{"raw", deep_call_chunk(249)}}}),
       {"error:Provider request failed: malformed stream chunk: JSON nested more than 256 levels deep"}},
      {"tool arguments nested 50,000 deep", steps({{{"raw", deep_call_chunk(50000)}}}),
       {"error:Provider request failed: malformed stream chunk: JSON nested more than 256 levels deep"}},
      {"error chunk", steps({{{"data", {{"error", {{"code", 500}, {"message", "boom"}}}}}}}),
       {"error:Provider request failed: stream error: boom"}},
      {"reset mid-stream", steps({{{"text", "a"}}, {{"delayMs", 100}}}, {{"end", "reset"}}),
       {"text:a", "error:Provider request failed: HTTP request failed: *"}},
      {"over-long event", steps({{{"text", big}}}),
       {"error:Provider request failed: server-sent event exceeds 4194304 bytes"}},
      {"HTTP error",
       {{"status", 429}, {"error", {{"error", {{"code", 429}, {"message", "Quota exceeded"}, {"status", "RESOURCE_EXHAUSTED"}}}}}},
       {"open:Provider request failed: HTTP 429: Quota exceeded"}},
  };
  for (const auto& c : cases) {
    // One round for the one request that follows, with a new back end, so a case that leaves its
    // connection broken does not affect the next.
    script(Json::array({c.round}));
    expect_lines(drain(*backend(), hello()), c.want, c.name);
  }
  script(Json::array(), "another-key");
  expect_lines(drain(*backend(), hello()), {"open:Provider request failed: HTTP 403: API key not valid."}, "wrong key");
  ::setenv("TAVO_GEMINI_URL_OVERRIDE", "http://127.0.0.1:1", 1);
  // Nothing is expected to listen on this port, so the connection itself fails. The back end is
  // made after the variable has changed and therefore uses the new origin; the rest of the message
  // is libcurl's and is matched by prefix only.
  expect_lines(drain(*backend(), hello()), {"open:Provider request failed: HTTP request failed: *"}, "refused");
}

TEST_F(GeminiStandIn, KeyOnlyInItsHeaderAndOverrideOnlyForLoopback) {
  script(Json::array({steps({{{"text", "a"}}})}));
  drain(*backend(), hello());
  const Json entry = si_->dump()["log"][0];
  // The exact match also proves that the key is not in the query string, where servers and proxies
  // tend to log it.
  EXPECT_EQ(entry["url"], "/v1beta/models/gemini-test:streamGenerateContent?alt=sse");
  // Counted because the loop alone would pass if the key header were missing; the count must end
  // at exactly one.
  int seen = 0;
  for (const auto& h : entry["headers"]) {
    if (h[0] == "x-goog-api-key") {
      EXPECT_EQ(h[1], kKey);
      ++seen;
    } else {
      EXPECT_EQ(h[1].get<std::string>().find(kKey), std::string::npos) << h[0];
    }
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(entry["body"].get<std::string>().find(kKey), std::string::npos);

  // These must all fall back to the built-in origin: hosts outside loopback, a URL with a path,
  // and URLs with user information. In the last one the loopback text is only the user part and
  // the real host follows the @, so a check of the prefix would send the key to a foreign host.
  for (const char* url : {"http://example.invalid", "http://10.0.0.1:80", "http://127.0.0.1:5/path", "http://u@127.0.0.1:5",
                          "http://u:p@localhost:5", "http://127.0.0.1:5@example.invalid"}) {
    ::setenv("TAVO_GEMINI_URL_OVERRIDE", url, 1);
    EXPECT_EQ(provider::gemini::base_url(), "https://generativelanguage.googleapis.com") << url;
  }
  // A bracketed IPv6 host and a bare trailing slash are accepted. Only the difference from the
  // default is checked, not the exact form of the origin.
  for (const char* url : {"http://[::1]:5", "https://localhost:5/"}) {
    ::setenv("TAVO_GEMINI_URL_OVERRIDE", url, 1);
    EXPECT_NE(provider::gemini::base_url(), "https://generativelanguage.googleapis.com") << url;
  }
}

// Two rounds through the loop: the thought signature and the call id come back unchanged (the
// stand-in refuses them otherwise), and the tool result names its function.
TEST_F(GeminiStandIn, ToolRoundKeepsSignatureAndNamesTheResult) {
  // The first round asks for a tool and the second answers in text, so the loop has to run the
  // tool and send a second request to reach "done".
  script(Json::array(
      {steps({{{"call", {{"name", "read_file"}, {"args", {{"path", "a.md"}}}, {"id", "fc-1"}, {"signature", "sig/1+"}}}},
              {{"final", Json::object()}}}),
       steps({{{"text", "done"}}, {{"final", Json::object()}}})}));
  Harness h(backend());
  // Read-only, so the call runs without waiting for an approval that nobody here would give.
  register_tool(h.app(), std::make_shared<testing::ScriptedTool>(
                             "read_file", tools::descriptor::ToolAccess::ReadOnly,
                             [](const auto&, const Json&) -> std::expected<tools::native::NativeToolResult,
                                                                           tools::native::NativeToolError> {
                               return tools::native::NativeToolResult{"contents", std::nullopt, std::nullopt};
                             }));
  const auto sid = h.new_session("agent");
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "agent"}, {"content", "go"}}));
  const auto done = h.wait_done(sid);
  EXPECT_EQ(done.payload["finishReason"], "stop") << Json(h.event_names(sid)).dump();
  const Json log = si_->dump()["log"];
  ASSERT_EQ(log.size(), 2u);
  const Json second = Json::parse(log[1]["body"].get<std::string>())["contents"];
  // The second request repeats the whole conversation: the user's text, the model's call and the
  // tool's result.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(norm(second[1]), J::parse(R"({"role":"model","parts":[{"functionCall":{"name":"read_file",
      "args":{"path":"a.md"},"id":"fc-1"},"thoughtSignature":"sig/1+"}]})"));
  EXPECT_EQ(norm(second[2]), J::parse(R"({"role":"user","parts":[{"functionResponse":{"name":"read_file","id":"fc-1",
      "response":{"result":"contents"}}}]})"));
}

// ---- remote ----

TEST(RemoteRequest, Conversions) {
  using M = ai_v1::ConversationMode;
  // Varies just the two inputs the mode is derived from, the system prompt's wording and the
  // presence of tools.
  auto mode = [](std::optional<std::string> sp, bool tools) {
    CompletionTurnRequest r = hello();
    r.system_prompt = std::move(sp);
    if (tools) r.tools = {tool("t")};
    return provider::remote::conversation_mode(r);
  };
  // "Inline" wins when both phrases occur. "Ask mode" in turn outranks the presence of tools, as
  // the next line shows.
  EXPECT_EQ(mode("Inline and Ask mode", false), M::CONVERSATION_MODE_INLINE);
  EXPECT_EQ(mode("You are in Ask mode", true), M::CONVERSATION_MODE_ASK);
  // The match is case-sensitive: neither phrase is found here, so the tools decide and give agent
  // mode. Without a prompt they decide as well: ask with none, agent with some.
  EXPECT_EQ(mode("inline ask mode", true), M::CONVERSATION_MODE_AGENT);
  EXPECT_EQ(mode(std::nullopt, false), M::CONVERSATION_MODE_ASK);
  EXPECT_EQ(mode(std::nullopt, true), M::CONVERSATION_MODE_AGENT);

  CompletionTurnRequest r;
  r.system_prompt = "sys";
  // Two user messages show that the separate message member takes the latest one, even with an
  // assistant message and a tool result after it. A system message inside the history is accepted
  // here, though the Gemini conversion refuses it.
  r.messages = {SystemMessage{""}, UserMessage{"first", {}}, UserMessage{"latest", {}},
                AssistantMessage{"", {ModelToolCall{"c1", "t", Json(nullptr), std::vector<uint8_t>{0xFF}, std::nullopt, "p"}}},
                ToolResultMessage{"c1", "t", "out", false, std::nullopt, "p"}};
  r.tools = {tool("t", {{"type", "object"}, {"n", 2}})};
  auto req = provider::remote::complete_request(r, "model-x");
  ASSERT_TRUE(req);
  auto json = ai_v1::to_json(*req);
  ASSERT_TRUE(json);
  // The signature travels as Base64: the single byte 0xFF gives "/w==". Null arguments become an
  // empty object. The assistant's empty content is left out while the system message keeps its
  // own, and a false isError is written out.
  EXPECT_EQ(J::parse(*json), J::parse(R"({"mode":"CONVERSATION_MODE_AGENT","message":"latest","model":"model-x",
    "messages":[{"role":"CHAT_MESSAGE_ROLE_SYSTEM","content":""},{"role":"CHAT_MESSAGE_ROLE_USER","content":"first"},
      {"role":"CHAT_MESSAGE_ROLE_USER","content":"latest"},
      {"role":"CHAT_MESSAGE_ROLE_ASSISTANT","toolCalls":[{"callId":"c1","toolName":"t","arguments":{},"signature":"/w==","providerCallId":"p"}]},
      {"role":"CHAT_MESSAGE_ROLE_TOOL_RESULT","content":"out","callId":"c1","toolName":"t","isError":false,"providerCallId":"p"}],
    "tools":[{"name":"t","description":"d t","parameters":{"n":2,"type":"object"}}],"systemPrompt":"sys"})"));

  // A history without a user message is no error; the message member is simply empty.
  r.messages = {ToolResultMessage{"c", "t", "o", true, {}, {}}};
  EXPECT_EQ(provider::remote::complete_request(r, "m")->message, "");
  // Tool parameters must be an object, so null is refused here although null call arguments are
  // accepted above.
  r.tools = {tool("t", Json(nullptr))};
  EXPECT_EQ(provider::remote::complete_request(r, "m").error().display(),
            "Invalid arguments: tool parameters not encodable as proto Struct: expected a JSON object, got null");
  r.tools = {};
  // An array is refused as call arguments; only null gets the lenient reading as an empty object.
  r.messages = {AssistantMessage{"", {ModelToolCall{"c", "t", Json::array(), {}, {}, {}}}}};
  EXPECT_EQ(provider::remote::complete_request(r, "m").error().kind, AiError::Kind::InvalidArguments);
}

TEST(RemoteBackendNew, RefusesBadOrClearTextUrls) {
  // A URL that cannot be parsed is echoed in the message, so a user can see which setting is
  // wrong.
  EXPECT_TRUE(RemoteBackend::create("::", "m").error().display().starts_with("Provider init failed: invalid AI base URL '::': "));
  for (const char* url : {"http://example.invalid/ai", "http://192.168.1.2", "ftp://127.0.0.2"})
    EXPECT_TRUE(RemoteBackend::create(url, "m").error().display().starts_with("Provider init failed: ")) << url;
  // Over https the host is free; plain http passes only for loopback, with or without a port or
  // path and in IPv6 form too.
  for (const char* url : {"https://example.invalid/ai", "http://127.0.0.1:9/ai/", "http://localhost", "http://[::1]:4"})
    EXPECT_TRUE(RemoteBackend::create(url, "m")) << url;
}

// Works like the Gemini fixture, but the address goes straight to create, so no environment
// variable is involved.
class RemoteStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { si_ = new StandIn("ai-server.mjs"); }
  static void TearDownTestSuite() {
    delete si_;
    si_ = nullptr;
  }
  // Here the extra members belong to the control message as a whole, such as the accepted tokens
  // and the way of refusing; those passed to steps belong to a single round.
  static void script(Json rounds, Json extra = Json::object()) {
    extra["op"] = "ai.script";
    extra["rounds"] = std::move(rounds);
    si_->control(extra);
  }
  // Ends in a path with a slash on purpose: the method name must be appended with exactly one
  // slash between, which the test of the request form checks.
  static std::string url() { return si_->origin() + "/ai/"; }
  static std::shared_ptr<RemoteBackend> backend(std::chrono::milliseconds t = tavo_contract::kAiTimeout) {
    return *RemoteBackend::create(url(), "model-r", t);
  }
  static Json calls() { return si_->dump()["ai"]["calls"]; }
  static StandIn* si_;
};
StandIn* RemoteStandIn::si_ = nullptr;

// Unlike Gemini's, this stream must close with a finished event; ending after deltas alone is an
// error. Text that follows the finished event is still passed on. Empty text and an empty list of
// calls make no item, and an unknown finish reason reads as stop.
TEST_F(RemoteStandIn, FaultTable) {
  // Failures of the call itself carry this double prefix. A refused token does not: it has its own
  // message, because the agent loop has to tell it apart to refresh the token.
  const std::string fail = "error:Provider request failed: Remote AI request failed: ";
  // The raw envelopes use the Connect flags, where 1 marks a compressed message and 2 the
  // end-of-stream message. An error without a message shows its code's name, but one with an empty
  // message shows nothing after the prefix. Deep nesting is skipped in an unknown member of an
  // ordinary message, yet in the end-of-stream message it makes the whole message malformed. The
  // total of "7" comes as a string, the form ProtoJSON uses for 64-bit integers.
  const std::vector<Case> cases = {
      {"text, empty text, finished, text",
       steps({{{"text", "a"}}, {{"text", ""}}, {{"finished", {{"finishReason", "FINISH_REASON_STOP"}}}}, {{"text", "b"}}}),
       {"text:a", "finished:stop", "text:b"}},
      {"deltas only", steps({{{"text", "a"}}}),
       {"text:a", "error:Provider request failed: remote stream ended without finished event"}},
      {"usage with only the total",
       steps({{{"finished", {{"finishReason", "FINISH_REASON_TOOL_CALLS"}, {"usage", {{"totalTokens", "7"}}}}}}}),
       {"finished:toolCalls/0,0,7,0"}},
      {"call without arguments, unknown finish reason",
       steps({{{"calls", Json::array()}}, {{"calls", {{{"callId", "c1"}, {"tool_name", "t"}}}}}, {{"finished", {{"finishReason", 9}}}}}),
       {"calls:t{}", "finished:stop"}},
      {"end-of-stream error without message", steps({{{"text", "a"}}, {{"error", {{"code", "unavailable"}}}}}),
       {"text:a", fail + "Unavailable"}},
      {"end-of-stream error with empty message", steps({{{"error", {{"code", "internal"}, {"message", ""}}}}}), {fail}},
      {"unauthenticated after data", steps({{{"text", "a"}}, {{"error", {{"code", "unauthenticated"}, {"message", "x"}}}}}),
       {"text:a", "error:Authorization expired or invalid."}},
      {"503 with HTML", {{"http", {{"status", 503}, {"body", "<html>down</html>"}, {"contentType", "text/html"}}}},
       {"open:Provider request failed: Remote AI request failed: HTTP error 503"}},
      {"no end-of-stream message", steps({{{"text", "a"}}}, {{"end", "none"}}),
       {"text:a", fail + "protocol error: missing end-of-stream message"}},
      {"compressed flag", steps({{{"envelope", {{"flags", 1}, {"text", "{}"}}}}}),
       {fail + "protocol error: compressed message without negotiated compression"}},
      {"two oneof members", steps({{{"message", {{"textDelta", {{"text", "a"}}}, {"finished", Json::object()}}}}}),
       {fail + "failed to decode JSON response: *"}},
      {"malformed envelope", steps({{{"envelope", {{"flags", 0}, {"text", "{\"textDelta\":"}}}}}),
       {fail + "failed to decode JSON response: *"}},
      {"unknown member nested 50,000 deep is skipped",
       steps({{{"envelope", {{"flags", 0}, {"text", "{\"textDelta\":{\"text\":\"a\",\"x\":" + nested(50000) + "}}"}}}}}),
       {"text:a", "error:Provider request failed: remote stream ended without finished event"}},
      {"end-of-stream message nested past the cap",
       steps({{{"envelope", {{"flags", 2}, {"text", "{\"error\":{\"code\":\"internal\",\"details\":" + nested(50000) + "}}"}}}}}),
       {fail + "protocol error: malformed end-of-stream message"}},
      {"reset", steps({{{"text", "a"}}, {{"delayMs", 100}}}, {{"end", "reset"}}), {"text:a", fail + "*"}},
  };
  for (const auto& c : cases) {
    script(Json::array({c.round}));
    // A bearer value is needed in each case, since a turn without one already fails on opening, as
    // checked after the loop.
    expect_lines(drain(*backend(), hello("Bearer t")), c.want, c.name);
  }
  EXPECT_EQ(drain(*backend(), hello()), std::vector<std::string>{"open:AI is not configured. Set a Gemini API key first."});

  // A refused token: HTTP 401 fails the start; unauthenticated at end of stream is the first item.
  script(Json::array(), {{"tokens", {"good"}}, {"auth", "http"}});
  EXPECT_EQ(drain(*backend(), hello("Bearer stale")), std::vector<std::string>{"open:Authorization expired or invalid."});
  script(Json::array(), {{"tokens", {"good"}}, {"auth", "eos"}});
  EXPECT_EQ(drain(*backend(), hello("Bearer stale")), std::vector<std::string>{"error:Authorization expired or invalid."});

  // A shortened deadline cuts a drip.
  script(Json::array({steps({{{"repeat", {{"count", 100}, {"everyMs", 20}, {"width", 2}}}}})}), {{"timeoutMs", 300}});
  // The drip would last 100 times 20 ms, two seconds in all, against a deadline of 300 ms.
  auto got = drain(*backend(300ms), hello("Bearer t"));
  // At least one delta before the error, which shows that the deadline covers the whole call and
  // not just the wait for a first byte.
  ASSERT_GE(got.size(), 2u);
  // A read waiting at the deadline or one begun after it.
  EXPECT_TRUE(got.back() == fail + "client-side deadline exceeded" || got.back() == fail + "request timeout") << got.back();
  // About 15 deltas fit into 300 ms; 30 leaves room for a slow machine and is still far from the
  // full 100.
  EXPECT_LT(got.size(), 30u);
}

TEST_F(RemoteStandIn, RequestFormAndHeaders) {
  script(Json::array({steps({{{"finished", Json::object()}}})}));
  CompletionTurnRequest r = hello("Bearer tok-1");
  r.system_prompt = "Ask mode";
  EXPECT_EQ(drain(*backend(), r), std::vector<std::string>{"finished:stop"});
  const Json call = calls()[0];
  EXPECT_EQ(call["url"], "/ai/tavo.ai.v1.AIService/Complete");
  // The model is the back end's own and not the request's "ignored". The system prompt has its own
  // member instead of a place among the messages, and with no tools the tools member is absent.
  EXPECT_EQ(norm(call["request"]), J::parse(R"({"mode":"CONVERSATION_MODE_ASK","message":"hi","model":"model-r",
      "messages":[{"role":"CHAT_MESSAGE_ROLE_USER","content":"hi"}],"systemPrompt":"Ask mode"})"));
  std::map<std::string, std::string> headers;
  for (const auto& h : call["headers"]) headers[h[0].get<std::string>()] = h[1];
  EXPECT_EQ(headers["authorization"], "Bearer tok-1");
  // The default deadline, three minutes in milliseconds, is told to the server as well, so both
  // sides can give up at the same time.
  EXPECT_EQ(headers["connect-timeout-ms"], "180000");
  EXPECT_FALSE(call.contains("refused"));
}

// The loop's single refresh: a 401 and an end-of-stream refusal before data each give one
// refresh and a second request with the new token; a refusal after data is not retried.
TEST_F(RemoteStandIn, AuthorizationThroughTheLoop) {
  for (const char* auth : {"http", "eos"}) {
    script(Json::array({steps({{{"text", "ok"}}, {{"finished", Json::object()}}})}), {{"tokens", {"new"}}, {"auth", auth}});
    Harness h(backend(), false);
    auto host = std::make_shared<ScriptedHost>();
    // Gives the new token only when asked to refresh. A loop that repeated the request without
    // refreshing would be refused again.
    host->header = [](bool refresh) -> std::expected<std::optional<std::string>, AiError> {
      return std::optional<std::string>(refresh ? "Bearer new" : "Bearer old");
    };
    h.state().set_host(host);
    const auto sid = h.new_session("ask");
    ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "go"}}));
    EXPECT_EQ(h.wait_done(sid).payload["finishReason"], "stop") << auth;
    EXPECT_EQ(host->refreshes(), 1) << auth;
    const Json c = calls();
    ASSERT_EQ(c.size(), 2u) << auth;
    EXPECT_TRUE(c[0]["refused"].get<bool>());
    EXPECT_FALSE(c[1].contains("refused"));
  }
  // Here text arrives before the refusal. Another attempt would show the user that text twice, so
  // the turn must end in an error with no refresh and a single request.
  script(Json::array({steps({{{"text", "a"}}, {{"error", {{"code", "unauthenticated"}}}}})}));
  Harness h(backend(), false);
  auto host = std::make_shared<ScriptedHost>();
  host->header = [](bool) -> std::expected<std::optional<std::string>, AiError> { return std::optional<std::string>("Bearer x"); };
  h.state().set_host(host);
  const auto sid = h.new_session("ask");
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "go"}}));
  EXPECT_EQ(h.wait_done(sid).payload["finishReason"], "error");
  EXPECT_EQ(h.wait_for("ai:error", sid).payload["message"], "Authorization expired or invalid.");
  EXPECT_EQ(host->refreshes(), 0);
  EXPECT_EQ(calls().size(), 1u);
}

// ---- cancelling, per back end ----

// When the stand-in saw the client leave its first request (null if it did not).
Json wait_left(const std::function<Json()>& calls) {
  const auto give_up = std::chrono::steady_clock::now() + tavo_test::scaled(5s);
  Json left;
  while ((left = calls()[0]["left"]).is_null() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  return left;
}

// With a delta every 10 ms for ten seconds, a cancel at 1 s ends the turn as cancelled and the
// stand-in sees the client leave before its answer ended (it records `left` only then).
void cancel_midstream(Harness& h, const StandIn& si, const std::function<Json()>& calls) {
  const auto sid = h.new_session("ask");
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "go"}}));
  // Waiting for the first chunk makes sure that the cancel meets a running transfer and not one
  // still being set up.
  h.wait_for("ai:stream-chunk", sid);
  std::this_thread::sleep_for(1s);
  const int64_t cancel_us = testing::now_us();
  ASSERT_TRUE(h.call("ai_cancel", {{"sessionId", sid}}));
  EXPECT_EQ(h.wait_done(sid).payload["finishReason"], "cancelled");
  const Json left = wait_left(calls);
  ASSERT_FALSE(left.is_null()) << "the client never left";
  EXPECT_GE(left.get<int64_t>(), cancel_us);
  (void)si;
}

// A server that took the request and never answers, not even its headers: a cancel still ends
// the turn at once, and the stand-in sees the client leave.
void cancel_before_first_byte(Harness& h, const std::function<Json()>& calls) {
  const auto sid = h.new_session("ask");
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "go"}}));
  // Waits up to about five seconds for the request to be recorded. Cancelling sooner could stop
  // the turn before anything was sent and would prove nothing about a silent server.
  for (int i = 0; i < 500 && calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(calls().empty()) << "the request never arrived";
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(h.call("ai_cancel", {{"sessionId", sid}}));
  EXPECT_EQ(h.wait_done(sid).payload["finishReason"], "cancelled");
  EXPECT_FALSE(wait_left(calls).is_null()) << "the client never left";
  // The session takes the next message.
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "again"}}));
  // The second done event belongs to the second message. It can only come if the cancelled turn
  // has released the session, as a turn still running would block the next.
  h.wait_count("ai:done", sid, 2);
  // Overwritten by each done event, so the newest remains: the first was "cancelled", the second
  // must be "stop".
  Json last;
  for (const auto& e : h.events(sid))
    if (e.name == "ai:done") last = e.payload["finishReason"];
  EXPECT_EQ(last, "stop");
}

TEST_F(GeminiStandIn, CancelBeforeTheFirstByte) {
  // The silent round swallows the first message; the second round answers the message sent after
  // the cancel.
  script(Json::array({{{"silent", true}}, steps({{{"text", "late"}}, {{"final", Json::object()}}})}));
  Harness h(backend());
  cancel_before_first_byte(h, [] { return si_->dump()["log"]; });
}

TEST_F(RemoteStandIn, CancelBeforeTheFirstByte) {
  script(Json::array({{{"silent", true}}, steps({{{"text", "late"}}, {{"finished", Json::object()}}})}));
  Harness h(backend(), false);
  auto host = std::make_shared<ScriptedHost>();
  // Needed in the remote tests, because without an authorization value this back end refuses the
  // turn before there is a transfer to cancel.
  host->header = [](bool) -> std::expected<std::optional<std::string>, AiError> { return std::optional<std::string>("Bearer x"); };
  h.state().set_host(host);
  cancel_before_first_byte(h, [] { return calls(); });
}

TEST_F(GeminiStandIn, CancelEndsTheTransfer) {
  script(Json::array({steps({{{"repeat", {{"count", 1000}, {"everyMs", 10}}}}})}));
  Harness h(backend());
  cancel_midstream(h, *si_, [] { return si_->dump()["log"]; });
}

TEST_F(RemoteStandIn, CancelEndsTheTransfer) {
  script(Json::array({steps({{{"repeat", {{"count", 1000}, {"everyMs", 10}}}}})}));
  Harness h(backend(), false);
  auto host = std::make_shared<ScriptedHost>();
  host->header = [](bool) -> std::expected<std::optional<std::string>, AiError> { return std::optional<std::string>("Bearer x"); };
  h.state().set_host(host);
  cancel_midstream(h, *si_, [] { return calls(); });
}

}  // namespace
}  // namespace tavo_ai

#ifdef TAVO_CONTRACT_DESCRIPTORS
namespace tavo_ai {
namespace {

// The remote back end against the independent Connect peer (stock runtimes), through the loop.
TEST(RemotePeer, StreamAndStaleBearer) {
  const auto dir = testing::source_dir() / "tests" / "contract_peer";
  if (!std::filesystem::exists(dir / "node_modules" / "@connectrpc" / "connect-node"))
    GTEST_SKIP() << "npm packages of tests/contract_peer are not installed";
  testing::Child peer({"node", (dir / "server.mjs").string(), TAVO_CONTRACT_DESCRIPTORS});
  // The peer prints the port it listens on as its first line, so reading it also waits until the
  // peer is ready to be called.
  const auto port = peer.read_line();
  ASSERT_TRUE(port && !port->empty());
  auto backend = *RemoteBackend::create("http://127.0.0.1:" + *port, "m");
  // The total stays 0 beside 12 input and 3 output tokens: the back end passes the counts on and
  // does not add them up to 15.
  expect_lines(drain(*backend, hello("Bearer fresh")), {"text:hi", "calls:t{}", "finished:toolCalls/12,3,0,0"}, "peer");

  Harness h(backend, false);
  auto host = std::make_shared<ScriptedHost>();
  // Atomic because the host may be asked from the turn's thread, and shared so that the flag lives
  // as long as the callback. Once set it stays set, so later requests get the fresh token without
  // another refresh.
  auto refreshed = std::make_shared<std::atomic<bool>>(false);
  host->header = [refreshed](bool refresh) -> std::expected<std::optional<std::string>, AiError> {
    if (refresh) *refreshed = true;
    return std::optional<std::string>(*refreshed ? "Bearer fresh" : "Bearer stale");
  };
  h.state().set_host(host);
  // The peer's answer ends in a tool call, so a limit of one round is used up by it and the turn
  // finishes as toolRoundLimit instead of asking again.
  ASSERT_TRUE(h.call("ai_set_config", {{"config", {{"provider", "remote"}, {"model", "m"}, {"roundLimit", 1},
                                                   {"proxyToolTimeoutMs", 15000}}}}));
  const auto sid = h.new_session("ask");
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "go"}}));
  EXPECT_EQ(h.wait_done(sid).payload["finishReason"], "toolRoundLimit");
  EXPECT_EQ(host->refreshes(), 1);
  // The refused first attempt must stay invisible to the front end: the first event is text from
  // the second attempt, not an error.
  EXPECT_EQ(h.event_names(sid).front(), "ai:stream-chunk");
}

}  // namespace
}  // namespace tavo_ai
#endif
