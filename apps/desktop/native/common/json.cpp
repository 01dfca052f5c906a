#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <charconv>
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

namespace {

// A string as the library writes it with `replace`: runs that need no escape go out in one
// append; a string that is not well-formed UTF-8 is left to the library's own replacement.
void append_string(std::string& out, const std::string& s) {
  bool ascii = true;
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii && !is_valid_utf8(s)) {
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

void append_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      const auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>())
                                            : std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    default:  // floating point, binary, discarded: as the library writes them
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

void append_compact_text(std::string& out, const Json& value) { append_value(out, value); }

std::string to_compact_text(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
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
