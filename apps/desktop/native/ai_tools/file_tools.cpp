/*
 * Gives the model the content of vault files and turns the changes it asks for into plans; nothing
 * here writes to the vault. read_file and list_files store a checksum for the path in the session
 * state held by AiState. edit_file and delete_file look that snapshot up and refuse to go on
 * without it, so a file must be read, and a directory listed, before it can be deleted.
 * create_file and move_file need no snapshot. Paths to be changed pass the guard first and are
 * then resolved on disk, and later steps use the guard's spelling.
 */
#include "ai_tools/file_tools.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "ai_host/desktop_host.hpp"
#include "ai_tools/tool_support.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "knowledge/protected_paths.hpp"
#include "platform/app.hpp"
#include "platform/vault_files.hpp"
#include "tavo_ai/state.hpp"
#include "tavo_ai/types.hpp"
#include "vault/checksum.hpp"
#include "vault/file_ops.hpp"
#include "vault/listing.hpp"
#include "vault/paths.hpp"
#include "vault/vault.hpp"

namespace tavo::ai_tools::file_tools {
namespace {

namespace pp = knowledge::protected_paths;
using namespace tavo_ai::mutation;
using tavo_ai::session::PathSnapshot;
using tavo_ai::session::PathSnapshotKind;
using support::exec_error;
using support::invalid;
using support::string_arg;

// Without a description the key is left out entirely rather than set to null.
Json string_prop(std::optional<std::string> description = std::nullopt) {
  Json p = {{"type", "string"}};
  if (description) p["description"] = *description;
  return p;
}

// The two strings of the enum become a JSON array: nlohmann::json builds an object from braces
// only when each element is itself a pair that starts with a string.
Json kind_prop(const char* description) {
  return {{"type", "string"}, {"enum", {"file", "directory"}}, {"description", description}};
}

// A missing "required" leaves the key out, so the schema then makes no property mandatory.
Json schema(const char* title, Json properties, std::optional<Json> required) {
  Json s = {{"title", title}, {"type", "object"}, {"properties", std::move(properties)}};
  if (required) s["required"] = std::move(*required);
  return s;
}

PathKind path_kind(PathSnapshotKind k) { return k == PathSnapshotKind::File ? PathKind::File : PathKind::Directory; }

// Metadata of a resolved path: kind, none when it does not exist, or the I/O error text.
std::expected<std::optional<PathKind>, std::string> kind_on_disk(const std::string& abs) {
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    // Only ENOENT means "does not exist". Other failures are errors: a path below a regular file,
    // such as "a.md/b", gives ENOTDIR and is reported with the system's text.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_os_error_text());
  }
  // Whatever is not a directory counts as a file.
  return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::File;
}

// Reports a refusal by the host's resolution as an invalid argument, not as an execution error,
// since the path came from the call.
std::expected<std::string, NativeToolError> resolve_invalid(const std::string& root, const std::string& path) {
  auto r = ai_host::desktop_host::resolve_on_disk(root, path);
  if (!r) return invalid(r.error());
  return *r;
}

// Fills the plan and the preview, which the two reading tools leave empty.
NativeToolResult proposal(std::string output, MutationPlan plan, std::string preview) {
  return NativeToolResult{std::move(output), std::move(plan), std::move(preview)};
}

}  // namespace

std::string_view kind_text(PathKind k) { return k == PathKind::File ? "file" : "directory"; }

// ToolDescriptor takes the id before the name, the reverse of the parameter order here. The access
// value is what separates the reading tools from those that propose a change.
ToolDescriptor descriptor(std::string name, std::string tool_id, std::string description, ToolAccess access,
                          Json parameters) {
  return ToolDescriptor{std::move(tool_id), std::move(name), std::move(description),
                        tavo_ai::types::sorted_json(parameters), "file", access,
                        tavo_ai::tools::descriptor::ToolSource::Native};
}

// " ./notes/a/ " becomes "notes/a", and "/" becomes "". The "./" test runs once and before the
// slashes are dropped, so "././a" and "/./a" both end as "./a".
std::string normalize_vault_path(std::string_view path) {
  std::string_view p = support::trim_unicode(path);
  if (p == "." || p == "./") return {};
  if (p.starts_with("./")) p.remove_prefix(2);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p);
}

std::expected<std::pair<std::string, std::string>, NativeToolError> move_paths_arg(const Json& args) {
  TAVO_TRY(auto from, string_arg(args, "from"));
  if (!from || from->empty()) return invalid("Missing from");
  TAVO_TRY(auto to, string_arg(args, "to"));
  if (!to || to->empty()) return invalid("Missing to");
  // Compares the two texts before the guard has normalised them, so it catches only paths spelled
  // alike.
  if (*from == *to) return invalid("Source and destination must be different");
  return std::pair{*from, *to};
}

std::expected<std::optional<PathKind>, NativeToolError> optional_kind_arg(const Json& args) {
  // A kind that is absent or not a string counts as not given rather than as an error. The
  // contains test must come before the lookup, as operator[] on a const object needs the key to
  // exist.
  if (!args.is_object() || !args.contains("kind") || !args["kind"].is_string()) return std::nullopt;
  // The trimmed text is copied into a string of its own because the temporary it was cut from dies
  // at the end of this statement.
  std::string k(support::trim_unicode(args["kind"].get<std::string>()));
  if (k.empty()) return std::nullopt;
  // Lowers ASCII letters only: " Folder " ends as "folder" and is taken as a directory. The error
  // below shows the lowered text.
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (k == "file") return PathKind::File;
  if (k == "directory" || k == "dir" || k == "folder") return PathKind::Directory;
  return invalid(fmt::format("Unsupported kind '{}'. Use 'file' or 'directory'.", k));
}

// Three outcomes: an error from the session state, an empty optional when nothing was recorded for
// the path, or the snapshot. The path must be the guard's normalised form, as the lookup uses it
// unchanged.
std::expected<std::optional<PathSnapshot>, NativeToolError> session_path_snapshot(const NativeToolContext& ctx,
                                                                                 const std::string& path) {
  auto r = ctx.app.state<tavo_ai::state::AiState>().path_snapshot(ctx.session_id, path);
  if (!r) return exec_error(r.error().display());
  return *r;
}

// Callers must go on with the returned path, not with the one they passed in: plans, messages and
// snapshot lookups all use this spelling.
std::expected<std::string, NativeToolError> guard_raw_mutation_path(const std::string& root, std::string_view path,
                                                                    bool subtree) {
  auto r = pp::guard_ai_raw_mutation_path(root, path, subtree ? pp::MutationReach::Subtree : pp::MutationReach::Entry);
  if (!r) return invalid(r.error());
  // A hidden name (".git", ".env") is none of the app's notes: never proposed for a change.
  if (platform::has_hidden_name(*r)) return invalid("AI raw file mutation is not allowed for hidden path: " + *r);
  return *r;
}

// The reading tools store under this key and the changing tools look up the guard's path. Both
// spellings must agree, or edit_file would report a missing checksum for a file that has just been
// read.
std::string snapshot_key(const std::string& cleaned) {
  auto n = pp::normalize_ai_raw_mutation_path(cleaned);
  return n ? *n : cleaned;
}

// Counts lead bytes and skips continuation bytes, which have the bit form 10xxxxxx, so a character
// is not cut in half. For "aéb" and n = 2 the index stops at 3, after one byte for "a" and two for
// "é". A shorter text comes back whole.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

// ---- read_file ----

ToolDescriptor ReadFileTool::descriptor() const {
  return file_tools::descriptor("read_file", "builtin.read_file", "Read the content of a file in the vault",
                                ToolAccess::ReadOnly, schema("read_file", {{"path", string_prop()}}, std::nullopt));
}

ToolOutcome ReadFileTool::call(const NativeToolContext& ctx, Json arguments) const {
  TAVO_TRY(std::string path, support::chosen_path(ctx, arguments));
  TAVO_TRY(std::string root, support::vault_root(ctx));
  TAVO_TRY(std::string abs, support::resolve_readable(root, path));
  auto text = vault::read_text(abs);
  if (!text) return exec_error(text.error());
  // The checksum is taken from the very text that is returned, so the snapshot matches what the
  // model sees.
  auto r = ctx.app.state<tavo_ai::state::AiState>().remember_path_snapshot(
      ctx.session_id, snapshot_key(path), vault::checksum::compute_checksum(*text), PathSnapshotKind::File);
  // Without a stored snapshot a later edit would be refused, so the read fails as a whole instead
  // of returning the text.
  if (!r) return exec_error(r.error().display());
  return NativeToolResult{std::move(*text), std::nullopt, std::nullopt};
}

// ---- list_files ----

ToolDescriptor ListFilesTool::descriptor() const {
  return file_tools::descriptor(
      "list_files", "builtin.list_files",
      "List files in a directory within the vault. Use an empty path for the vault root, not '/'.", ToolAccess::ReadOnly,
      schema("list_files",
             {{"path", string_prop("Vault-relative directory path. Use an empty string for the vault root.")}},
             std::nullopt));
}

ToolOutcome ListFilesTool::call(const NativeToolContext& ctx, Json arguments) const {
  std::string path;
  TAVO_TRY(std::optional<std::string> arg, string_arg(arguments, "path"));
  TAVO_TRY(std::optional<std::string> active, support::active_file(ctx.editor_context));
  // A given path wins, then the folder of the active file, and with neither the path stays empty
  // and means the root.
  if (arg) {
    path = *arg;
  } else if (active) {
    const size_t slash = active->rfind('/');
    path = slash == std::string::npos ? std::string() : active->substr(0, slash);
  }
  TAVO_TRY(std::string root, support::vault_root(ctx));
  TAVO_TRY(std::string abs, support::resolve_readable(root, path));
  // The listing asks for "md" entries and starts at the chosen directory, while root is passed
  // along as the vault's base.
  auto entries = vault::read_directory_recursive(root, abs, {"md"});
  if (!entries) return exec_error(entries.error());
  auto sum = vault::checksum::compute_directory_checksum(abs);
  if (!sum) return exec_error(sum.error());
  // Stored with the kind Directory, which makes edit_file refuse this path and delete_file propose
  // a recursive deletion.
  auto r = ctx.app.state<tavo_ai::state::AiState>().remember_path_snapshot(ctx.session_id, snapshot_key(path),
                                                                           std::move(*sum), PathSnapshotKind::Directory);
  if (!r) return exec_error(r.error().display());
  return NativeToolResult{Json(*entries).dump(2), std::nullopt, std::nullopt};
}

// ---- create_file ----

ToolDescriptor CreateFileTool::descriptor() const {
  return file_tools::descriptor(
      "create_file", "builtin.create_file", "Create a new file or directory in the vault", ToolAccess::ProposesMutation,
      schema("create_file",
             {{"path", string_prop()},
              {"content", string_prop("Required when kind is 'file'. Omit for directories.")},
              {"kind", kind_prop("Defaults to 'file'. Use 'directory' to create a folder.")}},
             Json::array({"path"})));
}

ToolOutcome CreateFileTool::call(const NativeToolContext& ctx, Json arguments) const {
  TAVO_TRY(auto raw, string_arg(arguments, "path"));
  if (!raw || raw->empty()) return invalid("Missing path");
  TAVO_TRY(std::string root, support::vault_root(ctx));
  // Guarded with the default reach, the entry alone, since a new entry has nothing below it.
  TAVO_TRY(std::string path, guard_raw_mutation_path(root, *raw));
  // Where the new entry would go must pass the host's resolution now (no link on the way, inside
  // the vault), not only once the user has approved the plan.
  if (auto resolved = resolve_invalid(root, path); !resolved) return std::unexpected(resolved.error());
  TAVO_TRY(std::optional<PathKind> kind, optional_kind_arg(arguments));
  // An absent kind does not compare equal to Directory, so it falls through to the creation of a
  // file.
  if (kind == PathKind::Directory) {
    return proposal(fmt::format("Proposed creation of directory {}", path),
                    MutationPlan{fmt::format("Create directory {}", path), {CreateDirectory{path}}},
                    fmt::format("Create directory {}", path));
  }
  // Checked only after the directory case, which needs no content. An empty string is accepted and
  // proposes an empty file.
  if (!arguments.contains("content") || !arguments["content"].is_string()) return invalid("Missing content");
  std::string content = arguments["content"].get<std::string>();
  // Taken in a statement of its own because content is moved into the plan below.
  std::string preview = first_chars(content, 240);
  return proposal(fmt::format("Proposed creation of {}", path),
                  MutationPlan{fmt::format("Create {}", path), {CreateFile{path, std::move(content)}}},
                  std::move(preview));
}

// ---- edit_file ----

ToolDescriptor EditFileTool::descriptor() const {
  // Only content is required; the path can come from the active file.
  return file_tools::descriptor("edit_file", "builtin.edit_file", "Edit an existing file in the vault",
                                ToolAccess::ProposesMutation,
                                schema("edit_file", {{"path", string_prop()}, {"content", string_prop()}},
                                       Json::array({"content"})));
}

ToolOutcome EditFileTool::call(const NativeToolContext& ctx, Json arguments) const {
  TAVO_TRY(std::optional<std::string> arg, string_arg(arguments, "path"));
  // An empty path counts as omitted, so outside inline mode the active file is used.
  if (arg && arg->empty()) arg.reset();
  TAVO_TRY(std::optional<std::string> active, support::active_file(ctx.editor_context));
  std::string target;
  // Inline mode is bound to the active file. A path may still be given, but it must equal the
  // active file's path character for character.
  if (ctx.mode == tavo_ai::types::ChatMode::Inline) {
    if (!active) return invalid("Inline mode can only edit the active file, but no active file is available.");
    if (arg && *arg != *active) return invalid(fmt::format("Inline mode can only edit the active file: {}", *active));
    target = *active;
  } else if (arg) {
    target = *arg;
  } else if (active) {
    target = *active;
  } else {
    return invalid("No path specified");
  }
  if (!arguments.contains("content") || !arguments["content"].is_string()) return invalid("Missing content");
  std::string content = arguments["content"].get<std::string>();
  TAVO_TRY(std::string root, support::vault_root(ctx));
  TAVO_TRY(std::string path, guard_raw_mutation_path(root, target));
  TAVO_TRY(std::string abs, resolve_invalid(root, path));
  TAVO_TRY(std::optional<PathSnapshot> snap, session_path_snapshot(ctx, path));
  if (snap && snap->kind == PathSnapshotKind::Directory)
    return invalid(fmt::format("Path is a directory: {}. Use list_files before directory operations.", path));
  // The disk is consulted only to choose the most helpful refusal: missing, a directory, or not
  // yet read. Every branch returns, so snap holds a value after this block.
  if (!snap) {
    auto kind = kind_on_disk(abs);
    if (!kind) return exec_error(kind.error());
    if (!*kind) return invalid(fmt::format("Path does not exist: {}", path));
    if (**kind == PathKind::Directory)
      return invalid(fmt::format("Path is a directory: {}. Call list_files on that directory before {}.", path, "edit_file"));
    return invalid(fmt::format("Missing read-time checksum for {}. Call {} on this path before {}.", path, "read_file",
                               "edit_file"));
  }
  std::string preview = first_chars(content, 240);
  // The plan carries the checksum from the time of reading, not a fresh one, so that it describes
  // the text on which the model based its edit. The content stands for the whole new file, not for
  // a fragment.
  return proposal(fmt::format("Proposed edit to {}", path),
                  MutationPlan{fmt::format("Edit {}", path),
                               {ReplaceFile{path, std::move(content), snap->checksum, std::nullopt}}},
                  std::move(preview));
}

// ---- delete_file ----

ToolDescriptor DeleteFileTool::descriptor() const {
  return file_tools::descriptor(
      "delete_file", "builtin.delete_file",
      "Delete a file or directory from the vault. Directory deletions are recursive.", ToolAccess::ProposesMutation,
      schema("delete_file",
             {{"path", string_prop()}, {"kind", kind_prop("Optional hint. Omit to auto-detect from the current vault path.")}},
             std::nullopt));
}

ToolOutcome DeleteFileTool::call(const NativeToolContext& ctx, Json arguments) const {
  TAVO_TRY(std::string target, support::chosen_path(ctx, arguments));
  TAVO_TRY(std::string root, support::vault_root(ctx));
  // Asks for the subtree reach, because deleting a directory also removes what lies below it.
  TAVO_TRY(std::string path, guard_raw_mutation_path(root, target, true));
  TAVO_TRY(std::string abs, resolve_invalid(root, path));
  TAVO_TRY(std::optional<PathSnapshot> snap, session_path_snapshot(ctx, path));
  // As in edit_file, each branch returns and only the wording depends on the disk. A directory
  // needs list_files first, a file needs read_file.
  if (!snap) {
    auto kind = kind_on_disk(abs);
    if (!kind) return exec_error(kind.error());
    if (!*kind) return invalid(fmt::format("Path does not exist: {}", path));
    if (**kind == PathKind::Directory)
      return invalid(fmt::format("Missing read-time checksum for {}. Call list_files on this directory before delete_file.", path));
    return invalid(fmt::format("Missing read-time checksum for {}. Call read_file on this path before delete_file.", path));
  }
  TAVO_TRY(std::optional<PathKind> requested, optional_kind_arg(arguments));
  // The kind comes from the snapshot, not from a new look at the disk, so it belongs with the
  // checksum used in the plan. The caller's kind can only confirm it: "directory" for a path that
  // was read as a file is refused.
  const PathKind detected = path_kind(snap->kind);
  if (requested && *requested != detected)
    return invalid(fmt::format("Path kind mismatch for {}: requested {}, detected {}", path, kind_text(*requested),
                               kind_text(detected)));
  if (detected == PathKind::File) {
    return proposal(fmt::format("Proposed deletion of {}", path),
                    MutationPlan{fmt::format("Delete {}", path), {DeleteFile{path, snap->checksum}}},
                    fmt::format("Delete file {}", path));
  }
  // Here the checksum is the one list_files computed over the directory.
  return proposal(fmt::format("Proposed recursive deletion of directory {}", path),
                  MutationPlan{fmt::format("Delete directory {}", path), {DeleteDirectory{path, snap->checksum}}},
                  fmt::format("Delete directory {} recursively", path));
}

// ---- move_file ----

ToolDescriptor MoveFileTool::descriptor() const {
  return file_tools::descriptor(
      "move_file", "builtin.move_file", "Move or rename a file or directory within the vault. Requires approval.",
      ToolAccess::ProposesMutation,
      schema("move_file",
             {{"from", string_prop("Current vault-relative path.")}, {"to", string_prop("New vault-relative path.")}},
             Json::array({"from", "to"})));
}

ToolOutcome MoveFileTool::call(const NativeToolContext& ctx, Json arguments) const {
  TAVO_TRY(std::string root, support::vault_root(ctx));
  TAVO_TRY(auto paths, move_paths_arg(arguments));
  // Both ends are checked with the subtree reach, since moving a directory takes its whole content
  // out of one place and into another.
  TAVO_TRY(std::string from, guard_raw_mutation_path(root, paths.first, true));
  TAVO_TRY(std::string to, guard_raw_mutation_path(root, paths.second, true));
  TAVO_TRY(std::string from_abs, resolve_invalid(root, from));
  TAVO_TRY(std::string to_abs, resolve_invalid(root, to));
  // Compares the resolved paths, so that different spellings of the root are caught as well.
  if (vault::same_path(from_abs, root) || vault::same_path(to_abs, root))
    return invalid("Cannot move or rename the vault root");
  // Only the source has to exist. RenameFile holds just the two paths and no checksum, so a move
  // needs no earlier read or listing.
  auto kind = kind_on_disk(from_abs);
  if (!kind) return exec_error(kind.error());
  if (!*kind) return invalid(fmt::format("Source path does not exist: {}", from));
  return proposal(fmt::format("Proposing to move {} -> {}", from, to),
                  MutationPlan{fmt::format("Move {} to {}", from, to), {RenameFile{from, to}}},
                  fmt::format("Move: {} -> {}", from, to));
}

}  // namespace tavo::ai_tools::file_tools
