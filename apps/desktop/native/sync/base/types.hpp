#pragma once
// Small helpers shared by the sync engine modules.
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavo::sync {

// Lowercase hex BLAKE3 of `bytes`, all 64 digits.
std::string blake3_hex(std::string_view bytes);
// BLAKE3 hex of the parts joined by single zero bytes.
std::string blake3_hex_joined(std::string_view a, std::string_view b);
// BLAKE3 hex of the parts one after the other, as of their concatenation, which is never made.
std::string blake3_hex_of_parts(std::initializer_list<std::string_view> parts);

}  // namespace tavo::sync

namespace tavo::sync {
// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view bytes);
}  // namespace tavo::sync
