/*
 * Parses one JSON value and hands out the members of a record by their index in a list of names.
 * parse also notes repeated names, which the finished object can no longer show; Fields::open
 * refuses those it was asked for and keeps a pointer to each member, null for an absent one. The
 * getters then convert a member when called. Those pointers lead into the Document and the names
 * are views, so the Document and the names' text must outlive the Fields.
 */
#include "sync/json_read.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/args.hpp"

namespace tavo::sync::json_read {

SyncResult<Document> parse(std::string_view text) {
  Document doc;
  std::vector<std::unordered_set<std::string>> seen;  // one per open object
  int depth_of_top = -1;
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        if (depth_of_top < 0) depth_of_top = depth;
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // The insert runs at every depth, but a repeat is noted only while a single object is
        // open. Objects inside a top-level array meet that condition too, which does no harm: open
        // looks at repeated only when the value is an object.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && seen.size() == 1)
          doc.repeated.push_back(parsed.get<std::string>());
        break;
      default: break;
    }
    return true;
  };
  try {
    doc.value = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Text after the value is recognised by the library's own wording; if that changed, such
    // errors would take the general path below.
    if (what.find("expected end of input") != std::string::npos) {
      // Line and column of the first character after the value.
      size_t pos = e.byte > 0 ? e.byte - 1 : 0;
      size_t line = 1, col = 1;
      for (size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
          ++line;
          col = 1;
        } else {
          ++col;
        }
      }
      // The parser reports the end of the token it read; step back to its start.
      return std::unexpected(SyncError::from_json(fmt::format("trailing characters at line {} column {}", line, col)));
    }
    return std::unexpected(SyncError::from_json(e));
  } catch (const std::exception& e) {
    // The library reports a number too large to hold with an exception type other than
    // parse_error, so it ends up here.
    return std::unexpected(SyncError::from_json(e));
  }
  return doc;
}

SyncResult<Fields> Fields::open(const Document& doc, std::span<const std::string_view> names, bool allow_array,
                                std::string_view record) {
  Fields f;
  f.names_.assign(names.begin(), names.end());
  f.values_.assign(names.size(), nullptr);
  const Json& v = doc.value;
  if (v.is_object()) {
    // Only the names asked for are compared, so an unknown member may repeat.
    for (const auto& r : doc.repeated)
      for (auto n : names)
        if (n == r) return std::unexpected(SyncError::from_json(fmt::format("duplicate field `{}`", n)));
    for (auto it = v.begin(); it != v.end(); ++it)
      for (size_t i = 0; i < names.size(); ++i)
        if (it.key() == names[i]) f.values_[i] = &it.value();
    return f;
  }
  if (allow_array && v.is_array()) {
    if (v.size() > names.size())
      return std::unexpected(SyncError::from_json(
          fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, names.size())));
    for (size_t i = 0; i < v.size(); ++i) f.values_[i] = &v[i];
    // The body returns at once, so this runs just when the array is too short: its length has to
    // match exactly. For two names, [1,"x"] fills both and [1] is refused.
    for (size_t i = v.size(); i < names.size(); ++i)
      return std::unexpected(SyncError::from_json(
          fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, names.size())));
    return f;
  }
  return std::unexpected(
      SyncError::from_json(platform::invalid_type(v, fmt::format("struct {}", record))));
}

// The order decides which member is reported when several are missing. A null passes here and is
// left to the getter.
SyncResult<void> Fields::require(std::span<const size_t> order) const {
  for (size_t i : order)
    if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return {};
}

namespace {
// v is dereferenced unchecked, so each getter deals with an absent member first.
template <class T>
SyncResult<T> decode(const Json* v) {
  auto r = platform::Decode<T>::from(*v);
  if (!r) return std::unexpected(SyncError::from_json(r.error()));
  return *r;
}
}  // namespace

SyncResult<std::string> Fields::text(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return decode<std::string>(values_[i]);
}

SyncResult<std::optional<std::string>> Fields::opt_text(size_t i) const {
  // Absent and null both give an empty optional; any other value still has to decode as text.
  if (!values_[i] || values_[i]->is_null()) return std::optional<std::string>{};
  return decode<std::string>(values_[i]);
}

SyncResult<bool> Fields::boolean(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return decode<bool>(values_[i]);
}

SyncResult<int64_t> Fields::i64(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return decode<int64_t>(values_[i]);
}

SyncResult<std::optional<int64_t>> Fields::opt_i64(size_t i) const {
  if (!values_[i] || values_[i]->is_null()) return std::optional<int64_t>{};
  return decode<int64_t>(values_[i]);
}

SyncResult<uint32_t> Fields::u32(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  return decode<uint32_t>(values_[i]);
}

SyncResult<uint8_t> Fields::u8(size_t i) const {
  if (!values_[i]) return std::unexpected(SyncError::from_json(platform::missing_field(names_[i])));
  const Json& v = *values_[i];
  // The signed test turns away negative numbers and also unsigned ones above INT64_MAX, which turn
  // negative in int64_t. So 200 is returned, 300 and -1 give invalid_value, and 1.5 or "1" gives
  // invalid_type.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<uint64_t>() <= 255) return static_cast<uint8_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return std::unexpected(SyncError::from_json(platform::invalid_value(v, "u8")));
  return std::unexpected(SyncError::from_json(platform::invalid_type(v, "u8")));
}

}  // namespace tavo::sync::json_read
