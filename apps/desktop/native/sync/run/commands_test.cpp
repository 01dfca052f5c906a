/*
 * Checks the recovery commands from the outside, by invoking them on an App with an in-memory
 * credential store and a scripted save dialog, and two helpers directly. The fixture starts
 * without a dialog, so a test covers the windowless case until it installs one. Files go to
 * temporary folders, where contents, mode and leftovers are examined. The recovery state is
 * computed from a small fake client, so no service is needed.
 */
#include "sync/run/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "platform/save_dialog.hpp"
#include "sync/keys/account_keys.hpp"
#include "sync/base/test_tools.hpp"

namespace tavo::sync {
namespace {

// Answers with what the test sets and records what it was asked.
class ScriptedDialog final : public platform::SaveDialog {
 public:
  // The default is a successful call with no path, which is how a cancelled dialog answers.
  std::expected<std::optional<std::string>, std::string> answer = std::optional<std::string>{};
  int calls = 0;
  platform::SaveDialogOptions seen;

  std::expected<std::optional<std::string>, std::string> save_file(const platform::SaveDialogOptions& o) override {
    ++calls;
    seen = o;
    return answer;
  }
};

// Registers the commands over fresh services for each test. The SyncPlatform is managed but holds
// no dialog until use_dialog is called.
class RecoveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<platform::MemoryCredentialStore>();
    app_.manage<platform::CredentialStore>(store_);
    app_.manage(std::make_shared<SyncPlatform>());
    register_commands(app_);
  }

  // Turns the callback style of invoke into a blocking call. The callback may hold the promise by
  // reference because this function waits for the reply; a command that never replied would hang
  // the test.
  platform::Reply call(const std::string& name, Json args = Json::object()) {
    std::promise<platform::Reply> done;
    auto f = done.get_future();
    app_.invoke("main", name, std::move(args), [&](platform::Reply r) { done.set_value(std::move(r)); });
    return f.get();
  }

  // The test keeps a share of the installed dialog, so it can change the answer between calls and
  // read what was asked.
  std::shared_ptr<ScriptedDialog> use_dialog() {
    auto d = std::make_shared<ScriptedDialog>();
    app_.state<SyncPlatform>().set_save_dialog(d);
    return d;
  }

  platform::App app_;
  std::shared_ptr<platform::MemoryCredentialStore> store_;
};

// The structure starts zeroed, so a file that cannot be examined gives mode 0 and fails a
// comparison with 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(RecoveryCommands, GenerateAndReadRemembered) {
  auto g = call("sync_generate_recovery_phrase");
  ASSERT_TRUE(g);
  const std::string phrase = g->get<std::string>();
  // 23 spaces separate 24 words.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
  EXPECT_TRUE(store_->entries().empty());  // nothing remembered

  EXPECT_EQ(*call("sync_get_saved_passphrase", {{"vaultId", "v1"}}), Json(nullptr));
  EXPECT_EQ(*call("sync_get_saved_recovery_phrase", {{"accountKeyId", "account_1"}}), Json(nullptr));
  // The surrounding spaces must come back, as a passphrase is remembered exactly as given.
  ASSERT_TRUE(keys::remember_passphrase(*store_, "v1", " pass "));
  ASSERT_TRUE(keys::remember_account_recovery_phrase(*store_, "account_1", "abandon art"));
  EXPECT_EQ(*call("sync_get_saved_passphrase", {{"vaultId", "v1"}}), Json(" pass "));
  EXPECT_EQ(*call("sync_get_saved_recovery_phrase", {{"accountKeyId", "account_1"}}), Json("abandon art"));

  // Written past the remember helper, since the byte 0xFF cannot occur in UTF-8. Such an entry
  // must be reported as an error and not as null, which would mean that nothing is saved.
  ASSERT_TRUE(store_->write(keys::service_name(), keys::passphrase_account("v2"), "\xff"));
  EXPECT_EQ(call("sync_get_saved_passphrase", {{"vaultId", "v2"}}).error().dump(),
            R"({"category":"passphraseFailed","message":"sync crypto error: remembered passphrase is not valid UTF-8"})");
  // A number where text is expected is refused.
  EXPECT_FALSE(call("sync_get_saved_passphrase", {{"vaultId", 5}}));
}

TEST_F(RecoveryCommands, SavedFileHoldsTheTenPiecesPrivately) {
  // Fixes the zone so that the offset in the stamp is known. tzset makes the C library take up the
  // change, as localtime_r need not read TZ again.
  setenv("TZ", "UTC", 1);
  tzset();
  testing::TempDir dir;
  const auto target = dir.path() / "phrase.md";
  // The target already exists with other content and a wider mode, so the checks below show that
  // both are replaced.
  ASSERT_TRUE(write_file_in_place(target, "old"));
  ::chmod(target.c_str(), 0644);
  auto d = use_dialog();
  d->answer = std::optional<std::string>(target.string());
  // Mixed case, repeated spaces and a tab must come out as "abandon zoo art". Three words are
  // enough here, so the command does not insist on the length of a generated phrase.
  auto r = call("sync_save_recovery_phrase_file", {{"phrase", "  Abandon  ZOO\tart "}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, Json(true));
  EXPECT_EQ(d->seen.file_name, "tavo-sync-recovery-phrase.md");
  ASSERT_EQ(d->seen.filters.size(), 1u);
  EXPECT_EQ(d->seen.filters[0].name, "Markdown");
  EXPECT_EQ(d->seen.filters[0].extensions, (std::vector<std::string>{"md", "markdown"}));

  const std::string text = *read_file(target);
  const std::string head = "# Tavo Sync Recovery Phrase\n\nSaved at: ";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // The stamp has 25 characters: 10 for the date, the "T", 8 for the time and 6 for the offset,
  // which therefore starts at index 19.
  const std::string stamp = text.substr(head.size(), 25);
  EXPECT_EQ(stamp.substr(19), "+00:00");
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(text.substr(head.size() + 25),
            "\n\nKeep this file private. Anyone with this recovery phrase and your account access can unlock your "
            "encrypted sync workspaces.\n\n```text\nabandon zoo art\n```\n");
  // The old file had 0644; the saved one may be read and written by its owner only.
  EXPECT_EQ(mode_of(target), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  unsetenv("TZ");
  tzset();
}

TEST_F(RecoveryCommands, CancelBlankAndHeadless) {
  testing::TempDir dir;
  // The bytes e3 80 80 are the ideographic space U+3000, so blank covers more than ASCII. No
  // dialog is installed yet, which shows that the phrase is checked before the dialog is looked
  // for.
  auto blank = call("sync_save_recovery_phrase_file", {{"phrase", " \n\xe3\x80\x80"}});
  EXPECT_EQ(blank.error().dump(), R"({"category":"unknown","message":"invalid sync argument: recovery phrase is required"})");
  EXPECT_EQ(call("sync_save_recovery_phrase_file", {{"phrase", "abandon"}}).error().dump(),
            R"({"category":"server","message":"save dialog worker failed: no save dialog without the window"})");

  auto d = use_dialog();
  EXPECT_FALSE(call("sync_save_recovery_phrase_file", {{"phrase", " "}}));
  // The blank phrase was refused without asking the user for a file.
  EXPECT_EQ(d->calls, 0);
  // The scripted dialog still has its default answer, a cancel, which is a successful reply of
  // false.
  EXPECT_EQ(*call("sync_save_recovery_phrase_file", {{"phrase", "abandon"}}), Json(false));
  // A file on another host cannot be written here and counts as a cancel.
  d->answer = std::optional<std::string>("file://elsewhere/tmp/x.md");
  EXPECT_EQ(*call("sync_save_recovery_phrase_file", {{"phrase", "abandon"}}), Json(false));
  d->answer = std::unexpected(std::string("receiving on a closed channel"));
  EXPECT_EQ(call("sync_save_recovery_phrase_file", {{"phrase", "abandon"}}).error().dump(),
            R"({"category":"server","message":"save dialog worker failed: receiving on a closed channel"})");
  // The parent folder does not exist and saving does not create it, so the write itself fails and
  // the reply names the path and the system's reason.
  d->answer = std::optional<std::string>((dir.path() / "missing" / "x.md").string());
  auto failed = call("sync_save_recovery_phrase_file", {{"phrase", "abandon"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()["category"], "unknown");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(failed.error()["message"].get<std::string>().rfind(
                "sync storage error: failed to save recovery phrase to " + (dir.path() / "missing" / "x.md").string() +
                    ": No such file or directory",
                0),
            0u);
  // A file URL on this host is written at its decoded path.
  d->answer = std::optional<std::string>("file://localhost" + dir.path().string() + "/my%20phrase.md");
  EXPECT_EQ(*call("sync_save_recovery_phrase_file", {{"phrase", "abandon"}}), Json(true));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "my phrase.md"));
  // The one entry is the file just saved: the failed attempt left neither a temporary file nor the
  // missing folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Pairs an answer with the expected path, or with none. The refused ones cover a foreign host, a
// cut-off escape, an escaped NUL, another scheme and an empty answer.
TEST(DialogAnswer, Paths) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/home/u/a.md", "/home/u/a.md"},
      {"file:///home/u/a%C3%A9.md", "/home/u/a\xc3\xa9.md"},
      {"FILE://localhost/x", "/x"},
      {"file://host/x", std::nullopt},
      {"file:///bad%2", std::nullopt},
      {"file:///nul%00", std::nullopt},
      {"smb://server/share", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dialog_answer_path(in), out) << in;
}

// The service's answers for the recovery state, as the client gives them.
struct AccountKey {
  std::string account_key_id;
};
struct Envelope {
  std::string account_key_id;
  int recipient_type;
};
// Has just the two calls that account_recovery_state needs of its client. The counter is mutable
// because those calls are const, and it shows whether the envelopes were asked for.
struct ListedAccount {
  std::optional<AccountKey> key;
  std::vector<Envelope> envelopes;
  mutable int listings = 0;
  SyncResult<std::optional<AccountKey>> get_account_key_state() const { return key; }
  SyncResult<std::vector<Envelope>> list_account_key_envelopes() const {
    ++listings;
    return envelopes;
  }
};

// Compares as text, which also pins the field order and the absence of accountKeyId when there is
// none.
std::string state_json(const SyncAccountRecoveryState& s) {
  Json j;
  to_json(j, s);
  return j.dump();
}

TEST(RecoveryState, FromTheServiceAndTheStore) {
  platform::MemoryCredentialStore store;
  ListedAccount none;
  EXPECT_EQ(state_json(*account_recovery_state(none, store)),
            R"({"configured":false,"recoveryPhraseConfigured":false,"applied":false,"recoveryPhraseSaved":false})");
  // Without an account key the function returns early and does not ask for the envelopes.
  EXPECT_EQ(none.listings, 0);

  // Each envelope meets only half of the condition: one is a recovery phrase of another account,
  // the other belongs to this account but has type 2. Neither may count as a configured phrase.
  ListedAccount other{AccountKey{"account_a"}, {{"account_b", 1}, {"account_a", 2}}};
  EXPECT_EQ(state_json(*account_recovery_state(other, store)),
            R"({"configured":true,"accountKeyId":"account_a","recoveryPhraseConfigured":false,"applied":false,"recoveryPhraseSaved":false})");

  ListedAccount mine{AccountKey{"account_a"}, {{"account_a", 1}}};
  EXPECT_EQ(state_json(*account_recovery_state(mine, store)),
            R"({"configured":true,"accountKeyId":"account_a","recoveryPhraseConfigured":true,"applied":false,"recoveryPhraseSaved":false})");
  Key32 root;
  // The client's answers stay the same from here on; only the store changes, and that alone turns
  // applied and recoveryPhraseSaved to true.
  ASSERT_TRUE(keys::remember_account_root_key(store, "account_a", root));
  ASSERT_TRUE(keys::remember_account_recovery_phrase(store, "account_a", "p"));
  EXPECT_EQ(state_json(*account_recovery_state(mine, store)),
            R"({"configured":true,"accountKeyId":"account_a","recoveryPhraseConfigured":true,"applied":true,"recoveryPhraseSaved":true})");
  // Overwrites the root key with five bytes. A damaged key must surface as an error instead of
  // looking like a key that was never applied.
  ASSERT_TRUE(store.write(keys::service_name(), keys::root_key_account("account_a"), "short"));
  EXPECT_EQ(account_recovery_state(mine, store).error().text(), "remembered account root key has invalid length");
}

}  // namespace
}  // namespace tavo::sync
