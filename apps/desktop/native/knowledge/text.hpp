// UTF-8 helpers shared by the knowledge checks (private to this directory).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::knowledge::text {

// One decoded code point and its length in bytes; an invalid sequence decodes as
// one byte with `valid` false.
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 1;
  bool valid = false;
};
Decoded decode_at(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view s);

// Unicode scalar values; an invalid byte counts as one.
std::size_t char_count(std::string_view s);

// The first `n` scalar values of s (whole sequences only).
std::string_view take_chars(std::string_view s, std::size_t n);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);

// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t cp);
bool has_control(std::string_view s);

void append_utf8(std::string& out, char32_t cp);

// NFC composition; s must be valid UTF-8.
std::string to_nfc(std::string_view s);

}  // namespace tavo::knowledge::text
