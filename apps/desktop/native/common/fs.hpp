#pragma once
// File helpers shared by every subsystem.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavo {

// Whole-file read of a regular file. A directory fails with EISDIR; a named pipe, socket or
// device fails at once (nothing waits for a writer) with an error of not_regular_category(),
// whose text is "Not a regular file".
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
const std::error_category& not_regular_category();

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

// A replace by rename ignores the target's own permission bits, so it is refused (EACCES, or
// the check's own error) where the process could not write the target in place.
std::expected<void, std::error_code> check_replace_allowed(const std::filesystem::path& target);

// Gives the open file `fd` the extended attributes of `from`, its POSIX ACL among them.
// Attributes this process or file system cannot set are left out.
void copy_extended_attributes(const std::filesystem::path& from, int fd);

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

// The application's own folder (settings, account, sync databases): once named, files the two
// writers above create below it without an explicit mode are 0600, and make_private_tree
// gives it mode 0700 (creating it when missing) and takes every group and other permission bit
// from what lies below it, without following links. Its failures are left to the writers
// that come after (one line on standard error).
void set_private_root(const std::filesystem::path& root);
void make_private_tree(const std::filesystem::path& root);
// True when `path` lies at or below the private root.
bool under_private_root(const std::filesystem::path& path);
// The mode a writer gives a new file it is not told the mode of: 0600 below the private root,
// else 0644.
unsigned new_file_mode(const std::filesystem::path& path);
// std::filesystem::create_directories, with mode 0700 for folders made below the private root.
void make_directories(const std::filesystem::path& path, std::error_code& ec);

// True when the text holds a NUL byte (refused in every path or id argument).
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace tavo
