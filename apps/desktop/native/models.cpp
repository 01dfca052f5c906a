/*
 * Turns the vault's listing and change records into JSON for the front end, leaving absent
 * optional members out instead of writing null.
 */
#include "models.hpp"

#include <nlohmann/json.hpp>

namespace tavo {

void to_json(Json& j, const FileEntry& e) {
  j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["is_directory"] = e.is_directory;
  if (e.children) {
    Json children = Json::array();
    // Each child goes through this same to_json; an empty list still gives [].
    for (const auto& c : *e.children) children.push_back(c);
    j["children"] = std::move(children);
  }
}

std::string_view to_string(ChangeKind k) {
  switch (k) {
    case ChangeKind::Create: return "create";
    case ChangeKind::Modify: return "modify";
    case ChangeKind::Delete: return "delete";
    case ChangeKind::Rename: return "rename";
  }
  // Reached only by a value outside the enumerators.
  return "modify";
}

void to_json(Json& j, const FileChangeEvent& e) {
  j = Json::object();
  j["kind"] = to_string(e.kind);
  j["path"] = e.path;
  j["is_dir"] = e.is_dir;
  if (e.old_path) j["old_path"] = *e.old_path;
}

}  // namespace tavo
