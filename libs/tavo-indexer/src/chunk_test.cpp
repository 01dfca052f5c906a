#include "tavo_indexer/chunk.hpp"

#include <gtest/gtest.h>

#include "text.hpp"

namespace tavo_indexer {
namespace {

using chunk::split_chunk_text;

std::size_t chars(const std::string& s) { return text::char_count(s); }

TEST(SplitChunkText, ShortTextIsOneTrimmedPiece) {
  EXPECT_EQ(split_chunk_text("  hello  "), std::vector<std::string>{"hello"});
  EXPECT_EQ(split_chunk_text(" \n "), std::vector<std::string>{""});
  EXPECT_EQ(split_chunk_text(std::string(1000, 'a')).size(), 1u);
  EXPECT_EQ(split_chunk_text(std::string(1001, 'a')).size(), 2u);
}

TEST(SplitChunkText, CutsAfterSentenceEndsWithOverlap) {
  // 2,500 characters of 50-character sentences.
  std::string sentence = std::string(48, 'w') + ". ";
  std::string text;
  while (text.size() < 2500) text += sentence;
  text.resize(2500);
  const auto pieces = split_chunk_text(text);
  // Sentence ends ("." then a space) sit at 50k + 48. Window [0, 1000) is cut after the "." at
  // 998; the next window starts at 899 and is cut after 1848; the last starts at 1749. Leading and
  // trailing spaces are trimmed.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], text.substr(0, 999));
  EXPECT_EQ(pieces[1], text.substr(900, 1849 - 900));
  EXPECT_EQ(pieces[2], text.substr(1750, 2499 - 1750));
}

TEST(SplitChunkText, HardCutWithoutBoundaryAndMultibyteCounting) {
  const std::string e = "\u00e9";  // two bytes, one character
  std::string text;
  for (int i = 0; i < 1500; ++i) text += e;
  const auto pieces = split_chunk_text(text);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(chars(pieces[0]), 1000u);
  EXPECT_EQ(chars(pieces[1]), 600u);  // starts 100 characters before the cut
}

TEST(SplitChunkText, BoundariesOnlyAtTheStartStillTerminateAndCoverAll) {
  // One boundary among the first 100 characters, then 3,000 characters without any.
  std::string text = std::string(40, 'a') + "." + std::string(3000, 'b');
  const auto pieces = split_chunk_text(text);
  ASSERT_GE(pieces.size(), 4u);
  ASSERT_LE(pieces.size(), 10u);
  EXPECT_EQ(pieces[0], std::string(40, 'a') + ".");
  std::size_t b_total = 0;
  for (const auto& p : pieces) b_total += std::count(p.begin(), p.end(), 'b');
  EXPECT_GE(b_total, 3000u);  // everything covered (overlaps counted twice)
  EXPECT_TRUE(pieces.back().ends_with(std::string(10, 'b')));
}

TEST(SplitChunkText, CjkFullStopsAreBoundaries) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\u6771\u4eac\u3002";  // 3 characters each
  const auto pieces = split_chunk_text(text);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(pieces[0].ends_with("\u3002"));
  EXPECT_EQ(chars(pieces[0]), 999u);
}

}  // namespace
}  // namespace tavo_indexer
