/*
 * Builds the system prompt for a turn: a fixed text per mode, then a path rule and the list of
 * offered tools if there are any. The mode wording is also read by code, since the remote back end
 * searches the prompt for "Inline" and "Ask mode".
 */
#include "tavo_ai/prompts.hpp"

namespace tavo_ai::prompts {

std::string_view base_prompt(types::ChatMode mode) {
  switch (mode) {
    case types::ChatMode::Ask:
      return "You are Tavo AI in Ask mode. Answer clearly. You may use read-only tools when useful.";
    case types::ChatMode::Agent:
      return "You are Tavo AI in Agent mode. You may read from the vault and, when needed, propose edits through "
             "tools.";
    case types::ChatMode::Inline:
      return "You are Tavo AI in Inline mode. Work from the active editor context. You may use read-only tools and "
             "may propose edits only with edit_file on the current active file. Never create, delete, move, or "
             "rename files in Inline mode. If the selected text is only an excerpt, read the active file before "
             "proposing edits and preserve unrelated content.";
  }
  // Reached only by a value outside the enumerators handled above.
  return {};
}

std::string build_system_prompt(types::ChatMode mode, const std::vector<tools::descriptor::ToolDescriptor>& offered) {
  std::string out(base_prompt(mode));
  if (offered.empty()) return out;
  out += "\n\nAll tool paths are vault-relative. Use an empty string for the vault root, never '/'.\n\nAvailable tools:\n";
  for (size_t i = 0; i < offered.size(); ++i) {
    // The newline goes between entries, not after the last one.
    if (i) out += '\n';
    out += "- " + offered[i].name + ": " + offered[i].description;
  }
  return out;
}

}  // namespace tavo_ai::prompts
