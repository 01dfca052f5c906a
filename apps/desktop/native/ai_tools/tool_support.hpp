#pragma once
// Small helpers shared by the native tools (private to this directory).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "tavo_ai/tools/native.hpp"

namespace tavo::ai_tools::support {

using tavo_ai::tools::native::NativeToolContext;
using tavo_ai::tools::native::NativeToolError;

inline std::unexpected<NativeToolError> invalid(std::string message) {
  return std::unexpected(NativeToolError{NativeToolError::Kind::InvalidArguments, std::move(message)});
}
inline std::unexpected<NativeToolError> exec_error(std::string message) {
  return std::unexpected(NativeToolError{NativeToolError::Kind::Execution, std::move(message)});
}

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// The vault path a tool works on: cleaned as a vault path, refused when written absolute, then
// its "." and ".." segments resolved (refused when it leads above the vault), so every check
// that follows sees the path where it leads. Possibly empty (the vault root).
std::expected<std::string, NativeToolError> tool_path(std::string_view raw);

// The argument `key` when it is a JSON string, as a tool path; none otherwise.
std::expected<std::optional<std::string>, NativeToolError> string_arg(const Json& args, const char* key);

// The editor's active file as a tool path; none without one (or when it is empty).
std::expected<std::optional<std::string>, NativeToolError> active_file(const tavo_ai::types::EditorContext& ctx);

// The open vault's root; "No vault is currently open" as an execution failure.
std::expected<std::string, NativeToolError> vault_root(const NativeToolContext& ctx);

// The path a document-reading tool works on: the "path" argument, else the active file.
std::expected<std::string, NativeToolError> chosen_path(const NativeToolContext& ctx, const Json& args);

// Strict resolution (inside the vault, no symbolic links) of a path the model wants to read,
// refused for the application's own state and for a hidden name (the vault file route's rule:
// what the app never shows is never read); failures are invalid arguments.
std::expected<std::string, NativeToolError> resolve_readable(const std::string& root, const std::string& path);

}  // namespace tavo::ai_tools::support
