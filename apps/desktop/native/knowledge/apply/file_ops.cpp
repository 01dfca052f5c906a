/*
 * Performs the disk steps the apply flows are built from. Replacements and journal writes first
 * fill a temporary file in the same directory and then rename it over the target, so a reader
 * finds the old bytes or the new ones and no mixture. Containment in the vault is checked with
 * realpath and lstat directly, while the other disk access goes through the file system in
 * ApplyEnv. Failures come back as ApplyServiceError values.
 */
#include "knowledge/apply/file_ops.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <fmt/format.h>

#include "knowledge/apply/crash_point.hpp"
#include "knowledge/checksums.hpp"
#include "common/utf8.hpp"

namespace tavo::knowledge::apply {
namespace {

bool is_enoent(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z are folded; bytes outside ASCII must match exactly, so "Ä.md" and "ä.md" count as
// different names.
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::optional<std::string> real_path(const fs::path& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// The separator test keeps /vault2/a from counting as inside /vault, although the prefix matches.
// A root that already ends in a slash, such as / itself, needs no further separator.
bool within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) &&
                          (root.ends_with('/') || path[root.size()] == '/'));
}

}  // namespace

// Walks down from the resolved root one segment at a time and goes on from the real target of each
// link. With root /v, the path a/b and a link a -> /v/x, the next entry looked at is /v/x/b.
Status ensure_inside_vault(const fs::path& root, std::string_view relative_dir, std::string_view shown) {
  const auto outside = [&] {
    return std::unexpected(ApplyServiceError::make(KnowledgeErrorCode::UnsafePath,
                                                   fmt::format("Knowledge path resolves outside the vault: {}", shown)));
  };
  const auto real_root = real_path(root);
  if (!real_root) return std::unexpected(ApplyServiceError::io(std::error_code(errno, std::system_category())));
  fs::path current = *real_root;
  std::string_view rest = relative_dir;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Doubled slashes and "." leave the walk where it is.
    if (segment.empty() || segment == ".") continue;
    // Refused even where it would lead back inside, as in a/../b.
    if (segment == "..") return outside();
    const fs::path next = current / std::string(segment);
    // lstat describes the entry itself, so a link is seen as a link; stat would report its target
    // and hide the jump.
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Whatever is missing from here on is created as plain directories inside.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return std::unexpected(ApplyServiceError::io(std::error_code(errno, std::system_category())));
    }
    if (!S_ISLNK(st.st_mode)) {
      current = next;
      continue;
    }
    const auto target = real_path(next);
    if (!target || !within(*target, *real_root)) return outside();
    current = *target;
  }
  return {};
}

Status ensure_parent_inside_vault(const fs::path& root, std::string_view relative_file) {
  const std::size_t slash = relative_file.rfind('/');
  // A name without a slash lies in the root itself; the empty directory passes as soon as the root
  // resolves.
  const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : relative_file.substr(0, slash);
  return ensure_inside_vault(root, dir, relative_file);
}

Status guarded_replace_file(const ApplyEnv& env, const fs::path& target, std::string_view expected,
                            std::string_view bytes) {
  auto current = env.fs.read(target);
  if (!current) return std::unexpected(ApplyServiceError::io(current.error()));
  // Checked before anything is written, so a mismatch leaves the directory as it was.
  if (markdown::sha256_checksum_bytes(*current) != expected) {
    return std::unexpected(
        ApplyServiceError::make(KnowledgeErrorCode::DocumentChanged, "Decision document changed during apply"));
  }
  if (!target.has_parent_path()) {
    return std::unexpected(ApplyServiceError::io("Decision document destination has no parent directory"));
  }
  std::string name = target.filename().string();
  // page.md gives .page.md.apply-tmp; a name that is not UTF-8 falls back to a fixed one.
  if (name.empty() || !is_valid_utf8(name)) name = "decision-document";
  const fs::path temp = target.parent_path() / ("." + name + ".apply-tmp");
  if (auto allowed = env.fs.check_replace_allowed(target); !allowed) {
    return std::unexpected(ApplyServiceError::io(allowed.error()));
  }
  if (auto w = env.fs.write_synced(temp, bytes); !w) return std::unexpected(ApplyServiceError::io(w.error()));
  // Done before the rename so that the target does not appear under its name with default
  // permissions.
  if (auto a = env.fs.carry_attributes(target, temp); !a) return std::unexpected(ApplyServiceError::io(a.error()));
  if (auto r = env.fs.rename(temp, target); !r) {
    (void)env.fs.remove_file(temp);
    return std::unexpected(ApplyServiceError::io(r.error()));
  }
  // An error from here on comes after the rename: the caller must not assume the old content is
  // still there.
  auto back = env.fs.read(target);
  if (!back) return std::unexpected(ApplyServiceError::io(back.error()));
  if (markdown::sha256_checksum_bytes(*back) != markdown::sha256_checksum_bytes(bytes)) {
    return std::unexpected(ApplyServiceError::io("Decision document write verification failed"));
  }
  return {};
}

// Only the rename touches the journal's own name, so a failure before it leaves the previous
// journal readable.
Status write_journal_atomic(const ApplyEnv& env, const fs::path& path, const ApplyJournal& journal) {
  if (path.has_parent_path()) {
    if (auto d = env.fs.create_directories(path.parent_path()); !d) {
      return std::unexpected(ApplyServiceError::io(d.error()));
    }
  }
  auto text = journal_to_text(journal);
  if (!text) return std::unexpected(ApplyServiceError::io(text.error()));
  fs::path temp = path;
  // d1.json becomes d1.json.tmp, the same name remove_journal_file clears.
  temp.replace_extension("json.tmp");
  if (auto w = env.fs.write_synced(temp, *text); !w) return std::unexpected(ApplyServiceError::io(w.error()));
  if (auto r = env.fs.rename(temp, path); !r) return std::unexpected(ApplyServiceError::io(r.error()));
  crash_point("journal.written");
  return {};
}

Status remove_journal_file(const ApplyEnv& env, const fs::path& path) {
  if (auto r = env.fs.remove_file(path); !r && !is_enoent(r.error())) {
    return std::unexpected(ApplyServiceError::io(r.error()));
  }
  // A temporary journal left by a write that never got to its rename goes with it.
  fs::path temp = path;
  temp.replace_extension("json.tmp");
  (void)env.fs.remove_file(temp);
  return {};
}

fs::path staging_dir(const fs::path& root, std::string_view doc_id) {
  return root / std::string(kStagingDir) / std::string(doc_id);
}

Status cleanup_staging_dir(const ApplyEnv& env, const fs::path& root, std::string_view doc_id) {
  const fs::path dir = staging_dir(root, doc_id);
  auto r = env.fs.remove_tree(dir);
  if (r || is_enoent(r.error())) return {};
  // A plain file sits where the directory should be; it is deleted as a file.
  if (r.error() == std::errc::not_a_directory) {
    if (auto f = env.fs.remove_file(dir); !f) return std::unexpected(ApplyServiceError::io(f.error()));
    return {};
  }
  return std::unexpected(ApplyServiceError::io(r.error()));
}

// On a case-sensitive disk the direct test misses Note.md when note.md is wanted, so the siblings
// are compared as well.
std::expected<bool, ApplyServiceError> exact_or_case_insensitive_exists(const ApplyEnv& env, const fs::path& path) {
  auto exists = env.fs.exists(path);
  if (!exists) return std::unexpected(ApplyServiceError::io(exists.error()));
  if (*exists) return true;
  if (!path.has_parent_path() || !path.has_filename()) return false;
  const std::string wanted = path.filename().string();
  if (!is_valid_utf8(wanted)) return false;
  auto names = env.fs.list_names(path.parent_path());
  if (!names) {
    // A parent that does not exist yet holds nothing to collide with.
    if (is_enoent(names.error())) return false;
    return std::unexpected(ApplyServiceError::io(names.error()));
  }
  for (const auto& name : *names) {
    if (!is_valid_utf8(name)) continue;
    if (equal_ascii_folded(name, wanted)) return true;
  }
  return false;
}

}  // namespace tavo::knowledge::apply
