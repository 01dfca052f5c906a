// tavo-cli: the application driven by JSON lines, for tests and benchmarks.
//   stdin:  {"id": N, "cmd": "...", "args": {...}}            one request per line
//   stdout: {"id": N, "ok": true, "value": ...}               one line per reply
//           {"id": N, "ok": false, "error": ...}
//           {"event": "...", "payload": ...}                  one line per event
// At end of input it waits for the pending replies and the sync runs' ends, then exits 0.
// --deep-links: claims the application id, so a later launch hands its addresses here.
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
#include "common/memory.hpp"
#include "entry/common.hpp"
#include "lib.hpp"
#include "platform/app.hpp"
#include "platform/deep_link_bus.hpp"
#include "platform/deep_links.hpp"
#include "platform/opener.hpp"

namespace {

std::mutex out_mu;

// One line goes out in one write: its pieces and the line break gathered (a write to a pipe or
// file that blocks returns short only when interrupted, and then the rest follows).
void write_pieces(std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> iov;
  for (const auto piece : pieces)
    if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
  iov.push_back({const_cast<char*>("\n"), 1});
  std::lock_guard lk(out_mu);
  std::fflush(stdout);
  size_t at = 0;
  while (at < iov.size()) {
    const ssize_t wrote = ::writev(STDOUT_FILENO, iov.data() + at, static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX)));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;  // the reader is gone
    }
    for (size_t left = static_cast<size_t>(wrote); left > 0 && at < iov.size();) {
      const size_t step = std::min(left, iov[at].iov_len);
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + step;
      iov[at].iov_len -= step;
      left -= step;
      if (iov[at].iov_len == 0) ++at;
    }
  }
}

void write_line(const tavo::Json& v) { write_pieces({tavo::to_compact_text(v)}); }

// {"id":..,"ok":..,"value"|"error":..} written around the reply's own text, without moving the
// reply into an envelope object first; a result given as text is written from its shared bytes.
void write_reply(const tavo::Json& id, const tavo::platform::Reply& r) {
  std::string head = "{\"id\":";
  tavo::append_compact_text(head, id);
  head += r ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  if (const auto* text = r ? r.text().get() : nullptr) {
    write_pieces({head, std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), "}"});
    return;
  }
  tavo::append_compact_text(head, r ? *r : r.error());
  head.push_back('}');
  write_pieces({head});
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavo;
  keep_freed_memory_for_reuse();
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
  shell::finish_sync_runs(app, std::chrono::seconds(30));
  std::lock_guard lk(out_mu);
  std::fflush(stdout);
  std::_Exit(0);
}
