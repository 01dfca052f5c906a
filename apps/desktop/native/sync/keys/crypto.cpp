/*
 * Carries out the cryptography of sync on top of libsodium, BLAKE3, libargon2 and OpenSSL. To seal
 * a blob, a record of ids is written as canonical JSON; the header keeps the JSON's hash and the
 * cipher authenticates the JSON itself, so the reader must rebuild the same record to open it. A
 * passphrase envelope instead runs Argon2id to get a key that opens the wrapped workspace key.
 * Commit signatures cover JSON from the same writer. Member names, their order and the escaping
 * are thus part of the data format: changing them makes existing blobs and signatures fail.
 */
#include "sync/keys/crypto.hpp"

#include <argon2.h>
#include <blake3.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/result.hpp"
#include "secure_storage.hpp"
#include "sync/base/json_read.hpp"

namespace tavo::sync {

// A plain memset of memory that is not read again may be removed by the compiler; sodium_memzero
// is not.
void wipe(void* data, size_t size) { sodium_memzero(data, size); }

// Can be called from any thread before each use: the first caller runs the setup and callers
// arriving meanwhile wait for it. There is no error to return, so code after this call may rely on
// libsodium being ready.
void ensure_crypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already set up, so only a negative value is a
    // failure.
    if (sodium_init() < 0) {
      std::fputs("tavo: libsodium could not be initialised\n", stderr);
      std::abort();
    }
  });
}

std::string random_bytes(size_t n) {
  ensure_crypto();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

void random_fill(void* out, size_t n) {
  ensure_crypto();
  randombytes_buf(out, n);
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  // OpenSSL's SHA-256 uses the processor's SHA instructions where it has them.
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// Two lower-case digits per byte, high half first: 0xAF gives "af".
std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

namespace {
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

// Returns the ciphertext with the 16-byte tag at its end, so 5 bytes of plaintext give 21. A nonce
// of the wrong length gives nullopt. The caller supplies the nonce and must not use one twice with
// the same key, since that would reveal how the two plaintexts differ.
std::optional<std::string> aead_encrypt(const Key32& key, std::string_view nonce, std::string_view aad,
                                        std::string_view plaintext) {
  ensure_crypto();
  if (nonce.size() != kNonceLen) return std::nullopt;
  std::string out(plaintext.size() + kTagLen, '\0');
  unsigned long long len = 0;
  Key32 working = key;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                                            u8(plaintext), plaintext.size(), u8(aad), aad.size(),
                                                            nullptr, u8(nonce), working.data());
  if (rc != 0) return std::nullopt;
  out.resize(len);
  return out;
}

// Gives nullopt alike for a wrong key, nonce, aad or altered ciphertext; the tag cannot tell these
// apart, so callers choose the error text.
std::optional<std::string> aead_decrypt(const Key32& key, std::string_view nonce, std::string_view aad,
                                        std::string_view ciphertext) {
  ensure_crypto();
  // Without the size check the subtraction below would wrap around to a huge length. A ciphertext
  // of just the tag is valid and opens to an empty string.
  if (nonce.size() != kNonceLen || ciphertext.size() < kTagLen) return std::nullopt;
  Key32 working = key;
  int rc = 0;
  std::string out;
  // What the callback returns becomes the length of the string, so the cipher's result has to
  // leave through rc. Returning 0 after a failure keeps the buffer's contents out of the string.
  out.resize_and_overwrite(ciphertext.size() - kTagLen, [&](char* p, size_t n) {
    unsigned long long len = 0;
    rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(p), &len, nullptr, u8(ciphertext),
                                                    ciphertext.size(), u8(aad), aad.size(), u8(nonce), working.data());
    return rc == 0 ? n : 0;
  });
  if (rc != 0) return std::nullopt;
  return out;
}

// The key pair follows from the seed alone, so keeping the 32-byte seed is enough to rebuild it.
SigningKey::SigningKey(const Key32& seed) : seed_(seed) {
  ensure_crypto();
  crypto_sign_seed_keypair(public_key_.data(), secret_.data(), seed_.data());
}

SigningKey SigningKey::generate() {
  ensure_crypto();
  Key32 seed;
  randombytes_buf(seed.data(), seed.size());
  return SigningKey(seed);
}

// An Ed25519 signature kept apart from the message: the verifier needs the same message bytes
// again.
std::array<uint8_t, 64> SigningKey::sign(std::string_view message) const {
  std::array<uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, u8(message), message.size(), secret_.data());
  return sig;
}

// Keyed BLAKE3 over the label, a zero byte and the context. The zero byte marks where the label
// ends: without it ("ab", "c") and ("a", "bc") would hash the same bytes and give the same subkey.
// Labels must therefore not contain a zero byte themselves.
Key32 derive_subkey(const Key32& parent, std::string_view label, std::string_view context) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, parent.data());
  blake3_hasher_update(&h, label.data(), label.size());
  const uint8_t zero = 0;
  blake3_hasher_update(&h, &zero, 1);
  blake3_hasher_update(&h, context.data(), context.size());
  Key32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  // The hasher state holds the parent key, so it is cleared before the stack frame is given up.
  wipe(&h, sizeof h);
  return out;
}

std::expected<SecretString, std::string> argon2id(std::string_view password, std::string_view salt,
                                                  std::string_view secret, std::string_view ad, uint32_t mem_kib,
                                                  uint32_t iterations, uint32_t parallelism, uint32_t out_len) {
  // libargon2 takes non-const pointers but only reads the inputs (no clear flags are set).
  SecretString pwd{std::string(password)};
  std::string salt_copy(salt), secret_copy(secret), ad_copy(ad);
  SecretString out{std::string(out_len, '\0')};
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.mut().data());
  ctx.outlen = out_len;
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.mut().data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(salt_copy.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  // The optional inputs go in as a null pointer with length 0 when they are empty.
  ctx.secret = secret.empty() ? nullptr : reinterpret_cast<uint8_t*>(secret_copy.data());
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : reinterpret_cast<uint8_t*>(ad_copy.data());
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = iterations;
  ctx.m_cost = mem_kib;
  // The number of lanes changes the derived key; the number of threads only changes how many lanes
  // are computed at once.
  ctx.lanes = parallelism;
  ctx.threads = parallelism;
  // The Argon2 version is part of the result: another one here would derive different keys from
  // the same passphrase and salt.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // libargon2 accepts a null password as long as its length is 0, so an empty password is a valid
  // input here.
  if (password.empty()) ctx.pwd = nullptr;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (secret_copy.size()) wipe(secret_copy.data(), secret_copy.size());
  if (rc != ARGON2_OK) {
    std::string msg = argon2_error_message(rc);
    std::transform(msg.begin(), msg.end(), msg.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::unexpected(std::move(msg));
  }
  return out;
}

// ---- canonical JSON ----

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the stretch that needs no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain stretch before the escape in one go. For a"b the quote at index 1 flushes
    // "a" and sets run to 2, and the append after the loop adds "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void CanonicalJson::key(std::string_view k) {
  // With just the opening brace in the buffer this is the first member and takes no comma.
  if (out_.size() > 1) out_ += ',';
  // Keys are fixed ASCII names that need no escape.
  out_ += '"';
  out_ += k;
  out_ += "\":";
}

CanonicalJson& CanonicalJson::text(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

CanonicalJson& CanonicalJson::integer(std::string_view k, int64_t value) {
  key(k);
  // The longest int64_t, -9223372036854775808, has 20 characters, so the buffer cannot overflow
  // and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

CanonicalJson& CanonicalJson::texts(std::string_view k, std::span<const std::string> values) {
  key(k);
  out_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out_ += ',';
    append_json_string(out_, values[i]);
  }
  out_ += ']';
  return *this;
}

// Moves the buffer out, so the writer must not be used after this call.
std::string CanonicalJson::finish() {
  out_ += '}';
  return std::move(out_);
}

namespace {

// Starts each record with its own format name, so records of two kinds cannot give the same JSON
// even when their ids are equal.
CanonicalJson header(std::string_view format) {
  CanonicalJson j;
  j.text("format", format).integer("version", 1);
  return j;
}

// One overload per record type. The order of the calls is the order of the bytes that are hashed
// and authenticated, so a member that is added, moved or renamed stops existing blobs of that kind
// from opening.
std::string write(const PackAad& a) {
  return header("tavo.sync.pack")
      .text("workspace_id", a.workspace_id)
      .text("object_id", a.object_id)
      .text("object_kind", a.object_kind)
      .text("commit_id", a.commit_id)
      .finish();
}
// The parents are written in the order given, so the reader must list them in that same order.
std::string write(const CommitBodyAad& a) {
  return header("tavo.sync.commit-body")
      .text("workspace_id", a.workspace_id)
      .text("commit_id", a.commit_id)
      .text("commit_kind", a.commit_kind)
      .texts("parents", a.parents)
      .text("author_device_id", a.author_device_id)
      .integer("device_seq", a.device_seq)
      .text("body_object_id", a.body_object_id)
      .finish();
}
std::string write(const KeyEnvelopeAad& a) {
  return header("tavo.sync.key-envelope")
      .text("workspace_id", a.workspace_id)
      .text("envelope_id", a.envelope_id)
      .text("recipient_type", a.recipient_type)
      .finish();
}
// For account_1, ws and version 3 this gives
// {"format":"tavo.sync.workspace-key-for-account","version":1,"account_key_id":"account_1","workspace_id":"ws","workspace_key_version":3}.
std::string write(const WorkspaceKeyForAccountAad& a) {
  return header("tavo.sync.workspace-key-for-account")
      .text("account_key_id", a.account_key_id)
      .text("workspace_id", a.workspace_id)
      .integer("workspace_key_version", a.workspace_key_version)
      .finish();
}
std::string write(const WorkspaceMetadataAad& a) {
  return header("tavo.sync.workspace-metadata")
      .text("account_key_id", a.account_key_id)
      .text("workspace_id", a.workspace_id)
      .integer("metadata_version", a.metadata_version)
      .finish();
}
std::string write(const DeviceMetadataAad& a) {
  return header("tavo.sync.device-metadata")
      .text("account_key_id", a.account_key_id)
      .text("workspace_id", a.workspace_id)
      .text("device_id", a.device_id)
      .integer("metadata_version", a.metadata_version)
      .finish();
}
std::string write(const AccountRecoveryEnvelopeAad& a) {
  return header("tavo.sync.account-key-envelope")
      .text("account_key_id", a.account_key_id)
      .text("envelope_id", a.envelope_id)
      .text("recipient_type", a.recipient_type)
      .finish();
}

// The explicit length keeps the zero byte at the end in the view; built from the literal alone,
// the view would stop at 12 characters.
constexpr std::string_view kMagic{"TAVOSYNCBLOB\0", 13};

}  // namespace

// The type held by the variant picks the write overload, so a new record type without one fails to
// compile.
SyncResult<std::string> canonical_json(const AadRecord& record) {
  // The writer has no failure case for texts, integers and lists of texts.
  return std::visit([](const auto& r) { return write(r); }, record);
}

// ---- sealed blobs ----

SyncResult<std::string> encrypt_blob(const Key32& key, const AadRecord& aad, std::string_view plaintext) {
  ensure_crypto();
  // The JSON is not stored in the blob, only its hash is. Whoever opens the blob has to know the
  // ids and versions already.
  TAVO_TRY(auto json, canonical_json(aad));
  const auto hash = sha256(json);
  Key32 working = key;
  int rc = 0;
  std::string out;
  // Sealed straight into the output after its header; no pass to zero the buffer first.
  out.resize_and_overwrite(kBlobHeaderLen + plaintext.size() + kTagLen, [&](char* p, size_t n) {
    // Header layout: bytes 0 to 12 magic, 13 format version, 14 algorithm, 15 nonce length, 16 to
    // 39 nonce, 40 to 71 hash of the record's JSON. The ciphertext and its tag follow.
    // check_header, parse_blob and both decrypt functions read these offsets as plain numbers, so
    // they must change together.
    std::copy(kMagic.begin(), kMagic.end(), p);
    p[13] = 1;
    p[14] = 1;
    p[15] = static_cast<char>(kNonceLen);
    // A fresh random nonce for each blob, so sealing the same plaintext twice gives different
    // bytes. At 24 bytes, a repeat by chance is not a practical concern.
    randombytes_buf(p + 16, kNonceLen);
    std::copy(hash.begin(), hash.end(), reinterpret_cast<uint8_t*>(p + 40));
    unsigned long long len = 0;
    rc = crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(p + kBlobHeaderLen), &len,
                                                    u8(plaintext), plaintext.size(), u8(json), json.size(), nullptr,
                                                    reinterpret_cast<const unsigned char*>(p + 16), working.data());
    return n;
  });
  if (rc != 0) return std::unexpected(SyncError::crypto("encrypt failed"));
  return out;
}

namespace {

// Header checks of an open, in order; ciphertext left as a view.
SyncResult<std::string_view> check_header(std::string_view blob) {
  // Only the header has to be present. What follows may be empty or shorter than a tag, which is
  // left to the caller.
  if (blob.size() < kBlobHeaderLen) return std::unexpected(SyncError::crypto("encrypted blob is too short"));
  if (blob.substr(0, 13) != kMagic) return std::unexpected(SyncError::crypto("invalid encrypted blob magic"));
  // The casts matter here: where char is signed, a byte of 0x80 or more would be negative and the
  // error would name the wrong version.
  if (static_cast<uint8_t>(blob[13]) != 1) return std::unexpected(SyncError::unsupported_version(static_cast<uint8_t>(blob[13])));
  if (static_cast<uint8_t>(blob[14]) != 1) return std::unexpected(SyncError::crypto("unsupported encrypted blob algorithm"));
  if (static_cast<uint8_t>(blob[15]) != kNonceLen)
    return std::unexpected(SyncError::crypto("invalid encrypted blob nonce length"));
  return blob.substr(kBlobHeaderLen);
}

}  // namespace

// The returned string is a copy and blob stays as it was; decrypt_blob_in_place avoids the second
// buffer.
SyncResult<std::string> decrypt_blob(const Key32& key, const AadRecord& aad, std::string_view blob) {
  TAVO_TRY(auto json, canonical_json(aad));
  TAVO_TRY(auto ciphertext, check_header(blob));
  const auto hash = sha256(json);
  // Tells a blob from another place or version apart from a wrong key or damaged bytes. The
  // binding itself does not rest on this hash, since the JSON goes into the tag check below as
  // well.
  if (sodium_memcmp(hash.data(), blob.data() + 40, 32) != 0) return std::unexpected(SyncError::crypto("aad hash mismatch"));
  auto plain = aead_decrypt(key, blob.substr(16, kNonceLen), json, ciphertext);
  if (!plain) return std::unexpected(SyncError::crypto("decrypt failed"));
  return std::move(*plain);
}

// Writes the plaintext over the ciphertext and returns a view into blob, after the header. The
// view is valid only while blob lives and is not changed. After a success blob no longer holds a
// sealed blob, so it cannot be opened a second time.
SyncResult<std::string_view> decrypt_blob_in_place(const Key32& key, const AadRecord& aad, std::string& blob) {
  ensure_crypto();
  TAVO_TRY(auto json, canonical_json(aad));
  TAVO_TRY(auto ciphertext, check_header(blob));
  const auto hash = sha256(json);
  if (sodium_memcmp(hash.data(), blob.data() + 40, 32) != 0) return std::unexpected(SyncError::crypto("aad hash mismatch"));
  // This path calls libsodium itself and not aead_decrypt, so the check for room for a tag is
  // repeated here, with the same error as a failed tag.
  if (ciphertext.size() < kTagLen) return std::unexpected(SyncError::crypto("decrypt failed"));
  // The tag is checked over the ciphertext before any byte of it is replaced.
  auto* at = reinterpret_cast<unsigned char*>(blob.data() + kBlobHeaderLen);
  unsigned long long len = 0;
  Key32 working = key;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(at, &len, nullptr, at, ciphertext.size(), u8(json), json.size(),
                                                 reinterpret_cast<const unsigned char*>(blob.data() + 16),
                                                 working.data()) != 0)
    return std::unexpected(SyncError::crypto("decrypt failed"));
  return std::string_view(blob.data() + kBlobHeaderLen, static_cast<size_t>(len));
}

SyncResult<std::string> encrypt_commit_body(const Key32& key, const CommitBodyAad& aad, std::string_view plaintext) {
  return encrypt_blob(key, aad, plaintext);
}

SyncResult<std::string> decrypt_commit_body(const Key32& key, const CommitBodyAad& aad, std::string_view blob) {
  return decrypt_blob(key, aad, blob);
}

// Splits a blob without a key, so neither the hash nor the tag is verified: the fields are merely
// what the blob claims. The ciphertext is a copy and still ends with the tag.
SyncResult<ParsedBlob> parse_blob(std::string_view blob) {
  TAVO_TRY(auto ciphertext, check_header(blob));
  ParsedBlob p;
  std::copy_n(blob.begin() + 16, kNonceLen, reinterpret_cast<char*>(p.nonce.data()));
  std::copy_n(blob.begin() + 40, 32, reinterpret_cast<char*>(p.aad_hash.data()));
  p.ciphertext = std::string(ciphertext);
  return p;
}

// Both values cover the whole blob, header included, not just the ciphertext.
std::pair<std::string, uint64_t> encrypted_blob_metadata(std::string_view blob) {
  return {sha256_hex(blob), blob.size()};
}

// ---- commit signature ----

CommitSignaturePayload CommitSignaturePayload::make(std::string workspace_id, std::string commit_id,
                                                    std::string commit_kind, std::string expected_head_commit_id,
                                                    std::vector<std::string> parent_commit_ids,
                                                    std::string author_device_id, int64_t device_seq,
                                                    std::string body_object_id, std::string body_ciphertext_sha256,
                                                    int64_t body_size_bytes,
                                                    std::vector<std::string> referenced_object_ids) {
  // Sorted so that the same objects listed in another order give the same signed bytes; duplicates
  // stay. The parents are not sorted. A payload filled in without make is written by to_json in
  // whatever order it holds.
  std::stable_sort(referenced_object_ids.begin(), referenced_object_ids.end());
  return {std::move(workspace_id),     std::move(commit_id),      std::move(commit_kind),
          std::move(expected_head_commit_id), std::move(parent_commit_ids), std::move(author_device_id),
          device_seq,                  std::move(body_object_id), std::move(body_ciphertext_sha256),
          body_size_bytes,             std::move(referenced_object_ids)};
}

// These are the exact bytes that get signed, so a verifier has to produce the same members in the
// same order. Unlike the sealed records, this JSON has no format and version in front.
SyncResult<std::string> CommitSignaturePayload::to_json() const {
  return CanonicalJson()
      .text("workspace_id", workspace_id)
      .text("commit_id", commit_id)
      .text("commit_kind", commit_kind)
      .text("expected_head_commit_id", expected_head_commit_id)
      .texts("parent_commit_ids", parent_commit_ids)
      .text("author_device_id", author_device_id)
      .integer("device_seq", device_seq)
      .text("body_object_id", body_object_id)
      .text("body_ciphertext_sha256", body_ciphertext_sha256)
      .integer("body_size_bytes", body_size_bytes)
      .texts("referenced_object_ids", referenced_object_ids)
      .finish();
}

SyncResult<std::array<uint8_t, 64>> sign_commit_payload(const SigningKey& key, const CommitSignaturePayload& payload) {
  TAVO_TRY(auto json, payload.to_json());
  return key.sign(json);
}

// ---- passphrase key envelopes ----

Argon2idKdfParams Argon2idKdfParams::generate() {
  Argon2idKdfParams p;
  // Only the salt is new for each call; the costs keep the defaults of the type. 16 bytes encode
  // to 24 characters.
  p.salt = secure_storage::base64_encode(random_bytes(16));
  return p;
}

std::string Argon2idKdfParams::to_json() const {
  return CanonicalJson()
      .text("name", name)
      .text("salt", salt)
      .integer("mem_kib", mem_kib)
      .integer("iterations", iterations)
      .integer("parallelism", parallelism)
      .finish();
}

namespace {
// A name's position is the index used to read it in the two parse functions below, as in f.u32(2)
// for mem_kib, so reordering means changing those calls too.
constexpr std::string_view kKdfNames[] = {"name", "salt", "mem_kib", "iterations", "parallelism"};
constexpr std::string_view kWrapNames[] = {"alg", "nonce", "ciphertext"};
}  // namespace

// Checks only the shape of the JSON. Whether the name and the costs are acceptable is decided in
// passphrase_kek.
SyncResult<Argon2idKdfParams> parse_argon2id_kdf_params(std::string_view text) {
  TAVO_TRY(auto doc, json_read::parse(text));
  TAVO_TRY(auto f, json_read::Fields::open(doc, kKdfNames, true, "Argon2idKdfParams"));
  constexpr size_t order[] = {0, 1, 2, 3, 4};
  TAVO_TRY_VOID(f.require(order));
  Argon2idKdfParams p;
  TAVO_TRY(p.name, f.text(0));
  TAVO_TRY(p.salt, f.text(1));
  TAVO_TRY(p.mem_kib, f.u32(2));
  TAVO_TRY(p.iterations, f.u32(3));
  TAVO_TRY(p.parallelism, f.u32(4));
  return p;
}

std::string WrappedKey::to_json() const {
  return CanonicalJson().text("alg", alg).text("nonce", nonce).text("ciphertext", ciphertext).finish();
}

SyncResult<WrappedKey> parse_wrapped_key(std::string_view text) {
  TAVO_TRY(auto doc, json_read::parse(text));
  TAVO_TRY(auto f, json_read::Fields::open(doc, kWrapNames, true, "WrappedKey"));
  constexpr size_t order[] = {0, 1, 2};
  TAVO_TRY_VOID(f.require(order));
  WrappedKey w;
  TAVO_TRY(w.alg, f.text(0));
  TAVO_TRY(w.nonce, f.text(1));
  TAVO_TRY(w.ciphertext, f.text(2));
  return w;
}

// The key depends on the passphrase, the salt and all three costs, so the kdf must be the one used
// when the key was wrapped. The passphrase is taken byte for byte: case and white space count, and
// a caller that wants them ignored must normalise first.
SyncResult<Key32> passphrase_kek(std::string_view passphrase, const Argon2idKdfParams& kdf) {
  // Not a wrong passphrase: a key derivation this device does not know (the text names no
  // passphrase, so it is not reported as one).
  if (kdf.name != "argon2id")
    return std::unexpected(SyncError::crypto(fmt::format("unknown key derivation \"{}\" (this device knows argon2id)", kdf.name)));
  auto salt = secure_storage::base64_decode(kdf.salt);
  if (!salt) return std::unexpected(SyncError::serialization("invalid argon2id salt: " + salt.error()));
  auto params = [](std::string_view why) { return std::unexpected(SyncError::crypto(fmt::format("invalid argon2id params: {}", why))); };
  const uint64_t p = kdf.parallelism;
  // Argon2 needs 8 KiB for each lane: with a parallelism of 4, 31 KiB is refused and 32 passes.
  // The product is taken in 64 bits because in 32 bits a parallelism of 536870912 would wrap it to
  // 0 and pass.
  if (kdf.mem_kib < 8 || uint64_t{kdf.mem_kib} < 8 * p) return params("memory cost is too small");
  if (kdf.iterations == 0) return params("time cost is too small");
  if (p == 0) return params("not enough threads");
  if (p > 16777215) return params("too many threads");
  // Caps on what the service may ask of this device, before any memory is taken.
  if (kdf.mem_kib > kMaxArgonMemKib) return params("memory cost is too large");
  if (kdf.iterations > kMaxArgonIterations) return params("time cost is too large");
  if (p > kMaxArgonParallelism) return params("too many threads");
  // Only the upper bound is checked here. libargon2 itself refuses a salt under 8 bytes, and that
  // comes back through the "argon2id failed" error.
  if (salt->size() > kMaxArgonSaltLen) return params("salt is too long");
  auto out = argon2id(passphrase, *salt, {}, {}, kdf.mem_kib, kdf.iterations, kdf.parallelism, 32);
  if (!out) return std::unexpected(SyncError::crypto("argon2id failed: " + out.error()));
  // Exactly 32 bytes were asked for above, so the conversion has the length it needs and is
  // dereferenced without a check.
  return *Key32::from(out->view());
}

// aead_decrypt would refuse a wrong length too, but its nullopt looks like a wrong passphrase;
// checking here gives the malformed envelope an error of its own.
SyncResult<std::string> decode_wrap_nonce(std::string_view text) {
  auto nonce = secure_storage::base64_decode(text);
  if (!nonce) return std::unexpected(SyncError::serialization(fmt::format("invalid {}: {}", "wrap nonce", nonce.error())));
  if (nonce->size() != kNonceLen) return std::unexpected(SyncError::serialization(fmt::format("invalid {} length", "wrap nonce")));
  return std::move(*nonce);
}

// No length check: a ciphertext too short for a tag is refused later by aead_decrypt.
SyncResult<std::string> decode_wrap_ciphertext(std::string_view text) {
  auto c = secure_storage::base64_decode(text);
  if (!c) return std::unexpected(SyncError::serialization("invalid wrap ciphertext: " + c.error()));
  return std::move(*c);
}

// The type and algorithm are compared first, so an envelope of the wrong kind costs no key
// derivation. The workspace and envelope ids are authenticated with the wrapped key, so an
// envelope moved under another id does not open.
SyncResult<Key32> unwrap_workspace_key_with_passphrase(const PassphraseKeyEnvelope& envelope,
                                                       std::string_view passphrase) {
  if (envelope.recipient_type != "passphrase")
    return std::unexpected(SyncError::invalid_argument("key envelope recipient_type must be passphrase"));
  if (envelope.alg != "XChaCha20-Poly1305") return std::unexpected(SyncError::crypto("unsupported workspace key wrap alg"));
  // A wrong passphrase raises no error here; it just derives a different key, which shows up when
  // the tag fails below. A malformed nonce or ciphertext is therefore reported even if the
  // passphrase is wrong too.
  TAVO_TRY(auto kek, passphrase_kek(passphrase, envelope.kdf));
  TAVO_TRY(auto nonce, decode_wrap_nonce(envelope.nonce));
  TAVO_TRY(auto ciphertext, decode_wrap_ciphertext(envelope.ciphertext));
  TAVO_TRY(auto aad, canonical_json(KeyEnvelopeAad::passphrase(envelope.workspace_id, envelope.envelope_id)));
  auto plain = aead_decrypt(kek, nonce, aad, ciphertext);
  if (!plain) return std::unexpected(SyncError::crypto("workspace key unwrap failed"));
  SecretString held{std::move(*plain)};
  auto key = Key32::from(held.view());
  // A valid tag says nothing about the length of what was wrapped, so that is checked separately.
  if (!key) return std::unexpected(SyncError::crypto("invalid workspace key length"));
  return std::move(*key);
}

// Uses the first passphrase envelope in the listing and tries no other, even if that one fails to
// parse or open, so the order of the listing matters.
SyncResult<Key32> unlock_workspace_key_from_listing(std::span<const KeyEnvelopeListing> envelopes,
                                                    std::string_view passphrase) {
  auto it = std::find_if(envelopes.begin(), envelopes.end(), [](const auto& e) { return e.passphrase_recipient; });
  if (it == envelopes.end()) return std::unexpected(SyncError::invalid_argument("no passphrase key envelope found"));
  TAVO_TRY(auto kdf, parse_argon2id_kdf_params(it->kdf_params_json));
  TAVO_TRY(auto wrapped, parse_wrapped_key(it->encrypted_envelope));
  // The recipient type is a literal because find_if has already picked a passphrase entry. The ids
  // must be those used at wrapping, as they go into the authenticated JSON.
  PassphraseKeyEnvelope env{std::string(it->workspace_id), std::string(it->envelope_id), "passphrase", std::move(kdf),
                            std::move(wrapped.alg), std::move(wrapped.nonce), std::move(wrapped.ciphertext),
                            it->key_version};
  return unwrap_workspace_key_with_passphrase(env, passphrase);
}

}  // namespace tavo::sync
