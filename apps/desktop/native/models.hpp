#pragma once
// Records the vault commands and the vault watcher hand to the front end.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tavo {

// One listed item of the vault tree.
struct FileEntry {
  std::string name;  // the entry's own name
  std::string path;  // vault-relative, "/" separators
  bool is_directory = false;
  std::optional<std::vector<FileEntry>> children;  // directories only

  bool operator==(const FileEntry&) const = default;
};

// {"name", "path", "is_directory", "children"?}
void to_json(Json& j, const FileEntry& e);

enum class ChangeKind { Create, Modify, Delete, Rename };

std::string_view to_string(ChangeKind k);

// A change below the vault root: the payload of "vault:file-changed".
struct FileChangeEvent {
  ChangeKind kind = ChangeKind::Modify;
  std::string path;  // vault-relative; for a rename the new path
  bool is_dir = false;
  std::optional<std::string> old_path;  // renames that know their source

  bool operator==(const FileChangeEvent&) const = default;
};

// {"kind", "path", "is_dir", "old_path"?}
void to_json(Json& j, const FileChangeEvent& e);

}  // namespace tavo
