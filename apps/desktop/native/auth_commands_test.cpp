/*
 * Runs the sign-in calls against an HTTP service inside the test process and checks the answers,
 * the stored tokens and the events that follow. The global environment starts that service and
 * points the client at it before the first test; each test then installs one handler per service
 * method it expects. The fixture gives each of its tests an in-memory credential store and a fresh
 * HOME, and clears the handlers, the call counts and the pending sign-in state, which are shared
 * by the process. The parsing tests at the top need none of this and work from tables of input and
 * expected result.
 */
#include "auth_commands.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "platform/deep_link_bus.hpp"
#include "platform/opener.hpp"
#include "test_time.hpp"

namespace fs = std::filesystem;
using namespace tavo;
using namespace tavo::auth_commands;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// A loopback sign-in service: each method answers from a settable handler and counts its calls.
class Service {
 public:
  using Handler = std::function<void(const nlohmann::json& body, const httplib::Request&, httplib::Response&)>;
  // Registers one route for the whole service: the last path segment is captured as the method
  // name and selects the handler. All members are built before the loop starts in this body, so
  // requests can use the mutex and the maps declared after the server.
  Service() {
    server_.Post(R"(/tavo\.auth\.v1\.AuthService/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string method = req.matches[1];
      Handler h;
      {
        // Held only to count the call and copy the handler. The handler runs after the release, so
        // one that sleeps holds up neither calls() nor other requests, and on() can replace it
        // meanwhile.
        std::lock_guard lk(mu_);
        ++calls_[method];
        // A name without a handler gets an empty function here, which leads to the 404 below; the
        // call has been counted by then.
        h = handlers_[method];
      }
      if (!h) {
        res.status = 404;
        res.set_content(R"({"code":"unimplemented"})", "application/json");
        return;
      }
      h(nlohmann::json::parse(req.body), req, res);
    });
    server_.set_keep_alive_max_count(1);  // no idle connection holds up the stop
    // Binding comes before the thread starts, so the port is known and url() is valid as soon as
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the loop starts would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening loop return and join() waits for it. Without the join, destroying a
  // joinable std::thread would end the process.
  ~Service() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void on(const std::string& method, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[method] = std::move(h);
  }
  // Gives 0 for a method that was not called since the last reset().
  int calls(const std::string& method) {
    std::lock_guard lk(mu_);
    return calls_[method];
  }
  void reset() {
    std::lock_guard lk(mu_);
    calls_.clear();
    handlers_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards handlers_ and calls_, which the server's threads use while a test sets handlers and
  // reads counts.
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> calls_;
};

// Valid only between the environment's SetUp and TearDown, so it must not be used from static
// initializers.
Service* g_service = nullptr;

// The shared sign-in client is built once per process, so the service is too.
class ServiceEnv : public ::testing::Environment {
 public:
  // The variable has to be set before any test makes a service call, because a client that is
  // already built would not pick up the address.
  void SetUp() override {
    g_service = new Service();
    setenv("TAVO_API_URL_OVERRIDE", g_service->url().c_str(), 1);
  }
  void TearDown() override { delete g_service; }
};
// Initialised before main, so the environment is registered before the tests run. GoogleTest takes
// ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ServiceEnv);

void answer(httplib::Response& res, const nlohmann::json& body) { res.set_content(body.dump(), "application/json"); }
// The message is the fixed text "no"; callers see code and message joined, so code "unavailable"
// shows up in error texts as "unavailable: no".
void refuse(httplib::Response& res, int status, const std::string& code) {
  res.status = status;
  res.set_content(nlohmann::json{{"code", code}, {"message", "no"}}.dump(), "application/json");
}

// Stands in for the system opener: it keeps the addresses in order and reports success, so a test
// can tell that nothing was opened from an empty list.
struct Recorder final : platform::Launcher {
  std::vector<std::string> opened;
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
  std::expected<void, std::string> reveal(const fs::path&) override { return {}; }
};

class AuthCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-authcmd-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template must be a writable array
    // and not a string literal.
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    g_service->reset();
    // The pending state belongs to no store, so one left by an earlier test would otherwise still
    // count here.
    auth::clear_pending_state();
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string entry() {
    auto v = store_.read("zoh.tavo.desktop.auth", "tokens");
    return v && *v ? **v : "<none>";
  }
  // The refresh token is fixed at "r0", which the refresh handler below accepts while its
  // generation is 0. A failed ASSERT leaves only this helper, not the calling test.
  void store_tokens(std::string access, std::string expires_at) {
    ASSERT_TRUE(auth::write_tokens(store_, {std::move(access), "r0", std::move(expires_at)}));
  }
  // Expiry text for a moment `s` seconds from now. The tests use 3600 for a token that is still
  // good and 30 or 10 for one that needs a refresh.
  static std::string in(int64_t s) { return auth::format_rfc3339(system_clock::now() + seconds(s)); }

  fs::path home_;
  platform::MemoryCredentialStore store_;
};

}  // namespace

TEST(AuthQuery, ExtractQueryParamTable) {
  struct Case {
    std::string url;
    std::optional<std::string> state;
  };
  // The query starts at the first "?", even after a "#", and a "#" after it ends the value. Names
  // are compared undecoded, so "st%61te" does not match. An escape without two hex digits stays as
  // text: in "%%41" the first "%" is kept and "%41" becomes "A", giving "%A". A byte that is not
  // UTF-8, such as %FF, becomes U+FFFD.
  const Case cases[] = {
      {"https://x/l?a=1&state=abc%20d+e#frag", "abc d e"},
      {"?state=a%2Bb", "a+b"},
      {"?state=a+b", "a b"},
      {"?state=%4", "%4"},
      {"?state=100%", "100%"},
      {"?state=%zz1", "%zz1"},
      {"?state=%%41", "%A"},
      {"?state=%C3%A9", "é"},
      {"?state=%FF", "\xEF\xBF\xBD"},
      {"?State=abc", std::nullopt},
      {"?st%61te=abc", std::nullopt},
      {"?state=one&state=two", "one"},
      {"?state", ""},
      {"?state=", ""},
      {"#x?state=abc", "abc"},
      {"https://x/login", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_query_param(c.url, "state"), c.state) << c.url;
  // The pieces are "a", "" and "b=1"; the empty one has an empty name and so matches the empty
  // key. Callback parsing differs and skips such pieces.
  EXPECT_EQ(extract_query_param("?a&&b=1", ""), "");
}

// The scheme matches in any case but the host "auth" only in lower case. An empty token still
// makes a callback, while an empty state does not. For a repeated name the last value wins,
// whereas extract_query_param takes the first.
TEST(AuthQuery, CallbackAddressTable) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto one = [](std::string url) { return auth_callbacks(Json::array({url})); };
  EXPECT_EQ(one("tavo://auth?token=t&state=s"), (Pairs{{"t", "s"}}));
  EXPECT_EQ(one("TAVO://auth?token=t&state=s"), (Pairs{{"t", "s"}}));
  EXPECT_EQ(one("tavo://auth/any/path?token=t&state=s"), (Pairs{{"t", "s"}}));
  EXPECT_EQ(one("com.tavo.app.preview://auth?state=s&token=t"), (Pairs{{"t", "s"}}));
  EXPECT_EQ(one("tavo-preview://auth?token=&state=s"), (Pairs{{"", "s"}}));
  // "+" is a space, "%2B" a plus; the last of a repeated name counts; empty pieces are skipped.
  EXPECT_EQ(one("tavo://auth?token=a+b%2Bc&&state=1&state=2"), (Pairs{{"a b+c", "2"}}));
  EXPECT_EQ(one("tavo://auth?token=%FF&state=s"), (Pairs{{"\xEF\xBF\xBD", "s"}}));
  for (std::string ignored : {"tavo://AUTH?token=t&state=s", "tavo:auth?token=t&state=s", "https://auth?token=t&state=s",
                              "tavo://auth?token=t", "tavo://auth?state=s", "tavo://auth?token=t&state=", "tavo://auth", "tavo://other?token=t&state=s"})
    EXPECT_TRUE(one(ignored).empty()) << ignored;

  // The payload must be an array of addresses, or the whole event is dropped.
  EXPECT_TRUE(auth_callbacks(Json("tavo://auth?token=t&state=s")).empty());
  EXPECT_TRUE(auth_callbacks(Json::array({"tavo://auth?token=t&state=s", 5})).empty());
  EXPECT_TRUE(auth_callbacks(Json::array({"tavo://auth?token=t&state=s", "not an address"})).empty());
  // Two callbacks with the same state are both returned; turning away the second is left to the
  // pending-state check when the sign-in completes.
  EXPECT_EQ(auth_callbacks(Json::array({"tavo://auth?token=1&state=s", "tavo://auth?token=2&state=s"})).size(), 2u);

  // Neither the number of callbacks nor the length of a token is cut: 10000 addresses give 10000
  // pairs, and a token of 1 << 20 = 1048576 bytes comes back whole.
  Json many = Json::array();
  for (int i = 0; i < 10000; ++i) many.push_back("tavo://auth?token=" + std::to_string(i) + "&state=s");
  EXPECT_EQ(auth_callbacks(many).size(), 10000u);
  const std::string big = "tavo://auth?state=s&token=" + std::string(1 << 20, 'x');
  EXPECT_EQ(one(big).at(0).first.size(), size_t(1) << 20);
}

TEST(AuthQuery, SignInAddressMustBeHttps) {
  for (std::string ok : {"https://id.example/login?state=1", "HTTPS://id.example/", "http://127.0.0.1:8080/login",
                         "http://localhost/x", "http://[::1]:9/x"})
    EXPECT_TRUE(sign_in_url_openable(ok)) << ok;
  for (std::string bad : {"http://id.example/login", "file:///etc/passwd", "javascript:alert(1)", "-https://x",
                          "https://x/\nfoo", "https://x/ y", "http://127.0.0.1@evil/", "http://127.0.0.1.evil/",
                          "https://", "", "tavo://auth"})
    EXPECT_FALSE(sign_in_url_openable(bad)) << bad;
}

TEST(AuthQuery, DeepLinksUseOnlyALocalBus) {
  for (std::string ok : {"unix:path=/run/user/0/bus", "unix:abstract=/tmp/dbus-x,guid=1", "unix:path=/a;unix:path=/b"})
    EXPECT_TRUE(platform::local_bus_address(ok)) << ok;
  // An address may list several entries separated by ";", and a single entry that is not "unix:"
  // rejects the list, even when the first entry is local. A leading space fails too, as nothing is
  // trimmed.
  for (std::string bad : {"", "tcp:host=10.0.0.1,port=1234", "unix:path=/a;tcp:host=x,port=1", "nonce-tcp:host=x",
                          "launchd:env=X", " unix:path=/a"})
    EXPECT_FALSE(platform::local_bus_address(bad)) << bad;
  EXPECT_EQ(platform::app_object_path("zoh.tavo.app.dev"), "/zoh/tavo/app/dev");
}

TEST(AuthQuery, StoredTokensFromAnswer) {
  // Taken before the calls, so the computed expiries count from this moment or later. A lifetime
  // of -5 is thus about expired already, and 3500 seconds into a lifetime of 3600 some 100 seconds
  // remain, which does not count as soon.
  const auto before = system_clock::now();
  auto t = stored_tokens_from(std::nullopt, "r", -5);
  EXPECT_EQ(t.access_token, "");
  EXPECT_EQ(t.refresh_token, "r");
  EXPECT_TRUE(auth::token_expires_soon(t, before));
  auto hour = stored_tokens_from("a", std::nullopt, 3600);
  EXPECT_FALSE(auth::token_expires_soon(hour, before + seconds(3500)));
  // Adding INT64_MAX seconds to the current time would overflow, so the expiry is held at the last
  // second that a four-digit year can express.
  EXPECT_EQ(stored_tokens_from("a", "r", INT64_MAX).expires_at, "9999-12-31T23:59:59Z");
}

TEST_F(AuthCommands, OpenLoginChecksTheAnswer) {
  Recorder opener;
  struct Case {
    nlohmann::json answer;
    std::string error;  // empty: opened
  };
  // The cases follow the order of the checks: an address must be present, then carry a non-empty
  // state, then be openable. An empty address therefore fails for its state, and the "file:" one,
  // which has a state, gets as far as the https check.
  const Case cases[] = {
      {{{"authUrl", "http://127.0.0.1:1/login?client=desktop&state=ab12"}}, ""},
      {nlohmann::json::object(), "desktop auth URL response missing url"},
      {{{"authUrl", nullptr}}, "desktop auth URL response missing url"},
      {{{"authUrl", ""}}, "desktop auth URL did not include state"},
      {{{"authUrl", "https://id.example/login?state="}}, "desktop auth URL did not include state"},
      {{{"authUrl", "file:///tmp/x?state=1"}}, "failed to open login page: sign-in address must use https"},
      {{{"authUrl", "javascript:alert(1)//?state=1"}}, "failed to open login page: sign-in address must use https"},
  };
  for (const auto& c : cases) {
    // Captures the current case by reference, which holds because open_login waits for the answer
    // and the next round replaces the handler.
    g_service->on("DesktopAuthURL", [&](const nlohmann::json&, const httplib::Request&, httplib::Response& res) {
      answer(res, c.answer);
    });
    opener.opened.clear();
    auto r = open_login(&opener);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(opener.opened, std::vector<std::string>{c.answer["authUrl"].get<std::string>()});
      // Shows that open_login kept the state it took from the address, which a later callback has
      // to present.
      EXPECT_TRUE(auth::validate_auth_state("ab12"));
    } else {
      ASSERT_FALSE(r) << c.answer.dump();
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(opener.opened.empty());
    }
  }
  g_service->on("DesktopAuthURL", [](const nlohmann::json&, const httplib::Request&, httplib::Response& res) {
    refuse(res, 503, "unavailable");
  });
  EXPECT_EQ(open_login(&opener).error(), "failed to request desktop auth URL: unavailable: no");
}

TEST_F(AuthCommands, CallbackCompletesOnceAndCachesProfile) {
  g_service->on("ExchangeDesktopToken", [](const nlohmann::json& body, const httplib::Request&, httplib::Response& res) {
    // Only this pair of token and state is exchanged, so a success also proves that both values
    // reached the service unchanged.
    if (body.value("token", "") != "one" || body.value("state", "") != "st") return refuse(res, 401, "unauthenticated");
    // The lifetime is a string here and a number in the refresh test; both JSON forms have to be
    // read, as protobuf's JSON mapping writes 64-bit integers as strings.
    answer(res, {{"accessToken", "acc"}, {"refreshToken", "ref"}, {"expiresIn", "3600"}});
  });
  g_service->on("Profile", [](const nlohmann::json&, const httplib::Request& req, httplib::Response& res) {
    // Accepts only the access token from the exchange, so the profile can be fetched only after
    // the exchange has delivered it.
    if (req.get_header_value("authorization") != "Bearer acc") return refuse(res, 401, "unauthenticated");
    answer(res, {{"user", {{"email", "me@example.invalid"}}}});
  });
  // With no sign-in pending the error is "invalid state"; kStateMismatch is kept for a wrong state
  // while one is pending.
  EXPECT_EQ(complete_auth_deep_link(store_, "one", "st").error(), "invalid state");
  auth::store_pending_state("st");
  ASSERT_TRUE(complete_auth_deep_link(store_, "one", "st"));
  auto t = auth::read_tokens(store_);
  EXPECT_EQ(t->access_token, "acc");
  EXPECT_EQ(auth::read_profile()->value().email, "me@example.invalid");
  // The completed sign-in used up its state, so the same link cannot complete a second time.
  EXPECT_EQ(complete_auth_deep_link(store_, "one", "st").error(), "invalid state");

  // A profile without an email still signs in, and caches nothing.
  ASSERT_TRUE(auth::clear_tokens(store_));
  g_service->on("Profile", [](const nlohmann::json&, const httplib::Request&, httplib::Response& res) {
    answer(res, {{"user", {{"email", ""}}}});
  });
  auth::store_pending_state("st");
  ASSERT_TRUE(complete_auth_deep_link(store_, "one", "st"));
  // The email cached by the first sign-in must be gone as well, or the new session would show the
  // old one.
  EXPECT_EQ(*auth::read_profile(), std::nullopt);

  // Through the listener, two callbacks in one event: one success, one invalid state.
  platform::App app;
  app.manage<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>());
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> two;
  // Events come from the tasks' threads, hence the lock. The promise is set only when the size is
  // exactly 2, since setting it twice would throw.
  app.events().subscribe([&](const std::string& event, const Json& payload) {
    std::lock_guard lk(mu);
    seen.push_back(event + " " + payload.value("message", ""));
    if (seen.size() == 2) two.set_value();
  });
  auth::store_pending_state("st");
  deep_link_listener(app, Json::array({"tavo://auth?token=one&state=st", "tavo://auth?token=one&state=st"}));
  ASSERT_EQ(two.get_future().wait_for(tavo_test::scaled(seconds(20))), std::future_status::ready);
  // The two callbacks run as separate tasks and either may finish first, so the events are sorted
  // before the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"auth://error Authentication failed: invalid state",
                                            "auth://success Authentication successful"}));

  // A link with the wrong state while a sign-in is pending: dropped without an event, and the
  // genuine callback after it completes the sign-in.
  ASSERT_TRUE(auth::clear_tokens(app.state<platform::CredentialStore>()));
  seen.clear();
  auth::store_pending_state("st");
  // The pending state is shared by the process and not tied to a store, so this call on store_ and
  // the next one on the app meet the same pending "st". Both must leave it in place for the
  // genuine callback.
  EXPECT_EQ(complete_auth_deep_link(store_, "one", "forged").error(), kStateMismatch);
  handle_auth_deep_link(app, "one", "forged");
  EXPECT_TRUE(seen.empty());
  std::promise<void> one;
  // The first subscriber still records. After the clear, one more event brings its list to size 1,
  // so it does not set its own promise again and a second promise is needed to wait on.
  app.events().subscribe([&](const std::string&, const Json&) { one.set_value(); });
  deep_link_listener(app, Json::array({"tavo://auth?token=one&state=st"}));
  ASSERT_EQ(one.get_future().wait_for(tavo_test::scaled(seconds(20))), std::future_status::ready);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"auth://success Authentication successful"}));
  EXPECT_EQ(auth::read_tokens(app.state<platform::CredentialStore>())->access_token, "acc");
}

TEST_F(AuthCommands, HeaderForPluginRefreshesOnce) {
  std::atomic<int> generation{0};
  // Models rotating refresh tokens: at generation 0 only "r0" is accepted, and the answer carries
  // "a1" and "r1". An older refresh token is then refused with 401.
  g_service->on("RefreshDesktopToken", [&](const nlohmann::json& body, const httplib::Request&, httplib::Response& res) {
    // Keeps the refresh in flight long enough for the other callers to arrive and share its
    // outcome.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int g = generation.load();
    if (body.value("refreshToken", "") != "r" + std::to_string(g)) return refuse(res, 401, "unauthenticated");
    generation = g + 1;
    answer(res, {{"accessToken", "a" + std::to_string(g + 1)}, {"refreshToken", "r" + std::to_string(g + 1)},
                 {"expiresIn", 3600}});
  });

  // Not granted, no tokens, far expiry: no network at all.
  ASSERT_TRUE(auth::set_plugin_authorized("core-sync", false));
  EXPECT_EQ(*authorization_header_for_plugin(store_, " core-sync "), std::nullopt);
  ASSERT_TRUE(auth::set_plugin_authorized("core-sync", true));
  // Granted but signed out gives no header and no error, so a caller must tell an empty result
  // from a failure.
  EXPECT_EQ(*authorization_header_for_plugin(store_, "core-sync"), std::nullopt);
  // Trimming covers Unicode white space such as U+3000 and U+0085, not just ASCII. An id with
  // nothing left after it is an error, not a plug-in without a grant.
  EXPECT_EQ(authorization_header_for_plugin(store_, "\u3000\n").error(), "plugin_id is required");
  store_tokens("a0", in(3600));
  EXPECT_EQ(*authorization_header_for_plugin(store_, "\u3000core-sync\u0085"), "Bearer a0");
  EXPECT_EQ(*authorization_header_for_plugin(store_, "Core-Sync"), std::nullopt);
  // A line break would end the header line and start another, so a token that contains one yields
  // no header at all.
  store_tokens("a0\r\nx-injected: 1", in(3600));
  EXPECT_EQ(*authorization_header_for_plugin(store_, "core-sync"), std::nullopt);
  store_tokens("", in(3600));
  EXPECT_EQ(*authorization_header_for_plugin(store_, "core-sync"), std::nullopt);
  EXPECT_EQ(g_service->calls("RefreshDesktopToken"), 0);

  // Many requests on an expiring token share one refresh and one new header.
  store_tokens("a0", in(30));
  std::vector<std::future<std::expected<std::optional<std::string>, std::string>>> all;
  for (int i = 0; i < 20; ++i)
    all.push_back(std::async(std::launch::async, [&] { return authorization_header_for_plugin(store_, "ai-chat"); }));
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Bearer a1");
  }
  // The count is what proves the sharing: overlapping requests could each read generation 0 and
  // all be answered with "a1".
  EXPECT_EQ(g_service->calls("RefreshDesktopToken"), 1);
  EXPECT_EQ(*authorization_header_for_plugin(store_, "ai-chat"), "Bearer a1");
  EXPECT_EQ(g_service->calls("RefreshDesktopToken"), 1);

  // A refused refresh leaves the entry byte for byte.
  ASSERT_TRUE(auth::write_tokens(store_, {"a1", "stale", in(10)}));
  const std::string before = entry();
  EXPECT_EQ(authorization_header_for_plugin(store_, "ai-chat").error(),
            "failed to refresh desktop token: unauthenticated: no");
  EXPECT_EQ(entry(), before);
}

TEST_F(AuthCommands, CommandsThroughTheApp) {
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  platform::App app;
  app.manage<platform::CredentialStore>(store);
  register_commands(app, std::make_shared<Recorder>());
  // Waits for the reply, so the commands in this test run strictly one after another. The default
  // caller is not a page; the page cases pass their own.
  auto call = [&](const std::string& name, Json args, platform::Caller caller = {}) {
    std::promise<platform::Reply> p;
    app.invoke("main", name, std::move(args), [&](platform::Reply r) { p.set_value(std::move(r)); }, false, caller);
    return p.get_future().get();
  };
  // An hour of validity keeps these header calls away from the network; no refresh handler is set
  // here, so a refresh would fail with a 404.
  ASSERT_TRUE(auth::write_tokens(*store, {"acc", "ref", in(3600)}));
  EXPECT_EQ(*call("auth_check_status", Json::object()), Json(true));
  // No grant has been set in this fresh HOME, yet the header is given, so core-sync is allowed
  // until it is switched off.
  EXPECT_EQ(*call("auth_authorization_headers", {{"pluginId", "core-sync"}}), (Json{{"Authorization", "Bearer acc"}}));

  // A page's call gets the header of a plug-in that the grants allow, and of no other.
  const platform::Caller page{.page = true};
  EXPECT_EQ(*call("auth_authorization_headers", {{"pluginId", " core-sync"}}, page),
            (Json{{"Authorization", "Bearer acc"}}));
  ASSERT_TRUE(call("auth_set_plugin_authorized", {{"pluginId", "core-sync"}, {"authorized", false}}));
  EXPECT_EQ(*call("auth_authorization_headers", {{"pluginId", "core-sync"}}, page), Json(nullptr));
  ASSERT_TRUE(call("auth_set_plugin_authorized", {{"pluginId", "core-sync"}, {"authorized", true}}));
  EXPECT_EQ(call("auth_authorization_headers", {{"pluginId", " "}}, page).error(), Json("plugin_id is required"));

  EXPECT_EQ(call("auth_set_plugin_authorized", {{"pluginId", "ai-chat"}}).error(),
            Json("invalid args `authorized` for command `auth_set_plugin_authorized`: command "
                 "auth_set_plugin_authorized missing required key authorized"));
  EXPECT_EQ(call("auth_set_plugin_authorized", {{"pluginId", " \n"}, {"authorized", true}}).error(),
            Json("plugin_id is required"));
  ASSERT_TRUE(call("auth_set_plugin_authorized", {{"pluginId", "  ai-chat\t"}, {"authorized", false}}));
  // Ids are stored trimmed, and "ai-chat" is listed first although "core-sync" was set before it.
  EXPECT_EQ(*call("auth_list_plugin_authorizations", Json::object()),
            Json::parse(R"([{"pluginId":"ai-chat","authorized":false},{"pluginId":"core-sync","authorized":true}])"));

  // On-demand profile: a failed fetch answers null and caches nothing.
  g_service->on("Profile", [](const nlohmann::json&, const httplib::Request&, httplib::Response& res) {
    answer(res, nlohmann::json::object());
  });
  // An answer without a user gives null instead of an error. The next call asks the service again
  // and gets the email, so the failure was not remembered.
  EXPECT_EQ(*call("auth_get_user", Json::object()), Json(nullptr));
  g_service->on("Profile", [](const nlohmann::json&, const httplib::Request&, httplib::Response& res) {
    answer(res, {{"user", {{"email", "me@x"}}}});
  });
  EXPECT_EQ(*call("auth_get_user", Json::object()), (Json{{"email", "me@x"}}));

  EXPECT_EQ(*call("auth_logout", Json::object()), Json(nullptr));
  EXPECT_EQ(*call("auth_check_status", Json::object()), Json(false));
  // The profile handler would still answer with an email, so null shows that logout dropped the
  // cached profile and that no fetch succeeds without tokens.
  EXPECT_EQ(*call("auth_get_user", Json::object()), Json(nullptr));
  EXPECT_EQ(call("auth_refresh", Json::object()).error(), Json("token not found"));
  // Reset succeeds even when logout has already removed everything, so it can be called in any
  // state.
  EXPECT_EQ(*call("auth_reset", Json::object()), Json(nullptr));
}
