#pragma once
// Argument decoding for command handlers, with the dispatcher's fixed error texts:
//   "invalid args `{key}` for command `{cmd}`: {reason}"
// Reasons follow the JSON reader's wording ("invalid type: null, expected a string",
// "command {} missing required key {}", ...).
//
//   TAVO_TRY(auto path, arg<std::string>(call, "path"));
//   TAVO_TRY(auto mode, opt_arg<bool>(call, "ensureExists"));
//
// Custom types decode through a specialisation of Decode<T>:
//   template <> struct Decode<MyType> {
//     static std::expected<MyType, std::string> from(const Json& v);  // reason text on failure
//   };
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/app.hpp"

namespace tavo::platform {

// serde-style description of an unexpected JSON value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& v);
// "invalid type: {unexpected}, expected {what}"
std::string invalid_type(const Json& v, std::string_view what);
// "invalid value: {unexpected}, expected {what}"
std::string invalid_value(const Json& v, std::string_view what);
// "missing field `{name}`"
std::string missing_field(std::string_view name);
// "unknown variant `{v}`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view v, const std::vector<std::string_view>& expected);

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

template <class T>
struct Decode;

template <>
struct Decode<std::string> {
  static std::expected<std::string, std::string> from(const Json& v);
};
template <>
struct Decode<bool> {
  static std::expected<bool, std::string> from(const Json& v);
};
template <>
struct Decode<int64_t> {
  static std::expected<int64_t, std::string> from(const Json& v);
};
template <>
struct Decode<uint64_t> {
  static std::expected<uint64_t, std::string> from(const Json& v);
};
template <>
struct Decode<uint32_t> {
  static std::expected<uint32_t, std::string> from(const Json& v);
};
template <>
struct Decode<double> {
  static std::expected<double, std::string> from(const Json& v);
};
// A copy of the value; one nested deeper than kMaxJsonDepth is refused (copying recurses).
template <>
struct Decode<Json> {
  static std::expected<Json, std::string> from(const Json& v);
};
// Byte contents: an array of numbers 0..255.
template <>
struct Decode<std::vector<uint8_t>> {
  static std::expected<std::vector<uint8_t>, std::string> from(const Json& v);
};
template <>
struct Decode<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, std::string> from(const Json& v);
};
// Inside a member: null or absent decodes to none.
template <class T>
struct Decode<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> from(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Decode<T>::from(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

namespace detail {
// The member named key, or null when absent; `present` tells which.
const Json* member(const Call& call, std::string_view key);
std::string bytes_payload_reason(const Call& call, std::string_view key);
std::string missing_key_reason(const Call& call, std::string_view key);
}  // namespace detail

// Required argument: absent is an error; null decodes like any other value.
template <class T>
std::expected<T, Json> arg(const Call& call, std::string_view key) {
  if (call.bytes_payload())
    return std::unexpected(Json(invalid_args(key, call.name(), detail::bytes_payload_reason(call, key))));
  const Json* m = detail::member(call, key);
  if (!m) return std::unexpected(Json(invalid_args(key, call.name(), detail::missing_key_reason(call, key))));
  auto r = Decode<T>::from(*m);
  if (!r) return std::unexpected(Json(invalid_args(key, call.name(), r.error())));
  return std::move(*r);
}

// Optional argument: absent or null is none.
template <class T>
std::expected<std::optional<T>, Json> opt_arg(const Call& call, std::string_view key) {
  if (call.bytes_payload())
    return std::unexpected(Json(invalid_args(key, call.name(), detail::bytes_payload_reason(call, key))));
  const Json* m = detail::member(call, key);
  if (!m || m->is_null()) return std::optional<T>{};
  auto r = Decode<T>::from(*m);
  if (!r) return std::unexpected(Json(invalid_args(key, call.name(), r.error())));
  return std::optional<T>(std::move(*r));
}

// A path or id argument: a text that holds no NUL byte.
std::expected<std::string, Json> path_arg(const Call& call, std::string_view key);

// Convenience for handlers whose error is a plain message text.
inline Reply fail(std::string message) { return std::unexpected(Json(std::move(message))); }

}  // namespace tavo::platform
