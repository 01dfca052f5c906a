#include "platform/loopback_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/uio.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fmt/core.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "common/thread_pool.hpp"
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

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeadBytes = 64u << 10;
constexpr size_t kReadChunk = 64u << 10;
constexpr size_t kMaxStreamBacklog = 64u << 20;  // event bytes queued on one socket
constexpr auto kLingerTime = std::chrono::seconds(2);  // reading what a refused client still sends
constexpr size_t kLingerBytes = 1u << 20;  // and at most this much of it
constexpr size_t kAcceptBatch = 64;  // connections taken per pass, so that heads are read between
constexpr size_t kMaxTickets = 64;
constexpr size_t kMaxChallenges = 64;
constexpr size_t kMaxSessions = 64;

constexpr std::string_view kProofPath = "/bridge/proof";
constexpr std::string_view kTicketPath = "/bridge/ticket";
constexpr std::string_view kRedeemPath = "/bridge/redeem";
constexpr std::string_view kSessionPath = "/bridge/session";

std::string to_hex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

bool is_lower_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// HMAC-SHA256 of `kind` "\n" `origin` "\n" `nonce`, keyed by the text of `key`, as hex.
std::string proof_of(std::string_view key, std::string_view kind, std::string_view origin, std::string_view nonce) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  const std::string message = std::string(kind) + "\n" + std::string(origin) + "\n" + std::string(nonce);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, mac);
  sodium_memzero(&st, sizeof st);
  return to_hex(mac, sizeof mac);
}

// The value of `name` in a query of hex values ("a=1&b=2"), or none.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token` (case-insensitive).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// One request as read from the socket.
struct Request {
  std::string method;
  std::string target;  // as sent, percent-encoded, with the query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  size_t get_header_value_count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                             [&](const auto& h) { return iequals(h.first, name); }));
  }
  bool has_header(std::string_view name) const { return get_header_value_count(name) > 0; }
  // The first value under `name`, or "".
  std::string get_header_value(std::string_view name) const {
    for (const auto& h : headers)
      if (iequals(h.first, name)) return h.second;
    return {};
  }
  std::string_view path() const {
    const std::string_view t = target;
    return t.substr(0, t.find_first_of("?#"));
  }
  std::string_view query() const {
    std::string_view t = target;
    t = t.substr(0, t.find('#'));
    const auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
  }
};

// One answer. The body is text of its own, shared text, or static bytes (the asset table).
struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const void> owned;
  std::string_view body;
  std::vector<std::string_view> more_body;  // further pieces after `body`, held by `owned` or static
  bool event_stream = false;  // chunked, open until either side ends it

  void set_content(std::string text, std::string type) {
    auto held = std::make_shared<const std::string>(std::move(text));
    body = *held;
    owned = std::move(held);
    more_body.clear();
    content_type = std::move(type);
  }
  void set_static(std::string_view bytes, std::string type) {
    owned.reset();
    body = bytes;
    more_body.clear();
    content_type = std::move(type);
  }
  // The body as `head`, then the shared `text`, then `tail` (both static texts).
  void set_pieces(std::string_view head, SharedText text, std::string_view tail, std::string type) {
    body = head;
    more_body = {std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), tail};
    owned = std::move(text);
    content_type = std::move(type);
  }
  size_t body_size() const {
    size_t n = body.size();
    for (const auto piece : more_body) n += piece.size();
    return n;
  }
  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

Response refusal(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.set_content(std::string(text), "text/plain; charset=utf-8");
  return r;
}

// One open event stream: a queue of ready-made "event: ...\ndata: ...\n\n" blocks.
struct EventStream {
  std::mutex mu;
  std::deque<std::string> queue;
  bool closed = false;

  static constexpr size_t kMaxQueued = 4096;  // a reader this far behind is dropped

  // False when nothing new is queued (closed, or dropped as too far behind).
  bool push(const std::string& block) {
    std::lock_guard lk(mu);
    if (closed) return false;
    if (queue.size() >= kMaxQueued) {
      closed = true;
    } else {
      queue.push_back(block);
    }
    return true;
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
  }
};

// Answers finished off the loop thread, handed back to it. Outlives the bridge in the callbacks
// of commands still running when it stops.
struct Mailbox {
  std::mutex mu;
  std::vector<std::pair<uint64_t, Response>> replies;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  ~Mailbox() {
    if (fd >= 0) ::close(fd);
  }
  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  void post(uint64_t conn, Response r) {
    {
      std::lock_guard lk(mu);
      replies.emplace_back(conn, std::move(r));
    }
    wake();
  }
  std::vector<std::pair<uint64_t, Response>> take() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
    std::lock_guard lk(mu);
    return std::exchange(replies, {});
  }
};

// Bytes waiting to be written: text of its own or a view kept alive by its owner.
struct Piece {
  std::string text;
  std::shared_ptr<const void> owner;
  std::string_view view;
};

struct Conn {
  enum class State { Head, Body, Busy, Write, Stream, Linger };
  int fd = -1;
  uint64_t id = 0;
  State state = State::Head;
  std::string in;          // read and not yet taken as a request
  size_t scanned = 0;      // bytes of `in` already searched for the end of the head
  Request req;
  size_t body_length = 0;
  size_t reserved = 0;     // bytes of the bodies-in-flight budget this body holds
  size_t discarded = 0;    // bytes read and dropped while lingering
  bool trusted = false;    // a request on it showed the token
  bool close_after = false;
  std::deque<Piece> out;
  size_t out_bytes = 0;
  Clock::time_point deadline;
  uint32_t mask = 0;
  std::shared_ptr<EventStream> events;
  Clock::time_point next_ping;
};

std::string dump(const Json& v) { return to_compact_text(v); }

void set_nodelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

struct LoopbackBridge::Impl {
  App& app;
  const AssetTable& assets;
  LoopbackOptions options;
  std::string token;
  std::string instance = random_token().substr(0, 16);
  uint16_t port = 0;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  std::vector<std::pair<std::string, std::string>> default_headers;
  EventBus::Id subscription = 0;

  int listen_fd = -1;
  int epoll_fd = -1;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::thread thread;
  std::atomic<bool> quit{false};

  // Loop thread only.
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  std::unordered_map<uint64_t, Conn*> by_id;
  std::set<uint64_t> untrusted;  // connections that have not shown the token, oldest first
  size_t bodies_in_flight = 0;   // bytes reserved by bodies being received
  struct Ticket {
    std::string id;
    std::string secret;
  };
  std::deque<Ticket> tickets;  // oldest first
  std::deque<std::string> challenges;  // issued with a proof of the token, oldest first
  std::deque<std::string> sessions;    // oldest first
  uint64_t next_id = 1;
  bool accepting = true;
  std::vector<uint64_t> resume;  // connections holding a further request already read
  std::atomic<bool> streams_dirty{false};

  std::mutex streams_mu;
  std::vector<std::shared_ptr<EventStream>> streams;
  bool stopping = false;

  Impl(App& a, const AssetTable& t, LoopbackOptions o)
      : app(a), assets(t), options(std::move(o)), token(random_token()) {
    default_headers = {
        {"Content-Security-Policy", std::string(assets.csp)},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
  }

  // ---- routing (loop thread; must not block) ----

  // The token itself (callers outside the page), or a session this bridge issued.
  bool authorised(const Request& req) const {
    const std::string header = req.get_header_value("Authorization");
    std::string_view value = header;
    if (!value.starts_with("Bearer ")) return false;
    value.remove_prefix(7);
    bool found = constant_time_equal(value, token);
    for (const auto& s : sessions) found |= constant_time_equal(value, s);
    return found;
  }

  // A refusal for a request that may not go further, else none. Runs on the head alone, before
  // any of the body is read: `body_length` is what the head announced. Marks a connection whose
  // request showed the token as trusted.
  std::optional<Response> screen(const Request& req, size_t body_length, Conn& c) {
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host)
      return refusal(403, "forbidden host");
    if (req.has_header("Origin") &&
        (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != origin))
      return refusal(403, "forbidden origin");
    const std::string_view path = req.path();
    const bool ipc = path.starts_with("/ipc/");
    const bool events = path == "/events";
    const bool files = path.starts_with(kVaultFilePrefix);
    const bool ticket = path == kTicketPath;
    const bool redeem = path == kRedeemPath;
    const bool session = path == kSessionPath;
    if (req.method == "POST") {
      if (!ipc && !ticket && !redeem && !session) return refusal(404, "not found");
    } else if (req.method == "GET" || req.method == "HEAD") {
      if (ipc || ticket || redeem || session) return refusal(405, "method not allowed");
    } else {
      return refusal(405, "method not allowed");
    }
    if (ipc || events || files || ticket) {
      if (!authorised(req)) return refusal(401, "unauthorized");
      if (!c.trusted) {
        c.trusted = true;
        untrusted.erase(c.id);
      }
    }
    if (body_length > 0 && !ipc) return refusal(413, "payload too large");
    return std::nullopt;
  }

  // The one dispatch point: every request that passed the screen lands here. An answer ready at
  // once is returned; a command's answer is posted to the mailbox under `conn` when it is done.
  std::optional<Response> route(Request& req, uint64_t conn) {
    const std::string_view path = req.path();
    if (path.starts_with("/ipc/")) {
      ipc(req, conn);
      return std::nullopt;
    }
    if (path == "/events") return events();
    if (path.starts_with(kVaultFilePrefix)) {
      vault_file(req, conn);
      return std::nullopt;
    }
    if (path == kProofPath) return proof(req);
    if (path == kTicketPath) return issue_ticket();
    if (path == kRedeemPath) return redeem(req);
    if (path == kSessionPath) return open_session(req);
    return asset(req);
  }

  static Response json_answer(const Json& v) {
    Response res;
    res.set_content(dump(v), "application/json");
    return res;
  }

  Response proof(const Request& req) {
    const std::string_view query = req.query();
    const auto nonce = query_value(query, "nonce");
    if (!nonce || nonce->size() < 32 || nonce->size() > 128 || !is_lower_hex(*nonce))
      return refusal(400, "bad nonce");
    if (const auto id = query_value(query, "ticket")) {
      const auto it = std::find_if(tickets.begin(), tickets.end(), [&](const Ticket& t) { return t.id == *id; });
      if (it == tickets.end()) return refusal(404, "unknown ticket");
      return json_answer(Json{{"proof", proof_of(it->secret, "tavo-bridge-ticket", origin, *nonce)}});
    }
    challenges.push_back(random_token());
    if (challenges.size() > kMaxChallenges) challenges.pop_front();
    return json_answer(Json{{"proof", proof_of(token, "tavo-bridge-proof", origin, *nonce)},
                            {"challenge", challenges.back()}});
  }

  const std::string& new_session() {
    sessions.push_back(random_token());
    if (sessions.size() > kMaxSessions) sessions.pop_front();
    return sessions.back();
  }

  // The two halves of "Authorization: <scheme>A.B" (`header` is its value), when the request has
  // that one Authorization header.
  static std::optional<std::pair<std::string_view, std::string_view>> credential_pair(
      const Request& req, std::string_view header, std::string_view scheme) {
    if (req.get_header_value_count("Authorization") != 1 || !header.starts_with(scheme)) return std::nullopt;
    header.remove_prefix(scheme.size());
    const auto dot = header.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::pair{header.substr(0, dot), header.substr(dot + 1)};
  }

  // "Authorization: Challenge C.M", where C is a challenge this bridge gave out with a proof and M
  // the HMAC of it keyed by the token (as a proof, first line "tavo-bridge-session"): a session
  // for the page that knows the token without sending it. The challenge is used up.
  Response open_session(const Request& req) {
    const std::string header = req.get_header_value("Authorization");
    const auto pair = credential_pair(req, header, "Challenge ");
    if (!pair) return refusal(401, "unauthorized");
    const auto [challenge, mac] = *pair;
    const auto it = std::find(challenges.begin(), challenges.end(), challenge);
    if (it == challenges.end()) return refusal(401, "unauthorized");
    const bool proven = constant_time_equal(mac, proof_of(token, "tavo-bridge-session", origin, challenge));
    challenges.erase(it);
    if (!proven) return refusal(401, "unauthorized");
    return json_answer(Json{{"session", new_session()}});
  }

  Response issue_ticket() {
    tickets.push_back(Ticket{.id = random_token().substr(0, 32), .secret = random_token()});
    if (tickets.size() > kMaxTickets) tickets.pop_front();
    return json_answer(Json{{"id", tickets.back().id}, {"secret", tickets.back().secret}});
  }

  Response redeem(const Request& req) {
    const std::string header = req.get_header_value("Authorization");
    const auto pair = credential_pair(req, header, "Ticket ");
    if (!pair) return refusal(401, "unauthorized");
    const auto [id, secret] = *pair;
    const auto it = std::find_if(tickets.begin(), tickets.end(), [&](const Ticket& t) { return t.id == id; });
    if (it == tickets.end() || !constant_time_equal(it->secret, secret)) return refusal(401, "unauthorized");
    tickets.erase(it);
    return json_answer(Json{{"token", token}, {"session", new_session()}});
  }

  void ipc(Request& req, uint64_t conn) {
    std::string name = percent_decode(req.path().substr(5));

    Json args = Json::object();
    bool bytes = false;
    std::optional<RepeatedKey> repeated;
    const std::string type = req.get_header_value("Content-Type");
    const bool json_type = type.empty() || type.starts_with("application/json") || type.starts_with("text/plain");
    if (!json_type) {
      bytes = true;
    } else if (!req.body.empty()) {
      CheckedJson parsed = parse_checked(req.body);
      if (parsed.too_deep) {
        mailbox->post(conn, refusal(400, "invalid request: " + json_too_deep_text()));
        return;
      }
      if (parsed.value.is_discarded()) {
        bytes = true;
      } else {
        args = std::move(parsed.value);
        repeated = std::move(parsed.repeated);
      }
    }

    // A page's call; what it may do is decided by the process's own records, never by what the
    // request says of itself.
    Caller caller{.page = true};

    // The envelope is written as text around the value's own text, on the thread that answers.
    const auto began = Clock::now();
    auto done = [mailbox = mailbox, conn, began](Reply reply) {
      Response res;
      if (reply && reply.text()) {
        // A result given as text goes out as it is, between the envelope's two ends, its bytes
        // shared rather than copied.
        res.set_pieces("{\"ok\":true,\"value\":", reply.text(), "}", "application/json");
      } else {
        std::string text;
        if (reply) {
          text = "{\"ok\":true,\"value\":";
          append_compact_text(text, *reply);
        } else {
          text = "{\"ok\":false,\"error\":";
          append_compact_text(text, reply.error());
        }
        text += '}';
        res.set_content(std::move(text), "application/json");
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      res.set_header("Server-Timing", fmt::format("app;dur={:.2f}", ms));
      mailbox->post(conn, std::move(res));
    };
    if (bytes) {
      app.invoke(options.window_label, std::move(name), std::move(args), std::move(done), true, std::move(caller));
    } else {
      app.invoke(options.window_label, std::move(name), std::move(args), std::move(repeated), std::move(done),
                 std::move(caller));
    }
  }

  Response events() {
    Response res;
    res.event_stream = true;
    res.content_type = "text/event-stream";
    res.set_header("X-Accel-Buffering", "no");
    // Which process serves the stream: a page that finds another one after a reconnect knows the
    // server restarted, however short the gap.
    res.set_header("Tavo-Instance", instance);
    return res;
  }

  Response asset(const Request& req) {
    auto found = serve_asset(assets, req.path());
    if (!found) return refusal(404, found.error());
    Response res;
    res.set_header("Vary", "Accept-Encoding");
    // The table already holds every asset as Brotli: send those bytes to a client that takes them.
    const AssetEntry* entry = find_asset(assets, found->key);
    if (entry != nullptr && accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "br");
      res.set_static(entry->brotli, found->content_type);
      return res;
    }
    res.set_content(std::move(found->body), found->content_type);
    return res;
  }

  // File reads stay off the loop: the answer is posted when read.
  void vault_file(const Request& req, uint64_t conn) {
    auto answer = [](VaultFileReply reply) {
      Response res;
      res.status = reply.status;
      res.set_header("Content-Security-Policy", std::string(kVaultFileCsp));
      res.set_content(std::move(reply.body), std::move(reply.content_type));
      return res;
    };
    const bool posted = app.workers().post([a = &app, mailbox = mailbox, conn, answer, path = std::string(req.path())] {
      auto reply = serve_vault_file(*a, path);
      if (!reply) reply = VaultFileReply{404, "text/plain; charset=utf-8", "not found"};
      mailbox->post(conn, answer(std::move(*reply)));
    });
    if (!posted) mailbox->post(conn, answer(VaultFileReply{404, "text/plain; charset=utf-8", "shutting down"}));
  }

  void broadcast(const std::string& event, const Json& payload) {
    const std::string block = "event: " + event + "\ndata: " + dump(payload) + "\n\n";
    bool any = false;
    {
      std::lock_guard lk(streams_mu);
      for (const auto& s : streams) any = s->push(block) || any;
    }
    if (any) {
      streams_dirty = true;
      mailbox->wake();
    }
  }

  // ---- the event loop ----

  void watch(Conn& c, uint32_t mask) {
    if (c.mask == mask) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.fd = c.fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.mask = mask;
  }

  void drop(Conn& c) {
    if (c.events) {
      c.events->close();
      std::lock_guard lk(streams_mu);
      std::erase(streams, c.events);
    }
    release_body(c);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    untrusted.erase(c.id);
    by_id.erase(c.id);
    conns.erase(c.fd);  // destroys c
  }

  void release_body(Conn& c) {
    bodies_in_flight -= c.reserved;
    c.reserved = 0;
  }

  // Makes room for one more connection: the oldest one that has not shown the token goes when
  // those fill their share, or when every slot is taken. False when no slot can be freed.
  bool make_room() {
    const size_t reserve = std::min(options.reserved_connections, options.max_connections - 1);
    const size_t untrusted_cap = options.max_connections - reserve;
    if (untrusted.size() < untrusted_cap && conns.size() < options.max_connections) return true;
    if (untrusted.empty()) return false;
    drop(*by_id.at(*untrusted.begin()));
    return true;
  }

  void accept_all(Clock::time_point now) {
    for (size_t taken = 0; taken < kAcceptBatch; ++taken) {
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting until the next timer pass frees some.
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
          accepting = false;
        }
        return;
      }
      if (!make_room()) {
        ::close(fd);
        continue;
      }
      set_nodelay(fd);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->id = next_id++;
      c->deadline = now + options.head_timeout;
      c->mask = EPOLLIN;
      epoll_event ev{};
      ev.events = c->mask;
      ev.data.fd = fd;
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      by_id[c->id] = c.get();
      untrusted.insert(c->id);
      conns[fd] = std::move(c);
    }
  }

  // Queues an answer: head and body leave in one write when the socket takes them.
  void respond(Conn& c, Response res, Clock::time_point now) {
    const bool head_only = c.req.method == "HEAD";
    if (head_only && res.event_stream) c.close_after = true;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason_phrase(res.status));
    for (const auto& [k, v] : default_headers) {
      const bool overridden = std::any_of(res.headers.begin(), res.headers.end(),
                                          [&k](const auto& h) { return strcasecmp(h.first.c_str(), k.c_str()) == 0; });
      if (!overridden) head += k + ": " + v + "\r\n";
    }
    for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
    if (!res.content_type.empty()) head += "Content-Type: " + res.content_type + "\r\n";
    if (res.event_stream) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += fmt::format("Content-Length: {}\r\n", res.body_size());
    }
    if (c.close_after) head += "Connection: close\r\n";
    head += "\r\n";
    c.out_bytes += head.size();
    c.out.push_back(Piece{.text = std::move(head)});
    c.out.back().view = c.out.back().text;
    if (res.event_stream && !head_only) {
      c.state = Conn::State::Stream;
      c.events = std::make_shared<EventStream>();
      {
        std::lock_guard lk(streams_mu);
        if (stopping) c.events->close();
        streams.push_back(c.events);
      }
      push_chunk(c, ": connected\n\n");
      c.next_ping = now + options.keep_alive_interval;
    } else {
      if (!head_only) {
        auto queue = [&c, &res](std::string_view piece) {
          if (piece.empty()) return;
          c.out_bytes += piece.size();
          c.out.push_back(Piece{.owner = res.owned, .view = piece});
        };
        queue(res.body);
        for (const auto piece : res.more_body) queue(piece);
      }
      c.state = Conn::State::Write;
    }
    c.deadline = now + options.write_timeout;
    flush(c, now);
  }

  void push_chunk(Conn& c, std::string_view data) {
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    chunk += data;
    chunk += "\r\n";
    c.out_bytes += chunk.size();
    c.out.push_back(Piece{.text = std::move(chunk)});
    c.out.back().view = c.out.back().text;
  }

  // Writes what is queued; false when the connection was closed.
  bool flush(Conn& c, Clock::time_point now) {
    while (!c.out.empty()) {
      iovec iov[16];
      int n = 0;
      for (auto it = c.out.begin(); it != c.out.end() && n < 16; ++it, ++n)
        iov[n] = {const_cast<char*>(it->view.data()), it->view.size()};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      const ssize_t wrote = sendmsg(c.fd, &msg, MSG_NOSIGNAL);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        drop(c);
        return false;
      }
      c.deadline = now + options.write_timeout;
      size_t left = static_cast<size_t>(wrote);
      c.out_bytes -= left;
      while (left > 0) {
        Piece& p = c.out.front();
        if (left >= p.view.size()) {
          left -= p.view.size();
          c.out.pop_front();
        } else {
          p.view.remove_prefix(left);
          left = 0;
        }
      }
    }
    if (!c.out.empty()) {
      watch(c, EPOLLOUT);
      return true;
    }
    if (c.state == Conn::State::Stream) {
      watch(c, EPOLLIN);  // a read tells of the client leaving
      return true;
    }
    if (c.state != Conn::State::Write) return true;
    if (c.close_after) {
      // Read what the client may still send, so closing does not reset the answer away.
      shutdown(c.fd, SHUT_WR);
      c.state = Conn::State::Linger;
      c.deadline = now + kLingerTime;
      watch(c, EPOLLIN);
      return true;
    }
    c.state = Conn::State::Head;
    c.req = Request{};
    c.scanned = 0;
    c.deadline = now + (c.in.empty() ? std::chrono::duration_cast<Clock::duration>(options.idle_timeout)
                                     : std::chrono::duration_cast<Clock::duration>(options.head_timeout));
    watch(c, EPOLLIN);
    // A request sent behind the last one is already here: taken up by the loop, not from here.
    if (!c.in.empty()) resume.push_back(c.id);
    return true;
  }

  // Refuses a request that cannot be read further and closes after the answer; what the client
  // still sends is read and dropped for a short while, never kept.
  bool refuse_and_close(Conn& c, Response res, Clock::time_point now) {
    const uint64_t id = c.id;
    c.close_after = true;
    std::string().swap(c.in);
    respond(c, std::move(res), now);
    return by_id.contains(id);
  }
  bool refuse_and_close(Conn& c, int status, std::string_view text, Clock::time_point now) {
    return refuse_and_close(c, refusal(status, text), now);
  }

  // Parses the head in `c.in`; false with an answer queued when it is malformed.
  bool parse_head(Conn& c, size_t head_end, Clock::time_point now) {
    std::string_view head(c.in.data(), head_end);
    Request& req = c.req;
    auto next_line = [&head]() {
      const auto nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      return line;
    };
    std::string_view line = next_line();
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      refuse_and_close(c, 400, "bad request", now);
      return false;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    if (req.method.empty() || req.target.empty() || !req.target.starts_with('/') ||
        (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
      refuse_and_close(c, 400, "bad request", now);
      return false;
    }
    while (!head.empty()) {
      line = next_line();
      if (line.empty()) continue;
      const auto colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t' ||
          line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
        refuse_and_close(c, 400, "bad request", now);
        return false;
      }
      req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    if (req.has_header("Transfer-Encoding")) {
      refuse_and_close(c, 501, "chunked request bodies are not supported", now);
      return false;
    }
    c.body_length = 0;
    bool have_length = false;
    for (const auto& [k, v] : req.headers) {
      if (!iequals(k, "Content-Length")) continue;
      size_t n = 0;
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc{} || p != v.data() + v.size() || (have_length && n != c.body_length)) {
        refuse_and_close(c, 400, "bad request", now);
        return false;
      }
      c.body_length = n;
      have_length = true;
    }
    if (c.body_length > options.max_body_bytes) {
      refuse_and_close(c, 413, "payload too large", now);
      return false;
    }
    const std::string connection = req.get_header_value("Connection");
    c.close_after = req.version == "HTTP/1.0" ? !lists_token(connection, "keep-alive") : lists_token(connection, "close");
    return true;
  }

  // Takes as many requests out of `c.in` as are complete; false when the connection was closed.
  bool advance(Conn& c, Clock::time_point now) {
    const uint64_t id = c.id;  // `c` may be gone after an answer went out
    if (c.state == Conn::State::Head) {
      const size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
      size_t end = c.in.find("\r\n\r\n", from);
      size_t skip = 4;
      if (end == std::string::npos) {
        end = c.in.find("\n\n", from);
        skip = 2;
      }
      if (end == std::string::npos) {
        c.scanned = c.in.size();
        if (c.in.size() > kMaxHeadBytes) return refuse_and_close(c, 431, "request head too large", now);
        return true;
      }
      if (end > kMaxHeadBytes) return refuse_and_close(c, 431, "request head too large", now);
      if (!parse_head(c, end, now)) return by_id.contains(id);
      c.in.erase(0, end + skip);
      // Host, Origin and token are settled on the head: a refused request's body is never read.
      if (auto refused = screen(c.req, c.body_length, c)) return refuse_and_close(c, std::move(*refused), now);
      if (c.body_length > 0) {
        if (c.body_length > options.max_body_bytes_in_flight - bodies_in_flight)
          return refuse_and_close(c, 503, "too many request bodies in flight", now);
        bodies_in_flight += c.body_length;
        c.reserved = c.body_length;
        c.in.reserve(std::max(c.in.size(), c.body_length));
      }
      c.state = Conn::State::Body;
      c.deadline = now + options.body_timeout;  // for the whole body, however it trickles
    }
    if (c.state == Conn::State::Body) {
      if (c.in.size() < c.body_length) return true;
      if (c.in.size() == c.body_length) {
        c.req.body = std::exchange(c.in, {});
      } else {
        c.req.body = c.in.substr(0, c.body_length);
        c.in.erase(0, c.body_length);
      }
      release_body(c);
      c.state = Conn::State::Busy;
      watch(c, 0);  // what follows waits until this answer is out
      std::optional<Response> now_ready = route(c.req, c.id);
      std::string().swap(c.req.body);  // taken in by the command's arguments
      if (now_ready) {
        respond(c, std::move(*now_ready), now);
        return by_id.contains(id);
      }
    }
    return true;
  }

  void readable(Conn& c, Clock::time_point now) {
    const uint64_t id = c.id;
    char buf[kReadChunk];
    for (;;) {
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        drop(c);
        return;
      }
      if (n == 0) {
        drop(c);  // the client left; an unfinished request goes with it
        return;
      }
      if (c.state == Conn::State::Linger) {
        c.discarded += static_cast<size_t>(n);
        if (c.discarded > kLingerBytes) {
          drop(c);
          return;
        }
        continue;
      }
      if (c.state == Conn::State::Stream) continue;  // discarded
      if (c.state == Conn::State::Head && c.in.empty()) c.deadline = now + options.head_timeout;
      c.in.append(buf, static_cast<size_t>(n));
      // Each piece is taken up at once, so a head is screened before more of its body is read.
      if (c.state == Conn::State::Head || c.state == Conn::State::Body) {
        if (!advance(c, now)) return;
        if (!by_id.contains(id)) return;
      }
      if (c.state != Conn::State::Head && c.state != Conn::State::Body) break;
      if (static_cast<size_t>(n) < sizeof buf) break;
    }
  }

  void deliver(std::vector<std::pair<uint64_t, Response>> replies, Clock::time_point now) {
    for (auto& [id, res] : replies) {
      auto it = by_id.find(id);
      if (it == by_id.end() || it->second->state != Conn::State::Busy) continue;  // the client left
      respond(*it->second, std::move(res), now);
    }
  }

  void feed_streams(Clock::time_point now) {
    std::vector<Conn*> ready;
    for (auto& [fd, c] : conns)
      if (c->state == Conn::State::Stream) ready.push_back(c.get());
    for (Conn* c : ready) {
      std::deque<std::string> blocks;
      bool closed = false;
      {
        std::lock_guard lk(c->events->mu);
        closed = c->events->closed;
        blocks.swap(c->events->queue);
      }
      // A reader this far behind on the socket is dropped as one behind on the queue is.
      if (closed || c->out_bytes > kMaxStreamBacklog) {
        drop(*c);
        continue;
      }
      if (blocks.empty()) continue;
      if (c->out.empty()) c->deadline = now + options.write_timeout;
      std::string chunk;
      for (auto& b : blocks) {
        chunk += b;
        if (chunk.size() >= (256u << 10)) push_chunk(*c, std::exchange(chunk, {}));
      }
      if (!chunk.empty()) push_chunk(*c, chunk);
      if (c->mask != EPOLLOUT) flush(*c, now);
    }
  }

  void timers(Clock::time_point now) {
    std::vector<Conn*> late;
    std::vector<Conn*> ping;
    for (auto& [fd, c] : conns) {
      switch (c->state) {
        case Conn::State::Busy: break;
        case Conn::State::Stream:
          if (!c->out.empty() && now >= c->deadline) {
            late.push_back(c.get());
          } else if (now >= c->next_ping) {
            ping.push_back(c.get());
          }
          break;
        default:
          if (now >= c->deadline) late.push_back(c.get());
      }
    }
    for (Conn* c : late) drop(*c);
    for (Conn* c : ping) {
      c->next_ping = now + options.keep_alive_interval;
      if (!c->out.empty()) continue;
      push_chunk(*c, ": keep-alive\n\n");
      c->deadline = now + options.write_timeout;
      flush(*c, now);
    }
    if (!accepting) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listen_fd;
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) == 0) accepting = true;
    }
  }

  void run() {
    constexpr auto kTick = std::chrono::milliseconds(100);
    auto last_timers = Clock::now();
    epoll_event evs[64];
    while (!quit.load()) {
      const int n = epoll_wait(epoll_fd, evs, 64, static_cast<int>(kTick.count()));
      const auto now = Clock::now();
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == listen_fd) {
          accept_all(now);
          continue;
        }
        if (fd == mailbox->fd) continue;  // handled below, after the sockets
        auto it = conns.find(fd);
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        if (evs[i].events & EPOLLOUT) {
          if (!flush(c, now)) continue;
        }
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          if (c.state == Conn::State::Busy) {
            if (evs[i].events & (EPOLLHUP | EPOLLERR)) drop(c);  // its answer is dropped when it comes
            continue;
          }
          if (c.state == Conn::State::Write && !(evs[i].events & (EPOLLHUP | EPOLLERR))) continue;
          readable(c, now);
        }
      }
      deliver(mailbox->take(), now);
      while (!resume.empty()) {
        for (const uint64_t id : std::exchange(resume, {})) {
          auto it = by_id.find(id);
          if (it != by_id.end() && it->second->state == Conn::State::Head) advance(*it->second, now);
        }
      }
      if (streams_dirty.exchange(false)) feed_streams(now);
      if (now - last_timers >= kTick) {
        last_timers = now;
        timers(now);
      }
    }
    std::vector<Conn*> all;
    for (auto& [fd, c] : conns) all.push_back(c.get());
    for (Conn* c : all) drop(*c);
  }

  std::expected<void, std::string> bind_listener() {
    auto try_bind = [this](uint16_t p) -> int {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      return fd;
    };
    int fd = options.preferred_port != 0 ? try_bind(options.preferred_port) : -1;
    // The given token belongs to its port: a page still open on that port may take the server
    // back. Anywhere else it would open this server to whoever held the port meanwhile.
    if (fd >= 0 && !options.token.empty()) token = options.token;
    if (fd < 0) fd = try_bind(0);
    if (fd < 0) return std::unexpected(std::string("cannot bind 127.0.0.1: ") + std::strerror(errno));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    listen_fd = fd;
    port = ntohs(a.sin_port);
    return {};
  }
};

LoopbackBridge::LoopbackBridge(App& app, const AssetTable& assets, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(app, assets, std::move(options))) {}

LoopbackBridge::~LoopbackBridge() { stop(); }

std::expected<void, std::string> LoopbackBridge::start() {
  Impl& m = *impl_;
  if (m.mailbox->fd < 0) return std::unexpected(std::string("cannot create an event descriptor: ") + std::strerror(errno));
  if (sodium_init() < 0) return std::unexpected(std::string("cannot initialise libsodium"));
  if (auto bound = m.bind_listener(); !bound) return bound;
  m.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (m.epoll_fd < 0) return std::unexpected(std::string("cannot create an event loop: ") + std::strerror(errno));
  for (const int fd : {m.listen_fd, m.mailbox->fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  m.host = fmt::format("127.0.0.1:{}", m.port);
  m.origin = "http://" + m.host;
  m.subscription = m.app.events().subscribe(
      [&m](const std::string& event, const Json& payload) { m.broadcast(event, payload); });
  m.thread = std::thread([&m] { m.run(); });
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
  m.quit = true;
  m.mailbox->wake();
  if (m.thread.joinable()) m.thread.join();
  if (m.listen_fd >= 0) ::close(m.listen_fd);
  if (m.epoll_fd >= 0) ::close(m.epoll_fd);
  m.listen_fd = m.epoll_fd = -1;
}

uint16_t LoopbackBridge::port() const { return impl_->port; }
const std::string& LoopbackBridge::token() const { return impl_->token; }
std::string LoopbackBridge::start_url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->token);
}

}  // namespace tavo::platform
