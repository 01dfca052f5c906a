// Agent-loop overhead per streamed chunk, history compaction at realistic sizes, and each back
// end's latency from the stand-in's write to the bus event. Each figure is beside a plain peer
// measured in the same run.
#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "scripted.hpp"
#include "standin.hpp"
#include "tavo_ai/provider/gemini.hpp"
#include "tavo_ai/provider/remote.hpp"
#include "tavo_ai/session.hpp"
#include "tavo_ai/state.hpp"

using namespace tavo_ai;
using clock_type = std::chrono::steady_clock;
using tavo::Json;

namespace {

// Both sides of each measurement wait for, or divide by, exactly this many deltas. The verbose lag
// list in latency_of indexes up to 19999, the last valid position, so a smaller count needs a
// shorter list there.
constexpr int kChunks = 20000;

// Pads to 16 digits, so delta(42) is "0000000000000042". Each chunk is distinct, and a lost or
// swapped one changes the joined text. The width must match the "width" of 16 in the script that
// backend_latency sends, because both texts are compared with expected_text().
std::string delta(int i) { return fmt::format("{:016d}", i); }

// Yields every delta at once into the stream's channel.
class BurstBackend final : public provider::CompletionBackend {
 public:
  // Mutable because the interface makes stream_turn const; loop_run reads it once the turn is
  // over.
  mutable clock_type::time_point first_yield;
  std::expected<std::unique_ptr<provider::CompletionStream>, AiError> stream_turn(
      provider::CompletionTurnRequest) const override {
    auto ch = std::make_shared<tavo::Channel<provider::StreamItem>>();
    first_yield = clock_type::now();
    // Nobody can receive before the stream is returned, so the channel must take all 20001 items
    // without blocking. The time spent filling it is part of the figure, since first_yield is set
    // before the loop.
    for (int i = 0; i < kChunks; ++i) ch->send(provider::CompletionEvent{provider::TextDelta{delta(i)}});
    ch->send(provider::CompletionEvent{provider::Finished{}});
    ch->close();
    return std::make_unique<provider::ChannelStream>(ch);
  }
  std::expected<std::vector<std::string>, AiError> list_models() const override { return std::vector<std::string>{}; }
};

// Sorts its own copy, so the caller's order stays. An even count gives the upper middle value: 50
// runs give sorted element 25. The vector must not be empty.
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
      // Stamped in the listener, so the wake-up of the waiting thread is not measured.
      last = clock_type::now();
      cv.notify_all();
    }
  });
  auto sid = h.new_session();
  h.call("ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "go"}});
  {
    std::unique_lock lk(mu);
    // The count is tested under the lock, so a last chunk that arrives before this wait begins is
    // not missed.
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
  // The clock starts before the consumer thread does, so the thread's start-up is spread over the
  // 20000 chunks.
  const auto start = clock_type::now();
  std::jthread consumer([&] {
    while (auto item = ch.recv())
      if (auto* d = std::get_if<provider::TextDelta>(&**item)) joined += d->text;
    last = clock_type::now();
  });
  for (int i = 0; i < kChunks; ++i) ch.send(provider::CompletionEvent{provider::TextDelta{delta(i)}});
  // The consumer leaves its loop only when recv gives none, so without this close the join would
  // wait forever. After the join, joined and last can be read without a lock.
  ch.close();
  consumer.join();
  if (joined != want) std::exit(1);
  return std::chrono::duration<double, std::micro>(last - start).count() / kChunks;
}

// Builds rounds of user message, assistant message with one tool call, and tool result, cut off at
// exactly `messages`. For 200 that is 66 full rounds plus a user and an assistant message, so the
// history ends on a call without a result.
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
    // Round 0 counts as a big one. With big_every 10 and 66 results, rounds 0, 10, ... 60 give
    // seven big results. A big_every of 0 turns them off and is tested first, which keeps the
    // modulo from dividing by zero.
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
    // The peer copies as many messages from the end of the history as the compaction returned.
    // This needs out to be no longer than h, or the start iterator would lie before h.begin().
    std::vector<types::ChatMessage> copy(h.end() - static_cast<std::ptrdiff_t>(out.size()), h.end());
    auto t2 = clock_type::now();
    // Feeds both results into a value that is tested at the end, so the optimiser cannot drop the
    // work as unused.
    sink += out.size() + copy.size();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    peer.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double m = median(ours), p = median(peer);
  fmt::print("{}: {:.3f} ms ({:.2f}x copying the kept messages, {:.3f} ms)\n", name, m, m / p, p);
  if (sink == 0) std::exit(1);
}

// ---- back ends: stand-in write to bus event ----

struct Latency {
  double median_us = 0, p99_us = 0;
};

// Pairs the i-th write with the i-th arrival. A missing or extra unit would shift the later pairs,
// so unequal counts end the process. The differences have meaning only when both sides stamp
// microseconds of the same clock.
Latency latency_of(const std::vector<int64_t>& written, const std::vector<int64_t>& arrived) {
  if (written.size() != arrived.size() || written.empty()) {
    fmt::print(stderr, "{} writes but {} arrivals\n", written.size(), arrived.size());
    std::exit(1);
  }
  std::vector<double> d;
  d.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) d.push_back(static_cast<double>(arrived[i] - written[i]));
  std::sort(d.begin(), d.end());
  if (std::getenv("TAVO_BENCH_VERBOSE"))
  {
    fmt::print("  writes over {} us, arrivals over {} us; lag at", written.back() - written.front(), arrived.back() - arrived.front());
    for (size_t i : {0, 10, 100, 1000, 5000, 10000, 15000, 19999}) fmt::print(" {}:{}", i, arrived[i] - written[i]);
    fmt::print("\n");
  }
  // Integer division keeps both indexes inside the vector: 20000 values give elements 10000 and
  // 19800.
  return {d[d.size() / 2], d[d.size() * 99 / 100]};
}

std::vector<int64_t> writes_of(const Json& entry) {
  std::vector<int64_t> out;
  for (const auto& w : entry["writes"]) out.push_back(w.get<int64_t>());
  return out;
}

// The stand-in's stream read by bare libcurl: the arrival time of each complete unit (an
// event ended by a blank line, or a Connect envelope).
struct BareReader {
  bool envelopes = false;
  std::string buf;
  // Start of the first unit not yet complete. Consumed bytes stay in buf, so nothing is moved
  // between callbacks.
  size_t pos = 0;
  std::vector<int64_t> arrived;
  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<BareReader*>(user);
    self->buf.append(data, size * n);
    // Read once per callback: units completed by the same block of data share one arrival time.
    const int64_t now = testing::now_us();
    // A block may hold part of a unit or several, so this takes each complete one and leaves the
    // rest for the next callback.
    for (;;) {
      if (self->envelopes) {
        if (self->buf.size() - self->pos < 5) break;
        const auto* p = reinterpret_cast<const unsigned char*>(self->buf.data() + self->pos);
        // An envelope is a flag byte, a big-endian 32-bit length and the payload. The bytes 00 00
        // 00 00 02 give length 2, so the unit takes 7 bytes.
        const size_t len = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
        if (self->buf.size() - self->pos < 5 + len) break;
        // Flag bit 2 marks Connect's end-of-stream envelope, which carries no message. The cap
        // keeps out messages after the last delta, such as the scripted "finished" step, so the
        // count can match the writes.
        if ((p[0] & 2) == 0 && self->arrived.size() < kChunks) self->arrived.push_back(now);
        self->pos += 5 + len;
      } else {
        const size_t end = self->buf.find("\r\n\r\n", self->pos);
        if (end == std::string::npos) break;
        if (self->arrived.size() < kChunks) self->arrived.push_back(now);
        self->pos = end + 4;
      }
    }
    // Any other value would make libcurl abort the transfer.
    return size * n;
  }
};

std::vector<int64_t> bare_read(const std::string& url, std::vector<std::string> headers, const std::string& body,
                               bool envelopes) {
  BareReader r;
  r.envelopes = envelopes;
  r.arrived.reserve(kChunks);
  CURL* h = curl_easy_init();
  curl_slist* hl = nullptr;
  for (auto& x : headers) hl = curl_slist_append(hl, x.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying, so body must outlive the transfer. The explicit
  // size is needed because the Connect body starts with zero bytes, where a length taken by strlen
  // would be 0.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BareReader::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  // A transfer cut short shows up as too few arrivals, at which latency_of stops.
  curl_easy_perform(h);
  curl_slist_free_all(hl);
  curl_easy_cleanup(h);
  return r.arrived;
}

// One turn of kChunks deltas through the back end and the loop; the arrival time of each
// "ai:stream-chunk", checked for order and content.
std::vector<int64_t> loop_read(std::shared_ptr<provider::CompletionBackend> backend, bool gemini,
                               const std::string& want) {
  testing::Harness h(std::move(backend), gemini);
  // The host must be in place before the turn starts below. Its header callback gives the same
  // value whatever its argument.
  if (!gemini) {
    auto host = std::make_shared<testing::ScriptedHost>();
    host->header = [](bool) -> std::expected<std::optional<std::string>, AiError> {
      return std::optional<std::string>("Bearer t");
    };
    h.state().set_host(host);
  }
  std::vector<int64_t> arrived;
  arrived.reserve(kChunks);
  std::string joined;
  joined.reserve(want.size());
  std::mutex mu;
  std::condition_variable cv;
  h.app().events().listen("ai:stream-chunk", [&](const Json& p) {
    // Taken before the lock, so waiting for the mutex does not count as latency.
    const int64_t now = testing::now_us();
    std::lock_guard lk(mu);
    arrived.push_back(now);
    joined += p["delta"].get_ref<const std::string&>();
    if (arrived.size() == kChunks) cv.notify_all();
  });
  auto sid = h.new_session();
  h.call("ai_send_message", {{"sessionId", sid}, {"mode", "ask"}, {"content", "go"}});
  {
    // The harness's own wait scans every recorded event on each one: wait here first.
    std::unique_lock lk(mu);
    // When the time runs out control still goes on, and the text check below ends the process if
    // chunks are missing.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return arrived.size() == kChunks; });
  }
  auto done = h.wait_done(sid);
  if (joined != want || done.payload["finishReason"] != "stop") {
    fmt::print(stderr, "back-end stream differs: {} bytes, {}\n", joined.size(), done.payload.dump());
    std::exit(1);
  }
  return arrived;
}

// The goals are only printed; missing one does not change the exit code. Raising the peer to at
// least 1 us avoids a division by zero: 300 us against 0 us prints as 300.0x.
void report(const std::string& name, const Latency& ours, const Latency& peer) {
  fmt::print("{}_median: {:.0f} us ({:.1f}x bare libcurl reader, {:.0f} us; goal under 1000 us)\n", name, ours.median_us,
             ours.median_us / std::max(1.0, peer.median_us), peer.median_us);
  fmt::print("{}_p99: {:.0f} us ({:.1f}x bare libcurl reader, {:.0f} us; goal under 5000 us)\n", name, ours.p99_us,
             ours.p99_us / std::max(1.0, peer.p99_us), peer.p99_us);
}

void backend_latency(const std::string& want) {
  const Json repeat = {{"repeat", {{"count", kChunks}, {"width", 16}}}};
  {
    testing::StandIn si("gemini.mjs");
    ::setenv("TAVO_GEMINI_URL_OVERRIDE", si.origin().c_str(), 1);
    auto backend = *provider::gemini::GeminiBackend::create("bench-key", "m");
    const Json round = {{"steps", Json::array({repeat, {{"final", Json::object()}}})}};
    // Two equal rounds are scripted because two requests follow: the agent loop takes the first
    // and the bare reader the second. The log entries 0 and 1 below rely on that order, so the two
    // reads must not be swapped.
    si.control({{"op", "script"}, {"key", "bench-key"}, {"rounds", Json::array({round, round})}});
    const auto ours = loop_read(backend, true, want);
    const auto peer = bare_read(si.origin() + "/v1beta/models/m:streamGenerateContent?alt=sse",
                                {"content-type: application/json", "x-goog-api-key: bench-key"}, R"({"contents":[]})", false);
    const Json log = si.dump()["log"];
    report("gemini_write_to_event", latency_of(writes_of(log[0]), ours), latency_of(writes_of(log[1]), peer));
  }
  {
    testing::StandIn si("ai-server.mjs");
    auto backend = *provider::remote::RemoteBackend::create(si.origin() + "/ai", "m");
    const Json round = {{"steps", Json::array({repeat, {{"finished", Json::object()}}})}};
    si.control({{"op", "ai.script"}, {"rounds", Json::array({round, round})}});
    const auto ours = loop_read(backend, false, want);
    const auto peer = bare_read(si.origin() + "/ai/tavo.ai.v1.AIService/Complete",
                                {"content-type: application/connect+json", "connect-protocol-version: 1",
                                 "connect-timeout-ms: 180000"},
                                std::string("\0\0\0\0\x02{}", 7), true);
    const Json calls = si.dump()["ai"]["calls"];
    report("remote_write_to_event", latency_of(writes_of(calls[0]), ours), latency_of(writes_of(calls[1]), peer));
  }
}

}  // namespace

int main() {
  const std::string want = expected_text();
  std::vector<double> loop, peer;
  // Loop and peer take turns, so a slow spell of the machine tends to touch both, and the median
  // of five discounts a stray run.
  for (int r = 0; r < 5; ++r) {
    loop.push_back(loop_run(want));
    peer.push_back(peer_run(want));
  }
  const double l = median(loop), p = median(peer);
  fmt::print("agent_loop_per_chunk: {:.2f} us ({:.1f}x bare channel, {:.2f} us; goal under 20 us)\n", l, l / p, p);
  backend_latency(want);

  auto h200 = history(200, 2000, 10, 20000);
  compaction("compaction_200_messages", h200, 50);
  // Of its 1666 tool results, 334 hold 20000 bytes and 1332 hold 2000, about 9.3 MB of tool text.
  auto h5000 = history(5000, 2000, 5, 20000);
  size_t bytes = 0;
  for (const auto& m : h5000) bytes += session::model_input_size(m);
  fmt::print("history_5000_bytes: {:.1f} MB\n", bytes / 1e6);
  compaction("compaction_5000_messages", h5000, 10);
  return 0;
}
