/*
 * Tests command dispatch, argument decoding, plug-in permissions, the headless window, deep links
 * and the event bus. Most cases go through `call`, which sends a request by name and waits for its
 * reply, so they check what a page would receive, including the exact error text. The fixture's
 * small commands exist to exercise the decoders and reply kinds; the window and deep-link tests
 * register the real plug-ins on their own `App`. The event bus test needs no app.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/acl.hpp"
#include "platform/app.hpp"
#include "platform/deep_links.hpp"
#include "platform/args.hpp"
#include "platform/context.hpp"
#include "platform/window_plugin.hpp"

namespace tavo::platform {
namespace {

// Blocks until the command replies, for sync and async commands alike. `bytes` marks the payload
// as raw bytes instead of JSON arguments, and `window` is the label the permission check sees.
Reply call(App& app, std::string name, Json args, bool bytes = false, std::string window = "main") {
  std::promise<Reply> p;
  auto f = p.get_future();
  app.invoke(window, std::move(name), std::move(args), [&](Reply r) { p.set_value(std::move(r)); },
             bytes);
  return f.get();
}

// Registers one command per behaviour under test: string and optional arguments, a byte list, a
// null result, an error that is an object, and one plug-in command.
struct Fixture : ::testing::Test {
  App app;
  void SetUp() override {
    app.add_command("echo_path", Exec::Async, [](const Call& c) -> Reply {
      TAVO_TRY(auto path, path_arg(c, "path"));
      // An absent or null flag decodes to an empty optional, which the reply turns into false.
      TAVO_TRY(auto flag, opt_arg<bool>(c, "ensureExists"));
      return Json{{"path", path}, {"flag", flag.value_or(false)}};
    });
    app.add_command("bytes_len", Exec::Sync, [](const Call& c) -> Reply {
      TAVO_TRY(auto data, arg<std::vector<uint8_t>>(c, "data"));
      return Json(data.size());
    });
    app.add_command("nothing", Exec::Async, [](const Call&) -> Reply { return Json(nullptr); });
    app.add_command("object_error", Exec::Async, [](const Call&) -> Reply {
      return std::unexpected(Json{{"category", "notConfigured"}, {"message", "sync is not configured"}});
    });
    app.add_plugin_command("window", "start_dragging", Exec::Sync,
                           [](const Call&) -> Reply { return Json(nullptr); });
  }
};

// Lookup does no trimming, case folding or prefix matching, and the error repeats the name as
// sent. The empty name therefore gives "Command  not found" with two spaces.
TEST_F(Fixture, NamesMatchExactly) {
  for (const char* name : {"Echo_path", "echo_path ", "echo", "echo_path\n", ""}) {
    auto r = call(app, name, Json::object());
    // Must stop the test here, because reading `error()` from a result that holds a value is
    // undefined.
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), Json(std::string("Command ") + name + " not found"));
  }
}

// Pins the exact wording of decoding errors. 256 and -1 lie just outside the u8 range 0 to 255,
// and 1.5 is refused as a type instead of being rounded. The `ensureExists` case needs a valid
// path, since the path is decoded first and its error would end the command.
TEST_F(Fixture, ArgumentDecodingErrors) {
  struct Case {
    const char* cmd;
    const char* args;
    bool bytes;
    const char* error;
  } cases[] = {
      {"echo_path", "{}", false,
       "invalid args `path` for command `echo_path`: command echo_path missing required key path"},
      {"echo_path", R"({"path": null})", false,
       "invalid args `path` for command `echo_path`: invalid type: null, expected a string"},
      {"echo_path", R"({"path": 5})", false,
       "invalid args `path` for command `echo_path`: invalid type: integer `5`, expected a string"},
      {"echo_path", R"({"path": "a\u0000b"})", false,
       "invalid args `path` for command `echo_path`: contains a NUL byte"},
      {"echo_path", R"({"path": "a", "ensureExists": "yes"})", false,
       "invalid args `ensureExists` for command `echo_path`: invalid type: string \"yes\", expected a boolean"},
      {"echo_path", "{}", true,
       "invalid args `path` for command `echo_path`: command echo_path expected a value for key "
       "path but the IPC call used a bytes payload"},
      {"bytes_len", R"({"data": [1, 256]})", false,
       "invalid args `data` for command `bytes_len`: invalid value: integer `256`, expected u8"},
      {"bytes_len", R"({"data": [1, -1]})", false,
       "invalid args `data` for command `bytes_len`: invalid value: integer `-1`, expected u8"},
      {"bytes_len", R"({"data": "abc"})", false,
       "invalid args `data` for command `bytes_len`: invalid type: string \"abc\", expected a sequence"},
      {"bytes_len", R"({"data": [1.5]})", false,
       "invalid args `data` for command `bytes_len`: invalid type: floating point `1.5`, expected u8"},
  };
  for (const auto& c : cases) {
    auto r = call(app, c.cmd, Json::parse(c.args), c.bytes);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error(), Json(c.error)) << c.args;
  }
}

TEST_F(Fixture, ResultsNullAbsentAndExtraMembers) {
  // A null optional counts as absent and the unknown member `extra` is ignored.
  auto r = call(app, "echo_path", Json::parse(R"({"path": "n.md", "ensureExists": null, "extra": [1]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json::parse(R"({"path": "n.md", "flag": false})"));
  EXPECT_EQ(*call(app, "nothing", nullptr), Json(nullptr));
  // The JSON parser stores non-negative integers as unsigned, while the array built from C++ ints
  // below holds signed ones; the decoder has to accept both.
  EXPECT_EQ(*call(app, "bytes_len", Json::parse(R"({"data": [0, 255, 7]})")), Json(3));
  EXPECT_EQ(*call(app, "bytes_len", Json{{"data", Json::array({1, 2})}}), Json(2));  // signed ints
  auto e = call(app, "object_error", Json::object());
  ASSERT_FALSE(e.has_value());
  // The error keeps its object form, so a caller can read `category` instead of matching text.
  EXPECT_EQ(e.error().at("category"), "notConfigured");
}

// Permission is checked before lookup: `set_size` is not registered in this fixture, yet the
// answer is the ACL refusal and not "not found".
TEST_F(Fixture, PluginCommandsPassThePermissionSet) {
  EXPECT_TRUE(call(app, "plugin:window|start_dragging", Json::object()).has_value());
  EXPECT_EQ(call(app, "plugin:window|set_size", Json::object()).error(),
            Json("Command plugin:window|set_size not allowed by ACL"));
  // The same command passes for "main" above, so permission depends on the window label as well as
  // the name.
  EXPECT_EQ(call(app, "plugin:window|start_dragging", Json::object(), false, "other").error(),
            Json("Command plugin:window|start_dragging not allowed by ACL"));
  // Allowed but not provided by this build.
  EXPECT_EQ(call(app, "plugin:tavo-ai|ai_get_config", Json::object()).error(),
            Json("Command plugin:tavo-ai|ai_get_config not found"));
  EXPECT_TRUE(plugin_command_allowed("main", "plugin:opener|open_url"));
  EXPECT_FALSE(plugin_command_allowed("main", "plugin:deep-link|register"));
  EXPECT_FALSE(plugin_command_allowed("main", "plugin:webview|create_webview_window"));
  EXPECT_TRUE(opener_url_in_scope("https://example.org"));
  EXPECT_TRUE(opener_url_in_scope("mailto:a@b.c"));
  EXPECT_FALSE(opener_url_in_scope("file:///etc/passwd"));
  EXPECT_FALSE(opener_url_in_scope("javascript:alert(1)"));
}

TEST_F(Fixture, ConcurrentCallsAllAnswer) {
  std::vector<std::future<Reply>> fs;
  // Sized once and never grown, so the references the callbacks hold stay valid.
  std::vector<std::promise<Reply>> ps(64);
  for (auto& p : ps) fs.push_back(p.get_future());
  // `i` is captured by value because the loop moves on before an async reply arrives.
  for (size_t i = 0; i < ps.size(); ++i)
    app.invoke("main", "echo_path", Json{{"path", std::to_string(i)}},
               [&, i](Reply r) { ps[i].set_value(std::move(r)); });
  // Replies may finish in any order; each future is tied to its index, so a reply delivered to the
  // wrong caller shows as a wrong path. Waiting for all 64 also keeps the promises alive until
  // they are set.
  for (size_t i = 0; i < fs.size(); ++i) EXPECT_EQ(fs[i].get()->at("path"), std::to_string(i));
}

// The cases run in order against one window, so later rows depend on earlier ones: `theme` reads
// "dark" after `set_theme`, then "light" once null is sent. Toggling maximize and closing are
// answered with null but leave the headless window's state unchanged.
TEST(HeadlessWindow, AnswersEveryCommandThePageSends) {
  App app;
  WindowConfig config;
  config.title = "Tavo";
  config.resizable = true;
  register_window_plugin(app, make_headless_window(), config);
  std::vector<Json> themes;
  // Listens before the first `set_theme`, so that no change is missed.
  app.events().listen(kWindowThemeEvent, [&](const Json& p) { themes.push_back(p); });
  struct Case {
    const char* command;
    Json args;
    Json want;
  } cases[] = {
      {"is_fullscreen", Json::object(), false},
      {"is_maximized", Json::object(), false},
      {"is_minimized", Json::object(), false},
      {"is_visible", Json::object(), true},
      {"is_resizable", Json::object(), true},
      {"title", Json::object(), "Tavo"},
      {"theme", Json::object(), "light"},
      {"set_theme", Json{{"theme", "dark"}}, nullptr},
      {"theme", Json::object(), "dark"},
      {"set_theme", Json{{"theme", nullptr}}, nullptr},
      {"theme", Json::object(), "light"},
      {"start_dragging", Json::object(), nullptr},
      {"internal_toggle_maximize", Json::object(), nullptr},
      {"is_maximized", Json::object(), false},
      {"minimize", Json::object(), nullptr},
      {"close", Json::object(), nullptr},
      {"is_visible", Json::object(), true},
  };
  for (const auto& c : cases) {
    auto r = call(app, std::string("plugin:window|") + c.command, c.args);
    ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.command;
  }
  EXPECT_EQ(call(app, "plugin:window|set_theme", Json{{"theme", "blue"}}).error(),
            Json("invalid theme: expected \"light\", \"dark\" or null"));
  // Checked after the "blue" call, so it also shows that a refused theme emits no event. The two
  // entries are the accepted changes, with null reported as the resolved "light".
  EXPECT_EQ(themes, (std::vector<Json>{Json{{"theme", "dark"}}, Json{{"theme", "light"}}}));
  // Changing the window beyond these stays refused.
  EXPECT_EQ(call(app, "plugin:window|set_fullscreen", Json::object()).error(),
            Json("Command plugin:window|set_fullscreen not allowed by ACL"));
}

TEST(DeepLinks, CurrentIsTheLatestDelivery) {
  App app;
  register_deep_link_plugin(app);
  EXPECT_EQ(*call(app, "plugin:deep-link|get_current", Json::object()), Json(nullptr));
  // An empty delivery leaves the current value null instead of making it an empty array.
  deliver_deep_links(app, {});
  EXPECT_EQ(*call(app, "plugin:deep-link|get_current", Json::object()), Json(nullptr));
  deliver_deep_links(app, {"tavo://auth?token=a&state=b", "tavo://x"});
  deliver_deep_links(app, {"tavo://y"});
  EXPECT_EQ(*call(app, "plugin:deep-link|get_current", Json::object()), Json::array({"tavo://y"}));
}

// `subscribe` receives events of any name along with that name, while `listen` receives one name's
// payload.
TEST(EventBus, BroadcastsToEveryListener) {
  EventBus bus;
  std::vector<std::string> seen;
  auto all = bus.subscribe([&](const std::string& e, const Json&) { seen.push_back("all:" + e); });
  bus.listen("vault:file-changed", [&](const Json& p) { seen.push_back(p.at("path")); });
  bus.emit("vault:file-changed", Json{{"path", "a.md"}});
  // From here the named listener alone remains, so "b.md" appears without an "all:" entry and
  // "other" leaves no trace.
  bus.unsubscribe(all);
  bus.emit("vault:file-changed", Json{{"path", "b.md"}});
  bus.emit("other", Json::object());
  // The order matters too: the subscriber, added first, is expected to run before the listener for
  // the same event.
  EXPECT_EQ(seen, (std::vector<std::string>{"all:vault:file-changed", "a.md", "b.md"}));
}

}  // namespace
}  // namespace tavo::platform
