/*
 * Gives in-process tools one calling contract: a tool describes itself with a descriptor, and a
 * call takes a context and JSON arguments and gives either a result or an error whose kind
 * separates bad arguments from failed execution.
 */
#pragma once
// Native tools: run inside the process; mutating ones return a plan instead of writing.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "tavo_ai/mutation.hpp"
#include "tavo_ai/tools/descriptor.hpp"
#include "tavo_ai/types.hpp"

namespace tavo::platform {
class App;
}

namespace tavo_ai::tools::native {

struct NativeToolResult {
  std::string output;
  std::optional<mutation::MutationPlan> mutation;
  std::optional<std::string> preview_text;
};

struct NativeToolError {
  enum class Kind { InvalidArguments, Execution };
  Kind kind;
  std::string message;
};

// The app is held by reference, so a context must not outlive the App it was made with.
struct NativeToolContext {
  tavo::platform::App& app;
  std::string session_id;
  types::EditorContext editor_context;
  types::ChatMode mode;
};

class AiNativeTool {
 public:
  virtual ~AiNativeTool() = default;
  virtual descriptor::ToolDescriptor descriptor() const = 0;
  virtual std::expected<NativeToolResult, NativeToolError> call(const NativeToolContext& ctx, tavo::Json arguments) const = 0;
};

}  // namespace tavo_ai::tools::native
