// Pull reader of one JSON text into contract messages: the value forms, error texts and
// nesting budget every generated message reader relies on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_contract/runtime.hpp"
#include "tavo_contract/wkt.hpp"

namespace tavo_contract::json {

using Result = std::expected<void, std::string>;

#define TAVO_TRY(expr)                                              \
  do {                                                              \
    if (auto tavo_try_r = (expr); !tavo_try_r)                      \
      return std::unexpected(std::move(tavo_try_r.error()));        \
  } while (0)

inline constexpr std::string_view kInt64Phrase =
    "a signed 64-bit integer as a quoted decimal string, integer, float or null";
inline constexpr std::string_view kInt64ValuePhrase = "a value within the signed 64-bit range";
inline constexpr std::string_view kUint64Phrase =
    "an unsigned 64-bit integer as a quoted decimal string, integer, float or null";
inline constexpr std::string_view kUint64ValuePhrase = "a value within the unsigned 64-bit range";
inline constexpr std::string_view kEnumPhrase = "a protobuf enum name string or integer value";
inline constexpr std::string_view kEnumValuePhrase = "a value within the signed 32-bit range";

// Name lookup of one enumeration: the number for a declared value name.
using EnumLookup = std::optional<std::int32_t> (*)(std::string_view);

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Next non-whitespace character, not consumed; '\0' at the end of the text.
  char peek();
  bool at_end();
  std::unexpected<std::string> fail(std::string_view msg) const;

  // Containers. begin_* takes one unit of the nesting budget; next_* gives it back when
  // the container closes (it then returns false).
  Result begin_object();
  std::expected<bool, std::string> next_key(bool& first, std::string_view& key);
  Result begin_array();
  std::expected<bool, std::string> next_element(bool& first);

  // Consumes a null literal when one comes next.
  bool take_null();
  // Reads and discards one value of any shape, without using the nesting budget.
  Result skip_value();
  // Only whitespace may remain.
  Result finish();

  // "invalid type: <found>, expected <phrase>" for the value that comes next.
  std::unexpected<std::string> invalid_type(std::string_view expected);
  std::unexpected<std::string> duplicate(std::string_view key) const;
  std::unexpected<std::string> trailing() const { return fail("trailing characters"); }

  // Field values; JSON null leaves the field absent.
  Result read_string(std::optional<std::string>& out);
  Result read_bool(std::optional<bool>& out);
  Result read_int64(std::optional<std::int64_t>& out);
  Result read_uint64(std::optional<std::uint64_t>& out);
  Result read_int32(std::optional<std::int32_t>& out);
  Result read_bytes(std::optional<Bytes>& out);
  Result read_enum(std::optional<std::int32_t>& out, EnumLookup lookup);
  Result read_timestamp(std::optional<Timestamp>& out);
  Result read_struct(std::optional<Struct>& out);
  // Repeated string: null reads as the empty list; a null element fails.
  Result read_string_list(std::vector<std::string>& out);

  template <class E>
  Result read_enum_as(std::optional<E>& out, EnumLookup lookup) {
    std::optional<std::int32_t> n;
    TAVO_TRY(read_enum(n, lookup));
    if (n)
      out = static_cast<E>(*n);
    else
      out.reset();
    return {};
  }

  // Repeated message field: null reads as the empty list, elements by `read_one`.
  template <class T, class F>
  Result read_message_list(std::vector<T>& out, F read_one) {
    out.clear();
    if (take_null()) return {};
    if (peek() != '[') return invalid_type("a sequence");
    TAVO_TRY(begin_array());
    bool first = true;
    while (true) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      out.emplace_back();
      TAVO_TRY(read_one(*this, out.back()));
    }
  }

 private:
  struct Scalar {
    enum class Kind { Null, Bool, String, Neg, Pos, Float } kind;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string_view s;
  };
  std::expected<Scalar, std::string> read_scalar();
  std::expected<std::string_view, std::string> read_string_token();
  std::expected<Scalar, std::string> read_number();
  Result read_literal(std::string_view word);
  Result read_value(Value& out);
  Result read_struct_body(Struct& out);
  std::string describe(const Scalar& v) const;
  std::unexpected<std::string> invalid_value(const Scalar& v, std::string_view expected) const;
  std::unexpected<std::string> invalid_type_of(const Scalar& v, std::string_view expected) const;
  void skip_ws();

  std::string_view s_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
};

// Reads one whole JSON text as a message with its reader `read_one`.
template <class T, class F>
std::expected<T, std::string> read_text(std::string_view text, F read_one) {
  Reader r(text);
  if (r.at_end()) return r.fail("EOF while parsing a value");
  T msg;
  TAVO_TRY(read_one(r, msg));
  TAVO_TRY(r.finish());
  return msg;
}

}  // namespace tavo_contract::json
