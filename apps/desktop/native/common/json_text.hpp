#pragma once
// JSON strings written as compact text, for results written straight as text rather than built
// as a tree: the same bytes as to_compact_text gives for a string value.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tavo {

// Appends `s` as a JSON string exactly as append_compact_text writes a string value.
void append_json_string(std::vector<std::uint8_t>& out, std::string_view s);
// The number of bytes append_json_string appends.
std::size_t json_string_size(std::string_view s);
// Writes the same bytes at `at`, which has room for json_string_size(s) of them; gives the end.
std::uint8_t* write_json_string(std::uint8_t* at, std::string_view s);

}  // namespace tavo
