#include "ai_tools/search_tools.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "ai_tools/tool_support.hpp"
#include "platform/app.hpp"
#include "search/mod.hpp"
#include "tavo_ai/types.hpp"

namespace tavo::ai_tools::search_tools {
namespace {

using namespace tavo_ai::tools;
constexpr uint64_t kDefaultMax = 20;

// A JSON number holding a non-negative integer; anything else gives the default.
uint64_t max_results(const Json& args) {
  if (!args.is_object() || !args.contains("max_results")) return kDefaultMax;
  const Json& v = args["max_results"];
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 ? static_cast<uint64_t>(v.get<int64_t>()) : kDefaultMax;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= 0 && std::floor(d) == d && d < 1.8e19) return static_cast<uint64_t>(d);
  }
  return kDefaultMax;
}

}  // namespace

descriptor::ToolDescriptor SearchVaultTool::descriptor() const {
  Json schema = {{"title", "search_vault"},
                 {"type", "object"},
                 {"properties", {{"query", {{"type", "string"}}}, {"max_results", {{"type", "integer"}}}}},
                 {"required", {"query"}}};
  return {"builtin.search_vault", "search_vault", "Search indexed markdown content in the vault",
          tavo_ai::types::sorted_json(schema), "search", descriptor::ToolAccess::ReadOnly,
          descriptor::ToolSource::Native};
}

std::expected<native::NativeToolResult, native::NativeToolError> SearchVaultTool::call(
    const native::NativeToolContext& ctx, Json arguments) const {
  if (!arguments.is_object() || !arguments.contains("query") || !arguments["query"].is_string())
    return support::invalid("Missing query");
  auto r = ctx.app.state<search::SearchState>().query_simple(arguments["query"].get<std::string>(), max_results(arguments));
  if (!r) return support::exec_error(r.error());
  return native::NativeToolResult{Json(*r).dump(2), std::nullopt, std::nullopt};
}

}  // namespace tavo::ai_tools::search_tools
