#pragma once
// JSON types shared by the native application.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tavo {

// Command arguments, results and events keep members in insertion order.
using Json = nlohmann::ordered_json;

// Text form of files the system keeps as generic JSON values (settings files): members ordered by
// key in byte order at every level, two spaces per level, no line break at the end.
std::string to_settings_text(const Json& value);

// Deep copy with every object's members ordered by key in byte order.
Json sorted_by_key(const Json& value);

// Compact one-line JSON text, invalid UTF-8 replaced: the same text as
// dump(-1, ' ', false, error_handler_t::replace), written without the library's serializer.
std::string to_compact_text(const Json& value);
// The same text appended to `out`.
void append_compact_text(std::string& out, const Json& value);

// A key that one object of a JSON text holds twice: `path` names the members leading from the
// root to that object (array positions are not named), `key` the repeated key.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
};

}  // namespace tavo
