#pragma once
// Steps of the vault commands that are worth reaching on their own.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/args.hpp"

struct stat;

namespace tavo::vault {

enum class VaultDeleteMode { Trash, TavoTrash, Permanent };

// The guarded save's decision.
struct ChecksumWritePlan {
  enum class Kind { Unchanged, Write, Conflict };
  Kind kind;
  std::string checksum;  // Unchanged: the current one; Write: the new content's
  std::string expected;  // Conflict: as the caller sent it
  std::string actual;    // Conflict: the current content's
};
ChecksumWritePlan plan_checksum_write(std::string_view current, std::string_view next,
                                      std::string_view expected);

// The root and its ".tavo" entry must belong to the process's real user.
std::expected<void, std::string> validate_vault_owner(const std::string& root, const struct stat& meta);

// Distinct paths equal but for ASCII letter case, on a volume that folds case.
bool is_case_only_rename(std::string_view from, std::string_view to, bool case_insensitive);
// The two-hop rename through ".tavo-case-rename-{pid}-{name}"; a failed second hop is rolled back.
std::expected<void, std::string> rename_via_intermediate(const std::string& from, const std::string& to);
// ".trash/" + path resolved strictly, then made free.
std::expected<std::string, std::string> build_tavo_trash_destination(const std::string& root,
                                                                     std::string_view path);
// The path itself when free, else "{stem} {n}.{ext}" / "{stem} {n}" for the first free n <= 10000.
std::expected<std::string, std::string> next_available_path(const std::string& path);

// Text with leading and trailing Unicode white space removed.
std::string trim_unicode_space(std::string_view text);

}  // namespace tavo::vault

namespace tavo::platform {
template <>
struct Decode<vault::VaultDeleteMode> {
  static std::expected<vault::VaultDeleteMode, std::string> from(const Json& v);
};
}  // namespace tavo::platform
