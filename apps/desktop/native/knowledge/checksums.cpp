/*
 * Hashes bytes with libsodium into prefixed lowercase hex, and checks the form of such text
 * without hashing anything.
 */
#include "knowledge/checksums.hpp"

#include <sodium.h>

namespace tavo::knowledge::markdown {

std::string sha256_hex(std::string_view bytes) {
  // A function-local static runs sodium_init once, on the first call, even when threads race to
  // get here.
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  // Each byte gives two digits, high half first: 0xBA becomes "ba".
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return hex;
}

std::string sha256_checksum_bytes(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

std::expected<void, KnowledgeModelError> validate_sha256_checksum(std::string_view value, std::string_view field) {
  constexpr std::string_view kPrefix = "sha256:";
  auto fail = [&](const char* message) {
    return std::unexpected(KnowledgeModelError::make(std::string(field), message));
  };
  if (!value.starts_with(kPrefix)) return fail("Invalid checksum prefix");
  if (value.size() != kPrefix.size() + 64) return fail("Invalid checksum");
  bool upper = false;
  for (char c : value.substr(kPrefix.size())) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool capital = c >= 'A' && c <= 'F';
    if (!digit && !lower && !capital) return fail("Invalid checksum");
    // A capital is only noted here, so a later bad digit still decides the message: 63 times 'A'
    // and then 'g' is "Invalid checksum".
    upper = upper || capital;
  }
  if (upper) return fail("Checksum hex must be lowercase");
  return {};
}

}  // namespace tavo::knowledge::markdown
