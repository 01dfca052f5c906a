/*
 * Runs the plug-in settings commands through an in-process app and checks their effects. A test
 * seeds files and secrets, invokes a command by name with JSON arguments and waits for the reply.
 * It then inspects the settings file on disk and the in-memory credential store directly, so
 * reply, file and store are judged separately. Injected store faults and blocked file writes show
 * in which order the commands touch file and secrets, and what is left when a step fails.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "common/fs.hpp"
#include "platform/app.hpp"
#include "platform/credential_store.hpp"
#include "plugin_secrets.hpp"
#include "plugin_settings.hpp"
#include "variant.hpp"

namespace tavo::plugin_settings {
namespace {

namespace fs = std::filesystem;
using platform::CredentialError;
using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Op;

// GoogleTest builds a fresh fixture for each test, so home directory, store and app are not shared
// between tests. That is why several tests can expect a store call count of exactly zero.
class PluginSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-plugins-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    // The path is only computed here, not created; tests rely on the directory being absent until
    // a command or `put` makes it.
    root_ = variant::data_root(home_) / "plugins";
    store_ = std::make_shared<MemoryCredentialStore>();
    // The app and the fixture share one store. It is registered under the base type, while the
    // fixture keeps the concrete type to inject faults and count calls.
    app_.manage<platform::CredentialStore>(store_);
    register_commands(app_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Turns the callback-style invoke into a blocking call: the callback fulfils the promise and the
  // future hands the reply back. There is no timeout, so a command that never replies hangs the
  // test, and a second reply would throw because the promise is already fulfilled.
  platform::Reply call(std::string name, Json args) {
    std::promise<platform::Reply> p;
    auto f = p.get_future();
    app_.invoke("main", std::move(name), std::move(args), [&](platform::Reply r) { p.set_value(std::move(r)); });
    return f.get();
  }
  // The command's error text, or "" when it succeeded.
  std::string error_of(std::string name, Json args) {
    auto r = call(std::move(name), std::move(args));
    // Errors are expected to be JSON strings; any other type makes `get` throw.
    return r ? "" : r.error().get<std::string>();
  }
  fs::path file(const std::string& id) { return root_ / id / "settings.json"; }
  void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file_in_place(p, text).has_value());
  }
  // The marker keeps a file that cannot be read apart from one that is empty.
  std::string content(const fs::path& p) { return read_file(p).value_or("<none>"); }
  // A store failure throws at `value()`, so an empty result can only mean that no secret is held.
  // It reads the same store the commands use, so call counts are compared before this is called.
  std::optional<std::string> secret(const std::string& id, const std::string& key) {
    return plugin_secrets::read_plugin_secret(*store_, id, key).value();
  }
  void set_secret(const std::string& id, const std::string& key, const std::string& value) {
    ASSERT_TRUE(plugin_secrets::write_plugin_secret(*store_, id, key, value).has_value());
  }
  Json save_args(Json settings, std::vector<std::string> keys, std::string id = "ai-chat") {
    return Json{{"pluginId", id}, {"settings", std::move(settings)}, {"secureKeys", std::move(keys)}};
  }
  Json get_args(std::vector<std::string> keys, std::string id = "ai-chat") {
    return Json{{"pluginId", id}, {"secureKeys", std::move(keys)}};
  }

  fs::path home_, root_;
  std::shared_ptr<MemoryCredentialStore> store_;
  platform::App app_;
};

TEST_F(PluginSettings, NoFileReadsEmptyAndCreatesNothing) {
  EXPECT_EQ(call("plugin_get_settings", {{"pluginId", "ai-chat"}}).value(), Json::object());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(PluginSettings, EnsureRootDirsAnswersTheDataRoot) {
  EXPECT_EQ(call("plugin_ensure_root_dirs", Json::object()).value(), (home_ / ".tavo").string());
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(PluginSettings, SecretGoesToTheStoreAndOnlyItsPresenceToTheFile) {
  // The caller's own "__secure" with "bogus" is dropped; the expected file below holds only the
  // record built from the secure keys.
  ASSERT_EQ(error_of("plugin_save_settings_with_secrets",
                     save_args({{"model", "m1"}, {"apiKey", "sk-123"}, {"__secure", {{"bogus", 1}}}}, {"apiKey"})),
            "");
  EXPECT_EQ(secret("ai-chat", "apiKey"), "sk-123");
  // Compares the exact text, which fixes the two-space indent, the members sorted by key and the
  // absence of a final newline.
  EXPECT_EQ(content(file("ai-chat")),
            "{\n"
            "  \"__secure\": {\n"
            "    \"apiKey\": {\n"
            "      \"present\": true,\n"
            "      \"storage\": \"keyring\",\n"
            "      \"version\": 1\n"
            "    }\n"
            "  },\n"
            "  \"model\": \"m1\"\n"
            "}");
  EXPECT_EQ(call("plugin_get_settings_with_secrets", get_args({"apiKey"})).value(),
            Json::parse(R"({"__secure":{"apiKey":{"present":true,"storage":"keyring","version":1}},
                            "apiKey":"sk-123","model":"m1"})"));
  // The plain read answers the file as stored, without secrets.
  EXPECT_FALSE(call("plugin_get_settings", {{"pluginId", "ai-chat"}}).value().contains("apiKey"));
}

TEST_F(PluginSettings, EmptyNullOrAbsentDeletesTheSecret) {
  for (Json settings : {Json{{"apiKey", ""}}, Json{{"apiKey", nullptr}}, Json::object()}) {
    // Seeded again in each round, so the empty string, null and the absent member must each delete
    // the secret on their own.
    set_secret("ai-chat", "apiKey", "old");
    ASSERT_EQ(error_of("plugin_save_settings_with_secrets", save_args(settings, {"apiKey"})), "") << settings;
    EXPECT_EQ(secret("ai-chat", "apiKey"), std::nullopt);
    const Json back = call("plugin_get_settings_with_secrets", get_args({"apiKey"})).value();
    EXPECT_EQ(back["apiKey"], Json(nullptr));
    EXPECT_EQ(back["__secure"]["apiKey"]["present"], false);
  }
  // No entry to delete is no error.
  EXPECT_EQ(error_of("plugin_save_settings_with_secrets", save_args(Json::object(), {"apiKey"})), "");
}

TEST_F(PluginSettings, WrongTypeOfSecureValueChangesNothing) {
  set_secret("ai-chat", "apiKey", "old");
  put(file("ai-chat"), "{\"model\": \"m0\"}");
  // Taken after the seeding, which itself goes through the store.
  const size_t calls = store_->calls();
  for (Json bad : {Json(5), Json(true), Json::array(), Json::object()}) {
    EXPECT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"model", "m1"}, {"apiKey", bad}}, {"apiKey"})),
              "Secure setting 'apiKey' must be a string or null");
  }
  // An unchanged count means the value types are checked before the store is used at all, not that
  // a change was undone.
  EXPECT_EQ(store_->calls(), calls);
  EXPECT_EQ(secret("ai-chat", "apiKey"), "old");
  EXPECT_EQ(content(file("ai-chat")), "{\"model\": \"m0\"}");
}

TEST_F(PluginSettings, BadSecureKeysAreRefusedBeforeAnyFileOrSecret) {
  for (const char* key : {"__secure", "", "a b", "a/b"}) {
    // A valid key comes first, so the whole list must be checked before any key is acted on.
    // "__secure" is refused because it would collide with the member that holds the records.
    const std::vector<std::string> keys{"apiKey", key};
    EXPECT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"apiKey", "x"}}, keys)),
              "invalid secret field name");
    EXPECT_EQ(error_of("plugin_get_settings_with_secrets", get_args(keys)), "invalid secret field name");
    EXPECT_EQ(error_of("plugin_clear_settings_with_secrets", get_args(keys)), "invalid secret field name");
    // Keys come before the settings type and the id.
    EXPECT_EQ(error_of("plugin_save_settings_with_secrets", save_args(Json::array(), keys, "a/b")),
              "invalid secret field name");
  }
  EXPECT_EQ(store_->calls(), 0u);
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(PluginSettings, BadPluginIds) {
  for (const char* id : {"a/b", ".", "..", "", "a b", "../x"}) {
    EXPECT_EQ(error_of("plugin_get_settings", {{"pluginId", id}}), "invalid plugin id") << id;
    EXPECT_EQ(error_of("plugin_save_settings", {{"pluginId", id}, {"settings", Json::object()}}), "invalid plugin id");
    EXPECT_EQ(error_of("plugin_get_settings_with_secrets", get_args({"apiKey"}, id)), "invalid plugin id");
    EXPECT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"apiKey", "x"}}, {"apiKey"}, id)),
              "invalid plugin id");
    // With no secure keys there is no secret to look up, yet the id must still be refused.
    EXPECT_EQ(error_of("plugin_save_settings_with_secrets", save_args(Json::object(), {}, id)), "invalid plugin id");
    EXPECT_EQ(error_of("plugin_clear_settings_with_secrets", get_args({}, id)), "invalid plugin id");
  }
  // The type of "settings" is checked before the id by the plain save.
  EXPECT_EQ(error_of("plugin_save_settings", {{"pluginId", "a/b"}, {"settings", 1}}), "Settings must be a JSON object");
  EXPECT_EQ(store_->calls(), 0u);
  EXPECT_FALSE(fs::exists(home_ / ".tavo"));
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end at "a". The refusal comes from argument reading, hence the different message.
  EXPECT_EQ(error_of("plugin_get_settings", {{"pluginId", std::string("a\0b", 3)}}),
            "invalid args `pluginId` for command `plugin_get_settings`: contains a NUL byte");
}

TEST_F(PluginSettings, NonObjectAndInvalidFiles) {
  put(file("p"), "[1, 2]");
  // Valid JSON that is not an object reads as empty settings, whereas the truncated text below is
  // an error.
  EXPECT_EQ(call("plugin_get_settings", {{"pluginId", "p"}}).value(), Json::object());
  EXPECT_EQ(call("plugin_get_settings_with_secrets", get_args({}, "p")).value(), Json::object());

  put(file("p"), "{\"a\": ");
  EXPECT_TRUE(error_of("plugin_get_settings", {{"pluginId", "p"}}).starts_with("Invalid settings JSON: "));
  EXPECT_TRUE(error_of("plugin_get_settings_with_secrets", get_args({"k"}, "p")).starts_with("Invalid settings JSON: "));
  // Saves replace an invalid file; the one with secrets starts from an empty record.
  EXPECT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"a", 1}}, {"k"}, "p")), "");
  // "k" was named as secure but had no value in the settings, so it is recorded with "present"
  // false.
  EXPECT_EQ(call("plugin_get_settings", {{"pluginId", "p"}}).value(),
            Json::parse(R"({"__secure":{"k":{"present":false,"storage":"keyring","version":1}},"a":1})"));
  // Broken again because the save above replaced the file with a valid one.
  put(file("p"), "{\"a\": ");
  EXPECT_EQ(error_of("plugin_save_settings", {{"pluginId", "p"}, {"settings", {{"b", 2}}}}), "");
  EXPECT_EQ(content(file("p")), "{\n  \"b\": 2\n}");
}

TEST_F(PluginSettings, PlainSaveKeepsEverythingAsGiven) {
  // The plain save knows no secure keys: "apiKey" stays readable in the file and even a "__secure"
  // of an unusual shape passes through.
  const Json s = Json::parse(R"({"apiKey":"visible","__secure":{"x":[1]}})");
  EXPECT_EQ(error_of("plugin_save_settings", {{"pluginId", "p"}, {"settings", s}}), "");
  // The file is written with its members sorted, so the expected value is sorted too.
  EXPECT_EQ(call("plugin_get_settings", {{"pluginId", "p"}}).value(), sorted_by_key(s));
  EXPECT_EQ(store_->calls(), 0u);
}

TEST_F(PluginSettings, RecordsOfKeysNoLongerPassedStay) {
  set_secret("ai-chat", "old", "o");
  ASSERT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"old", "o"}}, {"old"})), "");
  // This save names only "apiKey"; the record for "old" has to be carried over from the existing
  // file.
  ASSERT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"apiKey", "k"}}, {"apiKey"})), "");
  const Json back = call("plugin_get_settings_with_secrets", get_args({"apiKey"})).value();
  EXPECT_EQ(back["__secure"]["old"]["present"], true);
  EXPECT_EQ(back["__secure"]["apiKey"]["present"], true);
  // Only the keys asked for get a value in the reply, although the record of "old" is still
  // listed.
  EXPECT_FALSE(back.contains("old"));
  // A read with secrets records what it found but writes nothing.
  store_->remove(plugin_secrets::secret_service(), "ai-chat:apiKey");
  EXPECT_EQ(call("plugin_get_settings_with_secrets", get_args({"apiKey"})).value()["__secure"]["apiKey"]["present"],
            false);
  EXPECT_EQ(call("plugin_get_settings", {{"pluginId", "ai-chat"}}).value()["__secure"]["apiKey"]["present"], true);
}

// The first store failure ends the command; earlier secrets stay changed, the file is not written.
TEST_F(PluginSettings, SaveStopsAtTheFirstStoreFailure) {
  put(file("ai-chat"), "{\"v\": 0}");
  set_secret("ai-chat", "c", "old-c");
  // The fault hits only the middle key. Secrets are handled in the order of the keys, so "a" is
  // already written, "b" fails and "c" is never reached.
  store_->inject_fault(Op::Write, {CredentialError::Stage::Access, "boom"}, "ai-chat:b");
  EXPECT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"v", 1}, {"a", "A"}, {"b", "B"}, {"c", nullptr}},
                                                                    {"a", "b", "c"})),
            "failed to write keyring: boom");
  EXPECT_EQ(secret("ai-chat", "a"), "A");
  EXPECT_EQ(secret("ai-chat", "c"), "old-c");
  EXPECT_EQ(content(file("ai-chat")), "{\"v\": 0}");
  EXPECT_EQ(fs::directory_iterator(file("ai-chat").parent_path())->path().filename(), "settings.json");
}

TEST_F(PluginSettings, ReadStopsAtTheFirstStoreFailure) {
  // A failure at the open stage is worded the same whatever the operation; only access failures
  // name the write or delete.
  store_->inject_fault(Op::Read, {CredentialError::Stage::Open, "no bus"}, "ai-chat:b");
  EXPECT_EQ(error_of("plugin_get_settings_with_secrets", get_args({"a", "b", "c"})), "failed to open keyring: no bus");
}

// The file is written out before any secret changes: when it cannot be, no secret is touched.
TEST_F(PluginSettings, FailedFileWriteTouchesNoSecret) {
  set_secret("ai-chat", "b", "old-b");
  const size_t calls = store_->calls();
  // The settings path taken by a directory.
  fs::create_directories(file("ai-chat") / "x");
  // A file cannot be renamed over a directory, so the last step of replacing the settings fails.
  EXPECT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"a", "A"}, {"b", nullptr}}, {"a", "b"})),
            "Failed to write settings: Is a directory (os error 21)");
  fs::remove_all(file("ai-chat"));
  // A full disk (file size limit).
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, because an unprivileged process may raise it again up to the
  // hard one. Eight bytes are far fewer than the 512-character "pad" needs.
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is kept and checked only after the limit is restored, since the limit covers the
  // whole process, including test output sent to a file.
  const std::string err = error_of("plugin_save_settings_with_secrets",
                                   save_args({{"pad", std::string(512, 'x')}, {"a", "A"}, {"b", nullptr}}, {"a", "b"}));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(err, "Failed to write settings: File too large (os error 27)");
  EXPECT_EQ(store_->calls(), calls);
  EXPECT_EQ(secret("ai-chat", "a"), std::nullopt);
  EXPECT_EQ(secret("ai-chat", "b"), "old-b");
  EXPECT_TRUE(fs::is_empty(file("ai-chat").parent_path())) << "no temporary file left";
}

TEST_F(PluginSettings, ClearWithSecrets) {
  // Without a file: the secrets go, a missing one is no error.
  set_secret("p", "a", "A");
  // "b" was never stored, so this also covers deleting a missing secret.
  EXPECT_EQ(error_of("plugin_clear_settings_with_secrets", get_args({"a", "b"}, "p")), "");
  EXPECT_EQ(secret("p", "a"), std::nullopt);

  // With a file: the file goes, the sandbox files stay.
  set_secret("p", "a", "A");
  put(file("p"), "{}");
  put(root_ / "p" / "data" / "f.txt", "keep");
  EXPECT_EQ(error_of("plugin_clear_settings_with_secrets", get_args({"a"}, "p")), "");
  EXPECT_FALSE(fs::exists(file("p")));
  EXPECT_EQ(content(root_ / "p" / "data" / "f.txt"), "keep");
  EXPECT_EQ(secret("p", "a"), std::nullopt);

  // The file cannot be removed: no secret is deleted.
  set_secret("p", "a", "A");
  fs::create_directories(file("p") / "x");
  EXPECT_EQ(error_of("plugin_clear_settings_with_secrets", get_args({"a"}, "p")),
            "Failed to clear settings: Is a directory (os error 21)");
  // The file is removed before the secrets, so a failure there leaves them in place.
  EXPECT_EQ(secret("p", "a"), "A");
  // Unblocks the path so that the next clear gets as far as the store.
  fs::remove_all(file("p"));

  // The first store failure ends it.
  set_secret("p", "b", "B");
  store_->inject_fault(Op::Remove, {CredentialError::Stage::Access, "denied"}, "p:a");
  EXPECT_EQ(error_of("plugin_clear_settings_with_secrets", get_args({"a", "b"}, "p")),
            "failed to delete keyring: denied");
  EXPECT_EQ(secret("p", "b"), "B");
}

TEST_F(PluginSettings, ClearAll) {
  // Nothing exists yet; the command still succeeds and leaves an empty plug-ins directory behind.
  EXPECT_EQ(error_of("plugin_clear_all_settings", Json::object()), "");
  EXPECT_TRUE(fs::is_directory(root_));

  // Recorded secrets go (whatever "present" says); unreadable files keep theirs.
  ASSERT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"apiKey", "k"}}, {"apiKey"})), "");
  set_secret("ai-chat", "stale", "s");
  // Three records, three outcomes: "stale" is deleted although "present" is false, "other" is
  // skipped because its storage is not "keyring", and "bad key" is no valid field name but must
  // not make the command fail.
  put(file("sync"), R"({"__secure":{"stale":{"present":false,"storage":"keyring","version":1},
                                  "other":{"storage":"file"},"bad key":{"storage":"keyring"}}})");
  set_secret("sync", "stale", "s");
  set_secret("sync", "other", "o");
  put(file("broken"), "{");
  set_secret("broken", "apiKey", "b");
  put(root_ / "ai-chat" / "notes.txt", "sandbox");
  // A directory whose name is no valid id must not stop the command, and it is removed with the
  // rest.
  fs::create_directories(root_ / "not a valid id");
  put(root_ / "loose-file", "x");

  EXPECT_EQ(error_of("plugin_clear_all_settings", Json::object()), "");
  EXPECT_EQ(secret("ai-chat", "apiKey"), std::nullopt);
  EXPECT_EQ(secret("ai-chat", "stale"), "s") << "not recorded in the file";
  EXPECT_EQ(secret("sync", "stale"), std::nullopt);
  EXPECT_EQ(secret("sync", "other"), "o") << "not a keyring record";
  EXPECT_EQ(secret("broken", "apiKey"), "b");
  EXPECT_TRUE(fs::is_directory(root_));
  // Sandbox files and loose files go as well, unlike the clear of a single plug-in, which removes
  // only its settings file.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(PluginSettings, ClearAllRemovesNothingWhenASecretCannotBeDeleted) {
  ASSERT_EQ(error_of("plugin_save_settings_with_secrets", save_args({{"apiKey", "k"}}, {"apiKey"})), "");
  store_->inject_fault(Op::Remove, {CredentialError::Stage::Open, "locked"});
  EXPECT_EQ(error_of("plugin_clear_all_settings", Json::object()), "failed to open keyring: locked");
  // Here secrets go before files, the reverse of the single clear. The files hold the only list of
  // which secrets to delete, while the single clear gets its keys from the caller.
  EXPECT_TRUE(fs::exists(file("ai-chat")));
}

TEST_F(PluginSettings, NoSecretInAnyErrorOrStandardError) {
  const std::string value = "sk-SECRET-0123456789";
  ::testing::internal::CaptureStderr();
  std::vector<std::string> errors;
  store_->inject_fault(Op::Write, {CredentialError::Stage::Access, "write refused"});
  errors.push_back(error_of("plugin_save_settings_with_secrets", save_args({{"apiKey", value}}, {"apiKey"})));
  store_->clear_faults();
  // "n" holds an object containing the secret, so the type error must name the key without quoting
  // the value.
  errors.push_back(error_of("plugin_save_settings_with_secrets",
                            save_args({{"apiKey", value}, {"n", Json{{"x", value}}}}, {"apiKey", "n"})));
  // Written straight to the store, bypassing `write_plugin_secret`, to plant an entry that the
  // read must reject without echoing it.
  ASSERT_TRUE(store_->write(plugin_secrets::secret_service(), "ai-chat:apiKey", "tavo-secure:v1:" + value).has_value());
  errors.push_back(error_of("plugin_get_settings_with_secrets", get_args({"apiKey"})));
  ASSERT_TRUE(store_->write(plugin_secrets::secret_service(), "ai-chat:apiKey",
                            "tavo-secure:v1:" + std::string("\xff", 1) + value)
                  .has_value());
  errors.push_back(error_of("plugin_get_settings_with_secrets", get_args({"apiKey"})));
  const std::string err_out = ::testing::internal::GetCapturedStderr();
  for (const auto& e : errors) {
    // An empty text would mean the command succeeded, and the search below would then prove
    // nothing.
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
  }
  EXPECT_EQ(err_out.find("SECRET"), std::string::npos) << err_out;
}

}  // namespace
}  // namespace tavo::plugin_settings
