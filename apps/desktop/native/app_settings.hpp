#pragma once
// The application settings: one JSON object in "settings.json" of the data root (or the file
// named by TAVO_SETTINGS_PATH), owned by the front end and opaque here. Also the reader and
// writer rules shared by every settings file.
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json.hpp"

namespace tavo::platform {
class App;
}

namespace tavo::app_settings {

inline constexpr const char* kPathVariable = "TAVO_SETTINGS_PATH";

// The settings file, evaluated on every call; creates the data root unless the variable names
// the file.
std::expected<std::filesystem::path, std::string> settings_path();
// The stored object (members ordered by key), or an empty object when there is none.
std::expected<Json, std::string> read_settings();
// Replaces the file with `value`, which must be an object.
std::expected<void, std::string> write_settings(const Json& value);

// Shared rules of settings files:
// The object stored at `path`: empty when the file cannot be stat'ed or holds another JSON
// value; "Failed to read settings: {error}" or "Invalid settings JSON: {error}".
std::expected<Json, std::string> read_settings_object_at(const std::filesystem::path& path);
// Strict JSON (no comments, no trailing commas, no byte order mark); the parser's text.
std::expected<Json, std::string> parse_strict_json(std::string_view text);
// The file that a settings write replaces: the target of a symbolic link, so that the atomic
// replace keeps the link.
std::filesystem::path write_target(const std::filesystem::path& path);
// Atomic replace of a settings file (temporary file, fsync, rename, directory fsync).
std::expected<void, std::error_code> write_settings_file(const std::filesystem::path& path, std::string_view text);

// app_settings_get, app_settings_set, app_restart.
void register_commands(platform::App& app);

}  // namespace tavo::app_settings
