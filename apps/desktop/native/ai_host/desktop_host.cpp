/*
 * Carries a plan of vault changes from the AI plug-in to the disk, and gets the plug-in's bearer
 * header from the sign-in bindings. A plan runs through three passes in a fixed order: op_paths
 * feeds the path guard, check_op gathers conflicts without changing anything, and apply_op makes
 * the changes one at a time. The last two passes turn plan paths into absolute ones through
 * resolve, so both look at the same entry. Around each change the ledger and the search index are
 * kept in step: recorded before, cancelled if the change is not made, notified after.
 */
#include "ai_host/desktop_host.hpp"

#include <dirent.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cerrno>

#include "common/os_error.hpp"
#include "knowledge/protected_paths.hpp"
#include "platform/app.hpp"
#include "vault/checksum.hpp"
#include "vault/file_ops.hpp"
#include "vault/mutation_sync.hpp"
#include "vault/paths.hpp"
#include "vault/vault.hpp"

namespace tavo::ai_host::desktop_host {
namespace {

using tavo_ai::AiError;
using namespace mutation;
namespace vc = vault::checksum;
namespace ms = vault::mutation_sync;
using knowledge::protected_paths::MutationReach;

// Source label handed to the mutation sync; search receives it with the notices for these changes.
constexpr std::string_view kSource = "ai-mutation";

class SignedOut final : public AuthBindings {
 public:
  std::expected<std::optional<std::string>, std::string> authorization_header_for_plugin(
      std::string_view plugin_id) const override {
    // A blank id is a caller's error, while a usable id without sign-in is the normal case of
    // having no header.
    if (trim_ws(plugin_id).empty()) return std::unexpected(std::string("plugin_id is required"));
    return std::nullopt;
  }
  std::expected<bool, std::string> is_plugin_authorized(std::string_view) const override { return false; }
  std::expected<std::optional<AuthTokens>, std::string> read_tokens() const override { return std::nullopt; }
  std::expected<AuthTokens, std::string> refresh_desktop_token(std::string_view) const override {
    return std::unexpected(std::string("failed to refresh desktop token: not signed in"));
  }
  // Succeeds without keeping anything; read_tokens still reports none afterwards.
  std::expected<void, std::string> replace_tokens(const AuthTokens&) const override { return {}; }

  // Strips the six ASCII whitespace characters from both ends. The result is a view into the
  // argument, so it must not outlive it.
  static std::string_view trim_ws(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    // For " ai-chat " the first kept index is 1 and the last is 7, so 7 - 1 + 1 = 7 characters
    // remain. The all-blank case has to return earlier, as there is no last index to count from.
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  }
};

std::string_view trim(std::string_view s) { return SignedOut::trim_ws(s); }

// Turns the vault's conflict record into the plug-in's type, field by field, taking over the
// strings.
ConflictItem from_vault(vc::ConflictItem c) {
  return {std::move(c.path), std::move(c.reason), std::move(c.expected_checksum), std::move(c.actual_checksum)};
}

// Composed form of a name, used to compare names and not to write them. If ICU fails, the input
// comes back unchanged and the comparison falls back to exact bytes.
std::string nfc(std::string_view s) {
  // ICU calls return at once when the status already holds a failure, so it must start at zero.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = n->normalize(u, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string r;
  out.toUTF8String(r);
  return r;
}

// Each path of an operation with the reach of its change.
std::vector<std::pair<std::string, MutationReach>> op_paths(const MutationOp& op) {
  // Both ends of a rename and the path of a delete count with everything below them, since the
  // entry may be a directory. Creates and replaces touch a single entry.
  return std::visit(
      [](const auto& o) -> std::vector<std::pair<std::string, MutationReach>> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, RenameFile>) return {{o.from, MutationReach::Subtree}, {o.to, MutationReach::Subtree}};
        else if constexpr (std::is_same_v<T, DeleteFile> || std::is_same_v<T, DeleteDirectory>)
          return {{o.path, MutationReach::Subtree}};
        else return {{o.path, MutationReach::Entry}};
      },
      op);
}

// Keeps a failed query apart from a plain "no": the failure becomes an I/O error that ends the
// plan, whereas a missing entry is for the caller to judge.
std::expected<bool, AiError> exists(const std::string& abs) {
  auto r = vault::path_exists(abs);
  if (!r) return std::unexpected(AiError::io(os_error_text(r.error())));
  return *r;
}

// A path that cannot be resolved is a state error, not a conflict, so it stops the whole plan.
std::expected<std::string, AiError> resolve(const std::string& root, std::string_view path) {
  auto r = resolve_on_disk(root, path);
  if (!r) return std::unexpected(AiError::state(r.error()));
  return *r;
}

// Shared by replace and delete. An unreadable file becomes a conflict instead of an error, so the
// remaining operations are still checked and reported together.
void check_file(const std::string& abs, const std::string& path, const std::string& expected,
                std::vector<ConflictItem>& out) {
  auto text = vault::read_text(abs);
  if (!text) {
    out.push_back(conflict(path, "Failed to read file: " + text.error()));
    return;
  }
  const std::string actual = vc::compute_checksum(*text);
  // The comparison is exact, so an expected checksum in upper case does not match a lower-case
  // one.
  if (actual != expected) out.push_back(checksum_conflict(path, expected, actual));
}

// Adds the conflicts of one operation; fails for an unresolvable path or a failed existence query.
std::expected<void, AiError> check_op(const std::string& root, const MutationOp& op, std::vector<ConflictItem>& out) {
  return std::visit(
      [&](const auto& o) -> std::expected<void, AiError> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, RenameFile>) {
          auto from = resolve(root, o.from);
          if (!from) return std::unexpected(from.error());
          auto to = resolve(root, o.to);
          if (!to) return std::unexpected(to.error());
          auto from_exists = exists(*from);
          if (!from_exists) return std::unexpected(from_exists.error());
          // The check goes on after a missing source, so one rename can add two conflicts.
          if (!*from_exists) out.push_back(conflict(o.from, "Source file does not exist"));
          auto to_exists = exists(*to);
          if (!to_exists) return std::unexpected(to_exists.error());
          if (*to_exists) out.push_back(conflict(o.to, "Destination file already exists"));
          return {};
        } else {
          auto abs = resolve(root, o.path);
          if (!abs) return std::unexpected(abs.error());
          if constexpr (std::is_same_v<T, CreateFile> || std::is_same_v<T, CreateDirectory>) {
            auto e = exists(*abs);
            if (!e) return std::unexpected(e.error());
            if (*e) out.push_back(conflict(o.path, std::is_same_v<T, CreateFile> ? "File already exists" : "Directory already exists"));
          } else if constexpr (std::is_same_v<T, ReplaceFile> || std::is_same_v<T, DeleteFile>) {
            check_file(*abs, o.path, o.expected_checksum, out);
          } else {
            // The type is tested before the checksum, which gives a plain file at this path its
            // own message instead of a checksum failure.
            struct stat st {};
            if (::stat(abs->c_str(), &st) != 0) {
              out.push_back(conflict(o.path, "Failed to stat directory: " + last_os_error_text()));
            } else if (!S_ISDIR(st.st_mode)) {
              out.push_back(conflict(o.path, "Path is not a directory"));
            } else if (auto sum = vc::compute_directory_checksum(*abs); !sum) {
              out.push_back(conflict(o.path, "Failed to checksum directory: " + sum.error()));
            } else if (*sum != o.expected_checksum) {
              out.push_back(checksum_conflict(o.path, o.expected_checksum, *sum));
            }
          }
          return {};
        }
      },
      op);
}

// The ledger's and search's form of a plan path: the entry's vault path as it lies on disk.
std::string disk_rel(const std::string& root, const std::string& path) { return on_disk_vault_path(root, path); }

// Describes an operation to the ledger and search. It must run before the change: the source of a
// rename is inspected here, and afterwards it would no longer be at its old path.
std::expected<ms::AppMutation, AiError> mutation_for_applied_op(const std::string& root, const MutationOp& op) {
  return std::visit(
      [&](const auto& o) -> std::expected<ms::AppMutation, AiError> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, CreateFile> || std::is_same_v<T, ReplaceFile>)
          return ms::Write{disk_rel(root, o.path), false};
        else if constexpr (std::is_same_v<T, CreateDirectory>)
          return ms::Write{disk_rel(root, o.path), true};
        else if constexpr (std::is_same_v<T, DeleteFile>)
          return ms::Delete{disk_rel(root, o.path), false};
        else if constexpr (std::is_same_v<T, DeleteDirectory>)
          return ms::Delete{disk_rel(root, o.path), true};
        else {
          auto from = resolve(root, o.from);
          if (!from) return std::unexpected(from.error());
          struct stat st {};
          // The mode is read only after stat succeeded; if stat fails, the rename is recorded as
          // one of a file.
          const bool is_dir = ::stat(from->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
          return ms::Rename{disk_rel(root, o.from), disk_rel(root, o.to), is_dir};
        }
      },
      op);
}

// The guarded operation of one kind on its resolved targets; the parent folders it creates are
// recorded in `folders`.
std::expected<vc::Guarded, AiError> apply_op(const std::string& root, const MutationOp& op,
                                             const vault::FolderLedger& folders) {
  // There are three outcomes: an error, a conflict found at the moment of the change, or an empty
  // Guarded when the change was made.
  return std::visit(
      [&](const auto& o) -> std::expected<vc::Guarded, AiError> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, RenameFile>) {
          auto from = resolve(root, o.from);
          if (!from) return std::unexpected(from.error());
          auto to = resolve(root, o.to);
          if (!to) return std::unexpected(to.error());
          return vc::guarded_rename(*from, *to, &folders);
        } else {
          auto abs = resolve(root, o.path);
          if (!abs) return std::unexpected(abs.error());
          // Replaces and deletes hand the expected checksum on again, because the file may have
          // been edited since the check pass.
          if constexpr (std::is_same_v<T, CreateFile>) return vc::guarded_create(*abs, o.content, &folders);
          else if constexpr (std::is_same_v<T, CreateDirectory>) return vc::guarded_create_dir(*abs, &folders);
          else if constexpr (std::is_same_v<T, ReplaceFile>) return vc::guarded_write(*abs, o.content, o.expected_checksum);
          else if constexpr (std::is_same_v<T, DeleteFile>) return vc::guarded_delete(*abs, o.expected_checksum);
          else return vc::guarded_delete_dir(*abs, o.expected_checksum);
        }
      },
      op);
}

bool has_non_space(std::string_view s) {
  // The unsigned type matters, since isspace is undefined for negative values other than EOF and
  // bytes of UTF-8 text may be negative as plain char.
  for (unsigned char c : s)
    if (!std::isspace(c)) return true;
  return false;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::shared_ptr<AuthBindings> signed_out_auth() { return std::make_shared<SignedOut>(); }

std::string op_summary(const MutationOp& op) { return operation_summary(op); }

ConflictItem conflict(std::string_view path, std::string reason) { return from_vault(vc::conflict(path, std::move(reason))); }

ConflictItem checksum_conflict(std::string_view path, std::string_view expected, std::string_view actual) {
  return from_vault(vc::checksum_conflict(path, expected, actual));
}

std::string on_disk_vault_path(const std::string& root, std::string_view vault_path) {
  // Two values advance together: out is the vault path being rebuilt with its slashes kept, and
  // dir is the directory on disk in which the next segment is looked up.
  std::string out;
  std::string dir = root;
  bool matching = true;
  size_t begin = 0;
  // The bound includes the end of the path so that a trailing slash yields one last empty segment:
  // "a/" gives "a" and "", which join to "a/" again.
  while (begin <= vault_path.size()) {
    size_t end = vault_path.find('/', begin);
    if (end == std::string_view::npos) end = vault_path.size();
    std::string segment(vault_path.substr(begin, end - begin));
    if (begin > 0) out += '/';
    begin = end + 1;
    // From a dot segment on, dir would no longer name the directory meant, so the rest is copied
    // as it stands and left to the strict resolution.
    if (segment == "." || segment == "..") matching = false;
    if (matching && !segment.empty()) {
      struct stat st {};
      // lstat looks at the entry itself, so a link counts as present even when its target is
      // missing. Failures other than ENOENT keep the segment and go on.
      if (::lstat(vault::join_path(dir, segment).c_str(), &st) != 0 && errno == ENOENT) {
        // The one entry of the directory whose composed form is the same name, if any.
        const std::string want = nfc(segment);
        std::optional<std::string> found;
        int matches = 0;
        if (DIR* d = ::opendir(dir.c_str())) {
          while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != ".." && nfc(name) == want) {
              ++matches;
              // The name is copied because the buffer behind d_name may be overwritten by the next
              // readdir and is gone after closedir.
              found = std::string(name);
            }
          }
          ::closedir(d);
        }
        // Two entries with the same composed form leave no way to choose, so the name given is
        // kept, just as with no match or an unreadable directory.
        if (matches == 1) segment = *found;
        else matching = false;
      }
      dir = vault::join_path(dir, segment);
    }
    out += segment;
  }
  return out;
}

std::expected<std::string, std::string> resolve_on_disk(const std::string& root, std::string_view vault_path) {
  // Names are matched first, so the strict rules are applied to the entry that will really be
  // touched.
  return vault::resolve_vault_path_strict(root, on_disk_vault_path(root, vault_path));
}

// A null auth is replaced by the signed-out bindings, which lets the header methods use auth_
// without a test.
DesktopAiHost::DesktopAiHost(platform::App& app, std::shared_ptr<AuthBindings> auth)
    : app_(app), auth_(auth ? std::move(auth) : signed_out_auth()) {}

// Returns Applied, Conflict when nothing was changed, or Partial when a conflict stops a plan that
// has already changed something. Errors are kept for refused or unresolvable paths and failed
// system calls.
std::expected<MutationApplyResult, AiError> DesktopAiHost::apply_mutation(MutationPlan plan) const {
  auto& vault_state = app_.state<vault::VaultState>();
  auto root_r = vault::get_vault_root(vault_state);
  if (!root_r) return std::unexpected(AiError::state(root_r.error()));
  const std::string root = *root_r;

  // Guard pass: nothing is looked at or changed when a path is refused.
  for (const auto& op : plan.operations) {
    for (const auto& [path, reach] : op_paths(op)) {
      if (auto g = knowledge::protected_paths::guard_ai_raw_mutation_path(root, path, reach); !g)
        return std::unexpected(AiError::state(g.error()));
    }
  }

  // Check pass.
  std::vector<ConflictItem> conflicts;
  for (const auto& op : plan.operations) {
    // Every operation is checked against the disk as it is before the plan. Creating "x/one.md"
    // and then directory "x" passes here while "x" is missing, and the second operation meets its
    // conflict in the apply pass.
    if (auto r = check_op(root, op, conflicts); !r) return std::unexpected(r.error());
  }
  if (!conflicts.empty()) {
    return Conflict{fmt::format("{} conflict(s) detected. No changes were applied.", conflicts.size()),
                    std::move(conflicts)};
  }
  if (before_apply_) before_apply_();

  // Apply pass, one operation after the other.
  auto ledger = vault_state.ledger();
  const auto search = vault_state.search();
  // The sync gets a bare pointer, which may be null, so search is declared first and outlives it.
  ms::AppMutationSync sync(ledger, search.get(), std::string(kSource));
  const vault::FolderLedger folders{root, ledger};
  std::vector<std::string> applied, warnings;
  for (size_t i = 0; i < plan.operations.size(); ++i) {
    const MutationOp& op = plan.operations[i];
    auto m = mutation_for_applied_op(root, op);
    if (!m) return std::unexpected(m.error());
    // Recorded ahead of the change so that the watcher can recognise the resulting event as the
    // application's own.
    const auto recorded = sync.record(std::move(*m));
    auto outcome = apply_op(root, op, folders);
    if (!outcome) {
      // Nothing was changed, so the entry must go; left behind, it could claim someone else's
      // later change to this path.
      ledger.cancel(recorded.ledger_id);
      return std::unexpected(outcome.error());
    }
    if (*outcome) {
      ledger.cancel(recorded.ledger_id);
      std::vector<std::string> skipped;
      for (size_t j = i + 1; j < plan.operations.size(); ++j) skipped.push_back(op_summary(plan.operations[j]));
      // With nothing applied the result is a plain conflict, and the skipped operations are not
      // listed.
      if (applied.empty()) {
        return Conflict{"Commit-time conflict. No changes were applied.", {from_vault(std::move(**outcome))}};
      }
      Partial p;
      // When the third of five fails, i is 2, applied holds 2 and skipped holds 5 - 3 = 2: "2
      // applied, 1 failed, 2 skipped". The counts are taken before the lists are moved out below.
      p.summary = fmt::format("{} applied, 1 failed, {} skipped", applied.size(), skipped.size());
      p.failed = {op_summary(op) + ": " + (*outcome)->reason};
      p.applied = std::move(applied);
      p.skipped = std::move(skipped);
      p.warnings = std::move(warnings);
      return p;
    }
    // A failed notice does not undo the change. Search is asked to rebuild, the plan carries a
    // warning, and the next operation goes ahead.
    if (auto n = sync.notify_applied(recorded); !n) {
      if (search) search->request_rebuild("sync-error");
      warnings.push_back("Search sync fallback: " + n.error());
    }
    applied.push_back(op_summary(op));
  }
  // The plan's own summary wins unless it is blank; otherwise the operations are listed, or "No
  // operations" stands for an empty plan.
  std::string summary = has_non_space(plan.summary) ? plan.summary
                        : applied.empty()           ? std::string("No operations")
                                                    : join(applied, "; ");
  return Applied{std::move(summary), std::move(warnings)};
}

std::expected<std::optional<std::string>, AiError> DesktopAiHost::authorization_header(
    const std::string& plugin_id) const {
  // The id is passed on as given, untrimmed; an empty optional means there is no header and is not
  // an error.
  auto r = auth_->authorization_header_for_plugin(plugin_id);
  if (!r) return std::unexpected(AiError::state(r.error()));
  return *r;
}

// Runs authorize, read, refresh and replace in that order, each step only after the one before
// succeeded. Missing authorization or tokens give no header; a failed step gives a state error.
std::expected<std::optional<std::string>, AiError> DesktopAiHost::refresh_authorization_header(
    const std::string& plugin_id) const {
  const std::string id(trim(plugin_id));
  if (id.empty()) return std::unexpected(AiError::state("plugin_id is required"));
  auto authorized = auth_->is_plugin_authorized(id);
  if (!authorized) return std::unexpected(AiError::state(authorized.error()));
  if (!*authorized) return std::nullopt;
  auto tokens = auth_->read_tokens();
  if (!tokens) return std::unexpected(AiError::state(tokens.error()));
  if (!*tokens) return std::nullopt;
  auto fresh = auth_->refresh_desktop_token((*tokens)->refresh_token);
  if (!fresh) return std::unexpected(AiError::state(fresh.error()));
  // The new tokens are stored before the header is handed out. If storing fails, the caller gets
  // the error and not the fresh header.
  if (auto r = auth_->replace_tokens(*fresh); !r) return std::unexpected(AiError::state(r.error()));
  // Tested after storing, so the refreshed record is kept even when it yields no header.
  if (fresh->access_token.empty()) return std::nullopt;
  return "Bearer " + fresh->access_token;
}

}  // namespace tavo::ai_host::desktop_host
