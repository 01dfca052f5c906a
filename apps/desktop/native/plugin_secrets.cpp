/*
 * Keeps plug-in secrets as entries of a credential store. Read, write and delete share one path:
 * secret_account checks both names and joins them, the call goes on to secure_storage, and its
 * errors become PluginSecretError. As the checks come first, a bad name never reaches the store.
 * Reading also requires valid UTF-8 and otherwise reports where the bytes go wrong.
 */
#include "plugin_secrets.hpp"

#include <cstdint>
#include <fmt/core.h>

#include "common/utf8.hpp"
#include "secure_storage.hpp"
#include "variant.hpp"

namespace tavo::plugin_secrets {
namespace {

// Plain ASCII ranges rather than isalnum, whose answer depends on the locale and which must not be
// given a negative char.
bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// True for empty text, so callers have to check for emptiness themselves.
bool all_allowed(std::string_view s) {
  for (char c : s)
    if (!allowed_char(c)) return false;
  return true;
}

PluginSecretError failure(std::string message) { return {PluginSecretError::Kind::Failure, std::move(message)}; }

// Length of the valid UTF-8 prefix and the length of the invalid sequence after it (0 when
// the text ends inside an incomplete sequence).
std::pair<size_t, size_t> first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t need;
    // Bounds for the first continuation byte only; later ones always span 80 to BF. E0 and F0
    // raise the lower bound to exclude overlong forms, ED lowers the upper one to exclude
    // surrogates, and F4 lowers it to stay within U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      need = 2;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else {
      // 80 to C1 and F5 to FF can't begin a sequence, so that single byte is the fault.
      return {i, 1};
    }
    // Example: in 61 E2 82 28 the sequence starts at i = 1 with need = 2. 82 fits, 28 doesn't, so
    // the result is {1, 2}. If the text ended after 82, it would be {1, 0}.
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return {i, 0};
      const auto t = static_cast<uint8_t>(s[i + k]);
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return {i, k};
    }
    i += need + 1;
  }
  return {i, 0};
}

// Call this only for text that failed is_valid_utf8: valid text also yields length 0 and would be
// reported as incomplete.
std::string utf8_error_text(std::string_view s) {
  const auto [at, len] = first_invalid_utf8(s);
  if (len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
}

PluginSecretError from_storage(const secure_storage::TokenError& e) { return failure(e.display()); }

}  // namespace

// Only Failure carries a message of its own; the other kinds have fixed texts and are built with
// an empty one.
std::string PluginSecretError::display() const {
  switch (kind) {
    case Kind::InvalidPluginId:
      return "invalid plugin id";
    case Kind::InvalidFieldName:
      return "invalid secret field name";
    case Kind::NotFound:
      return "plugin secret not found";
    case Kind::Failure:
      break;
  }
  return message;
}

bool is_valid_plugin_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && all_allowed(id);
}

bool is_valid_field_name(std::string_view key) { return !key.empty() && key != "__secure" && all_allowed(key); }

std::string secret_service() { return variant::keychain_service(kStoreName); }

// Neither part may contain ":", so two different pairs can't share an account: "a:b" with "c" and
// "a" with "b:c" would both give "a:b:c", and both are refused.
std::expected<std::string, PluginSecretError> secret_account(std::string_view plugin_id, std::string_view key) {
  if (!is_valid_plugin_id(plugin_id)) return std::unexpected(PluginSecretError{PluginSecretError::Kind::InvalidPluginId, {}});
  if (!is_valid_field_name(key)) return std::unexpected(PluginSecretError{PluginSecretError::Kind::InvalidFieldName, {}});
  return fmt::format("{}:{}", plugin_id, key);
}

std::expected<std::optional<std::string>, PluginSecretError> read_plugin_secret(platform::CredentialStore& store,
                                                                                std::string_view plugin_id,
                                                                                std::string_view key) {
  auto account = secret_account(plugin_id, key);
  if (!account) return std::unexpected(account.error());
  auto bytes = secure_storage::read_bytes(store, secret_service(), *account);
  if (!bytes) return std::unexpected(from_storage(bytes.error()));
  // A missing entry is a success without a value, which differs from an entry that holds an empty
  // string.
  if (!*bytes) return std::optional<std::string>{};
  if (!is_valid_utf8(**bytes)) return std::unexpected(failure("invalid utf-8 plugin secret: " + utf8_error_text(**bytes)));
  return std::move(*bytes);
}

std::expected<void, PluginSecretError> write_plugin_secret(platform::CredentialStore& store,
                                                           std::string_view plugin_id, std::string_view key,
                                                           std::string_view value) {
  auto account = secret_account(plugin_id, key);
  if (!account) return std::unexpected(account.error());
  auto r = secure_storage::write_bytes(store, secret_service(), *account, value);
  if (!r) return std::unexpected(from_storage(r.error()));
  return {};
}

std::expected<void, PluginSecretError> delete_plugin_secret(platform::CredentialStore& store,
                                                            std::string_view plugin_id, std::string_view key) {
  auto account = secret_account(plugin_id, key);
  if (!account) return std::unexpected(account.error());
  auto r = secure_storage::delete_entry(store, secret_service(), *account);
  if (!r) {
    // Unlike a read, a delete reports a missing entry, as a kind of its own that callers can
    // choose to ignore.
    if (r.error().is_not_found()) return std::unexpected(PluginSecretError{PluginSecretError::Kind::NotFound, {}});
    return std::unexpected(from_storage(r.error()));
  }
  return {};
}

}  // namespace tavo::plugin_secrets
