/*
 * Builds the context through the threaded path and checks it against the values this build is
 * configured with, then queries one of the registered commands. The expected name, version and
 * schemes are literals, so they have to follow the build settings.
 */
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "platform/assets.hpp"
#include "platform/context.hpp"

namespace tavo::platform {
const AssetTable& fixture_assets();

namespace {

TEST(Context, MainWindowAndIdentity) {
  const AppContext c = build_context_on_thread(fixture_assets());
  EXPECT_EQ(c.product_name, "Tavo");
  EXPECT_EQ(c.version, "0.5.2");
  EXPECT_EQ(c.package_name, "tavo-app");
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.page, "index.html");
  EXPECT_EQ(std::make_pair(c.main_window.width, c.main_window.height), std::make_pair(1100, 720));
  EXPECT_EQ(std::make_pair(c.main_window.min_width, c.main_window.min_height), std::make_pair(900, 700));
  EXPECT_TRUE(c.main_window.centered);
  EXPECT_EQ(c.deep_link_schemes, (std::vector<std::string>{"tavo", "com.tavo.app"}));
  // Compares addresses: the context has to point at the caller's table.
  EXPECT_EQ(c.assets, &fixture_assets());

  App app;
  register_app_plugin(app, c);
  // The reply arrives through a callback, so the promise lets the test wait for it whichever
  // thread delivers it.
  std::promise<Reply> p;
  app.invoke("main", "plugin:app|version", Json::object(), [&](Reply r) { p.set_value(std::move(r)); });
  EXPECT_EQ(p.get_future().get().value(), Json("0.5.2"));
}

}  // namespace
}  // namespace tavo::platform
