// Appending JSON writer helpers shared by the generated message writers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tavo_contract/runtime.hpp"
#include "tavo_contract/wkt.hpp"

namespace tavo_contract::json {

// Writes "," unless first, then the key with its ':' (`quoted` is "\"key\":").
inline void write_key(std::string& out, bool& first, std::string_view quoted) {
  if (!first) out.push_back(',');
  first = false;
  out.append(quoted);
}
void write_string(std::string& out, std::string_view s);
void write_bytes(std::string& out, const Bytes& b);
void write_int64(std::string& out, std::int64_t v);  // quoted decimal
void write_int32(std::string& out, std::int32_t v);  // bare number
inline void write_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }
// A declared value by name, any other number bare.
void write_enum(std::string& out, std::int32_t v, std::string_view name);
std::expected<void, std::string> write_struct(std::string& out, const Struct& s);

// Shortest round-trip decimal form of a double (1.0, 0.00001, 1e+16).
std::string format_double(double d);
std::string base64_encode(const Bytes& b);
// Standard alphabet, then URL-safe; padding optional, trailing bits ignored.
std::expected<Bytes, std::string> base64_decode(std::string_view s);
// RFC 3339 text to a timestamp, or nothing.
std::optional<Timestamp> parse_rfc3339(std::string_view s);

}  // namespace tavo_contract::json
