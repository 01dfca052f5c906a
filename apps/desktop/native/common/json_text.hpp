#pragma once
// A result already written as compact JSON text, carried in a Json so that a large command
// result reaches the transports without a tree: a binary value of subtype kJsonTextSubtype
// holding the text's bytes. append_compact_text and to_compact_text write those bytes as they
// are; nothing else in the application makes binary values.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tavo {

inline constexpr std::uint8_t kJsonTextSubtype = 0x4a;

// Appends `s` as a JSON string exactly as append_compact_text writes a string value.
void append_json_string(std::vector<std::uint8_t>& out, std::string_view s);
// The number of bytes append_json_string appends.
std::size_t json_string_size(std::string_view s);
// Writes the same bytes at `at`, which has room for json_string_size(s) of them; gives the end.
std::uint8_t* write_json_string(std::uint8_t* at, std::string_view s);

// Takes the bytes of one compact JSON value.
Json json_text_value(std::vector<std::uint8_t> text);
// The text a json_text_value holds; none for any other value.
const std::vector<std::uint8_t>* json_text_of(const Json& value);
// The value itself: a json_text_value parsed into a tree, anything else unchanged. For callers
// inside the process that read a result as a tree.
Json expand_json_text(Json value);

}  // namespace tavo
