#pragma once
// File helpers shared by every subsystem.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
// The same with the new file's permission bits set to exactly `mode` before anything is written
// (0600 for private files: never readable by others, also when it replaces a wider file).
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view bytes, unsigned mode);

// fsync of a directory (after a rename or create inside it).
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

// Writes every byte to the descriptor, retrying after EINTR and short writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// The names in a directory, without "." and "..", in the order the system gives them.
struct DirReadFailure {
  bool opening = false;  // the directory could not be opened (else reading it failed)
  std::error_code code;
};
std::expected<std::vector<std::string>, DirReadFailure> read_dir_names(const std::string& dir);

// True when the text holds a NUL byte (refused in every path or id argument).
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace tavo
