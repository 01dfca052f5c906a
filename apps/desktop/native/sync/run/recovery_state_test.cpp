// The recovery state and the recovery envelope over real HTTP against the loopback stand-in.
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "sync/keys/account_keys.hpp"
#include "sync/client/client.hpp"
#include "sync/client/test_support.hpp"
#include "sync/run/commands.hpp"

namespace tavo::sync {
namespace {

namespace ct = client::testing;

// gtest takes ownership of an environment passed to AddGlobalTestEnvironment. Registering it from
// a namespace-level initializer gets it in before main runs the tests.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new ct::StandinEnvironment());

// A failed result becomes its message, so one string comparison checks both the value and the
// error path.
std::string state_json(const SyncResult<SyncAccountRecoveryState>& s) {
  if (!s) return s.error().message();
  Json j;
  to_json(j, *s);
  return j.dump();
}

class RecoveryStateStandin : public ct::StandinTest {};

TEST_F(RecoveryStateStandin, AccountWithoutAndWithItsRecoveryEnvelope) {
  platform::MemoryCredentialStore store;
  const auto c = ct::signed_in();
  EXPECT_EQ(state_json(account_recovery_state(c, store)),
            R"({"configured":false,"recoveryPhraseConfigured":false,"applied":false,"recoveryPhraseSaved":false})");
  // No recorded request shows that the envelopes are not listed while the account has no key.
  EXPECT_FALSE(ct::last_request("ListAccountKeyEnvelopes").is_object());

  // A recovery envelope made here, stored by the service, opened from the service's listing.
  Key32 root;
  random_fill(root.data(), root.size());
  const std::string id = "account_00112233445566778899aabbccddeeff";
  const std::string phrase = generate_recovery_phrase()->str();
  // This env is the envelope; it hides the environment pointer of the same name for the rest of
  // the test.
  auto env = *wrap_account_root_key_with_recovery_phrase(id, kRecoveryEnvelopeId, 1, root, phrase);
  client::CreateAccountKeyInput in;
  in.account_key_id = id;
  in.crypto_version = "tavo-sync-v1";
  in.envelope_id = env.envelope_id;
  in.recipient_type = client::SyncAccountKeyRecipientType::SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_RECOVERY_PHRASE;
  in.key_version = 1;
  in.kdf_params_json = env.kdf.to_json();
  const std::string wrapped = env.wrapped_json();
  in.encrypted_envelope.assign(wrapped.begin(), wrapped.end());
  ASSERT_TRUE(c.create_account_key(in));

  EXPECT_EQ(state_json(account_recovery_state(c, store)),
            R"({"configured":true,"accountKeyId":")" + id +
                R"(","recoveryPhraseConfigured":true,"applied":false,"recoveryPhraseSaved":false})");
  auto listed = c.list_account_key_envelopes();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto& e = listed->front();
  // The envelope is rebuilt from the listing alone. Getting the same root back shows that the id,
  // the KDF parameters and the wrapped key survive the round trip through the service.
  AccountRecoveryKeyEnvelope back;
  back.account_key_id = e.account_key_id;
  back.envelope_id = e.envelope_id;
  back.kdf = *parse_argon2id_kdf_params(e.kdf_params_json);
  auto w = *parse_wrapped_key(std::string(e.encrypted_envelope.begin(), e.encrypted_envelope.end()));
  back.alg = w.alg;
  back.nonce = w.nonce;
  back.ciphertext = w.ciphertext;
  EXPECT_EQ(*unwrap_account_root_key_with_recovery_phrase(back, phrase), root);

  // Until here the service held the envelope while the store was empty, hence applied was false.
  // The root key and the phrase in the store turn the two local flags to true.
  ASSERT_TRUE(keys::remember_account_root_key(store, id, root));
  ASSERT_TRUE(keys::remember_account_recovery_phrase(store, id, phrase));
  EXPECT_EQ(state_json(account_recovery_state(c, store)),
            R"({"configured":true,"accountKeyId":")" + id +
                R"(","recoveryPhraseConfigured":true,"applied":true,"recoveryPhraseSaved":true})");

  // A recovery envelope listed for another account key id does not count.
  ct::script("ListAccountKeyEnvelopes",
             R"({"envelopes":[{"accountKeyId":"account_ffffffffffffffffffffffffffffffff","envelopeId":"recovery:v1",)"
             R"("recipientType":"SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_RECOVERY_PHRASE","keyVersion":"1"},)"
             R"({"accountKeyId":")" + id + R"(","envelopeId":"device:1","recipientType":"SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_DEVICE","keyVersion":"1"}]})");
  // Each scripted envelope misses on one point: the first has the recovery type but another key
  // id, the second the right id but the device type. The local flags stay true because the store
  // has not changed.
  EXPECT_EQ(state_json(account_recovery_state(c, store)),
            R"({"configured":true,"accountKeyId":")" + id +
                R"(","recoveryPhraseConfigured":false,"applied":true,"recoveryPhraseSaved":true})");

  // Service failures end the state with the client's error.
  ct::script_error("GetAccountKeyState", "unauthenticated", "token expired");
  // The scripted "token expired" text does not come through; the unauthenticated code is reported
  // as a login error.
  EXPECT_EQ(state_json(account_recovery_state(c, store)),
            "sync login is required");
}

}  // namespace
}  // namespace tavo::sync
