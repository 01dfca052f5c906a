/*
 * Checks the key functions against an in-memory credential store: the exact entry names, round
 * trips, absent items, damaged values, store failures and the separate service of a preview build.
 * Most tests go through the remember, read and forget calls, while the value checks write entries
 * beneath them to plant content those calls would not produce. Each test creates its own store, so
 * entries do not carry over from one to another.
 */
#include "sync/keys/keys.hpp"

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "secure_storage.hpp"
#include "variant.hpp"

namespace tavo::sync::keys {
namespace {

// Fills all 32 bytes with one value, so keys made from different numbers compare unequal.
Key32 key(uint8_t fill) {
  Key32 k;
  std::fill(k.data(), k.data() + 32, fill);
  return k;
}

// The expected names are written out in full so that a change of format, which would cut users off
// from stored entries, fails here.
TEST(SyncKeys, AccountNames) {
  EXPECT_EQ(service_name(), "zoh.tavo.desktop.sync-keys");
  EXPECT_EQ(passphrase_account("v1"), "vault:v1:passphrase:v1");
  EXPECT_EQ(workspace_key_account("v1"), "vault:v1:workspace-key:v1");
  EXPECT_EQ(device_signing_key_account("v1"), "vault:v1:device-signing-key:v1");
  EXPECT_EQ(root_key_account("account_ab"), "sync-account:account_ab:root-key:v1");
  EXPECT_EQ(recovery_phrase_account("account_ab"), "sync-account:account_ab:recovery-phrase:v1");
}

TEST(SyncKeys, RoundTripsAndAbsentItems) {
  platform::MemoryCredentialStore store;
  // The dereference opens the result, so this expects a successful read that found nothing, not an
  // error.
  EXPECT_EQ(*read_remembered_passphrase(store, "v1"), std::nullopt);
  EXPECT_EQ(*read_remembered_workspace_key(store, "v1"), std::nullopt);
  EXPECT_FALSE(read_device_signing_key(store, "v1")->has_value());
  EXPECT_EQ(*read_account_root_key(store, "a"), std::nullopt);
  EXPECT_EQ(*read_account_recovery_phrase(store, "a"), std::nullopt);
  // Forgetting items that were never stored must succeed.
  EXPECT_TRUE(forget_passphrase(store, "v1"));
  EXPECT_TRUE(forget_workspace_key(store, "v1"));
  EXPECT_TRUE(forget_device_signing_key(store, "v1"));

  // The outer spaces show that a passphrase comes back untrimmed.
  ASSERT_TRUE(remember_passphrase(store, "v1", "  spaced pass  "));
  EXPECT_EQ((*read_remembered_passphrase(store, "v1"))->str(), "  spaced pass  ");
  ASSERT_TRUE(remember_workspace_key(store, "v1", key(1)));
  // A second vault in the same store must not overwrite the first one's key.
  ASSERT_TRUE(remember_workspace_key(store, "v2", key(2)));
  EXPECT_EQ(**read_remembered_workspace_key(store, "v1"), key(1));
  EXPECT_EQ(**read_remembered_workspace_key(store, "v2"), key(2));

  auto dev = random_device_signing_key();
  ASSERT_TRUE(remember_device_signing_key(store, "v1", dev));
  // Two separate reads must both match the generated key, which shows that the stored seed is
  // enough to rebuild it.
  auto a = **read_device_signing_key(store, "v1");
  auto b = **read_device_signing_key(store, "v1");
  EXPECT_EQ(a.public_key(), dev.public_key());
  EXPECT_EQ(a.public_key(), b.public_key());

  ASSERT_TRUE(remember_account_root_key(store, "a", key(3)));
  ASSERT_TRUE(remember_account_recovery_phrase(store, "a", "abandon art"));
  // Removing one vault item must leave the account entries in the same store untouched.
  ASSERT_TRUE(forget_device_signing_key(store, "v1"));
  EXPECT_FALSE(read_device_signing_key(store, "v1")->has_value());
  EXPECT_EQ(**read_account_root_key(store, "a"), key(3));
  EXPECT_EQ((*read_account_recovery_phrase(store, "a"))->str(), "abandon art");
}

TEST(SyncKeys, StoredValueChecks) {
  platform::MemoryCredentialStore store;
  const auto svc = service_name();
  // Writes through secure_storage directly, because the remember functions for keys take typed
  // keys and could not store a wrong length. A failed ASSERT_TRUE leaves just this lambda, not the
  // test around it.
  auto put = [&](const std::string& account, std::string_view bytes) {
    ASSERT_TRUE(secure_storage::write_bytes(store, svc, account, bytes));
  };
  // 31 and 33 bytes sit on either side of the required 32. Here message() includes the "sync
  // crypto error: " prefix, while text() below gives the bare reason.
  put(workspace_key_account("v"), std::string(31, 'k'));
  EXPECT_EQ(read_remembered_workspace_key(store, "v").error().message(),
            "sync crypto error: remembered workspace key has invalid length");
  put(workspace_key_account("v"), std::string(33, 'k'));
  EXPECT_EQ(read_remembered_workspace_key(store, "v").error().text(), "remembered workspace key has invalid length");
  put(root_key_account("a"), "");
  EXPECT_EQ(read_account_root_key(store, "a").error().text(), "remembered account root key has invalid length");
  // The entry must hold a 32-byte seed, so a 64-byte value is refused.
  put(device_signing_key_account("v"), std::string(64, 's'));
  EXPECT_EQ(read_device_signing_key(store, "v").error().text(), "remembered device signing key has invalid length");
  // The bytes 0xFF and 0xFE cannot occur in valid UTF-8.
  put(passphrase_account("v"), "bad \xff\xfe");
  EXPECT_EQ(read_remembered_passphrase(store, "v").error().text(), "remembered passphrase is not valid UTF-8");
  // The explicit length of 4 is needed because the string has a NUL in the middle and would
  // otherwise end after "a". The last byte, 0xC0, is what makes it invalid.
  put(recovery_phrase_account("a"), std::string("a\0b\xc0", 4));
  EXPECT_EQ(read_account_recovery_phrase(store, "a").error().text(), "remembered recovery phrase is not valid UTF-8");

  // A plain stored text without the prefix reads as its own bytes.
  ASSERT_TRUE(store.write(svc, passphrase_account("plain"), "typed by hand"));
  EXPECT_EQ((*read_remembered_passphrase(store, "plain"))->str(), "typed by hand");
  // Without the prefix the 32 characters are taken as the key bytes themselves, with no decoding.
  ASSERT_TRUE(store.write(svc, workspace_key_account("plain"), std::string(32, 'p')));
  EXPECT_EQ((*read_remembered_workspace_key(store, "plain"))->view(), std::string(32, 'p'));
  // The prefix makes the rest be decoded, and "@" is not a base64 symbol, so it fails at offset 0.
  // This happens inside secure_storage, hence a storage error and not a crypto one.
  ASSERT_TRUE(store.write(svc, workspace_key_account("bad64"), "tavo-secure:v1:@@@@"));
  EXPECT_EQ(read_remembered_workspace_key(store, "bad64").error().message(),
            "sync storage error: invalid keyring payload encoding: invalid symbol at offset 0");
}

TEST(SyncKeys, StoreFailuresAreStorageErrors) {
  platform::MemoryCredentialStore store;
  // One fault per operation. The stage shapes the message: Open gives "failed to open keyring",
  // while Access names the operation, such as "failed to write keyring".
  store.inject_fault(platform::MemoryCredentialStore::Op::Read, {platform::CredentialError::Stage::Open, "locked"});
  store.inject_fault(platform::MemoryCredentialStore::Op::Write, {platform::CredentialError::Stage::Access, "denied"});
  store.inject_fault(platform::MemoryCredentialStore::Op::Remove, {platform::CredentialError::Stage::Access, "busy"});
  auto r = read_account_root_key(store, "a");
  EXPECT_TRUE(r.error().is(SyncError::Kind::Storage));
  EXPECT_EQ(r.error().text(), "failed to open keyring: locked");
  EXPECT_EQ(remember_workspace_key(store, "v", key(1)).error().text(), "failed to write keyring: denied");
  // Unlike a missing entry, a real removal failure must reach the caller.
  EXPECT_EQ(forget_passphrase(store, "v").error().text(), "failed to delete keyring: busy");
}

TEST(SyncKeys, PreviewBuildUsesItsOwnService) {
  platform::MemoryCredentialStore release;
  ASSERT_TRUE(remember_workspace_key(release, "v", key(1)));
  // EXPECT_EXIT runs the block in a child process, so the changed identifier does not leak into
  // other tests. The child exits with 0 if the service name has the preview suffix and the key
  // stored under the release service is not found.
  EXPECT_EXIT(
      {
        variant::set_identifier(variant::kPreviewIdentifier);
        const bool ok = service_name() == "zoh.tavo.desktop.sync-keys.preview" &&
                        read_remembered_workspace_key(release, "v").value() == std::nullopt;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavo::sync::keys
