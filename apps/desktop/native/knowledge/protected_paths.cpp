/*
 * Decides whether a raw file change requested by the AI may go ahead for a path under a root
 * directory. The path is first brought into one normal relative form, then checked as text against
 * the protected directories and the application state directory. If it passes, it is resolved on
 * disk and checked again, because a link with a harmless name can lead into a protected place.
 * Comparisons use lowercased text, and a path that can't be resolved is refused with the reason.
 */
#include "knowledge/protected_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "knowledge/safe_paths.hpp"
#include "knowledge/text.hpp"
#include "knowledge/unicode_case.hpp"

namespace tavo::knowledge::protected_paths {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kProtectedDirs{"Knowledge/memory", "Knowledge/decisions", "Knowledge/wiki"};
constexpr std::string_view kRefused = "AI raw file mutation is not allowed for protected Knowledge path: ";
constexpr std::string_view kRefusedAppState = "AI raw file mutation is not allowed for application state path: ";
// Compared as it stands with a lowercased segment, so it must itself be lowercase.
constexpr std::string_view kAppStateDir = ".tavo";
constexpr std::string_view kRefusedAncestor =
    "AI raw file mutation is not allowed for a path holding protected Knowledge directories: ";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes that don't decode are stepped over and not counted as control characters. The loop relies
// on decode_at reporting a length above zero even for those.
bool has_valid_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    if (d.valid && text::is_control(d.cp)) return true;
    i += d.length;
  }
  return false;
}

// `key` equals `dir` or lies below it.
bool at_or_below(std::string_view key, std::string_view dir) {
  // The slash test keeps siblings apart: "knowledge/wiki/a.md" lies below "knowledge/wiki", but
  // "knowledge/wikis" does not.
  return key == dir || (key.size() > dir.size() && key.starts_with(dir) && key[dir.size()] == '/');
}

// `key` is a strict ancestor of `dir`.
bool above(std::string_view key, std::string_view dir) {
  // "knowledge" is above "knowledge/wiki", while "know" is not. A key that already ends in a
  // slash, such as "/", needs no further separator.
  return dir.size() > key.size() && dir.starts_with(key) && (key.ends_with('/') || dir[key.size()] == '/');
}

bool is_protected_ancestor(std::string_view relative) {
  const std::string lower = text::to_lower_full(relative);
  for (auto d : kProtectedDirs) {
    if (above(lower, text::to_lower_full(d))) return true;
  }
  return false;
}

// Collects up to three spellings of each protected directory, because the directory or the root
// may be reached through a link. A form that can't be computed is left out; the joined one is
// there regardless.
std::vector<std::string> protected_keys(const fs::path& root) {
  std::vector<std::string> keys;
  for (auto d : kProtectedDirs) {
    const fs::path joined = root / d;
    keys.push_back(path_key(joined));
    std::error_code ec;
    if (auto canonical = fs::canonical(joined, ec); !ec) keys.push_back(path_key(canonical));
    // Also the form under the canonical root when the directory does not exist yet.
    if (auto weak = fs::weakly_canonical(joined, ec); !ec) keys.push_back(path_key(weak));
  }
  // Sorting puts equal keys side by side, which std::unique needs to remove them.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The keys of the application's own state directory under the root, as joined and canonical.
std::vector<std::string> app_state_keys(const fs::path& root) {
  const fs::path joined = root / kAppStateDir;
  std::vector<std::string> keys{path_key(joined)};
  std::error_code ec;
  if (auto canonical = fs::canonical(joined, ec); !ec) keys.push_back(path_key(canonical));
  if (auto weak = fs::weakly_canonical(joined, ec); !ec) keys.push_back(path_key(weak));
  return keys;
}

std::vector<std::string> split_segments(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  // Running up to and including the size yields a last, empty segment for "a/", and one empty
  // segment for empty input.
  while (begin <= relative.size()) {
    std::size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    out.emplace_back(relative.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// Where the target really lies: from the canonical root, one segment at a time, each link
// replaced by its canonical target; the first missing segment and the rest are appended.
std::expected<fs::path, std::string> resolve_target(const fs::path& root, std::string_view relative) {
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) base = root;
  const auto segments = split_segments(relative);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const fs::path candidate = base / segments[i];
    struct stat st {};
    // lstat describes the entry itself, so a link is seen as a link and not as its target.
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return append_remaining(candidate, std::span<const std::string>(segments).subspan(i + 1));
      }
      // Other errors, such as a file standing where a directory is needed, end in a refusal, since
      // the real location is unknown.
      return std::unexpected(last_os_error_text());
    }
    if (S_ISLNK(st.st_mode)) {
      fs::path target = fs::read_symlink(candidate, ec);
      if (ec) return std::unexpected(os_error_text(ec));
      // A relative link target counts from the directory that holds the link, not from the
      // process's working directory.
      if (target.is_relative()) target = candidate.parent_path() / target;
      fs::path canonical = fs::canonical(target, ec);
      // A dangling link is refused too: a write through it could land somewhere that was never
      // checked.
      if (ec) return std::unexpected("Symlink target cannot be resolved: " + os_error_text(ec));
      base = std::move(canonical);
    } else {
      fs::path canonical = fs::canonical(candidate, ec);
      base = ec ? candidate : std::move(canonical);
    }
  }
  return base;
}

}  // namespace

// Accepts both kinds of slash and joins with "/", so "Notes\.\a.md" becomes "Notes/a.md". Nothing
// on disk is consulted.
std::expected<std::string, std::string> normalize_ai_raw_mutation_path(std::string_view raw) {
  auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return fail("Path is empty");
  // The drive test needs only a letter and a colon, so "C:notes" is refused like "C:\notes".
  if (trimmed.front() == '/' || trimmed.front() == '\\' ||
      (trimmed.size() >= 2 && is_ascii_alpha(trimmed[0]) && trimmed[1] == ':')) {
    return fail("Absolute paths are not allowed");
  }
  if (has_valid_control(trimmed)) return fail("Path contains NUL or control characters");

  std::string result;
  std::size_t begin = 0;
  while (begin <= trimmed.size()) {
    std::size_t end = trimmed.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view segment = trimmed.substr(begin, end - begin);
    begin = end + 1;
    if (segment.empty()) continue;

    auto decoded_segment = markdown::decode_path_segment(segment);
    if (!decoded_segment) return fail(decoded_segment.error());
    const std::string& decoded = *decoded_segment;
    // An escaped NUL would cut the path short at the system call that later uses it.
    if (text::has_control(decoded)) return fail("Path contains NUL or control characters");
    // Dot segments are tested after decoding and composing, so an escaped spelling is caught as
    // well. Any ".." is refused, even one that would stay under the root, as in "a/../b".
    std::string composed = text::to_nfc(decoded);
    if (composed == "..") return fail("Path traversal is not allowed");
    if (composed == ".") continue;
    if (!result.empty()) result += '/';
    result += composed;
  }
  // Input such as "." or "./" leaves nothing, so the root itself can't be named.
  if (result.empty()) return fail("Path is empty");
  return result;
}

// Expects the normalized form. "KNOWLEDGE/Wiki/a.md" is protected, but "Knowledge" alone is not;
// the ancestor check covers that.
bool is_protected_relative_path(std::string_view relative) {
  const std::string lower = text::to_lower_full(relative);
  for (auto d : kProtectedDirs) {
    if (at_or_below(lower, text::to_lower_full(d))) return true;
  }
  return false;
}

// Only the first segment counts: ".TAVO/x" matches, "notes/.tavo" does not.
bool is_app_state_relative_path(std::string_view relative) {
  const std::string_view first = relative.substr(0, relative.find('/'));
  return text::to_lower_full(first) == kAppStateDir;
}

// For comparison only, not for opening files: case is folded and backslashes become slashes, so
// distinct files can share a key.
std::string path_key(const fs::path& path) {
  std::string s = lossy_utf8(path.native());
  std::replace(s.begin(), s.end(), '\\', '/');
  return text::to_lower_full(s);
}

fs::path append_remaining(fs::path path, std::span<const std::string> components) {
  for (const auto& c : components) path /= c;
  return path;
}

std::expected<std::string, std::string> guard_ai_raw_mutation_path(const fs::path& root, std::string_view raw,
                                                                   MutationReach reach) {
  auto rel = normalize_ai_raw_mutation_path(raw);
  if (!rel) return rel;
  if (is_protected_relative_path(*rel)) return std::unexpected(std::string(kRefused) + *rel);
  if (is_app_state_relative_path(*rel)) return std::unexpected(std::string(kRefusedAppState) + *rel);
  // Subtree reach also refuses directories above a protected one, since "Knowledge" holds all
  // three.
  const bool subtree = reach == MutationReach::Subtree;
  if (subtree && is_protected_ancestor(*rel)) return std::unexpected(std::string(kRefusedAncestor) + *rel);

  const auto keys = protected_keys(root);
  auto resolved = resolve_target(root, *rel);
  if (!resolved) return std::unexpected(resolved.error());
  // From here the real location is judged, though messages still name the path as requested.
  const std::string key = path_key(*resolved);
  for (const auto& k : app_state_keys(root)) {
    if (at_or_below(key, k)) return std::unexpected(std::string(kRefusedAppState) + *rel);
  }
  for (const auto& k : keys) {
    if (at_or_below(key, k)) return std::unexpected(std::string(kRefused) + *rel);
    // Catches a link such as "notes" that leads to the Knowledge directory, which the text check
    // let through.
    if (subtree && above(key, k)) return std::unexpected(std::string(kRefusedAncestor) + *rel);
  }
  // Hands back the normalized relative path, not the resolved one; this is the form the checks
  // were made on.
  return rel;
}

}  // namespace tavo::knowledge::protected_paths
