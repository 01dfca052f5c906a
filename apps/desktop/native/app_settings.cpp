/*
 * Loads and saves the settings object as strict JSON and offers it to the front end as commands. A
 * read goes from settings_path to read_settings_object_at, which checks the bytes and the syntax
 * before it sorts the members. A write checks and serialises the value first and then replaces the
 * file in one step, so a refused value touches nothing on disk. No settings are cached here: each
 * get or set works out the path again and goes to the file. Failures travel as text that ends up
 * in the command's reply.
 */
#include "app_settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/json_read.hpp"
#include "common/utf8.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"
#include "variant.hpp"

namespace tavo::app_settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// nlohmann's texts start with "[json.exception.parse_error.101] "; keep what follows.
std::string parser_text(const char* what) {
  // For example, "[json.exception.type_error.316] invalid UTF-8" becomes "invalid UTF-8"; text
  // without that prefix passes through whole.
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    if (const size_t end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace

std::expected<Json, std::string> parse_strict_json(std::string_view text) {
  // nlohmann skips a leading byte order mark without complaint, so strictness needs this check of
  // its own.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("unexpected byte order mark at line 1, column 1"));
  if (json_text_too_deep(text)) return std::unexpected(json_too_deep_text());
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(parser_text(e.what()));
  }
}

std::expected<Json, std::string> read_settings_object_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Json::object();
  auto text = read_file(path);
  if (!text) return std::unexpected("Failed to read settings: " + os_error_text(text.error()));
  // Checked before parsing, so that bad bytes are reported as a read failure and not as a syntax
  // error.
  if (!is_valid_utf8(*text)) return std::unexpected("Failed to read settings: " + std::string(kNotUtf8));
  auto value = parse_strict_json(*text);
  if (!value) return std::unexpected("Invalid settings JSON: " + value.error());
  // Only reached by valid JSON: "[1,2]" reads as empty, while "[1,]" has already failed above.
  if (!value->is_object()) return Json::object();
  return sorted_by_key(*value);
}

fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  const fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}

std::expected<void, std::error_code> write_settings_file(const fs::path& path, std::string_view text) {
  // An empty path can come from the environment variable; it is reported like a missing file.
  if (path.empty()) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  return write_file_atomic(write_target(path), text);
}

std::expected<fs::path, std::string> settings_path() {
  // A value that is not valid UTF-8 is ignored, and the default location below applies.
  if (const char* v = std::getenv(kPathVariable); v && is_valid_utf8(v)) return fs::path(v);
  const auto home = variant::home_dir();
  if (!home) return std::unexpected(std::string("Cannot resolve home directory"));
  const fs::path root = variant::data_root(*home);
  std::error_code ec;
  make_directories(root, ec);
  if (ec) return std::unexpected("Failed to create app root: " + os_error_text(ec));
  return root / "settings.json";
}

std::expected<Json, std::string> read_settings() {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  return read_settings_object_at(*path);
}

std::expected<void, std::string> write_settings(const Json& value) {
  // Must stay ahead of settings_path, which may create the data root: a refused value leaves no
  // directory behind.
  if (!value.is_object()) return std::unexpected(std::string("Settings must be a JSON object"));
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  std::string text;
  try {
    // The whole text exists before the file is opened, so a value that cannot be serialised leaves
    // the old settings alone.
    text = to_settings_text(value);
  } catch (const std::exception& e) {
    return std::unexpected("Serialize error: " + parser_text(e.what()));
  }
  if (auto r = write_settings_file(*path, text); !r)
    return std::unexpected("Failed to write settings: " + os_error_text(r.error()));
  return {};
}

void register_commands(platform::App& app) {
  using platform::Call;
  using platform::Exec;
  using platform::Reply;

  app.add_command("app_settings_get", Exec::Async, [](const Call&) -> Reply {
    auto r = read_settings();
    if (!r) return platform::fail(r.error());
    return std::move(*r);
  });

  app.add_command("app_settings_set", Exec::Async, [](const Call& call) -> Reply {
    auto settings = platform::arg<Json>(call, "settings");
    if (!settings) return std::unexpected(settings.error());
    if (auto r = write_settings(*settings); !r) return platform::fail(r.error());
    return Json(nullptr);
  });

  // Answers at once; the exit and relaunch run on the UI thread after this reply.
  app.add_command("app_restart", Exec::Async, [](const Call& call) -> Reply {
    platform::App& a = call.app();
    // The task captures the App and not the Call, because it may run after the call has ended.
    a.ui().post([&a] { a.request_exit(0, /*restart=*/true); });
    return Json(nullptr);
  });
}

}  // namespace tavo::app_settings
