/*
 * Checks the secret functions against an in-memory credential store: how entries are addressed,
 * that bad names are refused before the store is called, a round of write, read and delete, raw
 * stored texts, and store faults. Stores are created per test or per case, so neither entries nor
 * call counts carry over.
 */
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "plugin_secrets.hpp"
#include "variant.hpp"

namespace tavo::plugin_secrets {
namespace {

using platform::MemoryCredentialStore;

TEST(PluginSecrets, EntryAddress) {
  EXPECT_EQ(secret_account("ai-chat", "apiKey").value(), "ai-chat:apiKey");
  EXPECT_EQ(secret_account("a.b_c-1", "x.Y_z-2").value(), "a.b_c-1:x.Y_z-2");
  EXPECT_EQ(secret_service(), variant::keychain_service("plugin-secrets"));
  // Compares just the start, because the build variant may add a suffix.
  EXPECT_TRUE(secret_service().starts_with("zoh.tavo.desktop.plugin-secrets"));
}

TEST(PluginSecrets, BadIdsAndNamesNeverReachTheStore) {
  struct Case {
    // std::string rather than a C string, so that the id with a NUL keeps all three bytes.
    std::string id, key;
    const char* message;
  } cases[] = {
      {"a:b", "apiKey", "invalid plugin id"},
      {"a:b", "__secure", "invalid plugin id"},  // the id is checked first
      {"", "apiKey", "invalid plugin id"},
      {".", "apiKey", "invalid plugin id"},
      {"..", "apiKey", "invalid plugin id"},
      {"a/b", "apiKey", "invalid plugin id"},
      {"a b", "apiKey", "invalid plugin id"},
      {std::string("a\0b", 3), "apiKey", "invalid plugin id"},
      {"ai-chat", "__secure", "invalid secret field name"},
      {"ai-chat", "", "invalid secret field name"},
      {"ai-chat", "a/b", "invalid secret field name"},
      {"ai-chat", "a:b", "invalid secret field name"},
      {"ai-chat", "\xc3\xa9", "invalid secret field name"},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    EXPECT_EQ(read_plugin_secret(store, c.id, c.key).error().display(), c.message) << c.id << " " << c.key;
    EXPECT_EQ(write_plugin_secret(store, c.id, c.key, "v").error().display(), c.message);
    EXPECT_EQ(delete_plugin_secret(store, c.id, c.key).error().display(), c.message);
    // Zero calls after three operations proves that the names were checked first; the error texts
    // alone wouldn't show that.
    EXPECT_EQ(store.calls(), 0u);
  }
  // "." and ".." are refused as whole ids only.
  EXPECT_TRUE(secret_account("...", "..").has_value());
}

TEST(PluginSecrets, ReadWriteDelete) {
  MemoryCredentialStore store;
  // A missing entry is treated differently by the two calls: the read succeeds with no value, the
  // delete fails.
  EXPECT_EQ(read_plugin_secret(store, "ai-chat", "apiKey").value(), std::nullopt);
  EXPECT_EQ(delete_plugin_secret(store, "ai-chat", "apiKey").error().display(), "plugin secret not found");

  ASSERT_TRUE(write_plugin_secret(store, "ai-chat", "apiKey", "first").has_value());
  ASSERT_TRUE(write_plugin_secret(store, "ai-chat", "apiKey", "second").has_value());
  EXPECT_EQ(read_plugin_secret(store, "ai-chat", "apiKey").value(), "second");
  // Looks at the raw entry: a value is stored encoded behind a versioned prefix, not as given. The
  // second write replaced the first under the same account.
  EXPECT_EQ(store.read(secret_service(), "ai-chat:apiKey").value(), "tavo-secure:v1:c2Vjb25k");

  // An empty value is a real entry: it reads back as "" and can be deleted, and only then does the
  // read give none.
  ASSERT_TRUE(write_plugin_secret(store, "ai-chat", "apiKey", "").has_value());
  EXPECT_EQ(read_plugin_secret(store, "ai-chat", "apiKey").value(), "");
  EXPECT_TRUE(delete_plugin_secret(store, "ai-chat", "apiKey").has_value());
  EXPECT_EQ(read_plugin_secret(store, "ai-chat", "apiKey").value(), std::nullopt);
}

// Puts raw text into the store and reads it through the normal function. Text without the prefix
// comes back as it stands; behind the prefix, both a bad encoding and decoded bytes that aren't
// UTF-8 end in an error.
TEST(PluginSecrets, StoredTextsFromOutside) {
  struct Case {
    const char* stored;
    const char* value;  // or the error text
    bool ok;
  } cases[] = {
      {"plain-key", "plain-key", true},
      {"tavo-secure:v1:/w==", "invalid utf-8 plugin secret: invalid utf-8 sequence of 1 bytes from index 0", false},
      {"tavo-secure:v1:YcOo4g==", "invalid utf-8 plugin secret: incomplete utf-8 byte sequence from index 3", false},
      {"tavo-secure:v1:YeKCKA==", "invalid utf-8 plugin secret: invalid utf-8 sequence of 2 bytes from index 1", false},
      {"tavo-secure:v1:w6k=", "\xc3\xa9", true},
      {"tavo-secure:v1:YQ", "invalid keyring payload encoding: invalid padding", false},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    // "p:k" is the account that id "p" and field "k" lead to, written by hand to bypass
    // write_plugin_secret.
    ASSERT_TRUE(store.write(secret_service(), "p:k", c.stored).has_value());
    auto r = read_plugin_secret(store, "p", "k");
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value) << c.stored;
    } else {
      EXPECT_EQ(r.error().display(), c.value) << c.stored;
    }
  }
}

// The stage and the operation choose the start of the message: a fault at Open speaks of opening,
// one at Access during a removal speaks of deleting. Neither may be mistaken for a missing entry.
TEST(PluginSecrets, StoreFailuresPassThrough) {
  MemoryCredentialStore store;
  store.inject_fault(MemoryCredentialStore::Op::Read, {platform::CredentialError::Stage::Open, "no bus"});
  store.inject_fault(MemoryCredentialStore::Op::Remove, {platform::CredentialError::Stage::Access, "denied"});
  EXPECT_EQ(read_plugin_secret(store, "p", "k").error().display(), "failed to open keyring: no bus");
  EXPECT_EQ(delete_plugin_secret(store, "p", "k").error().display(), "failed to delete keyring: denied");
}

}  // namespace
}  // namespace tavo::plugin_secrets
