#pragma once
// Sign-in state on this device: the service tokens in the credential store (with the move of an
// older token file), the cached profile, the per-plug-in grants, the pending sign-in state and
// the time helpers the sign-in code needs. All operations are synchronous; file and store work
// runs on the calling thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "secure_storage.hpp"

namespace tavo::platform {
class CredentialStore;
}

namespace tavo::auth {

using secure_storage::TokenError;

struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  std::string expires_at;
  bool operator==(const StoredTokens&) const = default;
};

struct CachedProfile {
  std::string email;
  std::string fetched_at;
  bool operator==(const CachedProfile&) const = default;
};

struct AuthPermissions {
  std::set<std::string> requested_plugins;
  std::map<std::string, bool> authorized_plugins;
  bool operator==(const AuthPermissions&) const = default;
};

struct PluginAuthorization {
  std::string plugin_id;
  bool authorized = false;
  bool operator==(const PluginAuthorization&) const = default;
};

inline constexpr std::string_view kTokenAccount = "tokens";
inline constexpr std::string_view kLegacyTokenFile = "auth.json";
inline constexpr std::string_view kProfileFile = "profile.json";
inline constexpr std::string_view kPermissionsFile = "auth-permissions.json";

// ---- record texts (pretty JSON, two-space indent, no final line feed) and strict readers ----

std::string stored_tokens_text(const StoredTokens& t);
std::string profile_text(const CachedProfile& p);
std::string permissions_text(const AuthPermissions& p);
// The JSON reader's message on failure.
std::expected<StoredTokens, std::string> parse_stored_tokens(std::string_view text);
std::expected<CachedProfile, std::string> parse_profile(std::string_view text);
std::expected<AuthPermissions, std::string> parse_permissions(std::string_view text);

// ---- token store ----

// Data root of the sign-in files, or "cannot resolve the user home directory".
std::expected<std::filesystem::path, TokenError> tavo_root();

// The stored tokens, migrating "auth.json" when the store holds none; NotFound when neither exists.
std::expected<StoredTokens, TokenError> read_tokens(platform::CredentialStore& store);
std::expected<void, TokenError> write_tokens(platform::CredentialStore& store, const StoredTokens& tokens);
std::expected<void, TokenError> replace_tokens(platform::CredentialStore& store, StoredTokens tokens);
// The store entry, then "auth.json", then "profile.json"; stops at the first failure.
std::expected<void, TokenError> clear_tokens(platform::CredentialStore& store);
// Both tokens non-empty; no tokens anywhere gives false.
std::expected<bool, TokenError> has_tokens(platform::CredentialStore& store);

// UTC RFC 3339, whole seconds, "Z"; times before the epoch give the epoch.
std::string format_rfc3339(std::chrono::system_clock::time_point time);
// `now` plus `seconds`, clamped to 9999-12-31T23:59:59Z.
std::string rfc3339_after(std::chrono::system_clock::time_point now, int64_t seconds);
std::optional<int64_t> days_from_civil(int32_t year, uint32_t month, uint32_t day);
// True when the access token must be treated as expired: unreadable expiry, or at most 60 s after `now`.
bool token_expires_soon(const StoredTokens& tokens, std::chrono::system_clock::time_point now);
bool token_expires_soon(const StoredTokens& tokens);

// ---- profile cache ----

std::expected<std::optional<CachedProfile>, TokenError> read_profile();
std::expected<void, TokenError> write_profile(const CachedProfile& profile);

// ---- pending sign-in state ----

void store_pending_state(std::string_view state);
// Checks a callback's state against the pending one. A match takes the pending state out; a
// state that differs from a pending one leaves it in place, so a forged or stale link cannot
// cancel the sign-in in progress; an empty pending state is taken out as none.
enum class AuthStateCheck { Taken, Mismatch, NonePending };
AuthStateCheck check_auth_state(std::string_view state);
// check_auth_state(state) == Taken.
bool validate_auth_state(std::string_view state);
void clear_pending_state();

// ---- plug-in grants (one process-wide lock around each load-modify-write) ----

std::expected<AuthPermissions, TokenError> load_permissions();
std::expected<void, TokenError> write_permissions(const AuthPermissions& permissions);
std::expected<bool, TokenError> is_plugin_authorized(std::string_view plugin_id);
std::expected<void, TokenError> set_plugin_authorized(std::string_view plugin_id, bool authorized);
std::expected<std::vector<PluginAuthorization>, TokenError> list_plugin_authorizations();
// Pending state, tokens (with "auth.json" and "profile.json"), then "auth-permissions.json".
std::expected<void, TokenError> reset_auth_state(platform::CredentialStore& store);

// Trims Unicode White_Space from both ends.
std::string trim_unicode_space(std::string_view text);

}  // namespace tavo::auth
