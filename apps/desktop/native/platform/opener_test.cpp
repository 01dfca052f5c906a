/*
 * Tests the opener commands through the app's own dispatch, with a recording launcher in place of
 * the desktop. Each table case checks both the reply and whether the launcher was reached, so a
 * refusal that still launched something would fail.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "platform/opener.hpp"

namespace fs = std::filesystem;

namespace tavo::platform {
namespace {

// Reports success on each call, so a failed reply must come from the checks ahead of the launcher.
struct Recorder final : Launcher {
  std::vector<std::string> opened;
  std::vector<fs::path> revealed;
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
  std::expected<void, std::string> reveal(const fs::path& item) override {
    revealed.push_back(item);
    return {};
  }
};

// Turns the callback reply into a return value by blocking on the future; a command that never
// answers hangs the test.
Reply call(App& app, std::string name, Json args) {
  std::promise<Reply> p;
  auto f = p.get_future();
  app.invoke("main", std::move(name), std::move(args), [&](Reply r) { p.set_value(std::move(r)); });
  return f.get();
}

struct Opener : ::testing::Test {
  App app;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  fs::path tmp;
  void SetUp() override {
    // The process id keeps parallel runs apart, and the removal below clears leftovers under the
    // same name.
    tmp = fs::temp_directory_path() / ("tavo-opener-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "vault/.trash");
    fs::create_directories(tmp / "outside");
    // Lies inside the allowed root by name but resolves outside it.
    fs::create_symlink(tmp / "outside", tmp / "vault/escape");
    register_opener(app, rec, [this] { return std::vector<fs::path>{tmp / "vault"}; });
  }
  void TearDown() override { fs::remove_all(tmp); }
};

TEST_F(Opener, OpensOnlyWebMailAndPhoneAddresses) {
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"tavo://auth?token=x", false},
      {"HTTPS://example.com", false},
      {"https://example.com/\nX", false},
      {"", false},
      {std::string("https://a\0b", 11), false},
  };
  for (const auto& c : cases) {
    // Cleared per case, so the size below counts this call alone.
    rec->opened.clear();
    auto r = call(app, "plugin:opener|open_url", Json{{"url", c.url}});
    EXPECT_EQ(r.has_value(), c.opens) << c.url;
    EXPECT_EQ(rec->opened.size(), c.opens ? 1u : 0u) << c.url;
  }
  auto r = call(app, "plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}});
  EXPECT_EQ(r.error(), Json("Not allowed to open url file:///etc/passwd"));
}

// The root itself may be revealed. "vault/../outside" begins with the root as text but resolves
// beside it, and a missing item is refused because it cannot be resolved.
TEST_F(Opener, RevealsOnlyBelowAllowedRoots) {
  struct Case {
    fs::path path;
    bool reveals;
  } cases[] = {
      {tmp / "vault/.trash", true},
      {tmp / "vault", true},
      {tmp / "vault/../outside", false},
      {tmp / "vault/escape", false},  // a link that leaves the root
      {tmp / "outside", false},
      {tmp / "vault/missing", false},
      {"vault/.trash", false},  // relative
  };
  for (const auto& c : cases) {
    rec->revealed.clear();
    auto r = call(app, "plugin:opener|reveal_item_in_dir", Json{{"path", c.path.string()}});
    EXPECT_EQ(r.has_value(), c.reveals) << c.path;
    EXPECT_EQ(rec->revealed.size(), c.reveals ? 1u : 0u) << c.path;
  }
  // Length 6 keeps the NUL and the "x" in the argument.
  EXPECT_FALSE(call(app, "plugin:opener|reveal_item_in_dir", Json{{"path", std::string("/tmp\0x", 6)}}).has_value());
}

}  // namespace
}  // namespace tavo::platform
