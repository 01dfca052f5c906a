#include "tavo_indexer/snippet.hpp"

#include <gtest/gtest.h>

namespace tavo_indexer {
namespace {

using snippet::build_snippet;
using snippet::build_snippet_for_range;

const std::string kEll = "\u2026";

TEST(BuildSnippet, WindowAroundTheMatch) {
  const std::string before(300, 'b'), after(300, 'a');
  EXPECT_EQ(build_snippet(before + "needle" + after, "needle"),
            kEll + std::string(80, 'b') + "needle" + std::string(80, 'a') + kEll);
  EXPECT_EQ(build_snippet("  Short Needle text ", "NEEDLE"), "Short Needle text");
  EXPECT_EQ(build_snippet("", "x"), "");
  EXPECT_EQ(build_snippet(" \n ", "x"), "");
  // No match: the first 160 characters.
  EXPECT_EQ(build_snippet(std::string(200, 'z'), "q"), std::string(160, 'z') + kEll);
  EXPECT_EQ(build_snippet(std::string(160, 'z'), "q"), std::string(160, 'z'));
  // Query white space is collapsed, the text's is not.
  EXPECT_EQ(build_snippet("two  words", "two words"), "two  words");
  EXPECT_EQ(build_snippet(std::string(200, 'y') + " two words", "two \n words").substr(0, 3), kEll);
  // Counting is in characters: 81 two-byte letters before the match.
  std::string accents;
  for (int i = 0; i < 81; ++i) accents += "\u00e9";
  const std::string s = build_snippet(accents + "x", "x");
  EXPECT_EQ(s, kEll + accents.substr(2) + "x");
}

TEST(BuildSnippet, LowerCasingThatChangesLengthShiftsTheWindow) {
  // U+0130 lower-cases to two characters: ten of them move the match ten characters later in
  // the lower-cased text, and the window over the original text moves with it.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "\u0130";
  text += std::string(100, 'a') + "needle";
  EXPECT_EQ(build_snippet(text, "needle"), kEll + std::string(70, 'a') + "needle");
}

TEST(BuildSnippetForRange, ByteRangesClampedToCharacters) {
  const std::string text = std::string(100, 'a') + "MATCH" + std::string(100, 'b');
  EXPECT_EQ(build_snippet_for_range(text, 100, 105),
            kEll + std::string(80, 'a') + "MATCH" + std::string(80, 'b') + kEll);
  EXPECT_EQ(build_snippet_for_range("  abc  ", 1, 2), "abc");
  EXPECT_EQ(build_snippet_for_range("abc", 50, 10), "abc");  // past the end, end before start
  EXPECT_EQ(build_snippet_for_range("", 0, 0), "");
  // An offset inside a multi-byte character moves down to its start.
  EXPECT_EQ(build_snippet_for_range("\u00e9x", 1, 1), "\u00e9x");
}

}  // namespace
}  // namespace tavo_indexer
