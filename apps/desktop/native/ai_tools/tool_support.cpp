#include "ai_tools/tool_support.hpp"

#include <nlohmann/json.hpp>

#include "ai_host/desktop_host.hpp"
#include "ai_tools/file_tools.hpp"
#include "common/result.hpp"
#include "knowledge/protected_paths.hpp"
#include "platform/app.hpp"
#include "platform/vault_files.hpp"
#include "vault/vault.hpp"

namespace tavo::ai_tools::support {
namespace {

struct Decoded {
  char32_t cp;
  size_t len;
};

Decoded decode(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const auto d = decode(s, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.len;
  }
  size_t end = begin;  // end of the last non-space character
  for (size_t i = begin; i < s.size();) {
    const auto d = decode(s, i);
    i += d.len;
    if (!is_white_space(d.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::expected<std::string, NativeToolError> tool_path(std::string_view raw) {
  const std::string cleaned = file_tools::normalize_vault_path(raw);
  if (!cleaned.empty() && trim_unicode(raw).starts_with('/'))
    return invalid("Absolute paths not allowed: '" + std::string(trim_unicode(raw)) + "'");
  std::vector<std::string_view> names;
  for (size_t begin = 0; begin <= cleaned.size();) {
    size_t end = cleaned.find('/', begin);
    if (end == std::string::npos) end = cleaned.size();
    const std::string_view name = std::string_view(cleaned).substr(begin, end - begin);
    begin = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) return invalid("Path traversal denied: '" + cleaned + "' escapes vault root");
      names.pop_back();
    } else {
      names.push_back(name);
    }
  }
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

std::expected<std::optional<std::string>, NativeToolError> string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return tool_path(it->get<std::string>());
}

std::expected<std::optional<std::string>, NativeToolError> active_file(const tavo_ai::types::EditorContext& ctx) {
  if (!ctx.active_file) return std::nullopt;
  TAVO_TRY(std::string active, tool_path(*ctx.active_file));
  if (active.empty()) return std::nullopt;
  return active;
}

std::expected<std::string, NativeToolError> vault_root(const NativeToolContext& ctx) {
  auto r = vault::get_vault_root(ctx.app.state<vault::VaultState>());
  if (!r) return exec_error(r.error());
  return *r;
}

std::expected<std::string, NativeToolError> chosen_path(const NativeToolContext& ctx, const Json& args) {
  TAVO_TRY(std::optional<std::string> p, string_arg(args, "path"));
  if (p && !p->empty()) return *p;
  TAVO_TRY(std::optional<std::string> active, active_file(ctx.editor_context));
  if (active) return *active;
  return invalid("No path specified");
}

std::expected<std::string, NativeToolError> resolve_readable(const std::string& root, const std::string& path) {
  if (knowledge::protected_paths::is_app_state_relative_path(file_tools::snapshot_key(path)))
    return invalid("AI access is not allowed for application state path: " + path);
  if (platform::has_hidden_name(path)) return invalid("AI access is not allowed for hidden path: " + path);
  auto r = ai_host::desktop_host::resolve_on_disk(root, path);
  if (!r) return invalid(r.error());
  return *r;
}

}  // namespace tavo::ai_tools::support
