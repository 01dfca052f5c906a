/*
 * Describes changes to files and directories as plain data, together with the three outcomes a
 * host can answer with. A plan holds its operations in order and goes by value to
 * AiHostBindings::apply_mutation. A conflict comes back as an ordinary result there, apart from
 * the AiError of a failed call.
 */
#pragma once
// Mutation plans: the one form in which the assistant changes the vault, and the host's answer.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace tavo_ai::mutation {

struct CreateFile {
  std::string path, content;
};
struct CreateDirectory {
  std::string path;
};
struct ReplaceFile {
  std::string path, content, expected_checksum;
  std::optional<std::string> before_excerpt;
};
struct DeleteFile {
  std::string path, expected_checksum;
};
struct DeleteDirectory {
  std::string path, expected_checksum;
};
struct RenameFile {
  std::string from, to;
};

using MutationOp = std::variant<CreateFile, CreateDirectory, ReplaceFile, DeleteFile, DeleteDirectory, RenameFile>;

struct MutationPlan {
  std::string summary;
  std::vector<MutationOp> operations;
};

struct ConflictItem {
  std::string path;
  std::string reason;
  // Either side may be absent, so test both before use.
  std::optional<std::string> expected;
  std::optional<std::string> actual;
};

struct Applied {
  std::string summary;
  std::vector<std::string> warnings;
};
struct Partial {
  std::string summary;
  std::vector<std::string> applied, failed, skipped, warnings;
};
struct Conflict {
  std::string message;
  std::vector<ConflictItem> conflicts;
};
using MutationApplyResult = std::variant<Applied, Partial, Conflict>;

// "Created {}", "Modified {}", "Renamed {} -> {}", ...
std::string operation_summary(const MutationOp& op);

// A single alternative converts to the variant, so a DeleteFile can be passed directly and picks
// this overload.
tavo::Json to_json(const MutationOp& op);
tavo::Json to_json(const MutationPlan& plan);

}  // namespace tavo_ai::mutation
