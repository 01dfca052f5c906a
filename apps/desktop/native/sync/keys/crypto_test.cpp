/*
 * Checks the sync cryptography against known answers: published vectors for the primitives,
 * command-line tools for key derivation, literal JSON for the canonical records, and exact error
 * messages for the failures. The later tests build on what the earlier ones pin down: a record's
 * canonical JSON is hashed into a blob's header and authenticated with a wrapped key, and a
 * passphrase becomes the key that opens an envelope. Many failing inputs carry two faults at once,
 * so the message they expect also fixes the order of the checks. The helpers at the top make keys,
 * and those before the envelope tests seal a workspace key the way another client would, with the
 * cheapest derivation settings.
 */
#include "sync/keys/crypto.hpp"

#include <gtest/gtest.h>

#include "secure_storage.hpp"
#include "sync/base/test_tools.hpp"

namespace tavo::sync {
namespace {

using testing::hex;
using testing::unhex;

// The optional is dereferenced unchecked, so the hex has to decode to exactly 32 bytes.
Key32 key_of(std::string_view hexkey) { return *Key32::from(unhex(hexkey)); }

// Keys with different fill values stand for unrelated keys: 8 is the wrong key for a blob sealed
// under 7, 3 serves as a signing seed and 9 as the workspace key inside envelopes.
Key32 test_key(uint8_t fill = 7) {
  Key32 k;
  std::fill(k.data(), k.data() + 32, fill);
  return k;
}

TEST(SyncCrypto, XChaChaDraftVector) {
  const Key32 key = key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  auto sealed = aead_encrypt(key, nonce, aad, plain);
  ASSERT_TRUE(sealed);
  // The last 16 bytes, on their own line of the literal, are the tag; the ciphertext before it is
  // as long as the plaintext.
  EXPECT_EQ(hex(*sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97688"
            "12f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  EXPECT_EQ(aead_decrypt(key, nonce, aad, *sealed), plain);
  // One extra byte of associated data must make authentication fail, though key, nonce and
  // ciphertext are right.
  EXPECT_FALSE(aead_decrypt(key, nonce, aad + "x", *sealed));
}

TEST(SyncCrypto, Ed25519Rfc8032) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // Ed25519 signatures are deterministic, so they can be compared byte for byte. The public key is
  // compared too, because it is derived from the seed and never passed in.
  for (const auto& [seed, pub, msg, sig] : cases) {
    SigningKey k(key_of(seed));
    auto s = k.sign(unhex(msg));
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(k.public_key().data()), 32)), pub);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(s.data()), 64)), sig);
  }
}

TEST(SyncCrypto, Argon2idRfc9106) {
  // The numbers are memory in KiB, iterations, lanes and output length. Argon2 needs at least 8
  // KiB for each lane, so 32 KiB is the least that 4 lanes accept.
  auto tag = argon2id(std::string(32, '\x01'), std::string(16, '\x02'), std::string(8, '\x03'),
                      std::string(12, '\x04'), 32, 3, 4, 32);
  ASSERT_TRUE(tag);
  EXPECT_EQ(hex(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(SyncCrypto, PassphraseKekMatchesArgon2Command) {
  if (!testing::have_tool("argon2")) GTEST_SKIP() << "argon2 command missing (scripts/setup installs it)";
  Argon2idKdfParams kdf;
  kdf.salt = secure_storage::base64_encode("0123456789abcdef");
  // Only the salt is set, so this also pins the default costs: 65536 KiB is 2 to the power 16,
  // hence -m 16 below, with -t 3 and -p 1. Changing a default breaks the match with the command.
  auto kek = passphrase_kek("correct horse", kdf);
  ASSERT_TRUE(kek);
  // The command takes the raw 16-character salt while the parameters hold it in base64, so the
  // match shows that the salt is decoded before use. printf %s keeps a newline out of the
  // passphrase.
  EXPECT_EQ(hex(kek->view()),
            testing::run("printf %s 'correct horse' | argon2 0123456789abcdef -id -t 3 -m 16 -p 1 -l 32 -r"));
}

TEST(SyncCrypto, PassphraseKekChecksInOrder) {
  // Starts from valid, cheap settings and applies one change, so an error can only come from that
  // change. With one lane, 8 KiB is the lowest memory allowed.
  auto with = [](auto change) {
    Argon2idKdfParams k;
    k.salt = secure_storage::base64_encode("saltsaltsaltsalt");
    k.mem_kib = 8;
    k.iterations = 1;
    change(k);
    return k;
  };
  // The smallest memory depends on the lanes: 2 lanes need 16 KiB, so 15 is too small. With
  // 16777216 lanes and 0xFFFFFFFF KiB both caps are exceeded and the thread count is the one
  // reported. In "c2FsdB==" the B at offset 5 has a low bit set that no decoded byte uses. The
  // 4-byte salt passes the parameter checks and is refused by the derivation itself, hence the
  // other prefix.
  const std::pair<Argon2idKdfParams, const char*> cases[] = {
      {with([](auto& k) { k.name = "Argon2id"; }), "sync crypto error: unknown key derivation \"Argon2id\" (this device knows argon2id)"},
      {with([](auto& k) { k.salt = "c2FsdA"; }), "sync serialization error: invalid argon2id salt: invalid padding"},
      {with([](auto& k) { k.salt = "c2FsdB=="; }), "sync serialization error: invalid argon2id salt: non-zero trailing bits at offset 5"},
      {with([](auto& k) { k.salt = "c2F-dA=="; }), "sync serialization error: invalid argon2id salt: invalid symbol at offset 3"},
      {with([](auto& k) { k.mem_kib = 15, k.parallelism = 2; }), "sync crypto error: invalid argon2id params: memory cost is too small"},
      {with([](auto& k) { k.mem_kib = 7; }), "sync crypto error: invalid argon2id params: memory cost is too small"},
      {with([](auto& k) { k.iterations = 0; }), "sync crypto error: invalid argon2id params: time cost is too small"},
      {with([](auto& k) { k.parallelism = 0; }), "sync crypto error: invalid argon2id params: not enough threads"},
      {with([](auto& k) { k.parallelism = 16777216, k.mem_kib = 0xFFFFFFFF; }), "sync crypto error: invalid argon2id params: too many threads"},
      {with([](auto& k) { k.mem_kib = 1048577; }), "sync crypto error: invalid argon2id params: memory cost is too large"},
      {with([](auto& k) { k.iterations = 17; }), "sync crypto error: invalid argon2id params: time cost is too large"},
      {with([](auto& k) { k.parallelism = 17, k.mem_kib = 1024; }), "sync crypto error: invalid argon2id params: too many threads"},
      {with([](auto& k) { k.salt = secure_storage::base64_encode(std::string(65, 's')); }),
       "sync crypto error: invalid argon2id params: salt is too long"},
      {with([](auto& k) { k.salt = secure_storage::base64_encode("salt"); }), "sync crypto error: argon2id failed: salt is too short"},
  };
  for (const auto& [kdf, msg] : cases) {
    auto r = passphrase_kek("pw", kdf);
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error().message(), msg);
  }
  // At the edges of the caps and the lower bound the derivation runs.
  EXPECT_TRUE(passphrase_kek("pw", with([](auto& k) { k.mem_kib = 16, k.parallelism = 2; })));
  // 64 bytes is exactly kMaxArgonSaltLen; the 65-byte salt among the cases above is the first
  // length refused.
  EXPECT_TRUE(passphrase_kek("pw", with([](auto& k) { k.salt = secure_storage::base64_encode(std::string(64, 's')); })));
}

TEST(SyncCrypto, SubkeysMatchB3sumKeyed) {
  if (!testing::have_tool("b3sum")) GTEST_SKIP() << "b3sum missing";
  testing::TempDir dir;
  Key32 parent;
  // The bytes run 1, 8, 15 up to 218 without wrapping, so no two are equal and a key read in the
  // wrong order would change the hash.
  for (size_t i = 0; i < 32; ++i) parent.data()[i] = static_cast<uint8_t>(i * 7 + 1);
  auto keyfile = dir.write("key", parent.view());
  const std::string_view labels[] = {kCommitBodyLabel, kPackLabel, kCheckpointLabel, kAccountWorkspaceWrapLabel,
                                     kAccountMetadataLabel, kAccountDeviceMetadataLabel};
  for (auto label : labels) {
    // The context ends in a two-byte UTF-8 character, so bytes above 0x7f must reach the hash
    // unchanged.
    const std::string context = "ws-\xc3\xa9";
    // The zero byte is appended as a char; written inside a string literal it would end the text
    // there and the file would lack the separator.
    auto msgfile = dir.write("msg", std::string(label) + '\0' + context);
    // b3sum --keyed reads the 32 raw key bytes from standard input, so the message has to come
    // from a file.
    EXPECT_EQ(hex(derive_subkey(parent, label, context).view()),
              testing::run("b3sum --keyed --no-names '" + msgfile.string() + "' < '" + keyfile.string() + "'"))
        << label;
  }
  EXPECT_NE(derive_subkey(parent, kPackLabel, "w"), derive_subkey(parent, kCheckpointLabel, "w"));
  // Without the zero byte between label and context, both calls would hash the same "abc" and give
  // one key for two purposes.
  EXPECT_NE(derive_subkey(parent, "a", "bc"), derive_subkey(parent, "ab", "c"));
}

TEST(SyncCrypto, CanonicalJsonRecords) {
  EXPECT_EQ(*canonical_json(KeyEnvelopeAad::passphrase("w1", "e1")),
            R"({"format":"tavo.sync.key-envelope","version":1,"workspace_id":"w1","envelope_id":"e1","recipient_type":"passphrase"})");
  // The exact length catches stray whitespace or a trailing newline, either of which would change
  // the authenticated bytes.
  EXPECT_EQ(canonical_json(KeyEnvelopeAad::passphrase("w1", "e1"))->size(), 116u);
  // Parents keep the order given, here p2 before p1, and a negative sequence number is written as
  // a plain integer.
  EXPECT_EQ(*canonical_json(CommitBodyAad::make("w", "c", "merge", {"p2", "p1"}, "d", -3, "b")),
            R"({"format":"tavo.sync.commit-body","version":1,"workspace_id":"w","commit_id":"c","commit_kind":"merge",)"
            R"("parents":["p2","p1"],"author_device_id":"d","device_seq":-3,"body_object_id":"b"})");
  EXPECT_EQ(*canonical_json(PackAad::make("a\"\\/\x01\x08\t\n\x0c\r\x1f\xc3\xa9", "o", "content_pack", "c")),
            "{\"format\":\"tavo.sync.pack\",\"version\":1,\"workspace_id\":\"a\\\"\\\\/\\u0001\\b\\t\\n\\f\\r\\u001f\xc3\xa9\","
            "\"object_id\":\"o\",\"object_kind\":\"content_pack\",\"commit_id\":\"c\"}");
  EXPECT_EQ(*canonical_json(WorkspaceKeyForAccountAad{"acc", "w", 3}),
            R"({"format":"tavo.sync.workspace-key-for-account","version":1,"account_key_id":"acc","workspace_id":"w","workspace_key_version":3})");
  EXPECT_EQ(*canonical_json(WorkspaceMetadataAad{"acc", "w", 2}),
            R"({"format":"tavo.sync.workspace-metadata","version":1,"account_key_id":"acc","workspace_id":"w","metadata_version":2})");
  EXPECT_EQ(*canonical_json(DeviceMetadataAad{"acc", "w", "d", 1}),
            R"({"format":"tavo.sync.device-metadata","version":1,"account_key_id":"acc","workspace_id":"w","device_id":"d","metadata_version":1})");
  // Only two fields are given; the recipient type in the output comes from the default in the
  // struct.
  EXPECT_EQ(*canonical_json(AccountRecoveryEnvelopeAad{"acc", "recovery:v1"}),
            R"({"format":"tavo.sync.account-key-envelope","version":1,"account_key_id":"acc","envelope_id":"recovery:v1","recipient_type":"recovery_phrase"})");
}

TEST(SyncBlob, SealAndOpen) {
  const Key32 key = test_key();
  const auto aad = PackAad::make("w", "o", "content_pack", "c");
  auto empty = encrypt_blob(key, aad, "");
  ASSERT_TRUE(empty);
  // The 72-byte header plus the 16-byte tag, with no ciphertext between them.
  EXPECT_EQ(empty->size(), 88u);
  EXPECT_EQ(*decrypt_blob(key, aad, *empty), "");
  // Sealing the same text twice under the same key and record shows which parts of a blob are
  // fresh and which are fixed.
  auto a = *encrypt_blob(key, aad, "hello"), b = *encrypt_blob(key, aad, "hello");
  EXPECT_EQ(a.size(), 72u + 5 + 16);
  // Bytes 0 to 12 are the magic with its closing zero, then come version 1, algorithm 1 and the
  // nonce length, 0x18 or 24. The explicit length of 16 is needed because the literal contains a
  // zero byte.
  EXPECT_EQ(a.substr(0, 16), std::string("TAVOSYNCBLOB\0\x01\x01\x18", 16));
  // The nonce sits at bytes 16 to 39 and is new for each seal, which is why the ciphertexts differ
  // too.
  EXPECT_NE(a.substr(16, 24), b.substr(16, 24));
  EXPECT_NE(a.substr(72), b.substr(72));
  // Bytes 40 to 71 hold the hash of the record, which depends on neither nonce nor plaintext and
  // so matches in both blobs.
  EXPECT_EQ(a.substr(40, 32), b.substr(40, 32));
  EXPECT_EQ(*decrypt_blob(key, aad, b), "hello");
  auto parsed = parse_blob(a);
  ASSERT_TRUE(parsed);
  // The parsed ciphertext still has its tag, so for "hello" it is 21 bytes long.
  EXPECT_EQ(parsed->ciphertext, a.substr(72));
  const auto [h, n] = encrypted_blob_metadata("");
  EXPECT_EQ(h, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(n, 0u);
  auto cb = CommitBodyAad::make("w", "c", "incremental", {"a", "b"}, "d", 1, "o");
  auto body = *encrypt_commit_body(key, cb, "{}");
  EXPECT_EQ(*decrypt_commit_body(key, cb, body), "{}");
  auto swapped = cb;
  // Parent order is part of the record, so swapping two parents changes the JSON and its hash. The
  // blob is then refused at the header comparison, before any decryption.
  std::swap(swapped.parents[0], swapped.parents[1]);
  EXPECT_EQ(decrypt_commit_body(key, swapped, body).error().text(), "aad hash mismatch");
}

TEST(SyncBlob, OpenChecksInOrder) {
  const Key32 key = test_key();
  const auto aad = PackAad::make("w", "o", "content_pack", "c");
  // One valid blob of 72 + 7 + 16 = 95 bytes; most cases below are cut from it or change one of
  // its bytes.
  const std::string good = *encrypt_blob(key, aad, "payload");
  auto with_byte = [&](size_t at, char v) {
    std::string b = good;
    b[at] = v;
    return b;
  };
  // The reader's own hash in a header sealed under another record: decryption decides.
  std::string rehashed = *encrypt_blob(key, PackAad::make("w", "o", "checkpoint_pack", "c"), "payload");
  // The header stores the SHA-256 of the record's canonical JSON, so writing this value over bytes
  // 40 to 71 gets the blob past the hash comparison.
  const auto h = sha256(*canonical_json(aad));
  rehashed.replace(40, 32, reinterpret_cast<const char*>(h.data()), 32);
  // Exactly 72 bytes pass the length check, yet leave nothing for the tag, so the failure comes
  // from decryption.
  std::string header_only = good.substr(0, 72);

  // The order fixed here is length, magic, version, algorithm, nonce length, record hash, then
  // decryption. 71 bytes of 'x' are reported as too short although their magic is wrong as well. A
  // flipped nonce byte cannot be told from a damaged ciphertext, so both read "decrypt failed".
  const std::pair<std::string, std::string> cases[] = {
      {"", "sync crypto error: encrypted blob is too short"},
      {good.substr(0, 71), "sync crypto error: encrypted blob is too short"},
      {std::string(71, 'x'), "sync crypto error: encrypted blob is too short"},
      {with_byte(0, 'X'), "sync crypto error: invalid encrypted blob magic"},
      {with_byte(12, '\x01'), "sync crypto error: invalid encrypted blob magic"},
      {with_byte(13, '\x02'), "unsupported sync version: 2"},
      {with_byte(14, '\x02'), "sync crypto error: unsupported encrypted blob algorithm"},
      {with_byte(15, '\x0c'), "sync crypto error: invalid encrypted blob nonce length"},
      {with_byte(16, good[16] ^ 1), "sync crypto error: decrypt failed"},
      {with_byte(40, good[40] ^ 1), "sync crypto error: aad hash mismatch"},
      {with_byte(72, good[72] ^ 1), "sync crypto error: decrypt failed"},
      {good.substr(0, good.size() - 1), "sync crypto error: decrypt failed"},
      {header_only, "sync crypto error: decrypt failed"},
      {rehashed, "sync crypto error: decrypt failed"},
  };
  for (const auto& [blob, msg] : cases) {
    auto r = decrypt_blob(key, aad, blob);
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error().message(), msg) << blob.size();
    // Blob failures carry the Unknown category even when decryption fails, unlike a wrong
    // passphrase on an envelope, which has a category of its own.
    EXPECT_EQ(r.error().category(), SyncErrorCategory::Unknown);
  }
  // Every length up to the header, and every header byte changed in turn.
  for (size_t n = 0; n <= 72; ++n)
    EXPECT_EQ(decrypt_blob(key, aad, good.substr(0, n)).error().text(), n < 72 ? "encrypted blob is too short" : "decrypt failed")
        << n;
  for (size_t at = 0; at < 72; ++at) {
    // Flipping bit 0x40 changes any byte, so no header position can be ignored by the reader. At
    // byte 13 version 1 becomes 0x41, which is the 65 in the expected message.
    auto r = decrypt_blob(key, aad, with_byte(at, static_cast<char>(good[at] ^ 0x40)));
    ASSERT_FALSE(r) << at;
    const std::string want = at < 13   ? "sync crypto error: invalid encrypted blob magic"
                             : at == 13 ? "unsupported sync version: 65"
                             : at == 14 ? "sync crypto error: unsupported encrypted blob algorithm"
                             : at == 15 ? "sync crypto error: invalid encrypted blob nonce length"
                             : at < 40  ? "sync crypto error: decrypt failed"
                                        : "sync crypto error: aad hash mismatch";
    EXPECT_EQ(r.error().message(), want) << at;
  }
  // Version is checked before the algorithm byte.
  std::string both = with_byte(13, '\x02');
  both[14] = '\x09';
  EXPECT_EQ(decrypt_blob(key, aad, both).error(), SyncError::unsupported_version(2));
  EXPECT_EQ(decrypt_blob(key, PackAad::make("w", "o", "checkpoint_pack", "c"), good).error().text(), "aad hash mismatch");
  // A wrong key shows up only at decryption, since the header fields checked before it do not
  // depend on the key.
  EXPECT_EQ(decrypt_blob(test_key(8), aad, good).error().text(), "decrypt failed");
}

TEST(SyncSignature, PayloadAndSignature) {
  const Key32 seed = test_key(3);
  const SigningKey key(seed);
  // Only the parents and the references vary; the other fields stay fixed, so differences between
  // payloads come from these two lists.
  auto make = [](std::vector<std::string> parents, std::vector<std::string> refs) {
    return CommitSignaturePayload::make("w", "c", "incremental", "", std::move(parents), "d", -1, "b",
                                        std::string(64, 'a'), 99, std::move(refs));
  };
  // The references differ in order but hold the same values, with "a" twice. Both payloads must
  // sort to a, a, m, z and so give the same JSON.
  auto p1 = make({"p1", "p2"}, {"z", "a", "m", "a"});
  auto p2 = make({"p1", "p2"}, {"a", "m", "z", "a"});
  EXPECT_EQ(*p1.to_json(), *p2.to_json());
  EXPECT_EQ(*sign_commit_payload(key, p1), *sign_commit_payload(key, p2));
  // Parents are not sorted, because their order carries meaning; swapping them must change the
  // signed text.
  EXPECT_NE(*make({"p2", "p1"}, {}).to_json(), *make({"p1", "p2"}, {}).to_json());
  EXPECT_EQ(*make({}, {}).to_json(),
            R"({"workspace_id":"w","commit_id":"c","commit_kind":"incremental","expected_head_commit_id":"",)"
            R"("parent_commit_ids":[],"author_device_id":"d","device_seq":-1,"body_object_id":"b",)"
            R"("body_ciphertext_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","body_size_bytes":99,)"
            R"("referenced_object_ids":[]})");
  // The duplicate "a" survives the sorting, so a signer that dropped repeats would produce a
  // different payload.
  EXPECT_EQ(*p1.to_json(), *make({"p1", "p2"}, {"a", "a", "m", "z"}).to_json());

  // An independent verifier accepts the signature.
  testing::TempDir dir;
  auto sig = *sign_commit_payload(key, p1);
  auto msg = dir.write("msg", *p1.to_json());
  auto sigf = dir.write("sig", std::string_view(reinterpret_cast<const char*>(sig.data()), 64));
  auto pub = hex(std::string_view(reinterpret_cast<const char*>(key.public_key().data()), 32));
  // The message file holds exactly the bytes of to_json, which is what was signed. verify raises
  // an exception on a mismatch, so "ok" is printed only for a valid signature. This step needs
  // python3 with its cryptography package on the machine.
  EXPECT_EQ(testing::run("/usr/bin/python3 -c \"import sys\n"
                         "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
                         "k=Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[1]))\n"
                         "k.verify(open(sys.argv[2],'rb').read(), open(sys.argv[3],'rb').read()); print('ok')\" " +
                         pub + " '" + sigf.string() + "' '" + msg.string() + "'"),
            "ok");
}

// A passphrase envelope as another client makes it.
struct Listed {
  // unlock_workspace_key_from_envelopes is a template that reads its records by member name, so
  // these names have to match the ones it uses.
  std::string workspace_id, envelope_id;
  // A plain int is enough, as the template casts the value to int and treats 1 as passphrase.
  int recipient_type;
  int64_t key_version;
  std::string kdf_params_json;
  // The listing passed on holds only views into this vector and the strings above, so the records
  // must stay alive until the unlock returns.
  std::vector<uint8_t> encrypted_envelope;
};

// The lowest costs one lane allows, since the envelope tests derive a key many times. The salt is
// fixed, so two calls give equal parameters and, for one passphrase, the same key.
Argon2idKdfParams cheap_kdf() {
  Argon2idKdfParams k;
  k.salt = secure_storage::base64_encode("0123456789abcdef");
  k.mem_kib = 8;
  k.iterations = 1;
  return k;
}

// Derives a key from the passphrase and seals the workspace key with it under a fresh nonce. The
// workspace and envelope ids go in as associated data, so the envelope opens only when listed
// under the same two ids.
Listed make_envelope(std::string_view passphrase, const Key32& wk, std::string ws = "w1", std::string env = "e1") {
  auto kdf = cheap_kdf();
  auto kek = *passphrase_kek(passphrase, kdf);
  const std::string nonce = random_bytes(24);
  auto ct = *aead_encrypt(kek, nonce, *canonical_json(KeyEnvelopeAad::passphrase(ws, env)), wk.view());
  WrappedKey w{"XChaCha20-Poly1305", secure_storage::base64_encode(nonce), secure_storage::base64_encode(ct)};
  auto json = w.to_json();
  // The ids may be moved only here, after the associated data above has been built from them.
  return {std::move(ws), std::move(env), 1, 1, kdf.to_json(), std::vector<uint8_t>(json.begin(), json.end())};
}

// Replaces only the wrapped key's JSON, leaving the ids and derivation parameters as they were.
void set_json(Listed& l, std::string_view json) { l.encrypted_envelope.assign(json.begin(), json.end()); }

TEST(SyncEnvelope, UnlockFromListing) {
  const Key32 wk = test_key(9);
  auto good = make_envelope("pw", wk);
  auto device = good;
  // Same contents as the good envelope, but type 2 is not a passphrase recipient, so the choice
  // has to pass over it.
  device.recipient_type = 2;
  auto other = make_envelope("other", wk);
  {
    // The device entry is skipped, the good one is tried, and the one under another passphrase
    // after it does no harm.
    std::vector<Listed> list{device, good, other};
    auto k = unlock_workspace_key_from_envelopes(list, "pw");
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, wk);
  }
  {
    std::vector<Listed> list{device, other, good};  // only the first passphrase envelope counts
    // There is no second try with the good envelope, although it would open with this passphrase.
    EXPECT_EQ(unlock_workspace_key_from_envelopes(list, "pw").error().message(),
              "sync crypto error: workspace key unwrap failed");
  }
  EXPECT_EQ(unlock_workspace_key_from_envelopes(std::vector<Listed>{}, "pw").error().message(),
            "invalid sync argument: no passphrase key envelope found");
  // text() is the message without its category prefix, which is why "invalid sync argument: " is
  // absent here.
  EXPECT_EQ(unlock_workspace_key_from_envelopes(std::vector<Listed>{device}, "pw").error().text(),
            "no passphrase key envelope found");
  // Listed under another workspace: the associated data differs.
  auto moved = good;
  moved.workspace_id = "w2";
  EXPECT_EQ(unlock_workspace_key_from_envelopes(std::vector<Listed>{moved}, "pw").error().text(),
            "workspace key unwrap failed");
}

TEST(SyncEnvelope, EnvelopeJsonForms) {
  const Key32 wk = test_key(9);
  const auto base = make_envelope("pw", wk);
  const std::string wrapped(base.encrypted_envelope.begin(), base.encrypted_envelope.end());
  // The valid envelope is parsed so that its real fields can be put back into altered JSON; a
  // rejection then comes from the altered part.
  auto w = *parse_wrapped_key(wrapped);
  auto k = *parse_argon2id_kdf_params(base.kdf_params_json);

  // Accepted: an extra member, the array form, members in another order.
  const std::string ok_wrapped[] = {
      "{\"x\":[1,{}],\"alg\":\"" + w.alg + "\",\"nonce\":\"" + w.nonce + "\",\"ciphertext\":\"" + w.ciphertext + "\"} \n",
      "[\"" + w.alg + "\",\"" + w.nonce + "\",\"" + w.ciphertext + "\"]",
  };
  for (const auto& text : ok_wrapped) {
    auto l = base;
    set_json(l, text);
    auto r = unlock_workspace_key_from_envelopes(std::vector<Listed>{l}, "pw");
    EXPECT_TRUE(r) << text << ": " << r.error().message();
  }
  auto kdf_ok = base;
  // The array form is positional: name, salt, memory, iterations, parallelism. The values equal
  // those of cheap_kdf, as any other cost would derive a different key and the unwrap would fail.
  kdf_ok.kdf_params_json = "[\"argon2id\",\"" + k.salt + "\",8,1,1]";
  EXPECT_TRUE(unlock_workspace_key_from_envelopes(std::vector<Listed>{kdf_ok}, "pw"));

  std::string url_safe_nonce = w.nonce;
  // '-' and '_' belong to the URL-safe alphabet, while only standard base64 is accepted. Decoding
  // stops at the first one, hence offset 0 in the expected message.
  url_safe_nonce[0] = '-';
  url_safe_nonce[1] = '_';
  // Valid base64 of 12 bytes, so it decodes and is refused for its length, as the nonce must have
  // 24.
  const std::string short_nonce = secure_storage::base64_encode(std::string(12, 'n'));
  struct Case {
    std::string wrapped;
    std::string kdf;
    std::string message_start;
  };
  // Ten million characters are a multiple of four, so this is valid base64 for 7,500,000 bytes. It
  // must be refused by the 64-byte cap on the salt and not as malformed text.
  const std::string big_salt = "{\"name\":\"argon2id\",\"salt\":\"" + std::string(10'000'000, 'A') +
                               "\",\"mem_kib\":8,\"iterations\":1,\"parallelism\":1}";
  // The AES case also has a nonce that cannot be decoded, which shows the algorithm is checked
  // first. The ciphertext is 32 + 16 = 48 bytes or 64 characters without padding, so cutting one
  // leaves 63 and a padding error. 4294967296 is one more than a u32 can hold.
  const Case cases[] = {
      {wrapped + " x", base.kdf_params_json, "sync serialization error: trailing characters at line 1"},
      {wrapped, base.kdf_params_json + "}", "sync serialization error: trailing characters"},
      {"{\"alg\":\"" + w.alg + "\",\"nonce\":\"" + w.nonce + "\"}", base.kdf_params_json,
       "sync serialization error: missing field `ciphertext`"},
      {"[\"" + w.alg + "\"]", base.kdf_params_json, "sync serialization error: invalid length 1"},
      {"{\"alg\":\"AES\",\"nonce\":\"!\",\"ciphertext\":\"\"}", base.kdf_params_json,
       "sync crypto error: unsupported workspace key wrap alg"},
      {"{\"alg\":\"" + w.alg + "\",\"nonce\":\"" + short_nonce + "\",\"ciphertext\":\"" + w.ciphertext + "\"}",
       base.kdf_params_json, "sync serialization error: invalid wrap nonce length"},
      {"{\"alg\":\"" + w.alg + "\",\"nonce\":\"" + url_safe_nonce + "\",\"ciphertext\":\"" + w.ciphertext + "\"}",
       base.kdf_params_json, "sync serialization error: invalid wrap nonce: invalid symbol at offset 0"},
      {"{\"alg\":\"" + w.alg + "\",\"nonce\":\"" + w.nonce + "\",\"ciphertext\":\"" +
           w.ciphertext.substr(0, w.ciphertext.size() - 1) + "\"}",
       base.kdf_params_json, "sync serialization error: invalid wrap ciphertext: invalid padding"},
      {wrapped, R"({"name":"argon2id","salt":"MDEyMzQ1Njc4OWFiY2RlZg==","mem_kib":-8,"iterations":1,"parallelism":1})",
       "sync serialization error: invalid value: integer `-8`, expected u32"},
      {wrapped, R"({"name":"argon2id","salt":"MDEyMzQ1Njc4OWFiY2RlZg==","mem_kib":8.5,"iterations":1,"parallelism":1})",
       "sync serialization error: invalid type: floating point `8.5`, expected u32"},
      {wrapped, R"({"name":"argon2id","salt":"MDEyMzQ1Njc4OWFiY2RlZg==","mem_kib":"8","iterations":1,"parallelism":1})",
       "sync serialization error: invalid type: string \"8\", expected u32"},
      {wrapped, R"({"name":"argon2id","salt":"MDEyMzQ1Njc4OWFiY2RlZg==","mem_kib":4294967296,"iterations":1,"parallelism":1})",
       "sync serialization error: invalid value: integer `4294967296`, expected u32"},
      {wrapped, R"({"name":"argon2id","salt":"MDEyMzQ1Njc4OWFiY2RlZg==","iterations":1,"parallelism":1})",
       "sync serialization error: missing field `mem_kib`"},
      {wrapped, R"({"name":"argon2id","salt":"MDEyMzQ1Njc4OWFiY2RlZg","mem_kib":8,"iterations":1,"parallelism":1})",
       "sync serialization error: invalid argon2id salt: invalid padding"},
      {wrapped, big_salt, "sync crypto error: invalid argon2id params: salt is too long"},
  };
  for (const auto& c : cases) {
    auto l = base;
    set_json(l, c.wrapped);
    l.kdf_params_json = c.kdf;
    auto r = unlock_workspace_key_from_envelopes(std::vector<Listed>{l}, "pw");
    ASSERT_FALSE(r) << c.message_start;
    // Only the start is compared, because parser messages may go on with a position in the text.
    EXPECT_EQ(r.error().message().substr(0, c.message_start.size()), c.message_start) << r.error().message();
  }
}

TEST(SyncEnvelope, UnwrapChecksInOrder) {
  const Key32 wk = test_key(9);
  const auto l = make_envelope("pw", wk);
  auto w = *parse_wrapped_key(std::string(l.encrypted_envelope.begin(), l.encrypted_envelope.end()));
  PassphraseKeyEnvelope env{"w1", "e1", "passphrase", cheap_kdf(), w.alg, w.nonce, w.ciphertext, 1};
  // The unchanged envelope has to open first, otherwise the failures below would prove nothing
  // about the fields they change.
  ASSERT_TRUE(unwrap_workspace_key_with_passphrase(env, "pw"));
  // Each of the next copies breaks two fields, and the error must name the earlier check:
  // recipient type, then algorithm, then key derivation, then nonce, then ciphertext.
  auto e1 = env;
  e1.recipient_type = "device";
  e1.alg = "x";
  EXPECT_EQ(unwrap_workspace_key_with_passphrase(e1, "pw").error().text(), "key envelope recipient_type must be passphrase");
  auto e2 = env;
  // Differs from the accepted name only in case, so the algorithm comparison must be exact.
  e2.alg = "xchacha20-poly1305";
  e2.kdf.name = "scrypt";
  EXPECT_EQ(unwrap_workspace_key_with_passphrase(e2, "pw").error().text(), "unsupported workspace key wrap alg");
  auto e3 = env;
  e3.kdf.name = "scrypt";
  e3.nonce = "!";
  EXPECT_EQ(unwrap_workspace_key_with_passphrase(e3, "pw").error().text(), "unknown key derivation \"scrypt\" (this device knows argon2id)");
  EXPECT_EQ(unwrap_workspace_key_with_passphrase(e3, "pw").error().category(), SyncErrorCategory::Unknown);
  auto e4 = env;
  e4.nonce = secure_storage::base64_encode(std::string(12, 'n'));
  e4.ciphertext = "!";
  EXPECT_EQ(unwrap_workspace_key_with_passphrase(e4, "pw").error().text(), "invalid wrap nonce length");
  // A wrapped value that is not 32 bytes.
  auto kek = *passphrase_kek("pw", cheap_kdf());
  const std::string nonce = random_bytes(24);
  auto e5 = env;
  e5.nonce = secure_storage::base64_encode(nonce);
  // Sealed with the right key and record, so it authenticates; only the length check after
  // decryption can refuse the 31 bytes.
  e5.ciphertext = secure_storage::base64_encode(
      *aead_encrypt(kek, nonce, *canonical_json(KeyEnvelopeAad::passphrase("w1", "e1")), std::string(31, 'k')));
  EXPECT_EQ(unwrap_workspace_key_with_passphrase(e5, "pw").error().text(), "invalid workspace key length");
  // A wrong passphrase gets its own category, so callers can tell it from a malformed or
  // unsupported envelope.
  EXPECT_EQ(unwrap_workspace_key_with_passphrase(env, "PW").error().category(), SyncErrorCategory::PassphraseFailed);
}

}  // namespace
}  // namespace tavo::sync
