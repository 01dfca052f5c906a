#pragma once
// Reading JSON texts that come from outside, with a check for keys repeated in one object.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace tavo {

// The value of a JSON text and the first repeated key in it, found in one pass. A text that is
// not JSON gives a discarded value.
struct CheckedJson {
  Json value;
  std::optional<RepeatedKey> repeated;
};
CheckedJson parse_checked(std::string_view text);

}  // namespace tavo
