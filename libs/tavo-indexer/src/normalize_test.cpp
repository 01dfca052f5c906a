#include "tavo_indexer/normalize.hpp"

#include <gtest/gtest.h>

#include "text.hpp"

namespace tavo_indexer {
namespace {

TEST(NormalizeText, TrimsCollapsesAndLowerCases) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Hello\n\tWORLD  ", "hello world"},
      {"", ""},
      {" \u3000\u00a0 ", ""},                             // Unicode white space only
      {"A\u2003\u2028B", "a b"},                          // em space and line separator collapse
      {"\u00c9T\u00c9", "\u00e9t\u00e9"},                 // non-ASCII letters
      {"STRASSE \u1E9E", "strasse \u00df"},               // capital sharp s
      {"\u0130", "i\u0307"},                              // full mapping: one letter becomes two
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"a\xff" "b", "a\ufffd" "b"},                       // invalid UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(normalize::normalize_text(c.in), c.out) << c.in;
}

TEST(TextHelpers, TrimAndSliceCountScalarValues) {
  EXPECT_EQ(text::trim("\u2003 x y \u3000"), "x y");
  EXPECT_EQ(text::char_count("h\u00e9\U0001F600"), 3u);
  EXPECT_EQ(text::char_slice("h\u00e9\U0001F600z", 1, 3), "\u00e9\U0001F600");
  EXPECT_EQ(text::char_slice("abc", 2, 10), "c");
  // A truncated sequence counts as one replacement character and never reads past the end.
  EXPECT_EQ(text::decode("\xe2\x82"), U"\ufffd");
  EXPECT_EQ(text::decode("\xed\xa0\x80"), U"\ufffd\ufffd\ufffd");  // surrogates are invalid
}

}  // namespace
}  // namespace tavo_indexer
