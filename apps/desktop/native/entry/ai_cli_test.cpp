// The assistant end to end through tavo-cli against the Gemini stand-in: configuration, a
// session and a two-round turn whose proxy tool the driver answers, line by line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "standin.hpp"

namespace {

using Json = nlohmann::ordered_json;
using tavo_ai::testing::Child;
using tavo_ai::testing::StandIn;

// Distinctive enough that finding it in any captured text means the key itself got there, not a
// chance match.
constexpr const char* kKey = "k-e2e-5b1d-UNIQUE-90ce";

class Cli {
 public:
  Cli(const std::string& origin, const std::filesystem::path& dir)
      : child_({TAVO_CLI},
               {"HOME=" + (dir / "home").string(), "TAVO_CREDENTIAL_STORE=memory", "TAVO_GEMINI_URL_OVERRIDE=" + origin},
               (dir / "stderr.txt").string()) {}
  // The command name gets the plugin prefix here, so callers pass only the part after the bar. It
  // does not wait for the reply; the caller reads that with line().
  void send(int id, const std::string& cmd, Json args) {
    child_.write_line(Json{{"id", id}, {"cmd", "plugin:tavo-ai|" + cmd}, {"args", std::move(args)}}.dump());
  }
  // The next output line.
  std::string line() {
    auto l = child_.read_line();
    // Throwing fails the test at once when the process ends early; the loops below that wait for a
    // certain event would otherwise have no way out.
    if (!l) throw std::runtime_error("tavo-cli said nothing more");
    seen_ += *l + "\n";
    return *l;
  }
  // Closing the input first is what lets the process end; reading on to the end of its output then
  // puts late lines into seen_ as well.
  void finish() {
    child_.close_input();
    while (auto l = child_.read_line()) seen_ += *l + "\n";
  }
  const std::string& seen() const { return seen_; }

 private:
  Child child_;
  std::string seen_;
};

TEST(AiCli, ChatWithAProxyToolInTwoRounds) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time out of each other's directories.
  const fs::path dir = fs::temp_directory_path() / ("tavo-ai-cli-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  StandIn gemini("gemini.mjs");
  // Scripts one model answer per request: round one calls ask_page with id fc-9, round two streams
  // "Hel" and "lo" and then reports its token usage. The script is registered under the same key
  // the CLI is configured with below.
  gemini.control(Json::parse(R"({"op":"script","key":")" + std::string(kKey) + R"(","rounds":[
    {"steps":[{"call":{"name":"ask_page","args":{"q":"x"},"id":"fc-9","signature":"s1"}},{"final":{}}]},
    {"steps":[{"text":"Hel"},{"text":"lo"},{"final":{"usage":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}}}]}]})"));

  std::vector<std::string> got;
  std::string call_id;
  {
    // The scope ends this object before stderr.txt is read further down.
    Cli cli(gemini.origin(), dir);
    cli.send(1, "ai_set_config", {{"config", {{"provider", "gemini"}, {"apiKey", kKey}, {"model", "gemini-test"},
                                              {"roundLimit", 4}, {"proxyToolTimeoutMs", 15000}}}});
    // Setup goes in lockstep, each reply read before the next command is sent, so these lines can
    // be compared directly and stay out of `got`.
    EXPECT_EQ(cli.line(), R"({"id":1,"ok":true,"value":null})");
    cli.send(2, "ai_register_proxy_tool",
             {{"descriptor", {{"toolId", "page.ask"}, {"name", "ask_page"}, {"description", "Asks the page"},
                              {"parameters", {{"type", "object"}}}, {"category", "page"}}}});
    EXPECT_EQ(cli.line(), R"({"id":2,"ok":true,"value":null})");
    cli.send(3, "ai_new_session", {{"mode", "ask"}});
    const Json created = Json::parse(cli.line());
    const std::string sid = created["value"]["sessionId"];
    cli.send(4, "ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "hi"}});
    // Until the proxy call arrives; then answer it.
    for (;;) {
      // The reply to command 4 may turn up before or among the events, so each line is kept for
      // the comparison, whichever it is.
      got.push_back(cli.line());
      const Json j = Json::parse(got.back());
      // Replies have no "event" member; the empty default lets them pass through the same test.
      if (j.value("event", "") == "ai:proxy-tool-call") {
        call_id = j["payload"]["callId"];
        break;
      }
    }
    cli.send(5, "ai_submit_proxy_tool_result", {{"callId", call_id}, {"output", "42"}, {"isError", false}});
    // Until the turn is done and the result's own reply is in (it may come after the turn ends).
    for (bool done = false, replied = false; !done || !replied;) {
      got.push_back(cli.line());
      const Json j = Json::parse(got.back());
      done = done || j.value("event", "") == "ai:done";
      // Events carry no "id" and read as 0, which matches no command sent here.
      replied = replied || j.value("id", 0) == 5;
    }
    cli.finish();
    for (auto& l : got) {
      // Both ids are known only at run time, so they are replaced by fixed marks that the literal
      // lines below can contain.
      for (auto at = l.find(sid); at != std::string::npos; at = l.find(sid)) l.replace(at, sid.size(), "SID");
      for (auto at = l.find(call_id); at != std::string::npos; at = l.find(call_id)) l.replace(at, call_id.size(), "CID");
    }
    const std::vector<std::string> want = {
        R"({"id":4,"ok":true,"value":null})",
        R"({"event":"ai:tool-call-start","payload":{"sessionId":"SID","callId":"CID","toolId":"page.ask","toolName":"ask_page","arguments":{"q":"x"}}})",
        R"({"event":"ai:proxy-tool-call","payload":{"sessionId":"SID","callId":"CID","toolId":"page.ask","toolName":"ask_page","arguments":{"q":"x"}}})",
        R"({"id":5,"ok":true,"value":null})",
        R"({"event":"ai:tool-call-end","payload":{"sessionId":"SID","callId":"CID","toolId":"page.ask","toolName":"ask_page","output":"42","isError":false}})",
        R"({"event":"ai:stream-chunk","payload":{"sessionId":"SID","delta":"Hel"}})",
        R"({"event":"ai:stream-chunk","payload":{"sessionId":"SID","delta":"lo"}})",
        R"({"event":"ai:done","payload":{"sessionId":"SID","finishReason":"stop","usage":{"inputTokens":3,"outputTokens":2,"totalTokens":5,"cachedInputTokens":0}}})",
    };
    // The reply to a command and the events it starts may come in either order.
    std::vector<std::string> a = got, b = want;
    // Sorting drops the order but keeps duplicates, so a line sent twice still fails. The message
    // prints `got` unsorted, as the lines arrived.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << Json(got).dump(1);

    // The key travels in its header only: not in a request line, an event, a reply or stderr.
    EXPECT_EQ(cli.seen().find(kKey), std::string::npos) << cli.seen();
  }
  // Standard error went to a file rather than through line(), so seen() does not cover it and it
  // needs its own search.
  std::stringstream err;
  err << std::ifstream(dir / "stderr.txt").rdbuf();
  EXPECT_EQ(err.str().find(kKey), std::string::npos) << err.str();
  const Json log = gemini.dump()["log"];
  // One request per scripted round. This is an ASSERT because log[1] is read below.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry["url"].get<std::string>().find(kKey), std::string::npos);
    EXPECT_EQ(entry["body"].get<std::string>().find(kKey), std::string::npos);
  }
  // The second request must hand the tool's answer back to the model: the output "42" wrapped as
  // "result", under the name and the id fc-9 that round one's call used.
  const Json second = Json::parse(log[1]["body"].get<std::string>());
  EXPECT_EQ(second["contents"][2]["parts"][0]["functionResponse"].dump(),
            R"({"name":"ask_page","id":"fc-9","response":{"result":"42"}})");
  fs::remove_all(dir);
}

}  // namespace
