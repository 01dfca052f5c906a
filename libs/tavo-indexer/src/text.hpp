#pragma once
// Unicode helpers of the indexer (internal): UTF-8 decoding, White_Space trimming, case mapping.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavo_indexer::text {

// Decodes one scalar value at `pos`, advancing it; an invalid sequence gives U+FFFD and advances
// past its maximal valid prefix (at least one byte).
char32_t decode_at(std::string_view s, std::size_t& pos);

std::u32string decode(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode(std::u32string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Unicode Alphabetic or a number (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// CJK and Hangul ranges used by query planning.
bool is_cjk(char32_t c);

std::string_view trim(std::string_view s);
std::u32string_view trim(std::u32string_view s);

// Full Unicode lower-case mapping (context-sensitive final sigma included).
std::string to_lower(std::string_view s);

// Number of scalar values.
std::size_t char_count(std::string_view s);

// The bytes of the characters [first, last) of `s`; positions clamped to the text.
std::string_view char_slice(std::string_view s, std::size_t first, std::size_t last);

}  // namespace tavo_indexer::text
