/*
 * Pins the account key functions by their results and by the exact text of their errors. The
 * phrase tests compare fixed and random entropy with known word sequences, then check
 * normalisation. The envelope tests wrap one root key and change a copy of the envelope, mostly
 * one field at a time, to see which check answers. The sealing tests also call encrypt_blob and
 * decrypt_blob directly, with the subkey and record the account functions use, to plant plaintexts
 * that those functions would not write themselves.
 */
#include "sync/keys/account_keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "secure_storage.hpp"
#include "sync/base/test_tools.hpp"

namespace tavo::sync {
namespace {

using testing::hex;

// Gives n + 1 words: repeat("abandon", 23, "art") is 23 times "abandon " and then "art", which
// makes a 24-word phrase.
std::string repeat(const std::string& word, int n, const std::string& last) {
  std::string s;
  for (int i = 0; i < n; ++i) s += word + " ";
  return s + last;
}

SecretString phrase_of(uint8_t fill) {
  std::array<uint8_t, 32> e;
  e.fill(fill);
  return entropy_to_phrase(e);
}

Key32 key(uint8_t fill) {
  Key32 k;
  std::fill(k.data(), k.data() + 32, fill);
  return k;
}

TEST(RecoveryPhrase, ReferenceVectors) {
  EXPECT_EQ(kBip39English.front(), "abandon");
  EXPECT_EQ(kBip39English.back(), "zoo");
  EXPECT_EQ(phrase_of(0x00).str(), repeat("abandon", 23, "art"));
  EXPECT_EQ(phrase_of(0xff).str(), repeat("zoo", 23, "vote"));
  EXPECT_EQ(phrase_of(0x7f).str(),
            "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful "
            "legal winner thank year wave sausage worth title");
  EXPECT_EQ(phrase_of(0x80).str(),
            "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic "
            "avoid letter advice cage absurd amount doctor acoustic bless");
}

// Needs /usr/bin/python3 with the mnemonic package installed. Entropies go out as one hex line
// each, and the phrases come back in the same order, so line i is compared with ours[i].
TEST(RecoveryPhrase, RandomEntropiesMatchPythonMnemonic) {
  testing::TempDir dir;
  std::string lines;
  std::vector<std::string> ours;
  for (int i = 0; i < 1000; ++i) {
    std::array<uint8_t, 32> e;
    random_fill(e.data(), e.size());
    lines += hex(std::string_view(reinterpret_cast<const char*>(e.data()), 32)) + "\n";
    ours.push_back(entropy_to_phrase(e).str());
  }
  auto in = dir.write("entropies", lines);
  auto out = testing::run("/usr/bin/python3 -c \"import sys\nfrom mnemonic import Mnemonic\nm=Mnemonic('english')\n"
                          "for l in open(sys.argv[1]): print(m.to_mnemonic(bytes.fromhex(l.strip())))\" '" +
                          in.string() + "'");
  std::istringstream theirs(out);
  std::string line;
  size_t i = 0;
  for (; std::getline(theirs, line); ++i) {
    // Stops before ours[i] is read out of range if the script prints more than 1000 lines.
    ASSERT_LT(i, ours.size());
    ASSERT_EQ(ours[i], line) << "entropy " << i;
  }
  // Short or empty output would leave the loop without a mismatch, so this count is what proves
  // that all 1000 phrases were compared.
  EXPECT_EQ(i, 1000u);
}

TEST(RecoveryPhrase, GeneratedPhraseHasValidChecksum) {
  auto p = generate_recovery_phrase();
  ASSERT_TRUE(p);
  // Decode the words back to bits; the last 8 bits are the first byte of SHA-256 of the rest.
  std::istringstream in(p->str());
  std::string w;
  std::vector<int> idx;
  while (in >> w) {
    auto it = std::find(kBip39English.begin(), kBip39English.end(), w);
    ASSERT_NE(it, kBip39English.end()) << w;
    idx.push_back(static_cast<int>(it - kBip39English.begin()));
  }
  ASSERT_EQ(idx.size(), 24u);
  // The extraction loop above skips any run of white space, so a doubled space would pass it
  // unseen.
  EXPECT_EQ(p->str().find("  "), std::string::npos);
  // 24 words of 11 bits are 264 bits, or 33 bytes: 32 of entropy and one of checksum.
  std::array<uint8_t, 33> bits{};
  // Bits are taken from the top of each word index and put at the top of each byte first. For b =
  // 13, the source is word 1, shifted right by 10 - 2 = 8, and the target is byte 1, mask 1 << (7
  // - 5) = 4.
  for (size_t b = 0; b < 264; ++b)
    if (idx[b / 11] >> (10 - b % 11) & 1) bits[b / 8] |= static_cast<uint8_t>(1 << (7 - b % 8));
  EXPECT_EQ(sha256(std::string_view(reinterpret_cast<const char*>(bits.data()), 32))[0], bits[32]);
  // Encoding the decoded bytes again must give the identical text, which also covers letter case
  // and separators.
  EXPECT_EQ(p->str(), entropy_to_phrase(std::span<const uint8_t, 32>(bits.data(), 32)).str());
}

TEST(RecoveryPhrase, Normalisation) {
  // The U+2028 literal is split before "four" because f is a hex digit and would be read into the
  // escape. The case with a NUL passes its length, 8, because a string built from the bare literal
  // would end at the NUL. The two sigmas differ because one ends a word and the other stands
  // alone.
  const std::pair<std::string, std::string> cases[] = {
      {"  Abandon\tART\n\r zoo  ", "abandon art zoo"},
      {"one\xe3\x80\x80two\xc2\xa0three\xe2\x80\xa8" "four", "one two three four"},  // U+3000, NBSP, U+2028
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xcf\x83"},  // final sigma
      {"\xc3\x84pfel STRASSE", "\xc3\xa4pfel strasse"},
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},  // full mapping: U+0130 -> i + U+0307
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"", ""},
      {" \t\n\xe3\x80\x80", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_recovery_phrase(in).str(), out) << in;

  std::string many;
  for (int i = 0; i < 10000; ++i) many += "Word ";
  // Each "Word " is five bytes and the separator after the last word is dropped, which leaves
  // 49999.
  EXPECT_EQ(normalize_recovery_phrase(many).str().size(), 10000u * 5 - 1);
  // message() puts the category in front of the reason; text() is the reason alone.
  EXPECT_EQ(require_recovery_phrase(" \t ").error().message(), "invalid sync argument: recovery phrase must not be empty");
  EXPECT_EQ(require_recovery_phrase("").error().text(), "recovery phrase must not be empty");
}

TEST(RecoveryEnvelope, WrapAndUnwrap) {
  const Key32 root = key(5);
  const std::string phrase = phrase_of(0x80).str();
  auto env = wrap_account_root_key_with_recovery_phrase("account_1", kRecoveryEnvelopeId, 1, root, phrase);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->recipient_type, "recovery_phrase");
  EXPECT_EQ(env->alg, "XChaCha20-Poly1305");
  EXPECT_EQ(env->kdf.mem_kib, 65536u);
  EXPECT_EQ(env->kdf.iterations, 3u);
  EXPECT_EQ(env->kdf.parallelism, 1u);
  // 16 salt bytes become 24 base64 characters, padding included.
  EXPECT_EQ(env->kdf.salt.size(), 24u);
  // The 32 bytes of the root key plus the 16-byte tag.
  EXPECT_EQ(secure_storage::base64_decode(env->ciphertext)->size(), 48u);
  EXPECT_EQ(env->wrapped_json().substr(0, 30), R"({"alg":"XChaCha20-Poly1305","n)");

  // Capitals and extra white space give the same key; one word different does not.
  std::string shouted = "  " + phrase + "\n";
  for (auto& c : shouted) c = c == ' ' ? '\t' : static_cast<char>(std::toupper(c));
  EXPECT_EQ(*unwrap_account_root_key_with_recovery_phrase(*env, shouted), root);
  std::string wrong = phrase_of(0x80).str();
  // Swaps the first word, "letter", for another word of the list, so the failure comes from the
  // derived key and not from a word check.
  wrong.replace(0, 6, "zoo");
  auto bad = unwrap_account_root_key_with_recovery_phrase(*env, wrong);
  EXPECT_EQ(bad.error().message(), "sync crypto error: account recovery phrase unwrap failed");
  EXPECT_EQ(bad.error().category(), SyncErrorCategory::PassphraseFailed);

  // Another account id gives the same error text as a wrong phrase, although the phrase used here
  // is right.
  auto other_id = *env;
  other_id.account_key_id = "account_2";
  EXPECT_EQ(unwrap_account_root_key_with_recovery_phrase(other_id, phrase).error().text(),
            "account recovery phrase unwrap failed");
  auto kind = *env;
  kind.recipient_type = "passphrase";
  // The nonce is broken as well, so the expected text shows that recipient_type is checked before
  // the nonce is decoded.
  kind.nonce = "!";
  EXPECT_EQ(unwrap_account_root_key_with_recovery_phrase(kind, phrase).error().text(),
            "account key envelope recipient_type must be recovery_phrase");
  auto alg = *env;
  alg.alg = "AES-GCM";
  EXPECT_EQ(unwrap_account_root_key_with_recovery_phrase(alg, phrase).error().text(),
            "unsupported account root key wrap alg");
  EXPECT_EQ(unwrap_account_root_key_with_recovery_phrase(*env, "\n\n").error().text(), "recovery phrase must not be empty");
  EXPECT_EQ(wrap_account_root_key_with_recovery_phrase("a", "e", 1, root, " ").error().text(),
            "recovery phrase must not be empty");
}

TEST(RecoveryEnvelope, WordsOutsideTheListStillWork) {
  const Key32 root = key(6);
  auto env = *wrap_account_root_key_with_recovery_phrase("account_1", kRecoveryEnvelopeId, 2, root, "not bip39 at all");
  auto nonce = env;
  // Valid base64, but 12 bytes where XChaCha20 takes 24, so the length check answers and not the
  // decoder.
  nonce.nonce = secure_storage::base64_encode(std::string(12, 'n'));
  EXPECT_EQ(unwrap_account_root_key_with_recovery_phrase(nonce, "not bip39 at all").error().text(),
            "invalid wrap nonce length");
  EXPECT_EQ(*unwrap_account_root_key_with_recovery_phrase(env, "NOT BIP39 AT ALL"), root);
}

TEST(AccountSealing, WorkspaceKeysAndMetadata) {
  const Key32 root = key(1), wk = key(2);
  auto sealed = *encrypt_workspace_key_for_account(root, "account_1", "ws", 3, wk);
  EXPECT_EQ(*decrypt_workspace_key_for_account(root, "account_1", "ws", 3, sealed), wk);
  // Version 4 changes the record's JSON and with it the hash, so the blob is refused before any
  // decryption is tried.
  EXPECT_EQ(decrypt_workspace_key_for_account(root, "account_1", "ws", 4, sealed).error().text(), "aad hash mismatch");
  // A 31-byte value sealed in the same place is refused after opening.
  auto short_key = *encrypt_blob(derive_account_subkey(root, kAccountWorkspaceWrapLabel, "account_1"),
                                 WorkspaceKeyForAccountAad{"account_1", "ws", 3}, std::string(31, 'k'));
  EXPECT_EQ(decrypt_workspace_key_for_account(root, "account_1", "ws", 3, short_key).error().text(),
            "invalid workspace key length");

  auto meta = *encrypt_workspace_metadata(root, "account_1", "ws", 1, DisplayMetadata::make("Notes \"home\""));
  EXPECT_EQ(decrypt_workspace_metadata(root, "account_1", "ws", 1, meta)->name, "Notes \"home\"");
  // The other account id changes both the subkey and the record. The hash is compared first, so
  // the text is the mismatch and not "decrypt failed".
  EXPECT_EQ(decrypt_workspace_metadata(root, "account_2", "ws", 1, meta).error().text(), "aad hash mismatch");
  auto dev = encrypt_device_metadata(root, "account_1", "ws", "dev", 1, DisplayMetadata::make("Laptop"));
  ASSERT_TRUE(dev);
  // The header declares no decrypt function for device names, so the blob is opened by hand. This
  // fixes the label, the record and the exact JSON, member order included.
  EXPECT_EQ(decrypt_blob(derive_account_subkey(root, kAccountDeviceMetadataLabel, "account_1"),
                         DeviceMetadataAad{"account_1", "ws", "dev", 1}, *dev)
                .value(),
            R"({"schema_version":1,"name":"Laptop"})");

  const Key32 sub = derive_account_subkey(root, kAccountMetadataLabel, "account_1");
  // Seals any JSON under the key and record that decrypt_workspace_metadata expects, so only its
  // parser is left to refuse it.
  auto seal_meta = [&](std::string_view json) { return *encrypt_blob(sub, WorkspaceMetadataAad{"account_1", "ws", 1}, json); };
  auto odd = decrypt_workspace_metadata(root, "account_1", "ws", 1, seal_meta(R"({"x":true,"name":"N","schema_version":7})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->schema_version, 7);
  EXPECT_EQ(odd->name, "N");
  EXPECT_EQ(decrypt_workspace_metadata(root, "account_1", "ws", 1, seal_meta(R"({"name":"N"})")).error().text(),
            "missing field `schema_version`");
  EXPECT_EQ(decrypt_workspace_metadata(root, "account_1", "ws", 1, seal_meta(R"({"schema_version":1,"name":"a","name":"b"})"))
                .error()
                .text(),
            "duplicate field `name`");
}

}  // namespace
}  // namespace tavo::sync
