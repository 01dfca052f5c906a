// The engine's file primitives: checksum-guarded replace, atomic journal write, removals and
// the ASCII-case-insensitive existence test.
#pragma once

#include <expected>
#include <string_view>

#include "knowledge/apply/env.hpp"
#include "knowledge/apply/errors.hpp"
#include "knowledge/apply/journal.hpp"

namespace tavo::knowledge::apply {

using Status = std::expected<void, ApplyServiceError>;

// Replaces `target` with `bytes` only while its content has `expected_checksum`: a temporary
// ".{name}.apply-tmp" beside it, fsync, rename, then a read-back against the new checksum.
Status guarded_replace_file(const ApplyEnv& env, const fs::path& target, std::string_view expected_checksum,
                            std::string_view bytes);

// "{doc_id}.json.tmp", fsync, rename over the journal.
Status write_journal_atomic(const ApplyEnv& env, const fs::path& path, const ApplyJournal& journal);

// A journal already gone counts as removed.
Status remove_journal_file(const ApplyEnv& env, const fs::path& path);

// root/.tavo/knowledge/apply-tmp/{doc_id}
fs::path staging_dir(const fs::path& root, std::string_view doc_id);
// Removes the staging directory of one document; nothing there is success.
Status cleanup_staging_dir(const ApplyEnv& env, const fs::path& root, std::string_view doc_id);

// UNSAFE_PATH "Knowledge path resolves outside the vault: {shown}" unless every directory that
// exists on the way from the root down `relative_dir` resolves inside the vault. Symbolic links
// are followed as a write would follow them; a link that resolves nowhere counts as outside.
Status ensure_inside_vault(const fs::path& root, std::string_view relative_dir, std::string_view shown);
// The same for the directory a vault-relative file lies in.
Status ensure_parent_inside_vault(const fs::path& root, std::string_view relative_file);

// The path itself, or a sibling whose name equals it after folding ASCII capitals.
std::expected<bool, ApplyServiceError> exact_or_case_insensitive_exists(const ApplyEnv& env, const fs::path& path);

}  // namespace tavo::knowledge::apply
