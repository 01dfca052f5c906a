#pragma once
// Values of the plug-ins' secure settings fields, one credential-store entry per plug-in and
// field: service "zoh.tavo.desktop.plugin-secrets" + variant suffix, account "{pluginId}:{field}".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform {
class CredentialStore;
}

namespace tavo::plugin_secrets {

inline constexpr std::string_view kStoreName = "plugin-secrets";

struct PluginSecretError {
  enum class Kind { InvalidPluginId, InvalidFieldName, Failure, NotFound };
  Kind kind = Kind::Failure;
  std::string message;  // for Failure

  // The text shown to the front end.
  std::string display() const;
};

// Plug-in id rule: non-empty, ASCII letters, digits, "-", "." and "_", and neither "." nor "..".
bool is_valid_plugin_id(std::string_view id);
// Field name rule: non-empty, not "__secure", ASCII letters, digits, "-", "." and "_".
bool is_valid_field_name(std::string_view key);

// The credential-store service, formed from the current build variant.
std::string secret_service();
// "{pluginId}:{key}"; the id is checked first.
std::expected<std::string, PluginSecretError> secret_account(std::string_view plugin_id, std::string_view key);

// The secret, or none when no entry exists.
std::expected<std::optional<std::string>, PluginSecretError> read_plugin_secret(platform::CredentialStore& store,
                                                                                std::string_view plugin_id,
                                                                                std::string_view key);
std::expected<void, PluginSecretError> write_plugin_secret(platform::CredentialStore& store,
                                                           std::string_view plugin_id, std::string_view key,
                                                           std::string_view value);
// NotFound when no entry existed.
std::expected<void, PluginSecretError> delete_plugin_secret(platform::CredentialStore& store,
                                                            std::string_view plugin_id, std::string_view key);

}  // namespace tavo::plugin_secrets
