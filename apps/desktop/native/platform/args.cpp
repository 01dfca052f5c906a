/*
 * Turns the JSON arguments of a command call into C++ values and words the refusal when one does
 * not fit. The arg and opt_arg templates look a key up through detail::member, hand the value to
 * the matching Decode specialisation and wrap the reason it returns on failure with invalid_args.
 * The decoders know neither key nor command, so they return a bare reason. No state is kept
 * between calls.
 */
#include "platform/args.hpp"

#include <cmath>
#include <fmt/core.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json_read.hpp"

namespace tavo::platform {

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    // The JSON library stores signed and unsigned integers as separate types, so each is read with
    // its own; a number above the int64 maximum would print as negative if read as signed.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Whole numbers keep one decimal so that they still read as floats: 2.0 gives `2.0`. From
      // 1e16 on the default form avoids a long run of digits, and NaN fails the floor test and
      // lands there too.
      if (std::floor(d) == d && std::fabs(d) < 1e16) return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case Json::value_t::string:
      // Dumping the text as JSON adds the quotes and escapes inner quotes and control characters,
      // so a line break in the input stays on one line of the message.
      return fmt::format("string {}", Json(v.get<std::string>()).dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), what);
}
// For a value of the right kind but outside the target's range; a wrong kind goes to invalid_type.
// The number 300 given as a byte reads "invalid value: integer `300`, expected u8".
std::string invalid_value(const Json& v, std::string_view what) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), what);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string unknown_variant(std::string_view v, const std::vector<std::string_view>& expected) {
  std::string list;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i) list += i + 1 == expected.size() ? " or " : ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  if (expected.size() == 1) return fmt::format("unknown variant `{}`, expected {}", v, list);
  return fmt::format("unknown variant `{}`, expected one of {}", v, list);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace detail {
// The result points into the call's own arguments, so it must not outlive the Call. Arguments that
// are not an object count as having no members, which arg reports as a missing key and opt_arg as
// none.
const Json* member(const Call& call, std::string_view key) {
  const Json& a = call.args();
  if (!a.is_object()) return nullptr;
  auto it = a.find(std::string(key));
  if (it == a.end()) return nullptr;
  return &*it;
}
// Both argument templates test for a bytes payload before any lookup, so even an optional argument
// fails with this reason instead of decoding to none.
std::string bytes_payload_reason(const Call& call, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     call.name(), key);
}
std::string missing_key_reason(const Call& call, std::string_view key) {
  return fmt::format("command {} missing required key {}", call.name(), key);
}
}  // namespace detail

std::expected<std::string, std::string> Decode<std::string>::from(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> Decode<bool>::from(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<int64_t, std::string> Decode<int64_t>::from(const Json& v) {
  // is_number_integer is also true for unsigned values, so they are excluded here and
  // range-checked below; 9223372036854775808 would otherwise wrap to a negative number.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected(invalid_value(v, "i64"));
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<uint64_t, std::string> Decode<uint64_t>::from(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Reached only by the signed kind, which values built in code may have. -1 is an invalid value,
  // while 5.0 is an invalid type, since floats are not converted even when whole.
  if (v.is_number_integer()) {
    if (v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::unexpected(invalid_value(v, "u64"));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<uint32_t, std::string> Decode<uint32_t>::from(const Json& v) {
  // An unsigned value above the int64 maximum reads as negative in the second test, so it ends in
  // the same out-of-range reason as 4294967296.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 &&
      v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, "u32"));
  return std::unexpected(invalid_type(v, "u32"));
}

std::expected<double, std::string> Decode<double>::from(const Json& v) {
  // Integers are accepted too; beyond 2^53 they may be rounded to a nearby double.
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<Json, std::string> Decode<Json>::from(const Json& v) {
  if (json_value_too_deep(v)) return std::unexpected(fmt::format("nested more than {} levels deep", kMaxJsonDepth));
  return v;
}

std::expected<std::vector<uint8_t>, std::string> Decode<std::vector<uint8_t>>::from(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // Values built in code are signed integers; parsed text gives unsigned ones.
    if (e.is_number_integer() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 255) {
      out.push_back(static_cast<uint8_t>(e.get<int64_t>()));
    } else if (e.is_number_integer()) {
      // One bad element refuses the whole array, and the reason gives its value but not its index:
      // [1, 256] fails on integer `256`.
      return std::unexpected(invalid_value(e, "u8"));
    } else {
      return std::unexpected(invalid_type(e, "u8"));
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> Decode<std::vector<std::string>>::from(
    const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::string, Json> path_arg(const Call& call, std::string_view key) {
  auto r = arg<std::string>(call, key);
  if (!r) return r;
  // A NUL would end the path early in a C-string interface, so the name used there could differ
  // from the text received.
  if (has_nul(*r)) return std::unexpected(Json(invalid_args(key, call.name(), "contains a NUL byte")));
  return r;
}

}  // namespace tavo::platform
