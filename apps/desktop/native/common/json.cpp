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

std::string json_too_deep_text() {
  return "JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep";
}

bool json_text_too_deep(std::string_view text, std::size_t cap) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > cap) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

bool json_value_too_deep(const Json& value, std::size_t cap) {
  // Each entry: a container and the depth it sits at (1 for the outermost).
  std::vector<std::pair<const Json*, std::size_t>> open;
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    auto [v, depth] = open.back();
    open.pop_back();
    if (depth > cap) return true;
    for (const auto& child : *v) {
      if (child.is_structured()) open.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

CheckedJson parse_checked(std::string_view text) {
  if (json_text_too_deep(text)) {
    CheckedJson out;
    out.value = Json(Json::value_t::discarded);
    out.too_deep = true;
    return out;
  }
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
