#pragma once
// How a tool is described to the model and to the front end, and which tools a chat mode offers.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "tavo_ai/types.hpp"

namespace tavo_ai::tools::descriptor {

enum class ToolAccess { ReadOnly, ProposesMutation };
enum class ToolSource { Native, Proxy };

struct ToolDescriptor {
  std::string tool_id;
  std::string name;
  std::string description;
  tavo::Json parameters;  // held with object keys in byte order
  std::string category;
  ToolAccess access = ToolAccess::ReadOnly;
  ToolSource source = ToolSource::Native;
};

tavo::Json to_json(const ToolDescriptor& d);

// Copies of the descriptors the mode may use, in input order.
std::vector<ToolDescriptor> allowed_tools(types::ChatMode mode, const std::vector<ToolDescriptor>& all);

}  // namespace tavo_ai::tools::descriptor
