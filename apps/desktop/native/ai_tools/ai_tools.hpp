#pragma once
// The nine native tools of the assistant.
namespace tavo::platform {
class App;
}

namespace tavo::ai_tools {

// Registers read_file, list_files, search_vault, create_file, edit_file, delete_file, move_file,
// get_outline and get_tags, in this order. The AI plug-in must be installed.
void register_all(platform::App& app);

}  // namespace tavo::ai_tools
