#pragma once
// The sign-in calls to the service, the account commands, the deep-link callback and the bearer
// header for a plug-in. Calls that wait for the network block the calling worker.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth.hpp"
#include "common/json.hpp"

namespace tavo::platform {
class App;
class CredentialStore;
class Launcher;
}  // namespace tavo::platform

namespace tavo::auth_commands {

using auth::StoredTokens;

// The decoded value of the first query parameter named `key` (raw byte comparison), or none.
std::optional<std::string> extract_query_param(std::string_view url, std::string_view key);

// Whether a sign-in address may be handed to the system opener: https (http only to 127.0.0.1,
// ::1 or localhost), no control characters or spaces, not starting with "-".
bool sign_in_url_openable(std::string_view url);

// The (token, state) pair of every sign-in callback in a "deep-link://new-url" payload, in
// order (a callback with an empty state counts as one without); none when the payload is not
// an array of addresses.
std::vector<std::pair<std::string, std::string>> auth_callbacks(const Json& payload);

StoredTokens stored_tokens_from(const std::optional<std::string>& access_token,
                                const std::optional<std::string>& refresh_token,
                                std::optional<int64_t> expires_in);

std::expected<std::optional<std::string>, std::string> request_desktop_auth_url();
std::expected<StoredTokens, std::string> exchange_desktop_token(std::string_view token, std::string_view state);
std::expected<StoredTokens, std::string> refresh_desktop_token(std::string_view refresh_token);
std::expected<void, std::string> fetch_and_cache_profile(platform::CredentialStore& store);

// Starts a sign-in: fetches the address, keeps its state and opens it with `launcher`.
std::expected<void, std::string> open_login(platform::Launcher* launcher);
// A callback whose state is not the pending one while a sign-in is pending fails with
// kStateMismatch and leaves that sign-in pending; handle_auth_deep_link drops it without an event.
inline constexpr const char* kStateMismatch = "state does not match the sign-in in progress";
std::expected<void, std::string> complete_auth_deep_link(platform::CredentialStore& store, std::string_view token,
                                                         std::string_view state);
void handle_auth_deep_link(platform::App& app, std::string token, std::string state);
void emit_auth_success(platform::App& app);
void emit_auth_error(platform::App& app, const std::string& message);

// The listener of "deep-link://new-url": one task per sign-in callback.
void deep_link_listener(platform::App& app, const Json& payload);

// Refreshes the stored tokens and stores the new ones. A caller that finds a refresh in flight
// takes its outcome; with `only_if_expiring`, tokens that a finished refresh made valid are used
// as they are.
std::expected<StoredTokens, std::string> refresh_stored_tokens(platform::CredentialStore& store,
                                                               bool only_if_expiring);

// "Bearer " + access token for a granted plug-in, none when it gets no header, or an error text.
std::expected<std::optional<std::string>, std::string> authorization_header_for_plugin(
    platform::CredentialStore& store, std::string_view plugin_id);
std::expected<std::optional<std::string>, std::string> authorization_header_for_plugin(
    platform::App& app, std::string_view plugin_id);

// The nine auth_* commands; `launcher` opens the sign-in page.
void register_commands(platform::App& app, std::shared_ptr<platform::Launcher> launcher);

}  // namespace tavo::auth_commands
