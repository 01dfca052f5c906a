#pragma once
// File-system steps shared by the vault commands and the guarded operations.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vault/ledger.hpp"

namespace tavo::vault {

enum class WriteMode {
  Replace,    // create, or replace an existing file
  CreateNew,  // create; an existing item is never replaced (EEXIST)
};

// Writes the whole content atomically: a temporary file beside the target under an ignored
// name ("." prefix, ".tmp" suffix), fsync, rename onto the target, fsync of the directory. A
// failed write leaves the old content intact. A file the process may not write is refused
// (EACCES), as an in-place write would be. A replaced file keeps its permission bits, its
// extended attributes and ACL (and its owner where the process may set it); a new file gets
// the process defaults.
std::expected<void, std::error_code> write_file(const std::string& path, std::string_view bytes,
                                                WriteMode mode = WriteMode::Replace);

// Renames without ever replacing an existing destination (EEXIST when it exists).
std::expected<void, std::error_code> rename_noreplace(const std::string& from, const std::string& to);

// Exchanges two names atomically (renameat2 with RENAME_EXCHANGE); both must exist.
std::expected<void, std::error_code> exchange_paths(const std::string& a, const std::string& b);

// write_file for an existing file, with the rename replaced by an atomic exchange: the content
// goes to a temporary beside the file, which then changes places with it. Answers the
// temporary's name (a held name, which the removal of stale write temporaries leaves alone), which holds the bytes that were at `path` at the exchange; the caller reads
// and removes it (or exchanges it back). On failure nothing is left behind; a file system that
// cannot exchange answers an error for which is_exchange_unsupported holds.
std::expected<std::string, std::error_code> write_file_exchange(const std::string& path, std::string_view bytes);
bool is_exchange_unsupported(const std::error_code& ec);

// What replace_unless_changed found: nothing, or the bytes of another writer's save that landed
// between the caller's read and the exchange, which are in place again.
struct ReplaceOutcome {
  std::optional<std::string> kept;
};
struct ReplaceFailure {
  enum class Step {
    Write,           // nothing changed (write_file_exchange failed; see is_exchange_unsupported)
    ReadDisplaced,   // the bytes that came out could not be read: they were put back unseen
    PutBack,         // the bytes that came out could not be put back: they are in `held`
  };
  Step step = Step::Write;
  std::error_code code;
  std::string held;
};

// Writes `bytes` over the existing file at `path` only when it still holds `decided`, the bytes
// the caller's decision was made on: the content changes places with the file by an atomic
// exchange (write_file_exchange), then the bytes that came out are compared with `decided`. When
// they differ, another writer saved in between, and its bytes go back in place by the same
// exchange (the newest when more saves land meanwhile); the answer names them. No write of
// another program is replaced unseen. `before_put_back` runs before each exchange that puts bytes
// back (the caller's ledger entry for it).
std::expected<ReplaceOutcome, ReplaceFailure> replace_unless_changed(
    const std::string& path, std::string_view decided, std::string_view bytes,
    const std::function<void()>& before_put_back = {});

// replace_unless_changed in two steps, for many files made durable by one flush of the file
// system: write_exchange_temporary puts the content in a temporary beside the existing file at
// `path` (with its permission bits, owner and extended attributes; closed, not flushed), and once
// the caller has flushed it, replace_staged_unless_changed makes it change places with the file
// (taking a held name first) and compares and puts back as replace_unless_changed does. The
// folder is not flushed: the caller flushes it once its files are in place. `bytes` are the
// temporary's. On a failure of the exchange the temporary is removed.
std::expected<std::string, std::error_code> write_exchange_temporary(const std::string& path, std::string_view bytes);
std::expected<ReplaceOutcome, ReplaceFailure> replace_staged_unless_changed(
    const std::string& temporary, const std::string& path, std::string_view decided, std::string_view bytes,
    const std::function<void()>& before_put_back = {});
// The same in two steps, for a caller that checks what came out of one exchange while it makes
// the next: exchange_staged makes the temporary change places with the file (taking a held name
// first; on a failure the temporary is removed) and answers the held name, which then holds what
// stood at `path`; settle_staged compares that with `decided`, puts it back when it differs, and
// removes the held file. A held file left by a process that dies between the two holds the
// file's previous bytes.
std::expected<std::string, std::error_code> exchange_staged(const std::string& temporary, const std::string& path);
std::expected<ReplaceOutcome, ReplaceFailure> settle_staged(const std::string& path, const std::string& held,
                                                            std::string_view decided, std::string_view bytes,
                                                            const std::function<void()>& before_put_back = {});

// Moves the item at `path` to a new hidden name beside it, one that the removal of stale write
// temporaries leaves alone (it may hold the only copy of a save); answers that name.
std::expected<std::string, std::error_code> rename_to_temporary(const std::string& path);

// Whether the path exists, following a final symbolic link; only "not found" answers false.
std::expected<bool, std::error_code> path_exists(const std::string& path);

// create_directories, answering the OS error.
std::expected<void, std::error_code> create_dirs(const std::string& path);

// create_dirs for a path below `root` that never creates the root itself: when the root is
// missing, nothing is made and the answer is ENOENT. A path not below the root is created whole.
std::expected<void, std::error_code> create_dirs_below(const std::string& root, const std::string& path);

// Where the folders a command creates are announced: the open root and the vault's ledger.
struct FolderLedger {
  std::string root;
  watcher::ExpectedMutationLedger ledger;
};

// create_dirs_below the ledger's root, recording first a ledger write entry (a directory, in
// the canonical form relative to the root) for each folder that does not exist yet, so that the
// watcher knows it as the application's own. Entries of folders left uncreated by a failure are
// cancelled; the others are consumed or expire like any entry.
std::expected<void, std::error_code> create_dirs(const std::string& path, const FolderLedger& folders);

// The parent directory of a path text, or none when it has no parent.
std::string parent_of(std::string_view path);

// The whole file as UTF-8 text; invalid bytes give "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text(const std::string& path);

// Whether names in `dir` compare without regard to letter case (a folding volume or a
// case-folding directory).
bool is_case_insensitive_dir(const std::string& dir);

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

}  // namespace tavo::vault
