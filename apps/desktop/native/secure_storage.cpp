/*
 * Stores byte strings in the platform's credential store, which is handed in by the caller, and
 * reads or deletes them again. Writing turns the bytes into a prefix plus Base64 text, and reading
 * undoes this but returns text without the prefix unchanged. Failures of the store become a
 * TokenError whose message tells opening the store apart from the operation itself. A missing
 * entry is an empty result when reading but a NotFound error when deleting.
 */
#include "secure_storage.hpp"

#include <array>
#include <cstdint>
#include <fmt/core.h>

#include "platform/credential_store.hpp"

namespace tavo::secure_storage {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. Bytes outside it, '=' among them, map to -1, so the entry
// type has to be signed.
constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decode_table();

std::string open_failure(const platform::CredentialError& e) { return "failed to open keyring: " + e.cause; }

}  // namespace

std::string TokenError::display() const { return kind == Kind::NotFound ? "token not found" : message; }

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through uint8_t matters where char is signed: a byte such as 0xFF would otherwise
  // widen to all ones and spoil the other bytes of its group.
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left, and the missing ones count as zero. "M" (0x4D) gives the indices 19
  // and 16, hence "TQ=="; "Ma" gives "TWE=".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Accepts only padded, canonical Base64 and returns a message for anything else. Empty text
// decodes to an empty string.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const size_t n = text.size();
  const size_t pad_at = text.find('=');
  const size_t data_len = pad_at == std::string_view::npos ? n : pad_at;
  for (size_t i = 0; i < data_len; ++i)
    if (kDecode[static_cast<uint8_t>(text[i])] < 0) return std::unexpected(fmt::format("invalid symbol at offset {}", i));
  if (pad_at != std::string_view::npos) {
    // Padding may only stand at the end, be at most two characters long and fill the text to a
    // multiple of four: "TQ==" passes, "TQ=" and "TQ==TQ" do not.
    if (text.find_first_not_of('=', pad_at) != std::string_view::npos || n - pad_at > 2 || n % 4 != 0)
      return std::unexpected(std::string("invalid padding"));
  }
  // Only text without padding can still have a remainder here. A single extra symbol carries 6
  // bits, too few for a byte; two or three mean that the padding was left off.
  if (n % 4 == 1) return std::unexpected(fmt::format("invalid length {}", n));
  if (n % 4 != 0) return std::unexpected(std::string("invalid padding"));

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    acc = acc << 6 | static_cast<uint32_t>(kDecode[static_cast<uint8_t>(text[i])]);
    bits += 6;
    // Emits a byte as soon as 8 bits are waiting. For "TQ==", 19 and 16 make 0x4D0 with 12 bits:
    // 0x4D goes out and 4 zero bits remain. "TR==" would leave 0001 and is refused below. Bits
    // already used stay in acc and drop off its top with later shifts.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // What is left over must be zero bits (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(fmt::format("non-zero trailing bits at offset {}", data_len - 1));
  return out;
}

std::string encode_stored_value(std::string_view bytes) { return std::string(kPrefix) + base64_encode(bytes); }

// Text without the prefix is taken to be the value itself. encode_stored_value adds the prefix
// every time, so a value that happens to begin with it still comes back intact.
std::expected<std::string, std::string> decode_stored_value(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::string(text);
  return base64_decode(text.substr(kPrefix.size()));
}

std::expected<std::optional<std::string>, TokenError> read_bytes(platform::CredentialStore& store,
                                                                 std::string_view service,
                                                                 std::string_view account) {
  auto text = store.read(service, account);
  if (!text) {
    if (text.error().stage == platform::CredentialError::Stage::Open)
      return std::unexpected(TokenError::storage(open_failure(text.error())));
    return std::unexpected(TokenError::storage("failed to read keyring: " + text.error().cause));
  }
  // The store answered but has no such entry: success with an empty optional, which differs from
  // an entry holding an empty string.
  if (!*text) return std::optional<std::string>{};
  auto value = decode_stored_value(**text);
  if (!value) return std::unexpected(TokenError::storage("invalid keyring payload encoding: " + value.error()));
  return std::optional<std::string>(std::move(*value));
}

std::expected<void, TokenError> write_bytes(platform::CredentialStore& store, std::string_view service,
                                            std::string_view account, std::string_view bytes) {
  auto r = store.write(service, account, encode_stored_value(bytes));
  if (!r) {
    if (r.error().stage == platform::CredentialError::Stage::Open)
      return std::unexpected(TokenError::storage(open_failure(r.error())));
    return std::unexpected(TokenError::storage("failed to write keyring: " + r.error().cause));
  }
  return {};
}

std::expected<void, TokenError> delete_entry(platform::CredentialStore& store, std::string_view service,
                                             std::string_view account) {
  auto r = store.remove(service, account);
  if (!r) {
    if (r.error().stage == platform::CredentialError::Stage::Open)
      return std::unexpected(TokenError::storage(open_failure(r.error())));
    return std::unexpected(TokenError::storage("failed to delete keyring: " + r.error().cause));
  }
  // The store reports whether an entry was there to remove, so deleting the same entry twice gives
  // NotFound the second time.
  if (!*r) return std::unexpected(TokenError::not_found());
  return {};
}

}  // namespace tavo::secure_storage
