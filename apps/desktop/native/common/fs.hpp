#pragma once
// File helpers shared by every subsystem.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavo {

// Whole-file read.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Create or truncate, then write (no temporary file).
std::expected<void, std::error_code> write_file_in_place(const std::filesystem::path& path,
                                                         std::string_view bytes);

// Atomic replace: temporary file in the same directory, write, fsync, rename over the target,
// fsync the directory. A reader sees the old or the new content, never a mix.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes);

// fsync of a directory (after a rename or create inside it).
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// True when the text holds a NUL byte (refused in every path or id argument).
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace tavo
