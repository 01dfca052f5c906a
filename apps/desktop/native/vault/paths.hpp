#pragma once
// Vault-relative paths: confinement to the root, the relative form of absolute paths and the
// ignore rule for housekeeping names.
#include <expected>
#include <string>
#include <string_view>

namespace tavo::vault {

// The root joined with the components of `relative`: "." dropped, ".." stepping up but never
// above the root, absolute paths refused. Touches no file.
std::expected<std::string, std::string> resolve_vault_path(const std::string& root,
                                                           std::string_view relative);

// Lexical resolution, then a walk from the root down that refuses a symbolic link at any
// component below the root (the last one included). Missing components pass.
std::expected<std::string, std::string> resolve_vault_path_strict(const std::string& root,
                                                                  std::string_view relative);

// The step of strict resolution that refuses symbolic links below the root.
std::expected<void, std::string> assert_no_symlink_within_vault(const std::string& root,
                                                                const std::string& resolved);

// `path` with the root's components removed ("/" separators, lossy UTF-8, "\" as "/"); a path
// outside the root comes back whole.
std::string to_relative_path(std::string_view root, std::string_view path);

// The canonical relative form of `path` below `root`: its components after the root's, joined by
// "/" (no ".", no empty names, bytes unchanged); empty for the root itself. `path` is a lexical
// resolution below the root.
std::string canonical_relative_path(std::string_view root, std::string_view path);

// Whether `relative` is already canonical: no leading or trailing "/", no empty, "." or ".."
// component (the empty text is the root).
bool is_canonical_relative_path(std::string_view relative);

// Whether `path` (vault-relative) lies under the root component-wise.
bool path_starts_with(std::string_view path, std::string_view root);

// True when any name begins with ".", or the last name ends with ".tmp" or "~".
bool should_ignore_path(std::string_view relative);
// should_ignore_path of a path whose names above `name` are none of them hidden: `name` is one
// non-empty UTF-8 name without separators.
bool is_ignored_name(std::string_view name);

// `dir` joined with one name, without doubling a trailing "/".
std::string join_path(std::string_view dir, std::string_view name);

// Component-wise equality of two paths.
bool same_path(std::string_view a, std::string_view b);

}  // namespace tavo::vault
