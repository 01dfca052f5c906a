// Agent-loop overhead per streamed chunk, and history compaction at realistic sizes. Each figure
// is the median of several runs, beside a plain peer measured in the same run.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "scripted.hpp"
#include "tavo_ai/session.hpp"
#include "tavo_ai/state.hpp"

using namespace tavo_ai;
using clock_type = std::chrono::steady_clock;
using tavo::Json;

namespace {

constexpr int kChunks = 20000;

std::string delta(int i) { return fmt::format("{:016d}", i); }

// Yields every delta at once into the stream's channel.
class BurstBackend final : public provider::CompletionBackend {
 public:
  mutable clock_type::time_point first_yield;
  std::expected<std::unique_ptr<provider::CompletionStream>, AiError> stream_turn(
      provider::CompletionTurnRequest) const override {
    auto ch = std::make_shared<tavo::Channel<provider::StreamItem>>();
    first_yield = clock_type::now();
    for (int i = 0; i < kChunks; ++i) ch->send(provider::CompletionEvent{provider::TextDelta{delta(i)}});
    ch->send(provider::CompletionEvent{provider::Finished{}});
    ch->close();
    return std::make_unique<provider::ChannelStream>(ch);
  }
  std::expected<std::vector<std::string>, AiError> list_models() const override { return std::vector<std::string>{}; }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string expected_text() {
  std::string s;
  for (int i = 0; i < kChunks; ++i) s += delta(i);
  return s;
}

// Microseconds per chunk from the first yield to the listener's last "ai:stream-chunk".
double loop_run(const std::string& want) {
  auto backend = std::make_shared<BurstBackend>();
  testing::Harness h(backend);
  std::mutex mu;
  std::condition_variable cv;
  std::string joined;
  int count = 0;
  clock_type::time_point last;
  h.app().events().listen("ai:stream-chunk", [&](const Json& p) {
    std::lock_guard lk(mu);
    joined += p["delta"].get_ref<const std::string&>();
    if (++count == kChunks) {
      last = clock_type::now();
      cv.notify_all();
    }
  });
  auto sid = h.new_session();
  h.call("ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "go"}});
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return count == kChunks; });
  }
  h.wait_done(sid);
  if (joined != want) {
    fmt::print(stderr, "joined text differs\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(last - backend->first_yield).count() / kChunks;
}

// The same items through a bare channel to a consumer thread.
double peer_run(const std::string& want) {
  tavo::Channel<provider::StreamItem> ch;
  std::string joined;
  clock_type::time_point last;
  const auto start = clock_type::now();
  std::jthread consumer([&] {
    while (auto item = ch.recv())
      if (auto* d = std::get_if<provider::TextDelta>(&**item)) joined += d->text;
    last = clock_type::now();
  });
  for (int i = 0; i < kChunks; ++i) ch.send(provider::CompletionEvent{provider::TextDelta{delta(i)}});
  ch.close();
  consumer.join();
  if (joined != want) std::exit(1);
  return std::chrono::duration<double, std::micro>(last - start).count() / kChunks;
}

std::vector<types::ChatMessage> history(size_t messages, size_t tool_bytes, size_t big_every, size_t big_bytes) {
  using namespace types;
  std::vector<ChatMessage> h;
  h.reserve(messages);
  EditorContext ctx;
  ctx.active_file = "notes/project plan.md";
  ctx.open_tabs = {"notes/a.md", "notes/b.md", "journal/2026-12-01.md"};
  for (size_t i = 0; h.size() < messages; ++i) {
    h.push_back(UserMessage{"--- USER MESSAGE ---\n" + std::string(300, 'u') + std::to_string(i), ctx});
    if (h.size() == messages) break;
    AssistantMessage a{std::string(800, 'a'), {}};
    a.tool_calls.push_back({"call-" + std::to_string(i), "read_file", Json{{"path", "notes/a.md"}}});
    h.push_back(std::move(a));
    if (h.size() == messages) break;
    const size_t n = (big_every && i % big_every == 0) ? big_bytes : tool_bytes;
    h.push_back(ToolResultMessage{"call-" + std::to_string(i), "read_file", std::string(n, 't'), false, {}, {}});
  }
  return h;
}

void compaction(const char* name, const std::vector<types::ChatMessage>& h, int runs) {
  std::vector<double> ours, peer;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = clock_type::now();
    auto out = session::compact_history_for_model(h);
    auto t1 = clock_type::now();
    std::vector<types::ChatMessage> copy(h.end() - static_cast<std::ptrdiff_t>(out.size()), h.end());
    auto t2 = clock_type::now();
    sink += out.size() + copy.size();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    peer.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double m = median(ours), p = median(peer);
  fmt::print("{}: {:.3f} ms ({:.2f}x copying the kept messages, {:.3f} ms)\n", name, m, m / p, p);
  if (sink == 0) std::exit(1);
}

}  // namespace

int main() {
  const std::string want = expected_text();
  std::vector<double> loop, peer;
  for (int r = 0; r < 5; ++r) {
    loop.push_back(loop_run(want));
    peer.push_back(peer_run(want));
  }
  const double l = median(loop), p = median(peer);
  fmt::print("agent_loop_per_chunk: {:.2f} us ({:.1f}x bare channel, {:.2f} us; goal under 20 us)\n", l, l / p, p);

  auto h200 = history(200, 2000, 10, 20000);
  compaction("compaction_200_messages", h200, 50);
  auto h5000 = history(5000, 2000, 5, 20000);
  size_t bytes = 0;
  for (const auto& m : h5000) bytes += session::model_input_size(m);
  fmt::print("history_5000_bytes: {:.1f} MB\n", bytes / 1e6);
  compaction("compaction_5000_messages", h5000, 10);
  return 0;
}
