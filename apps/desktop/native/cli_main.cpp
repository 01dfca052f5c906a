// tavo-cli: the application driven by JSON lines, for tests and benchmarks.
//   stdin:  {"id": N, "cmd": "...", "args": {...}}            one request per line
//   stdout: {"id": N, "ok": true, "value": ...}               one line per reply
//           {"id": N, "ok": false, "error": ...}
//           {"event": "...", "payload": ...}                  one line per event
// At end of input it waits for the pending replies, then exits 0.
// --deep-links: claims the application id, so a later launch hands its addresses here.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"
#include "entry/common.hpp"
#include "lib.hpp"
#include "platform/app.hpp"
#include "platform/deep_link_bus.hpp"
#include "platform/deep_links.hpp"
#include "platform/opener.hpp"

namespace {

std::mutex out_mu;

// One line goes out in one piece: its text and the line break in one buffer, one write.
void write_text(std::string line) {
  line.push_back('\n');
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void write_line(const tavo::Json& v) { write_text(tavo::to_compact_text(v)); }

// {"id":..,"ok":..,"value"|"error":..} written around the reply's own text, without moving the
// reply into an envelope object first.
void write_reply(const tavo::Json& id, const tavo::platform::Reply& r) {
  std::string line = "{\"id\":";
  tavo::append_compact_text(line, id);
  line += r ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  tavo::append_compact_text(line, r ? *r : r.error());
  line.push_back('}');
  write_text(std::move(line));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavo;
  signal(SIGPIPE, SIG_IGN);
  entry::remember_argv(argc, argv);

  platform::App app;
  const platform::AppContext ctx = entry::assemble(app, platform::gio_launcher());
  entry::register_headless_window(app, ctx);
  app.set_exit_handler([](int code, bool) {
    std::lock_guard lk(out_mu);
    std::fflush(stdout);
    std::_Exit(code);
  });
  app.events().subscribe([](const std::string& event, const Json& payload) {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    write_line(line);
  });
  shell::setup_hook(app, ctx.identifier);
  std::unique_ptr<platform::DeepLinkReceiver> receiver;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--deep-links" || receiver) continue;
    auto r = platform::DeepLinkReceiver::claim(
        ctx.identifier, [&app](std::vector<std::string> urls) { platform::deliver_deep_links(app, urls); });
    if (!r) {
      std::fprintf(stderr, "tavo-cli: deep links unavailable: %s\n", r.error().c_str());
      return 1;
    }
    receiver = std::move(*r);
  }

  std::mutex mu;
  std::condition_variable cv;
  size_t pending = 0;

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    CheckedJson checked = parse_checked(text);
    Json& req = checked.value;
    std::optional<RepeatedKey> repeated;
    if (checked.repeated) repeated = platform::repeated_in_member(*checked.repeated, "args");
    Json id = nullptr;
    std::string problem;
    if (checked.too_deep) {
      problem = "invalid request: " + json_too_deep_text();
    } else if (req.is_discarded()) {
      problem = "invalid request: not a JSON value";
    } else if (!req.is_object()) {
      problem = "invalid request: expected an object";
    } else {
      if (req.contains("id")) id = req["id"];
      if (checked.repeated && !repeated) {
        problem = "invalid request: duplicate key `" + checked.repeated->key + "`";
      } else if (!req.contains("cmd") || !req["cmd"].is_string()) {
        problem = "invalid request: \"cmd\" must be a string";
      } else if (req.contains("args") && !req["args"].is_object() && !req["args"].is_null()) {
        problem = "invalid request: \"args\" must be an object";
      }
    }
    if (!problem.empty()) {
      Json line = Json::object();
      line["id"] = id;
      line["ok"] = false;
      line["error"] = problem;
      write_line(line);
      continue;
    }
    Json args = req.contains("args") && req["args"].is_object() ? std::move(req["args"]) : Json::object();
    {
      std::lock_guard lk(mu);
      ++pending;
    }
    app.invoke("main", req["cmd"].get<std::string>(), std::move(args), std::move(repeated), [&, id](platform::Reply r) {
      write_reply(id, r);
      std::lock_guard lk(mu);
      if (--pending == 0) cv.notify_all();
    });
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pending == 0; });
  }
  std::lock_guard lk(out_mu);
  std::fflush(stdout);
  std::_Exit(0);
}
