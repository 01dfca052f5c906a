#pragma once
// The account root key: the 24-word recovery phrase (generation and normalisation), the
// recovery envelope that wraps the root key, and sealing workspace keys and display names under
// subkeys of the root key.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sync/keys/crypto.hpp"
#include "sync/base/errors.hpp"

namespace tavo::sync {

// The BIP-39 English word list, in list order.
extern const std::array<std::string_view, 2048> kBip39English;

// The 24 words of 32 bytes of entropy, lower case, one space apart.
SecretString entropy_to_phrase(std::span<const uint8_t, 32> entropy);
SyncResult<SecretString> generate_recovery_phrase();

// Split at every run of Unicode White_Space, each piece lower-cased (full mapping), joined by
// one space. Checks neither the word list nor the checksum.
SecretString normalize_recovery_phrase(std::string_view text);
// "recovery phrase must not be empty" when the normalised text is empty.
SyncResult<SecretString> require_recovery_phrase(std::string_view text);

inline constexpr std::string_view kRecoveryEnvelopeId = "recovery:v1";

struct AccountRecoveryKeyEnvelope {
  std::string account_key_id;
  std::string envelope_id;
  std::string recipient_type = "recovery_phrase";
  Argon2idKdfParams kdf;
  std::string alg = "XChaCha20-Poly1305";
  std::string nonce;
  std::string ciphertext;
  int64_t key_version = 0;

  // The {"alg", "nonce", "ciphertext"} JSON carried as the service envelope's bytes.
  std::string wrapped_json() const { return WrappedKey{alg, nonce, ciphertext}.to_json(); }
};
using WrappedAccountRootKey = WrappedKey;

SyncResult<AccountRecoveryKeyEnvelope> wrap_account_root_key_with_recovery_phrase(std::string_view account_key_id,
                                                                                  std::string_view envelope_id,
                                                                                  int64_t key_version,
                                                                                  const Key32& root_key,
                                                                                  std::string_view phrase);
SyncResult<Key32> unwrap_account_root_key_with_recovery_phrase(const AccountRecoveryKeyEnvelope& envelope,
                                                               std::string_view phrase);

struct DisplayMetadata {
  uint8_t schema_version = 1;
  std::string name;

  static DisplayMetadata make(std::string name) { return {1, std::move(name)}; }
  std::string to_json() const;
  bool operator==(const DisplayMetadata&) const = default;
};
using WorkspaceDisplayMetadata = DisplayMetadata;
using DeviceDisplayMetadata = DisplayMetadata;

// Both members required, a repeated one refused, others skipped; schema_version not compared.
SyncResult<DisplayMetadata> parse_display_metadata(std::string_view text);

SyncResult<std::string> encrypt_workspace_key_for_account(const Key32& root_key, std::string_view account_key_id,
                                                          std::string_view workspace_id, int64_t workspace_key_version,
                                                          const Key32& workspace_key);
SyncResult<Key32> decrypt_workspace_key_for_account(const Key32& root_key, std::string_view account_key_id,
                                                    std::string_view workspace_id, int64_t workspace_key_version,
                                                    std::string_view sealed);
SyncResult<std::string> encrypt_workspace_metadata(const Key32& root_key, std::string_view account_key_id,
                                                   std::string_view workspace_id, int64_t metadata_version,
                                                   const WorkspaceDisplayMetadata& metadata);
SyncResult<WorkspaceDisplayMetadata> decrypt_workspace_metadata(const Key32& root_key, std::string_view account_key_id,
                                                                std::string_view workspace_id, int64_t metadata_version,
                                                                std::string_view sealed);
SyncResult<std::string> encrypt_device_metadata(const Key32& root_key, std::string_view account_key_id,
                                                std::string_view workspace_id, std::string_view device_id,
                                                int64_t metadata_version, const DeviceDisplayMetadata& metadata);

}  // namespace tavo::sync
