// The guard against the assistant's raw changes to curated knowledge: memory items, wiki pages
// and decision documents change only through answered decision documents, so a raw create,
// edit, move or delete whose target lies in "Knowledge/memory", "Knowledge/decisions" or
// "Knowledge/wiki" is refused, however the path spells it (letter case, backslashes, percent
// escapes) and whichever symbolic link in the vault leads there.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tavo::knowledge::protected_paths {

// What a change reaches: the named entry only (create, edit), or the entry with everything
// below it (delete, and both ends of a rename), which is refused also for an ancestor of a
// protected directory such as "Knowledge" itself.
enum class MutationReach { Entry, Subtree };

// The guard: the normalised vault-relative path, or the refusal's message. The application's
// own state (".tavo": index, journals, sync state) is refused like the protected directories. Blocking file
// work (canonicalisation, link metadata, link reads); call it from a worker.
std::expected<std::string, std::string> guard_ai_raw_mutation_path(const std::filesystem::path& root,
                                                                   std::string_view raw,
                                                                   MutationReach reach = MutationReach::Entry);

// Trims, refuses absolute, control-character, traversal and badly escaped paths, percent-
// decodes and NFC-composes each segment, and joins the segments with "/".
std::expected<std::string, std::string> normalize_ai_raw_mutation_path(std::string_view raw);

// A protected directory or a path below one, letter case ignored.
bool is_protected_relative_path(std::string_view relative);

// The first segment is the application's state directory ".tavo", letter case ignored.
bool is_app_state_relative_path(std::string_view relative);

// The comparison form of a path: lossy UTF-8, "\" read as "/", full lower case.
std::string path_key(const std::filesystem::path& path);

std::filesystem::path append_remaining(std::filesystem::path path, std::span<const std::string> components);

}  // namespace tavo::knowledge::protected_paths
