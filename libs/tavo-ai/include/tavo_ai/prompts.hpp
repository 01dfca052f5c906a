#pragma once
// System prompts: the mode's base prompt, and the offered tools when there are any.
#include <string>
#include <string_view>
#include <vector>

#include "tavo_ai/tools/descriptor.hpp"
#include "tavo_ai/types.hpp"

namespace tavo_ai::prompts {

std::string_view base_prompt(types::ChatMode mode);
std::string build_system_prompt(types::ChatMode mode, const std::vector<tools::descriptor::ToolDescriptor>& offered);

}  // namespace tavo_ai::prompts
