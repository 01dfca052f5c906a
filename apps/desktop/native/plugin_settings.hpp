#pragma once
// Per-plug-in settings files ("plugins/{id}/settings.json" under the data root). Secure fields
// named by the front end never reach the file: their values go to the plug-in secret store
// and the file's "__secure" member records which of them hold a value.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tavo::platform {
class App;
class CredentialStore;
}  // namespace tavo::platform

namespace tavo::plugin_settings {

inline constexpr std::string_view kSecureMember = "__secure";

// (secure key, its secret or none), in the order the keys were given.
using SecretValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// data root / "plugins" / id / "settings.json"; checks the id; creates nothing.
std::expected<std::filesystem::path, std::string> settings_path(std::string_view plugin_id);
// data root / "plugins"; creates nothing.
std::expected<std::filesystem::path, std::string> plugins_root_path();
// Creates the plug-ins root; answers the data root as text.
std::expected<std::string, std::string> ensure_root_dirs();

std::expected<Json, std::string> read_settings_object_at_path(const std::filesystem::path& path);
// Creates the plug-in's directory and replaces its settings file atomically.
std::expected<void, std::string> write_settings_object(std::string_view plugin_id, const Json& object);

// {"present": present, "storage": "keyring", "version": 1}
Json secure_meta_entry(bool present);
// A copy of the object's "__secure" member; empty when absent or not an object.
Json extract_secure_meta(const Json& object);
std::expected<void, std::string> validate_secure_keys(const std::vector<std::string>& keys);
// Puts each secret (or null) into the object and records its presence in "__secure".
void apply_secure_values(Json& object, const SecretValues& values);
// Takes the secure keys and the incoming "__secure" out of the object, records each key's
// presence in `meta` (the existing file's) and puts it back as "__secure" when non-empty.
// A value that is neither a string nor null fails before anything is changed elsewhere.
std::expected<SecretValues, std::string> strip_secure_values_for_save(Json& object,
                                                                      const std::vector<std::string>& keys,
                                                                      Json meta);
// Deletes every secret recorded under "__secure" in any plug-in's settings file below `root`.
std::expected<void, std::string> clear_all_plugin_secure_secrets(platform::CredentialStore& store,
                                                                 const std::filesystem::path& root);

// Command bodies.
std::expected<Json, std::string> get_settings(std::string_view plugin_id);
std::expected<void, std::string> save_settings(std::string_view plugin_id, const Json& settings);
std::expected<Json, std::string> get_settings_with_secrets(platform::CredentialStore& store,
                                                           std::string_view plugin_id,
                                                           const std::vector<std::string>& secure_keys);
std::expected<void, std::string> save_settings_with_secrets(platform::CredentialStore& store,
                                                            std::string_view plugin_id, const Json& settings,
                                                            const std::vector<std::string>& secure_keys);
std::expected<void, std::string> clear_settings_with_secrets(platform::CredentialStore& store,
                                                             std::string_view plugin_id,
                                                             const std::vector<std::string>& secure_keys);
std::expected<void, std::string> clear_all_settings(platform::CredentialStore& store);

// The seven plugin_* settings commands; the credential store is the app's managed state.
void register_commands(platform::App& app);

}  // namespace tavo::plugin_settings
