#include "common/json.hpp"
#include "common/json_read.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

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

CheckedJson parse_checked(std::string_view text) {
  struct Open {
    bool object = false;
    std::unordered_set<std::string> keys;
    std::string current;  // the member being read (objects)
  };
  std::vector<Open> open;
  std::optional<RepeatedKey> repeated;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.push_back({true, {}, {}}); break;
      case Json::parse_event_t::array_start: open.push_back({false, {}, {}}); break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open.empty() || !open.back().object) break;
        std::string key = parsed.get<std::string>();
        Open& top = open.back();
        if (!top.keys.insert(key).second && !repeated) {
          RepeatedKey r;
          for (std::size_t i = 0; i + 1 < open.size(); ++i) {
            if (open[i].object) r.path.push_back(open[i].current);
          }
          r.key = key;
          repeated = std::move(r);
        }
        top.current = std::move(key);
        break;
      }
      case Json::parse_event_t::value: break;
    }
    return true;
  };
  CheckedJson out;
  out.value = Json::parse(text.begin(), text.end(), callback, false);
  if (!out.value.is_discarded()) out.repeated = std::move(repeated);
  return out;
}

}  // namespace tavo
