#pragma once
// get_outline and get_tags: the heading structure and the front-matter tags of one note.
#include <expected>
#include <string>
#include <string_view>

#include "tavo_ai/tools/native.hpp"

namespace tavo::ai_tools::document_tools {

using tavo_ai::tools::descriptor::ToolDescriptor;
using tavo_ai::tools::native::NativeToolContext;
using tavo_ai::tools::native::NativeToolError;
using tavo_ai::tools::native::NativeToolResult;

ToolDescriptor descriptor(std::string name, std::string tool_id, std::string description, Json parameters);

// The "path" argument, else the editor's active file, else "No path specified".
std::expected<std::string, NativeToolError> resolve_document_path(const tavo_ai::types::EditorContext& ctx,
                                                                  const Json& args);

// `key` is `prefix`, "[", one or more ASCII digits, "]".
bool is_indexed_tag_key(std::string_view key, std::string_view prefix);

class GetOutlineTool final : public tavo_ai::tools::native::AiNativeTool {
 public:
  ToolDescriptor descriptor() const override;
  std::expected<NativeToolResult, NativeToolError> call(const NativeToolContext& ctx, Json arguments) const override;
};

class GetTagsTool final : public tavo_ai::tools::native::AiNativeTool {
 public:
  ToolDescriptor descriptor() const override;
  std::expected<NativeToolResult, NativeToolError> call(const NativeToolContext& ctx, Json arguments) const override;
};

}  // namespace tavo::ai_tools::document_tools
