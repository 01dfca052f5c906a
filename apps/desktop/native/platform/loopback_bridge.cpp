#include "platform/loopback_bridge.hpp"

#include <httplib.h>
#include <sys/random.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fmt/core.h>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/json_read.hpp"
#include "platform/app.hpp"
#include "platform/assets.hpp"
#include "platform/vault_files.hpp"

namespace tavo::platform {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  // Keep the compiler from turning the loop into an early exit.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

std::string random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {

// Whether an Accept-Encoding value lists "br" without refusing it ("br;q=0").
bool accepts_brotli(std::string_view header) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    const auto semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (coding != "br") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = item.substr(semi + 1);
    const auto q = params.find("q=");
    if (q == std::string_view::npos) return true;
    const std::string_view value = params.substr(q + 2);
    return !(value.starts_with("0") && value.find_first_not_of("0. \t") == std::string_view::npos);
  }
  return false;
}

// A body of known length goes out as it is: the HTTP library compresses only bodies set with
// set_content (at maximum quality, on every request), never a fixed-length provider.
void send_as_is(httplib::Response& res, std::string_view bytes, const std::string& type) {
  res.set_content_provider(bytes.size(), type, [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(bytes.data() + offset, length);
  });
}

void send_as_is(httplib::Response& res, std::shared_ptr<const std::string> owned, const std::string& type) {
  const std::string_view bytes = *owned;
  res.set_content_provider(bytes.size(), type,
                           [owned = std::move(owned), bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, length);
                           });
}


// One open event stream: a queue of ready-made "event: ...\ndata: ...\n\n" blocks.
struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;

  static constexpr size_t kMaxQueued = 4096;  // a reader this far behind is dropped

  void push(const std::string& block) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      if (queue.size() >= kMaxQueued) {
        closed = true;
      } else {
        queue.push_back(block);
      }
    }
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

struct LoopbackBridge::Impl {
  App& app;
  const AssetTable& assets;
  LoopbackOptions options;
  std::string token = random_token();
  httplib::Server server;
  std::thread thread;
  uint16_t port = 0;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  EventBus::Id subscription = 0;

  std::mutex streams_mu;
  std::vector<std::shared_ptr<EventStream>> streams;
  bool stopping = false;

  Impl(App& a, const AssetTable& t, LoopbackOptions o) : app(a), assets(t), options(std::move(o)) {}

  bool authorised(const httplib::Request& req) const {
    return constant_time_equal(req.get_header_value("Authorization"), "Bearer " + token);
  }

  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
      refuse(res, 403, "forbidden host");
      return R::Handled;
    }
    if (req.has_header("Origin") &&
        (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != origin)) {
      refuse(res, 403, "forbidden origin");
      return R::Handled;
    }
    const std::string_view target = req.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const bool ipc = path.starts_with("/ipc/");
    const bool events = path == "/events";
    const bool files = path.starts_with(kVaultFilePrefix);
    if (req.method == "POST") {
      if (!ipc) {
        refuse(res, 404, "not found");
        return R::Handled;
      }
    } else if (req.method == "GET" || req.method == "HEAD") {
      if (ipc) {
        refuse(res, 405, "method not allowed");
        return R::Handled;
      }
    } else {
      refuse(res, 405, "method not allowed");
      return R::Handled;
    }
    if ((ipc || events || files) && !authorised(req)) {
      refuse(res, 401, "unauthorized");
      return R::Handled;
    }
    return R::Unhandled;
  }

  void ipc(const httplib::Request& req, httplib::Response& res) {
    const std::string_view target = req.target;
    const std::string_view path = target.substr(0, target.find('?'));
    std::string name = percent_decode(path.substr(5));

    Json args = Json::object();
    bool bytes = false;
    std::optional<RepeatedKey> repeated;
    const std::string type = req.get_header_value("Content-Type");
    const bool json_type = type.empty() || type.starts_with("application/json") || type.starts_with("text/plain");
    if (!json_type) {
      bytes = true;
    } else if (!req.body.empty()) {
      CheckedJson parsed = parse_checked(req.body);
      if (parsed.too_deep) return refuse(res, 400, ("invalid request: " + json_too_deep_text()).c_str());
      if (parsed.value.is_discarded()) {
        bytes = true;
      } else {
        args = std::move(parsed.value);
        repeated = std::move(parsed.repeated);
      }
    }

    // The plug-in whose context sent the call, percent-encoded (ids may be any text).
    Caller caller{.page = true, .plugin = std::nullopt};
    if (req.get_header_value_count("Tavo-Plugin") == 1)
      caller.plugin = percent_decode(req.get_header_value("Tavo-Plugin"));

    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    auto done = [promise](Reply r) { promise->set_value(std::move(r)); };
    if (bytes) {
      app.invoke(options.window_label, std::move(name), std::move(args), std::move(done), true, std::move(caller));
    } else {
      app.invoke(options.window_label, std::move(name), std::move(args), std::move(repeated), std::move(done),
                 std::move(caller));
    }
    Reply reply = future.get();
    Json body = Json::object();
    if (reply) {
      body["ok"] = true;
      body["value"] = std::move(*reply);
    } else {
      body["ok"] = false;
      body["error"] = std::move(reply.error());
    }
    res.status = 200;
    send_as_is(res, std::make_shared<const std::string>(dump(body)), "application/json");
  }

  void events(httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lk(streams_mu);
      if (stopping) {
        refuse(res, 503, "shutting down");
        return;
      }
      streams.push_back(stream);
    }
    const auto keep_alive = options.keep_alive_interval;
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, keep_alive, first = true](size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            static constexpr std::string_view hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::string block;
          {
            std::unique_lock lk(stream->mu);
            stream->cv.wait_for(lk, keep_alive, [&] { return stream->closed || !stream->queue.empty(); });
            if (stream->closed) return false;
            if (stream->queue.empty()) {
              block = ": keep-alive\n\n";
            } else {
              while (!stream->queue.empty() && block.size() < (256u << 10)) {
                block += stream->queue.front();
                stream->queue.pop_front();
              }
            }
          }
          return sink.is_writable() && sink.write(block.data(), block.size());
        },
        [this, stream](bool) {
          stream->close();
          std::lock_guard lk(streams_mu);
          std::erase(streams, stream);
        });
  }

  void asset(const httplib::Request& req, httplib::Response& res) {
    const std::string_view target = req.target;
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    auto found = serve_asset(assets, path);
    if (!found) {
      refuse(res, 404, found.error().c_str());
      return;
    }
    res.status = 200;
    res.set_header("Vary", "Accept-Encoding");
    // The table already holds every asset as Brotli: send those bytes to a client that takes them
    // instead of compressing the decoded body again on every request.
    const AssetEntry* entry = find_asset(assets, found->key);
    if (entry != nullptr && accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "br");
      send_as_is(res, entry->brotli, found->content_type);
      return;
    }
    send_as_is(res, std::make_shared<const std::string>(std::move(found->body)), found->content_type);
  }

  void vault_file(const httplib::Request& req, httplib::Response& res) {
    const std::string_view target = req.target;
    auto reply = serve_vault_file(app, target.substr(0, target.find_first_of("?#")));
    if (!reply) reply = VaultFileReply{404, "text/plain; charset=utf-8", "not found"};
    res.status = reply->status;
    res.headers.erase("Content-Security-Policy");
    res.set_header("Content-Security-Policy", std::string(kVaultFileCsp));
    send_as_is(res, std::make_shared<const std::string>(std::move(reply->body)), reply->content_type);
  }

  void broadcast(const std::string& event, const Json& payload) {
    const std::string block = "event: " + event + "\ndata: " + dump(payload) + "\n\n";
    std::lock_guard lk(streams_mu);
    for (const auto& s : streams) s->push(block);
  }
};

LoopbackBridge::LoopbackBridge(App& app, const AssetTable& assets, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(app, assets, std::move(options))) {}

LoopbackBridge::~LoopbackBridge() { stop(); }

std::expected<void, std::string> LoopbackBridge::start() {
  Impl& m = *impl_;
  auto& s = m.server;
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.set_payload_max_length(m.options.max_body_bytes);
  s.set_read_timeout(m.options.read_timeout);
  s.set_write_timeout(m.options.write_timeout);
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(30);
  s.set_default_headers({
      {"Content-Security-Policy", std::string(m.assets.csp)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  s.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response& res) { return m.screen(req, res); });
  s.Post(R"(/ipc/[\s\S]*)", [&m](const httplib::Request& req, httplib::Response& res) { m.ipc(req, res); });
  s.Get("/events", [&m](const httplib::Request&, httplib::Response& res) { m.events(res); });
  s.Get(R"(/vault-file/[\s\S]*)", [&m](const httplib::Request& req, httplib::Response& res) { m.vault_file(req, res); });
  s.Get(R"([\s\S]*)", [&m](const httplib::Request& req, httplib::Response& res) { m.asset(req, res); });

  const int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected(std::string("cannot bind 127.0.0.1: ") + std::strerror(errno));
  m.port = static_cast<uint16_t>(port);
  m.host = fmt::format("127.0.0.1:{}", port);
  m.origin = "http://" + m.host;
  m.subscription = m.app.events().subscribe(
      [&m](const std::string& event, const Json& payload) { m.broadcast(event, payload); });
  m.thread = std::thread([&s] { s.listen_after_bind(); });
  // stop() is only effective once the accept loop runs.
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void LoopbackBridge::stop() {
  if (!impl_) return;
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.streams_mu);
    if (m.stopping) return;
    m.stopping = true;
    for (const auto& st : m.streams) st->close();
  }
  if (m.subscription) m.app.events().unsubscribe(m.subscription);
  m.server.stop();
  if (m.thread.joinable()) m.thread.join();
}

uint16_t LoopbackBridge::port() const { return impl_->port; }
const std::string& LoopbackBridge::token() const { return impl_->token; }
std::string LoopbackBridge::start_url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->token);
}

}  // namespace tavo::platform
