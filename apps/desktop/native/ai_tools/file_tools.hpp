#pragma once
// The native file tools of the assistant: read_file and list_files, which read the vault and
// record what the model saw, and create_file, edit_file, delete_file and move_file, which only
// propose a one-operation plan; with the helpers they share.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "tavo_ai/session.hpp"
#include "tavo_ai/tools/descriptor.hpp"
#include "tavo_ai/tools/native.hpp"

namespace tavo::ai_tools::file_tools {

using tavo_ai::tools::descriptor::ToolAccess;
using tavo_ai::tools::descriptor::ToolDescriptor;
using tavo_ai::tools::native::AiNativeTool;
using tavo_ai::tools::native::NativeToolContext;
using tavo_ai::tools::native::NativeToolError;
using tavo_ai::tools::native::NativeToolResult;
using ToolOutcome = std::expected<NativeToolResult, NativeToolError>;

enum class PathKind { File, Directory };
std::string_view kind_text(PathKind k);

ToolDescriptor descriptor(std::string name, std::string tool_id, std::string description, ToolAccess access,
                          Json parameters);

// Trimmed; "." and "./" empty; one leading "./" and every leading and trailing "/" dropped.
std::string normalize_vault_path(std::string_view path);

std::expected<std::pair<std::string, std::string>, NativeToolError> move_paths_arg(const Json& args);
std::expected<std::optional<PathKind>, NativeToolError> optional_kind_arg(const Json& args);
std::expected<std::optional<tavo_ai::session::PathSnapshot>, NativeToolError> session_path_snapshot(
    const NativeToolContext& ctx, const std::string& path);
// The guard's normalised path, or its refusal as invalid arguments. `subtree` for deletions and
// moves, which reach everything below the path. A path with a hidden name is refused.
std::expected<std::string, NativeToolError> guard_raw_mutation_path(const std::string& root, std::string_view path,
                                                                    bool subtree = false);

// The key under which snapshots of a cleaned path are kept and looked up: the guard's
// normalised form where the path has one, else the cleaned path itself ("" is the root).
std::string snapshot_key(const std::string& cleaned);

// The first `n` Unicode scalar values of valid UTF-8.
std::string first_chars(std::string_view s, size_t n);

class ReadFileTool final : public AiNativeTool {
 public:
  ToolDescriptor descriptor() const override;
  ToolOutcome call(const NativeToolContext& ctx, Json arguments) const override;
};
class ListFilesTool final : public AiNativeTool {
 public:
  ToolDescriptor descriptor() const override;
  ToolOutcome call(const NativeToolContext& ctx, Json arguments) const override;
};
class CreateFileTool final : public AiNativeTool {
 public:
  ToolDescriptor descriptor() const override;
  ToolOutcome call(const NativeToolContext& ctx, Json arguments) const override;
};
class EditFileTool final : public AiNativeTool {
 public:
  ToolDescriptor descriptor() const override;
  ToolOutcome call(const NativeToolContext& ctx, Json arguments) const override;
};
class DeleteFileTool final : public AiNativeTool {
 public:
  ToolDescriptor descriptor() const override;
  ToolOutcome call(const NativeToolContext& ctx, Json arguments) const override;
};
class MoveFileTool final : public AiNativeTool {
 public:
  ToolDescriptor descriptor() const override;
  ToolOutcome call(const NativeToolContext& ctx, Json arguments) const override;
};

}  // namespace tavo::ai_tools::file_tools
