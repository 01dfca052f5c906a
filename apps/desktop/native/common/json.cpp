/*
 * Turns JSON values into text and reads text back with checks the library does not make. Settings
 * text is a sorted copy dumped by the library; compact text is written here by walking the value.
 * One string routine, append_string, serves a std::string, a byte vector and a raw cursor through
 * the put overloads. The cursor has no bounds, so json_string_size has to predict exactly what
 * append_string writes. Reading first scans the raw text for depth and only then parses, with a
 * callback that watches for repeated keys.
 */
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace tavo {

// Rebuilds the value with each object's keys in byte order, so "B" comes before "a". Json keeps
// insertion order, which is why inserting the sorted keys one by one is enough. Arrays keep their
// order, but the objects inside them are sorted.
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

void put(std::string& out, const char* p, size_t n) { out.append(p, n); }
void put(std::vector<std::uint8_t>& out, const char* p, size_t n) {
  // An empty piece may come with a null pointer, which memcpy must not be given even for 0 bytes.
  if (n == 0) return;
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}

// Bytes written at a cursor into room sized beforehand.
struct Cursor {
  std::uint8_t* at;
};
void put(Cursor& out, const char* p, size_t n) {
  if (n == 0) return;
  std::memcpy(out.at, p, n);
  out.at += n;
}

// Takes an unsigned char so that bytes from 0x80 up, negative where char is signed, are not
// mistaken for control characters. 0x7F is written as it is.
bool escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// A string as the library writes it with `replace`: runs that need no escape go out in one
// append; a string that is not well-formed UTF-8 is left to the library's own replacement.
template <class Out>
void append_string(Out& out, std::string_view s) {
  // Pure ASCII is well-formed UTF-8 by definition, so only strings with a high byte pay for the
  // validity check.
  bool ascii = true;
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii && !is_valid_utf8(s)) {
    const std::string text = Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    put(out, text.data(), text.size());
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  put(out, "\"", 1);
  // Start of the bytes not yet written. For a"b the quote at index 1 flushes a, writes \" and
  // moves run to 2; b goes out after the loop.
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!escaped(c)) continue;
    put(out, run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': put(out, "\\\"", 2); break;
      case '\\': put(out, "\\\\", 2); break;
      case '\b': put(out, "\\b", 2); break;
      case '\f': put(out, "\\f", 2); break;
      case '\n': put(out, "\\n", 2); break;
      case '\r': put(out, "\\r", 2); break;
      case '\t': put(out, "\\t", 2); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        put(out, esc, sizeof esc);
      }
    }
  }
  put(out, run, static_cast<size_t>(end - run));
  put(out, "\"", 1);
}

void append_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Goes through the members in stored order. The recursion is as deep as the value is nested.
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
      // Room enough: the longest values, -9223372036854775808 and 18446744073709551615, take 20
      // characters each. to_chars adds no NUL, hence the append up to r.ptr.
      char buf[24];
      // Unsigned values have their own branch because those above INT64_MAX do not fit an int64_t.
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

void append_json_string(std::vector<std::uint8_t>& out, std::string_view s) {
  // The usual case, a string with nothing to escape, in one step.
  bool plain = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A high byte does not need an escape by itself, but it sends the string to append_string for
    // the UTF-8 check.
    if (c >= 0x80 || escaped(c)) {
      plain = false;
      break;
    }
  }
  if (!plain) {
    append_string(out, s);
    return;
  }
  const size_t at = out.size();
  // Grows once by the text and its two quotes, then fills the space directly.
  out.resize(at + s.size() + 2);
  std::uint8_t* w = out.data() + at;
  *w++ = '"';
  if (!s.empty()) std::memcpy(w, s.data(), s.size());
  w[s.size()] = '"';
}

// Returns the position just past the closing quote and writes no NUL. The caller must provide at
// least json_string_size(s) bytes at the start position, as nothing is checked here.
std::uint8_t* write_json_string(std::uint8_t* at, std::string_view s) {
  Cursor out{at};
  append_string(out, s);
  return out.at;
}

std::size_t json_string_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  bool ascii = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) ascii = false;
    if (!escaped(c)) continue;
    // Must name the same characters as the switch in append_string, or the predicted size and the
    // written length drift apart.
    const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    n += short_form ? 1 : 5;
  }
  // Not well-formed: the library's replacement text, whatever its length.
  if (!ascii && !is_valid_utf8(s))
    return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace).size();
  return n;
}

std::string json_too_deep_text() {
  return "JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep";
}

// Counts open brackets without matching their kinds; malformed text is left for the parser to
// reject. Depth equal to the cap passes: with a cap of 2, [[ is accepted and the third [ returns
// true.
bool json_text_too_deep(std::string_view text, std::size_t cap) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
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
        // A stray closer at depth 0 is ignored; the unsigned counter would wrap round to a huge
        // depth.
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
  // A scalar is not pushed, so it passes under any cap.
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    // Copied, not referenced, because pop_back destroys the entry.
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
  // Comes first so that text nested too deeply never reaches the parser.
  if (json_text_too_deep(text)) {
    CheckedJson out;
    out.value = Json(Json::value_t::discarded);
    out.too_deep = true;
    return out;
  }
  // One entry per container that is open at the current point of the parse. Arrays get one too, so
  // that each end event pops its own container.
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
        // insert reports false for a key this object already has. Only the first repeat in the
        // text is kept.
        if (!top.keys.insert(key).second && !repeated) {
          RepeatedKey r;
          // Leaves out the innermost object, whose current still names the member before the
          // repeat. In {"c":{"k":1,"k":2}} the outer object's current is c, which gives path c and
          // key k.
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
    // True keeps the element; the callback only observes and filters nothing out.
    return true;
  };
  CheckedJson out;
  // The last argument turns exceptions off, so malformed text gives a discarded value.
  out.value = Json::parse(text.begin(), text.end(), callback, false);
  if (!out.value.is_discarded()) out.repeated = std::move(repeated);
  return out;
}

}  // namespace tavo
