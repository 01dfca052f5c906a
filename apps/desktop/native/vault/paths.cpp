/*
 * Handles vault paths as lists of names, not as raw text, so that "/v/ab" is never mistaken for
 * something below "/v/a". Nearly all functions begin by splitting their input, then compare, drop
 * or rejoin names. Resolution is purely textual; only the symbolic link walk, used by the strict
 * variant, asks the file system. The ignore rule works on the same names and is shared with the
 * directory listing.
 */
#include "vault/paths.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <vector>

#include "common/utf8.hpp"

namespace tavo::vault {
namespace {

// The names are views into the text that was split, so that text must outlive this value.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;  // may hold ".." steps
};

// Splits the way the OS reads a path: "/" only, runs of "/" as one, "." dropped.
Components split(std::string_view p) {
  Components c;
  c.absolute = !p.empty() && p.front() == '/';
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    // The name is empty when the text ends in "/", as in "a/b/", which therefore splits the same
    // as "a/b".
    std::string_view name = p.substr(i, j - i);
    if (!name.empty() && name != ".") c.names.push_back(name);
    i = j;
  }
  return c;
}

// Whole names are compared, and a relative path is never under an absolute root. A root of "/" has
// no names and so contains every absolute path.
bool starts_with(const Components& path, const Components& root) {
  if (path.absolute != root.absolute || path.names.size() < root.names.size()) return false;
  for (size_t i = 0; i < root.names.size(); ++i)
    if (path.names[i] != root.names[i]) return false;
  return true;
}

}  // namespace

// An empty dir counts as lacking its slash, so joining "" with "a" gives "/a".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  const Components ca = split(a), cb = split(b);
  return ca.absolute == cb.absolute && ca.names == cb.names;
}

bool path_starts_with(std::string_view path, std::string_view root) {
  return starts_with(split(path), split(root));
}

// Walks the names while keeping only those below the root. For "a/../../x.md" the list goes from a
// to empty, and the second ".." then finds nothing to remove and is refused, even if later names
// would lead back inside.
std::expected<std::string, std::string> resolve_vault_path(const std::string& root,
                                                           std::string_view relative) {
  if (relative.empty()) return root;
  if (relative.front() == '/')
    return std::unexpected(fmt::format("Absolute paths not allowed: '{}'", relative));
  const Components rel = split(relative);
  // A root of "/" has no parent, so there ".." stays put, as it does for the OS. Any other root
  // treats the same step as an escape.
  const bool root_has_names = !split(root).names.empty();
  std::vector<std::string_view> names;
  for (std::string_view name : rel.names) {
    if (name == "..") {
      // The working path is the root plus `names`: stepping above the root fails at once.
      if (names.empty()) {
        if (root_has_names)
          return std::unexpected(
              fmt::format("Path traversal denied: '{}' escapes vault root", relative));
        continue;
      }
      names.pop_back();
    } else {
      names.push_back(name);
    }
  }
  std::string out = root;
  for (std::string_view name : names) out = join_path(out, name);
  return out;
}

// Starts at the first name after the root's, so the root itself may be reached through a link. The
// index assumes that resolved lies below root. lstat looks at the link itself, which also catches
// a link whose target is missing.
std::expected<void, std::string> assert_no_symlink_within_vault(const std::string& root,
                                                                const std::string& resolved) {
  const Components r = split(root), p = split(resolved);
  std::string probe = root;
  for (size_t i = r.names.size(); i < p.names.size(); ++i) {
    probe = join_path(probe, p.names[i]);
    struct stat st {};
    if (::lstat(probe.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(fmt::format("Symlinks are not allowed in the vault: {}", probe));
  }
  return {};
}

std::expected<std::string, std::string> resolve_vault_path_strict(const std::string& root,
                                                                  std::string_view relative) {
  auto resolved = resolve_vault_path(root, relative);
  if (!resolved) return resolved;
  // Comes before the link walk, which skips as many names as the root has without comparing them.
  if (!path_starts_with(*resolved, root))
    return std::unexpected(fmt::format("Path not within vault: {}", *resolved));
  if (relative.empty()) return resolved;
  if (auto ok = assert_no_symlink_within_vault(root, *resolved); !ok) return std::unexpected(ok.error());
  return resolved;
}

// Meant for showing and filtering: replaced bytes and swapped backslashes mean that the result may
// no longer name the file on disk. Callers that open files should keep the original path, as the
// listing does when it descends.
std::string to_relative_path(std::string_view root, std::string_view path) {
  const Components r = split(root), p = split(path);
  std::string out;
  if (starts_with(p, r)) {
    for (size_t i = r.names.size(); i < p.names.size(); ++i) {
      if (!out.empty()) out += '/';
      out += p.names[i];
    }
  } else {
    out = std::string(path);
  }
  out = lossy_utf8(out);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Does not check the prefix; it only skips as many names as the root has. With "/v" and
// "/v/a/b.md" it skips one and returns "a/b.md".
std::string canonical_relative_path(std::string_view root, std::string_view path) {
  const Components r = split(root), p = split(path);
  std::string out;
  for (size_t i = r.names.size(); i < p.names.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p.names[i];
  }
  return out;
}

// Scans without allocating. In "a/" the search after the slash finds an empty last name and
// returns false, which is how trailing and doubled slashes are caught.
bool is_canonical_relative_path(std::string_view relative) {
  if (relative.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    const std::string_view name = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool should_ignore_path(std::string_view relative) {
  std::string_view last;
  for (std::string_view name : split(relative).names) {
    // Without this step ".." would count as a hidden name because of its leading dot.
    if (name == "..") continue;
    if (name.front() == '.') return true;
    last = name;
  }
  // Paths such as "" or ".." leave no name, and is_ignored_name reads the first character, so it
  // must not be called with an empty one.
  if (last.empty()) return false;
  return is_ignored_name(lossy_utf8(last));
}

// The suffix test is case-sensitive: "x.tmp" is ignored, "X.TMP" is not.
bool is_ignored_name(std::string_view name) {
  return name.front() == '.' || name.ends_with(".tmp") || name.ends_with('~');
}

}  // namespace tavo::vault
