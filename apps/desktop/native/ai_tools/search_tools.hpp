#pragma once
// search_vault: the search index's simple query, for the model.
#include "tavo_ai/tools/native.hpp"

namespace tavo::ai_tools::search_tools {

class SearchVaultTool final : public tavo_ai::tools::native::AiNativeTool {
 public:
  tavo_ai::tools::descriptor::ToolDescriptor descriptor() const override;
  std::expected<tavo_ai::tools::native::NativeToolResult, tavo_ai::tools::native::NativeToolError> call(
      const tavo_ai::tools::native::NativeToolContext& ctx, Json arguments) const override;
};

}  // namespace tavo::ai_tools::search_tools
