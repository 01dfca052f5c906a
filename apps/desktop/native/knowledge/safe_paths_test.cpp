/*
 * Pins down the path rules with two tables, one of accepted paths with their normal form and one
 * of refused paths with the exact message. Both go through validate_safe_vault_relative_path, so
 * segment decoding is tested by way of it.
 */
#include "knowledge/safe_paths.hpp"

#include <gtest/gtest.h>

namespace tavo::knowledge::markdown {
namespace {

TEST(SafePaths, Normalises) {
  // Some rows mark the edge of a rule: "..." is an ordinary name because only one or two dots are
  // refused, and "%25" may decode to a percent sign when no hex digits follow it.
  const std::pair<std::string, std::string> cases[] = {
      {" Knowledge\\wiki\\my%20page.md ", "Knowledge/wiki/my page.md"},
      {"a/b.md", "a/b.md"},
      {"e\xcc\x81.md", "\xc3\xa9.md"},     // decomposed e + combining acute comes back composed
      {"e%CC%81.md", "\xc3\xa9.md"},       // also when percent-encoded
      {"\tnotes/a.md\n", "notes/a.md"},   // trimming removes white space controls at the ends
      {"con.md/COM2/LPT9", "con.md/COM2/LPT9"},
      {"C:/x", "C:/x"},
      {"a/%25", "a/%"},
      {"...", "..."},
  };
  for (const auto& [path, normalised] : cases) {
    auto result = validate_safe_vault_relative_path(path, "path");
    // ASSERT stops before the dereference below, and error() is evaluated only when the assertion
    // fails, which is when an error exists.
    ASSERT_TRUE(result.has_value()) << path << ": " << result.error().message;
    EXPECT_EQ(*result, normalised) << path;
  }
}

TEST(SafePaths, Refuses) {
  // Literals such as "a\x01" "b" are split because b is a hex digit and would be read as part of
  // the escape. "%2541" decodes to "%41", which still looks like an escape.
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "Path is empty"},
      {"", "Path is empty"},
      {"/a", "Absolute paths are not allowed"},
      {"\\a", "Absolute paths are not allowed"},
      {"C:\\a", "Absolute paths are not allowed"},
      {"a\x01" "b", "Path contains NUL or control characters"},
      {"a\xc2\x85" "b", "Path contains NUL or control characters"},
      {"a/", "Path contains an empty segment"},
      {"a//b", "Path contains an empty segment"},
      {"a/\\b", "Path contains an empty segment"},
      {"a%2", "Malformed percent encoding"},
      {"a%zz", "Malformed percent encoding"},
      {"a/%2F/b", "Percent-encoded separators are not allowed"},
      {"a%5cb", "Percent-encoded separators are not allowed"},
      {"%FF", "Invalid UTF-8"},
      {"\xff", "Invalid UTF-8"},
      {"%2541", "Repeated percent encoding is not allowed"},
      {"a/../b", "Path contains a dot segment"},
      {"./a", "Path contains a dot segment"},
      {"%2e%2E/a", "Path contains a dot segment"},
      {"Nul", "Reserved filename is not allowed: Nul"},
      {"notes/.ds_store", "Reserved filename is not allowed: .ds_store"},
      {"a/%00", "Path contains NUL or control characters"},
      {"a%0Ab", "Path contains NUL or control characters"},
  };
  for (const auto& [path, message] : cases) {
    auto result = validate_safe_vault_relative_path(path, "source_refs.path");
    ASSERT_FALSE(result.has_value()) << path << " gave " << *result;
    // Compares the whole error, so the field name passed in has to come back along with the
    // message.
    EXPECT_EQ(result.error(), KnowledgeModelError::make("source_refs.path", message)) << path;
  }
}

}  // namespace
}  // namespace tavo::knowledge::markdown
