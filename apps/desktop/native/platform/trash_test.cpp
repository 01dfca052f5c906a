/*
 * Checks that trashing a path that does not exist fails and passes on GIO's own error text.
 */
#include "platform/trash.hpp"

#include <gtest/gtest.h>

namespace tavo::platform {
namespace {

TEST(Trash, MissingItemIsRefusedWithGioMessage) {
  auto r = move_to_trash("/nonexistent/tavo-trash-item.md");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tavo::platform
