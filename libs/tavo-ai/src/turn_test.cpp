// Scripted turns through the real application object: commands through App::invoke, events from
// its bus, a scripted back end, host and tools.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "scripted.hpp"
#include "tavo_ai/state.hpp"

namespace tavo_ai {
namespace {

using namespace testing;
using namespace types;
using tavo::Json;
using tools::descriptor::ToolAccess;
using tools::native::NativeToolError;
using tools::native::NativeToolResult;

// The plan's fields come back in the approval test: its title appears as "Applied: Edit a.md", and
// after the apply the snapshot of a.md holds the checksum of "new". Changing either string here
// breaks those expectations.
std::shared_ptr<ScriptedTool> edit_tool() {
  return std::make_shared<ScriptedTool>("edit_file", ToolAccess::ProposesMutation,
                                        [](const auto&, const Json&) -> std::expected<NativeToolResult, NativeToolError> {
                                          mutation::MutationPlan plan{"Edit a.md",
                                                                      {mutation::ReplaceFile{"a.md", "new", "old", {}}}};
                                          return NativeToolResult{"proposed", plan, std::nullopt};
                                        });
}

// Output is captured by value, so the tool can still be called after this function's arguments are
// gone. The plan goes along so that tests can check a read-only tool never reaches the host's
// apply.
std::shared_ptr<ScriptedTool> echo_tool(std::string name, std::string output) {
  return std::make_shared<ScriptedTool>(
      std::move(name), ToolAccess::ReadOnly,
      [output](const auto&, const Json&) -> std::expected<NativeToolResult, NativeToolError> {
        // A read-only tool's plan is dropped unseen.
        return NativeToolResult{output, mutation::MutationPlan{"ignored", {}}, std::nullopt};
      });
}

// Both error kinds carry the same text "bad path", so a difference between two outputs can only
// come from the kind: "Invalid tool arguments: bad path" for one and "Tool execution failed: bad
// path" for the other.
std::shared_ptr<ScriptedTool> failing_tool(std::string name, NativeToolError::Kind kind) {
  return std::make_shared<ScriptedTool>(
      std::move(name), ToolAccess::ReadOnly,
      [kind](const auto&, const Json&) -> std::expected<NativeToolResult, NativeToolError> {
        return std::unexpected(NativeToolError{kind, "bad path"});
      });
}

// The id differs from the name on purpose: for "pt" it is "plug.pt". The scripted model calls the
// tool by name while events report the id, so a mix-up of the two shows.
Json proxy_descriptor(const std::string& name) {
  return {{"toolId", "plug." + name}, {"name", name}, {"description", "d"}, {"parameters", Json::object()},
          {"category", "c"}};
}

// Writes a history as one letter per message, so a user message, a tool call, its result and an
// answer read "UATA". The letters follow the order of the ChatMessage variant's alternatives;
// reordering them, or adding one, means changing this string too, as index 4 would append the
// literal's terminating NUL.
std::string kinds(const std::vector<ChatMessage>& h) {
  std::string out;
  for (const auto& m : h) out += "SUAT"[m.index()];
  return out;
}

// State of one table case. The loop in ScriptedTurns fills h and sid before it runs script, so the
// helpers below work in script, drive and check. As h is declared after backend and host, it is
// destroyed before these two references are released.
struct Ctx {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::unique_ptr<Harness> h;
  std::string sid;
  // The lookup is dereferenced unchecked, so sid must name a live session. It asks the state each
  // time and keeps nothing between calls.
  std::shared_ptr<session::SessionRuntime> session() { return *h->state().get_session(sid); }
  // Builds a full configuration with a key in it; only the round limit and the proxy timeout in
  // milliseconds differ between cases.
  Json config(uint32_t rounds, uint64_t timeout) {
    return {{"config",
             {{"provider", "gemini"}, {"apiKey", "k"}, {"model", "m"}, {"roundLimit", rounds},
              {"proxyToolTimeoutMs", timeout}}}};
  }
  // Blocks until this session has such an event, and also finds one that was already recorded.
  // Drive steps use it to meet the turn at a known point, check steps to look up payloads after
  // the turn has ended.
  Json event(const std::string& name) { return h->wait_for(name, sid).payload; }
  // A true reply only means that the command was accepted. A turn that fails later still replies
  // true here and reports the failure through "ai:error" and "ai:done".
  tavo::platform::Reply send(const std::string& content = "hi", const std::string& mode = "agent") {
    return h->call("ai_send_message", {{"sessionId", sid}, {"mode", mode}, {"content", content}});
  }
};

// One row: script queues rounds and settings before the message is sent, drive acts while the turn
// runs, and check looks at what is left. The events list is the session's complete sequence and is
// compared before check runs, so check may start another turn. An empty drive or check is skipped.
struct TurnCase {
  const char* name;
  std::string mode;
  std::function<void(Ctx&)> script;
  std::function<void(Ctx&)> drive;  // runs while the turn does
  std::vector<std::string> events;
  std::function<void(Ctx&)> check;
};

// In the order of the JSON checked below: input 1, output 2, total 3, cached input 0.
const TokenUsage kUsage{1, 2, 3, 0};

TEST(AgentLoop, ScriptedTurns) {
  const std::vector<TurnCase> cases = {
      {"edit approved and applied, then an answer", "agent",
       [](Ctx& c) {
         // The deltas are put in front of the tool call, the second at begin() + 1 so that it
         // follows the first. The round then streams "Let me ", "edit" and the call, which gives
         // two chunk events but a single assistant message, "Let me edit".
         Round r1 = call_round({tool_call("c1", "edit_file", {{"path", "a.md"}})});
         r1.items.insert(r1.items.begin(), provider::CompletionEvent{provider::TextDelta{"Let me "}});
         r1.items.insert(r1.items.begin() + 1, provider::CompletionEvent{provider::TextDelta{"edit"}});
         c.backend->push(std::move(r1));
         c.backend->push(text_round({"Done"}, kUsage));
       },
       [](Ctx& c) {
         // The approval can only be resolved once it is pending, so the drive waits for the event
         // first. An id that is not pending is answered with "Approval request not found."
         auto p = c.event("ai:pending-approval");
         EXPECT_EQ(p["toolId"], "builtin.edit_file");
         EXPECT_EQ(p["mutation"]["operations"][0]["kind"], "replaceFile");
         // The key has to be absent altogether; contains() would also be true for a null value.
         EXPECT_FALSE(p.contains("previewText"));
         EXPECT_TRUE(c.h->call("ai_resolve_approval", {{"sessionId", c.sid}, {"callId", "c1"}, {"approved", true}}));
       },
       {"ai:stream-chunk", "ai:stream-chunk", "ai:tool-call-start", "ai:pending-approval", "ai:tool-call-end",
        "ai:stream-chunk", "ai:done"},
       [](Ctx& c) {
         EXPECT_EQ(c.event("ai:tool-call-end")["output"], "Applied: Edit a.md");
         // Comparing the dumped text pins the key order and rules out extra keys, which comparing
         // single fields would not.
         EXPECT_EQ(c.event("ai:done").dump(),
                   R"({"sessionId":")" + c.sid +
                       R"(","finishReason":"stop","usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3,"cachedInputTokens":0}})");
         auto hist = c.session()->history();
         EXPECT_EQ(kinds(hist), "UATA");
         EXPECT_EQ(std::get<AssistantMessage>(hist[1]).content, "Let me edit");
         // An applied plan also updates the session's snapshot of the file, here to the checksum
         // of the text that was just written.
         EXPECT_EQ(c.session()->path_snapshot("a.md")->checksum, session::blake3_hex("new"));
         EXPECT_EQ(c.host->applies(), 1);
         // The request carried the agent prompt with the offered tool and the user message.
         auto reqs = c.backend->requests();
         // One request per round: the first brings the tool call, the second the answer. The count
         // is asserted because the lines below index into the list.
         ASSERT_EQ(reqs.size(), 2u);
         EXPECT_TRUE(reqs[0].system_prompt->find("- edit_file: Scripted edit_file") != std::string::npos);
         // With a key in the configuration no authorization is attached to the request. The remote
         // provider in AuthorizationRetry is the opposite case.
         EXPECT_FALSE(reqs[0].authorization);
         // The second request holds the user message, the assistant message with the call, and the
         // tool result. The final answer comes later, which is why the history ends with four
         // entries.
         EXPECT_EQ(reqs[1].messages.size(), 3u);
       }},
      {"rejected plan", "agent",
       [](Ctx& c) {
         c.backend->push(call_round({tool_call("c1", "edit_file")}));
         // A rejection does not end the turn. It goes back to the model as an error result, and a
         // second round follows, so an answer has to be queued for it.
         c.backend->push(text_round({"ok"}));
       },
       [](Ctx& c) {
         c.event("ai:pending-approval");
         EXPECT_TRUE(c.h->call("ai_resolve_approval", {{"sessionId", c.sid}, {"callId", "c1"}, {"approved", false}}));
       },
       {"ai:tool-call-start", "ai:pending-approval", "ai:tool-call-end", "ai:stream-chunk", "ai:done"},
       [](Ctx& c) {
         auto end = c.event("ai:tool-call-end");
         EXPECT_EQ(end["output"], "Rejected by user");
         EXPECT_EQ(end["isError"], true);
         EXPECT_EQ(c.host->applies(), 0);
         // Nothing was applied, so the session must not have a snapshot of the file either.
         EXPECT_FALSE(c.session()->path_snapshot("a.md"));
       }},
      {"proxy call answered", "ask",
       [](Ctx& c) {
         // Registered before the message is sent, so the turn offers it. Ask mode allows this
         // proxy tool, while it refuses edit_file in a later case.
         ASSERT_TRUE(c.h->call("ai_register_proxy_tool", {{"descriptor", proxy_descriptor("pt")}}));
         c.backend->push(call_round({tool_call("p1", "pt", {{"q", 1}})}));
         c.backend->push(text_round({"fine"}));
       },
       [](Ctx& c) {
         auto p = c.event("ai:proxy-tool-call");
         EXPECT_EQ(p["toolId"], "plug.pt");
         EXPECT_EQ(p["arguments"], (Json{{"q", 1}}));
         // An ordinary output with isError set to true shows that the flag is passed on as given
         // and not derived from the text.
         EXPECT_TRUE(c.h->call("ai_submit_proxy_tool_result", {{"callId", "p1"}, {"output", "42"}, {"isError", true}}));
       },
       {"ai:tool-call-start", "ai:proxy-tool-call", "ai:tool-call-end", "ai:stream-chunk", "ai:done"},
       [](Ctx& c) {
         auto end = c.event("ai:tool-call-end");
         EXPECT_EQ(end["output"], "42");
         EXPECT_EQ(end["isError"], true);
         auto hist = c.session()->history();
         EXPECT_EQ(std::get<ToolResultMessage>(hist[2]).output, "42");
       }},
      {"proxy call timed out; a late answer is refused", "agent",
       [](Ctx& c) {
         // The timeout is 30 ms and this case has no drive, so nobody answers and the turn can go
         // on only through the timeout.
         ASSERT_TRUE(c.h->call("ai_set_config", c.config(12, 30)));
         ASSERT_TRUE(c.h->call("ai_register_proxy_tool", {{"descriptor", proxy_descriptor("pt")}}));
         c.backend->push(call_round({tool_call("p1", "pt")}));
         c.backend->push(text_round({"late"}));
       },
       {},
       {"ai:tool-call-start", "ai:proxy-tool-call", "ai:tool-call-end", "ai:stream-chunk", "ai:done"},
       [](Ctx& c) {
         EXPECT_EQ(c.event("ai:tool-call-end")["output"], "Proxy tool timeout: pt");
         // The timeout removes the pending call, so its id is unknown by the time the late answer
         // arrives.
         EXPECT_EQ(c.h->call("ai_submit_proxy_tool_result", {{"callId", "p1"}, {"output", ""}, {"isError", false}})
                       .error(),
                   "Tool not found: p1");
       }},
      {"proxy timeout too large for a deadline: no deadline", "agent",
       [](Ctx& c) {
         // Adding this many milliseconds to a clock reading would overflow. A deadline that
         // wrapped into the past would end the call with the timeout message, and the check for
         // "in time" would fail.
         ASSERT_TRUE(c.h->call("ai_set_config", c.config(12, UINT64_MAX)));
         ASSERT_TRUE(c.h->call("ai_register_proxy_tool", {{"descriptor", proxy_descriptor("pt")}}));
         c.backend->push(call_round({tool_call("p1", "pt")}));
         c.backend->push(text_round({"x"}));
       },
       [](Ctx& c) {
         c.event("ai:proxy-tool-call");
         EXPECT_TRUE(c.h->call("ai_submit_proxy_tool_result", {{"callId", "p1"}, {"output", "in time"}, {"isError", false}}));
       },
       {"ai:tool-call-start", "ai:proxy-tool-call", "ai:tool-call-end", "ai:stream-chunk", "ai:done"},
       [](Ctx& c) { EXPECT_EQ(c.event("ai:tool-call-end")["output"], "in time"); }},
      {"proxy responder dropped", "agent",
       [](Ctx& c) {
         ASSERT_TRUE(c.h->call("ai_register_proxy_tool", {{"descriptor", proxy_descriptor("pt")}}));
         c.backend->push(call_round({tool_call("p1", "pt")}));
         c.backend->push(text_round({"x"}));
       },
       [](Ctx& c) {
         c.event("ai:proxy-tool-call");
         // Drops the responder without an answer. The waiting turn has to wake with an error
         // result and carry on to its next round, not stay blocked.
         c.h->state().proxy_broker().clear("p1");
       },
       {"ai:tool-call-start", "ai:proxy-tool-call", "ai:tool-call-end", "ai:stream-chunk", "ai:done"},
       [](Ctx& c) { EXPECT_EQ(c.event("ai:tool-call-end")["output"], "Proxy tool responder dropped"); }},
      {"proxy tool unregistered mid-turn, native failures, read-only plan, long output", "agent",
       [](Ctx& c) {
         // Goes straight to the registry instead of through the command, as the tools below do.
         // The descriptor is dereferenced unchecked and so must be a valid one.
         c.h->state().tools().register_proxy(*tools::proxy::read_proxy_descriptor(proxy_descriptor("gone")));
         c.h->state().tools().register_native(std::make_shared<ScriptedTool>(
             "remover", ToolAccess::ReadOnly,
             [](const tools::native::NativeToolContext& ctx, const Json&) -> std::expected<NativeToolResult, NativeToolError> {
               // Runs as the first call of the round, when "gone" has already been offered to the
               // model. The second call then meets a tool that was there at the start of the turn
               // and is missing now.
               ctx.app.state<state::AiState>().tools().unregister_proxy("gone");
               return NativeToolResult{"removed", std::nullopt, std::nullopt};
             }));
         c.h->state().tools().register_native(failing_tool("bad_args", NativeToolError::Kind::InvalidArguments));
         c.h->state().tools().register_native(failing_tool("broken", NativeToolError::Kind::Execution));
         // One character over what the event shows in full: the payload is cut to 600 characters
         // plus "...", while the history keeps all 601.
         c.h->state().tools().register_native(echo_tool("long", std::string(601, 'x')));
         // The order matters: "remover" has to come before "gone". The calls run one after
         // another, which is why the expected events are strict start and end pairs.
         c.backend->push(call_round({tool_call("a", "remover"), tool_call("b", "gone"), tool_call("c", "bad_args"),
                                     tool_call("d", "broken"), tool_call("e", "long")}));
         c.backend->push(text_round({"x"}));
       },
       {},
       {"ai:tool-call-start", "ai:tool-call-end", "ai:tool-call-start", "ai:tool-call-end", "ai:tool-call-start",
        "ai:tool-call-end", "ai:tool-call-start", "ai:tool-call-end", "ai:tool-call-start", "ai:tool-call-end",
        "ai:stream-chunk", "ai:done"},
       [](Ctx& c) {
         std::vector<Json> ends;
         for (const auto& e : c.h->events(c.sid))
           if (e.name == "ai:tool-call-end") ends.push_back(e.payload);
         ASSERT_EQ(ends.size(), 5u);
         EXPECT_EQ(ends[0]["output"], "removed");
         EXPECT_EQ(ends[0]["isError"], false);
         EXPECT_EQ(ends[1]["output"], "Proxy tool gone is not registered");
         // The event still gives the tool's id although the registry no longer has the tool, so
         // the id cannot come from a fresh lookup by name at this point.
         EXPECT_EQ(ends[1]["toolId"], "plug.gone");
         EXPECT_EQ(ends[2]["output"], "Invalid tool arguments: bad path");
         EXPECT_EQ(ends[3]["output"], "Tool execution failed: bad path");
         EXPECT_EQ(ends[4]["output"], std::string(600, 'x') + "...");
         EXPECT_EQ(ends[4]["isError"], false);
         auto hist = c.session()->history();
         // One user message, one assistant message with five calls, five results and the answer.
         // Results start at index 2, so hist[3] belongs to "gone" and hist[6] to "long".
         ASSERT_EQ(kinds(hist), "UATTTTTA");
         EXPECT_EQ(std::get<ToolResultMessage>(hist[6]).output, std::string(601, 'x'));
         EXPECT_TRUE(std::get<ToolResultMessage>(hist[3]).is_error);
         EXPECT_EQ(c.host->applies(), 0);
       }},
      {"tools the mode does not offer", "ask",
       [](Ctx& c) {
         // Two kinds of refusal: edit_file is registered but not offered in Ask mode, and
         // "plug.other" is not registered at all. Both end as error results without an approval or
         // a proxy event.
         c.backend->push(call_round({tool_call("c1", "edit_file"), tool_call("c2", "plug.other")}));
         c.backend->push(text_round({"x"}));
       },
       {},
       {"ai:tool-call-start", "ai:tool-call-end", "ai:tool-call-start", "ai:tool-call-end", "ai:stream-chunk",
        "ai:done"},
       [](Ctx& c) {
         std::vector<Json> ev;
         for (const auto& e : c.h->events(c.sid)) ev.push_back(e.payload);
         EXPECT_EQ(ev[0]["toolId"], "builtin.edit_file");
         EXPECT_EQ(ev[1]["output"], "Tool 'edit_file' is not available in Ask mode for this turn.");
         EXPECT_EQ(ev[1]["isError"], true);
         // For an unknown tool there is no id to look up, so the event repeats the name that the
         // model used. The known edit_file is reported as "builtin.edit_file" instead.
         EXPECT_EQ(ev[2]["toolId"], "plug.other");
       }},
      {"round limit 0", "agent", [](Ctx& c) { ASSERT_TRUE(c.h->call("ai_set_config", c.config(0, 15000))); }, {},
       {"ai:done"},
       [](Ctx& c) {
         // No round ran, so the payload has no "usage" key at all, rather than one full of zeros.
         EXPECT_EQ(c.event("ai:done").dump(), R"({"sessionId":")" + c.sid + R"(","finishReason":"toolRoundLimit"})");
         EXPECT_EQ(c.backend->request_count(), 0u);
         // The user message is stored before the limit is looked at, so it stays in the history
         // even though no request was made.
         EXPECT_EQ(kinds(c.session()->history()), "U");
       }},
      {"round limit 12 with tools every round", "agent",
       [](Ctx& c) {
         c.h->state().tools().register_native(echo_tool("echo", "e"));
         // The counter is shared by pointer because the script has returned long before the back
         // end asks for a round. Counting also gives each round its own call id, "c1" to "c12",
         // and its own usage.
         auto n = std::make_shared<int>(0);
         c.backend->set_repeat([n] {
           ++*n;
           return call_round({tool_call("c" + std::to_string(*n), "echo")}, TokenUsage{uint64_t(*n), 0, 0, 0});
         });
       },
       {},
       [] {
         std::vector<std::string> ev;
         // Twelve rounds with one call each give 24 tool events, followed by the closing
         // "ai:done".
         for (int i = 0; i < 12; ++i) ev.insert(ev.end(), {"ai:tool-call-start", "ai:tool-call-end"});
         ev.push_back("ai:done");
         return ev;
       }(),
       [](Ctx& c) {
         // The calls of the twelfth round are still carried out, but their results are not sent on
         // in a thirteenth request.
         EXPECT_EQ(c.backend->request_count(), 12u);
         auto done = c.event("ai:done");
         EXPECT_EQ(done["finishReason"], "toolRoundLimit");
         // Usage is that of the last round, not a sum: round n reports n input tokens, so adding
         // them up would give 78.
         EXPECT_EQ(done["usage"]["inputTokens"], 12);
       }},
      {"stream without finish and without content", "agent", [](Ctx& c) { c.backend->push(Round{}); }, {},
       {"ai:done"},
       [](Ctx& c) {
         // A stream that simply ends counts as a normal stop. With neither text nor calls there is
         // no assistant message to store, so the history stays at "U".
         EXPECT_EQ(c.event("ai:done")["finishReason"], "stop");
         EXPECT_EQ(kinds(c.session()->history()), "U");
       }},
      {"error item inside the stream keeps earlier messages", "agent",
       [](Ctx& c) {
         c.h->state().tools().register_native(echo_tool("echo", "e"));
         c.backend->push(call_round({tool_call("c1", "echo")}));
         Round bad;
         // The text before the error is still streamed as a chunk but never becomes a message. The
         // history keeps only what the first round completed: the user message, the call and its
         // result.
         bad.items = {provider::CompletionEvent{provider::TextDelta{"part"}},
                      std::unexpected(AiError::provider_request("reset"))};
         c.backend->push(std::move(bad));
       },
       {},
       {"ai:tool-call-start", "ai:tool-call-end", "ai:stream-chunk", "ai:error", "ai:done"},
       [](Ctx& c) {
         EXPECT_EQ(c.event("ai:error")["message"], "Provider request failed: reset");
         EXPECT_EQ(c.event("ai:done")["finishReason"], "error");
         EXPECT_EQ(kinds(c.session()->history()), "UAT");
       }},
      {"cancel during the stream", "agent",
       [](Ctx& c) {
         Round r = text_round({"partial"});
         // Takes the finishing event off the round, and stall then keeps the stream open after the
         // text. The turn cannot end by itself, so the outcome does not depend on how fast the
         // cancel arrives.
         r.items.pop_back();
         r.stall = true;
         c.backend->push(std::move(r));
       },
       [](Ctx& c) {
         c.event("ai:stream-chunk");
         EXPECT_TRUE(c.h->call("ai_cancel", {{"sessionId", c.sid}}));
       },
       {"ai:stream-chunk", "ai:error", "ai:done"},
       [](Ctx& c) {
         EXPECT_EQ(c.event("ai:error")["message"], "AI request was cancelled.");
         EXPECT_EQ(c.event("ai:done")["finishReason"], "cancelled");
         EXPECT_EQ(kinds(c.session()->history()), "U");
         // The next message runs normally.
         c.backend->push(text_round({"again"}));
         ASSERT_TRUE(c.send());
         // The cancelled turn has left an "ai:done" for this session already, so the wait also has
         // to ask for the "stop" reason to find the second one.
         c.h->wait_for([&](const Event& e) {
           return e.name == "ai:done" && e.payload["sessionId"] == c.sid && e.payload["finishReason"] == "stop";
         });
         // The first "U" is the cancelled message, whose partial text was dropped. The other two
         // letters are the new message and its answer.
         EXPECT_EQ(kinds(c.session()->history()), "UUA");
       }},
      {"cancel at the proxy wait", "agent",
       [](Ctx& c) {
         ASSERT_TRUE(c.h->call("ai_register_proxy_tool", {{"descriptor", proxy_descriptor("pt")}}));
         // No second round is queued, since a turn cancelled at the wait must not ask the back end
         // again.
         c.backend->push(call_round({tool_call("p1", "pt")}));
       },
       [](Ctx& c) {
         c.event("ai:proxy-tool-call");
         EXPECT_TRUE(c.h->call("ai_cancel", {{"sessionId", c.sid}}));
       },
       {"ai:tool-call-start", "ai:proxy-tool-call", "ai:error", "ai:done"},
       [](Ctx& c) {
         EXPECT_EQ(c.event("ai:done")["finishReason"], "cancelled");
         // Cancelling also withdraws the pending proxy call, so an answer that comes afterwards
         // finds nothing under its id.
         EXPECT_EQ(c.h->call("ai_submit_proxy_tool_result", {{"callId", "p1"}, {"output", ""}, {"isError", false}})
                       .error(),
                   "Tool not found: p1");
         // The assistant message is stored before its calls run, so it remains without a tool
         // result after the cancel.
         EXPECT_EQ(kinds(c.session()->history()), "UA");
       }},
      {"cancel at the approval wait", "agent", [](Ctx& c) { c.backend->push(call_round({tool_call("c1", "edit_file")})); },
       [](Ctx& c) {
         c.event("ai:pending-approval");
         EXPECT_TRUE(c.h->call("ai_cancel", {{"sessionId", c.sid}}));
       },
       {"ai:tool-call-start", "ai:pending-approval", "ai:error", "ai:done"},
       [](Ctx& c) {
         EXPECT_EQ(c.event("ai:done")["finishReason"], "cancelled");
         // The approval is withdrawn together with the turn; a late "approved" must not lead to an
         // apply.
         EXPECT_EQ(c.h->call("ai_resolve_approval", {{"sessionId", c.sid}, {"callId", "c1"}, {"approved", true}}).error(),
                   "Approval request not found.");
         EXPECT_EQ(c.host->applies(), 0);
       }},
      {"cancel during an apply: the apply completes, no tool-call-end", "agent",
       [](Ctx& c) {
         // Makes the host's apply wait until the drive opens the gate, so the cancel can be placed
         // in the middle of it.
         c.host->gated = true;
         c.backend->push(call_round({tool_call("c1", "edit_file")}));
       },
       [](Ctx& c) {
         c.event("ai:pending-approval");
         EXPECT_TRUE(c.h->call("ai_resolve_approval", {{"sessionId", c.sid}, {"callId", "c1"}, {"approved", true}}));
         // Without this wait the cancel could arrive before the apply starts, and the run state on
         // the next line would not be certain.
         c.host->wait_entered();
         EXPECT_EQ(c.session()->run_state(), session::SessionRunState::ApplyingMutation);
         EXPECT_TRUE(c.h->call("ai_cancel", {{"sessionId", c.sid}}));
         // Opened only after the cancel was accepted, so the apply is sure to finish in a turn
         // that is already cancelled.
         c.host->open_gate();
       },
       {"ai:tool-call-start", "ai:pending-approval", "ai:error", "ai:done"},
       [](Ctx& c) {
         EXPECT_EQ(c.event("ai:done")["finishReason"], "cancelled");
         EXPECT_EQ(c.host->applies(), 1);
         // The file has changed even though the turn was cancelled, so the session still has to
         // record the new checksum. Only the tool result and its event are left out.
         EXPECT_EQ(c.session()->path_snapshot("a.md")->checksum, session::blake3_hex("new"));
         EXPECT_EQ(kinds(c.session()->history()), "UA");
         EXPECT_EQ(c.session()->run_state(), session::SessionRunState::Idle);
       }},
      {"second send while busy", "agent",
       [](Ctx& c) {
         Round r = text_round({"first"});
         r.items.pop_back();
         r.stall = true;
         c.backend->push(std::move(r));
       },
       [](Ctx& c) {
         c.event("ai:stream-chunk");
         // The command itself is accepted; the refusal arrives as an error and a done event in the
         // same session. The first turn is stalled, so the next "ai:done" can only be the one for
         // this send.
         ASSERT_TRUE(c.send("again"));
         c.event("ai:done");
         EXPECT_TRUE(c.h->call("ai_cancel", {{"sessionId", c.sid}}));
       },
       {"ai:stream-chunk", "ai:error", "ai:done", "ai:error", "ai:done"},
       [](Ctx& c) {
         auto ev = c.h->events(c.sid);
         EXPECT_EQ(ev[1].payload["message"], "AI session is already running.");
         EXPECT_EQ(ev[2].payload["finishReason"], "error");
         EXPECT_EQ(ev[4].payload["finishReason"], "cancelled");
         // The refused message "again" is not added to the history, and the first turn was
         // cancelled before it had an answer.
         EXPECT_EQ(kinds(c.session()->history()), "U");
       }},
      {"no back end", "agent",
       [](Ctx& c) {
         // The same shape as Ctx::config but without "apiKey". The configuration is accepted, and
         // the missing key shows only when a turn needs the back end.
         ASSERT_TRUE(c.h->call("ai_set_config", {{"config",
                                                  {{"provider", "gemini"}, {"model", "m"}, {"roundLimit", 12},
                                                   {"proxyToolTimeoutMs", 1}}}}));
       },
       {}, {"ai:error", "ai:done"},
       [](Ctx& c) {
         EXPECT_EQ(c.event("ai:error")["message"], "AI is not configured. Set a Gemini API key first.");
         EXPECT_EQ(kinds(c.session()->history()), "U");
       }},
  };

  // Each case gets its own harness, back end, host and session, so nothing carries over. An
  // ASSERT_ inside a case's lambda leaves only that lambda, while one in this loop body ends the
  // whole test.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ctx c;
    // The host and edit_file are registered before the script runs, so a script adds only what its
    // own case needs.
    c.h = std::make_unique<Harness>(c.backend);
    register_host(c.h->app(), c.host);
    register_tool(c.h->app(), edit_tool());
    c.sid = c.h->new_session(tc.mode);
    tc.script(c);
    ASSERT_TRUE(c.send("hi", tc.mode));
    if (tc.drive) tc.drive(c);
    // The last expected event is the turn's final "ai:done".
    size_t dones = std::count(tc.events.begin(), tc.events.end(), "ai:done");
    c.h->wait_count("ai:done", c.sid, dones);
    EXPECT_EQ(c.h->event_names(c.sid), tc.events);
    if (tc.check) tc.check(c);
  }
}

// Remote provider: the host's header on every request and the single refresh.
TEST(AgentLoop, AuthorizationRetry) {
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    std::vector<std::string> events;
    int refreshes;
    size_t requests;
  };
  auto expired_open = [] {
    Round r;
    // The request itself is refused, so no stream exists. In expired_item the stream opens and its
    // first item is the refusal; both must lead to the same single retry.
    r.open_error = AiError::authorization_expired();
    return r;
  };
  auto expired_item = [] {
    Round r;
    r.items.push_back(std::unexpected(AiError::authorization_expired()));
    return r;
  };
  auto late_expired = [] {
    Round r;
    // Text has already gone out when the refusal comes. A retry would stream the answer from its
    // start again after that "x", so this case expects an error and no refresh.
    r.items = {provider::CompletionEvent{provider::TextDelta{"x"}}, std::unexpected(AiError::authorization_expired())};
    return r;
  };
  const std::vector<Case> cases = {
      {"refused request, one retry", {expired_open(), text_round({"ok"})}, {"ai:stream-chunk", "ai:done"}, 1, 2},
      {"refused twice", {expired_open(), expired_open()}, {"ai:error", "ai:done"}, 1, 2},
      {"refused in the stream's first item", {expired_item(), text_round({"ok"})}, {"ai:stream-chunk", "ai:done"}, 1, 2},
      {"refused request, then refused in the stream", {expired_open(), expired_item()}, {"ai:error", "ai:done"}, 1, 2},
      {"refused after an event: no retry", {late_expired()}, {"ai:stream-chunk", "ai:error", "ai:done"}, 0, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto backend = std::make_shared<ScriptedBackend>();
    auto host = std::make_shared<ScriptedHost>();
    // The second argument is false here, and the requests then take their authorization from the
    // host, as the "Bearer" checks below show.
    Harness h(backend, false);
    register_host(h.app(), host);
    for (const auto& r : tc.rounds) backend->push(r);
    auto sid = h.new_session();
    ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "agent"}, {"content", "hi"}}));
    h.wait_done(sid);
    EXPECT_EQ(h.event_names(sid), tc.events);
    EXPECT_EQ(host->refreshes(), tc.refreshes);
    auto reqs = backend->requests();
    ASSERT_EQ(reqs.size(), tc.requests);
    // The host's first header is "Bearer t0"; after the one refresh the retry has to carry "Bearer
    // t1", which shows that the header is fetched again and not reused.
    EXPECT_EQ(reqs[0].authorization, "Bearer t0");
    EXPECT_EQ(reqs[0].model, "gemini-3.1-flash-lite");
    if (tc.requests > 1) {
      EXPECT_EQ(reqs[1].authorization, "Bearer t1");
    }
    if (tc.events[0] == "ai:error") {
      EXPECT_EQ(h.events(sid)[0].payload["message"], "Authorization expired or invalid.");
    }
  }
  // Remote without a host, and a host without a header.
  {
    auto backend = std::make_shared<ScriptedBackend>();
    Harness h(backend, false);
    auto sid = h.new_session();
    ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "agent"}, {"content", "hi"}}));
    EXPECT_EQ(h.wait_for("ai:error", sid).payload["message"], "AI host is not registered.");
    auto host = std::make_shared<ScriptedHost>();
    // The host answers successfully but has no header to give. The turn treats this like a missing
    // configuration, not like an expired authorization.
    host->header = [](bool) -> std::expected<std::optional<std::string>, AiError> { return std::nullopt; };
    register_host(h.app(), host);
    h.wait_done(sid);
    auto sid2 = h.new_session();
    ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid2}, {"mode", "agent"}, {"content", "hi"}}));
    EXPECT_EQ(h.wait_for("ai:error", sid2).payload["message"], "AI is not configured. Set a Gemini API key first.");
    // Both turns failed before a request was made, so the back end was never asked.
    EXPECT_EQ(backend->request_count(), 0u);
  }
}

// Proxy call ids are shared by every session: a second pending call under the same id is refused
// and the first keeps its answer.
TEST(AgentLoop, ProxyCallIdsDoNotCollideAcrossSessions) {
  // Both sessions draw from one queue of rounds, so the order of requests decides who gets what: a
  // takes the first call, b the second, b then takes the text "b" while a is still waiting, and a
  // takes the text "a" last.
  auto backend = std::make_shared<ScriptedBackend>();
  Harness h(backend);
  ASSERT_TRUE(h.call("ai_register_proxy_tool", {{"descriptor", proxy_descriptor("pt")}}));
  backend->push(call_round({tool_call("same", "pt")}));
  backend->push(call_round({tool_call("same", "pt")}));
  backend->push(text_round({"b"}));
  backend->push(text_round({"a"}));
  auto a = h.new_session(), b = h.new_session();
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", a}, {"mode", "agent"}, {"content", "a"}}));
  // Session a has to be waiting on its call before b starts. Otherwise b could register the id
  // first and the roles would be swapped.
  h.wait_for("ai:proxy-tool-call", a);
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", b}, {"mode", "agent"}, {"content", "b"}}));
  // b finishes by itself: its call is refused at once, the refusal becomes an error result and its
  // second round ends the turn. Only then is a answered, which keeps the queue order above.
  h.wait_done(b);
  EXPECT_EQ(h.wait_for("ai:tool-call-end", b).payload["output"], "Proxy call same is already pending");
  EXPECT_EQ(h.wait_for("ai:tool-call-end", b).payload["isError"], true);
  // The answer names only the call id and no session, so it can reach only the one call that is
  // registered under it.
  ASSERT_TRUE(h.call("ai_submit_proxy_tool_result", {{"callId", "same"}, {"output", "for a"}, {"isError", false}}));
  h.wait_done(a);
  EXPECT_EQ(h.wait_for("ai:tool-call-end", a).payload["output"], "for a");
}

TEST(AiCommands, ArgumentsSessionsAndReset) {
  auto backend = std::make_shared<ScriptedBackend>();
  Harness h(backend);
  auto host = std::make_shared<ScriptedHost>();
  register_host(h.app(), host);
  register_tool(h.app(), edit_tool());
  register_tool(h.app(), echo_tool("read_file", "r"));
  ASSERT_TRUE(h.call("ai_register_proxy_tool", {{"descriptor", proxy_descriptor("pt")}}));

  // Unknown session: refused at once, no event.
  EXPECT_EQ(h.call("ai_send_message", {{"sessionId", "nope"}, {"mode", "agent"}, {"content", "x"}}).error(),
            "AI session not found.");
  EXPECT_EQ(h.call("ai_cancel", {{"sessionId", "nope"}}).error(), "AI session not found.");
  EXPECT_EQ(h.call("ai_resolve_approval", {{"sessionId", "nope"}, {"callId", "c"}, {"approved", true}}).error(),
            "AI session not found.");
  EXPECT_EQ(h.call("ai_submit_proxy_tool_result", {{"callId", "x"}, {"output", ""}, {"isError", false}}).error(),
            "Tool not found: x");
  // Removing a name that was never registered succeeds, so callers need not check first.
  EXPECT_TRUE(h.call("ai_unregister_proxy_tool", {{"name", "never"}}));

  // Bad arguments fail before any work and emit nothing.
  auto sid = h.new_session();
  // Mode names are case sensitive, so "Agent" is refused. A null "openTabs" is refused as well,
  // although a null "editorContext" as a whole is accepted further down.
  const std::vector<Json> bad = {
      {{"sessionId", sid}, {"mode", "Agent"}, {"content", "x"}},
      {{"sessionId", sid}, {"mode", "agent"}},
      {{"sessionId", sid}, {"mode", "agent"}, {"content", "x"}, {"editorContext", {{"openTabs", nullptr}}}},
      Json::parse(R"({"sessionId":")" + sid +
                  R"(","mode":"agent","content":"x","editorContext":{"embeddedFiles":[{"path":"a","content":"","checksum":""}]}})"),
  };
  for (const auto& args : bad) {
    auto r = h.call("ai_send_message", args);
    ASSERT_FALSE(r) << args.dump();
    // Only the start of the message is pinned; the rest depends on which argument was wrong.
    EXPECT_TRUE(r.error().get<std::string>().starts_with("invalid args `")) << r.error().dump();
  }
  EXPECT_FALSE(h.call("ai_new_session", {{"mode", "Agent"}}));
  EXPECT_FALSE(h.call("ai_register_proxy_tool", {{"descriptor", {{"name", "x"}}}}));
  EXPECT_TRUE(h.events(sid).empty());
  EXPECT_TRUE(h.events("nope").empty());

  // "editorContext" absent and null behave the same.
  backend->set_repeat([] { return text_round({"ok"}); });
  auto s1 = h.new_session(), s2 = h.new_session();
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", s1}, {"mode", "agent"}, {"content", "x"}}));
  ASSERT_TRUE(h.call("ai_send_message",
                     {{"sessionId", s2}, {"mode", "agent"}, {"content", "x"}, {"editorContext", nullptr}}));
  h.wait_done(s1);
  h.wait_done(s2);
  EXPECT_EQ(h.event_names(s1), h.event_names(s2));
  EXPECT_EQ(std::get<UserMessage>(h.state().get_session(s1).value()->history()[0]).content, "x");

  // A refused configuration changes nothing.
  auto before = h.call("ai_get_config");
  // A negative round limit is refused. The replies are compared as a whole before and after, so a
  // partly stored configuration would show in any field.
  EXPECT_FALSE(h.call("ai_set_config", {{"config", {{"provider", "gemini"}, {"model", "m"}, {"roundLimit", -1},
                                                    {"proxyToolTimeoutMs", 1}}}}));
  EXPECT_EQ(h.call("ai_get_config"), before);

  auto names = [&] {
    std::vector<std::string> out;
    // Kept in a local so that the reply lives through the loop. A range-for directly over
    // *h.call(...) would depend on the C++23 lifetime rule for temporaries.
    const auto tools = h.call("ai_list_tools");
    for (const auto& d : *tools) out.push_back(d["name"]);
    return out;
  };
  // The tools were registered as edit_file, read_file, pt, yet "pt" is expected in the middle: the
  // list is ordered by name, not by registration.
  EXPECT_EQ(names(), (std::vector<std::string>{"edit_file", "pt", "read_file"}));

  // Reset: sessions gone, defaults back, tools and host kept.
  ASSERT_TRUE(h.call("ai_reset_state"));
  EXPECT_EQ(h.call("ai_send_message", {{"sessionId", s1}, {"mode", "agent"}, {"content", "x"}}).error(),
            "AI session not found.");
  EXPECT_EQ(*h.call("ai_get_config"), to_json(AiConfig{}));
  EXPECT_EQ(names(), (std::vector<std::string>{"edit_file", "pt", "read_file"}));
  EXPECT_EQ(h.state().host(), host);
  auto s3 = h.new_session();
  // Session ids are not used again after a reset, so an old id cannot reach a new session by
  // accident.
  EXPECT_NE(s3, s1);
  EXPECT_FALSE(h.app().has_command("plugin:tavo-ai|ai_unknown"));
  // Counts all commands of the application, so adding or removing one means changing this number.
  EXPECT_EQ(h.app().command_names().size(), 11u);
}

// Stop ends a turn at once while its native tool is still running; the call ends on its own
// afterwards, its result unseen, and the session takes the next message.
TEST(AgentLoop, CancelEndsATurnWhoseNativeToolStillRuns) {
  // These objects are declared before the harness and therefore outlive it. The tool's lambda
  // holds entered, finished and left by reference, so the test also waits for left before it
  // returns.
  std::promise<void> entered;
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  std::atomic<bool> finished{false};
  std::promise<void> left;  // the call has ended, on its own thread
  // Opens the gate on every way out of the test, including a failed ASSERT_ that returns early, so
  // the tool's thread is not left waiting.
  struct OpenAtExit {
    std::shared_ptr<std::promise<void>> gate;
    bool done = false;
    void open() {
      // The gate is opened once explicitly and once more by the destructor. A second set_value
      // would throw, and from a destructor that would terminate the program, so the flag lets only
      // the first call through.
      if (!std::exchange(done, true)) gate->set_value();
    }
    ~OpenAtExit() { open(); }
  };
  auto backend = std::make_shared<ScriptedBackend>();
  Harness h(backend);
  OpenAtExit opener{gate};  // before the application goes, which joins the turn
  register_tool(h.app(), std::make_shared<ScriptedTool>(
                             "slow", ToolAccess::ReadOnly,
                             [&, opened](const auto&, const Json&) -> std::expected<NativeToolResult, NativeToolError> {
                               entered.set_value();
                               opened.wait();
                               finished = true;
                               left.set_value();
                               return NativeToolResult{"late", std::nullopt, std::nullopt};
                             }));
  backend->push(call_round({tool_call("s1", "slow")}));
  const std::string sid = h.new_session();
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "agent"}, {"content", "hi"}}));
  // The cancel has to come while the tool is running, not before. The limited wait turns a tool
  // that never starts into a failed test instead of a hang.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(h.call("ai_cancel", {{"sessionId", sid}}));
  EXPECT_EQ(h.wait_done(sid).payload["finishReason"], "cancelled");
  // The gate is still closed, so the tool cannot have finished. The turn must have ended without
  // waiting for it.
  EXPECT_FALSE(finished);
  EXPECT_EQ(h.event_names(sid), (std::vector<std::string>{"ai:tool-call-start", "ai:error", "ai:done"}));
  auto session = *h.state().get_session(sid);
  EXPECT_EQ(session->run_state(), session::SessionRunState::Idle);
  EXPECT_EQ(kinds(session->history()), "UA");

  opener.open();
  backend->push(text_round({"again"}));
  ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "agent"}, {"content", "next"}}));
  h.wait_for([&](const Event& e) {
    return e.name == "ai:done" && e.payload["sessionId"] == sid && e.payload["finishReason"] == "stop";
  });
  // The abandoned call ends on its own thread, whenever it gets there; the next turn does not
  // wait for it.
  EXPECT_EQ(left.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(finished);
  // Each turn leaves its user and assistant messages. A "T" here would mean that the late result
  // had been written into the session after its turn was over.
  EXPECT_EQ(kinds(session->history()), "UAUA");
}

// Destroying the application cancels and joins a turn that waits on its stream.
TEST(AgentLoop, ShutdownCancelsRunningTurns) {
  auto backend = std::make_shared<ScriptedBackend>();
  Round r = text_round({"x"});
  r.items.pop_back();
  r.stall = true;
  backend->push(std::move(r));
  // Shared and captured by value, as the callback still runs while the harness is being destroyed.
  // The harness's own record of events goes away with it, so this test keeps a list outside the
  // block.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  {
    Harness h(backend);
    h.app().events().subscribe([seen, mu](const std::string& name, const Json& p) {
      std::lock_guard lk(*mu);
      // The finish reason is added only to "ai:done", the one event here where it tells a shutdown
      // from a normal end.
      seen->push_back(name + (name == "ai:done" ? ":" + p["finishReason"].get<std::string>() : ""));
    });
    auto sid = h.new_session();
    ASSERT_TRUE(h.call("ai_send_message", {{"sessionId", sid}, {"mode", "agent"}, {"content", "hi"}}));
    // The turn has to be inside its stream when the block ends, and the stalled round keeps it
    // there.
    h.wait_for("ai:stream-chunk", sid);
  }
  std::lock_guard lk(*mu);
  // The last two events are emitted during destruction, so subscribers must still be served until
  // the turn has been joined.
  EXPECT_EQ(*seen, (std::vector<std::string>{"ai:stream-chunk", "ai:error", "ai:done:cancelled"}));
}

// Many sessions streaming, calling proxy tools, asking approvals, being cancelled and answered at
// once; run under ThreadSanitizer too.
class StressBackend final : public provider::CompletionBackend {
 public:
  // Chooses the round from the last message: after a user message it streams text and two tool
  // calls, after a tool result only text. A session therefore needs two rounds at most. It is
  // const and keeps no members, as many turns call it at the same time.
  std::expected<std::unique_ptr<provider::CompletionStream>, AiError> stream_turn(
      provider::CompletionTurnRequest req) const override {
    auto ch = std::make_shared<tavo::Channel<provider::StreamItem>>(8);
    const bool first = std::holds_alternative<UserMessage>(req.messages.back());
    // The message text becomes part of the call ids: "s5" gives "s5-p" and "s5-e". Proxy call ids
    // are shared by all sessions, so equal ids would be refused as already pending.
    const std::string tag = first ? std::get<UserMessage>(req.messages.back()).content : "";
    // The detached thread captures only copies and the shared channel, nothing of this object or
    // the request, so it may outlast both. A failed send makes it leave early, which is how it
    // ends when a turn is cancelled.
    std::thread([ch, first, tag] {
      for (int i = 0; i < 40; ++i)
        if (!ch->send(provider::CompletionEvent{provider::TextDelta{"d" + std::to_string(i)}})) return;
      if (first)
        ch->send(provider::CompletionEvent{
            provider::ToolCalls{{tool_call(tag + "-p", "pt"), tool_call(tag + "-e", "edit_file")}}});
      ch->send(provider::CompletionEvent{provider::Finished{FinishReason::Stop, TokenUsage{1, 1, 2, 0}}});
      ch->close();
    }).detach();
    return std::make_unique<provider::ChannelStream>(ch);
  }
  std::expected<std::vector<std::string>, AiError> list_models() const override { return std::vector<std::string>{}; }
};

TEST(AgentLoop, ManySessionsAtOnce) {
  auto backend = std::make_shared<StressBackend>();
  Harness h(backend);
  register_host(h.app(), std::make_shared<ScriptedHost>());
  register_tool(h.app(), edit_tool());
  ASSERT_TRUE(h.call("ai_register_proxy_tool", {{"descriptor", proxy_descriptor("pt")}}));
  std::atomic<int> answered{0};
  // Answers from inside the event callback, on whichever thread emits the event. A call or
  // approval therefore has to be pending before its event goes out, or the answer would find
  // nothing and the turn would go on waiting.
  h.app().events().subscribe([&](const std::string& name, const Json& p) {
    // Replies are ignored: a session may be cancelled between the event and the answer, and the
    // refusal is then expected.
    auto reply = [](tavo::platform::Reply) {};
    if (name == "ai:proxy-tool-call") {
      ++answered;
      h.app().invoke("main", "plugin:tavo-ai|ai_submit_proxy_tool_result",
                     {{"callId", p["callId"]}, {"output", "o"}, {"isError", false}}, reply);
    } else if (name == "ai:pending-approval") {
      // The parity of a counter shared by all sessions decides, so approvals and rejections mix
      // differently from run to run. The checks below hold for either.
      h.app().invoke("main", "plugin:tavo-ai|ai_resolve_approval",
                     {{"sessionId", p["sessionId"]}, {"callId", p["callId"]}, {"approved", answered % 2 == 0}}, reply);
    }
  });
  constexpr int kSessions = 24;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back(h.new_session());
  std::vector<std::jthread> senders;
  for (int i = 0; i < kSessions; ++i)
    senders.emplace_back([&, i] {
      h.call("ai_send_message", {{"sessionId", ids[i]}, {"mode", "agent"}, {"content", "s" + std::to_string(i)}});
      // Every third sender, 8 of the 24, cancels right after its message. The turn may be at any
      // stage by then, which is the purpose.
      if (i % 3 == 0) h.call("ai_cancel", {{"sessionId", ids[i]}});
    });
  // Destroying the jthreads joins them, so every message and cancel has been issued before the
  // results are examined.
  senders.clear();
  for (const auto& id : ids) {
    h.wait_done(id);
    auto ev = h.event_names(id);
    // Whatever happened to a session, whether answered, rejected or cancelled, its turn must
    // report exactly one end, and nothing may follow it.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "ai:done"), 1);
    EXPECT_EQ(ev.back(), "ai:done");
  }
}

}  // namespace
}  // namespace tavo_ai

namespace tavo_ai {
namespace {

// The back end is built lazily from the configuration and cached; a failed build is not cached
// and a refused configuration keeps the previous one.
TEST(AiState, BackendBuildAndCache) {
  auto backend = std::make_shared<testing::ScriptedBackend>();
  auto builds = std::make_shared<std::atomic<int>>(0);
  // Three outcomes: the URL "bad" is a build error, Gemini without a key is a success with a null
  // pointer, and anything else returns the shared back end. The counter shows how often a build
  // really happens.
  state::AiState st([backend, builds](const AiConfig& c) -> std::expected<std::shared_ptr<provider::CompletionBackend>, AiError> {
    ++*builds;
    if (c.server_url == "bad") return std::unexpected(AiError::provider_init("bad url"));
    if (c.provider == ProviderKind::Gemini && !c.api_key) return std::shared_ptr<provider::CompletionBackend>{};
    return backend;
  });
  EXPECT_EQ(st.config().server_url, std::string(TAVO_API_URL_FOR_TEST));
  EXPECT_EQ(*st.backend(), backend);
  EXPECT_EQ(*st.backend(), backend);
  // Two requests for the back end, one build: the second was served from the cache.
  EXPECT_EQ(builds->load(), 1);

  AiConfig bad;
  bad.server_url = "bad";
  // The build error comes out of set_config itself, so a configuration is tried before it is
  // stored. The next lines check that the old URL and the old back end are both still in place.
  EXPECT_EQ(st.set_config(bad).error().display(), "Provider init failed: bad url");
  EXPECT_EQ(st.config().server_url, std::string(TAVO_API_URL_FOR_TEST));
  EXPECT_EQ(*st.backend(), backend);

  AiConfig keyless;
  keyless.provider = ProviderKind::Gemini;
  // A null back end is not a build error, so the configuration is accepted. Asking for the back
  // end then fails, and it must fail the same way the second time instead of handing out a stored
  // null.
  EXPECT_TRUE(st.set_config(keyless));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(st.backend().error().display(), "AI is not configured. Set a Gemini API key first.");
  keyless.api_key = "";
  EXPECT_TRUE(st.set_config(keyless));
  EXPECT_EQ(*st.backend(), backend);

  // The snapshot belongs to the session and is reached through its id, so an unknown id reports a
  // missing session rather than a missing file.
  auto s = st.create_session(ChatMode::Ask);
  EXPECT_TRUE(st.remember_path_snapshot(s->id(), "a.md", "c", session::PathSnapshotKind::File));
  EXPECT_EQ((*st.path_snapshot(s->id(), "a.md"))->checksum, "c");
  EXPECT_EQ(st.path_snapshot("nope", "a.md").error().display(), "AI session not found.");
  st.reset_state();
  // The handle s is still usable for its id after the reset; only the state's own entry for the
  // session is gone.
  EXPECT_FALSE(st.get_session(s->id()));
  EXPECT_EQ(to_json(st.config()), to_json(AiConfig{}));
}

}  // namespace
}  // namespace tavo_ai
