/*
 * Drives a LoopbackBridge over plain TCP sockets and checks the bytes and status codes that come
 * back, with no HTTP client in between. The Bridge fixture holds an App with a few small commands
 * and a started bridge; its request() builds request text, and exchange() sends it on a new
 * connection and reads until the server closes. Requests on a connection that stays open go
 * through exchange_on(), which finds the end of an answer by its Content-Length. Tests that need
 * their own limits, time-outs or port build an App first and then the bridge that refers to it.
 * The bridge serves from its own thread in this same process, so tests wait for an answer or a
 * marker before relying on what the server has done.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fmt/core.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/app.hpp"
#include "platform/assets.hpp"
#include "platform/loopback_bridge.hpp"

namespace tavo::platform {
// Declared outside the unnamed namespace so that it has external linkage and can be defined in
// another translation unit; inside that namespace the name would be local to this one.
const AssetTable& fixture_assets();

namespace {

// Returns a connected blocking IPv4 socket that the caller must close, or -1 when the connection
// fails. ListensOnLoopbackAddressOnly relies on that -1 for an address nobody listens on.
int connect_to(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Closed before the failure is reported, so a caller that gets -1 has nothing to release.
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `until` appears, the peer closes, or the timeout passes.
std::string read_from(int fd, std::string_view until = {}, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string got;
  // The deadline is fixed once for the whole call and each poll gets only the time left, so a peer
  // that trickles bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // An empty marker has to be skipped: find of an empty text succeeds at position 0 and would
    // end the read before any byte came in.
    if (!until.empty() && got.find(until) != std::string::npos) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Zero is a time-out and a negative value an error; both end the read with whatever was
    // gathered, so callers must look at the text and not assume the marker is in it.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // A read takes up to 4096 bytes, so the result may run past the marker. Those bytes are gone
    // from the socket, and a caller that needs them must take them from the returned text.
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A status of 0 means that no HTTP/1.1 status line was received. The head is kept without the
// blank line that ends it.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

// Uses one connection for one request. The request has to ask for "Connection: close": the read
// has no marker, so on a connection left open it would last the full five seconds.
Response exchange(uint16_t port, const std::string& request) {
  const int fd = connect_to("127.0.0.1", port);
  EXPECT_GE(fd, 0);
  // EXPECT_GE records the failure but does not leave the function, and the ASSERT forms cannot be
  // used in a function that returns a value, so the early return is written out.
  if (fd < 0) return {};
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string raw = read_from(fd);
  close(fd);
  Response r;
  const auto split = raw.find("\r\n\r\n");
  r.head = raw.substr(0, split);
  // Without a blank line the whole text counts as head and the body is empty. The check matters
  // because npos + 4 wraps round to 3, which would pass off part of the status line as a body.
  r.body = split == std::string::npos ? "" : raw.substr(split + 4);
  // "HTTP/1.1 " is 9 characters long, so the status digits stand at 9 to 11: "HTTP/1.1 404 ..."
  // gives 404.
  if (raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

// The App is declared before the bridge because members are destroyed in reverse order: the bridge
// stops serving while the App it refers to still exists.
struct Bridge : ::testing::Test {
  App app;
  std::unique_ptr<LoopbackBridge> bridge;
  std::string host, origin, auth;

  void SetUp() override {
    // Gives the parsed arguments back, so an answer shows how the server read the request body.
    app.add_command("echo", Exec::Async, [](const Call& c) -> Reply { return c.args(); });
    // Tells whether the body reached the command as raw bytes instead of a JSON object, which lets
    // a test see which way the server chose.
    app.add_command("bytes_flag", Exec::Sync, [](const Call& c) -> Reply { return Json(c.bytes_payload()); });
    app.add_command("fails", Exec::Async, [](const Call&) -> Reply {
      return std::unexpected(Json{{"category", "server"}, {"message", "boom"}});
    });
    // A result given as text: {"s":"xx…"} with n x's.
    app.add_command("text", Exec::Async, [](const Call& c) -> Reply {
      // The parts around the x's add 8 bytes, so n = 3 gives the 11 bytes {"s":"xxx"}. Without an
      // argument n the count is 0 and the text is {"s":""}.
      const std::string text = R"({"s":")" + std::string(c.args().value("n", size_t{0}), 'x') + R"("})";
      // The vector copies the characters, so the reply owns its bytes after the local text is
      // gone.
      return Reply::of_text(std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end()));
    });
    LoopbackOptions opt;
    // Low enough for an 8192-byte body to be refused for its size, yet above the 4004 bytes of
    // nested(2000), so that body is refused for its depth and not for its length.
    opt.max_body_bytes = 4096;
    // StreamsEvents waits three seconds for a keep-alive line, which the default interval of 15
    // seconds would miss.
    opt.keep_alive_interval = std::chrono::seconds(1);
    bridge = std::make_unique<LoopbackBridge>(app, fixture_assets(), opt);
    // A fatal failure in SetUp keeps the test body from running. The port and token are read only
    // after this, since start() settles both.
    ASSERT_TRUE(bridge->start().has_value());
    host = fmt::format("127.0.0.1:{}", bridge->port());
    origin = "http://" + host;
    auth = "Bearer " + bridge->token();
  }

  // Takes each header as a whole line without its line end and adds no Host or Authorization, so a
  // test can leave either out or send it twice. Content-Length is written even for an empty body,
  // and "Connection: close" is what lets exchange() finish quickly.
  std::string request(std::string_view method, std::string_view path, std::vector<std::string> headers,
                      std::string_view body = {}) const {
    std::string r = fmt::format("{} {} HTTP/1.1\r\n", method, path);
    for (const auto& h : headers) r += h + "\r\n";
    r += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    r += body;
    return r;
  }
};

TEST_F(Bridge, StartUrlCarriesPortAndToken) {
  EXPECT_EQ(bridge->token().size(), 64u);
  EXPECT_EQ(bridge->start_url(), fmt::format("http://127.0.0.1:{}/#token={}", bridge->port(), bridge->token()));
  // Runs beside the fixture's bridge on the same App and assets. With default options it too draws
  // a random token, so two equal tokens would mean they are not fresh for each bridge.
  LoopbackBridge other(app, fixture_assets());
  ASSERT_TRUE(other.start().has_value());
  EXPECT_NE(other.token(), bridge->token());
}

// An argument object whose members nest `depth` levels in all.
std::string nested(size_t depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

// The expected status also pins which check answers first: a preflight from a foreign origin gets
// 403 although it has no token, while OPTIONS with a token and no Origin gets 405. The 257 levels
// refused here and the 256 accepted in AnswersCommandsWithEnvelopes fix the nesting cap from both
// sides.
TEST_F(Bridge, RefusesUnsafeRequests) {
  std::string wrong = bridge->token();
  // Changes one digit to a different one and keeps the length and the alphabet, so only the
  // comparison with the real token can refuse it.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string h = "Host: " + host;
  struct Case {
    // Names the case in a failure message, since many cases share a path and a status.
    const char* what;
    std::string req;
    int status;
  } cases[] = {
      {"no token", request("POST", "/ipc/echo", {h}, "{}"), 401},
      {"wrong token", request("POST", "/ipc/echo", {h, "Authorization: Bearer " + wrong}, "{}"), 401},
      {"token without scheme", request("POST", "/ipc/echo", {h, "Authorization: " + bridge->token()}, "{}"), 401},
      {"token as query", request("POST", "/ipc/echo?token=" + bridge->token(), {h}, "{}"), 401},
      {"events without token", request("GET", "/events", {h}), 401},
      {"no host", request("POST", "/ipc/echo", {"Authorization: " + auth}, "{}"), 403},
      {"localhost host", request("POST", "/ipc/echo", {"Host: localhost:" + std::to_string(bridge->port()), "Authorization: " + auth}, "{}"), 403},
      {"foreign host", request("POST", "/ipc/echo", {"Host: attacker.example", "Authorization: " + auth}, "{}"), 403},
      {"foreign host for assets", request("GET", "/", {"Host: attacker.example:" + std::to_string(bridge->port())}), 403},
      {"two hosts", request("GET", "/", {h, "Host: attacker.example"}), 403},
      {"foreign origin", request("POST", "/ipc/echo", {h, "Authorization: " + auth, "Origin: http://attacker.example"}, "{}"), 403},
      {"null origin", request("POST", "/ipc/echo", {h, "Authorization: " + auth, "Origin: null"}, "{}"), 403},
      {"other port origin", request("POST", "/ipc/echo", {h, "Authorization: " + auth, "Origin: http://127.0.0.1:1"}, "{}"), 403},
      {"preflight", request("OPTIONS", "/ipc/echo", {h, "Origin: http://attacker.example", "Access-Control-Request-Method: POST"}), 403},
      {"options", request("OPTIONS", "/ipc/echo", {h, "Authorization: " + auth}), 405},
      {"put", request("PUT", "/ipc/echo", {h, "Authorization: " + auth}, "{}"), 405},
      {"delete", request("DELETE", "/index.html", {h}), 405},
      {"get ipc", request("GET", "/ipc/echo", {h, "Authorization: " + auth}), 405},
      {"post elsewhere", request("POST", "/index.html", {h, "Authorization: " + auth}, "{}"), 404},
      {"body too large", request("POST", "/ipc/echo", {h, "Authorization: " + auth}, std::string(8192, ' ')), 413},
      {"body on an asset", request("GET", "/", {h}, "x"), 413},
      {"body on a proof", request("GET", "/bridge/proof?nonce=" + std::string(64, 'a'), {h}, "x"), 413},
      {"ticket without token", request("POST", "/bridge/ticket", {h}), 401},
      {"ticket by get", request("GET", "/bridge/ticket", {h, "Authorization: " + auth}), 405},
      {"redeem without ticket", request("POST", "/bridge/redeem", {h, "Authorization: " + auth}), 401},
      {"redeem of an unknown ticket", request("POST", "/bridge/redeem", {h, "Authorization: Ticket 0." + std::string(64, '0')}), 401},
      {"proof without nonce", request("GET", "/bridge/proof", {h}), 400},
      {"proof of a short nonce", request("GET", "/bridge/proof?nonce=abcd", {h}), 400},
      {"proof of a nonce that is not hex", request("GET", "/bridge/proof?nonce=" + std::string(64, 'z'), {h}), 400},
      {"proof for an unknown ticket", request("GET", "/bridge/proof?ticket=00&nonce=" + std::string(64, 'a'), {h}), 404},
      {"nested past the cap", request("POST", "/ipc/echo", {h, "Authorization: " + auth}, nested(257)), 400},
      {"nested far past the cap", request("POST", "/ipc/echo", {h, "Authorization: " + auth}, nested(2000)), 400},
  };
  for (const auto& c : cases) {
    // Every case gets a connection of its own, so a server that closes after a refusal does not
    // disturb the next case.
    const Response r = exchange(bridge->port(), c.req);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
    // An Access-Control header could allow a browser to show the answer to a page of another
    // origin, so even refusals must go without one.
    EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos) << c.what;
    EXPECT_EQ(r.body.find("\"ok\""), std::string::npos) << c.what;  // nothing ran
  }
}

// The HTTP status is 200 whether or not the command succeeded; the caller reads the outcome from
// "ok". Bodies are compared as exact text, so the order of keys counts: "b" sent before "a" must
// come back before it. The table also fixes that an empty body means {}, that a command name is
// percent-decoded (%3A to a colon, %7C to a bar), and that an unknown command is reported ahead of
// a duplicate key.
TEST_F(Bridge, AnswersCommandsWithEnvelopes) {
  const std::string h = "Host: " + host;
  const std::string a = "Authorization: " + auth;
  struct Case {
    const char* path;
    std::string body;
    // Sent in addition to Host and Authorization, for the cases that depend on Origin or
    // Content-Type.
    std::vector<std::string> extra;
    const char* expect;
  } cases[] = {
      {"/ipc/echo", R"({"b":1,"a":[true,null]})", {"Origin: " + origin}, R"({"ok":true,"value":{"b":1,"a":[true,null]}})"},
      {"/ipc/echo", "", {}, R"({"ok":true,"value":{}})"},
      {"/ipc/fails", "{}", {}, R"({"ok":false,"error":{"category":"server","message":"boom"}})"},
      {"/ipc/nope", "{}", {}, R"({"ok":false,"error":"Command nope not found"})"},
      {"/ipc/Echo", "{}", {}, R"({"ok":false,"error":"Command Echo not found"})"},
      {"/ipc/plugin%3Awindow%7Cset_size", "{}", {}, R"({"ok":false,"error":"Command plugin:window|set_size not allowed by ACL"})"},
      {"/ipc/bytes_flag", "{}", {}, R"({"ok":true,"value":false})"},
      {"/ipc/bytes_flag", "\x01\x02 not json", {}, R"({"ok":true,"value":true})"},
      {"/ipc/bytes_flag", "{}", {"Content-Type: application/octet-stream"}, R"({"ok":true,"value":true})"},
      {"/ipc/echo", R"({"path":"a","path":"b"})", {},
       R"({"ok":false,"error":"invalid args `path` for command `echo`: duplicate key `path`"})"},
      {"/ipc/echo", R"({"config":{"on":true,"list":[{"k":1,"k":2}]}})", {},
       R"({"ok":false,"error":"invalid args `config` for command `echo`: duplicate key `k`"})"},
      {"/ipc/nope", R"({"a":1,"a":2})", {}, R"({"ok":false,"error":"Command nope not found"})"},
      {"/ipc/bytes_flag", nested(256), {}, R"({"ok":true,"value":false})"},
      {"/ipc/text", R"({"n":3})", {}, R"({"ok":true,"value":{"s":"xxx"}})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers{h, a};
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    const Response r = exchange(bridge->port(), request("POST", c.path, headers, c.body));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.expect) << c.path;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
  }
  // A text result larger than the socket takes at once goes out whole, as it is.
  const std::string big = R"({"ok":true,"value":{"s":")" + std::string(6'000'000, 'x') + R"("}})";
  // The command's text is 6,000,008 bytes and the envelope adds 19 before it and 1 after, so
  // Content-Length must be 6,000,028.
  const Response r = exchange(bridge->port(), request("POST", "/ipc/text", {h, a}, R"({"n":6000000})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find(fmt::format("Content-Length: {}\r\n", big.size())), std::string::npos);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of six megabytes; the
  // size is printed instead.
  EXPECT_TRUE(r.body == big) << r.body.size();
}

// No token is sent, since the page has to load before any script can present one. "/settings" must
// give the HTML document just as "/" does, so a route of the page can be opened directly, and a
// query string must not change which asset is found.
TEST_F(Bridge, ServesAssetsWithPolicy) {
  for (const char* path : {"/", "/settings", "/index.html?x=1"}) {
    const Response r = exchange(bridge->port(), request("GET", path, {"Host: " + host}));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << path;
    EXPECT_NE(r.head.find("Content-Security-Policy: " + std::string(fixture_assets().csp)), std::string::npos) << path;
    EXPECT_NE(r.body.find("<!doctype html>"), std::string::npos) << path;
  }
}

TEST_F(Bridge, SendsStoredBrotliAndNeverRecompresses) {
  const AssetEntry* page = find_asset(fixture_assets(), "/index.html");
  // Fatal, because page is dereferenced below; the same goes for plain.
  ASSERT_NE(page, nullptr);
  const auto plain = serve_asset(fixture_assets(), "/");
  ASSERT_TRUE(plain);
  struct Case {
    const char* accept;
    // Whether the stored brotli bytes are expected. "br;q=0" explicitly refuses that encoding, so
    // a server that merely searched the header for "br" would fail this case.
    bool brotli;
  } cases[] = {{"gzip, deflate, br", true}, {"br;q=1.0", true}, {"br;q=0", false}, {"gzip, deflate", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    std::vector<std::string> headers{"Host: " + host};
    // The empty text stands for a request without any Accept-Encoding header, not for one with an
    // empty value.
    if (*c.accept) headers.push_back(std::string("Accept-Encoding: ") + c.accept);
    const Response r = exchange(bridge->port(), request("GET", "/", headers));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.head.find("Content-Encoding: br") != std::string::npos, c.brotli);
    EXPECT_EQ(r.head.find("Content-Encoding: gzip"), std::string::npos);
    // Compares with the stored bytes themselves, so a body compressed anew or compressed twice
    // would show up even under the right header.
    EXPECT_EQ(r.body, c.brotli ? std::string(page->brotli) : plain->body);
  }
  // Command replies go out as they are, whatever the client accepts.
  const Response reply = exchange(bridge->port(), request("POST", "/ipc/echo",
                                                          {"Host: " + host, "Authorization: " + auth,
                                                           "Accept-Encoding: gzip, br"},
                                                          R"({"a":1})"));
  EXPECT_EQ(reply.body, R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply.head.find("Content-Encoding"), std::string::npos);
}

TEST_F(Bridge, ListensOnLoopbackAddressOnly) {
  const int ok = connect_to("127.0.0.1", bridge->port());
  EXPECT_GE(ok, 0);
  if (ok >= 0) close(ok);
  // Another loopback address of the same host is not bound.
  EXPECT_LT(connect_to("127.0.0.2", bridge->port()), 0);
}

// Follows one stream through its life: opening, a single event, a keep-alive, a burst and the end
// of the bridge. The fixture destroys the bridge afterwards, which runs stop() a second time, so
// stop() has to bear repeated calls.
TEST_F(Bridge, StreamsEvents) {
  const int fd = connect_to("127.0.0.1", bridge->port());
  ASSERT_GE(fd, 0);
  // Written by hand because request() would add "Connection: close", while this connection is
  // meant to stay open.
  const std::string req = fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nAuthorization: {}\r\n\r\n", host, auth);
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // A line starting with a colon is a comment in the event-stream format, which clients ignore.
  // Waiting for it makes sure the stream is open before the first event is emitted.
  const std::string head = read_from(fd, ": connected");
  EXPECT_NE(head.find("200"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Tavo-Instance: "), std::string::npos);

  // The path holds a real newline. In an event stream a raw newline ends the data line, so it must
  // arrive as the two characters \n inside the JSON text.
  app.emit("vault:file-changed", Json{{"kind", "create"}, {"path", "a\nb.md"}, {"is_dir", false}});
  // A blank line ends an event, so the closing brace followed by two newlines marks the end of
  // this one.
  const std::string got = read_from(fd, "}\n\n");
  EXPECT_NE(got.find("event: vault:file-changed\ndata: {\"kind\":\"create\",\"path\":\"a\\nb.md\",\"is_dir\":false}\n\n"),
            std::string::npos)
      << got;
  EXPECT_NE(read_from(fd, ": keep-alive", std::chrono::seconds(3)).find(": keep-alive"), std::string::npos);

  // A burst larger than one write reaches the reader whole, with nothing emitted after it.
  const std::string filler(16 << 10, 'x');
  // Forty events with 16 KiB of filler each come to more than 640 KiB, emitted without waiting for
  // the reader.
  for (int i = 0; i < 40; ++i) app.emit("burst", Json{{"i", i}, {"filler", filler}});
  std::string burst;
  // Searches the joined text, because read_from() sees only the bytes of its own call and the
  // marker may be split between two calls. 400 rounds of 100 ms bound the wait to about 40
  // seconds.
  for (int i = 0; i < 400 && burst.find(R"({"i":39,)") == std::string::npos; ++i)
    burst += read_from(fd, R"({"i":39,)", std::chrono::milliseconds(100));
  EXPECT_NE(burst.find(R"({"i":39,)"), std::string::npos);

  // Stopping the bridge ends the stream instead of hanging.
  bridge->stop();
  // Reads with no marker, so it returns as soon as the server closes the stream and waits three
  // seconds at the longest.
  read_from(fd, {}, std::chrono::seconds(3));
  close(fd);
}

// Sends `request` on an open connection and reads one answer with a Content-Length body.
Response exchange_on(int fd, const std::string& request, std::chrono::milliseconds timeout) {
  // Returned with status 0 when the request is not written whole or no complete head arrives, so a
  // caller notices either through the status.
  Response r;
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return r;
  // This read may already hold part or all of the body, which is why the body starts from what
  // follows the blank line here and not from a new read.
  std::string raw = read_from(fd, "\r\n\r\n", timeout);
  const auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.head = raw.substr(0, split);
  const auto at = r.head.find("Content-Length: ");
  // "Content-Length: " is 16 characters long, and stoul stops at the first character that is not a
  // digit. An answer without the header counts as having no body.
  const size_t length = at == std::string::npos ? 0 : std::stoul(r.head.substr(at + 16));
  r.body = raw.substr(split + 4);
  // Needed only when the first read ended inside the body. What is added is cut so that the body
  // comes to exactly the announced length.
  if (r.body.size() < length) r.body += read_from(fd, {}, timeout).substr(0, length - r.body.size());
  if (raw.starts_with("HTTP/1.1 ")) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

TEST_F(Bridge, KeepsConnectionsAndAnswersPipelinedRequests) {
  const int fd = connect_to("127.0.0.1", bridge->port());
  ASSERT_GE(fd, 0);
  // Leaves out "Connection: close" so that the connection stays usable. In the format strings a
  // doubled brace stands for one brace: call(7) has the 7-byte body {"n":7}.
  auto call = [&](int n) {
    const std::string body = fmt::format(R"({{"n":{}}})", n);
    return fmt::format("POST /ipc/echo HTTP/1.1\r\nHost: {}\r\nAuthorization: {}\r\nContent-Length: {}\r\n\r\n{}", host,
                       auth, body.size(), body);
  };
  // The same socket carries all three calls in turn; a server that closed after an answer would
  // fail the second one.
  for (int n = 0; n < 3; ++n) {
    const Response r = exchange_on(fd, call(n), std::chrono::seconds(20));
    EXPECT_EQ(r.body, fmt::format(R"({{"ok":true,"value":{{"n":{}}}}})", n));
  }
  // Three requests in one write: three answers, in order.
  const std::string three = call(7) + fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host) + call(8);
  // The asset request sits between two commands that run asynchronously. If answers went out as
  // soon as they were ready, the page could overtake the first command, but HTTP/1.1 wants answers
  // in the order of the requests.
  ASSERT_EQ(write(fd, three.data(), three.size()), static_cast<ssize_t>(three.size()));
  std::string got;
  // Answers may come in several pieces, so they are joined until the last one's marker appears;
  // the fixed number of rounds ends the loop if it never does.
  for (int i = 0; i < 200 && got.find(R"("n":8)") == std::string::npos; ++i) got += read_from(fd, R"("n":8)", std::chrono::seconds(20));
  const auto a = got.find(R"("n":7)"), b = got.find("<!doctype html>"), c = got.find(R"("n":8)");
  EXPECT_NE(a, std::string::npos) << got;
  EXPECT_NE(b, std::string::npos) << got;
  EXPECT_NE(c, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  close(fd);
}

// Idle keep-alive connections, open event streams and clients that never finish a head hold a
// socket each, never a worker: every command still answers.
TEST_F(Bridge, AnswersCommandsWhileManyConnectionsStayOpen) {
  // Holds every socket open until the end of the test. The 144 connections stay under the default
  // limit of 512, and the 80 of them without a token stay under the 448 slots open to such
  // connections, so none has to be pushed out.
  std::vector<int> held;
  const std::string stream_req =
      fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\nAuthorization: {}\r\n\r\n", host, auth);
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_to("127.0.0.1", bridge->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stream_req.data(), stream_req.size()), static_cast<ssize_t>(stream_req.size()));
    // Waits for each stream to be open before going on, so the event emitted at the end has all 64
    // streams to reach.
    ASSERT_NE(read_from(fd, ": connected", std::chrono::seconds(20)).find(": connected"), std::string::npos) << i;
    held.push_back(fd);
  }
  const std::string asset_req = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host);
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_to("127.0.0.1", bridge->port());
    ASSERT_GE(fd, 0);
    // Reading the answer by its length leaves the connection open and idle, which "Connection:
    // close" would not.
    EXPECT_EQ(exchange_on(fd, asset_req, std::chrono::seconds(20)).status, 200) << i;  // then left idle
    held.push_back(fd);
  }
  for (int i = 0; i < 16; ++i) {
    const int fd = connect_to("127.0.0.1", bridge->port());
    ASSERT_GE(fd, 0);
    // Ends after the Host line without the blank line that completes a head, so the server is left
    // waiting for the rest.
    const std::string part = fmt::format("POST /ipc/echo HTTP/1.1\r\nHost: {}\r\n", host);
    ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    held.push_back(fd);
  }
  for (int i = 0; i < 32; ++i) {
    // Each command comes on a new connection, so both accepting and running are tested while the
    // others are held. The number in the body ties each answer to its own request.
    const Response r = exchange(bridge->port(), request("POST", "/ipc/echo", {"Host: " + host, "Authorization: " + auth},
                                                        fmt::format(R"({{"i":{}}})", i)));
    EXPECT_EQ(r.body, fmt::format(R"({{"ok":true,"value":{{"i":{}}}}})", i));
  }
  // Every stream still carries events.
  app.emit("probe", Json{{"x", 1}});
  // Reads up to the event's name and so passes over any keep-alive lines that came in before it.
  for (int i = 0; i < 64; ++i)
    EXPECT_NE(read_from(held[i], "event: probe", std::chrono::seconds(20)).find("event: probe"), std::string::npos) << i;
  for (int fd : held) close(fd);
}

TEST(BridgeHead, ClosesAConnectionWhoseHeadDoesNotArrive) {
  App app;
  app.add_command("echo", Exec::Async, [](const Call& c) -> Reply { return c.args(); });
  LoopbackOptions opt;
  // Short enough to run out many times over during the loop below, yet ample for a head that is
  // sent in one piece.
  opt.head_timeout = std::chrono::milliseconds(300);
  LoopbackBridge bridge(app, fixture_assets(), opt);
  ASSERT_TRUE(bridge.start().has_value());
  // Unlike the fixture's host, this text holds the header's name and its line end, so it can be
  // joined straight into a request.
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", bridge.port());
  // One header line at a time, each in time for a per-read time-out but never the whole head.
  const int slow = connect_to("127.0.0.1", bridge.port());
  ASSERT_GE(slow, 0);
  const std::string first = "GET / HTTP/1.1\r\n" + host;
  ASSERT_EQ(write(slow, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  bool closed = false;
  // The 100 ms poll also paces the loop: a header line goes out about every 100 ms, well inside
  // the 300 ms limit, but the blank line never does. A server that restarted its clock at every
  // read would keep the connection for all 200 rounds, about 20 seconds.
  for (int i = 0; i < 200 && !closed; ++i) {
    pollfd p{slow, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char c;
      // A received byte is not yet a close, so the loop goes on if the server sends something
      // first; only end of stream or an error counts.
      closed = read(slow, &c, 1) <= 0;
    }
    const std::string line = fmt::format("X-Slow-{}: 1\r\n", i);
    if (!closed && write(slow, line.data(), line.size()) < 0) closed = true;
  }
  EXPECT_TRUE(closed);
  close(slow);
  // A connection that says nothing is closed too; one that sends its head in time is answered.
  const int silent = connect_to("127.0.0.1", bridge.port());
  ASSERT_GE(silent, 0);
  pollfd p{silent, POLLIN, 0};
  // The limit runs from the start of a new connection, so the server has to act without having
  // received a byte. The 20 seconds only bound the wait on a slow machine.
  ASSERT_GT(poll(&p, 1, 20000), 0);
  char c;
  // Zero means an orderly close with nothing sent before it, so a silent connection gets no answer
  // text.
  EXPECT_EQ(read(silent, &c, 1), 0);
  close(silent);
  const int prompt = connect_to("127.0.0.1", bridge.port());
  ASSERT_GE(prompt, 0);
  EXPECT_EQ(exchange_on(prompt, "GET / HTTP/1.1\r\n" + host + "\r\n", std::chrono::seconds(20)).status, 200);
  close(prompt);
}

// A token is kept only with its own port: whoever held the port meanwhile may have it.
TEST(BridgePort, KeepsTheTokenOnlyWhenItsPortIsBoundAgain) {
  App app;
  // A plain socket holds the port, as another process would.
  const int squatter = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one at bind and the test does not depend
  // on a fixed number.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket listens as well as being bound, so the port is in full use when the bridge tries
  // it.
  ASSERT_EQ(listen(squatter, 8), 0);
  socklen_t len = sizeof a;
  // Fills in the port the system chose, which is in network byte order and is turned round by
  // ntohs below.
  getsockname(squatter, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t taken = ntohs(a.sin_port);

  LoopbackOptions opt;
  opt.preferred_port = taken;
  opt.token = std::string(64, 'a');
  // The wanted port is taken, so the start must still succeed on another port and with a fresh
  // token. The old token must not appear in the URL either, as that is what gets handed to a
  // browser.
  LoopbackBridge second(app, fixture_assets(), opt);
  ASSERT_TRUE(second.start().has_value());
  EXPECT_NE(second.port(), taken);
  EXPECT_NE(second.token(), opt.token);
  EXPECT_EQ(second.token().size(), 64u);
  EXPECT_EQ(second.start_url().find(opt.token), std::string::npos);

  // Nothing ever connected to this socket, so closing it frees the port at once for the next
  // bridge.
  close(squatter);
  // Uses the same options as the second bridge, which still runs on its other port. Only the state
  // of the wanted port differs, so that alone decides whether the token is kept.
  LoopbackBridge third(app, fixture_assets(), opt);
  ASSERT_TRUE(third.start().has_value());
  EXPECT_EQ(third.port(), taken);  // free again
  EXPECT_EQ(third.token(), opt.token);

  // A token given without its port is not kept either.
  LoopbackOptions no_port;
  no_port.token = opt.token;
  LoopbackBridge fourth(app, fixture_assets(), no_port);
  ASSERT_TRUE(fourth.start().has_value());
  EXPECT_NE(fourth.token(), opt.token);
}

// Computes the expected code independently of the bridge. The init, update and final calls take a
// key of any length, which is needed because the key is the 64-character text of a token or
// secret, while the one-call form of the library expects exactly 32 bytes.
std::string hmac_hex(std::string_view key, std::string_view message) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&st, mac);
  std::string hex;
  // Pads to two digits, so a byte of 10 gives "0a" and the 32 bytes always make 64 characters.
  for (unsigned char b : mac) hex += fmt::format("{:02x}", b);
  return hex;
}

// The server shows it holds the token, or a ticket, without anyone sending either; a ticket
// gives the token back once.
TEST_F(Bridge, ProvesItsTokenAndRedeemsTicketsOnce) {
  const std::string h = "Host: " + host;
  // 64 hex digits, as the proof request demands; RefusesUnsafeRequests shows that shorter or
  // non-hex nonces get 400.
  const std::string nonce = std::string(32, '0') + std::string(32, 'f');
  Response r = exchange(bridge->port(), request("GET", "/bridge/proof?nonce=" + nonce, {h}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Looks at this one member because a proof of the token also carries a challenge. The ticket's
  // proof below is compared as a whole object, so it must carry nothing else.
  EXPECT_EQ(Json::parse(r.body).at("proof"), hmac_hex(bridge->token(), "tavo-bridge-proof\n" + origin + "\n" + nonce));

  r = exchange(bridge->port(), request("POST", "/bridge/ticket", {h, "Authorization: " + auth, "Origin: " + origin}));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json ticket = Json::parse(r.body);
  const std::string id = ticket.at("id"), secret = ticket.at("secret");
  EXPECT_NE(secret, bridge->token());
  r = exchange(bridge->port(), request("GET", fmt::format("/bridge/proof?ticket={}&nonce={}", id, nonce), {h}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"proof", hmac_hex(secret, "tavo-bridge-ticket\n" + origin + "\n" + nonce)}}));

  // Differs from the real secret in its last digit only, so a comparison that stopped early or
  // covered just a prefix would accept it.
  const std::string wrong = secret.substr(0, 63) + (secret[63] == '0' ? "1" : "0");
  // A failed attempt must leave the ticket in place, since the correct secret redeems the same
  // ticket right after. Challenges work the other way: one wrong answer uses them up.
  EXPECT_EQ(exchange(bridge->port(), request("POST", "/bridge/redeem", {h, "Authorization: Ticket " + id + "." + wrong})).status, 401);
  const std::string redeem = request("POST", "/bridge/redeem", {h, "Authorization: Ticket " + id + "." + secret});
  r = exchange(bridge->port(), redeem);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body).at("token"), bridge->token());
  const std::string session = Json::parse(r.body).at("session");
  EXPECT_NE(session, bridge->token());
  // The session handed out with the token is accepted in the token's place on a command.
  EXPECT_EQ(exchange(bridge->port(), request("POST", "/ipc/echo", {h, "Authorization: Bearer " + session}, "{}")).status, 200);
  EXPECT_EQ(exchange(bridge->port(), redeem).status, 401);  // used up
  // A redeemed ticket can no longer be proved either and looks the same as one that was never
  // issued.
  EXPECT_EQ(exchange(bridge->port(), request("GET", fmt::format("/bridge/proof?ticket={}&nonce={}", id, nonce), {h})).status, 404);

  // Only the newest tickets are kept.
  std::vector<Json> issued;
  // 65 tickets are one more than the bridge keeps: the first has 64 newer ones and is dropped,
  // while the last has none.
  for (int i = 0; i < 65; ++i)
    issued.push_back(Json::parse(exchange(bridge->port(), request("POST", "/bridge/ticket", {h, "Authorization: " + auth})).body));
  // Returns the status of redeeming a ticket. A successful call spends the ticket, so each one can
  // be tried only once.
  auto redeems = [&](const Json& t) {
    return exchange(bridge->port(), request("POST", "/bridge/redeem",
                                            {h, "Authorization: Ticket " + t.at("id").get<std::string>() + "." +
                                                    t.at("secret").get<std::string>()}))
        .status;
  };
  EXPECT_EQ(redeems(issued.front()), 401);
  EXPECT_EQ(redeems(issued.back()), 200);
}

// The page answers a challenge instead of sending the token, and sends the session it gets from
// then on. What it sent can reach another process that took the port after this bridge ended,
// and that may hand it to this bridge's successor, started on the same port with the same token:
// none of it opens anything there.
TEST(BridgeSession, ASessionOpensOnlyTheBridgeThatIssuedIt) {
  App app;
  app.add_command("echo", Exec::Async, [](const Call& c) -> Reply { return c.args(); });
  LoopbackOptions opt;
  // Held by pointer so that this bridge can be ended in the middle of the test and a successor
  // started on its port.
  auto first = std::make_unique<LoopbackBridge>(app, fixture_assets(), opt);
  ASSERT_TRUE(first->start().has_value());
  const uint16_t port = first->port();
  // Copied, because the token and port are still needed after the first bridge has been destroyed.
  const std::string token = first->token();
  const std::string h = fmt::format("Host: 127.0.0.1:{}", port);
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  const std::string nonce(64, 'c');
  auto post = [&](std::string_view path, const std::string& authorization) {
    // Only /ipc requests may carry a body, so the other paths get an empty one.
    const std::string_view body = path.starts_with("/ipc/") ? "{}" : "";
    return fmt::format("POST {} HTTP/1.1\r\n{}\r\nAuthorization: {}\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                       path, h, authorization, body.size(), body);
  };
  auto challenge = [&] {
    // The parentheses around exchange switch off argument-dependent lookup. The std::string
    // argument would otherwise bring in std::exchange, which can bind to port because it is a
    // named variable here and not a temporary as in the fixture's tests.
    const Response r = (exchange)(port, fmt::format("GET /bridge/proof?nonce={} HTTP/1.1\r\n{}\r\nConnection: close\r\n\r\n", nonce, h));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body).at("challenge").get<std::string>();
  };
  auto answer = [&](const std::string& c) {
    // Builds what the page sends: the challenge, a dot, and the code keyed by the token over the
    // purpose line, the origin and the challenge. The token itself does not appear in the request.
    return post("/bridge/session", "Challenge " + c + "." + hmac_hex(token, "tavo-bridge-session\n" + origin + "\n" + c));
  };

  const std::string c1 = challenge();
  // The request text is kept so that exactly the same bytes can be sent again below.
  const std::string opened = answer(c1);
  Response r = (exchange)(port, opened);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string session = Json::parse(r.body).at("session");
  // The session must not contain the token, or sending it would give the token away to whoever
  // receives it.
  EXPECT_EQ(session.find(token), std::string::npos);
  const std::string call = post("/ipc/echo", "Bearer " + session);
  EXPECT_EQ((exchange)(port, call).status, 200);
  EXPECT_EQ((exchange)(port, opened).status, 401);  // the challenge is used up

  // A wrong answer, an answer keyed by something else, a challenge never issued: refused, and a
  // wrongly answered challenge is used up too.
  const std::string c2 = challenge();
  EXPECT_EQ((exchange)(port, post("/bridge/session", "Challenge " + c2 + "." + std::string(64, '0'))).status, 401);
  // This answer is correct, so the refusal can only come from the wrong attempt just before it.
  EXPECT_EQ((exchange)(port, answer(c2)).status, 401);
  EXPECT_EQ((exchange)(port, answer(std::string(64, 'e'))).status, 401);
  // The right token under the Bearer scheme is refused here: a session is given only for an
  // answered challenge.
  EXPECT_EQ((exchange)(port, post("/bridge/session", "Bearer " + token)).status, 401);
  EXPECT_EQ((exchange)(port, post("/ipc/echo", "Bearer " + std::string(64, 'f'))).status, 401);
  // Left open on purpose, to be answered to the next bridge further down.
  const std::string unanswered = challenge();

  // Only the newest sessions are kept.
  std::vector<std::string> sessions;
  // Each round answers a new challenge, so 64 newer sessions push out the first one, and the call
  // that worked before gets 401.
  for (int i = 0; i < 64; ++i)
    sessions.push_back(Json::parse((exchange)(port, answer(challenge())).body).at("session").get<std::string>());
  EXPECT_EQ((exchange)(port, call).status, 401);
  EXPECT_EQ((exchange)(port, post("/ipc/echo", "Bearer " + sessions.back())).status, 200);

  // The same token on the same port, in a bridge started after this one ended.
  first.reset();
  // Both options are needed for the successor to look the same from outside: the token is kept
  // only when its own port is bound again.
  opt.preferred_port = port;
  opt.token = token;
  LoopbackBridge second(app, fixture_assets(), opt);
  ASSERT_TRUE(second.start().has_value());
  // Fatal, as is the check of the token: with another port or token the refusals below would say
  // nothing about sessions and challenges.
  ASSERT_EQ(second.port(), port);
  ASSERT_EQ(second.token(), token);
  EXPECT_EQ((exchange)(port, post("/ipc/echo", "Bearer " + sessions.back())).status, 401);
  EXPECT_EQ((exchange)(port, answer(unanswered)).status, 401);
  EXPECT_EQ((exchange)(port, post("/ipc/echo", "Bearer " + token)).status, 200);  // callers outside the page
}

// Writes `data` whole or fails.
bool send_all(int fd, std::string_view data) {
  // A send may take only part of the data, so the view is moved past what went out until nothing
  // is left. Empty data succeeds without a call.
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error return; otherwise SIGPIPE would end the whole
    // test process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Connections without the token, however many and however slow, take no slot from a client
// that has it: bodies are refused on the head and the oldest connection that has not shown the
// token makes room for a new one.
TEST(BridgeFlood, AnAuthorisedCommandAnswersWhileSlowConnectionsWithoutTheTokenHold) {
  App app;
  app.add_command("echo", Exec::Async, [](const Call& c) -> Reply { return c.args(); });
  // The defaults apply here: of 512 slots, 64 are reserved, which leaves 448 for connections that
  // have not shown the token.
  LoopbackBridge bridge(app, fixture_assets());
  ASSERT_TRUE(bridge.start().has_value());
  const std::string host = fmt::format("127.0.0.1:{}", bridge.port());
  // The announced 60,000,000 bytes are below the default limit of 64 MiB (67,108,864), so the
  // refusal is for the missing token and not for the size. The doubled brace at the end sends one
  // brace, the first byte of the body.
  const std::string slow_body = fmt::format(
      "POST /ipc/echo HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: 60000000\r\n\r\n{{", host);
  // Has no blank line, so this head is never complete and its connection stays without an answer.
  const std::string slow_head = fmt::format("POST /ipc/echo HTTP/1.1\r\nHost: {}\r\nContent-Length: 60000000\r\n", host);
  // A head without the token is answered at once, before any of its body.
  const int first = connect_to("127.0.0.1", bridge.port());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(send_all(first, slow_body));
  EXPECT_TRUE(read_from(first, "\r\n\r\n").starts_with("HTTP/1.1 401 "));
  close(first);
  std::vector<int> flood;
  // The 600 unfinished heads alone outnumber the 448 slots, so the server has to push out older
  // connections while new ones arrive.
  for (int i = 0; i < 1200; ++i) {
    const int fd = connect_to("127.0.0.1", bridge.port());
    ASSERT_GE(fd, 0) << i;
    // The result is not checked, because the server may already have answered and closed this
    // connection.
    send_all(fd, i < 600 ? slow_body : slow_head);
    flood.push_back(fd);
  }
  // The flood goes on trickling while the authorised call is made.
  for (const int fd : flood) send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  const std::string body = R"({"n":1})";
  const std::string call = fmt::format(
      "POST /ipc/echo HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      host, bridge.token(), body.size(), body);
  const Response r = exchange(bridge.port(), call);
  EXPECT_EQ(r.body, R"({"ok":true,"value":{"n":1}})") << r.head;
  for (const int fd : flood) send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Asked a second time after another round of bytes, to show that the first answer was not a
  // matter of lucky timing.
  EXPECT_EQ(exchange(bridge.port(), call).body, R"({"ok":true,"value":{"n":1}})");
  for (const int fd : flood) close(fd);
}

// Gives the resident size of this process in KiB from the Linux proc file system, or -1 when no
// such line is found, which the caller's ASSERT_GT turns into a failure. "VmRSS:" is 6 characters
// long; stol skips the spaces after it and stops at the unit.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Bodies the server refuses cost it no memory, even when they arrive whole at full speed. The
// server runs in this process, so this process's resident size is the server's.
TEST(BridgeFlood, BodiesWithoutTheTokenLeaveMemoryWhereItWas) {
  App app;
  app.add_command("echo", Exec::Async, [](const Call& c) -> Reply { return c.args(); });
  LoopbackBridge bridge(app, fixture_assets());
  ASSERT_TRUE(bridge.start().has_value());
  // 63 MiB is just under the default body limit of 64 MiB, so these requests are turned away for
  // the missing token and not for their size.
  const size_t length = 63u << 20;
  const std::string head = fmt::format("POST /ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n",
                                        bridge.port(), length);
  const std::string chunk(1u << 20, ' ');
  // Measured after the bridge has started and the chunk has been filled, so neither is counted as
  // growth.
  const long before = rss_kib();
  ASSERT_GT(before, 0);
  // Tracks one connection: sent counts body bytes without the head, and done is set when all but
  // the last byte is out or the connection has failed.
  struct Sender {
    int fd;
    size_t sent = 0;
    bool done = false;
  };
  std::vector<Sender> senders;
  for (int i = 0; i < 30; ++i) {
    const int fd = connect_to("127.0.0.1", bridge.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head));
    // Made non-blocking only after the head has gone out whole, so that one thread can then feed
    // all 30 sockets without waiting on any one of them.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    senders.push_back({fd});
  }
  // Each sends all but the last byte of its body, as fast as the server takes it, then holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::vector<pollfd> polls;
    for (const auto& s : senders)
      if (!s.done) polls.push_back({s.fd, POLLOUT, 0});
    if (polls.empty() || std::chrono::steady_clock::now() > deadline) break;
    // The time-out of 200 ms brings the loop back to its deadline check even when no socket can
    // take more.
    poll(polls.data(), polls.size(), 200);
    for (auto& s : senders) {
      if (s.done) continue;
      // Never offers the last byte, so no body is ever complete: with whole chunks of 1 MiB, 62 go
      // out and the final one is 1,048,575 bytes long.
      const size_t want = std::min(chunk.size(), length - 1 - s.sent);
      const ssize_t n = send(s.fd, chunk.data(), want, MSG_NOSIGNAL);
      if (n > 0) s.sent += static_cast<size_t>(n);
      // A full socket buffer is no failure and is tried again in the next round. Other errors end
      // the sender, since the server may close a connection it has refused.
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || s.sent == length - 1) s.done = true;
    }
  }
  for (const auto& s : senders) EXPECT_TRUE(s.done);
  const long after = rss_kib();
  // The allowance is 65,536 KiB, slightly more than a single body of 64,512 KiB. Holding the 30
  // bodies, about 1.8 GiB together, would go far past it.
  EXPECT_LT(after - before, 64 * 1024) << "resident KiB before " << before << ", after " << after;
  for (const auto& s : senders) close(s.fd);
}

// An authorised body has one deadline from its start, however it trickles, and the bodies being
// received share one budget: a body past it is refused before it is read.
TEST(BridgeBody, BodiesHaveOneDeadlineAndShareOneBudget) {
  App app;
  app.add_command("echo", Exec::Async, [](const Call& c) -> Reply { return c.args(); });
  LoopbackOptions opt;
  opt.body_timeout = std::chrono::seconds(1);
  opt.max_body_bytes = 4096;
  // Exactly two bodies of the greatest allowed size, which the second half of the test uses to
  // fill the budget.
  opt.max_body_bytes_in_flight = 8192;
  LoopbackBridge bridge(app, fixture_assets(), opt);
  ASSERT_TRUE(bridge.start().has_value());
  // Builds only the head for a body of the given length, so a test decides when, and whether, the
  // body follows.
  const auto head = [&](size_t length) {
    return fmt::format(
        "POST /ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        bridge.port(), bridge.token(), length);
  };
  // One byte every 100 ms is in time for any per-read time-out, never for the whole body.
  const int slow = connect_to("127.0.0.1", bridge.port());
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_all(slow, head(4000)));
  bool closed = false;
  // At one byte per round the 4000 bytes would take about 400 seconds. The loop gives up after 200
  // rounds, some 20 seconds, far beyond the one-second limit for the body.
  for (int i = 0; i < 200 && !closed; ++i) {
    pollfd p{slow, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char c;
      closed = read(slow, &c, 1) <= 0;
    }
    if (!closed && send(slow, " ", 1, MSG_NOSIGNAL) < 0) closed = true;
  }
  EXPECT_TRUE(closed);
  close(slow);

  // Two bodies under way hold the whole budget; a third is refused on its head, and taken once
  // one of them is done.
  const int a = connect_to("127.0.0.1", bridge.port());
  const int b = connect_to("127.0.0.1", bridge.port());
  // No byte of either body has been sent: the announced lengths alone claim 4096 + 4096 = 8192
  // bytes, which leaves no room even for the 7 bytes of the small one.
  ASSERT_TRUE(send_all(a, head(4096)) && send_all(b, head(4096)));
  const std::string small = R"({"n":2})";
  // Until the server has read both heads the third may still fit; it is refused once they are.
  int status = 0;
  // The first two bodies hold their share for no longer than the one second of body_timeout, so
  // the refusal and the end of the first body must both come within it. Longer pauses here could
  // let them expire.
  for (int i = 0; i < 200 && status != 503; ++i) {
    status = exchange(bridge.port(), head(small.size()) + small).status;
    if (status != 503) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 503);
  // The characters around the x's take 8 bytes, so the body has exactly the 4096 bytes its head
  // announced.
  const std::string full = R"({"s":")" + std::string(4096 - 8, 'x') + R"("})";
  ASSERT_EQ(full.size(), 4096u);
  ASSERT_TRUE(send_all(a, full));
  // Waiting for the end of the answer makes sure the first body is complete before the small
  // request is tried again.
  EXPECT_NE(read_from(a, R"("}})").find(R"({"ok":true)"), std::string::npos);
  // The second body still holds its 4096 bytes, and 4096 + 7 fits into 8192.
  EXPECT_EQ(exchange(bridge.port(), head(small.size()) + small).body, R"({"ok":true,"value":{"n":2}})");
  close(a);
  close(b);
}

// Checks results, not timing. The pair of unequal length guards against comparing only as far as
// the shorter text goes, which would call "abc" and "abcd" equal.
TEST(ConstantTime, Equality) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace tavo::platform
