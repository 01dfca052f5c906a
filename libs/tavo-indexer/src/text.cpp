/*
 * Provides UTF-8 decoding and encoding, character classes, trimming, lower-casing and slicing by
 * character. A character here is one decoded code point, not a byte or a visible glyph. The
 * decoding functions all step through decode_at, so they agree on where characters begin and on
 * how many U+FFFD an invalid run yields. Beyond ASCII, white space, letters and case come from
 * ICU.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace tavo_indexer::text {

namespace {
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

// Requires pos < s.size(). It moves pos forward by at least one byte even on invalid input, which
// is what makes the callers' loops end.
char32_t decode_at(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  // The narrower bounds set below for some lead bytes shut out overlong forms, surrogates and
  // values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return 0xFFFD;
  }
  std::size_t i = 1;
  for (; i < len; ++i) {
    if (pos + i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  // On failure only the bytes accepted so far are consumed, and the offending byte is read afresh.
  // A cut-off E2 82 gives one U+FFFD, while ED A0 80 gives three, as A0 is above the limit of 9F
  // and neither A0 nor 80 can start a character.
  pos += i;
  return i == len ? cp : char32_t{0xFFFD};
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(decode_at(s, pos));
  return out;
}

// Splits the value into groups of six bits, lowest last: U+00E9 becomes C3 A9. The value is not
// checked, so callers must pass a valid code point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 maps upper-case letters onto lower case, so one range covers both.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  // Adds numbers that are not alphabetic, such as the superscript two.
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Whole block ranges, so they take in kana and CJK punctuation as well as ideographs.
bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_at(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_cont(static_cast<unsigned char>(s[start]))) --start;
    std::size_t pos = start;
    const char32_t c = decode_at(s, pos);
    // If decoding from start does not end exactly at end, the tail is not one whole character, and
    // trimming stops there.
    if (pos != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::u32string_view trim(std::u32string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && is_white_space(s[begin])) ++begin;
  while (end > begin && is_white_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  // Decode ourselves so invalid bytes become U+FFFD consistently with the rest of the library.
  icu::UnicodeString u;
  for (std::size_t pos = 0; pos < s.size();) u.append(static_cast<UChar32>(decode_at(s, pos)));
  // The root locale keeps the result the same on every machine; Turkish rules, for example, would
  // map "I" to a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    decode_at(s, pos);
    ++n;
  }
  return n;
}

std::string_view char_slice(std::string_view s, std::size_t first, std::size_t last) {
  std::size_t pos = 0, index = 0, begin = s.size();
  while (pos < s.size() && index < first) {
    decode_at(s, pos);
    ++index;
  }
  begin = pos;
  // The index carries on from the first loop, so last <= first gives an empty slice, and positions
  // past the end stop at the end.
  while (pos < s.size() && index < last) {
    decode_at(s, pos);
    ++index;
  }
  return s.substr(begin, pos > begin ? pos - begin : 0);
}

}  // namespace tavo_indexer::text
