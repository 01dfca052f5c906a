/*
 * Implements the vault commands that the app's front end calls by name, from opening a vault to
 * emptying its trash. A call decodes its arguments, resolves the path inside the open root, works
 * on the disk and answers JSON or an error text. Reads accept the stored root, while commands that
 * change files also require that the root is still the folder that was opened. Text writes,
 * renames and deletes enter the mutation ledger before touching the disk, tell the search service
 * afterwards, and cancel their entry if a step fails. Opening and closing run under one sequence
 * held in VaultState.
 */
#include "vault/commands.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/thread_pool.hpp"
#include "common/utf8.hpp"
#include "platform/app.hpp"
#include "platform/folder_picker.hpp"
#include "platform/trash.hpp"
#include "sync/base/state.hpp"
#include "vault/checksum.hpp"
#include "vault/file_ops.hpp"
#include "vault/listing.hpp"
#include "vault/paths.hpp"
#include "vault/stale_temps.hpp"
#include "vault/vault.hpp"

namespace tavo::platform {

// Accepts exactly these three lowercase words; any other string, or a value that is not a string,
// becomes a decode error, so a misspelt mode cannot fall back to some kind of deletion.
std::expected<vault::VaultDeleteMode, std::string> Decode<vault::VaultDeleteMode>::from(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "trash") return vault::VaultDeleteMode::Trash;
  if (s == "tavo-trash") return vault::VaultDeleteMode::TavoTrash;
  if (s == "permanent") return vault::VaultDeleteMode::Permanent;
  return std::unexpected(unknown_variant(s, {"trash", "tavo-trash", "permanent"}));
}

}  // namespace tavo::platform

namespace tavo::vault {
namespace {

using platform::App;
using platform::Call;
using platform::Exec;
using platform::Reply;
using platform::fail;
using watcher::MutationKind;

constexpr std::string_view kTrashDir = ".trash";
// Upper bound on the numbered names next_available_path tries, so that a crowded trash folder ends
// in an error instead of an endless search.
constexpr int kTrashAttempts = 10000;

std::string os_text(const std::error_code& ec) { return os_error_text(ec); }

// The open root, the path argument resolved strictly inside it, and its one canonical relative
// form, which the ledger, the search notices and the reconcile use.
struct Target {
  std::string root;
  std::string full;
  std::string rel;
};

Target target_in(std::string root, std::string full) {
  // Computed before the return statement moves root and full away.
  std::string rel = canonical_relative_path(root, full);
  return Target{std::move(root), std::move(full), std::move(rel)};
}

// For commands that only read. An error from either step, such as no root or a path that does not
// resolve inside it, is handed back as it is.
std::expected<Target, std::string> target(const VaultState& state, std::string_view relative) {
  TAVO_TRY(std::string root, get_vault_root(state));
  TAVO_TRY(std::string full, resolve_vault_path_strict(root, relative));
  return target_in(std::move(root), std::move(full));
}

// The target of a command that changes the vault: refused as well when the folder at the root
// path is no longer the one opened (renamed away, or replaced by an empty mount point), so that
// nothing is written into another folder, or recreates the old one, for sync to take as the vault.
std::expected<Target, std::string> change_target(const VaultState& state, std::string_view relative) {
  TAVO_TRY(std::string root, get_unchanged_vault_root(state));
  TAVO_TRY(std::string full, resolve_vault_path_strict(root, relative));
  return target_in(std::move(root), std::move(full));
}

// Joins the two result shapes: the helpers below answer JSON or a text, and the text becomes a
// failed Reply.
Reply from(std::expected<Json, std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

Json null() { return Json(nullptr); }

void emit_sync_status(App& app, const sync::SyncRuntimeStatus& status) {
  Json payload = Json::object();
  payload["status"] = status;
  app.events().emit("sync:status-changed", payload);
}

// Drops the sync state back to its initial status and tells the front end at once, so that it does
// not go on showing the status of the previous vault.
void reset_sync_runtime(App& app) { emit_sync_status(app, app.state<sync::SyncState>().reset()); }

// Creates the missing parents of `full` below `root` (never the root itself); with a ledger, each
// folder is recorded before it is made.
std::expected<void, std::string> make_parent(const std::string& root, const std::string& full,
                                             const FolderLedger* folders = nullptr) {
  const std::string parent = parent_of(full);
  if (parent.empty()) return {};
  // With a ledger, the overload that records each folder is used; without one, the folders are
  // made unrecorded.
  if (auto r = folders ? create_dirs(parent, *folders) : create_dirs_below(root, parent); !r)
    return std::unexpected(os_text(r.error()));
  return {};
}

// Last component of a path, ignoring trailing slashes: "/a/b/" gives "b", a name without a slash
// gives itself, and "/" gives an empty string, which callers have to expect.
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ---- open, close, current, choose ----

std::expected<Json, std::string> open_vault(App& app, std::string_view raw) {
  // Only the ends are trimmed; spaces inside the path are kept. A path of nothing but white space
  // counts as empty.
  std::string root = trim_unicode_space(raw);
  if (root.empty()) return std::unexpected(std::string("Vault path is empty"));
  struct stat meta {};
  if (::stat(root.c_str(), &meta) != 0)
    return std::unexpected("Vault path must be an existing directory: " + last_os_error_text());
  if (!S_ISDIR(meta.st_mode)) return std::unexpected(std::string("Vault path must be an existing directory"));
  // Runs before any state changes, so a refused folder leaves the vault that is open now
  // untouched.
  TAVO_TRY_VOID(validate_vault_owner(root, meta));

  auto& state = app.state<VaultState>();
  // Held until the function returns. close_vault holds the same sequence, so the steps of an open
  // and a close are not mixed.
  const auto sequence = state.hold_open_sequence();
  // The vault already open stays as it is: its index, its running rebuild and its watcher.
  if (state.is_open(root, root_identity(root).value_or(RootIdentity{}))) return null();
  // From here on the state names the new root. Whether the volume folds case is found out once
  // now, and rename_cmd later reads the answer through case_insensitive().
  state.begin_open(root, is_case_insensitive_dir(root));
  // Temporaries of writes a killed earlier run never finished.
  remove_stale_write_temps(root);

  auto search = state.search();
  if (search) TAVO_TRY_VOID(search->switch_vault(root, true));

  if (auto sync = state.sync()) {
    // A sync configuration that cannot be restored does not stop the vault from opening: the
    // failure goes to stderr and sync is reset.
    if (auto r = sync->restore_vault_config_for_root(root); !r) {
      std::fprintf(stderr, "failed to restore sync config for vault %s: %s\n", root.c_str(), r.error().c_str());
      reset_sync_runtime(app);
    }
  } else {
    // No sync service: the same as a vault without sync configuration.
    reset_sync_runtime(app);
  }

  // The watcher comes last, once search and sync have been switched to this root. It gets the same
  // ledger the commands write to, through which it can tell the app's own changes from outside
  // ones.
  TAVO_TRY(auto handle, watcher::start_watching_with_search(app, root, state.ledger(), search, state.change_report()));
  state.store_watcher(std::move(handle));
  return null();
}

Json close_vault(App& app) {
  auto& state = app.state<VaultState>();
  const auto sequence = state.hold_open_sequence();
  // The vault state is closed first, then the search runtime, and the sync status is reset and
  // announced last.
  state.close();
  if (auto search = state.search()) search->close_runtime();
  reset_sync_runtime(app);
  return null();
}

Json current_vault(const VaultState& state) {
  auto root = state.root();
  return root ? Json(*root) : null();
}

std::expected<Json, std::string> choose_directory(const VaultState& state) {
  auto picker = state.folder_picker();
  if (!picker) return null();  // no window to show a picker in: as if cancelled
  // There are two layers to the answer: an error means the picker failed, while an empty optional
  // means the user cancelled, which is answered as null and not as a failure.
  auto chosen = picker->pick_folder();
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return null();
  return Json(lossy_utf8(**chosen));
}

// ---- reads ----

std::expected<Json, std::string> list_dir(const VaultState& state, std::string_view path) {
  TAVO_TRY(auto t, target(state, path));
  // Asks for the "md" extension only, starting at the resolved folder; the root is passed along as
  // well.
  TAVO_TRY(auto entries, read_directory_recursive(t.root, t.full, {"md"}));
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(e);
  return out;
}

std::expected<Json, std::string> read_text_cmd(const VaultState& state, std::string_view path) {
  TAVO_TRY(auto t, target(state, path));
  TAVO_TRY(auto text, read_text(t.full));
  return Json(std::move(text));
}

std::expected<Json, std::string> read_binary(const VaultState& state, std::string_view path) {
  TAVO_TRY(auto t, target(state, path));
  auto bytes = read_file(t.full);
  if (!bytes) return std::unexpected(os_text(bytes.error()));
  Json out = Json::array();
  // Sent as an array of numbers. The loop variable is unsigned so that the byte 0xFF becomes 255
  // and not -1.
  for (unsigned char b : *bytes) out.push_back(b);
  return out;
}

std::expected<Json, std::string> read_with_checksum(App& app, const VaultState& state, const std::string& path) {
  TAVO_TRY(auto t, target(state, path));
  TAVO_TRY(auto text, read_text(t.full));
  // Taken from the very text that is returned, and before that text is moved into the reply, so
  // the two match even if the file changes meanwhile. The caller hands this sum back to
  // write_with_checksum.
  std::string sum = checksum::compute_checksum(text);
  // The index is brought up to date on a worker, and the reply does not wait for it. The task has
  // its own copies of the search handle and the relative path, since the locals here are gone by
  // the time it runs.
  if (auto search = state.search())
    app.workers().post([search, rel = t.rel] { (void)search->reconcile_loaded_markdown(rel); });
  Json out = Json::object();
  out["content"] = std::move(text);
  out["checksum"] = std::move(sum);
  return out;
}

std::expected<Json, std::string> exists(const VaultState& state, std::string_view path) {
  // A path that does not resolve inside the vault is an error here, not the answer false.
  TAVO_TRY(auto t, target(state, path));
  auto r = path_exists(t.full);
  if (!r) return std::unexpected(os_text(r.error()));
  return Json(*r);
}

// ---- writes ----

std::expected<Json, std::string> write_text_cmd(const VaultState& state, const std::string& path,
                                                const std::string& content) {
  TAVO_TRY(auto t, change_target(state, path));
  auto ledger = state.ledger();
  // Recorded before the write, because the watcher may see the change as soon as it lands on disk
  // and must find the entry by then.
  const uint64_t id = ledger.record(MutationKind::Write, t.rel, std::nullopt, false);
  // Shared way out for each failure after the record: it cancels the entry, so that a later
  // outside change to this note is not taken for the app's own.
  auto undo = [&](std::string message) -> std::expected<Json, std::string> {
    ledger.cancel(id);
    return std::unexpected(std::move(message));
  };
  const FolderLedger folders{t.root, ledger};
  // Missing parent folders get ledger entries of their own through `folders`; the entry above
  // covers the note alone.
  if (auto r = make_parent(t.root, t.full, &folders); !r) return undo(r.error());
  if (auto r = write_file(t.full, content); !r) return undo(os_text(r.error()));
  if (auto search = state.search())
    if (auto r = search->notify_written(t.rel, kSourceAppSave); !r) return undo(r.error());
  return null();
}

std::expected<Json, std::string> write_binary(const VaultState& state, std::string_view path,
                                              const std::vector<uint8_t>& data) {
  TAVO_TRY(auto t, change_target(state, path));
  // No ledger is passed, so the parent folders are made without entries.
  TAVO_TRY_VOID(make_parent(t.root, t.full));
  if (auto r = write_file(t.full, std::string_view(reinterpret_cast<const char*>(data.data()), data.size())); !r)
    return std::unexpected(os_text(r.error()));
  return null();
}

// A conflict is a normal reply with a status, not an error, so the caller can tell it from a
// failed write and has both checksums at hand.
Json conflict_result(std::string expected, std::string actual) {
  Json out = Json::object();
  out["status"] = "Conflict";
  out["expected"] = std::move(expected);
  out["actual"] = std::move(actual);
  return out;
}

// Replaces the note checked as `checked` with `content`; answers the bytes of an outside write
// found in its place instead (left there), or the failure's text.
std::expected<std::optional<std::string>, std::string> replace_checked(const std::string& full, std::string_view checked,
                                                                       std::string_view content) {
  using Step = ReplaceFailure::Step;
  // The swap itself detects an outside write: `kept` is empty when the checked note was replaced,
  // and holds the other program's bytes when they were found and left in place.
  auto done = replace_unless_changed(full, checked, content);
  if (done) return std::move(done->kept);
  const ReplaceFailure& f = done.error();
  if (f.step == Step::Write && is_exchange_unsupported(f.code)) {
    // A file system that cannot exchange: the note is read once more right before the write.
    TAVO_TRY(auto now, read_text(full));
    if (now != checked) return std::optional<std::string>(std::move(now));
    if (auto r = write_file(full, content); !r) return std::unexpected(os_text(r.error()));
    return std::nullopt;
  }
  // The other program's bytes could not be put back where they were, so the message names the file
  // that holds them; without it the user could not find them again.
  if (f.step == Step::PutBack)
    return std::unexpected(fmt::format("{} (the note's other bytes are in {})", os_text(f.code), f.held));
  return std::unexpected(os_text(f.code));
}

std::expected<Json, std::string> write_with_checksum(const VaultState& state, const std::string& path,
                                                     const std::string& content, const std::string& sum) {
  TAVO_TRY(auto t, change_target(state, path));
  TAVO_TRY(auto current, read_text(t.full));
  // The decision uses the text just read, not what the caller believes is there. An Unchanged plan
  // skips the block below: nothing is written, recorded or announced, yet the answer is still
  // "Written".
  const ChecksumWritePlan plan = plan_checksum_write(current, content, sum);
  if (plan.kind == ChecksumWritePlan::Kind::Conflict) return conflict_result(plan.expected, plan.actual);
  if (plan.kind == ChecksumWritePlan::Kind::Write) {
    auto ledger = state.ledger();
    const uint64_t id = ledger.record(MutationKind::Write, t.rel, std::nullopt, false);
    // Lets a test change the note in the gap between the check above and the replacement below.
    if (const auto& hook = state.before_checked_replace_for_test()) hook(t.full);
    // `current` is passed along so that the replacement can compare the note with the exact bytes
    // the plan was made from.
    auto outside = replace_checked(t.full, current, content);
    if (!outside) {
      ledger.cancel(id);
      return std::unexpected(std::move(outside.error()));
    }
    if (*outside) {
      // Another program wrote the note after it was checked: its bytes stay, and the watcher
      // reports the change as theirs.
      ledger.cancel(id);
      // The expected sum is still the caller's, while the actual one comes from the bytes found
      // during the replacement, not from `current`, which is out of date by now.
      return conflict_result(sum, checksum::compute_checksum(**outside));
    }
    if (auto search = state.search()) {
      if (auto r = search->notify_written(t.rel, kSourceAppSave); !r) {
        ledger.cancel(id);
        return std::unexpected(r.error());
      }
    }
  }
  Json out = Json::object();
  out["status"] = "Written";
  // The checksum of what the note now holds, which the caller can use as the expected sum of its
  // next write.
  out["checksum"] = plan.checksum;
  return out;
}

std::expected<Json, std::string> mkdir_cmd(const VaultState& state, std::string_view path) {
  TAVO_TRY(auto t, change_target(state, path));
  if (auto r = create_dirs_below(t.root, t.full); !r) return std::unexpected(os_text(r.error()));
  return null();
}

// ---- rename, delete, trash ----

// Moves one item without ever replacing another.
std::expected<void, std::string> move_item(const std::string& from, const std::string& to, bool fold) {
  // Without this, a rename that refuses to replace would find the item itself at the destination.
  if (same_path(from, to)) return {};  // onto itself: nothing to do
  // On a folding volume "Note.md" and "note.md" name one item, so a plain rename that refuses to
  // replace would see the destination as taken.
  if (is_case_only_rename(from, to, fold)) {
    // Through the intermediate name only when "to" is the source itself seen through the
    // folding volume, or is missing; a distinct item under that name is never replaced.
    struct stat a {}, b {};
    // lstat looks at a symbolic link itself and not at what it points to, so a link is not
    // mistaken for its target.
    const bool to_found = ::lstat(to.c_str(), &b) == 0;
    // errno is read before the next lstat can overwrite it, and counts only if this one failed.
    const bool to_missing = !to_found && errno == ENOENT;
    // Same device and inode number: both names lead to one item.
    const bool same = to_found && ::lstat(from.c_str(), &a) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    if (to_missing || same) return rename_via_intermediate(from, to);
  }
  // Also reached for a case-only rename when a different item holds the name or its state could
  // not be read; an existing destination then makes the move fail instead of being lost.
  if (auto r = rename_noreplace(from, to); !r) return std::unexpected(os_text(r.error()));
  return {};
}

std::expected<Json, std::string> rename_cmd(const VaultState& state, const std::string& from_arg,
                                            const std::string& to_arg) {
  TAVO_TRY(std::string root, get_unchanged_vault_root(state));
  TAVO_TRY(std::string from, resolve_vault_path_strict(root, from_arg));
  TAVO_TRY(std::string to, resolve_vault_path_strict(root, to_arg));
  struct stat meta {};
  // A missing source ends the command here, before parent folders are made for the destination.
  if (::stat(from.c_str(), &meta) != 0) return std::unexpected(last_os_error_text());
  const bool is_dir = S_ISDIR(meta.st_mode);
  if (same_path(from, root) || same_path(to, root)) return std::unexpected(std::string("Cannot rename the vault root"));
  auto ledger = state.ledger();
  const FolderLedger folders{root, ledger};
  // Comes before the entry for the rename, so the ledger holds the new folders first and the moved
  // item after them.
  TAVO_TRY_VOID(make_parent(root, to, &folders));

  const std::string from_rel = canonical_relative_path(root, from);
  const std::string to_rel = canonical_relative_path(root, to);
  // The entry is filed under the new path, with the old one beside it, and is_dir marks a move
  // that carries a whole subtree.
  const uint64_t id = ledger.record(MutationKind::Rename, to_rel, from_rel, is_dir);
  if (auto r = move_item(from, to, state.case_insensitive()); !r) {
    ledger.cancel(id);
    return std::unexpected(r.error());
  }
  if (auto search = state.search()) {
    if (auto r = search->notify_renamed(from_rel, to_rel, is_dir, kSourceAppRename); !r) {
      ledger.cancel(id);
      return std::unexpected(r.error());
    }
  }
  return null();
}

std::expected<void, std::string> remove_by_mode(const std::string& root, const std::string& path,
                                                const std::string& full, bool is_dir, VaultDeleteMode mode) {
  switch (mode) {
    case VaultDeleteMode::Trash:
      if (auto r = platform::move_to_trash(full); !r)
        return std::unexpected("Failed to move item to system trash: " + r.error());
      return {};
    case VaultDeleteMode::TavoTrash: {
      // The item keeps its place below the trash folder: "notes/a.md" goes to ".trash/notes/a.md",
      // or to "a 1.md" there if that name is taken.
      TAVO_TRY(std::string dest, build_tavo_trash_destination(root, path));
      const std::string parent = parent_of(dest);
      if (parent.empty()) return std::unexpected(std::string("Failed to resolve trash destination parent"));
      if (auto r = create_dirs_below(root, parent); !r) return std::unexpected(os_text(r.error()));
      // The free name was chosen a moment ago. If something has taken it since, the move fails and
      // neither item is replaced.
      if (auto r = rename_noreplace(full, dest); !r) return std::unexpected(os_text(r.error()));
      return {};
    }
    case VaultDeleteMode::Permanent: {
      std::error_code ec;
      // An item that is already gone sets no error code in either call, so it counts as removed.
      if (is_dir) std::filesystem::remove_all(full, ec);
      else std::filesystem::remove(full, ec);
      if (ec) return std::unexpected(os_text(ec));
      return {};
    }
  }
  // Reached only with a mode outside the three cases, which the decoder does not produce.
  return {};
}

std::expected<Json, std::string> delete_cmd(const VaultState& state, const std::string& path, VaultDeleteMode mode) {
  TAVO_TRY(auto t, change_target(state, path));
  if (same_path(t.full, t.root)) return std::unexpected(std::string("Cannot delete the vault root"));
  auto ledger = state.ledger();
  // Stays empty when the item does not exist: no change on disk will follow, so there is no entry
  // to record or cancel.
  std::optional<uint64_t> id;
  bool is_dir = false;
  struct stat meta {};
  if (::stat(t.full.c_str(), &meta) == 0) {
    is_dir = S_ISDIR(meta.st_mode);
    id = ledger.record(MutationKind::Delete, t.rel, std::nullopt, is_dir);
    if (auto r = remove_by_mode(t.root, path, t.full, is_dir, mode); !r) {
      ledger.cancel(*id);
      return std::unexpected(r.error());
    }
  } else if (errno != ENOENT) {
    return std::unexpected(last_os_error_text());
  }
  // Runs for a missing item too, with is_dir false, so that search can drop a note that vanished
  // earlier. Deleting something already gone therefore succeeds.
  if (auto search = state.search()) {
    if (auto r = search->notify_removed(t.rel, is_dir, kSourceAppDelete); !r) {
      if (id) ledger.cancel(*id);
      return std::unexpected(r.error());
    }
  }
  return null();
}

std::expected<Json, std::string> trash_path(const VaultState& state, bool ensure) {
  // Only the creating form needs the stricter check, since it would otherwise put a trash folder
  // into whatever now stands at the root path. Without `ensure` the path is answered whether or
  // not the folder exists.
  TAVO_TRY(std::string root, ensure ? get_unchanged_vault_root(state) : get_vault_root(state));
  const std::string trash = join_path(root, kTrashDir);
  if (ensure)
    if (auto r = create_dirs_below(root, trash); !r) return std::unexpected(os_text(r.error()));
  return Json(lossy_utf8(trash));
}

std::expected<Json, std::string> empty_trash(const VaultState& state) {
  TAVO_TRY(std::string root, get_unchanged_vault_root(state));
  const std::string trash = join_path(root, kTrashDir);
  auto found = path_exists(trash);
  if (!found) return std::unexpected(os_text(found.error()));
  // A vault without a trash folder skips the removal.
  if (*found) {
    std::error_code ec;
    std::filesystem::remove_all(trash, ec);
    if (ec) return std::unexpected(os_text(ec));
  }
  // Removal took the folder itself along with its contents, so it is made again; on success an
  // empty trash folder exists in either case.
  if (auto r = create_dirs_below(root, trash); !r) return std::unexpected(os_text(r.error()));
  return null();
}

// ---- registration ----

template <class F>
void add(App& app, const char* name, F f) {
  // The handler is moved into a wrapper whose return type is Reply, so handlers may return Json,
  // Reply or anything else that converts to it.
  app.add_command(name, Exec::Async, [f = std::move(f)](const Call& call) -> Reply { return f(call); });
}

VaultState& vault_of(const Call& call) { return call.app().state<VaultState>(); }

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at s[i] (well-formed UTF-8 assumed); sets its length.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The low six bits of a following byte. The length checks below run first, so it does not read
  // past the end.
  auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) { len = 1; return b; }
  // For example C2 A0: (0x02 << 6) | 0x20 is 0xA0, the no-break space.
  if ((b >> 5) == 0x6 && i + 1 < s.size()) { len = 2; return (char32_t(b & 0x1F) << 6) | cont(1); }
  // For example E3 80 80: 0x3 << 12 is 0x3000, the ideographic space.
  if ((b >> 4) == 0xE && i + 2 < s.size()) { len = 3; return (char32_t(b & 0x0F) << 12) | (cont(1) << 6) | cont(2); }
  if ((b >> 3) == 0x1E && i + 3 < s.size()) {
    len = 4;
    return (char32_t(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  // A stray following byte or a sequence cut off by the end counts as one replacement character.
  // That is not white space, so trimming stops there and keeps the byte.
  len = 1;
  return 0xFFFD;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  size_t begin = 0, end = text.size();
  // Text that is all white space moves begin up to end; the second loop then has nothing to do and
  // the result is empty.
  while (begin < end) {
    size_t len = 1;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  // Walk back to the start of the last code point each time.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    // The decoded length must reach exactly to end. For a trailing E3 80 80, start steps back two
    // bytes to E3 and len is 3, so it is cut; bytes that do not form one whole character are kept.
    if (!is_unicode_space(decode_at(text, start, len)) || start + len != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

ChecksumWritePlan plan_checksum_write(std::string_view current, std::string_view next, std::string_view expected) {
  std::string current_sum = checksum::compute_checksum(current);
  // Tested before the checksum: if the note already holds the wanted text, an outdated expected
  // sum is no conflict, and the note's present checksum is answered.
  if (current == next) return {ChecksumWritePlan::Kind::Unchanged, std::move(current_sum), {}, {}};
  // The caller saw the note as it is now, so the plan carries the checksum the note will have
  // after the write.
  if (expected == current_sum) return {ChecksumWritePlan::Kind::Write, checksum::compute_checksum(next), {}, {}};
  // Nothing may be written. The plan carries the caller's sum and the real one instead of a new
  // checksum.
  return {ChecksumWritePlan::Kind::Conflict, {}, std::string(expected), std::move(current_sum)};
}

std::expected<void, std::string> validate_vault_owner(const std::string& root, const struct stat& meta) {
  const uid_t me = ::getuid();
  // `meta` must be the caller's stat of `root`; it is not read again here.
  if (meta.st_uid != me) return std::unexpected(fmt::format("{} is owned by another OS user: {}", "Vault path", root));
  const std::string config = join_path(root, ".tavo");
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0) {
    // A vault that has no .tavo folder yet is fine. Any other failure to inspect it refuses the
    // vault, because the owner stays unknown.
    if (errno == ENOENT) return {};
    return std::unexpected(fmt::format("Failed to inspect vault sync config directory {}: {}", config, last_os_error_text()));
  }
  if (st.st_uid != me)
    return std::unexpected(fmt::format("{} is owned by another OS user: {}", "Vault sync config directory", config));
  return {};
}

bool is_case_only_rename(std::string_view from, std::string_view to, bool case_insensitive) {
  // Where case matters, "Note.md" and "note.md" are two names and an ordinary rename will do.
  // Equal paths are no rename at all.
  if (!case_insensitive || same_path(from, to)) return false;
  // Paths that are not valid UTF-8 are left to the ordinary rename instead of being compared
  // without regard to case.
  if (!is_valid_utf8(from) || !is_valid_utf8(to)) return false;
  return watcher::paths_equal(from, to, true);
}

// Renames in two steps, so that neither step has a destination that the volume takes for the
// source. For "note.md" in process 42 the middle name is ".tavo-case-rename-42-note.md", in the
// destination's folder.
std::expected<void, std::string> rename_via_intermediate(const std::string& from, const std::string& to) {
  const std::string parent = parent_of(to);
  if (parent.empty()) return std::unexpected(std::string("Destination has no parent"));
  const std::string name = base_name(to);
  if (name.empty() || name == ".." || !is_valid_utf8(name))
    return std::unexpected(std::string("Destination file name is not valid UTF-8"));
  const std::string middle = join_path(parent, fmt::format(".tavo-case-rename-{}-{}", ::getpid(), name));
  // If something already has the middle name, this fails and the source stays where it was.
  if (auto r = rename_noreplace(from, middle); !r) return std::unexpected(os_text(r.error()));
  // When the second step fails, the item is moved back to its old name as far as possible. The
  // error reported is that of this step, whatever becomes of the move back.
  if (auto r = rename_noreplace(middle, to); !r) {
    (void)rename_noreplace(middle, from);
    return std::unexpected(os_text(r.error()));
  }
  return {};
}

std::expected<std::string, std::string> build_tavo_trash_destination(const std::string& root, std::string_view path) {
  // The path is resolved again below the trash folder, so the strict check also covers the joined
  // form.
  TAVO_TRY(std::string resolved, resolve_vault_path_strict(root, fmt::format("{}/{}", kTrashDir, path)));
  return next_available_path(resolved);
}

std::expected<std::string, std::string> next_available_path(const std::string& path) {
  // A failed look-up is passed on as an error and not taken as "free" or "in use", so no name is
  // chosen on a guess.
  auto free = [](const std::string& p) -> std::expected<bool, std::string> {
    auto r = path_exists(p);
    if (!r) return std::unexpected(fmt::format("Failed to check trash destination availability for {}: {}", p, os_text(r.error())));
    return !*r;
  };
  TAVO_TRY(bool is_free, free(path));
  if (is_free) return path;

  std::string parent = parent_of(path);
  if (parent.empty()) parent = ".";
  const std::string name = base_name(path);
  // The file name split at its last dot, as stem and extension (".env" is all stem).
  std::string stem = name, ext;
  if (name != "..") {
    const size_t dot = name.rfind('.');
    // A dot at position 0 does not split, so ".env" becomes ".env 1". "archive.tar.gz" splits at
    // its last dot and becomes "archive.tar 1.gz".
    if (dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  // The numbered name is built as text, so a stem that is not valid UTF-8 gives way to a usable
  // one, at worst "item"; an invalid extension is dropped.
  if (!is_valid_utf8(stem)) stem = is_valid_utf8(name) ? name : "item";
  if (!is_valid_utf8(ext)) ext.clear();
  // Numbers start at 1 and the first free one wins, so gaps left by removed items are filled
  // again.
  for (int n = 1; n <= kTrashAttempts; ++n) {
    const std::string candidate =
        join_path(parent, ext.empty() ? fmt::format("{} {}", stem, n) : fmt::format("{} {}.{}", stem, n, ext));
    TAVO_TRY(bool ok, free(candidate));
    if (ok) return candidate;
  }
  return std::unexpected(
      fmt::format("Could not find an available trash destination for {} after {} attempts", path, kTrashAttempts));
}

// Binds the command names to the functions above. In the handlers that take arguments, a missing
// or malformed one returns its error before the vault is touched.
void register_commands(App& app) {
  using platform::arg;
  using platform::path_arg;

  add(app, "vault_choose_directory", [](const Call& c) { return from(choose_directory(vault_of(c))); });
  add(app, "vault_open", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    return from(open_vault(c.app(), path));
  });
  // Closing and asking for the current vault have no error to report, so their JSON becomes the
  // Reply directly, without from().
  add(app, "vault_close", [](const Call& c) -> Reply { return close_vault(c.app()); });
  add(app, "vault_get_current", [](const Call& c) -> Reply { return current_vault(vault_of(c)); });

  add(app, "vault_list_dir", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    return from(list_dir(vault_of(c), path));
  });
  add(app, "vault_read_text", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    return from(read_text_cmd(vault_of(c), path));
  });
  add(app, "vault_read_binary", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    return from(read_binary(vault_of(c), path));
  });
  add(app, "vault_read_with_checksum", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    return from(read_with_checksum(c.app(), vault_of(c), path));
  });
  add(app, "vault_exists", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    return from(exists(vault_of(c), path));
  });

  add(app, "vault_write_text", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    TAVO_TRY(auto content, arg<std::string>(c, "content"));
    return from(write_text_cmd(vault_of(c), path, content));
  });
  add(app, "vault_write_binary", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    TAVO_TRY(auto data, arg<std::vector<uint8_t>>(c, "data"));
    return from(write_binary(vault_of(c), path, data));
  });
  add(app, "vault_write_with_checksum", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    TAVO_TRY(auto content, arg<std::string>(c, "content"));
    // The checksum the caller got with the text it edited, as answered by vault_read_with_checksum
    // or by an earlier write.
    TAVO_TRY(auto sum, arg<std::string>(c, "checksum"));
    return from(write_with_checksum(vault_of(c), path, content, sum));
  });
  add(app, "vault_mkdir", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    return from(mkdir_cmd(vault_of(c), path));
  });

  add(app, "vault_rename", [](const Call& c) -> Reply {
    TAVO_TRY(auto from_path, path_arg(c, "from"));
    TAVO_TRY(auto to_path, path_arg(c, "to"));
    return from(rename_cmd(vault_of(c), from_path, to_path));
  });
  add(app, "vault_delete", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    // Decoded by the specialization at the top, which refuses unknown modes.
    TAVO_TRY(auto mode, arg<VaultDeleteMode>(c, "mode"));
    return from(delete_cmd(vault_of(c), path, mode));
  });
  add(app, "vault_remove", [](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    // The same path as vault_delete with the mode fixed: the item does not go through either
    // trash.
    return from(delete_cmd(vault_of(c), path, VaultDeleteMode::Permanent));
  });
  add(app, "vault_get_trash_path", [](const Call& c) -> Reply {
    TAVO_TRY(auto ensure, arg<bool>(c, "ensureExists"));
    return from(trash_path(vault_of(c), ensure));
  });
  add(app, "vault_empty_trash", [](const Call& c) -> Reply { return from(empty_trash(vault_of(c))); });
}

}  // namespace tavo::vault
