#pragma once
// Reading JSON texts that come from outside, with a check for keys repeated in one object.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tavo {

// Deepest nesting of arrays and objects accepted in a JSON text that comes from outside the
// process. Copying, writing and comparing values recurse once per level, so a text nested far
// deeper would overflow the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// "JSON nested more than 256 levels deep"
std::string json_too_deep_text();

// True when the arrays and objects of `text` nest more than `cap` levels deep. A scan of the
// bytes that skips strings: exact for JSON, and cheap enough to run before any parse.
bool json_text_too_deep(std::string_view text, std::size_t cap = kMaxJsonDepth);
// The same for a value already built (walked without recursion).
bool json_value_too_deep(const Json& value, std::size_t cap = kMaxJsonDepth);

// The value of a JSON text and the first repeated key in it, found in one pass. A text that is
// not JSON, or that nests deeper than kMaxJsonDepth (then `too_deep` is set), gives a discarded
// value.
struct CheckedJson {
  Json value;
  std::optional<RepeatedKey> repeated;
  bool too_deep = false;
};
CheckedJson parse_checked(std::string_view text);

}  // namespace tavo
