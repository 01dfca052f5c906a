#include "common/json.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tavo {

Json sorted_by_key(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_by_key(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted_by_key(v));
    return out;
  }
  return value;
}

std::string to_settings_text(const Json& value) { return sorted_by_key(value).dump(2); }

std::string to_compact_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavo
