#pragma once
// Sync cryptography: secret buffers that wipe themselves, the primitives (XChaCha20-Poly1305,
// SHA-256, Ed25519, BLAKE3 keyed subkeys, Argon2id), canonical JSON of the associated-data
// records, sealed blobs, commit signatures and passphrase key envelopes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sync/base/errors.hpp"

namespace tavo::sync {

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void* data, size_t size);

// Fixed-size secret bytes, wiped when dropped or overwritten.
template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> b) { std::copy(b.begin(), b.end(), bytes_.begin()); }
  SecretArray(const SecretArray& o) : bytes_(o.bytes_) {}
  SecretArray& operator=(const SecretArray& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~SecretArray() { wipe(bytes_.data(), N); }

  // From exactly N bytes, none otherwise.
  static std::optional<SecretArray> from(std::string_view b) {
    if (b.size() != N) return std::nullopt;
    SecretArray k;
    std::copy(b.begin(), b.end(), reinterpret_cast<char*>(k.bytes_.data()));
    return k;
  }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), N}; }
  bool operator==(const SecretArray& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<uint8_t, N> bytes_;
};

using Key32 = SecretArray<32>;

// Text or bytes held in the clear only in memory: wiped when dropped.
class SecretString {
 public:
  SecretString() = default;
  // Takes the text over; what a short text leaves in the source's own buffer is wiped too.
  explicit SecretString(std::string&& s) : s_(std::move(s)) {
    s.assign(s.capacity(), '\0');
    s.clear();
  }
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.clear(); }
  SecretString& operator=(SecretString o) {
    clear();
    s_.swap(o.s_);
    return *this;
  }
  ~SecretString() { clear(); }

  const std::string& str() const { return s_; }
  std::string& mut() { return s_; }
  std::string_view view() const { return s_; }
  bool empty() const { return s_.empty(); }
  void clear() {
    if (!s_.empty()) wipe(s_.data(), s_.size());
    s_.clear();
  }
  bool operator==(const SecretString& o) const { return s_ == o.s_; }

 private:
  std::string s_;
};

// ---- primitives ----

// Initialises libsodium once; aborts when it cannot (no secure random source).
void ensure_crypto();
std::string random_bytes(size_t n);
void random_fill(void* out, size_t n);
std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string to_hex(std::span<const uint8_t> bytes);

inline constexpr size_t kNonceLen = 24;
inline constexpr size_t kTagLen = 16;

// XChaCha20-Poly1305 (IETF) with a 24-byte nonce: ciphertext with its tag appended.
std::optional<std::string> aead_encrypt(const Key32& key, std::string_view nonce, std::string_view aad,
                                        std::string_view plaintext);
// None when authentication fails (or the ciphertext is shorter than the tag).
std::optional<std::string> aead_decrypt(const Key32& key, std::string_view nonce, std::string_view aad,
                                        std::string_view ciphertext);

// An Ed25519 key pair from its 32-byte secret seed (RFC 8032).
class SigningKey {
 public:
  explicit SigningKey(const Key32& seed);
  static SigningKey generate();

  const Key32& seed() const { return seed_; }
  const std::array<uint8_t, 32>& public_key() const { return public_key_; }
  std::array<uint8_t, 64> sign(std::string_view message) const;

 private:
  Key32 seed_;
  SecretArray<64> secret_;
  std::array<uint8_t, 32> public_key_{};
};

// BLAKE3 keyed hash of label, a zero byte and context, under the parent key.
Key32 derive_subkey(const Key32& parent, std::string_view label, std::string_view context);
inline Key32 derive_account_subkey(const Key32& root, std::string_view label, std::string_view account_key_id) {
  return derive_subkey(root, label, account_key_id);
}

inline constexpr std::string_view kCommitBodyLabel = "tavo-sync-commit-body-v1";
inline constexpr std::string_view kPackLabel = "tavo-sync-pack-v1";
inline constexpr std::string_view kCheckpointLabel = "tavo-sync-checkpoint-v1";
inline constexpr std::string_view kAccountWorkspaceWrapLabel = "tavo-sync-account-workspace-wrap-v1";
inline constexpr std::string_view kAccountMetadataLabel = "tavo-sync-account-metadata-v1";
inline constexpr std::string_view kAccountDeviceMetadataLabel = "tavo-sync-account-device-metadata-v1";

// Argon2id (version 0x13) through libargon2, with optional secret and associated data. The
// error is libargon2's description in lower case ("salt is too short").
std::expected<SecretString, std::string> argon2id(std::string_view password, std::string_view salt,
                                                  std::string_view secret, std::string_view ad, uint32_t mem_kib,
                                                  uint32_t iterations, uint32_t parallelism, uint32_t out_len);

// ---- canonical JSON ----

// Compact JSON object writer with keys in the order written.
class CanonicalJson {
 public:
  CanonicalJson& text(std::string_view key, std::string_view value);
  CanonicalJson& integer(std::string_view key, int64_t value);
  CanonicalJson& texts(std::string_view key, std::span<const std::string> values);
  std::string finish();

 private:
  void key(std::string_view k);
  std::string out_ = init();
  static std::string init() {
    std::string s;
    s.reserve(256);
    s += '{';
    return s;
  }
};

// A JSON string literal by the canonical rules.
void append_json_string(std::string& out, std::string_view s);

// ---- associated-data records ----

struct PackAad {
  std::string workspace_id, object_id, object_kind, commit_id;
  static PackAad make(std::string workspace_id, std::string object_id, std::string object_kind, std::string commit_id) {
    return {std::move(workspace_id), std::move(object_id), std::move(object_kind), std::move(commit_id)};
  }
};
struct CommitBodyAad {
  std::string workspace_id, commit_id, commit_kind;
  std::vector<std::string> parents;
  std::string author_device_id;
  int64_t device_seq = 0;
  std::string body_object_id;
  static CommitBodyAad make(std::string workspace_id, std::string commit_id, std::string commit_kind,
                            std::vector<std::string> parents, std::string author_device_id, int64_t device_seq,
                            std::string body_object_id) {
    return {std::move(workspace_id), std::move(commit_id),        std::move(commit_kind), std::move(parents),
            std::move(author_device_id), device_seq, std::move(body_object_id)};
  }
};
struct KeyEnvelopeAad {
  std::string workspace_id, envelope_id, recipient_type;
  static KeyEnvelopeAad passphrase(std::string workspace_id, std::string envelope_id) {
    return {std::move(workspace_id), std::move(envelope_id), "passphrase"};
  }
};
struct WorkspaceKeyForAccountAad {
  std::string account_key_id, workspace_id;
  int64_t workspace_key_version = 0;
};
struct WorkspaceMetadataAad {
  std::string account_key_id, workspace_id;
  int64_t metadata_version = 0;
};
struct DeviceMetadataAad {
  std::string account_key_id, workspace_id, device_id;
  int64_t metadata_version = 0;
};
struct AccountRecoveryEnvelopeAad {
  std::string account_key_id, envelope_id, recipient_type = "recovery_phrase";
};

using AadRecord = std::variant<PackAad, CommitBodyAad, KeyEnvelopeAad, WorkspaceKeyForAccountAad, WorkspaceMetadataAad,
                               DeviceMetadataAad, AccountRecoveryEnvelopeAad>;

SyncResult<std::string> canonical_json(const AadRecord& record);

// ---- sealed blobs ----

inline constexpr size_t kBlobHeaderLen = 72;

struct ParsedBlob {
  std::array<uint8_t, kNonceLen> nonce{};
  std::array<uint8_t, 32> aad_hash{};
  std::string ciphertext;
};

SyncResult<std::string> encrypt_blob(const Key32& key, const AadRecord& aad, std::string_view plaintext);
SyncResult<std::string> decrypt_blob(const Key32& key, const AadRecord& aad, std::string_view blob);
// decrypt_blob with the plaintext written over the ciphertext inside `blob`: the view returned
// lies within it. On a failure `blob` holds nothing usable.
SyncResult<std::string_view> decrypt_blob_in_place(const Key32& key, const AadRecord& aad, std::string& blob);
SyncResult<std::string> encrypt_commit_body(const Key32& key, const CommitBodyAad& aad, std::string_view plaintext);
SyncResult<std::string> decrypt_commit_body(const Key32& key, const CommitBodyAad& aad, std::string_view blob);
SyncResult<ParsedBlob> parse_blob(std::string_view blob);
// SHA-256 of the whole blob as lowercase hex, and its length.
std::pair<std::string, uint64_t> encrypted_blob_metadata(std::string_view blob);

// ---- commit signature ----

struct CommitSignaturePayload {
  std::string workspace_id, commit_id, commit_kind, expected_head_commit_id;
  std::vector<std::string> parent_commit_ids;
  std::string author_device_id;
  int64_t device_seq = 0;
  std::string body_object_id, body_ciphertext_sha256;
  int64_t body_size_bytes = 0;
  std::vector<std::string> referenced_object_ids;  // sorted ascending

  static CommitSignaturePayload make(std::string workspace_id, std::string commit_id, std::string commit_kind,
                                     std::string expected_head_commit_id, std::vector<std::string> parent_commit_ids,
                                     std::string author_device_id, int64_t device_seq, std::string body_object_id,
                                     std::string body_ciphertext_sha256, int64_t body_size_bytes,
                                     std::vector<std::string> referenced_object_ids);
  SyncResult<std::string> to_json() const;
};

SyncResult<std::array<uint8_t, 64>> sign_commit_payload(const SigningKey& key, const CommitSignaturePayload& payload);

// ---- passphrase key envelopes ----

struct Argon2idKdfParams {
  std::string name = "argon2id";
  std::string salt;  // standard padded base64
  uint32_t mem_kib = 65536;
  uint32_t iterations = 3;
  uint32_t parallelism = 1;

  // The defaults with 16 fresh random salt bytes.
  static Argon2idKdfParams generate();
  // Compact JSON, members in declaration order.
  std::string to_json() const;
  bool operator==(const Argon2idKdfParams&) const = default;
};

// Object (any member order, unknown members skipped) or array of the five values.
SyncResult<Argon2idKdfParams> parse_argon2id_kdf_params(std::string_view text);

// Upper bounds for parameters that come from the service.
inline constexpr uint32_t kMaxArgonMemKib = 1u << 20;
inline constexpr uint32_t kMaxArgonIterations = 16;
inline constexpr uint32_t kMaxArgonParallelism = 16;
inline constexpr size_t kMaxArgonSaltLen = 64;

SyncResult<Key32> passphrase_kek(std::string_view passphrase, const Argon2idKdfParams& kdf);

// {"alg", "nonce", "ciphertext"}: a 32-byte key wrapped with a key-encryption key.
struct WrappedKey {
  std::string alg, nonce, ciphertext;
  std::string to_json() const;
};
using WrappedWorkspaceKey = WrappedKey;
SyncResult<WrappedKey> parse_wrapped_key(std::string_view text);

struct PassphraseKeyEnvelope {
  std::string workspace_id, envelope_id, recipient_type;
  Argon2idKdfParams kdf;
  std::string alg, nonce, ciphertext;
  int64_t key_version = 0;
};

SyncResult<Key32> unwrap_workspace_key_with_passphrase(const PassphraseKeyEnvelope& envelope,
                                                       std::string_view passphrase);

// One listed workspace key envelope as the choice below needs it.
struct KeyEnvelopeListing {
  std::string_view workspace_id, envelope_id;
  bool passphrase_recipient = false;
  int64_t key_version = 0;
  std::string_view kdf_params_json;
  std::string_view encrypted_envelope;
};

SyncResult<Key32> unlock_workspace_key_from_listing(std::span<const KeyEnvelopeListing> envelopes,
                                                    std::string_view passphrase);

// Over the service's key envelope records (recipient type 1 is passphrase).
template <class Range>
SyncResult<Key32> unlock_workspace_key_from_envelopes(const Range& envelopes, std::string_view passphrase) {
  std::vector<KeyEnvelopeListing> list;
  for (const auto& e : envelopes)
    list.push_back({e.workspace_id, e.envelope_id, static_cast<int>(e.recipient_type) == 1, e.key_version,
                    e.kdf_params_json,
                    std::string_view(reinterpret_cast<const char*>(e.encrypted_envelope.data()),
                                     e.encrypted_envelope.size())});
  return unlock_workspace_key_from_listing(list, passphrase);
}

// Shared by the recovery envelope: decode of a base64 nonce of 24 bytes and a ciphertext.
SyncResult<std::string> decode_wrap_nonce(std::string_view text);
SyncResult<std::string> decode_wrap_ciphertext(std::string_view text);

}  // namespace tavo::sync
