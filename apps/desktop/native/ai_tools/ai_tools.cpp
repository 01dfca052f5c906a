/*
 * Creates one shared instance of each native tool and registers it with the AI plug-in of the
 * given app. The tool classes hold no data of their own: what a call needs arrives in its context
 * and arguments, so one instance can serve all sessions.
 */
#include "ai_tools/ai_tools.hpp"

#include "ai_tools/document_tools.hpp"
#include "ai_tools/file_tools.hpp"
#include "ai_tools/search_tools.hpp"
#include "tavo_ai/commands.hpp"

namespace tavo::ai_tools {

void register_all(platform::App& app) {
  tavo_ai::register_tool(app, std::make_shared<file_tools::ReadFileTool>());
  tavo_ai::register_tool(app, std::make_shared<file_tools::ListFilesTool>());
  tavo_ai::register_tool(app, std::make_shared<search_tools::SearchVaultTool>());
  tavo_ai::register_tool(app, std::make_shared<file_tools::CreateFileTool>());
  tavo_ai::register_tool(app, std::make_shared<file_tools::EditFileTool>());
  tavo_ai::register_tool(app, std::make_shared<file_tools::DeleteFileTool>());
  tavo_ai::register_tool(app, std::make_shared<file_tools::MoveFileTool>());
  tavo_ai::register_tool(app, std::make_shared<document_tools::GetOutlineTool>());
  tavo_ai::register_tool(app, std::make_shared<document_tools::GetTagsTool>());
}

}  // namespace tavo::ai_tools
