#pragma once
// Small byte values in the credential store. Every value written is stored as the text
// "tavo-secure:v1:" + padded standard base64 of the bytes; a stored text without that prefix
// reads as its own bytes. Also defines TokenError, the error of this module and of the token
// store.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform {
class CredentialStore;
}

namespace tavo::secure_storage {

inline constexpr std::string_view kPrefix = "tavo-secure:v1:";

struct TokenError {
  enum class Kind { HomeDirectory, Storage, NotFound };
  Kind kind = Kind::Storage;
  std::string message;  // empty for NotFound

  static TokenError home_directory(std::string message) { return {Kind::HomeDirectory, std::move(message)}; }
  static TokenError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
  static TokenError not_found() { return {Kind::NotFound, {}}; }

  bool is_not_found() const { return kind == Kind::NotFound; }
  // The message, or "token not found".
  std::string display() const;
  bool operator==(const TokenError&) const = default;
};

// Stored text of a value.
std::string encode_stored_value(std::string_view bytes);
// The value of a stored text, or the decoder's error text for a prefixed text with bad base64.
// The error names positions only, never the content.
std::expected<std::string, std::string> decode_stored_value(std::string_view text);

// Strict padded standard base64 (RFC 4648 alphabet, canonical padding, zero trailing bits).
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

// The value, or none when no entry exists.
std::expected<std::optional<std::string>, TokenError> read_bytes(platform::CredentialStore& store,
                                                                 std::string_view service,
                                                                 std::string_view account);
// Creates the entry or replaces its value.
std::expected<void, TokenError> write_bytes(platform::CredentialStore& store, std::string_view service,
                                            std::string_view account, std::string_view bytes);
// Removes the entry; NotFound when none exists.
std::expected<void, TokenError> delete_entry(platform::CredentialStore& store, std::string_view service,
                                             std::string_view account);

}  // namespace tavo::secure_storage
