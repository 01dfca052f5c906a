/*
 * Checks the identifier-to-suffix mapping and the set-once rule, including how derived names
 * change once the identifier is stored.
 */
#include <gtest/gtest.h>

#include "variant.hpp"

namespace tavo::variant {
namespace {

TEST(Variant, SuffixByExactIdentifier) {
  struct Case { const char* id; const char* suffix; } cases[] = {
      {"zoh.tavo.app", ""},          {"zoh.tavo.app.preview", ".preview"},
      {"zoh.tavo.app.dev", ".dev"},  {"zoh.tavo.app.Dev", ""},
      {"zoh.tavo.app.dev2", ""},     {" zoh.tavo.app.dev", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(suffix_of(c.id), c.suffix) << c.id;
}

// The identifier cannot be unset, so the checks of the unset state must run first, and no other
// test in this process may set it earlier.
TEST(Variant, SetOnceThenNamesFollowIt) {
  // Before the set-up hook: release names.
  EXPECT_FALSE(identifier().has_value());
  EXPECT_EQ(data_root("/home/u"), std::filesystem::path("/home/u/.tavo"));
  EXPECT_EQ(keychain_service("auth"), "zoh.tavo.desktop.auth");
  EXPECT_TRUE(set_identifier("zoh.tavo.app.dev"));
  // The refused second call must leave the first value in place, which the following lines
  // confirm.
  EXPECT_FALSE(set_identifier("zoh.tavo.app.preview"));
  EXPECT_EQ(*identifier(), "zoh.tavo.app.dev");
  EXPECT_EQ(data_root("/home/u"), std::filesystem::path("/home/u/.tavo.dev"));
  EXPECT_EQ(keychain_service("sync-keys"), "zoh.tavo.desktop.sync-keys.dev");
}

}  // namespace
}  // namespace tavo::variant
