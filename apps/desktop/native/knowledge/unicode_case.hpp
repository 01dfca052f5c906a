// Full Unicode lower-case mapping without context rules (private to this directory).
#pragma once

#include <string>
#include <string_view>

namespace tavo::knowledge::text {

// Every character replaced by its full lower-case mapping, one character at a time: a
// character may become several, and a capital sigma always becomes 'σ'. Invalid bytes are
// copied unchanged.
std::string to_lower_full(std::string_view s);

}  // namespace tavo::knowledge::text
