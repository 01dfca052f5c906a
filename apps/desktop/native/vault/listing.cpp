/*
 * Builds the tree of entries below a directory for display, as nested FileEntry values. The public
 * function lowers the wanted extensions once and hands over to a recursive helper. For each
 * directory the helper reads all names, closes the handle, then filters, descends and sorts.
 * Errors are returned only for the directory the caller asked for; nested failures become empty
 * child lists.
 */
#include "vault/listing.hpp"

#include <dirent.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "vault/paths.hpp"

namespace tavo::vault {
namespace {

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects extensions already lowered and without the dot. The size test keeps the index of the dot
// in range: "Note.MD" becomes "note.md", 7 bytes, and with "md" the byte at 7 - 2 - 1 = 4 must be
// ".".
bool has_extension(std::string_view name, const std::vector<std::string>& lowered) {
  if (lowered.empty()) return true;
  const std::string n = ascii_lower(name);
  for (const auto& ext : lowered)
    if (n.size() > ext.size() && n.ends_with(ext) && n[n.size() - ext.size() - 1] == '.') return true;
  return false;
}

std::expected<std::vector<FileEntry>, std::string> list(const std::string& root, const std::string& dir,
                                                        const std::vector<std::string>& lowered) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(fmt::format("Failed to read directory {}: {}", dir, last_os_error_text()));
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and sets errno only on failure.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        // The text is taken before closedir, which may itself change errno.
        const std::string err = last_os_error_text();
        ::closedir(d);
        return std::unexpected(err);
      }
      break;
    }
    std::string_view name = e->d_name;
    // Names are copied because the dirent buffer may be reused by the next readdir. Collecting
    // them all first also lets the handle close before any recursion, so depth does not use up
    // descriptors.
    if (name != "." && name != "..") entries.emplace_back(std::string(name), e->d_type);
  }
  ::closedir(d);

  std::vector<FileEntry> dirs, files;
  for (auto& [name, type] : entries) {
    const std::string path = join_path(dir, name);
    const std::string rel = to_relative_path(root, path);
    if (should_ignore_path(rel)) continue;
    // Some file systems do not report a type. lstat is used so that a link is seen as a link, and
    // an entry that has vanished since the read is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    // Not following links also keeps the recursion from looping through a link to a parent
    // directory.
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      auto children = list(root, path, lowered);
      // The extension filter does not apply to directories, so one without matching files still
      // appears, with an empty list.
      dirs.push_back({lossy_utf8(name), rel, true, children ? std::move(*children) : std::vector<FileEntry>{}});
    } else if (has_extension(name, lowered)) {
      files.push_back({lossy_utf8(name), rel, false, std::nullopt});
    }
  }
  // Compares bytes, so "Zeta" comes before "notes". Distinct names can turn equal through lossy
  // decoding; the stable sort then keeps them in the order they were read.
  auto by_name = [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; };
  std::stable_sort(dirs.begin(), dirs.end(), by_name);
  std::stable_sort(files.begin(), files.end(), by_name);
  for (auto& f : files) dirs.push_back(std::move(f));
  return dirs;
}

}  // namespace

std::expected<std::vector<FileEntry>, std::string> read_directory_recursive(
    const std::string& root, const std::string& dir, const std::vector<std::string>& extensions) {
  std::vector<std::string> lowered;
  for (const auto& e : extensions) lowered.push_back(ascii_lower(e));
  return list(root, dir, lowered);
}

}  // namespace tavo::vault
