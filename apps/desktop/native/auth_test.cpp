/*
 * Tests sign-in data handling: time strings, JSON texts and their readers, the token store, the
 * profile cache, plugin grants and the pending sign-in state. The record and time tests are pure
 * calls with fixed inputs, while the fixture tests redirect HOME, plant or read raw files under
 * it, and compare those bytes with what the auth functions return. Tokens go through an in-memory
 * credential store that the fixture can also read directly or make fail. The pending state is held
 * outside the fixture, so tests that use it depend on the order of their store and validate calls.
 */
#include "auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "platform/credential_store.hpp"
#include "secure_storage.hpp"

namespace fs = std::filesystem;
using namespace tavo;
using namespace tavo::auth;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// A fresh HOME for each test, so the data root is a temp directory.
class AuthFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/tavo-auth-XXXXXX";
    home_ = mkdtemp(tmpl);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path root() const { return home_ / ".tavo"; }
  // Plants raw text as a file, so a test can start from content the auth functions would not write
  // themselves. A failed ASSERT here returns from this helper only; the calling test goes on.
  void put(std::string_view name, std::string_view text) {
    fs::create_directories(root());
    ASSERT_TRUE(write_file_in_place(root() / name, text));
  }
  // An unreadable file gives a marker string, so a comparison fails with readable output instead
  // of dereferencing an error.
  std::string get(std::string_view name) {
    auto r = read_file(root() / name);
    return r ? *r : "<missing>";
  }
  std::string entry() {
    auto v = store_.read("zoh.tavo.desktop.auth", "tokens");
    return v && *v ? **v : "<none>";
  }

  fs::path home_;
  std::string old_home_;
  // GoogleTest builds a new fixture object for each test, so entries and injected faults do not
  // carry over between tests.
  platform::MemoryCredentialStore store_;
};

system_clock::time_point at(int64_t s) { return system_clock::time_point(seconds(s)); }

}  // namespace

TEST(AuthTime, FormatAndExpiryTable) {
  EXPECT_EQ(format_rfc3339(at(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_rfc3339(at(0)), "1970-01-01T00:00:00Z");
  // Times before the epoch are clamped to it.
  EXPECT_EQ(format_rfc3339(at(-5)), "1970-01-01T00:00:00Z");
  // A lifetime past the year 9999 is clamped to its last second.
  EXPECT_EQ(rfc3339_after(at(1700000000), std::numeric_limits<int64_t>::max()), "9999-12-31T23:59:59Z");
  // A negative lifetime counts as zero, so the result is the start time itself.
  EXPECT_EQ(rfc3339_after(at(1700000000), -5), "2023-11-14T22:13:20Z");

  // A fixed clock keeps the table independent of the day the test runs.
  const auto now = at(1700000000);
  struct Case {
    std::string expires_at;
    bool soon;
  };
  // Text that cannot be read counts as expiring soon, which is why far-future dates with a
  // lowercase z, an offset, a space or a fraction expect true. Fields without zero padding are
  // accepted. The last two rows pin the margin: 60 seconds left is soon, 61 is not.
  const Case cases[] = {
      {"", true},
      {"2099-01-01T00:00:00z", true},
      {"2099-01-01T00:00:00+00:00", true},
      {"2099-01-01 00:00:00Z", true},
      {"2099-01-01T00:00:00.5Z", true},
      {"2099-13-01T00:00:00Z", true},
      {"2099-01-01T24:00:00Z", true},
      {"2099-01-01T00:00:60Z", true},
      {"2099-02-31T00:00:00Z", false},
      {"2400-02-30T00:00:00Z", true},
      {"2401-02-30T00:00:00Z", false},
      {"2099-01-01-07T00:00:00:99Z", false},
      {"2099-1-2T3:4:5Z", false},
      {"+2099-01-01T00:00:00Z", false},
      {"2099- 1-01T00:00:00Z", true},
      {"1969-12-31T23:59:59Z", true},
      {"9999-12-31T23:59:59Z", false},
      {format_rfc3339(now + seconds(60)), true},
      {format_rfc3339(now + seconds(61)), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_expires_soon({"a", "r", c.expires_at}, now), c.soon) << "'" << c.expires_at << "'";
  EXPECT_FALSE(days_from_civil(2400, 2, 30));
  // A day past the month's end rolls over: February 2025 has 28 days, so day 31 lands three days
  // later, on March 3.
  EXPECT_EQ(days_from_civil(2025, 2, 31), days_from_civil(2025, 3, 3));
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
}

TEST(AuthRecords, ByteExactTextsAndStrictReaders) {
  // The expected texts fix the exact bytes: two-space indent, escaped quotes, non-ASCII characters
  // written as they are, and no final line break.
  EXPECT_EQ(stored_tokens_text({"a\"b", "r", "2023-11-14T22:13:20Z"}),
            "{\n  \"access_token\": \"a\\\"b\",\n  \"refresh_token\": \"r\",\n  \"expires_at\": \"2023-11-14T22:13:20Z\"\n}");
  EXPECT_EQ(profile_text({"é@x", "t"}), "{\n  \"email\": \"é@x\",\n  \"fetched_at\": \"t\"\n}");
  EXPECT_EQ(permissions_text({}), "{\n  \"requested_plugins\": [],\n  \"authorized_plugins\": {}\n}");
  EXPECT_EQ(permissions_text({{"ai-chat", "core-sync"}, {{"ai-chat", true}, {"core-sync", false}}}),
            "{\n  \"requested_plugins\": [\n    \"ai-chat\",\n    \"core-sync\"\n  ],\n  \"authorized_plugins\": {\n"
            "    \"ai-chat\": true,\n    \"core-sync\": false\n  }\n}");

  // Fields may come in any order and the unknown "x" is ignored; the next check shows that a plain
  // array is read by position.
  auto ok = parse_stored_tokens(R"({"expires_at":"e","x":1,"access_token":"a","refresh_token":"r"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (StoredTokens{"a", "r", "e"}));
  EXPECT_EQ(*parse_stored_tokens(R"(["a","r","e"])"), (StoredTokens{"a", "r", "e"}));

  struct Bad {
    std::string text;
    // Only a fragment of the message is matched, since the reader may put more text around it.
    std::string has;
  };
  const Bad bad[] = {
      {"", "parse error"},
      {R"({"access_token":"a","refresh_token":"r")", "parse error"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":"e"})", "duplicate field `access_token`"},
      {R"({"access_token":"a","refresh_token":"r"})", "missing field `expires_at`"},
      {R"({"access_token":1,"refresh_token":"r","expires_at":"e"})", "invalid type: integer `1`, expected a string"},
      {R"("x")", "expected struct StoredTokens"},
      {R"(["a","r"])", "expected struct StoredTokens with 3 elements"},
  };
  for (const auto& b : bad) {
    auto r = parse_stored_tokens(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().find(b.has), std::string::npos) << b.text << " -> " << r.error();
  }
  EXPECT_NE(parse_profile("[\"e\"]").error().find("struct CachedProfile with 2 elements"), std::string::npos);

  // Grants: a repeated id inside the map keeps its last value; top-level repeats fail.
  auto p = parse_permissions(R"({"authorized_plugins":{"x":true,"x":false},"requested_plugins":["b","a","a"],"more":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->authorized_plugins.at("x"), false);
  EXPECT_EQ(p->requested_plugins, (std::set<std::string>{"a", "b"}));
  // Unlike the token record, which rejects an array that is too short, grants accept one holding
  // just the requested ids.
  EXPECT_TRUE(parse_permissions(R"([["a"]])"));
  EXPECT_EQ(parse_permissions(R"({"requested_plugins":[],"requested_plugins":[]})").error(),
            "duplicate field `requested_plugins`");
  EXPECT_NE(parse_permissions(R"({"requested_plugins":[1]})").error().find("invalid type"), std::string::npos);
  EXPECT_NE(parse_permissions("5").error().find("struct AuthPermissions"), std::string::npos);
}

TEST_F(AuthFiles, TokenStoreMigrationAndClearOrder) {
  EXPECT_EQ(read_tokens(store_).error().display(), "token not found");
  EXPECT_EQ(has_tokens(store_), false);

  put("auth.json", R"({"access_token":"a","refresh_token":"r","expires_at":"ignored"})");
  // Taken before the read, so it is no later than the moment from which the new expiry is counted.
  const auto before = system_clock::now();
  auto t = read_tokens(store_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token, "a");
  // The file's own expiry is replaced by a fresh one. With the 60-second margin, not soon at 3500
  // and soon at 3600 place it more than 3560 and at most 3660 seconds after the start.
  EXPECT_FALSE(token_expires_soon(*t, before + seconds(3500)));
  EXPECT_TRUE(token_expires_soon(*t, before + seconds(3600)));
  EXPECT_FALSE(fs::exists(root() / "auth.json"));
  EXPECT_EQ(entry(), secure_storage::encode_stored_value(stored_tokens_text(*t)));
  // The file is gone by now, so this read comes from the store; an equal expiry shows that it was
  // kept and not computed again.
  EXPECT_EQ(*read_tokens(store_), *t);

  // A bad older file is left in place and named by the reader's message alone.
  ASSERT_TRUE(clear_tokens(store_));
  put("auth.json", "{\"access_token\":\"a\"}");
  EXPECT_EQ(read_tokens(store_).error().message, "missing field `refresh_token`");
  EXPECT_TRUE(fs::exists(root() / "auth.json"));

  // Clearing removes the entry, "auth.json" and "profile.json" and keeps the grants.
  ASSERT_TRUE(write_tokens(store_, {"a", "", "e"}));
  // An entry exists, but an empty refresh token does not count as having tokens.
  EXPECT_EQ(has_tokens(store_), false);
  put("profile.json", "x");
  put("auth-permissions.json", "{}");
  ASSERT_TRUE(clear_tokens(store_));
  EXPECT_EQ(entry(), "<none>");
  EXPECT_FALSE(fs::exists(root() / "auth.json"));
  EXPECT_FALSE(fs::exists(root() / "profile.json"));
  EXPECT_TRUE(fs::exists(root() / "auth-permissions.json"));
  // Clearing again with nothing left still succeeds.
  ASSERT_TRUE(clear_tokens(store_));

  // A store failure on delete stops before the files.
  put("profile.json", "x");
  store_.inject_fault(platform::MemoryCredentialStore::Op::Remove, {platform::CredentialError::Stage::Access, "locked"});
  EXPECT_FALSE(clear_tokens(store_));
  EXPECT_TRUE(fs::exists(root() / "profile.json"));
  store_.clear_faults();

  ASSERT_TRUE(store_.write("zoh.tavo.desktop.auth", "tokens", "tavo-secure:v1:e30="));  // "{}"
  // The value decodes, so the failure comes from the field check. Errors from the store carry this
  // prefix, while the older file's error above has none.
  EXPECT_EQ(read_tokens(store_).error().message, "invalid secure token JSON: missing field `access_token`");
}

TEST_F(AuthFiles, ProfileCacheIsStrictAndAtomic) {
  // A missing file is a success holding no value, unlike the empty file below, which is an error.
  EXPECT_EQ(*read_profile(), std::nullopt);
  ASSERT_TRUE(write_profile({"  ", "2023-11-14T22:13:20Z"}));
  EXPECT_EQ(get("profile.json"), "{\n  \"email\": \"  \",\n  \"fetched_at\": \"2023-11-14T22:13:20Z\"\n}");
  EXPECT_EQ(read_profile()->value().email, "  ");
  for (std::string text : {"", "{\"email\":\"a\"", "{\"email\":\"a\",\"email\":\"b\",\"fetched_at\":\"t\"}",
                           "{\"email\":1,\"fetched_at\":\"t\"}"}) {
    put("profile.json", text);
    auto r = read_profile();
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message.starts_with("invalid profile cache: ")) << r.error().message;
    // A failed read must not delete or repair the file.
    EXPECT_EQ(get("profile.json"), text);
  }
  // No temporary file is left beside it.
  ASSERT_TRUE(write_profile({"a@b", "t"}));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(root())) files += e.path().filename() != "profile.json" ? 1 : 0;
  EXPECT_EQ(files, 0u);
}

TEST_F(AuthFiles, PluginGrants) {
  // No file: both defaults, written once; a second load writes nothing.
  auto list = list_plugin_authorizations();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<PluginAuthorization>{{"ai-chat", true}, {"core-sync", true}}));
  const std::string defaults = get("auth-permissions.json");
  EXPECT_EQ(defaults, permissions_text({{"ai-chat", "core-sync"}, {{"ai-chat", true}, {"core-sync", true}}}));
  struct stat st1 {}, st2 {};
  stat((root() / "auth-permissions.json").c_str(), &st1);
  // The pause gives a rewrite a different modification time. The inode check also catches a file
  // replaced by renaming a new one over it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(load_permissions());
  stat((root() / "auth-permissions.json").c_str(), &st2);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
  EXPECT_EQ(st1.st_ino, st2.st_ino);

  // A stored false survives; a new id is recorded once and not granted; ids are exact bytes.
  put("auth-permissions.json", R"({"authorized_plugins": {"ai-chat": false, "z": true}})");
  EXPECT_EQ(*is_plugin_authorized("ai-chat"), false);
  // Asking about an unknown id is also a write: it adds the id to the requested set, as the check
  // of that set below shows.
  EXPECT_EQ(*is_plugin_authorized("AI-chat"), false);
  EXPECT_EQ(*is_plugin_authorized("z"), true);
  auto p = load_permissions();
  // The set joins the id just asked about, the two defaults and "z", which the file listed only
  // among the grants. Uppercase sorts first in byte order.
  EXPECT_EQ(p->requested_plugins, (std::set<std::string>{"AI-chat", "ai-chat", "core-sync", "z"}));
  EXPECT_EQ(p->authorized_plugins.at("core-sync"), true);
  ASSERT_TRUE(set_plugin_authorized("core-sync", false));
  // A default id that is set to false must not be granted again when the defaults are filled in on
  // the next load.
  EXPECT_EQ(*is_plugin_authorized("core-sync"), false);

  // A broken file fails every operation with the reader's text and is left as it was.
  for (std::string text : {"", "{\"requested_plugins\":[],\"requested_plugins\":[]}", "{\"authorized_plugins\":{\"a\":1}}"}) {
    put("auth-permissions.json", text);
    EXPECT_FALSE(list_plugin_authorizations()) << text;
    EXPECT_FALSE(is_plugin_authorized("ai-chat")) << text;
    // Setting a grant must fail too, or it would overwrite the broken file with a new one.
    EXPECT_FALSE(set_plugin_authorized("ai-chat", true)) << text;
    EXPECT_EQ(get("auth-permissions.json"), text);
  }

  // Reset clears the pending state, the tokens and the file.
  store_pending_state("s");
  ASSERT_TRUE(write_tokens(store_, {"a", "r", "e"}));
  ASSERT_TRUE(reset_auth_state(store_));
  // "s" was pending before the reset, so a refusal here shows that the reset dropped it.
  EXPECT_FALSE(validate_auth_state("s"));
  EXPECT_EQ(entry(), "<none>");
  EXPECT_FALSE(fs::exists(root() / "auth-permissions.json"));
  ASSERT_TRUE(reset_auth_state(store_));
}

TEST_F(AuthFiles, ConcurrentGrantChangesAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      // i * 10 + k gives each thread its own ten ids, p0 to p79 overall, so no two threads set the
      // same one. A lost update therefore shows up as a missing id.
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(set_plugin_authorized("p" + std::to_string(i * 10 + k), true));
    });
  for (auto& t : threads) t.join();
  // 80 new ids plus the two defaults make 82.
  EXPECT_EQ(list_plugin_authorizations()->size(), 82u);
}

TEST(AuthPendingState, OneCallbackPerStateAndNoEmptyState) {
  EXPECT_FALSE(validate_auth_state("abc"));
  store_pending_state("abc");
  EXPECT_EQ(check_auth_state("abd"), AuthStateCheck::Mismatch);
  EXPECT_EQ(check_auth_state(""), AuthStateCheck::Mismatch);
  EXPECT_TRUE(validate_auth_state("abc"));  // the wrong ones left the sign-in pending
  // A successful validation uses up the state, so the same callback cannot pass twice.
  EXPECT_FALSE(validate_auth_state("abc"));
  store_pending_state("");
  // An empty state is refused even right after an empty one was stored.
  EXPECT_FALSE(validate_auth_state(""));
}

TEST(AuthTrim, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space("  ai-chat\t"), "ai-chat");
  // The ideographic space and the next-line character are multi-byte in UTF-8, so trimming has to
  // work on whole characters at both ends.
  EXPECT_EQ(trim_unicode_space("\u3000core-sync\u0085"), "core-sync");
  EXPECT_EQ(trim_unicode_space(" \n \n"), "");
  EXPECT_EQ(trim_unicode_space("a\u00a0b"), "a\u00a0b");
  // A byte that is not valid UTF-8 is not white space; it stops the trimming and is kept.
  EXPECT_EQ(trim_unicode_space("\xff x"), "\xff x");
}
