/*
 * Gives each plugin file access confined to its own directory, "plugins/<id>" under the
 * application's data root. A command decodes its arguments, resolves them to a path inside that
 * directory, performs one file operation and turns the outcome into a reply. Path resolution is
 * the single gate: the helpers that touch files take its result and check no confinement
 * themselves, so a new command must go through it too. No state is kept between calls.
 */
#include "plugin_fs.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fmt/core.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"
#include "variant.hpp"

namespace tavo::plugin_fs {
namespace fs = std::filesystem;

namespace {

using Message = std::string;

// Looks at a link itself, which the link check in resolve_sandboxed_path depends on; stat_ok
// follows links and would hide them.
bool lstat_ok(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

bool stat_ok(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// Text reaches the page as a JSON string, which must be UTF-8, so other content is refused rather
// than altered. read_binary handles such files.
std::expected<std::string, Message> read_text(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes) return std::unexpected(fmt::format("Failed to read '{}': {}", p.native(), os_error_text(bytes.error())));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(fmt::format("Failed to read '{}': stream did not contain valid UTF-8", p.native()));
  return std::move(*bytes);
}

std::expected<void, Message> create_parents(const fs::path& p) {
  std::error_code ec;
  make_directories(p.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create parent dirs: " + os_error_text(ec));
  return {};
}

// what is put in front of the quoted path in the error, so it is either empty or a word with a
// trailing space: "binary " gives "Failed to write binary '...'".
std::expected<void, Message> write_bytes(const fs::path& p, std::string_view bytes, std::string_view what) {
  TAVO_TRY_VOID(create_parents(p));
  if (auto r = write_file_in_place(p, bytes); !r)
    return std::unexpected(fmt::format("Failed to write {}'{}': {}", what, p.native(), os_error_text(r.error())));
  return {};
}

// Answers the bytes as an array of numbers from 0 to 255.
std::expected<Json, Message> read_binary(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes)
    return std::unexpected(fmt::format("Failed to read binary '{}': {}", p.native(), os_error_text(bytes.error())));
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(bytes->size());
  // The loop variable is unsigned: as a signed char, byte 0xFF would become -1 instead of 255.
  for (unsigned char b : *bytes) out.push_back(b);
  return out;
}

std::expected<void, Message> make_dir(const fs::path& p) {
  std::error_code ec;
  make_directories(p, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create directory '{}': {}", p.native(), os_error_text(ec)));
  return {};
}

std::expected<Json, Message> read_dir(const fs::path& p) {
  // The deleter closes the directory on every return, the error in the middle of the listing
  // included.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.c_str()), ::closedir);
  if (!dir) return std::unexpected(fmt::format("Failed to read directory '{}': {}", p.native(), last_os_error_text()));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) return std::unexpected("Failed to read dir entry: " + last_os_error_text());
      break;
    }
    std::string name = ent->d_name;
    // Names that are not UTF-8 are left out, since they cannot be put into a JSON string.
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  // readdir gives no particular order. Sorting by bytes makes the answer repeatable, with "B"
  // before "a".
  std::sort(names.begin(), names.end());
  Json out = Json::array();
  for (auto& n : names) out.push_back(std::move(n));
  return out;
}

// Deletes a file, or a directory with everything in it. A path that does not exist counts as
// success, so removing twice is not an error.
std::expected<void, Message> remove_path(std::string_view plugin_id, const fs::path& p) {
  // An empty path resolves to the plugin's root. Comparing resolved paths also catches spellings
  // such as "a/..", which reduces to the root as well.
  TAVO_TRY(const fs::path root, resolve_sandboxed_path(plugin_id, ""));
  if (p == root) return std::unexpected(std::string("Cannot remove plugin root directory"));
  struct stat st {};
  if (!stat_ok(p, st)) return {};  // nothing there
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    // remove_all deletes a symbolic link inside the tree without following it, so the link's
    // target stays.
    fs::remove_all(p, ec);
    if (ec) return std::unexpected(fmt::format("Failed to remove directory '{}': {}", p.native(), os_error_text(ec)));
    return {};
  }
  if (::unlink(p.c_str()) != 0)
    return std::unexpected(fmt::format("Failed to remove file '{}': {}", p.native(), last_os_error_text()));
  return {};
}

// Success without a value becomes JSON null; the template below handles operations that return
// one.
platform::Reply to_reply(std::expected<void, Message> r) {
  if (!r) return platform::fail(std::move(r.error()));
  return Json(nullptr);
}

template <class T>
platform::Reply to_reply(std::expected<T, Message> r) {
  if (!r) return platform::fail(std::move(r.error()));
  return Json(std::move(*r));
}

}  // namespace

// The id becomes one directory name, so separators and the two dot names are refused, while "a..b"
// is allowed. The explicit length 3 keeps the NUL in the search set; a plain C string would end
// before it.
bool is_valid_sandbox_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Turns a plugin's relative path into a full path below its root, or an error. The text checks
// come first, so a refused path creates no directory. The target itself need not exist.
std::expected<fs::path, std::string> resolve_sandboxed_path(std::string_view plugin_id, std::string_view path) {
  if (!is_valid_sandbox_id(plugin_id)) return std::unexpected(std::string("Invalid plugin ID"));
  // A NUL would cut the path short at every system call.
  if (has_nul(path)) return std::unexpected(std::string("Path contains a NUL byte"));
  const auto home = variant::home_dir();
  if (!home) return std::unexpected(std::string("Cannot resolve home directory"));
  const fs::path root = variant::data_root(*home) / "plugins" / std::string(plugin_id);

  // Lexical walk; the file system is not consulted.
  if (path.starts_with('/')) return std::unexpected(fmt::format("Absolute paths not allowed: '{}'", path));
  std::vector<std::string_view> parts;
  // Each ".." removes the part before it. "a/../b" goes from [a] to [] to [b] and is accepted;
  // "a/../../b" meets its second ".." with nothing left and is refused. An empty path yields no
  // parts, which means the root.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty())
        return std::unexpected(fmt::format("Path traversal denied: '{}' escapes plugin sandbox", path));
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }

  std::error_code ec;
  // The root is created on every successful resolution, even for a read, so listing a new plugin's
  // root gives an empty array and not an error.
  make_directories(root, ec);
  if (ec) return std::unexpected("Failed to create sandbox dir: " + os_error_text(ec));

  // No symbolic link at any component below the root, the last one included.
  fs::path result = root;
  // For "a/b" both root/a and root/a/b are examined, because a link in the middle would lead
  // outside just as the last one could. A component that does not exist passes, which lets writes
  // create it. No part contains a slash, so appending one cannot replace the path built so far.
  for (const auto part : parts) {
    result /= part;
    struct stat st {};
    if (lstat_ok(result, st) && S_ISLNK(st.st_mode))
      return std::unexpected(fmt::format("Symlinks are not allowed in plugin sandbox: {}", result.native()));
  }
  return result;
}

void register_commands(platform::App& app) {
  using platform::Call;
  using platform::Exec;
  using platform::Reply;
  using platform::arg;
  using platform::path_arg;

  // Arguments are decoded first, in order; then every command resolves its path, and a refusal
  // is its answer.
  struct Target {
    std::string id;
    std::string path;
  };
  // The id is decoded before the path, so when both are missing the error is about the id.
  const auto target = [](const Call& c) -> std::expected<Target, Json> {
    TAVO_TRY(auto id, path_arg(c, "pluginId"));
    TAVO_TRY(auto path, path_arg(c, "path"));
    return Target{std::move(id), std::move(path)};
  };
  // Wraps the plain error text as JSON, the error type the command handlers pass on.
  const auto resolve = [](const Target& t) -> std::expected<fs::path, Json> {
    auto p = resolve_sandboxed_path(t.id, t.path);
    if (!p) return std::unexpected(Json(std::move(p.error())));
    return std::move(*p);
  };

  app.add_command("plugin_fs_read_text", Exec::Async, [=](const Call& c) -> Reply {
    TAVO_TRY(auto t, target(c));
    TAVO_TRY(auto p, resolve(t));
    return to_reply(read_text(p));
  });
  app.add_command("plugin_fs_write_text", Exec::Async, [=](const Call& c) -> Reply {
    TAVO_TRY(auto t, target(c));
    // Decoded before the path is resolved, so a call with missing content fails without creating
    // the plugin's directory.
    TAVO_TRY(auto content, arg<std::string>(c, "content"));
    TAVO_TRY(auto p, resolve(t));
    return to_reply(write_bytes(p, content, ""));
  });
  app.add_command("plugin_fs_read_binary", Exec::Async, [=](const Call& c) -> Reply {
    TAVO_TRY(auto t, target(c));
    TAVO_TRY(auto p, resolve(t));
    return to_reply(read_binary(p));
  });
  app.add_command("plugin_fs_write_binary", Exec::Async, [=](const Call& c) -> Reply {
    TAVO_TRY(auto t, target(c));
    TAVO_TRY(auto data, arg<std::vector<uint8_t>>(c, "data"));
    TAVO_TRY(auto p, resolve(t));
    // A view of data's bytes without a copy; it is valid because the write finishes before data
    // goes out of scope.
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return to_reply(write_bytes(p, bytes, "binary "));
  });
  app.add_command("plugin_fs_exists", Exec::Async, [=](const Call& c) -> Reply {
    TAVO_TRY(auto t, target(c));
    TAVO_TRY(auto p, resolve(t));
    struct stat st {};
    // A missing file answers false, but a refused path has already returned an error above.
    return Json(stat_ok(p, st));
  });
  app.add_command("plugin_fs_mkdir", Exec::Async, [=](const Call& c) -> Reply {
    TAVO_TRY(auto t, target(c));
    TAVO_TRY(auto p, resolve(t));
    return to_reply(make_dir(p));
  });
  app.add_command("plugin_fs_read_dir", Exec::Async, [=](const Call& c) -> Reply {
    TAVO_TRY(auto t, target(c));
    TAVO_TRY(auto p, resolve(t));
    return to_reply(read_dir(p));
  });
  app.add_command("plugin_fs_remove", Exec::Async, [=](const Call& c) -> Reply {
    TAVO_TRY(auto t, target(c));
    TAVO_TRY(auto p, resolve(t));
    // The id goes along so that remove_path can work out the root it must not delete.
    return to_reply(remove_path(t.id, p));
  });
}

}  // namespace tavo::plugin_fs
