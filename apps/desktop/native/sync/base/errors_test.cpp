/*
 * Pins the texts, categories and JSON form of sync errors, which other code and the front end may
 * compare literally. Tables of inputs run through `message` and `category`, with separate tests
 * for the two kinds whose category depends on words in the text. The rest covers conversion from
 * system and JSON errors and the Unicode lower-casing beneath the word search.
 */
#include "sync/base/errors.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavo::sync {
namespace {

using Cat = SyncErrorCategory;

// The rows "network" and "network offline" hold words that would mean Offline in a transport
// error, but their kinds ignore the text. The payload " x " keeps its spaces, which gives two
// after the colon.
TEST(SyncError, DisplayTextsAndFixedCategories) {
  struct Case {
    SyncError error;
    const char* text;
    Cat category;
  };
  const Case cases[] = {
      {SyncError::crypto("decrypt failed"), "sync crypto error: decrypt failed", Cat::Unknown},
      {SyncError::integrity(" x "), "sync integrity error:  x ", Cat::Unknown},
      {SyncError::invalid_argument("workspace was not found"), "invalid sync argument: workspace was not found", Cat::Unknown},
      {SyncError::login_required(), "sync login is required", Cat::LoginRequired},
      {SyncError::not_configured(), "sync is not configured", Cat::NotConfigured},
      {SyncError::connection("refused"), "sync connection error: refused", Cat::Offline},
      {SyncError::permission_required(), "sync account permission is required", Cat::PermissionRequired},
      {SyncError::quota_exceeded("full"), "sync quota exceeded: full", Cat::QuotaExceeded},
      {SyncError::serialization("network"), "sync serialization error: network", Cat::Unknown},
      {SyncError::server("boom"), "sync server error: boom", Cat::Server},
      {SyncError::storage("network offline"), "sync storage error: network offline", Cat::Unknown},
      {SyncError::sync_disabled(), "sync is disabled on this server", Cat::SyncDisabled},
      {SyncError::transport(""), "sync transport error: ", Cat::Unknown},
      {SyncError::unsupported_version(255), "unsupported sync version: 255", Cat::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.category(), c.category) << c.text;
  }
}

// Several rows hold words of two categories to show that the table order decides, not the position
// in the text: "unauthenticated; sync disabled" is SyncDisabled although the login word comes
// first. In the last row the accented É spoils the first word, and the later "Network" matches.
TEST(SyncError, TransportWordSearchFollowsRowOrder) {
  const std::pair<const char*, Cat> cases[] = {
      {"Unavailable", Cat::Offline},
      {"UNKNOWN", Cat::Server},
      {"PublishCommit failed: failed_precondition: head conflict", Cat::Unknown},
      {"unknown: connection refused", Cat::Offline},
      {"permission denied, quota", Cat::QuotaExceeded},
      {"unauthenticated; sync disabled", Cat::SyncDisabled},
      {"relogin", Cat::LoginRequired},
      {"PERMISSION_DENIED", Cat::PermissionRequired},
      {"error sending request for url", Cat::Offline},
      {"Internal", Cat::Server},
      // Full Unicode lower-casing: U+0130 lowers to "i" plus a combining dot, so no match.
      {"\xC4\xB0nternal", Cat::Unknown},
      {"N\xC3\x89TWORK is Network", Cat::Offline},
  };
  for (const auto& [text, cat] : cases)
    EXPECT_EQ(SyncError::transport(text).category(), cat) << text;
}

TEST(SyncError, CryptoPassphraseWords) {
  EXPECT_EQ(SyncError::crypto("wrong PassPhrase").category(), Cat::PassphraseFailed);
  EXPECT_EQ(SyncError::crypto("invalid Recovery Phrase").category(), Cat::PassphraseFailed);
  // Two spaces between the words: the search takes the phrase literally.
  EXPECT_EQ(SyncError::crypto("recovery  phrase").category(), Cat::Unknown);
  EXPECT_EQ(SyncError::crypto("decrypt failed").category(), Cat::Unknown);
  // A wrong workspace passphrase, and nothing else of the ciphers.
  EXPECT_EQ(SyncError::crypto("workspace key unwrap failed").category(), Cat::PassphraseFailed);
  // Matches through the words "recovery phrase", not through the fixed unwrap sentence.
  EXPECT_EQ(SyncError::crypto("account recovery phrase unwrap failed").category(), Cat::PassphraseFailed);
  // Naming a workspace key is not enough; without one of the phrases or the exact sentence it
  // stays Unknown.
  EXPECT_EQ(SyncError::crypto("workspace account key envelope is missing").category(), Cat::Unknown);
}

TEST(SyncError, CommandErrorJson) {
  auto e = SyncCommandError::from_sync_error(SyncError::login_required());
  // Comparing the dumped string checks the member order too, which comparing JSON objects might
  // not.
  EXPECT_EQ(to_json(e).dump(), R"({"category":"loginRequired","message":"sync login is required"})");
  auto c = SyncCommandError::from_sync_error(SyncError::connection("x"));
  EXPECT_EQ(to_json(c).dump(), R"({"category":"offline","message":"sync connection error: x"})");
}

TEST(SyncError, Conversions) {
  auto io = SyncError::from_io(std::error_code(ENOENT, std::generic_category()));
  EXPECT_TRUE(io.is(SyncError::Kind::Storage));
  EXPECT_EQ(io.message(), "sync storage error: No such file or directory (os error 2)");
  try {
    // The text stops where a value should follow, so the parser has to throw; reaching `FAIL`
    // means it did not.
    auto parsed = nlohmann::json::parse("{\"a\":");
    (void)parsed;
    FAIL();
  } catch (const nlohmann::json::exception& ex) {
    // Picks the overload for `std::exception`, which passes on `what()`; the checks below expect
    // that text unchanged, position included.
    auto js = SyncError::from_json(ex);
    EXPECT_TRUE(js.is(SyncError::Kind::Serialization));
    EXPECT_EQ(js.text(), ex.what());
    EXPECT_NE(js.text().find("line 1"), std::string::npos);
  }
}

TEST(SyncError, CaseInsensitiveSearchLowersFully) {
  // A sigma at the end of a word lowers to ς and not σ, which depends on its neighbours, so
  // lowering each character alone would miss this match.
  EXPECT_TRUE(contains_case_insensitive("ΟΔΟΣ", "οδος"));  // final sigma
  EXPECT_TRUE(contains_case_insensitive("Head Conflict", "head conflict"));
  EXPECT_FALSE(contains_case_insensitive("", "x"));
}

}  // namespace
}  // namespace tavo::sync
