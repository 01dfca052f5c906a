// Calls over real loopback HTTP against a stand-in Connect server that records the raw
// requests and answers with scripted responses and faults.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "tavo_contract/ai_v1.hpp"
#include "tavo_contract/auth_v1.hpp"
#include "tavo_contract/sync_v1.hpp"
#include "test_time.hpp"

namespace tc = tavo_contract;
using namespace std::chrono_literals;
using tc::Code;

namespace {

struct Recorded {
  std::string path;
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// Loopback stand-in: each test scripts `handler`; every request is recorded.
class StandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  StandIn() {
    server_.set_keep_alive_max_count(100000);
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back({req.path, req.headers, req.body, req.remote_port});
        h = handler_;
      }
      if (h) h(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  void on(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void reply(int status, std::string body, std::string type = "application/json") {
    on([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }
  std::string url(std::string_view suffix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(suffix);
  }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  Recorded last() { return requests().back(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Handler handler_;
  std::vector<Recorded> requests_;
};

// One-shot server answering with exact bytes (for answers httplib would not produce).
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback CONNECT proxy that logs each request line and tunnels to that port on 127.0.0.1,
// whatever the host named (so a name that resolves nowhere still reaches the stand-in).
class ConnectProxy {
 public:
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        open_.push_back(c);
        tunnels_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : tunnels_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void serve(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    }
    const auto colon = line.rfind(':');
    const auto space = line.rfind(' ');
    if (!line.starts_with("CONNECT ") || colon == std::string::npos || space <= colon) {
      const std::string no = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      ::send(c, no.data(), no.size(), MSG_NOSIGNAL);
      return;
    }
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1, space - colon - 1))));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      return;
    }
    {
      std::lock_guard lock(mu_);
      open_.push_back(up);
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    for (bool open = true; open;) {
      if (::poll(fds, 2, -1) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::shutdown(up, SHUT_RDWR);
    ::shutdown(c, SHUT_RDWR);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;  // closed by the process's end; only shut down here
  std::vector<std::thread> tunnels_;
  std::vector<std::string> log_;
};

// Sets environment variables for one scope and restores what was there.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

tc::ServiceClient client_for(const std::string& url) {
  auto c = tc::make_service_client(url, tc::kDefaultTimeout, "Invalid TAVO_API_URL");
  EXPECT_TRUE(c) << c.error();
  return *c;
}

tc::sync_v1::GetHeadRequest head_request() {
  tc::sync_v1::GetHeadRequest r;
  r.workspace_id = "w";
  return r;
}

std::string envelope(std::uint8_t flags, std::string_view payload) {
  std::string s(1, static_cast<char>(flags));
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>(n >> shift));
  return s.append(payload);
}

}  // namespace

TEST(Connect, RequestUrlHeadersAndBody) {
  StandIn server;
  server.reply(200, R"({"currentHeadCommitId": "c1", "headVersion": "4"})");
  for (std::string suffix : {"", "/", "///"}) {
    tc::sync_v1::SyncServiceClient sync(client_for(server.url(suffix)));
    auto r = sync.get_head_with_options(head_request());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(server.last().path, "/tavo.sync.v1.SyncService/GetHead");
  }
  tc::sync_v1::SyncServiceClient with_path(client_for(server.url("/api/")));
  tc::CallOptions opts;
  opts.insert_header("Authorization", "Bearer tok");
  auto r = with_path.get_head_with_options(head_request(), opts);
  ASSERT_TRUE(r);
  auto head = r->to_owned_message();
  EXPECT_EQ(head.current_head_commit_id, "c1");
  EXPECT_EQ(head.head_version, 4);

  auto req = server.last();
  EXPECT_EQ(req.path, "/api/tavo.sync.v1.SyncService/GetHead");
  EXPECT_EQ(req.body, R"({"workspaceId":"w"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Connect-Protocol-Version"), "1");
  EXPECT_EQ(req.header("Connect-Timeout-Ms"), "30000");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  for (const char* absent : {"Accept-Encoding", "Content-Encoding", "Accept", "Expect", "User-Agent"})
    EXPECT_EQ(req.header(absent), "<none>") << absent;

  // Empty requests go out as "{}"; a header value with a line break is dropped.
  tc::CallOptions bad;
  bad.insert_header("authorization", "Bearer a\r\nx-injected: 1");
  tc::auth_v1::AuthServiceClient auth(client_for(server.url()));
  server.reply(200, R"({"user": {"email": ""}})");
  auto profile = auth.profile_with_options({}, bad);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->to_owned_message().user->email, "");
  EXPECT_EQ(server.last().body, "{}");
  EXPECT_EQ(server.last().path, "/tavo.auth.v1.AuthService/Profile");
  EXPECT_EQ(server.last().header("Authorization"), "<none>");
  EXPECT_EQ(server.last().header("x-injected"), "<none>");

  // Calls through one client reuse its connection.
  auto before = server.requests().size();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(with_path.get_head_with_options(head_request()));
  auto all = server.requests();
  EXPECT_EQ(all[before].remote_port, all[before + 2].remote_port);
}

TEST(Connect, SuccessAnswerChecks) {
  struct Case {
    std::string type;  // empty: no content-type header
    std::string body;
    std::optional<Code> code;
    std::string message;
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", "{}", std::nullopt, ""},
      {"", "{}", std::nullopt, ""},
      {"application/json", "{}\n", std::nullopt, ""},
      {"text/html", "<p>", Code::unknown, "unexpected content-type: text/html"},
      {"application/proto", "", Code::internal, "unexpected content-type: application/proto"},
      {"application/json", "{}x", Code::internal,
       "failed to decode JSON response: trailing characters at line 1 column 3"},
      {"application/json", R"({"headVersion": true})", Code::internal,
       "failed to decode JSON response: invalid type: boolean `true`, expected a signed 64-bit "
       "integer as a quoted decimal string, integer, float or null at line 1 column 20"},
  };
  for (const auto& c : cases) {
    std::string answer = "HTTP/1.1 200 OK\r\n";
    if (!c.type.empty()) answer += "Content-Type: " + c.type + "\r\n";
    answer += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    RawServer raw(answer);
    tc::sync_v1::SyncServiceClient sync(client_for(raw.url()));
    auto r = sync.get_head_with_options(head_request());
    if (!c.code) {
      EXPECT_TRUE(r) << c.type << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << c.type;
    EXPECT_EQ(r.error().code, *c.code) << c.type;
    EXPECT_EQ(r.error().message, c.message);
  }
  RawServer gz("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
               "Content-Length: 2\r\n\r\n{}");
  auto r = tc::sync_v1::SyncServiceClient(client_for(gz.url())).get_head_with_options(head_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: unsupported response compression: gzip");
}

TEST(Connect, ErrorAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string display;
  };
  const Case cases[] = {
      {404, "<html>nope</html>", "text/html", "unimplemented: HTTP error 404: <html>nope</html>"},
      {503, R"({"code": "unavailable", "message": "down"})", "application/json", "unavailable: down"},
      {400, R"({"message": "bad"})", "application/json", "internal: bad"},
      {401, R"({"code": "Expired"})", "application/json", "unauthenticated"},
      {403, "", "text/plain", "permission_denied: HTTP error 403: "},
      {408, "x", "text/plain", "deadline_exceeded: HTTP error 408: x"},
      {429, "x", "text/plain", "unavailable: HTTP error 429: x"},
      {500, "\xFF", "text/plain", "unknown: HTTP error 500: \xEF\xBF\xBD"},
      {409, R"({"code": "aborted", "message": "head moved", "details": [{"type": "t", "value": "AQ"}]})",
       "application/json", "aborted: head moved"},
  };
  StandIn server;
  tc::sync_v1::SyncServiceClient sync(client_for(server.url()));
  for (const auto& c : cases) {
    server.reply(c.status, c.body, c.type);
    auto r = sync.get_head_with_options(head_request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
  auto r = sync.get_head_with_options(head_request());
  ASSERT_EQ(r.error().details.size(), 1u);
  EXPECT_EQ(r.error().details[0].type, "t");
  EXPECT_EQ(r.error().details[0].value, tc::Bytes{1});

  // Redirects are refused, naming where they pointed.
  server.on([](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://elsewhere.example/api"); });
  EXPECT_EQ(sync.get_head_with_options(head_request()).error().display(),
            "unknown: HTTP error 302: redirect to https://elsewhere.example/api refused");
  server.reply(307, "");
  EXPECT_EQ(sync.get_head_with_options(head_request()).error().display(), "unknown: HTTP error 307: redirect refused");

  RawServer gz("HTTP/1.1 502 Bad\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx");
  auto e = tc::sync_v1::SyncServiceClient(client_for(gz.url())).get_head_with_options(head_request());
  EXPECT_EQ(e.error().display(), "unavailable: HTTP error 502");
}

TEST(Connect, BodyLimitDeadlineAndTransport) {
  StandIn server;
  tc::sync_v1::SyncServiceClient sync(client_for(server.url()));
  std::string exact = "{}" + std::string(tc::kReceiveLimit - 2, ' ');
  server.reply(200, exact);
  EXPECT_TRUE(sync.get_head_with_options(head_request()));
  server.reply(200, exact + " ");
  auto over = sync.get_head_with_options(head_request());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "resource_exhausted: response body size exceeds limit 4194304");

  server.on([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("{}", "application/json");
  });
  tc::CallOptions opts;
  opts.timeout = 300ms;
  auto late = sync.get_head_with_options(head_request(), opts);
  // The client's own deadline answered, not the server's late reply.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "deadline_exceeded: client-side deadline exceeded");
  EXPECT_EQ(server.last().header("Connect-Timeout-Ms"), "300");

  int closed_port;
  {
    StandIn gone;
    closed_port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  tc::sync_v1::SyncServiceClient nobody(client_for("http://127.0.0.1:" + std::to_string(closed_port)));
  auto down = nobody.get_head_with_options(head_request());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, Code::unavailable);
  EXPECT_TRUE(down.error().message->starts_with("request failed: unavailable: HTTP request failed: "))
      << *down.error().message;
}

// Service calls go through the proxy the environment names, as a CONNECT tunnel; loopback
// and the hosts of no_proxy go direct.
TEST(Connect, ServiceCallsFollowTheProxyVariables) {
  StandIn server;
  server.reply(200, R"({"currentHeadCommitId": "c1"})");
  ConnectProxy proxy;
  ScopedEnv env;
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(v, nullptr);
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  const std::string named = "service.tavo.test:" + port;
  auto head = [&](const std::string& url) {
    tc::sync_v1::SyncServiceClient sync(client_for(url));
    return sync.get_head_with_options(head_request());
  };

  env.set("http_proxy", proxy.url().c_str());
  auto via = head("http://" + named);
  ASSERT_TRUE(via) << via.error().display();
  EXPECT_EQ(via->to_owned_message().current_head_commit_id, "c1");
  EXPECT_EQ(proxy.log(), std::vector<std::string>{"CONNECT " + named + " HTTP/1.1"});

  // Loopback never goes through the proxy, by address or by name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto direct = head("http://" + host + ":" + port);
    ASSERT_TRUE(direct) << host << ": " << direct.error().display();
  }
  EXPECT_EQ(proxy.log().size(), 1u);

  // no_proxy sends the named host direct (where the name resolves nowhere).
  env.set("no_proxy", "example.invalid,service.tavo.test");
  EXPECT_FALSE(head("http://" + named));
  EXPECT_EQ(proxy.log().size(), 1u);
  env.set("no_proxy", nullptr);

  // https calls follow HTTPS_PROXY (the tunnel carries TLS, which the plain stand-in refuses).
  env.set("http_proxy", nullptr);
  env.set("HTTPS_PROXY", proxy.url().c_str());
  EXPECT_FALSE(head("https://" + named));
  ASSERT_EQ(proxy.log().size(), 2u);
  EXPECT_EQ(proxy.log()[1], "CONNECT " + named + " HTTP/1.1");
}

TEST(Connect, ClientSetUp) {
  auto bad = tc::make_service_client("http://exa mple.com", tc::kDefaultTimeout, "Invalid TAVO_API_URL");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid TAVO_API_URL 'http://exa mple.com': ")) << bad.error();
  auto ai = tc::build_ai_service_client("::");
  ASSERT_FALSE(ai);
  EXPECT_TRUE(ai.error().starts_with("invalid AI base URL '::': ")) << ai.error();
  auto ok = tc::build_ai_service_client("https://ai.example.invalid/v1/");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->uses_tls());
  EXPECT_EQ(ok->base_url(), "https://ai.example.invalid/v1");
  EXPECT_EQ(ok->default_timeout(), 180s);
  EXPECT_FALSE(client_for("http://127.0.0.1:1").uses_tls());

  // The override is honoured only for a loopback origin, over http or https.
  struct Override {
    const char* value;
    std::string base;
  };
  const Override overrides[] = {
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"https://localhost:8443", "https://localhost:8443"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://10.1.2.3:8080", TAVO_API_URL_FOR_TEST},
      {"https://api.example.com", TAVO_API_URL_FOR_TEST},
      {"https://127.0.0.1.example.com", TAVO_API_URL_FOR_TEST},
      {"ftp://127.0.0.1", TAVO_API_URL_FOR_TEST},
      {"http://user@127.0.0.1:9", TAVO_API_URL_FOR_TEST},
      {"http://user:secret@localhost:9", TAVO_API_URL_FOR_TEST},
      {"http://127.0.0.1:9@api.example.com/", TAVO_API_URL_FOR_TEST},
  };
  for (const auto& o : overrides) {
    ::setenv("TAVO_API_URL_OVERRIDE", o.value, 1);
    auto c = tc::build_client_config();
    ASSERT_TRUE(c) << o.value;
    EXPECT_EQ(c->base_url(), o.base) << o.value;
  }
  ::unsetenv("TAVO_API_URL_OVERRIDE");

  // A failed set-up is built once and returned to every user, concurrent first users included.
  static std::atomic<int> builds{0};
  static tc::LazyClient failing{[]() -> std::expected<tc::ServiceClient, std::string> {
    ++builds;
    std::this_thread::sleep_for(20ms);
    return tc::make_service_client("http://exa mple", tc::kDefaultTimeout, "Invalid TAVO_API_URL");
  }};
  std::vector<std::jthread> users;
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i)
    users.emplace_back([&seen, i] { seen[i] = failing.get().error(); });
  users.clear();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(failing.get().error(), seen[0]);
}

TEST(Connect, ServerStream) {
  StandIn server;
  auto stream_reply = [&](std::vector<std::string> frames, std::chrono::milliseconds gap = 0ms,
                          int status = 200) {
    server.on([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider(
          "application/connect+json", [=](size_t, httplib::DataSink& sink) {
            for (const auto& f : frames) {
              if (gap > 0ms) std::this_thread::sleep_for(gap);
              if (!sink.write(f.data(), f.size())) return false;
            }
            sink.done();
            return true;
          });
    });
  };
  auto ai_client = *tc::build_ai_service_client(server.url());
  tc::ai_v1::AIServiceClient ai(ai_client);
  tc::ai_v1::CompleteRequest req;
  req.model = "m";
  tc::CallOptions opts;
  opts.insert_header("authorization", "Bearer t");

  stream_reply({envelope(0, R"({"textDelta": {"text": "Hi"}})"),
                envelope(0, R"({"finished": {"finishReason": "FINISH_REASON_STOP"}})"),
                envelope(2, R"({"metadata": {}})")});
  auto s = ai.complete_with_options(req, opts);
  ASSERT_TRUE(s) << s.error().display();
  auto first = s->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->to_owned_message().text_delta()->text, "Hi");
  auto second = s->next();
  ASSERT_TRUE(second && *second);
  EXPECT_NE((*second)->view().finished(), nullptr);
  auto end = s->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  auto rec = server.last();
  EXPECT_EQ(rec.path, "/tavo.ai.v1.AIService/Complete");
  EXPECT_EQ(rec.header("Content-Type"), "application/connect+json");
  EXPECT_EQ(rec.header("Connect-Timeout-Ms"), "180000");
  EXPECT_EQ(rec.header("Authorization"), "Bearer t");
  EXPECT_EQ(rec.body, envelope(0, R"({"model":"m"})"));

  struct Case {
    std::vector<std::string> frames;
    std::string display;
  };
  const Case failures[] = {
      {{envelope(2, R"({"error": {"code": "resource_exhausted", "message": "quota"}})")},
       "resource_exhausted: quota"},
      {{envelope(2, R"({"error": {"message": "odd"}})")}, "unknown: odd"},
      {{envelope(0, R"({"textDelta": {}, "finished": {}})")},
       "internal: failed to decode JSON response: multiple oneof fields set for 'event' at line 1 column 30"},
      {{envelope(0, "{}")}, "internal: protocol error: missing end-of-stream message"},
      {{envelope(0, "{}").substr(0, 4)}, "internal: protocol error: incomplete envelope at end of stream"},
      {{envelope(2, "not json")}, "internal: protocol error: malformed end-of-stream message"},
  };
  for (const auto& c : failures) {
    stream_reply(c.frames);
    auto st = ai.complete_with_options(req, opts);
    ASSERT_TRUE(st);
    std::string got;
    for (int i = 0; i < 5; ++i) {
      auto n = st->next();
      if (!n) {
        got = n.error().display();
        break;
      }
      if (!*n) break;
    }
    EXPECT_EQ(got, c.display);
  }

  server.reply(500, "<html>", "text/html");
  auto http = ai.complete_with_options(req, opts);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().display(), "unknown: HTTP error 500");
  server.reply(401, R"({"code": "unauthenticated", "message": "expired"})");
  EXPECT_EQ(ai.complete_with_options(req, opts).error().code, Code::unauthenticated);
}

namespace {

// A stream answer written one step at a time: the handler writes the frames of a step, then
// waits until the test releases the next one. The last step leaves the stream open.
class SteppedStream {
 public:
  explicit SteppedStream(StandIn& server, std::vector<std::vector<std::string>> steps) {
    server.on([this, steps](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/connect+json", [this, steps](size_t, httplib::DataSink& sink) {
        Inside inside(*this);
        for (std::size_t i = 0; i < steps.size(); ++i) {
          for (const auto& f : steps[i])
            if (!sink.write(f.data(), f.size())) return false;
          std::unique_lock lock(mu_);
          written_ = i + 1;
          cv_.notify_all();
          // Bounded, so that a reader that never asks again cannot keep the server up.
          if (!cv_.wait_for(lock, tavo_test::scaled(20s), [&] { return released_ > i || closing_; })) return false;
          if (closing_) return false;
        }
        return false;
      });
    });
  }
  // The handler may still be waiting: it is let go and waited for.
  ~SteppedStream() {
    close();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ == 0; });
  }
  void release(std::size_t step) {
    std::lock_guard lock(mu_);
    released_ = step;
    cv_.notify_all();
  }
  // Waits until the server has written the frames of step `n` (from 1).
  bool written(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, tavo_test::scaled(20s), [&] { return written_ >= n; });
  }
  void close() {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }

 private:
  struct Inside {
    explicit Inside(SteppedStream& s) : s(s) {
      std::lock_guard lock(s.mu_);
      ++s.inside_;
    }
    ~Inside() {
      std::lock_guard lock(s.mu_);
      --s.inside_;
      s.cv_.notify_all();
    }
    SteppedStream& s;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  std::size_t written_ = 0;
  std::size_t released_ = 0;
  bool closing_ = false;
};

std::string delta(int i) { return envelope(0, R"({"textDelta": {"text": ")" + std::to_string(i) + R"("}})"); }

}  // namespace

// Each message reaches the reader while the server still holds the next one back: a reader
// that waits for more bytes before delivering stalls each step, and the stream's deadline
// (far above what twenty local round trips take) ends the test.
TEST(Connect, ServerStreamDeliversEachMessageOnArrival) {
  StandIn server;
  constexpr int kSteps = 20;
  std::vector<std::vector<std::string>> steps;
  for (int i = 0; i < kSteps; ++i) steps.push_back({delta(i)});
  steps.push_back({envelope(2, "{}")});
  SteppedStream stepped(server, steps);

  tc::ai_v1::AIServiceClient ai(*tc::build_ai_service_client(server.url()));
  tc::CallOptions opts;
  opts.timeout = 10s;
  auto s = ai.complete_with_options(tc::ai_v1::CompleteRequest{}, opts);
  ASSERT_TRUE(s) << s.error().display();
  for (int i = 0; i < kSteps; ++i) {
    auto n = s->next();
    ASSERT_TRUE(n) << "message " << i << ": " << n.error().display();
    ASSERT_TRUE(*n) << "message " << i;
    EXPECT_EQ((*n)->to_owned_message().text_delta()->text, std::to_string(i));
    stepped.release(static_cast<std::size_t>(i) + 1);
  }
  auto end = s->next();
  ASSERT_TRUE(end) << end.error().display();
  EXPECT_FALSE(*end);
}

// Messages that arrived before the whole-stream deadline are delivered, even when the reader
// asks for them only after it; then the deadline is reported, once.
TEST(Connect, ServerStreamDeadlineKeepsWhatArrived) {
  StandIn server;
  SteppedStream stepped(server, {{delta(0)}, {delta(1), delta(2)}, {}});
  tc::ai_v1::AIServiceClient ai(*tc::build_ai_service_client(server.url()));
  tc::CallOptions opts;
  opts.timeout = 1500ms;
  const auto started = std::chrono::steady_clock::now();
  auto s = ai.complete_with_options(tc::ai_v1::CompleteRequest{}, opts);
  ASSERT_TRUE(s) << s.error().display();
  auto first = s->next();
  ASSERT_TRUE(first && *first);
  stepped.release(1);
  ASSERT_TRUE(stepped.written(2));
  // Messages 1 and 2 are on the socket; the reader comes back after the deadline.
  std::this_thread::sleep_until(started + opts.timeout.value() + 300ms);
  std::vector<std::string> got;
  std::optional<tc::ConnectError> err;
  for (int i = 0; i < 5 && !err; ++i) {
    auto n = s->next();
    if (!n) {
      err = n.error();
    } else if (*n) {
      got.push_back((*n)->to_owned_message().text_delta()->text.value_or(""));
    } else {
      break;
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(), "deadline_exceeded: client-side deadline exceeded");
  auto after = s->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// Events that keep coming quickly do not stretch the deadline of the whole stream.
TEST(Connect, ServerStreamDeadlineCoversABusyStream) {
  StandIn server;
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/connect+json", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        const std::string f = delta(i);
        if (!sink.write(f.data(), f.size())) return false;
      }
      const std::string end = envelope(2, "{}");
      sink.write(end.data(), end.size());
      sink.done();
      return true;
    });
  });
  tc::ai_v1::AIServiceClient ai(*tc::build_ai_service_client(server.url()));
  tc::CallOptions opts;
  opts.timeout = 500ms;
  auto s = ai.complete_with_options(tc::ai_v1::CompleteRequest{}, opts);
  ASSERT_TRUE(s) << s.error().display();
  std::optional<tc::ConnectError> err;
  while (!err) {
    auto n = s->next();
    if (!n) err = n.error();
    else if (!*n) break;
  }
  ASSERT_TRUE(err) << "the stream ended normally after its deadline";
  EXPECT_EQ(err->display(), "deadline_exceeded: client-side deadline exceeded");
}
