/*
 * Computes BLAKE3 checksums of files and directory trees, and uses them to guard changes on disk.
 * Write and delete operations first compare the current checksum with the one the caller expects;
 * create and rename check instead that the target does not exist. A Guarded result is inverted
 * compared with a usual success flag: an empty value means the change was made, and a ConflictItem
 * says why it was refused or failed.
 */
#include "vault/checksum.hpp"

#include <blake3.h>
#include <dirent.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "vault/file_ops.hpp"
#include "vault/paths.hpp"

namespace tavo::vault::checksum {
namespace {

// Writes the high four bits of each byte first, so 0x3f becomes "3f" and the 32-byte digest
// becomes 64 lowercase characters.
std::string hex(const uint8_t (&digest)[BLAKE3_OUT_LEN]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * BLAKE3_OUT_LEN, '0');
  for (size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

// Successive update() calls hash the same as one call with the joined bytes. finish() leaves the
// state unchanged.
class Hasher {
 public:
  Hasher() { blake3_hasher_init(&h_); }
  void update(std::string_view bytes) { blake3_hasher_update(&h_, bytes.data(), bytes.size()); }
  std::string finish() const {
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h_, digest, BLAKE3_OUT_LEN);
    return hex(digest);
  }

 private:
  blake3_hasher h_;
};

std::string os_text(const std::error_code& ec) { return os_error_text(ec); }

}  // namespace

std::string compute_checksum(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

// Walks the tree depth first, adding a directory's own entry before its contents. base stays the
// same through the recursion, so every recorded path is relative to the top directory. The first
// failure stops the walk, and out then keeps the entries gathered so far.
std::expected<void, std::string> collect_directory_entries(const std::string& base,
                                                           const std::string& current,
                                                           std::vector<DirectoryEntryChecksum>& out) {
  auto listed = read_dir_names(current);
  if (!listed) {
    return std::unexpected(fmt::format("Failed to read directory {}: {}", current, os_error_text(listed.error().code)));
  }
  const std::vector<std::string>& names = *listed;
  for (const auto& name : names) {
    const std::string path = join_path(current, name);
    // lstat describes a link itself instead of its target. The walk can therefore skip links and
    // never follows one out of the tree or into a loop.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(fmt::format("Failed to stat {}: {}", path, last_os_error_text()));
    if (S_ISLNK(st.st_mode)) continue;
    if (!path_starts_with(path, base))
      return std::unexpected(fmt::format("Failed to strip prefix {}: prefix not found", path));
    const std::string rel = to_relative_path(base, path);
    if (S_ISDIR(st.st_mode)) {
      out.push_back({rel, std::nullopt, "dir"});
      if (auto r = collect_directory_entries(base, path, out); !r) return r;
    } else {
      auto bytes = read_file(path);
      if (!bytes) return std::unexpected(fmt::format("Failed to read file {}: {}", path, os_text(bytes.error())));
      out.push_back({rel, compute_checksum(*bytes), "file"});
    }
  }
  return {};
}

std::expected<std::string, std::string> compute_directory_checksum(const std::string& dir) {
  std::vector<DirectoryEntryChecksum> entries;
  if (auto r = collect_directory_entries(dir, dir, entries); !r) return std::unexpected(r.error());
  // Listing order can differ between file systems and runs. Sorting by relative path makes the
  // checksum depend on the entries alone.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  Hasher h;
  // Each entry is hashed as kind, NUL, path, NUL, digest, newline. A file a.md gives "file", NUL,
  // "a.md", NUL, 64 hex digits and a newline; a directory has nothing between the second NUL and
  // the newline. Paths cannot contain NUL, so the fields cannot run into each other. An empty
  // directory hashes as empty input.
  for (const auto& e : entries) {
    h.update(e.kind);
    // The explicit length is needed: built from the literal alone, the view would stop at the NUL
    // and be empty.
    h.update(std::string_view("\0", 1));
    h.update(e.path);
    h.update(std::string_view("\0", 1));
    if (e.digest) h.update(*e.digest);
    h.update("\n");
  }
  return h.finish();
}

ConflictItem checksum_conflict(std::string_view path, std::string_view expected, std::string_view actual) {
  return {lossy_utf8(path), fmt::format("Checksum mismatch: expected {}, actual {}", expected, actual),
          std::string(expected), std::string(actual)};
}

// Leaves both checksums empty, which sets these conflicts apart from a checksum mismatch.
ConflictItem conflict(std::string_view path, std::string reason) {
  return {lossy_utf8(path), std::move(reason), std::nullopt, std::nullopt};
}

namespace {

// Step 1 of the checksum-guarded operations: the current text and its checksum match.
Guarded check_file(const std::string& path, std::string_view expected) {
  // A missing or unreadable file ends here as a conflict, so callers need no existence check of
  // their own.
  auto text = read_text(path);
  if (!text) return conflict(path, "Failed to read file: " + text.error());
  const std::string actual = compute_checksum(*text);
  if (actual != expected) return checksum_conflict(path, expected, actual);
  return std::nullopt;
}

Guarded make_parents(const std::string& path, const FolderLedger* folders) {
  const std::string parent = parent_of(path);
  // Without a parent part there is nothing to create, which counts as success.
  if (parent.empty()) return std::nullopt;
  if (auto r = folders ? create_dirs(parent, *folders) : create_dirs(parent); !r)
    return conflict(path, "Failed to create parent directories: " + os_text(r.error()));
  return std::nullopt;
}

}  // namespace

Guarded guarded_write(const std::string& path, std::string_view content, std::string_view expected) {
  if (auto c = check_file(path, expected)) return c;
  if (auto r = write_file(path, content); !r) return conflict(path, "Failed to write file: " + os_text(r.error()));
  return std::nullopt;
}

Guarded guarded_create(const std::string& path, std::string_view content, const FolderLedger* folders) {
  auto exists = path_exists(path);
  if (!exists) return conflict(path, "Existence check failed: " + os_text(exists.error()));
  if (*exists) return conflict(path, "File already exists");
  // Parents are made only after the existence check, so a refusal there leaves no new directories.
  // They are not removed if the write below fails.
  if (auto c = make_parents(path, folders)) return c;
  if (auto r = write_file(path, content, WriteMode::CreateNew); !r) {
    // Another writer created it since the existence query: the same refusal, nothing replaced.
    if (r.error() == std::errc::file_exists) return conflict(path, "File already exists");
    return conflict(path, "Failed to write file: " + os_text(r.error()));
  }
  return std::nullopt;
}

Guarded guarded_create_dir(const std::string& path, const FolderLedger* folders) {
  auto exists = path_exists(path);
  if (!exists) return conflict(path, "Existence check failed: " + os_text(exists.error()));
  if (*exists) return conflict(path, "Directory already exists");
  auto failed = [&](const std::error_code& ec) { return conflict(path, "Failed to create directory: " + os_text(ec)); };
  // With a ledger, the parents are created through it first, and the directory itself is then
  // created below the ledger's root. Without one, a single create_dirs call handles the whole
  // path.
  if (const std::string parent = parent_of(path); folders && !parent.empty())
    if (auto r = create_dirs(parent, *folders); !r) return failed(r.error());
  if (auto r = folders ? create_dirs_below(folders->root, path) : create_dirs(path); !r) return failed(r.error());
  return std::nullopt;
}

Guarded guarded_delete(const std::string& path, std::string_view expected) {
  if (auto c = check_file(path, expected)) return c;
  if (::unlink(path.c_str()) != 0) return conflict(path, "Failed to delete file: " + last_os_error_text());
  return std::nullopt;
}

Guarded guarded_delete_dir(const std::string& path, std::string_view expected) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return conflict(path, "Failed to stat directory: " + last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return conflict(path, "Path is not a directory");
  // The expected value must come from compute_directory_checksum. Adding, renaming or editing a
  // regular file anywhere below path changes the result and blocks the deletion.
  auto actual = compute_directory_checksum(path);
  if (!actual) return conflict(path, "Failed to checksum directory: " + actual.error());
  if (*actual != expected) return checksum_conflict(path, expected, *actual);
  std::error_code ec;
  // The error_code overload reports failure as a conflict instead of throwing. Entries removed
  // before the failure stay removed.
  std::filesystem::remove_all(path, ec);
  if (ec) return conflict(path, "Failed to delete directory: " + os_text(ec));
  return std::nullopt;
}

// Moves without comparing checksums. A conflict names the source or the destination, depending on
// which path the failed step concerns.
Guarded guarded_rename(const std::string& from, const std::string& to, const FolderLedger* folders) {
  auto from_exists = path_exists(from);
  if (!from_exists) return conflict(from, "Existence check failed: " + os_text(from_exists.error()));
  if (!*from_exists) return conflict(from, "Source file does not exist");
  auto to_exists = path_exists(to);
  if (!to_exists) return conflict(to, "Existence check failed: " + os_text(to_exists.error()));
  if (*to_exists) return conflict(to, "Destination file already exists");
  if (auto c = make_parents(to, folders)) return c;
  // The destination may appear after the check above. The rename itself refuses to replace it, and
  // that case gets the same message as the earlier check.
  if (auto r = rename_noreplace(from, to); !r) {
    if (r.error() == std::errc::file_exists) return conflict(to, "Destination file already exists");
    return conflict(from, "Failed to rename file: " + os_text(r.error()));
  }
  return std::nullopt;
}

}  // namespace tavo::vault::checksum
