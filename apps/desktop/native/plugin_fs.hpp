#pragma once
// Each plug-in's private file area, data root / "plugins" / id, reached by paths relative to
// it. Paths are resolved lexically, may not leave the area and may not pass through a
// symbolic link below it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavo::platform {
class App;
}

namespace tavo::plugin_fs {

// Sandbox id rule: non-empty, no "/", no backslash, no NUL, and neither "." nor "..".
bool is_valid_sandbox_id(std::string_view plugin_id);

// The absolute path below (or equal to) the plug-in's sandbox root; creates the root.
std::expected<std::filesystem::path, std::string> resolve_sandboxed_path(std::string_view plugin_id,
                                                                         std::string_view path);

// plugin_fs_read_text, _write_text, _read_binary, _write_binary, _exists, _mkdir, _read_dir,
// _remove.
void register_commands(platform::App& app);

}  // namespace tavo::plugin_fs
