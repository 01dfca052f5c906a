/*
 * Checks the digests against known values, and the validator against a table in which a null
 * message marks a text that must pass.
 */
#include "knowledge/checksums.hpp"

#include <gtest/gtest.h>

namespace tavo::knowledge::markdown {
namespace {

TEST(Checksums, Sha256OfExactBytes) {
  EXPECT_EQ(sha256_checksum_bytes(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_checksum_bytes("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the zero byte and the 'b' after it. The size is always 71: 7 prefix
  // characters and 64 digits.
  EXPECT_EQ(sha256_checksum_bytes(std::string_view("a\0b", 3)).size(), 71u);
  EXPECT_NE(sha256_checksum_bytes(std::string_view("a\0b", 3)), sha256_checksum_bytes("a"));
}

TEST(Checksums, ValidateChecksum) {
  const std::string hex64(64, 'a');
  // The last two rows fix which message wins: a capital among valid digits is a case error, but a
  // bad digit outranks it.
  const std::pair<std::string, const char*> cases[] = {
      {"sha256:" + hex64, nullptr},
      {sha256_checksum_bytes("x"), nullptr},
      {"sha1:abc", "Invalid checksum prefix"},
      {"SHA256:" + hex64, "Invalid checksum prefix"},
      {" sha256:" + hex64, "Invalid checksum prefix"},
      {"sha256:" + std::string(63, 'a'), "Invalid checksum"},
      {"sha256:" + std::string(65, 'a'), "Invalid checksum"},
      {"sha256:" + std::string(63, 'a') + "g", "Invalid checksum"},
      {"sha256:" + std::string(63, 'a') + "A", "Checksum hex must be lowercase"},
      {"sha256:" + std::string(63, 'A') + "g", "Invalid checksum"},
  };
  for (const auto& [value, message] : cases) {
    auto result = validate_sha256_checksum(value, "expected_checksum");
    if (!message) {
      EXPECT_TRUE(result.has_value()) << value;
    } else {
      // ASSERT leaves the test here, because reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(result.has_value()) << value;
      EXPECT_EQ(result.error(), KnowledgeModelError::make("expected_checksum", message)) << value;
    }
  }
}

}  // namespace
}  // namespace tavo::knowledge::markdown
