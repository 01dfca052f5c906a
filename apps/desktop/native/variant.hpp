#pragma once
// Build variant: the set-once bundle identifier selects the suffix of the data root and of the
// credential-store service names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::variant {

inline constexpr std::string_view kReleaseIdentifier = "zoh.tavo.app";
inline constexpr std::string_view kPreviewIdentifier = "zoh.tavo.app.preview";
inline constexpr std::string_view kDevIdentifier = "zoh.tavo.app.dev";

// Stores the identifier unless one is already set; returns whether this call set it.
bool set_identifier(std::string_view identifier);
// The identifier, or none before the set-up hook ran.
std::optional<std::string> identifier();

// ".preview", ".dev" or "" for an identifier (exact byte comparison).
std::string suffix_of(std::string_view identifier);
// The suffix of the stored identifier ("" while not set).
std::string suffix();
// home / (".tavo" + suffix)
std::filesystem::path data_root(const std::filesystem::path& home);
// "zoh.tavo.desktop." + store + suffix
std::string keychain_service(std::string_view store);

// The user's home directory ($HOME, else the password database), or none.
std::optional<std::filesystem::path> home_dir();

}  // namespace tavo::variant
