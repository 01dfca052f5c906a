/*
 * Turns random bytes into a 24-word recovery phrase, seals the account root key under a key
 * derived from such a phrase, and seals workspace keys and display metadata under subkeys of the
 * root key. Wrapping and unwrapping normalize the phrase in the same way, so letter case and
 * spacing make no difference. Ids go into each encryption as associated data, and decryption has
 * to be given the same ones. Buffers for phrase text are sized ahead, because a string that grows
 * leaves its old bytes behind in memory.
 */
#include "sync/keys/account_keys.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "common/result.hpp"
#include "secure_storage.hpp"
#include "sync/base/json_read.hpp"

namespace tavo::sync {

SecretString entropy_to_phrase(std::span<const uint8_t, 32> entropy) {
  const auto check = sha256(std::string_view(reinterpret_cast<const char*>(entropy.data()), 32));
  SecretArray<33> bits;
  std::copy(entropy.begin(), entropy.end(), bits.data());
  // The first byte of the SHA-256 is the checksum: 256 bits of entropy and 8 of checksum make 264,
  // which is 24 words of 11 bits.
  bits.data()[32] = check[0];
  SecretString out;
  // The longest word of the English list has 8 letters, so 9 bytes a word, space included, hold
  // the phrase without a reallocation.
  out.mut().reserve(24 * 9);
  for (size_t w = 0; w < 24; ++w) {
    uint32_t index = 0;
    // Bits are read from the highest of each byte down and may cross bytes: word 1 takes bits 11
    // to 21, from the low five bits of byte 1 to the high six of byte 2. Eleven bits give an index
    // from 0 to 2047.
    for (size_t b = w * 11; b < w * 11 + 11; ++b) index = index << 1 | ((bits.data()[b / 8] >> (7 - b % 8)) & 1);
    if (w) out.mut() += ' ';
    out.mut() += kBip39English[index];
  }
  return out;
}

SyncResult<SecretString> generate_recovery_phrase() {
  SecretArray<32> entropy;
  random_fill(entropy.data(), entropy.size());
  return entropy_to_phrase(std::span<const uint8_t, 32>(entropy.data(), 32));
}

namespace {

// UTF-16 buffer wiped when dropped.
struct U16 {
  // To be sized before text goes in: growing it later would free a buffer that the destructor does
  // not wipe.
  std::vector<UChar> v;
  ~U16() {
    if (!v.empty()) wipe(v.data(), v.size() * sizeof(UChar));
  }
};

void append_utf8(SecretString& out, const UChar* s, int32_t n) {
  if (n == 0) return;
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  // This first call only measures. With no room to write it reports a buffer overflow, and ICU
  // does nothing when handed a failed status, so err is reset before the real call.
  u_strToUTF8WithSub(nullptr, 0, &len, s, n, 0xFFFD, nullptr, &err);
  err = U_ZERO_ERROR;
  SecretString piece{std::string(static_cast<size_t>(len), '\0')};
  u_strToUTF8WithSub(piece.mut().data(), len, &len, s, n, 0xFFFD, nullptr, &err);
  // Growth goes through a second SecretString instead of the string's own reallocation, which
  // would free the old buffer with phrase text still in it.
  if (out.str().capacity() < out.str().size() + piece.str().size()) {
    SecretString grown{std::string()};
    grown.mut().reserve((out.str().size() + piece.str().size()) * 2);
    grown.mut() += out.view();
    out = std::move(grown);
  }
  out.mut() += piece.view();
}

void append_lower(SecretString& out, const UChar* s, int32_t n) {
  U16 lower;
  lower.v.resize(static_cast<size_t>(n) * 3 + 4);  // full lower-casing grows a piece at most threefold
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = u_strToLower(lower.v.data(), static_cast<int32_t>(lower.v.size()), s, n, "", &err);
  if (U_FAILURE(err)) len = 0;
  append_utf8(out, lower.v.data(), len);
}

}  // namespace

SecretString normalize_recovery_phrase(std::string_view text) {
  U16 u;
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  // One unit more than measured leaves room for the terminator and keeps the buffer non-empty for
  // empty input.
  u.v.resize(static_cast<size_t>(len) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(u.v.data(), static_cast<int32_t>(u.v.size()), &len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  SecretString out;
  // Room for the largest lower-case expansion, so the text is never moved and left behind.
  out.mut().reserve(text.size() * 5 + 16);
  int32_t i = 0, start = -1;
  // Appends the word from start up to end, lower-cased and with one space before it unless it is
  // the first. Without an open word it does nothing, so runs of white space and white space at
  // either end leave no trace.
  auto flush = [&](int32_t end) {
    if (start < 0) return;
    if (!out.empty()) out.mut() += ' ';
    append_lower(out, u.v.data() + start, end - start);
    start = -1;
  };
  // For "  Apple\tZOO " start becomes 2, the tab at 7 flushes units 2 to 6, ZOO is flushed by the
  // space at 11, and the result is "apple zoo".
  while (i < len) {
    // Kept because U16_NEXT moves i past the character, by two units for a surrogate pair, and the
    // word ends before it.
    const int32_t at = i;
    UChar32 c;
    U16_NEXT(u.v.data(), i, len, c);
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      flush(at);
    } else if (start < 0) {
      start = at;
    }
  }
  flush(len);
  return out;
}

SyncResult<SecretString> require_recovery_phrase(std::string_view text) {
  auto n = normalize_recovery_phrase(text);
  // The test comes after normalizing, so text of white space alone counts as empty too.
  if (n.empty()) return std::unexpected(SyncError::invalid_argument("recovery phrase must not be empty"));
  return n;
}

SyncResult<AccountRecoveryKeyEnvelope> wrap_account_root_key_with_recovery_phrase(std::string_view account_key_id,
                                                                                  std::string_view envelope_id,
                                                                                  int64_t key_version,
                                                                                  const Key32& root_key,
                                                                                  std::string_view phrase) {
  // These parameters are stored in the envelope, as unwrapping needs the same ones to derive the
  // same key from the phrase.
  auto kdf = Argon2idKdfParams::generate();
  TAVO_TRY(auto normalized, require_recovery_phrase(phrase));
  TAVO_TRY(auto kek, passphrase_kek(normalized.view(), kdf));
  AccountRecoveryEnvelopeAad aad{std::string(account_key_id), std::string(envelope_id)};
  // The ids are authenticated along with the key but not encrypted: an envelope whose
  // account_key_id or envelope_id is altered no longer opens. Unwrapping must rebuild these bytes
  // exactly.
  TAVO_TRY(auto json, canonical_json(aad));
  const std::string nonce = random_bytes(kNonceLen);
  auto sealed = aead_encrypt(kek, nonce, json, root_key.view());
  if (!sealed) return std::unexpected(SyncError::crypto("account root key wrap failed"));
  // recipient_type and alg are not assigned here, so their defaults have to be the values the
  // unwrap function tests for.
  AccountRecoveryKeyEnvelope e;
  e.account_key_id = std::string(account_key_id);
  e.envelope_id = std::string(envelope_id);
  e.kdf = std::move(kdf);
  e.nonce = secure_storage::base64_encode(nonce);
  e.ciphertext = secure_storage::base64_encode(*sealed);
  e.key_version = key_version;
  return e;
}

SyncResult<Key32> unwrap_account_root_key_with_recovery_phrase(const AccountRecoveryKeyEnvelope& envelope,
                                                               std::string_view phrase) {
  // Both tests come before the phrase is used, so an envelope of another kind is refused without
  // the cost of the key derivation.
  if (envelope.recipient_type != "recovery_phrase")
    return std::unexpected(SyncError::invalid_argument("account key envelope recipient_type must be recovery_phrase"));
  if (envelope.alg != "XChaCha20-Poly1305")
    return std::unexpected(SyncError::crypto("unsupported account root key wrap alg"));
  TAVO_TRY(auto normalized, require_recovery_phrase(phrase));
  TAVO_TRY(auto kek, passphrase_kek(normalized.view(), envelope.kdf));
  TAVO_TRY(auto nonce, decode_wrap_nonce(envelope.nonce));
  TAVO_TRY(auto ciphertext, decode_wrap_ciphertext(envelope.ciphertext));
  TAVO_TRY(auto json, canonical_json(AccountRecoveryEnvelopeAad{envelope.account_key_id, envelope.envelope_id}));
  auto plain = aead_decrypt(kek, nonce, json, ciphertext);
  // A wrong phrase and altered data look the same to the cipher, so one error stands for both.
  if (!plain) return std::unexpected(SyncError::crypto("account recovery phrase unwrap failed"));
  // The decrypted bytes move into a SecretString at once, and the key is made from a view of it.
  SecretString held{std::move(*plain)};
  auto key = Key32::from(held.view());
  if (!key) return std::unexpected(SyncError::crypto("invalid account root key length"));
  return std::move(*key);
}

// This is the plaintext sealed by the metadata functions below, and parse_display_metadata reads
// it back; a renamed member would make stored metadata unreadable.
std::string DisplayMetadata::to_json() const {
  return CanonicalJson().integer("schema_version", schema_version).text("name", name).finish();
}

SyncResult<DisplayMetadata> parse_display_metadata(std::string_view text) {
  static constexpr std::string_view kNames[] = {"schema_version", "name"};
  TAVO_TRY(auto doc, json_read::parse(text));
  // Both an object and an array in the order of kNames are accepted. The indexes in order and in
  // the getters below are positions in kNames, so they must change together.
  TAVO_TRY(auto f, json_read::Fields::open(doc, kNames, true, "DisplayMetadata"));
  constexpr size_t order[] = {0, 1};
  TAVO_TRY_VOID(f.require(order));
  DisplayMetadata m;
  TAVO_TRY(m.schema_version, f.u8(0));
  TAVO_TRY(m.name, f.text(1));
  return m;
}

SyncResult<std::string> encrypt_workspace_key_for_account(const Key32& root_key, std::string_view account_key_id,
                                                          std::string_view workspace_id, int64_t workspace_key_version,
                                                          const Key32& workspace_key) {
  // The label and the account key id go into the subkey, which keeps this use of the root key
  // apart from the metadata ones. Decryption derives it from the same label, so changing that
  // would lock out stored blobs.
  const Key32 sub = derive_account_subkey(root_key, kAccountWorkspaceWrapLabel, account_key_id);
  return encrypt_blob(sub, WorkspaceKeyForAccountAad{std::string(account_key_id), std::string(workspace_id), workspace_key_version},
                      workspace_key.view());
}

SyncResult<Key32> decrypt_workspace_key_for_account(const Key32& root_key, std::string_view account_key_id,
                                                    std::string_view workspace_id, int64_t workspace_key_version,
                                                    std::string_view sealed) {
  const Key32 sub = derive_account_subkey(root_key, kAccountWorkspaceWrapLabel, account_key_id);
  // Opens only with the account, workspace and key version it was sealed with; a wrong version
  // fails here instead of returning a key.
  TAVO_TRY(auto plain, decrypt_blob(sub, WorkspaceKeyForAccountAad{std::string(account_key_id), std::string(workspace_id),
                                                                   workspace_key_version},
                                    sealed));
  SecretString held{std::move(plain)};
  auto key = Key32::from(held.view());
  if (!key) return std::unexpected(SyncError::crypto("invalid workspace key length"));
  return std::move(*key);
}

SyncResult<std::string> encrypt_workspace_metadata(const Key32& root_key, std::string_view account_key_id,
                                                   std::string_view workspace_id, int64_t metadata_version,
                                                   const WorkspaceDisplayMetadata& metadata) {
  // Metadata has a label of its own, so this subkey is not the one that wraps workspace keys.
  const Key32 sub = derive_account_subkey(root_key, kAccountMetadataLabel, account_key_id);
  return encrypt_blob(sub, WorkspaceMetadataAad{std::string(account_key_id), std::string(workspace_id), metadata_version},
                      metadata.to_json());
}

SyncResult<WorkspaceDisplayMetadata> decrypt_workspace_metadata(const Key32& root_key, std::string_view account_key_id,
                                                                std::string_view workspace_id, int64_t metadata_version,
                                                                std::string_view sealed) {
  const Key32 sub = derive_account_subkey(root_key, kAccountMetadataLabel, account_key_id);
  TAVO_TRY(auto plain, decrypt_blob(sub, WorkspaceMetadataAad{std::string(account_key_id), std::string(workspace_id),
                                                              metadata_version},
                                    sealed));
  // Decrypted text still has to parse, so the caller may get a JSON error as well as a decryption
  // one.
  return parse_display_metadata(plain);
}

SyncResult<std::string> encrypt_device_metadata(const Key32& root_key, std::string_view account_key_id,
                                                std::string_view workspace_id, std::string_view device_id,
                                                int64_t metadata_version, const DeviceDisplayMetadata& metadata) {
  const Key32 sub = derive_account_subkey(root_key, kAccountDeviceMetadataLabel, account_key_id);
  // The device id is part of the associated data, so metadata sealed for one device does not open
  // as that of another in the same workspace.
  return encrypt_blob(sub,
                      DeviceMetadataAad{std::string(account_key_id), std::string(workspace_id), std::string(device_id),
                                        metadata_version},
                      metadata.to_json());
}

}  // namespace tavo::sync
